/*
 * Turns a rule's JSON into a verdict on which of its columns hold it back to race day, by walking
 * the JSON for "col" names and looking each one up in a table. The table rows are generated in
 * code and pass through one checking loader, which also builds the name index and the version
 * hash; the lookups rely on what that loader enforced. Columns and shape faults are gathered
 * first, then folded into sorted lists and reason strings. Callers share one default table or pass
 * their own, such as one extended with index columns.
 */
#include "screens/operate/stage_judge.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include "common/hash.hpp"

namespace trv::screens::operate {

using common::json;
using common::ordered_json;

namespace {

// Kept in StageTable::source and left out of the hashed text, so changing it does not change the
// table version.
constexpr std::string_view SOURCE_LABEL = "stage_a_availability_v1_data";

// These notes are table data: each becomes the sixth cell of its rows, an empty one is refused on
// load, and the text is hashed, so rewording a note changes the table version.
const char* const NOTE_CARD = "前日の出馬表（データ区分2）に載る値で、当日に変わらない";
const char* const NOTE_DERIVED_CARD = "前日の出馬表の値から導く";
const char* const NOTE_PAST = "対象日より前の確定成績だけから作る（対象日の結果は使わない）";
const char* const NOTE_AGENT = "騎手・調教師は前日の出馬表のもの、成績は前日までの確定分";
const char* const NOTE_WORKOUT = "追い切りは前日までに出そろう調教データから選ぶ";
const char* const NOTE_INDEX = "利用者が対象日の行を取り込んだ外部指数（取込の有無は別に判定）";

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The order of a source list survives into its joined cell, and that cell is hashed, so reordering
// the entries changes the version even though the judgement stays the same.
std::vector<std::string> past_form() {
  return {"prev_registry:entries.finish_pos", "prev_registry:entries.ijo_kubun", "official:SE41", "official:SE39"};
}
// Names one race attribute twice, under registry: and under prev_registry:, next to the past
// results. With key "distance" and pos "RA34" the list starts with registry:races.distance and
// prev_registry:races.distance, and official:RA34 comes fifth.
std::vector<std::string> split(const std::string& key, const std::string& pos) {
  return {"registry:races." + key, "prev_registry:races." + key, "prev_registry:entries.finish_pos",
          "prev_registry:entries.ijo_kubun", "official:" + pos, "official:SE41"};
}
std::vector<std::string> agent(const std::string& a, const std::string& pos) {
  return {"registry:entries." + a + "_id",
          "registry:races.date",
          "prev_registry:entries." + a + "_id",
          "prev_registry:entries.finish_pos",
          "prev_registry:entries.ijo_kubun",
          "prev_registry:races.date",
          "official:" + pos,
          "official:SE41"};
}
// The column must start with the table name and one separator, because the prefix is cut by length
// and not compared. "training_hanro_haron4_x10" leaves "haron4_x10", then "haron4", which adds
// registry:training_hanro.haron4.
std::vector<std::string> workout(const std::string& table, const std::string& column) {
  std::vector<std::string> out = {"registry:" + table + ".horse_id", "registry:" + table + ".date",
                                  "registry:" + table + ".chokyo_time", "registry:" + table + ".tresen",
                                  "registry:" + table + ".lap1"};
  std::string field = column.substr(table.size() + 1);
  // The size test keeps the compare position from wrapping below zero and leaves at least one
  // character of the name.
  if (field.size() > 4 && field.compare(field.size() - 4, 4, "_x10") == 0) field.resize(field.size() - 4);
  // Both names are already in the fixed list above; "lap1_x10" has become "lap1" by now and would
  // otherwise be listed twice.
  if (field != "tresen" && field != "lap1") out.push_back("registry:" + table + "." + field);
  return out;
}

// The cells come out in FIELDS order, since the loader reads them by position. Group and name give
// "races.grade", the form the loader demands of a column whose logical name is "grade", and ";" is
// the separator it splits sources on.
std::vector<std::string> row(std::string group, std::string name, bool stage_a, std::string basis,
                             std::vector<std::string> sources, std::string note) {
  return {group + "." + name, name, stage_a ? "true" : "false", std::move(basis), join(sources, ";"), std::move(note)};
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

std::string quoted(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", '" : "'") + items[i] + "'";
  return out + "]";
}

// The sort has to come first, because std::unique drops only neighbouring repeats.
void sort_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

// The stage_a flag decides whether a column blocks a rule. Of the basis tokens only
// external_supply affects a judgement; the source and note cells are checked and hashed but not
// read when judging.
std::pair<std::vector<std::vector<std::string>>, std::string> stage_table_rows() {
  const std::string rdb = "official_dk2+registry+db_survey";
  const std::string dor = "derivation+official_dk2+registry";
  const std::string past_split = "derivation+past_race+official_dk2+registry";
  // Row order counts: the loader hashes the rows in this order, so moving one changes the version
  // although lookups go by name.
  std::vector<std::vector<std::string>> rows = {
      row("races", "date", true, dor,
          {"registry:races.kaisai_nen", "registry:races.kaisai_gappi", "registry:races.course_code",
           "registry:races.kaisai_kai", "registry:races.kaisai_nichime", "registry:races.race_bango", "official:RA4",
           "official:RA5", "official:RA6", "official:RA7", "official:RA8", "official:RA9"},
          "開催日はレースIDと出馬表から決まる"),
      row("races", "course_code", true, rdb, {"registry:races.course_code", "official:RA6"}, NOTE_CARD),
      row("races", "grade", true, rdb, {"registry:races.grade", "official:RA23"}, NOTE_CARD),
      row("races", "distance", true, rdb, {"registry:races.distance", "official:RA34"}, NOTE_CARD),
      row("races", "track_code", true, rdb, {"registry:races.track_code", "official:RA36"}, NOTE_CARD),
      row("entries", "waku", true, rdb, {"registry:entries.waku", "official:SE10"}, NOTE_CARD),
      row("entries", "umaban", true, rdb, {"registry:entries.umaban", "official:SE11"}, NOTE_CARD),
      row("entries", "sex", true, rdb, {"registry:entries.sex", "official:SE15"}, NOTE_CARD),
      row("entries", "horse_weight", false, rdb, {"registry:entries.horse_weight", "official:SE36"},
          "馬体重は当日の発走前に発表される"),
      row("derived", "class_code", true, dor, {"registry:races.kyoso_joken_code_saijakunen", "official:RA32"},
          NOTE_DERIVED_CARD),
      row("derived", "baba_code", false, "derivation+official_dk2+registry+db_survey",
          {"registry:races.track_code", "registry:races.shiba_babajotai_code", "registry:races.dirt_babajotai_code",
           "official:RA36", "official:RA50", "official:RA51"},
          "馬場状態は当日に発表され、発走まで変わりうる"),
      row("derived", "track_kind", true, dor, {"registry:races.track_code", "official:RA36"}, NOTE_DERIVED_CARD),
      row("derived", "weight_carried_x10", true, "derivation+official_dk2+registry+db_survey",
          {"registry:entries.weight_carried", "official:SE26"}, NOTE_DERIVED_CARD),
      row("derived", "age", true, "derivation+official_dk2+registry+db_survey", {"registry:entries.barei", "official:SE18"},
          NOTE_DERIVED_CARD),
      row("derived", "prev_gap_days", true, past_split,
          {"registry:races.date", "prev_registry:races.date", "official:RA4", "official:RA5"}, NOTE_PAST),
      row("derived", "prev_finish_pos", true, "derivation+past_race", {"prev_registry:entries.finish_pos", "official:SE41"},
          NOTE_PAST),
      row("derived", "prev_popularity", true, "derivation+past_race", {"prev_registry:entries.popularity", "official:SE53"},
          NOTE_PAST),
      row("derived", "prev_distance", true, "derivation+past_race", {"prev_registry:races.distance", "official:RA34"},
          NOTE_PAST),
      row("derived", "prev_course_code", true, "derivation+past_race", {"prev_registry:races.course_code", "official:RA6"},
          NOTE_PAST),
      row("derived", "is_stable_change_first", true, past_split,
          {"registry:entries.trainer_id", "prev_registry:entries.trainer_id", "official:SE20"},
          "調教師は前日の出馬表、前走の調教師は確定成績から"),
      row("supply", "headcount_at_sale", false, "derivation+asof_odds+db_survey",
          {"registry:entries.umaban", "board:tansho.status", "official:SE11"}, "発売時の頭数は当日の取消で変わる"),
      row("supply", "tansho_odds_x10", false, "asof_odds+db_survey", {"board:tansho.odds_low_x10", "official:SE52"},
          "単勝オッズは当日の発売中に動く"),
      row("supply", "fukusho_odds_low_x10", false, "asof_odds+db_survey", {"board:fukusho.odds_low_x10"},
          "複勝オッズは当日の発売中に動く"),
      row("external", "index_x1000", true, "external_supply", {"user_csv:index_x1000"}, NOTE_INDEX),
  };
  for (const char* c : {"prev_n3_avg_finish_x10", "prev_n5_avg_finish_x10", "prev_n5_win_rate_bp", "prev_n5_place_rate_bp",
                        "prev_n5_starts"}) {
    rows.push_back(row("derived", c, true, "derivation+past_race", past_form(), NOTE_PAST));
  }
  const std::pair<const char*, std::pair<const char*, const char*>> splits[] = {
      {"course", {"course_code", "RA6"}}, {"distband", {"distance", "RA34"}}, {"trackkind", {"track_code", "RA36"}}};
  // Gives nine rows, from prev_course_starts to prev_trackkind_place_rate_bp. The word in the name
  // and the column behind it are separate values, as "distband" reads races.distance.
  for (const auto& [word, kp] : splits) {
    for (const char* tail : {"_starts", "_win_rate_bp", "_place_rate_bp"}) {
      rows.push_back(row("derived", std::string("prev_") + word + tail, true, past_split, split(kp.first, kp.second), NOTE_PAST));
    }
  }
  for (const char* tail : {"_starts", "_win_rate_bp", "_place_rate_bp"}) {
    rows.push_back(row("derived", std::string("prev_career") + tail, true, "derivation+past_race", past_form(), NOTE_PAST));
  }
  // The first value is used both in the logical name and in the id columns, so "jockey" gives
  // prev_jockey_starts with registry:entries.jockey_id among its sources.
  for (const auto& [a, pos] : {std::pair{"jockey", "SE30"}, std::pair{"trainer", "SE20"}}) {
    for (const char* tail : {"_starts", "_win_rate_bp", "_place_rate_bp"}) {
      rows.push_back(row("derived", std::string("prev_") + a + tail, true, past_split, agent(a, pos), NOTE_AGENT));
    }
  }
  rows.push_back(row("supply", "popularity_at_sale", false, "asof_odds+db_survey", {"board:tansho.ninki", "official:SE53"},
                     "人気は当日の単勝オッズから決まる"));
  // Gives sixteen rows. The full name goes to workout, which takes the table prefix off again to
  // find the source field.
  for (const char* table : {"training_hanro", "training_wood"}) {
    for (const char* tail : {"_tresen", "_haron4_x10", "_lap4_x10", "_haron3_x10", "_lap3_x10", "_haron2_x10", "_lap2_x10",
                             "_lap1_x10"}) {
      const std::string name = std::string(table) + tail;
      rows.push_back(row("derived", name, true, "derivation+registry", workout(table, name), NOTE_WORKOUT));
    }
  }
  return {std::move(rows), std::string(SOURCE_LABEL)};
}

// Throws at the first fault, so a partly filled table never gets out. A returned table has six
// cells in each row, a flag of exactly "true" or "false", unique logical names, known basis tokens
// and at least one source per row.
StageTable load_table_from(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows,
                           const std::string& source) {
  const std::vector<std::string> want(FIELDS.begin(), FIELDS.end());
  // Order matters as well as spelling, since the cells below are picked by index.
  if (header != want) {
    throw StageTableError("STAGE_TABLE_HEADER", "見出しが" + quoted(header) + "（期待=" + quoted(want) + "）");
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].size() != FIELDS.size()) {
      throw StageTableError("STAGE_TABLE_CELL_MISSING", "セル数" + std::to_string(rows[i].size()) + "（期待=6）（行" +
                                                            std::to_string(i + 2) + "）");
    }
  }
  if (rows.empty()) throw StageTableError("STAGE_TABLE_EMPTY", "行が0件: " + source);
  StageTable t;
  t.source = source;
  std::string canonical;
  for (const auto& r : rows) {
    const std::string& column = r[0];
    for (std::size_t f = 0; f < FIELDS.size(); ++f) {
      // Cells 3, 4 and 5 (basis, source, note) are passed over because each has its own error
      // identifier further down.
      if (r[f].empty() && f != 5 && f != 4 && f != 3) {
        throw StageTableError("STAGE_TABLE_CELL_MISSING", column + ": " + std::string(FIELDS[f]) + "が無い");
      }
    }
    if (r[2] != "true" && r[2] != "false") {
      throw StageTableError("STAGE_TABLE_FLAG", column + ": stage_a='" + r[2] + "'（true/falseのみ）");
    }
    // Without this, emplace would keep the first index and the second row could not be found by
    // name.
    if (t.by_logical.count(r[1])) throw StageTableError("STAGE_TABLE_DUP", "論理列名の重複: " + r[1]);
    // The leading dot forces a match on the whole last part: "races.grade" fits "grade", while a
    // column that merely ends in those letters does not.
    if (!ends_with(column, "." + r[1])) {
      throw StageTableError("STAGE_TABLE_NAME", column + ": logical_name='" + r[1] + "'と不整合");
    }
    std::vector<std::string> unknown;
    std::size_t start = 0;
    // The <= lets the loop see an empty last piece. "registry+" therefore yields an empty token,
    // which is refused as unknown, as is the gap in "registry++db_survey".
    while (start <= r[3].size()) {
      const std::size_t plus = r[3].find('+', start);
      const std::string token = r[3].substr(start, plus == std::string::npos ? std::string::npos : plus - start);
      if (std::find(BASIS_TOKENS.begin(), BASIS_TOKENS.end(), token) == BASIS_TOKENS.end()) unknown.push_back(token);
      if (plus == std::string::npos) break;
      start = plus + 1;
    }
    if (r[3].empty() || !unknown.empty()) {
      sort_unique(unknown);
      throw StageTableError("STAGE_TABLE_BASIS", column + ": 未知のbasis " + quoted(unknown));
    }
    std::vector<std::string> sources;
    start = 0;
    // Unlike in the basis, empty pieces are dropped here, so a trailing ";" is harmless; a cell
    // with nothing but separators fails the check below.
    while (start <= r[4].size()) {
      const std::size_t semi = r[4].find(';', start);
      std::string piece = r[4].substr(start, semi == std::string::npos ? std::string::npos : semi - start);
      if (!piece.empty()) sources.push_back(std::move(piece));
      if (semi == std::string::npos) break;
      start = semi + 1;
    }
    if (sources.empty()) throw StageTableError("STAGE_TABLE_SOURCE", column + ": sourceが空");
    for (const std::string& s : sources) {
      // The match is anchored at the start, so "prev_registry:" is not mistaken for "registry:".
      const bool known = std::any_of(SOURCE_PREFIXES.begin(), SOURCE_PREFIXES.end(),
                                     [&s](std::string_view p) { return s.compare(0, p.size(), p) == 0; });
      if (!known) throw StageTableError("STAGE_TABLE_SOURCE", column + ": 未知のsource接頭辞 '" + s + "'");
    }
    if (r[5].empty()) throw StageTableError("STAGE_TABLE_NOTE", column + ": noteが空（根拠1行が必須）");
    // The index is taken before the push, when size() is still the position the row is about to
    // get.
    t.by_logical.emplace(r[1], t.rows.size());
    t.rows.push_back({r[0], r[1], r[2], r[3], r[4], r[5]});
    // The hashed text is each row's cells joined by tabs and ended by a newline, in the order
    // given. The header and the source label stay out of it.
    canonical += join(r, "\t") + "\n";
  }
  t.version = common::sha256_hex(canonical);
  return t;
}

