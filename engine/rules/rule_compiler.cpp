/*
 * Checks a rule written as JSON and builds its typed form. compile_rule tests the format, brings
 * the elements to canonical form, refuses floats, and then checks the bet construction, ranking,
 * conditions, score tables, allocation and timing against the catalogue and the limits. The first
 * breach throws RuleReject with an identifier, so the order of the checks decides which fault is
 * reported when a rule has several. After the last check come the hash, the digest of index
 * metadata and typed_elements, which dereferences and casts on the strength of those checks.
 * CompileContext supplies the index metadata by column name.
 */
#include "engine/rules/rule_compiler.hpp"

#include <charconv>

#include <algorithm>
#include <cctype>
#include <tuple>

#include "common/hash.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"
#include "engine/catalog/column_directions.hpp"
#include "engine/base/value_text.hpp"

namespace trv::engine {

using common::canonical_json;

using json = common::json;

namespace {

// [[noreturn]] lets a caller use a value right after its check, as need_int does with *v.
[[noreturn]] void reject(const char* identifier, const std::string& detail) {
  throw RuleReject(identifier, detail);
}

using common::member;

// A key whose value is null counts as present; anything that is not an object has no keys.
bool has(const json& object, const char* key) { return object.is_object() && object.find(key) != object.end(); }

// A value that is not text is simply not in the list, so callers may pass any JSON without testing
// its type first.
bool one_of(const std::vector<std::string>& list, const json& value) {
  return value.is_string() && std::find(list.begin(), list.end(), value.get_ref<const std::string&>()) != list.end();
}

// "{what}が整数でない: '{v}'"
mpz_class need_int(const json& value, const std::string& what) {
  // The result has no size limit, so an absurdly large number reaches the caller's range check
  // instead of overflowing here.
  auto v = int_value(value);
  if (!v) reject("REJECT_PARAM_RANGE", what + "が整数でない: " + literal(value));
  return *v;
}

// An integer within `range`: "{what}={v} が値域(lo, hi)外".
void need_range(const json& value, const std::string& what, IntRange range) {
  const mpz_class v = need_int(value, what);
  // Both ends belong to the range: a value equal to lo or hi passes.
  if (v < range.lo || v > range.hi) {
    reject("REJECT_PARAM_RANGE", what + "=" + v.get_str() + " が値域(" + std::to_string(range.lo) + ", " +
                                     std::to_string(range.hi) + ")外");
  }
}

// A stake in yen: an integer, at least 100 and a multiple of 100.
void need_stake(const json& value, const std::string& what, const std::string& name) {
  const mpz_class v = need_int(value, what);
  // Both tests are needed: 0 is a multiple of the step and is stopped only by the minimum, while
  // 150 passes the minimum and is stopped by the step.
  if (v < LIMIT_STAKE_MIN || !mpz_divisible_ui_p(v.get_mpz_t(), LIMIT_STAKE_STEP)) {
    reject("REJECT_PARAM_RANGE", name + "=" + v.get_str() + "（" + name + "%" + std::to_string(LIMIT_STAKE_STEP) +
                                     "==0∧" + name + ">=" + std::to_string(LIMIT_STAKE_MIN) + "）");
  }
}

// The explicit mpz_class gives both branches one type; -v alone is a GMP expression object.
mpz_class abs_of(const mpz_class& v) { return v < 0 ? mpz_class(-v) : v; }

std::string index_meta_missing(const std::string& what, const std::string& col) { return what + "（" + col + "）"; }

// The reference points into the context's map, so it is good only while the context lives.
const IndexMeta& need_index_meta(const CompileContext& context, const std::string& col, const std::string& what) {
  const IndexMeta* m = context.meta_for(col);
  if (!m) reject("REJECT_INDEX_META_MISSING", index_meta_missing(what, col));
  return *m;
}

// A ranking by an index must know which end is better, so both an absent direction and a word
// outside DIRECTIONS are refused.
void need_declared_direction(const IndexMeta& m, const std::string& col) {
  if (!m.direction() || std::find(DIRECTIONS.begin(), DIRECTIONS.end(), *m.direction()) == DIRECTIONS.end()) {
    reject("REJECT_DIRECTION_UNREGISTERED", "指数の向き宣言なし（" + col + "=取込時ユーザー宣言必須）");
  }
}

// Identity of a set value: its type and its text form.
std::pair<int, std::string> value_key(const json& v) {
  // The leading number keeps values of different types apart even when their texts agree: true
  // gives {1, "True"}, the text "True" gives {4, "True"}.
  if (v.is_null()) return {0, "None"};
  if (v.is_boolean()) return {1, v.get<bool>() ? "True" : "False"};
  if (v.is_number_float()) return {2, trv::common::float_repr(v.get<double>())};
  if (is_int(v)) return {3, int_text(v)};
  if (v.is_string()) return {4, v.get<std::string>()};
  return {5, canonical_json(v)};
}

// Holds the checks that need the catalogue. tree descends to leaf, and leaf and band_table share
// transform_column. The object remembers the columns of earlier score tables, so one instance must
// serve exactly one rule.
class Compiler {
 public:
  Compiler(const CompileContext& context, const ColumnMeta& meta) : context_(context), meta_(meta) {}

