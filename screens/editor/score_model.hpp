#pragma once
// The score stage of a rule being edited: score tables in order of entry
// (interval bands for range columns, set bands for category and bool
// columns) and a threshold. One table per column, at most ten; a column or
// transform switch that would throw bands away needs a second, confirmed
// call. Everything typed stays text until issues are listed or the `score`
// element is written; unreadable values go into the element as null for the
// compiler to refuse.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <gmpxx.h>

#include "common/json.hpp"
#include "screens/shared/band_table.hpp"
#include "screens/shared/builder_core.hpp"
#include "screens/shared/column_choice.hpp"
#include "screens/shared/condition_tree.hpp"

namespace trv::screens::rule_models {

using builder_core::BandTable;
using builder_core::ColumnChoice;
using builder_core::InsertAt;
using builder_core::Issue;
using builder_core::RowCodes;
using builder_core::RowPairs;
using builder_core::UIReject;
using common::json;

// The canonical text of a bool value, and its inverse.
struct BoolText {
  constexpr std::string_view operator[](bool value) const { return value ? "true" : "false"; }
};
inline constexpr BoolText BOOL_TEXT{};
struct TextBool {
  // nullopt for any text but "true" and "false".
  constexpr std::optional<bool> find(std::string_view text) const {
    if (text == "true") return true;
    if (text == "false") return false;
    return std::nullopt;
  }
};
inline constexpr TextBool TEXT_BOOL{};
// Candidates and fixed rows of a bool table, in this order.
inline const std::vector<std::string> BOOL_VALUES = {"true", "false"};
// Column types edited with interval bands.
inline const std::vector<std::string> RANGE_TYPES = {"numeric", "option_numeric", "date"};

inline constexpr auto SET_BAND_CODE_MESSAGE = builder_core::labels({
    {"OVERLAP", builder_core::detail::BAND_OVERLAP_TEXT},
    {"EMPTY_RANGE", builder_core::detail::BAND_EMPTY_RANGE_TEXT},
    {"BAD_NUMBER", builder_core::detail::BAND_BAD_NUMBER_TEXT},
    {"BAD_POINTS", builder_core::detail::BAND_BAD_POINTS_TEXT},
    {"EMPTY_SET", "値が1つも選ばれていません（空の帯は何にも当たりません）"},
});

// "range", "set" or "bool" for a column type; UI_BAD_FIELD for another type.
std::string editor_kind(std::string_view col_type);
// BOOL_VALUES for a bool column, else the column's value suggestions.
std::vector<std::string> candidates_for(std::string_view col, std::string_view col_type);

struct SetBandRow {
  std::string rid;
  std::vector<std::string> values;
  std::string points_text;
};

class SetBandTable {
 public:
  // A bool table starts with its two fixed rows s1 ["true"] and s2 ["false"].
  SetBandTable(std::string col, std::string col_type, std::string else_points = "0", bool missing_as_zero = false);

  std::string col;
  std::string col_type;
  std::string else_points;
  bool missing_as_zero = false;
  std::vector<std::string> candidates;

  const std::vector<SetBandRow>& rows() const { return rows_.rows(); }
  // Refused on a bool table (UI_BOOL_ROWS_FIXED), before anything else.
  std::string add_row(std::vector<std::string> values = {}, std::string points = "", InsertAt index = std::nullopt);
  bool remove_row(const std::string& rid);
  bool move_row(const std::string& rid, std::ptrdiff_t delta);
  const SetBandRow& row(const std::string& rid) const;
  std::vector<std::string> order() const { return rows_.order(); }
  void set_points(const std::string& rid, std::string text);
  // Kept as given: values outside the candidates are the compiler's to refuse.
  void set_values(const std::string& rid, std::vector<std::string> values);

  std::pair<std::vector<std::string>, std::optional<mpz_class>> parsed(const std::string& rid) const;
  RowPairs overlap_pairs() const;
  bool has_overlap() const { return !overlap_pairs().empty(); }
  RowCodes row_codes() const;
  std::vector<Issue> table_issues() const;
  json to_element() const;

 private:
  void refuse_on_bool() const;
  builder_core::RowList<SetBandRow> rows_{'s'};
};

using TableModel = std::variant<BandTable, SetBandTable>;

struct ScoreTableEntry {
  std::string tid;
  TableModel model;
};

namespace detail {
// An empty table for a column: interval bands for a range type, else set bands.
TableModel new_table_model(const ColumnChoice& choice, std::string else_points = "0", bool missing_as_zero = false);
}  // namespace detail

class ScoreModel {
 public:
  std::string threshold_text;

  const std::vector<ScoreTableEntry>& tables() const { return tables_; }
  // UI_NO_SUCH_TABLE for an unknown id.
  TableModel& model_of(const std::string& tid);
  const TableModel& model_of(const std::string& tid) const;
  std::vector<std::string> used_cols() const;
  std::vector<ColumnChoice> available_for_new(const std::vector<ColumnChoice>& columns) const;

  std::string add_table(const ColumnChoice& choice);
  // A stored table, taken as it is (no duplicate or count check).
  std::string adopt_table(TableModel model);
  bool remove_table(const std::string& tid);
  TableModel& switch_column(const std::string& tid, const ColumnChoice& choice, bool confirm = false);
  // `choice` is the table's own column: the raw scale comes back from it.
  TableModel& set_transform(const std::string& tid, const json& transform, bool confirm = false,
                            const ColumnChoice* choice = nullptr);

  // (readable, value): (true, nullopt) for a blank text.
  std::pair<bool, std::optional<mpz_class>> threshold_value() const;
  std::vector<Issue> issues() const;
  json to_score() const;

 private:
  std::size_t index_of(const std::string& tid) const;
  std::string next_tid() { return "t" + std::to_string(++counter_); }
  std::vector<ScoreTableEntry> tables_;
  std::uint64_t counter_ = 0;
};

// The column of a table model.
const std::string& column_of(const TableModel& model);
// The editor kind of a table model: "range" for interval bands, "bool" or
// "set" for set bands. A stored table's bands, not its column's type, decide
// its model, so this is the kind the screen shows.
std::string table_kind(const TableModel& model);

}  // namespace trv::screens::rule_models
