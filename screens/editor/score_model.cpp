/*
 * Holds the score tables of a rule under edit and turns them into findings and the score element.
 * Each table is a variant of interval bands or set bands, picked from the column's type when the
 * table is made, and the model reaches whichever it is through std::visit. Edits store text and
 * column data; the text is parsed anew each time codes, issues or the element are asked for, so no
 * parsed copy can go stale. Tables are addressed by id, and a reference to one points into the
 * model's vector, so it must not be kept across adding or removing a table.
 */
#include "screens/editor/score_model.hpp"

#include <algorithm>
#include <set>

#include "common/text.hpp"
#include "engine/base/value_text.hpp"
#include "engine/rules/rule_elements.hpp"

namespace trv::screens::rule_models {

namespace {

using engine::literal_text;

constexpr std::string_view DISCARD_BANDS = "この表の帯を破棄します";

bool is_range_type(std::string_view t) { return std::find(RANGE_TYPES.begin(), RANGE_TYPES.end(), t) != RANGE_TYPES.end(); }

// Shared by add_table and switch_column so that both refuse with the same code; only the tail of
// the message differs.
[[noreturn]] void duplicate_column(const std::string& col, std::string_view tail) {
  throw UIReject("UI_DUP_COLUMN_TABLE", "この列の得点表は既にあります: " + col + std::string(tail));
}

}  // namespace

// switch_column compares these kinds to decide whether bands survive a change of column, so two
// types given the same kind here must be able to share their bands.
std::string editor_kind(std::string_view col_type) {
  if (is_range_type(col_type)) return "range";
  if (col_type == "category") return "set";
  if (col_type == "bool") return "bool";
  throw UIReject("UI_BAD_FIELD", "③得点表に使えない列型: " + literal_text(col_type));
}

// The type is tested before the name, so a bool column gets its two values whatever it is called.
// A column without suggestions gives an empty list, which is no error.
std::vector<std::string> candidates_for(std::string_view col, std::string_view col_type) {
  if (col_type == "bool") return BOOL_VALUES;
  if (const auto* values = builder_core::VALUE_SUGGEST.find(col)) return *values;
  return {};
}

// --- Set tables ------------------------------------------------------------------

SetBandTable::SetBandTable(std::string col_, std::string col_type_, std::string else_points_, bool missing_as_zero_)
    : col(std::move(col_)),
      col_type(std::move(col_type_)),
      else_points(std::move(else_points_)),
      missing_as_zero(missing_as_zero_),
      candidates(candidates_for(col, col_type)) {
  // Reads the member, because the parameter has already been moved from. The candidates above rely
  // on the same thing: col and col_type are declared first in the class and so are filled first.
  if (col_type == "bool") {
    // Goes to rows_ directly, since add_row would refuse on a bool table. The points start blank
    // for the user to fill in.
    for (const std::string& v : BOOL_VALUES) rows_.insert({"", {v}, ""}, std::nullopt);
  }
}

// Called first by the methods that change the number or order of rows, so an unknown row id on a
// bool table still reports the fixed rows. set_points does not call it: the points of the two rows
// stay editable.
void SetBandTable::refuse_on_bool() const {
  if (col_type == "bool") throw UIReject("UI_BOOL_ROWS_FIXED", "bool列は真/偽の2帯固定です（3帯目はありません）");
}

std::string SetBandTable::add_row(std::vector<std::string> values, std::string points, InsertAt index) {
  refuse_on_bool();
  return rows_.insert(SetBandRow{"", std::move(values), std::move(points)}, index);
}

bool SetBandTable::remove_row(const std::string& rid) {
  refuse_on_bool();
  rows_.remove(rid);
  return true;
}

bool SetBandTable::move_row(const std::string& rid, std::ptrdiff_t delta) {
  refuse_on_bool();
  return rows_.move(rid, delta);
}

const SetBandRow& SetBandTable::row(const std::string& rid) const { return rows_.at(rid); }

void SetBandTable::set_points(const std::string& rid, std::string text) { rows_.at(rid).points_text = std::move(text); }

void SetBandTable::set_values(const std::string& rid, std::vector<std::string> values) {
  rows_.at(rid).values = std::move(values);
}

std::pair<std::vector<std::string>, std::optional<mpz_class>> SetBandTable::parsed(const std::string& rid) const {
  const SetBandRow& r = row(rid);
  return {r.values, builder_core::parse_int_text(r.points_text)};
}

// Compares each row with the rows after it, so a pair is listed once with the earlier row first.
// With s1 {A, B}, s2 {B, C} and s3 {C} the result is (s1, s2), (s2, s3). A row without values
// overlaps nothing, and a value repeated inside one row does not count.
RowPairs SetBandTable::overlap_pairs() const {
  RowPairs out;
  const auto& rows = rows_.rows();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::set<std::string> mine(rows[i].values.begin(), rows[i].values.end());
    for (std::size_t j = i + 1; j < rows.size(); ++j) {
      const auto& theirs = rows[j].values;
      if (std::any_of(theirs.begin(), theirs.end(), [&](const std::string& v) { return mine.contains(v); })) {
        out.emplace_back(rows[i].rid, rows[j].rid);
      }
    }
  }
  return out;
}