StageTable load_table() {
  auto [rows, source] = stage_table_rows();
  return load_table_from(std::vector<std::string>(FIELDS.begin(), FIELDS.end()), rows, source);
}

// Initialisation of the static is thread-safe. If loading throws, the static stays uninitialised
// and the next call tries again.
const StageTable& table() {
  static const StageTable t = load_table();
  return t;
}

// The map's std::less<> lets a string_view be looked up without building a std::string.
std::optional<std::string> StageTable::stage_a_of(std::string_view logical_name) const {
  const auto it = by_logical.find(logical_name);
  if (it == by_logical.end()) return std::nullopt;
  return rows[it->second][2];
}

// Splits without checking, as the loader has refused empty and unknown tokens.
// "derivation+past_race" gives two tokens; an unknown name gives an empty list, which a loaded row
// cannot give.
std::vector<std::string> StageTable::basis_tokens(std::string_view logical_name) const {
  const auto it = by_logical.find(logical_name);
  if (it == by_logical.end()) return {};
  std::vector<std::string> out;
  const std::string& basis = rows[it->second][3];
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = basis.find('+', start);
    out.push_back(basis.substr(start, plus == std::string::npos ? std::string::npos : plus - start));
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  return out;
}

StageTable derived_table(const std::vector<std::string>& index_columns, const StageTable* base) {
  const StageTable& b = base ? *base : table();
  std::vector<std::string> add;
  for (const std::string& c : index_columns) {
    // Skips names the base already has and repeats within the request. A repeated name would
    // otherwise add two rows while the index reached only the first.
    if (!c.empty() && !b.by_logical.count(c) && std::find(add.begin(), add.end(), c) == add.end()) add.push_back(c);
  }
  if (add.empty()) return b;
  const auto tpl = b.by_logical.find(INDEX_TEMPLATE_COLUMN);
  if (tpl == b.by_logical.end()) {
    throw StageTableError("STAGE_TABLE_MISSING", "外部指数の雛形の行が表に無い: " + std::string(INDEX_TEMPLATE_COLUMN));
  }
  StageTable out = b;
  const StageRow templ = b.rows[tpl->second];
  // The flag, basis and note come from the template. With the default table a new name "my_index"
  // gets "external.my_index" and "user_csv:my_index", is marked "true" and carries
  // external_supply, so it makes a rule index dependent without blocking it. The version stays
  // that of the base.
  for (const std::string& name : add) {
    StageRow r = templ;
    r[0] = "external." + name;
    r[1] = name;
    r[4] = "user_csv:" + name;
    out.by_logical.emplace(name, out.rows.size());
    out.rows.push_back(std::move(r));
  }
  out.source = b.source + "+registry";
  return out;
}