  void rank_key(const json& key, const std::string& path) {
    const json& direction = member(key, "direction");
    if (!direction.is_null() && !one_of(RANK_KEY_DIRECTIONS, direction)) {
      reject("REJECT_RANK_DIRECTION", path + ".direction: 未知の向き " + literal(direction) + "（" +
                                          literal_list(RANK_KEY_DIRECTIONS) + "）");
    }
    const json& col = member(key, "col");
    // The check above has proved a non-null direction to be text, so get cannot throw on its type.
    const std::optional<std::string> written =
        direction.is_null() ? std::nullopt : std::optional<std::string>(direction.get<std::string>());
    const ColumnMetaRow& row = meta_.resolve(col, "rank_key", written);
    // An index takes its direction from its import metadata, which compile_rule checks separately;
    // a direction in the key would compete with it and is refused.
    if (written && row.source_kind == "external") {
      reject("REJECT_RANK_DIRECTION", path + ".direction: 外部指数の向きは取込時宣言が解決先（03_§2.4＝ルールへ焼き込んでも効かない）: " +
                                          literal(col));
    }
  }

  void tree(const json& node, const std::string& element, int level) {
    if (has(node, "op")) {
      const json& op = node["op"];
      if (op != "and" && op != "or") reject("REJECT_SCHEMA", element + ": 未知のop " + literal(op));
      const json& items = node["items"];
      // Only an empty "or" is refused, since it can hold for nothing; an empty "and" passes and
      // stands for no condition.
      if (op == "or" && items.empty()) reject("REJECT_SCHEMA", element + ": 空のORノード（恒偽＝意図不能）");
      // Only op nodes count toward the depth. The root has level 1, and a leaf below an op at
      // level LIMIT_NEST is still accepted, because this test is not reached for leaves.
      if (level > LIMIT_NEST) {
        reject("REJECT_PARAM_RANGE",
               element + ": ネスト" + std::to_string(level) + "階層（上限" + std::to_string(LIMIT_NEST) + "）");
      }
      for (const auto& child : items) tree(child, element, level + 1);
      return;
    }
    leaf(node, element);
  }

  void leaf(const json& node, const std::string& element) {
    const json& col = node["col"];
    const ColumnMetaRow& row = meta_.resolve(col, element);
    const std::string name = row.logical_name;
    const std::string& type = row.col_type;
    const bool race_cond = element == "race_cond";
    // A race condition is decided for the race as a whole, so a column that differs between its
    // runners cannot serve.
    if (race_cond && !is_race_scope(row)) {
      reject("REJECT_ELEMENT_SCOPE", "①レース条件に馬単位列: " + literal(col) + "（レース単位列のみ）");
    }
    if (has(node, "transform")) {
      if (race_cond) reject("REJECT_ELEMENT_SCOPE", "①レース条件に変換: " + literal(col) + "（変換は②絞り込みのみ）");
      transform_column(row, "・03_§5d-5）");
      // Only a rank needs a direction from elsewhere: an index must have declared one in its
      // metadata, any other column must have a default order. A zscore passes without this test,
      // as transform_of reads its direction from the transform itself.
      if (node["transform"]["kind"] == "rank") {
        if (is_index_column(name)) {
          need_declared_direction(need_index_meta(context_, name, "指数列の順位変換に取込メタがない"), name);
        } else if (!default_rank_order(name)) {
          reject("REJECT_DIRECTION_UNREGISTERED",
                 "②の順位変換に使えない列: " + literal(col) + "（向き定義表で向きが決まらない・03_§5d-5）");
        }
      }
    }
    const std::string at = element + "." + name + ": ";
    const bool numeric = type == "numeric" || type == "option_numeric";
    const json& cmp = node["cmp"];
    if (cmp == "between") {
      const json& lo = node["lo"];
      const json& hi = node["hi"];
      if (numeric) {
        need_int(lo, "下限");
        need_int(hi, "上限");
      } else if (type == "date") {
        if (!lo.is_string() || !hi.is_string()) reject("REJECT_TYPE_OPERATION", at + "dateのbetweenはISO文字列");
      } else if (!(type == "category" && !row.ordinal_map.empty())) {
        // Text codes of a category have no order of their own; the row's ordinal_map must give one
        // before a range makes sense.
        reject("REJECT_TYPE_OPERATION", at + type + "に範囲比較（ordinal_map未登録）");
      }
      bool above = false;
      // Integers are compared as numbers. Equal bounds pass, so a range may name a single value,
      // unlike a score band, where lo must lie below hi.
      if (is_int(lo) && is_int(hi)) above = *int_value(lo) > *int_value(hi);
      // For ISO dates text order is date order: "2024-02-01" sorts before "2024-10-01".
      if (lo.is_string() && hi.is_string()) above = lo.get<std::string>() > hi.get<std::string>();
      if (above) reject("REJECT_PARAM_RANGE", at + "下限>上限");
    } else if (cmp == "eq") {
      const json& value = node["value"];
      if (type == "bool") {
        if (!value.is_boolean()) reject("REJECT_TYPE_OPERATION", at + "boolのeqはtrue/false");
      } else if (numeric) {
        need_int(value, "eq値");
      } else if (type == "category" || type == "date") {
        if (!value.is_string()) reject("REJECT_TYPE_OPERATION", at + "eq値は文字列コード（物理格納の文字列化）");
      } else {
        reject("REJECT_TYPE_OPERATION", at + type + "にeq");
      }
    } else {
      const json& values = node["values"];
      // Sets are for category and numeric columns; bool and date columns are refused here and have
      // eq instead.
      if (type != "category" && !numeric) reject("REJECT_TYPE_OPERATION", at + type + "に集合条件");
      if (values.size() > LIMIT_SET_SIZE) {
        reject("REJECT_PARAM_RANGE", at + "集合" + std::to_string(values.size()) + "要素（上限" +
                                         std::to_string(LIMIT_SET_SIZE) + "）");
      }
      if (values.empty()) reject("REJECT_PARAM_RANGE", at + "空集合");
      json wrong = json::array();
      for (const auto& v : values) {
        const bool ok = type == "category" ? v.is_string() : is_int(v);
        // Three samples are enough for the message; one is enough to reject.
        if (!ok && wrong.size() < 3) wrong.push_back(v);
      }
      if (!wrong.empty()) reject("REJECT_TYPE_OPERATION", at + type + "集合に不正型の値 " + literal(wrong));
    }
  }