// Gives an entry for every row in table order, with an empty code list where nothing is wrong. The
// overlaps are worked out once before the loop, as they need the whole table.
RowCodes SetBandTable::row_codes() const {
  const std::set<std::string> overlapping = builder_core::rows_in(overlap_pairs());
  RowCodes out;
  for (const SetBandRow& r : rows_.rows()) {
    std::vector<std::string> codes;
    if (r.values.empty()) codes.push_back("EMPTY_SET");
    if (!builder_core::parse_int_text(r.points_text)) codes.push_back("BAD_POINTS");
    if (overlapping.contains(r.rid)) codes.push_back("OVERLAP");
    // Makes the order independent of the checks above: a row with no values and unreadable points
    // gives BAD_POINTS, then EMPTY_SET.
    std::sort(codes.begin(), codes.end());
    out.emplace_back(r.rid, std::move(codes));
  }
  return out;
}

std::vector<Issue> SetBandTable::table_issues() const {
  // Each code that row_codes can push needs its text in SET_BAND_CODE_MESSAGE, so a new code must
  // be added in both places.
  return builder_core::table_findings(else_points, rows_.rows().size(), row_codes(),
                                      [](std::string_view code) { return SET_BAND_CODE_MESSAGE.at(code); });
}

json SetBandTable::to_element() const {
  json bands = json::array();
  for (const SetBandRow& r : rows_.rows()) {
    json values = json::array();
    for (const std::string& v : r.values) {
      // Only a bool table turns its texts into JSON booleans; a category value spelled "true"
      // stays a string. The test below asks whether a flag was found, not what it is, so "false"
      // becomes JSON false and other text is kept as a string.
      const auto flag = col_type == "bool" ? TEXT_BOOL.find(v) : std::nullopt;
      values.push_back(flag ? json(*flag) : json(v));
    }
    bands.push_back(json{{"values", std::move(values)}, {"points", builder_core::points_json(r.points_text)}});
  }
  return json{{"col", col}, {"bands", std::move(bands)}, {"else_points", builder_core::points_json(else_points)},
              {"missing_as_zero", missing_as_zero}};
}

// --- The score model --------------------------------------------------------------

namespace detail {

TableModel new_table_model(const ColumnChoice& choice, std::string else_points, bool missing_as_zero) {
  if (is_range_type(choice.col_type)) {
    return BandTable(choice.name, choice.col_type, std::move(else_points), missing_as_zero, choice.unit_scale, nullptr);
  }
  return SetBandTable(choice.name, choice.col_type, std::move(else_points), missing_as_zero);
}

}  // namespace detail