namespace {

// One of these keys is enough to pass the check; keys outside the list are not reported, and their
// values are still walked for columns.
constexpr std::array<std::string_view, 9> ELEMENT_KEYS = {"race_cond",  "filter", "score", "rank",  "construction",
                                                          "allocation", "asof",   "oos",   "origin"};

// Appends column names and faults as it descends, and goes on after a fault so that one pass
// reports them together. The cond flag marks a condition tree, where each object must carry "op"
// or "col"; elsewhere such an object is just walked through. Scalars end the descent without a
// fault.
void walk(const json& node, const std::string& path, int depth, bool cond, std::vector<std::string>& cols,
          std::vector<std::string>& faults) {
  // Bounds the recursion. Whatever lies deeper is not searched, so the fault has to stand in for
  // columns it may hold, and it forces stage B.
  if (depth > MAX_WALK_DEPTH) {
    faults.push_back(path + ": 入れ子が深すぎる");
    return;
  }
  if (node.is_object()) {
    if (const auto col = node.find("col"); col != node.end()) {
      if (col->is_string() && !col->get<std::string>().empty()) cols.push_back(col->get<std::string>());
      else faults.push_back(path + ".col: 列名が文字列でない");
    }
    // Applies outside conditions too: an object with "op" needs an "items" array wherever it
    // stands.
    if (const auto op = node.find("op"); op != node.end()) {
      const auto items = node.find("items");
      if (items == node.end() || !items->is_array()) faults.push_back(path + ".items: リストでない");
    }
    if (cond && !node.contains("op") && !node.contains("col")) faults.push_back(path + ": op も col も無い");
    for (const auto& [key, value] : node.items()) {
      // Nothing under "transform" in a condition is read, so a "col" there is not collected and
      // its objects need neither "op" nor "col".
      if (cond && key == "transform") continue;
      walk(value, path + "." + key, depth + 1, cond, cols, faults);
    }
  } else if (node.is_array()) {
    for (std::size_t i = 0; i < node.size(); ++i) {
      walk(node[i], path + "[" + std::to_string(i) + "]", depth + 1, cond, cols, faults);
    }
  }
}

// Catches shapes that walk passes in silence. A filter of 5, for example, gives walk no column and
// no fault, so without this check the rule could come out as stage A.
void container_checks(const json& e, std::vector<std::string>& faults) {
  if (std::none_of(ELEMENT_KEYS.begin(), ELEMENT_KEYS.end(), [&e](std::string_view k) { return e.contains(k); })) {
    faults.push_back("elements: 要素の鍵が1つも無い");
  }
  for (const char* key : {"race_cond", "filter"}) {
    if (e.contains(key) && !e[key].is_object()) faults.push_back(std::string("elements.") + key + ": オブジェクトでない");
  }
  if (e.contains("score")) {
    const json& s = e["score"];
    if (!s.is_object()) {
      faults.push_back("elements.score: オブジェクトでない");
    } else if (s.contains("tables")) {
      if (!s["tables"].is_array()) {
        faults.push_back("elements.score.tables: リストでない");
      } else {
        for (std::size_t i = 0; i < s["tables"].size(); ++i) {
          const json& t = s["tables"][i];
          // The walk demands "col" only inside conditions, so a score table without one has to be
          // caught here.
          if (!t.is_object() || !t.contains("col")) faults.push_back("elements.score.tables[" + std::to_string(i) + "]: col が無い");
        }
      }
    }
  }
  if (e.contains("rank")) {
    const json& r = e["rank"];
    if (!r.is_object()) {
      faults.push_back("elements.rank: オブジェクトでない");
    } else {
      if (r.contains("key") && !r["key"].is_object()) faults.push_back("elements.rank.key: オブジェクトでない");
      // A null tiebreak_key is accepted, while a null key is a fault.
      if (r.contains("tiebreak_key") && !r["tiebreak_key"].is_null() && !r["tiebreak_key"].is_object()) {
        faults.push_back("elements.rank.tiebreak_key: オブジェクトでない");
      }
    }
  }
}

// A missing or unreadable mode gives nullopt, not a fault, so it affects the stake flag and leaves
// the stage alone.
std::optional<std::string> alloc_mode_of(const json& e) {
  if (!e.is_object()) return std::nullopt;
  const auto a = e.find("allocation");
  if (a == e.end() || !a->is_object()) return std::nullopt;
  const auto m = a->find("mode");
  if (m == a->end() || !m->is_string() || m->get<std::string>().empty()) return std::nullopt;
  return m->get<std::string>();
}

}  // namespace

