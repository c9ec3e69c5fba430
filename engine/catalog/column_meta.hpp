#pragma once
// The column catalogue: every column that the race database, the derived
// views, the odds supply and the external indexes offer, with the facts that
// decide whether a rule may name it. `ColumnMeta::resolve` is the one gate
// every column of a rule passes.

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "engine/catalog/fixed_table.hpp"

namespace trv::engine {

// The failure of the rule language: "IDENT: detail".
TRV_IDENTIFIER_ERROR(RuleReject)

inline constexpr std::size_t kColumnMetaFieldCount = 14;
inline const std::array<std::string_view, kColumnMetaFieldCount> FIELDS = {
    "source_kind", "table",     "column",          "logical_name", "col_type",
    "unit_scale",  "asof_class", "asof_note",      "direction",    "sentinel_values",
    "null_meaning", "ordinal_map", "catalog",      "note"};

inline const std::set<std::string, std::less<>> SOURCE_KINDS = {"supply", "derived", "external",
                                                                "physical"};
inline const std::set<std::string, std::less<>> COL_TYPES = {
    "id", "bool", "date", "text", "numeric", "category", "excluded", "option_numeric"};
inline const std::set<std::string, std::less<>> ASOF_CLASSES = {
    "meta", "unknown", "pre_race", "asof_odds", "post_race", "external_index"};
inline const std::set<std::string, std::less<>> CATALOG_ASOF = {"pre_race", "asof_odds",
                                                                "external_index"};
inline const std::set<std::string, std::less<>> CATALOG_COL_TYPES = {
    "bool", "date", "numeric", "category", "option_numeric"};
// The as-of classes each rule element may use.
inline const std::map<std::string, std::set<std::string>, std::less<>> ELEMENT_ALLOWED_ASOF = {
    {"race_cond", {"pre_race"}},
    {"filter", {"pre_race", "asof_odds", "external_index"}},
    {"score", {"pre_race", "asof_odds", "external_index"}},
    {"rank_key", {"pre_race", "asof_odds", "external_index"}},
};

struct ColumnMetaRow {
  std::string source_kind;
  std::string table;
  std::string column;
  std::string logical_name;
  std::string col_type;
  std::string unit_scale;
  std::string asof_class;
  std::string asof_note;
  std::string direction;
  std::string sentinel_values;
  std::string null_meaning;
  std::string ordinal_map;
  std::string catalog;
  std::string note;
  // The non-empty pieces of sentinel_values split at ";".
  std::set<std::string> sentinel_set;
  bool dynamic = false;

  // The 14 cells in FIELDS order.
  std::vector<std::string> cells() const;
  // The cell of one field by name (nullptr for an unknown field).
  const std::string* field(std::string_view name) const;
};

// A dynamic row as given by the index registry: field name to text.
using ColumnMetaMapping = std::map<std::string, std::string>;

class ColumnMeta {
 public:
  // All rows: static rows in table order, then the dynamic rows.
  const std::vector<ColumnMetaRow>& rows() const { return data_->rows; }
  // column_meta_version: SHA-256 of the static rows (64 lower-case hex digits).
  const std::string& version() const { return data_->version; }
  const ColumnMetaRow* by_logical(std::string_view logical_name) const;
  const ColumnMetaRow* by_physical(std::string_view table, std::string_view column) const;
  // Rows whose catalog is "yes", in row order.
  const std::vector<const ColumnMetaRow*>& catalog_rows() const { return data_->catalog_rows; }

  // The row of a column that `element` ("race_cond", "filter", "score",
  // "rank_key") may use, else RuleReject. `rank_direction` is the direction
  // written into the rule for a rank key. An unknown element is the calling
  // code's error (ValueError). A name that is not text is unknown.
  const ColumnMetaRow& resolve(const common::json& logical_name, std::string_view element,
                               const std::optional<std::string>& rank_direction = std::nullopt) const;

 private:
  friend ColumnMeta load_column_meta_from(const FixedTableSource&, const std::vector<ColumnMetaMapping>&);
  struct Data {
    std::vector<ColumnMetaRow> rows;
    std::string version;
    // Looked up for every value a rule reads: hashed, by string_view.
    struct NameHash {
      using is_transparent = void;
      std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, const ColumnMetaRow*, NameHash, std::equal_to<>> by_logical;
    std::map<std::pair<std::string, std::string>, const ColumnMetaRow*> by_physical;
    std::vector<const ColumnMetaRow*> catalog_rows;
  };
  explicit ColumnMeta(std::shared_ptr<const Data> data) : data_(std::move(data)) {}
  std::shared_ptr<const Data> data_;
};

// A fresh catalogue from the compiled-in table, with the dynamic rows
// appended. Nothing is cached. Table faults are ValueError.
ColumnMeta load(const std::vector<ColumnMetaMapping>& extra_rows = {});
// The same from another table (tests give broken tables here).
ColumnMeta load_column_meta_from(const FixedTableSource& source,
                                 const std::vector<ColumnMetaMapping>& extra_rows = {});

// The compiled-in catalogue table.
FixedTable column_meta_table();

}  // namespace trv::engine