const std::string& column_of(const TableModel& model) {
  // The spelled-out return type matters: a deduced one would return a copy of the string, and the
  // reference handed to the caller would dangle.
  return std::visit([](const auto& m) -> const std::string& { return m.col; }, model);
}

std::string table_kind(const TableModel& model) {
  if (std::holds_alternative<BandTable>(model)) return "range";
  return std::get<SetBandTable>(model).col_type == "bool" ? "bool" : "set";
}

std::size_t ScoreModel::index_of(const std::string& tid) const {
  for (std::size_t i = 0; i < tables_.size(); ++i) {
    if (tables_[i].tid == tid) return i;
  }
  throw UIReject("UI_NO_SUCH_TABLE", "得点表がありません: " + literal_text(tid));
}

// The reference stays good only until tables_ grows or shrinks.
TableModel& ScoreModel::model_of(const std::string& tid) { return tables_[index_of(tid)].model; }
const TableModel& ScoreModel::model_of(const std::string& tid) const { return tables_[index_of(tid)].model; }

std::vector<std::string> ScoreModel::used_cols() const {
  std::vector<std::string> out;
  for (const auto& t : tables_) out.push_back(column_of(t.model));
  return out;
}

std::vector<ColumnChoice> ScoreModel::available_for_new(const std::vector<ColumnChoice>& columns) const {
  const auto used = used_cols();
  std::vector<ColumnChoice> out;
  for (const ColumnChoice& c : columns) {
    if (std::find(used.begin(), used.end(), c.name) == used.end()) out.push_back(c);
  }
  return out;
}

// The duplicate check comes first, so a column already in use is reported as such even when the
// model is full.
std::string ScoreModel::add_table(const ColumnChoice& choice) {
  const auto used = used_cols();
  if (std::find(used.begin(), used.end(), choice.name) != used.end()) {
    duplicate_column(choice.name, "（同じ列の表は1つまで＝二重計上の防止）");
  }
  // Counts the table about to be added: with a limit of 10, the tenth passes (9 + 1) and the
  // eleventh is refused.
  if (tables_.size() + 1 > engine::LIMIT_SCORE_TABLES) {
    throw UIReject("UI_LIMIT_SCORE_TABLES", "得点表は" + std::to_string(engine::LIMIT_SCORE_TABLES) + "表までです");
  }
  return adopt_table(detail::new_table_model(choice));
}

std::string ScoreModel::adopt_table(TableModel model) {
  // The counter only goes up, so an id is not given out again after its table is removed: with t1
  // and t2 made and t2 removed, the next is t3.
  const std::string tid = next_tid();
  tables_.push_back({tid, std::move(model)});
  return tid;
}

bool ScoreModel::remove_table(const std::string& tid) {
  // An unknown id throws in index_of before anything is erased, so true is the only result.
  tables_.erase(tables_.begin() + static_cast<std::ptrdiff_t>(index_of(tid)));
  return true;
}

// Changes the column of a table in place, keeping its id and position. The refusals shown here
// come before the first write, so a caller can repeat the call with confirm set on an unchanged
// table.
TableModel& ScoreModel::switch_column(const std::string& tid, const ColumnChoice& choice, bool confirm) {
  TableModel& model = model_of(tid);
  for (const auto& t : tables_) {
    // The table itself is left out, so choosing its present column again is allowed.
    if (t.tid != tid && column_of(t.model) == choice.name) duplicate_column(choice.name, "");
  }
  // Taken from the column type, not from the variant: category and bool both use SetBandTable but
  // differ in kind, because a bool table has fixed rows.
  const std::string old_kind = std::visit([](const auto& m) { return editor_kind(m.col_type); }, model);
  if (old_kind != editor_kind(choice.col_type)) {
    if (!confirm) throw UIReject("UI_TYPE_SWITCH_CONFIRM", std::string(DISCARD_BANDS));
    // Copied out before the assignment below destroys the old table; these two settings outlive
    // the discarded bands.
    auto [else_points, missing] =
        std::visit([](const auto& m) { return std::pair(m.else_points, m.missing_as_zero); }, model);
    model = detail::new_table_model(choice, std::move(else_points), missing);
    return model;
  }
  if (auto* band = std::get_if<BandTable>(&model)) {
    // The kind is the same, so the rows stay as typed. The scale follows from the transform kept
    // on the table together with the new column's own scale.
    const std::int64_t scale = builder_core::transform_unit_scale(band->transform, choice.unit_scale);
    band->col = choice.name;
    band->col_type = choice.col_type;
    band->unit_scale = scale;
  } else {
    auto& set = std::get<SetBandTable>(model);
    set.col = choice.name;
    set.col_type = choice.col_type;
    // Candidates belong to the column and must change with it; values already chosen in the rows
    // are left alone.
    set.candidates = candidates_for(choice.name, choice.col_type);
  }
  return model;
}