std::pair<std::vector<std::string>, std::vector<std::string>> referenced_columns(const json& elements) {
  std::vector<std::string> cols, faults;
  if (!elements.is_object()) return {cols, {"elements: オブジェクトでない"}};
  container_checks(elements, faults);
  for (const auto& [key, value] : elements.items()) {
    // The condition flag is set by the top-level key and carried down unchanged. The path starts
    // at "elements.", so a fault reads like "elements.filter.items[0]: ...".
    walk(value, "elements." + key, 1, key == "race_cond" || key == "filter", cols, faults);
  }
  return {cols, faults};
}

// With the default table, a filter on grade and horse_weight gives stage "B": grade is marked
// "true" and passes, horse_weight is marked "false" and lands in blocking with the reason
// STAGE_B_COLUMN:horse_weight.
Judgement judge_elements(const json& elements, const StageTable* stage_table) {
  const StageTable& t = stage_table ? *stage_table : table();
  Judgement j;
  j.table_version = t.version;
  const auto [cols, faults] = referenced_columns(elements);
  for (const std::string& c : cols) {
    j.columns.push_back(c);
    const auto stage_a = t.stage_a_of(c);
    // An unknown column goes into both lists, and the continue keeps the empty optional from being
    // dereferenced below.
    if (!stage_a) {
      j.unknown_columns.push_back(c);
      j.blocking.push_back(c);
      j.reasons.push_back("STAGE_B_UNKNOWN_COLUMN:" + c);
      continue;
    }
    const auto basis = t.basis_tokens(c);
    // Independent of the stage flag: an index column marked "true" adds a reason and sets
    // index_dependent but does not block.
    if (std::find(basis.begin(), basis.end(), "external_supply") != basis.end()) {
      j.index_dependent = true;
      j.reasons.push_back("INDEX_SUPPLY_DEPENDENT:" + c);
    }
    if (*stage_a == "false") {
      j.blocking.push_back(c);
      j.reasons.push_back("STAGE_B_COLUMN:" + c);
    }
  }
  for (const std::string& f : faults) j.reasons.push_back("STAGE_B_MALFORMED_RULE:" + f);
  j.alloc_mode = alloc_mode_of(elements);
  // The test for a missing mode comes first, both to guard the dereference and to count an absent
  // mode as needing race-day odds. "equal" gives false, a mode outside the list gives true.
  j.stake_needs_race_day = !j.alloc_mode || std::find(ODDS_FREE_ALLOC_MODES.begin(), ODDS_FREE_ALLOC_MODES.end(),
                                                      *j.alloc_mode) == ODDS_FREE_ALLOC_MODES.end();
  if (j.stake_needs_race_day) j.reasons.push_back("STAKE_NEEDS_RACE_DAY_ALLOC:" + j.alloc_mode.value_or("null"));
  // Faults count even when no column blocks. Index dependence and the stake flag have no part in
  // the stage.
  j.stage = j.blocking.empty() && faults.empty() ? "A" : "B";
  // A column read twice has been pushed twice, with its reasons, so the lists are reduced here;
  // the sort also makes the output independent of the order in which the rule names its columns.
  sort_unique(j.blocking);
  sort_unique(j.unknown_columns);
  sort_unique(j.columns);
  sort_unique(j.reasons);
  return j;
}