  void transform_column(const ColumnMetaRow& row, const char* scope_tail) {
    // The type is tested before the scope, so a race column of an unsuitable type reports the
    // type.
    if (std::find(TRANSFORM_COL_TYPES.begin(), TRANSFORM_COL_TYPES.end(), row.col_type) == TRANSFORM_COL_TYPES.end()) {
      reject("REJECT_TRANSFORM_COL_TYPE", row.logical_name + ": " + row.col_type + "列に順位/偏差値変換（対象は" +
                                              literal_list(TRANSFORM_COL_TYPES) + "のみ）");
    }
    // The message opens a bracket that scope_tail has to close, so each caller's tail must end
    // with the closing one.
    if (is_race_scope(row)) {
      reject("REJECT_TRANSFORM_SCOPE", row.logical_name +
                                           ": レーススコープ列に変換（全馬同値が構造的に確定＝順位/偏差値が意味を持たない" +
                                           scope_tail);
    }
  }

  void band_table(const json& table) {
    const json& col = table["col"];
    const ColumnMetaRow& row = meta_.resolve(col, "score");
    const std::string& name = row.logical_name;
    const std::string& type = row.col_type;
    // insert reports false for a column already seen, so a second table on the same column is
    // refused even if its bands would not overlap.
    if (!seen_columns_.insert(name).second) reject("REJECT_DUP_COLUMN_BANDS", "同一列の帯域表が2つ: " + name);
    const json& bands = table["bands"];
    if (bands.empty() || bands.size() > LIMIT_BANDS_PER_TABLE) {
      reject("REJECT_PARAM_RANGE", "帯域数" + std::to_string(bands.size()) + "（上限" +
                                       std::to_string(LIMIT_BANDS_PER_TABLE) + "）");
    }
    const json& else_points = table["else_points"];
    // Tested before need_int, so that a missing else value gets its own identifier instead of the
    // one for a non-integer.
    if (else_points.is_null()) reject("REJECT_ELSE_MISSING", "else帯欠落: " + name);
    const mpz_class else_value = need_int(else_points, "else帯の点");
    // The limit is on the size, not the sign: negative points are allowed down to
    // -LIMIT_POINTS_ABS.
    if (abs_of(else_value) > LIMIT_POINTS_ABS) {
      reject("REJECT_PARAM_RANGE", "else点|" + else_value.get_str() + "|>" + std::to_string(LIMIT_POINTS_ABS));
    }
    if (type == "date") reject("REJECT_TYPE_OPERATION", name + ": date生列に帯域表（日数差のnumeric列で書く）");
    if (has(table, "transform")) transform_column(row, "・03_§5c-7）");

    const bool numeric = type == "numeric" || type == "option_numeric";
    std::vector<std::pair<mpz_class, mpz_class>> ranges;
    std::vector<const json*> value_sets;
    for (std::size_t i = 0; i < bands.size(); ++i) {
      const json& band = bands[i];
      const std::string index = std::to_string(i);
      const mpz_class points = need_int(band["points"], "帯" + index + "の点");
      if (abs_of(points) > LIMIT_POINTS_ABS) {
        reject("REJECT_PARAM_RANGE", "帯" + index + "の点|" + points.get_str() + "|>" + std::to_string(LIMIT_POINTS_ABS));
      }
      if (numeric) {
        if (has(band, "values")) reject("REJECT_TYPE_OPERATION", name + ": 数値列に集合帯");
        const mpz_class lo = need_int(band["lo"], "帯下限");
        const mpz_class hi = need_int(band["hi"], "帯上限");
        // A band is half-open, so [5, 5) would contain nothing; the narrowest integer band is [5,
        // 6).
        if (lo >= hi) {
          reject("REJECT_PARAM_RANGE", name + ": 帯[" + lo.get_str() + "," + hi.get_str() + ")が下限>=上限");
        }
        ranges.emplace_back(lo, hi);
      } else if (type == "category" || type == "bool") {
        if (!has(band, "values")) reject("REJECT_TYPE_OPERATION", name + ": カテゴリ/bool列に区間帯");
        const json& values = band["values"];
        // A bool band names exactly one boolean; true and false need a band each.
        if (type == "bool" && !(values.size() == 1 && values[0].is_boolean())) {
          reject("REJECT_TYPE_OPERATION", name + ": bool帯は{true}/{false}のみ");
        }
        if (values.size() > LIMIT_SET_SIZE) {
          reject("REJECT_PARAM_RANGE", name + ": 集合帯" + std::to_string(values.size()) + "要素");
        }
        // Points into the table's own JSON, which stays unchanged during this call.
        value_sets.push_back(&values);
      } else {
        reject("REJECT_TYPE_OPERATION", name + ": " + type + "に帯域表");
      }
    }
    // Overlaps only once every band has passed its own checks, so that a later
    // band's own fault is the one reported.
    std::set<std::pair<int, std::string>> seen_values;
    for (const json* values : value_sets) {
      // The whole set is tested before any of it is stored, so a repeat within one set is no
      // overlap. Sets ["a", "a"] and ["b"] pass; ["a"] and ["b", "a"] are refused at "a".
      for (const auto& v : *values) {
        if (seen_values.count(value_key(v))) {
          reject("REJECT_BAND_OVERLAP", name + ": 集合帯の交差 value=" + literal(v));
        }
      }
      for (const auto& v : *values) seen_values.insert(value_key(v));
    }
    // Once sorted by lower end, comparing neighbours is enough: if each band ends at or before the
    // next one's start, no two bands can meet.
    std::sort(ranges.begin(), ranges.end());
    for (std::size_t i = 1; i < ranges.size(); ++i) {
      // Touching bands pass: [0, 10) and [10, 20) give 10 < 10, which is false. [0, 10) and [9,
      // 20) give 9 < 10 and are refused.
      if (ranges[i].first < ranges[i - 1].second) {
        reject("REJECT_BAND_OVERLAP", name + ": 帯[" + ranges[i - 1].first.get_str() + "," +
                                          ranges[i - 1].second.get_str() + ")と[" + ranges[i].first.get_str() + "," +
                                          ranges[i].second.get_str() + ")が交差");
      }
    }
  }