TableModel& ScoreModel::set_transform(const std::string& tid, const json& transform, bool confirm,
                                      const ColumnChoice* choice) {
  TableModel& model = model_of(tid);
  auto* band = std::get_if<BandTable>(&model);
  if (!band) {
    throw UIReject("UI_TRANSFORM_NOT_NUMERIC", "変換は数値列の得点表だけです: " + column_of(model));
  }
  const json wanted = builder_core::normalize_transform(transform);
  // Compared in normalized form, so asking for the transform already set changes nothing and needs
  // no confirmation.
  if (wanted == band->transform) return model;
  // Within one kind only the transform itself is replaced, and rows and scale stay. Another kind
  // changes the scale, so edges typed in the old unit have to go.
  if (builder_core::transform_kind(wanted) != builder_core::transform_kind(band->transform)) {
    // The raw scale is taken from the column choice, so a return to raw values cannot go on
    // without one. This is asked before the confirmation.
    if (wanted.is_null() && !choice) {
      throw UIReject("UI_TRANSFORM_NEEDS_COLUMN", "生値へ戻すには列（表示単位の復元元）が要ります");
    }
    // An empty table has nothing to lose and switches without confirmation.
    if (!band->rows().empty() && !confirm) throw UIReject("UI_TRANSFORM_SWITCH_CONFIRM", std::string(DISCARD_BANDS));
    band->unit_scale = builder_core::transform_unit_scale(
        wanted, choice ? std::optional<std::int64_t>(choice->unit_scale) : std::nullopt);
    band->clear_rows();
  }
  band->transform = wanted;
  return model;
}

// Blank text is tested before parsing, so "no threshold" stays distinct from unreadable text,
// which gives (false, nullopt).
std::pair<bool, std::optional<mpz_class>> ScoreModel::threshold_value() const {
  if (common::strip(threshold_text).empty()) return {true, std::nullopt};
  const auto v = builder_core::parse_int_text(threshold_text);
  return {v.has_value(), v};
}

// Findings come in table order, with the threshold's last.
std::vector<Issue> ScoreModel::issues() const {
  std::vector<Issue> out;
  for (const auto& t : tables_) {
    auto found = std::visit([](const auto& m) { return m.table_issues(); }, t.model);
    out.insert(out.end(), found.begin(), found.end());
  }
  if (!threshold_value().first) {
    out.push_back({"threshold", "UI_BAD_THRESHOLD", "しきい値が整数ではありません（空欄＝しきい値なし）"});
  }
  return out;
}

json ScoreModel::to_score() const {
  json tables = json::array();
  for (const auto& t : tables_) tables.push_back(std::visit([](const auto& m) { return m.to_element(); }, t.model));
  const auto [readable, value] = threshold_value();
  // A blank and an unreadable threshold both become null here; issues() is what tells them apart.
  return json{{"tables", std::move(tables)},
              {"threshold", readable && value ? builder_core::integer_json(*value) : json(nullptr)}};
}

}  // namespace trv::screens::rule_models