// Without an elements object there is nothing to walk, so the result is filled in by hand. The
// stake flag keeps its default of true, and its reason is added to agree with what judge_elements
// reports for a missing mode.
Judgement judge_rule(const json& rule_doc, const StageTable* stage_table) {
  if (!rule_doc.is_object() || !rule_doc.contains("elements") || !rule_doc["elements"].is_object()) {
    Judgement j;
    j.stage = "B";
    j.table_version = (stage_table ? *stage_table : table()).version;
    j.reasons = {rule_doc.is_object() ? "STAGE_B_MALFORMED_RULE:elements がオブジェクトでない" : "STAGE_B_MALFORMED_RULE:文書がオブジェクトでない",
                 "STAKE_NEEDS_RACE_DAY_ALLOC:null"};
    sort_unique(j.reasons);
    return j;
  }
  return judge_elements(rule_doc["elements"], stage_table);
}

ordered_json Judgement::to_json() const {
  return {{"stage", stage},
          {"blocking", blocking},
          {"index_dependent", index_dependent},
          {"stake_needs_race_day", stake_needs_race_day},
          {"unknown_columns", unknown_columns},
          {"columns", columns},
          {"alloc_mode", alloc_mode ? ordered_json(*alloc_mode) : nullptr},
          {"reasons", reasons},
          {"table_version", table_version}};
}

}  // namespace trv::screens::operate