 private:
  const CompileContext& context_;
  const ColumnMeta& meta_;
  // Filled by each band_table call and not cleared between them.
  std::set<std::string> seen_columns_;
};

// Keys of the canonical form in the order the float search walks them.
const std::vector<std::string>& walk_order() {
  // The order matters when a rule holds several floats: one under "score" is reported before one
  // under "rank". Built once, on the first call.
  static const std::vector<std::string> order = {
      "race_cond", "filter", "score", "tables", "threshold", "rank", "form", "key", "tiebreak_key", "n_top",
      "m_partners", "bet_type", "construction", "U", "allocation", "mode", "B", "payout", "fixed", "asof",
      "t_asof", "oos", "holdout_pct", "exclude", "origin", "op", "items", "kind", "col", "cmp", "points", "lo",
      "hi", "value", "values", "missing_as_zero", "else_points", "bands", "invert", "order", "direction",
      "transform"};
  return order;
}

// Goes depth first and stops at the first float, leaving its path and a copy of the value in
// `found`; `found` stays untouched when there is none.
bool find_float(const json& node, const std::string& path, std::optional<std::pair<std::string, json>>& found) {
  if (node.is_number_float()) {
    found.emplace(path, node);
    return true;
  }
  if (node.is_array()) {
    for (std::size_t i = 0; i < node.size(); ++i) {
      // The path grows on the way down: a float in a band's points would read
      // "elements.score.tables[0].bands[1].points".
      if (find_float(node[i], path + "[" + std::to_string(i) + "]", found)) return true;
    }
  } else if (node.is_object()) {
    std::vector<std::string> keys;
    for (const auto& key : walk_order()) {
      if (node.contains(key)) keys.push_back(key);
    }
    // Keys missing from the list follow the listed ones, so a float under an unlisted key is still
    // found.
    for (const auto& item : node.items()) {
      if (std::find(walk_order().begin(), walk_order().end(), item.key()) == walk_order().end()) {
        keys.push_back(item.key());
      }
    }
    for (const auto& key : keys) {
      if (find_float(node[key], path + "." + key, found)) return true;
    }
  }
  return false;
}

std::vector<std::string> texts_of(const json& list) {
  std::vector<std::string> out;
  for (const auto& v : list) out.push_back(v.get<std::string>());
  return out;
}

// Dereferences twice without a test: the value must already have passed a check that it is an
// integer within a small range.
std::int64_t small_int(const json& value) { return *trv::common::to_int64(*int_value(value)); }

std::optional<mpz_class> amount(const json& allocation, const char* key) {
  if (!has(allocation, key)) return std::nullopt;
  return *int_value(allocation[key]);
}

RankKey rank_key_of(const json& key, const ColumnMeta& meta) {
  RankKey out;
  // A score key needs no column; the defaults of RankKey already describe it.
  if (key["kind"] == "score") return out;
  out.kind = RankKeyKind::column;
  out.col = key["col"].get<std::string>();
  out.row = meta.by_logical(out.col);
  if (out.row != nullptr) out.read = read_of(*out.row);
  out.invert = member(key, "invert") == true;
  const json& direction = member(key, "direction");
  // Three outcomes: "larger_better" gives true, another text gives false, and without a written
  // direction the field stays nullopt.
  if (direction.is_string()) out.larger_better = direction == "larger_better";
  return out;
}

// The typed elements of canonical elements that passed every check.
void typed_elements(CompiledRule& compiled, const json& el, const ColumnMeta& meta) {
  compiled.catalogue = meta;
  compiled.race_cond = cond_tree_of(el["race_cond"], meta);
  compiled.filter = cond_tree_of(el["filter"], meta);
  compiled.score = score_spec_of(el["score"], meta);

  const json& rank = el["rank"];
  RankSpec& r = compiled.rank;
  if (rank["form"] == "top_n") {
    r.form = RankForm::top_n;
    r.n_top = small_int(rank["n_top"]);
  } else {
    r.form = RankForm::axis_partners;
    r.m_partners = small_int(rank["m_partners"]);
  }
  r.key = rank_key_of(rank["key"], meta);
  if (!rank["tiebreak_key"].is_null()) r.tiebreak = rank_key_of(rank["tiebreak_key"], meta);

  const json& co = el["construction"];
  ConstructionSpec& c = compiled.construction;
  // The enumerators of RuleBetType carry jvlink's codes, so the cast is direct. The name has
  // passed BET_TYPES, and the lookup relies on each of those names having a row.
  c.bet_type = static_cast<RuleBetType>(jvlink::find_bet_type(co["bet_type"].get<std::string>())->code);
  const json& cons = co["construction"];
  // The last choice is taken without a test, here and for the allocation mode below; it rests on
  // compile_rule having refused unknown words.
  c.construction = cons == "point" ? Construction::point : (cons == "nagashi" ? Construction::nagashi : Construction::box);
  c.U = small_int(co["U"]);

  const json& al = el["allocation"];
  AllocationSpec& a = compiled.allocation;
  const json& mode = al["mode"];
  a.mode = mode == "equal" ? AllocMode::equal : (mode == "equal_payout" ? AllocMode::equal_payout : AllocMode::fixed_amount);
  a.budget = amount(al, "B");
  a.payout = amount(al, "payout");
  a.fixed = amount(al, "fixed");
  // Any other direction leaves the default, inverse.
  if (member(al, "direction") == "proportional") a.direction = AllocDirection::proportional;

  const json& oos = el["oos"];
  compiled.oos.holdout_pct = small_int(oos["holdout_pct"]);
  if (has(oos, "exclude")) {
    const std::string word = oos["exclude"].get<std::string>();
    // Looks up how many months the word stands for; exclude_months stays 0 when the table has no
    // such word.
    for (const auto& [name, months] : OOS_EXCLUDE_MONTHS) {
      if (name == word) compiled.oos.exclude_months = months;
    }
    compiled.oos.exclude = word;
  }
}

}  // namespace

IndexMeta::IndexMeta(std::string name, std::string index_id, std::optional<std::string> direction,
                     const json& sentinel_values)
    : name_(std::move(name)),
      index_id_(std::move(index_id)),
      direction_(std::move(direction)),
      sentinel_values_(canonical_sentinels(sentinel_values)) {}

std::string IndexMeta::digest() const {
  // An undeclared direction is hashed as null, so declaring one later changes the digest, as does
  // a change of id, name or sentinel values.
  const json doc = {{"id", index_id_},
                    {"name", name_},
                    {"direction", direction_ ? json(*direction_) : json(nullptr)},
                    {"sentinel_values", sentinel_values_}};
  return trv::common::sha256_hex(canonical_json(doc));
}

CompileContext::CompileContext(const IndexMeta& meta, std::optional<std::string> backtest_start,
                               std::optional<std::string> backtest_end)
    : backtest_start(std::move(backtest_start)), backtest_end(std::move(backtest_end)) {
  index_metas_.insert_or_assign(meta.index_id(), meta);
}

CompileContext::CompileContext(const std::vector<IndexMeta>& metas, std::optional<std::string> backtest_start,
                               std::optional<std::string> backtest_end)
    : backtest_start(std::move(backtest_start)), backtest_end(std::move(backtest_end)) {
  // When two entries share an id, the later one replaces the earlier.
  for (const auto& meta : metas) index_metas_.insert_or_assign(meta.index_id(), meta);
}

// Takes the map as it is. meta_for searches by column name, so its keys must be the names that
// rules use for their index columns.
CompileContext::CompileContext(std::map<std::string, IndexMeta> metas, std::optional<std::string> backtest_start,
                               std::optional<std::string> backtest_end)
    : backtest_start(std::move(backtest_start)),
      backtest_end(std::move(backtest_end)),
      index_metas_(std::move(metas)) {}

// Returns nullptr for an unknown column; need_index_meta turns that into a rejection, index_digest
// into a KeyError.
const IndexMeta* CompileContext::meta_for(const std::string& column) const {
  const auto it = index_metas_.find(column);
  return it == index_metas_.end() ? nullptr : &it->second;
}

std::string CompileContext::index_digest(std::vector<std::string> columns) const {
  // Sorting makes the digest independent of the order the caller lists the columns in. The list is
  // a copy, so the caller's stays as it was.
  std::sort(columns.begin(), columns.end());
  std::vector<std::string> digests;
  for (const auto& column : columns) {
    const IndexMeta* m = meta_for(column);
    if (!m) throw trv::common::KeyError("no index meta for " + column);
    digests.push_back(m->digest());
  }
  return index_digest_of(digests);
}

bool is_race_scope(const ColumnMetaRow& row) {
  // Columns outside the races table can also hold one value for the whole race: the headcount at
  // sale, and the derived columns listed in RACE_SCOPE_DERIVED.
  return row.table == "races" || row.logical_name == "headcount_at_sale" ||
         (row.source_kind == "derived" && RACE_SCOPE_DERIVED.count(row.column) > 0);
}

// Tests run from the most specific source to the least. Supply and external columns return early,
// without a column name, null token or sentinels; a column that matches no test keeps the default,
// entry.
ColumnRead read_of(const ColumnMetaRow& row) {
  using From = ColumnRead::From;
  ColumnRead out;
  const std::string& logical = row.logical_name;
  const std::string_view column = row.column;
  if (row.source_kind == "supply") {
    // The last branch takes every remaining supply column as place odds, so a new supply column
    // needs a branch of its own here.
    out.from = logical == "headcount_at_sale"    ? From::headcount
               : logical == "popularity_at_sale" ? From::popularity
               : logical == "tansho_odds_x10"    ? From::win_odds
                                                 : From::place_odds;
    return out;
  }
  if (row.source_kind == "external") {
    out.from = From::external;
    out.external_key = "_" + logical;
    return out;
  }
  // Race scope goes before the name prefixes, so a race-wide derived column is read from the race
  // whatever its name begins with.
  if (is_race_scope(row)) {
    out.from = From::race;
  } else if (column.starts_with("training_")) {
    out.from = From::training;
  } else if (column.starts_with("prev_") || column.starts_with("is_stable")) {
    out.from = From::prev;
  }
  // A pointer into the row, not a copy, so the row must outlive the read plan.
  out.column = &row.column;
  out.none_token = std::string_view(row.null_meaning).starts_with("value:");
  out.sentinels = !row.sentinel_set.empty();
  for (const std::string& s : row.sentinel_set) {
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Keeps only texts that an integer would print as. "-1" parses and prints back the same and is
    // kept; "007" prints back as "7", "12a" stops at the letter, and a number beyond int64 sets an
    // error, so these are left out.
    if (ec == std::errc() && end == s.data() + s.size() && std::to_string(v) == s) out.sentinel_ints.push_back(v);
  }
  return out;
}

std::optional<std::pair<std::string, json>> first_float(const json& canonical_elements) {
  std::optional<std::pair<std::string, json>> found;
  find_float(canonical_elements, "elements", found);
  return found;
}

CompiledRule compile_rule(const json& rule, const CompileContext& context, const ColumnMeta* meta_in) {
  std::optional<ColumnMeta> own;
  // The catalogue is loaded only when the caller passes none.
  if (!meta_in) own.emplace(load());
  const ColumnMeta& meta = meta_in ? *meta_in : *own;

  const json& format = member(rule, "rule_format");
  // is_int goes first, because int_value has nothing to dereference for a value that is no
  // integer. The format is settled before the elements are touched.
  if (!(is_int(format) && *int_value(format) == RULE_FORMAT)) {
    reject("REJECT_RULE_FORMAT", "rule_format=" + literal(format) + "（対応=" + std::to_string(RULE_FORMAT) + "）");
  }
  // The checks, the hash and the typed form all read this one canonical copy, so what is hashed is
  // what was checked.
  const json el = canonicalize_elements(member(rule, "elements"));
  // Floats are refused before the checks of single fields, so the message can name the exact path
  // instead of calling some field a non-integer.
  if (const auto f = first_float(el)) {
    reject("REJECT_FLOAT_IN_RULE", "float値: " + f->first + "=" + literal(f->second));
  }

  const json refs = referenced_columns(el);
  // An unregistered index is reported here, with its name, before the Compiler tries to resolve
  // its column.
  for (const char* group : {"race_cond", "filter", "score", "rank_key"}) {
    for (const auto& c : refs[group]) {
      if (is_index_column(c) && !meta.by_logical(c.get<std::string>())) {
        reject("INDEX_NOT_REGISTERED", "このルールが使う指数が登録されていません（名称＝" + c.get<std::string>() + "）");
      }
    }
  }

  const json& co = el["construction"];
  const json& bet_type = co["bet_type"];
  const json& cons = co["construction"];
  // one_of would refuse an array too, but as an unknown bet type; this test gives it an identifier
  // of its own.
  if (bet_type.is_array()) reject("REJECT_MULTI_BETTYPE", "1ルール=1券種（" + literal(bet_type) + "）");
  if (!one_of(BET_TYPES, bet_type)) reject("REJECT_SCHEMA", "未知の券種 " + literal(bet_type));
  if (!one_of(CONSTRUCTIONS, cons)) reject("REJECT_SCHEMA", "未知の構成 " + literal(cons));
  const std::string bt_text = bet_type.get<std::string>();
  const std::string cons_text = cons.get<std::string>();
  // at throws for a missing key, so each name in BET_TYPES needs an entry in this table.
  if (!BETTYPE_CONSTRUCTION_OK.at(bt_text).count(cons_text)) {
    reject("REJECT_BETTYPE_CONSTRUCTION", bt_text + "×" + cons_text + "は不許可");
  }
  need_range(co["U"], "U（点数上限）", LIMIT_U);

  const json& rank = el["rank"];
  const json& form = rank["form"];
  if (!one_of(FORMS, form)) reject("REJECT_SCHEMA", "未知の④形式 " + literal(form));
  const std::string form_text = form.get<std::string>();
  if (!FORM_MATRIX_OK.count({form_text, cons_text})) {
    reject("REJECT_FORM_MATRIX", form_text + "×" + cons_text + "は不許可");
  }
  // Only the count that belongs to the chosen form is checked, and typed_elements reads only that
  // one.
  if (form_text == "top_n") {
    need_range(rank["n_top"], "N_top", LIMIT_N_TOP);
  } else {
    need_range(rank["m_partners"], "M_partners", LIMIT_M_PARTNERS);
  }

  Compiler compiler(context, meta);
  const json& key = rank["key"];
  if (!one_of(RANK_KEY_KINDS, key["kind"])) reject("REJECT_SCHEMA", "未知の④キー種 " + literal(key["kind"]));
  if (key["kind"] == "column") compiler.rank_key(key, "rank.key");
  const json& tiebreak = rank["tiebreak_key"];
  if (!tiebreak.is_null()) {
    if (!one_of(RANK_KEY_KINDS, tiebreak["kind"])) reject("REJECT_SCHEMA", "補助キー不正: " + literal(tiebreak));
    if (tiebreak["kind"] == "column") compiler.rank_key(tiebreak, "rank.tiebreak_key");
  }

  std::set<std::string> rank_index_columns;
  // Both the key and the tie-break may name an index; the set checks an index used by both just
  // once.
  for (const auto& c : refs["rank_key"]) {
    if (is_index_column(c)) rank_index_columns.insert(c.get<std::string>());
  }
  for (const auto& c : rank_index_columns) {
    need_declared_direction(need_index_meta(context, c, "指数キー使用に取込メタがない"), c);
  }

  compiler.tree(el["race_cond"], "race_cond", 1);
  compiler.tree(el["filter"], "filter", 1);
  // The count comes after both trees, so a fault in a single condition is reported ahead of there
  // being too many.
  const std::size_t n_cond = count_conditions(el);
  if (n_cond > LIMIT_CONDITIONS) {
    reject("REJECT_PARAM_RANGE",
           "条件数" + std::to_string(n_cond) + "（上限" + std::to_string(LIMIT_CONDITIONS) + "）");
  }

  const json& tables = el["score"]["tables"];
  if (tables.size() > LIMIT_SCORE_TABLES) {
    reject("REJECT_PARAM_RANGE",
           "得点表数" + std::to_string(tables.size()) + "（上限" + std::to_string(LIMIT_SCORE_TABLES) + "）");
  }
  for (const auto& table : tables) compiler.band_table(table);

  const json& threshold = el["score"]["threshold"];
  if (!threshold.is_null()) {
    // The limit is on the absolute value, so a negative threshold is allowed; null means no
    // threshold and is skipped.
    const mpz_class t = abs_of(need_int(threshold, "threshold"));
    if (t > LIMIT_THRESHOLD_ABS) {
      reject("REJECT_PARAM_RANGE", "|threshold|=" + t.get_str() + ">" + std::to_string(LIMIT_THRESHOLD_ABS));
    }
  }

  const json& al = el["allocation"];
  const json& mode = al["mode"];
  if (!one_of(MODES, mode)) reject("REJECT_SCHEMA", "未知のmode " + literal(mode));
  // These two modes are given either a payout or a budget B; the presence of "payout" decides
  // which one is checked as the stake.
  if (mode == "equal" || mode == "equal_payout") {
    if (has(al, "payout")) {
      need_stake(al["payout"], "P（設定払戻額）", "payout");
    } else {
      need_stake(member(al, "B"), "B", "B");
    }
  } else {
    need_stake(member(al, "fixed"), "fixed", "fixed");
  }

  need_range(el["asof"]["t_asof"], "T_asof", LIMIT_T_ASOF);

  const json& oos = el["oos"];
  const mpz_class pct = need_int(oos["holdout_pct"], "OOS holdout_pct");
  // 0 is accepted and states that there is no hold-out. The message spells out the bounds as text,
  // so it has to be changed together with LIMIT_HOLDOUT_PCT.
  if (pct < LIMIT_HOLDOUT_PCT.lo || pct > LIMIT_HOLDOUT_PCT.hi) {
    reject("REJECT_PARAM_RANGE", "OOS holdout_pct=" + pct.get_str() + "（0..50・0=OOS無効の明示）");
  }
  // A rule may leave "exclude" out. The message names the first two entries of OOS_EXCLUDE_VALUES,
  // so the list must keep at least two.
  if (has(oos, "exclude") && !one_of(OOS_EXCLUDE_VALUES, oos["exclude"])) {
    reject("REJECT_PARAM_RANGE", "oos exclude=" + literal(oos["exclude"]) + "（" + OOS_EXCLUDE_VALUES[0] + "／" +
                                     OOS_EXCLUDE_VALUES[1] + "）");
  }
  if (el["origin"] != "manual") {
    reject("REJECT_SCHEMA", "origin=" + literal(el["origin"]) + "（初版は手動のみ＝03_§5由来3段階）");
  }

  std::set<std::string> index_columns;
  for (const char* group : {"race_cond", "filter", "score", "rank_key"}) {
    for (const auto& c : refs[group]) {
      if (is_index_column(c)) index_columns.insert(c.get<std::string>());
    }
  }
  // Every index needs metadata wherever it is used, but a declared direction only for ranking; one
  // used in a plain range condition passes without.
  for (const auto& c : index_columns) need_index_meta(context, c, "指数使用に取込メタがない");

  CompiledRule compiled;
  compiled.canonical_elements = el;
  compiled.rule_hash = rule_hash_of(el);
  compiled.column_meta_version = meta.version();
  // The range check on T_asof came first; the cast to int relies on LIMIT_T_ASOF fitting an int.
  compiled.t_asof = static_cast<int>(el["asof"]["t_asof"].get<std::int64_t>());
  compiled.referenced_columns = {texts_of(refs["race_cond"]), texts_of(refs["filter"]), texts_of(refs["score"]),
                                 texts_of(refs["rank_key"])};
  // A rule without indices gets no digest, so changes to index metadata cannot affect it. The set
  // has removed repeats, and each column was found in the context above, so index_digest does not
  // throw here.
  if (!index_columns.empty()) {
    compiled.index_meta_digest = context.index_digest({index_columns.begin(), index_columns.end()});
  }
  typed_elements(compiled, el, meta);
  return compiled;
}

// Reads an index value as an integer in thousandths: "12.5" gives 12500 and "12.3456" gives 12346.
// Blank text and the usual words for no value give nullopt; other unreadable text is an error, so
// it is not mistaken for a missing value.
std::optional<mpz_class> parse_index_value(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string s = trv::common::strip(*text);
  std::string lower;
  // tolower is undefined for a negative char, hence the cast for bytes above 127.
  for (char c : s) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.empty() || lower == "nan" || lower == "null" || lower == "none" || lower == "-") return std::nullopt;
  // A decimal NaN ([sign] nan or snan, with an optional payload) means no value.
  std::string_view body = lower;
  // The prefixes are peeled off in order, sign, then "s", then "nan": "-sNaN12" leaves "12", all
  // digits, and means no value. "nanx" fails the digit test and goes on to the decimal parser.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (body.substr(0, 1) == "s") body.remove_prefix(1);
  if (body.substr(0, 3) == "nan" &&
      std::all_of(body.begin() + 3, body.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Parses `s`, not `body`, so the sign taken off for the NaN test still counts.
  const auto value = trv::common::parse_decimal(s);
  if (!value) throw trv::common::ValueError("指数値が10進として読めない: " + literal_text(s));
  return trv::common::round_half_up(*value * 1000);
}

}  // namespace trv::engine
