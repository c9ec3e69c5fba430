/*
 * Builds a one-day entry source on a read-only master connection and then answers per-race
 * questions from it. The build copies the day's card into TEMP tables, adds empty result rows for
 * races that have none, creates the derived views over them, resolves the previous runs and
 * prepares the statements; the order matters because each step reads what earlier ones made. Later
 * calls combine those statements with the previous-run rows held in memory. Calls that read the
 * database first compare the master with the state noted during the build and refuse if it has
 * changed.
 */
#include "engine/source/prevday_source.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "common/text.hpp"
#include "engine/base/values.hpp"
#include "engine/source/derived_views.hpp"
#include "engine/source/row_reader.hpp"

namespace trv::engine {

namespace fs = std::filesystem;
namespace sq = trv::common::sqlite;
using common::ordered_json;

namespace {

// check_card refuses a card where one of these is NULL, because the distance, course and track
// figures would otherwise turn into 0 or NULL without any error.
constexpr std::array<std::string_view, 5> CARD_REQUIRED_RACE_COLUMNS = {"date", "course_code", "distance", "track_code",
                                                                        "kyoso_joken_code_saijakunen"};
// Caps the examples gathered in check_card's C++ loops. The SQL there spells out its own LIMIT 5,
// so changing one means changing the other.
constexpr std::size_t LIST_LIMIT = 5;

// The prefix goes in front of the quoted name, not inside it, so "e." qualifies each column with
// the alias e. Naming the columns explicitly keeps the INSERT and its SELECT in the same order.
std::string column_list(const std::vector<std::string>& cols, std::string_view prefix = {}) {
  std::string out;
  for (const std::string& c : cols) out += (out.empty() ? "" : ", ") + std::string(prefix) + sq::quote_identifier(c);
  return out;
}

// SQLite changes this number when another connection commits to the database, not for this
// connection's own writes, so filling the TEMP tables does not disturb the comparison in
// check_generation. A result that is not an integer counts as 0.
std::int64_t data_version(sq::Connection& conn) {
  const auto v = sq::query_scalar(conn, "PRAGMA data_version");
  return v && std::holds_alternative<std::int64_t>(*v) ? std::get<std::int64_t>(*v) : 0;
}

// Ends both refusals of check_generation. The previous-run rows are read once during the build, so
// only a new source can pick up a changed master.
const char* const RETRY_TEXT = "＝前走解決は構築時のままなので、この供給元を捨てて作り直してください";

}  // namespace

// Looks the path up afresh on each call, so it describes whatever file is there now, not the one
// the connection has open. Gives nullopt when stat fails.
std::optional<FileStatusKey> file_status_key(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Seconds and nanoseconds are folded into one integer: 2 s and 5 ns become 2000000005.
  return FileStatusKey{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                       static_cast<std::int64_t>(st.st_size),
                       static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Later keys win: a staleness key replaces a coverage key of the same name, and the keys set below
// replace both.
ordered_json PrevdayFreshness::to_json() const {
  ordered_json out = coverage.to_json();
  out.update(staleness.to_json());
  out["target_date"] = target_date;
  out["available_dates"] = available_dates;
  out["card_race_ids"] = card_race_ids;
  out["n_synth_hr"] = n_synth_hr;
  out["n_synth_hr_jra"] = n_synth_hr_jra;
  out["confirmed_target"] = confirmed_target;
  return out;
}

// Everything prepared on conn_, kept together so that close can drop it in one step before the
// connection goes.
struct PrevDayEntrySource::Statements {
  sq::Statement race, entries, cancel, names;
  std::optional<RowColumns> race_cols, entry_cols;
  std::unique_ptr<TrainingLastReader> training;
};

// The path is made absolute at once, so a later change of working directory cannot make
// check_generation look at a different file.
PrevDayEntrySource::PrevDayEntrySource(const fs::path& master_db, const std::string& target_date,
                                       std::optional<std::string> today,
                                       std::optional<std::vector<std::string>> available_dates,
                                       const TrainingParams& training_params)
    : master_db_(fs::absolute(master_db).lexically_normal()), today_(std::move(today)) {
  try {
    build(target_date, available_dates, training_params);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the cleanup has to be
    // called here.
    close();
    throw;
  }
}

PrevDayEntrySource::~PrevDayEntrySource() { close(); }

// The statements go first, since a SQLite connection cannot be fully closed while prepared
// statements on it are still alive. Both steps tolerate repetition, which lets the destructor
// follow an explicit close.
void PrevDayEntrySource::close() {
  st_.reset();
  if (conn_.is_open()) conn_.close();
}

void PrevDayEntrySource::build(const std::string& target_date,
                               const std::optional<std::vector<std::string>>& available_dates,
                               const TrainingParams& training_params) {
  conn_ = open_master_ro(master_db_);
  apply_read_pragmas(conn_);
  // An empty list counts as not given. The dates are settled before the check of target_date
  // because its message reports how many there are.
  freshness_.available_dates = available_dates && !available_dates->empty() ? *available_dates : carded_dates(conn_);
  if (target_date.empty()) {
    throw PrevdayEntryError("PD_DATE_AMBIGUOUS", "対象日が指定されていません（収録日 " +
                                                     std::to_string(freshness_.available_dates.size()) +
                                                     " 日）＝呼び手が既定日（prevday_entry.default_target_date）を決めてください");
  }
  freshness_.target_date = target_date;
  // Both marks are taken before the card is copied, so a change that lands during the rest of the
  // build is caught by the first check_generation afterwards.
  data_version_ = data_version(conn_);
  file_key_ = file_status_key(master_db_);
  freshness_.coverage = master_coverage(conn_);
  freshness_.staleness = master_staleness(conn_, target_date, freshness_.coverage, unconfirmed_bound(target_date));

  // Synthetic results: nothing of ours may be there already.
  for (const char* name : {"race_meta_hr", "pd_races", "pd_entries"}) {
    if (temp_object_exists(conn_, "table", name) || temp_object_exists(conn_, "view", name)) {
      throw PrevdayEntryError("PD_ALREADY_SHADOWED",
                              "この接続には既に合成HRの材料（temp.race_meta_hr / pd_races / pd_entries）が張られています＝"
                              "二重に張ると temp の名前解決がどちらを指すか決まらない。接続を作り直すこと");
    }
  }
  const std::vector<std::string> race_cols = main_table_columns(conn_, "races");
  const std::vector<std::string> entry_cols = main_table_columns(conn_, "entries");
  const std::vector<std::string> hr_cols = main_table_columns(conn_, "race_meta_hr");
  // The synthetic rows are keyed by race_id alone, so the column must exist and come first. An
  // empty column list is refused too, and the min keeps the excerpt within a list shorter than
  // three.
  if (hr_cols.empty() || hr_cols.front() != "race_id") {
    std::vector<std::string> first(hr_cols.begin(), hr_cols.begin() + static_cast<long>(std::min<std::size_t>(3, hr_cols.size())));
    throw PrevdayEntryError("PD_COLUMN_MISSING",
                            "race_meta_hr の先頭列が race_id でない（" + common::literal_list(first) + "）＝合成HR行を作れない");
  }
  {
    sq::Transaction tx(conn_);  // TEMP writes only; the master stays read-only
    // WHERE 0 copies the columns without rows. A table made this way has none of the master's keys
    // or NOT NULL rules, so duplicates and gaps arrive here and are looked for explicitly later.
    conn_.exec("CREATE TEMP TABLE pd_races AS SELECT " + column_list(race_cols) + " FROM main.races WHERE 0");
    // Races without a course_code never enter the card, and neither do their entries, which are
    // selected through pd_races below.
    sq::Statement ins = conn_.prepare("INSERT INTO temp.pd_races SELECT " + column_list(race_cols) +
                                      " FROM main.races WHERE date = ?1 AND course_code IS NOT NULL ORDER BY race_id");
    ins.bind(1, target_date);
    ins.run();
    conn_.exec("CREATE TEMP TABLE pd_entries AS SELECT " + column_list(entry_cols) + " FROM main.entries WHERE 0");
    conn_.exec("INSERT INTO temp.pd_entries SELECT " + column_list(entry_cols, "e.") +
               " FROM main.entries e WHERE e.race_id IN (SELECT race_id FROM temp.pd_races)");
    tx.commit();
  }
  {
    // The ascending order is a requirement, not cosmetics: known_race runs a binary search on this
    // list.
    sq::Statement st = conn_.prepare("SELECT race_id FROM temp.pd_races ORDER BY race_id");
    while (st.step()) freshness_.card_race_ids.push_back(st.column_text(0));
  }
  // Two different refusals: a date absent from the list, and a listed date without a usable race.
  // When the caller supplied the list, the first test is against that list and not against the
  // master.
  const auto& dates = freshness_.available_dates;
  if (std::find(dates.begin(), dates.end(), target_date) == dates.end()) {
    throw PrevdayEntryError("PD_DATE_NOT_IN_DB", "対象日 " + target_date + " はマスタの収録日にありません（収録日 " +
                                                     std::to_string(dates.size()) + " 日・最新 " +
                                                     (dates.empty() ? std::string("なし") : *std::max_element(dates.begin(), dates.end())) + "）");
  }
  if (freshness_.card_race_ids.empty()) throw PrevdayEntryError("PD_NO_CARD", target_date + " のレースがマスタに無い");
  // Runs before the views and the previous-run resolution, so a bad card is reported by its own
  // error code rather than by a failure or a wrong figure further on.
  check_card(target_date);
  conn_.exec("CREATE UNIQUE INDEX temp.ix_pd_races ON pd_races(race_id)");
  {
    // Counts the races about to get a synthetic row, and how many of them have a course code from
    // 1 to 10. Three such races at 05, 09 and 42 give 3 and 2. COALESCE is needed because SUM over
    // no rows is NULL, which the integer std::get below would reject.
    const auto rows = sq::query_all(conn_,
                                    "SELECT COUNT(*), COALESCE(SUM(CAST(p.course_code AS INTEGER) BETWEEN 1 AND 10), 0)"
                                    " FROM temp.pd_races p WHERE NOT EXISTS (SELECT 1 FROM main.race_meta_hr h WHERE h.race_id = p.race_id)");
    freshness_.n_synth_hr = std::get<std::int64_t>(rows[0][0]);
    freshness_.n_synth_hr_jra = std::get<std::int64_t>(rows[0][1]);
  }
  // Asked while an unqualified race_meta_hr still means the master's table. Once the next block
  // has run, SQLite finds the TEMP table of that name first.
  freshness_.confirmed_target = day_is_confirmed(conn_, target_date);
  {
    sq::Transaction tx(conn_);
    conn_.exec("CREATE TEMP TABLE race_meta_hr AS SELECT " + column_list(hr_cols) + " FROM main.race_meta_hr WHERE 0");
    // The full table is copied, not just the day, because the TEMP table hides the master's and
    // the earlier races still need their results.
    conn_.exec("INSERT INTO temp.race_meta_hr SELECT " + column_list(hr_cols) + " FROM main.race_meta_hr");
    // Only race_id is set, so every other column of a synthetic row is NULL. NOT EXISTS keeps a
    // race that already has a result from getting a second row.
    conn_.exec("INSERT INTO temp.race_meta_hr (race_id) SELECT p.race_id FROM temp.pd_races p"
               " WHERE NOT EXISTS (SELECT 1 FROM main.race_meta_hr h WHERE h.race_id = p.race_id) ORDER BY p.race_id");
    tx.commit();
  }
  {
    std::vector<std::string> dup;
    // Checked ahead of the unique index, which would also fail on a duplicate but without this
    // error code and the list of ids.
    sq::Statement st = conn_.prepare("SELECT race_id FROM temp.race_meta_hr GROUP BY race_id HAVING COUNT(*) > 1 ORDER BY race_id LIMIT 5");
    while (st.step()) dup.push_back(st.column_text(0));
    if (!dup.empty()) {
      throw PrevdayEntryError("PD_RACE_ID_COLLISION", "合成HRと既存HRのどちらかで race_id が重複している " + common::literal_list(dup) +
                                                          "＝合成の NOT EXISTS の破れか、マスタの race_meta_hr 自体の重複（内部矛盾）");
    }
  }
  conn_.exec("CREATE UNIQUE INDEX temp.ix_hr_race ON race_meta_hr(race_id)");

  // Comes after temp.race_meta_hr is complete and before the resolution, which needs races_v on
  // this connection.
  create_condition_views(conn_, training_params);
  const bool training = training_views_ready(conn_);
  std::vector<std::string> horses;
  {
    sq::Statement st = conn_.prepare("SELECT DISTINCT horse_id FROM temp.pd_entries WHERE horse_id IS NOT NULL ORDER BY horse_id");
    while (st.step()) horses.push_back(st.column_text(0));
  }
  // Limits the work to horses on the card. If no entry has a horse_id the list is empty and the
  // full pass runs instead.
  prev_stats_ = build_prev_resolution(conn_, horses);
  {
    // The table also holds these horses' earlier races; only the rows of the target day are kept
    // in memory.
    sq::Statement st = conn_.prepare("SELECT * FROM temp.prev_resolution WHERE race_id IN (SELECT race_id FROM temp.pd_races)");
    const RowColumns cols(names_of(st));
    while (st.step()) {
      Row row = read_row(st, cols);
      const Value* r = row.get("race_id");
      const Value* h = row.get("horse_id");
      if (!r || !h || !std::holds_alternative<std::string>(*r) || !std::holds_alternative<std::string>(*h)) continue;
      // The key strings are copied into the pair before the map takes over the row that r and h
      // point into. If a key came twice, the first row would stay.
      prev_.emplace(std::pair(std::get<std::string>(*r), std::get<std::string>(*h)), std::move(row));
    }
  }
  st_ = std::make_unique<Statements>();
  st_->race = conn_.prepare("SELECT * FROM temp.races_v WHERE race_id = ?1 AND date = ?2");
  // The cast makes the order numeric, so 2 comes before 10 even when the numbers are stored as
  // text. Entries without a positive number are left out, which is how entries() notices a card
  // that is not ready.
  st_->entries = conn_.prepare(
      "SELECT * FROM temp.entries_v WHERE race_id = ?1 AND CAST(umaban AS INTEGER) > 0 ORDER BY CAST(umaban AS INTEGER), horse_id");
  st_->cancel = conn_.prepare(
      "SELECT CAST(umaban AS INTEGER) FROM temp.pd_entries WHERE race_id = ?1 AND CAST(umaban AS INTEGER) > 0"
      " AND CAST(ijo_kubun AS INTEGER) IN (1, 3)");
  // A master without a horses table gets a statement that returns no rows. It still mentions ?1,
  // so horse_names can bind the race id in either case.
  const bool horses_table = sq::query_scalar(conn_, "SELECT 1 FROM main.sqlite_master WHERE type = 'table' AND name = 'horses'").has_value();
  st_->names = conn_.prepare(horses_table ? "SELECT CAST(e.umaban AS INTEGER), h.name FROM temp.pd_entries e"
                                            " JOIN main.horses h ON h.horse_id = e.horse_id"
                                            " WHERE e.race_id = ?1 AND CAST(e.umaban AS INTEGER) > 0 ORDER BY 1"
                                          : "SELECT 0, NULL WHERE 0 AND ?1");
  // Column layouts are worked out once per statement and reused for each row read from it.
  st_->race_cols.emplace(names_of(st_->race));
  st_->entry_cols.emplace(names_of(st_->entries));
  // Without the training views the reader stays null and entries() leaves the training values
  // unset.
  if (training) st_->training = std::make_unique<TrainingLastReader>(conn_);
}

void PrevDayEntrySource::check_card(const std::string& target_date) {
  // Drops the dashes: 2024-05-26 becomes 20240526, which each race_id must start with so that
  // ordering by race_id is also ordering by date.
  const std::string ymd = target_date.substr(0, 4) + target_date.substr(5, 2) + target_date.substr(8, 2);
  std::vector<std::string> bad;
  for (const std::string& id : freshness_.card_race_ids) {
    if (id.compare(0, 8, ymd) != 0 && bad.size() < LIST_LIMIT) bad.push_back(id);
  }
  if (!bad.empty()) {
    throw PrevdayEntryError("PD_RACE_ID_DATE_MISMATCH",
                            "race_id の先頭8桁が date と違う " + common::literal_list(bad) + "（race_id順=日付順の前提が壊れる）");
  }
  {
    std::string list;
    // The resolution does not separate runs within one day, so a horse entered twice would have
    // its unrun first race counted in the figures of the second. Rows with no id or with
    // HORSE_ID_SENTINEL are exempt and may repeat.
    sq::Statement st = conn_.prepare(
        "SELECT horse_id, COUNT(*) FROM temp.pd_entries WHERE horse_id IS NOT NULL AND horse_id <> ?1"
        " GROUP BY horse_id HAVING COUNT(*) > 1 ORDER BY horse_id LIMIT 5");
    st.bind(1, HORSE_ID_SENTINEL);
    while (st.step()) list += (list.empty() ? "" : ", ") + ("(" + value_literal(st.column_value(0)) + ", " + std::to_string(st.column_int64(1)) + ")");
    if (!list.empty()) {
      throw PrevdayEntryError("PD_HORSE_DUP", "同一馬が対象日に2行以上 [" + list +
                                                  "]＝群1/2の walk は同日を守らない（前のレースの未走行が後のレースの集計へ入る）");
    }
  }
  {
    std::string list;
    std::size_t n = 0;
    sq::Statement st = conn_.prepare(
        "SELECT race_id, umaban, barei FROM temp.pd_entries WHERE CAST(umaban AS INTEGER) > 0 ORDER BY race_id, CAST(umaban AS INTEGER)");
    while (st.step() && n < LIST_LIMIT) {
      const Value barei = st.column_value(2);
      // An integer passes, and so does text that is all digits once stripped, such as " 3 ". NULL
      // and text like "3a" are refused.
      bool ok = std::holds_alternative<std::int64_t>(barei);
      if (const auto* s = std::get_if<std::string>(&barei)) ok = common::is_ascii_digits(common::strip(*s));
      if (ok) continue;
      list += (list.empty() ? "" : ", ") + ("(" + value_literal(st.column_value(0)) + ", " + value_literal(st.column_value(1)) + ", " + value_literal(barei) + ")");
      ++n;
    }
    if (!list.empty()) {
      throw PrevdayEntryError("PD_CARD_INVALID", "馬齢（barei）が数字でない行がある [" + list +
                                                     "]＝前走解決が素の TypeError で落ちる（出馬表がまだ揃っていない可能性）");
    }
  }
  {
    std::string where, names;
    // Builds one condition from the list, column IS NULL joined by OR, so a single missing value
    // is enough to report the race.
    for (std::string_view c : CARD_REQUIRED_RACE_COLUMNS) {
      where += (where.empty() ? "" : " OR ") + sq::quote_identifier(c) + " IS NULL";
      names += (names.empty() ? "" : ", ") + std::string(c);
    }
    std::vector<std::string> bad_races;
    sq::Statement st = conn_.prepare("SELECT race_id FROM temp.pd_races WHERE " + where + " ORDER BY race_id LIMIT 5");
    while (st.step()) bad_races.push_back(st.column_text(0));
    if (!bad_races.empty()) {
      throw PrevdayEntryError("PD_CARD_INVALID", "レース条件の必須列が NULL の行がある " + common::literal_list(bad_races) + "（必須=" + names +
                                                     "）＝前走の距離帯/場/トラック種別の集計が静かに 0 や NULL になる");
    }
  }
}

// Two checks are needed. The data version reveals commits to the file this connection has open; if
// another file is put in its place, the connection goes on reading the old one, and only a new
// look at the path shows it.
void PrevDayEntrySource::check_generation() {
  const std::int64_t now = data_version(conn_);
  if (now != data_version_) {
    throw PrevdayEntryError("PD_GENERATION_CHANGED", "マスタDBが構築後に更新されました（data_version " + std::to_string(data_version_) +
                                                         "→" + std::to_string(now) + "）" + RETRY_TEXT);
  }
  // With no file key from the build there is nothing to compare, and the data version alone
  // decides.
  if (!file_key_) return;
  const std::optional<FileStatusKey> key = file_status_key(master_db_);
  std::string changed;
  auto item = [&changed](const std::string& name, const std::string& old_v, const std::string& new_v) {
    changed += (changed.empty() ? "" : "／") + name + " " + old_v + "→" + new_v;
  };
  if (!key) {
    item("existence", "読めた", "読めない");
  } else {
    if (key->dev != file_key_->dev) item("st_dev", std::to_string(file_key_->dev), std::to_string(key->dev));
    // An inode number of 0 on either side is treated as unknown and not as a difference.
    if (key->ino != 0 && file_key_->ino != 0 && key->ino != file_key_->ino) {
      item("st_ino", std::to_string(file_key_->ino), std::to_string(key->ino));
    }
    if (key->size != file_key_->size) item("st_size", std::to_string(file_key_->size), std::to_string(key->size));
    if (key->mtime_ns != file_key_->mtime_ns) {
      item("st_mtime_ns", std::to_string(file_key_->mtime_ns), std::to_string(key->mtime_ns));
    }
  }
  if (!changed.empty()) {
    throw PrevdayEntryError("PD_GENERATION_CHANGED",
                            "マスタDBが構築後に差し替えられました（" + changed + "：" + master_db_.string() + "）" + RETRY_TEXT);
  }
}

bool PrevDayEntrySource::known_race(const std::string& race_id) const {
  return std::binary_search(freshness_.card_race_ids.begin(), freshness_.card_race_ids.end(), race_id);
}

// An unknown race gives nullopt here, whereas entries() throws for it.
std::optional<RaceRow> PrevDayEntrySource::race_row(const std::string& race_id) {
  check_generation();
  sq::Statement& st = st_->race;
  // SQLite refuses to bind a statement that is still mid-run, so the reset comes before the bind.
  // The reset after the read ends the statement's hold on the database between calls.
  st.reset();
  st.bind(1, race_id).bind(2, freshness_.target_date);
  std::optional<RaceRow> out;
  if (st.step()) out = read_row(st, *st_->race_cols);
  st.reset();
  return out;
}

bool PrevDayEntrySource::in_population(const std::string&) { return true; }

std::vector<HorseRow> PrevDayEntrySource::entries(const std::string& race_id) {
  check_generation();
  if (!known_race(race_id)) {
    throw PrevdayEntryError("PD_RACE_UNKNOWN", race_id + " は対象日 " + freshness_.target_date + " のカードに無い（" +
                                                   std::to_string(freshness_.card_race_ids.size()) + "R）");
  }
  std::vector<HorseRow> out;
  {
    sq::Statement& st = st_->entries;
    st.reset();
    st.bind(1, race_id);
    while (st.step()) out.push_back(HorseRow{read_row(st, *st_->entry_cols), std::nullopt, {}});
    st.reset();
  }
  // The race is known to be on the card at this point, so no rows means that no horse number has
  // been assigned yet.
  if (out.empty()) {
    throw PrevdayEntryError("PD_CARD_NOT_READY",
                            race_id + "に馬番つきの行がありません＝この日の出馬表はまだ確定していません（出走馬名表の段階です。"
                                      "対象日を選び直すと、馬番の出ている日のレースを見られます。この日の馬番が公表されたあとに"
                                      "［最新開催データを取得］すると見られるようになります）");
  }
  std::map<std::string, Row, std::less<>> training;
  if (st_->training) training = st_->training->read(race_id);
  for (HorseRow& h : out) {
    const Value* id = h.find("horse_id");
    const std::string* text = id ? std::get_if<std::string>(id) : nullptr;
    // Such entries stay in the result, only without previous-run and training values.
    if (!text || *text == HORSE_ID_SENTINEL) continue;
    const auto it = prev_.find(std::pair(race_id, *text));
    // The resolution was built from this same card, so a missing row is an internal contradiction
    // and is not passed off as a horse without earlier runs.
    if (it == prev_.end()) {
      throw PrevdayEntryError("PD_PREV_MISSING", "前走解決の行が無い（" + race_id + "/" + *text + "）＝結合機構の破れ");
    }
    // Copied, not moved, because the same race may be asked for again.
    h.prev = it->second;
    if (auto t = training.find(*text); t != training.end()) h.training = t->second;
  }
  return out;
}

// Reads the copied card directly and so reflects the state at build time; horses without a
// positive number cannot appear.
std::set<int> PrevDayEntrySource::cancel_pre_umaban(const std::string& race_id) {
  check_generation();
  std::set<int> out;
  sq::Statement& st = st_->cancel;
  st.reset();
  st.bind(1, race_id);
  while (st.step()) out.insert(static_cast<int>(st.column_int64(0)));
  st.reset();
  return out;  // no refunds before a race
}

std::set<int> PrevDayEntrySource::refund_uma_set(const std::string&) { return {}; }

// No count of starters exists before the race, and nullopt says so where 0 would look like an
// answer.
std::optional<std::int64_t> PrevDayEntrySource::n_starters(const std::string&) { return std::nullopt; }

bool PrevDayEntrySource::selling(const std::string&, int) { return true; }

// NULL and blank names are skipped, so a caller must expect numbers to be missing. If a number
// occurs twice, the first name read is kept.
std::map<int, std::string> PrevDayEntrySource::horse_names(const std::string& race_id) {
  check_generation();
  std::map<int, std::string> out;
  sq::Statement& st = st_->names;
  st.reset();
  st.bind(1, race_id);
  while (st.step()) {
    if (st.is_null(1)) continue;
    std::string name = st.column_text(1);
    if (common::strip(name).empty()) continue;
    out.emplace(static_cast<int>(st.column_int64(0)), std::move(name));
  }
  st.reset();
  return out;
}

// Race and bet type are used only in the message, to show which board was requested.
OddsBoard RefusingOddsProvider::race_board(const std::string& race_id, int bet_type) {
  throw PrevdayEntryError("PD_ODDS_REFUSED",
                          "前日（段A）にオッズ板はありません（" + race_id + " / bet_type=" + std::to_string(bet_type) +
                              "）＝このルールは買い目の抽出または金額の決定にオッズを使っています。段判定では段Aと出ていたのに板が要求された"
                              "＝判定と実行が食い違っています（空の板を返すと equal_payout が静かに均等配分へ縮退するため、ここでは値を返さずに止まります）");
}

}  // namespace trv::engine
