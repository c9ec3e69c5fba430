#pragma once
// External index files: the import meta (validation, digest, meta file) and
// the index CSV (acceptance rules, canonical values, error collection).
//
// An external index is one number per horse and race that the user brings
// in from a spreadsheet. The CSV and its meta are outside input: every
// refusal carries an INDEX_ identifier and the record it concerns, and the
// accepted values are exact integers in thousandths.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gmpxx.h>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "engine/catalog/column_meta.hpp"
#include "engine/rules/rule_compiler.hpp"

namespace trv::common::sqlite {
class Connection;
}

namespace trv::engine {

// Refusal of an index file or of the index registry rules.
TRV_IDENTIFIER_ERROR(IndexImportError)

// CSV bytes that are not valid UTF-8 (a reading failure, no identifier).
class CsvDecodeError : public common::ValueError {
 public:
  explicit CsvDecodeError(std::string message) : Error(std::move(message)) {}
  const char* kind() const noexcept override { return "CsvDecodeError"; }
};

inline constexpr std::string_view DEFAULT_INDEX_ID = "index_x1000";
inline constexpr std::array<std::string_view, 4> META_FIELDS = {"id", "name", "direction",
                                                                 "sentinel_values"};
inline constexpr std::size_t INDEX_NAME_MAX = 40;     // code points
inline constexpr std::size_t INDEX_ERROR_LIMIT = 20;  // CSV errors kept in one refusal
inline constexpr std::size_t ROW_ARITY = 2;
inline constexpr int UMABAN_MIN = 1;
inline constexpr int UMABAN_MAX = 18;

// The canonical import meta (what validate_meta gives).
struct IndexImportMeta {
  std::string id;
  std::string name;
  std::string direction;                     // larger_better or smaller_better
  std::vector<std::string> sentinel_values;  // distinct, code-point order

  // The four fields as a JSON object.
  common::json to_json() const;
  friend bool operator==(const IndexImportMeta&, const IndexImportMeta&) = default;
};

// The one rule for an external index column name: it begins with index_
// and holds only ASCII letters, digits and underscores, since it becomes a
// column name. The index registry checks the ids it hands out with it too.
bool is_index_id(std::string_view col);

// Raises INDEX_ID_CONFLICT for a name outside that rule.
void check_index_id(std::string_view col);

// "指数 1" for index_x1000, "指数 7" for index_7; otherwise the name itself.
std::string default_index_name(std::string_view col);

// The dynamic catalogue row of a registered index column other than the
// catalogue's own index_x1000, with the 14 fields of a catalogue row.
// Refuses a name outside the system's forms (INDEX_ID_CONFLICT).
ColumnMetaMapping column_meta_row(std::string_view col);
// The rows of every non-empty column of `cols` except index_x1000, in order;
// the catalogue loader takes them as its extra rows.
std::vector<ColumnMetaMapping> extra_rows_for(const std::vector<std::string>& cols);

// Checks a display name (callers strip it first); returns it unchanged.
std::string validate_index_name(const std::string& name);

// Validates an import meta given as JSON (screen form, meta file or registry
// row; keys other than the four are ignored).
IndexImportMeta validate_meta(const common::json& meta);

// Lower-case hex SHA-256 of the canonical JSON of the four fields.
std::string meta_digest(const IndexImportMeta& meta);

// Reads a meta file (strict JSON; a broken file is a reading failure) and
// validates it.
IndexImportMeta meta_from_json(const std::filesystem::path& path);

// The meta file's bytes: the four fields, keys sorted, indented by two
// blanks, non-ASCII as it is, LF line ends and a final newline.
std::string meta_file_text(const IndexImportMeta& meta);

// Where the meta of a CSV is looked for: the CSV's path with its extension
// replaced by ".meta.json" (appended when the name has none).
std::filesystem::path meta_path_for(const std::filesystem::path& csv_path);

struct IndexKey {
  std::string race_id;  // 16 ASCII digits
  int umaban = 0;       // 1 to 18
};

// An 18-digit key into race id and horse number. Refusals carry no line.
IndexKey split_index_key(std::string_view key);

// Sentinels of one meta, prepared for canonical_value.
struct IndexSentinels {
  std::set<std::string, std::less<>> texts;
  // Decimal values of the texts that have the value form.
  std::set<mpq_class> numeric;
};
IndexSentinels index_sentinels(const std::vector<std::string>& sentinel_values);

struct CanonicalValue {
  std::optional<std::int64_t> value;  // thousandths; nullopt for no value
  bool rounded = false;               // non-zero digits past the third decimal
};

// One value field exactly as read (never stripped) to its canonical form.
CanonicalValue canonical_value(std::string_view text, const IndexSentinels& sentinels);

struct IndexRow {
  std::string race_id;
  int umaban = 0;
  std::optional<std::int64_t> value;
  friend bool operator==(const IndexRow&, const IndexRow&) = default;
};

class ExternalIndexProvider;

// One accepted import held in memory.
struct ImportedIndex {
  IndexImportMeta meta;
  std::vector<IndexRow> rows;  // by race id, then horse number; keys unique
  std::string digest;          // meta_digest(meta)
  std::string source_name;     // the CSV file's name
  std::string source_sha256;   // of the CSV file's bytes
  std::size_t n_null = 0;
  std::size_t n_rounded = 0;
  std::vector<std::string> warnings;

  const std::string& col() const noexcept { return meta.id; }
  const std::string& direction() const noexcept { return meta.direction; }
  const std::string& name() const noexcept { return meta.name; }
  // The meta as the rule compiler takes it.
  IndexMeta index_meta() const;

  // Puts this import's column on `conn` as TEMP tables (replacing an earlier
  // import of the same column) and gives a provider over every column
  // attached there. See index_attach.hpp.
  ExternalIndexProvider attach(common::sqlite::Connection& conn) const;
};

// Validates the meta, reads the CSV and gives the import or raises
// IndexImportError. A file that cannot be read raises the file error,
// bytes that are not UTF-8 a CsvDecodeError.
ImportedIndex load_index_csv(const std::filesystem::path& csv_path, const common::json& meta);

// The same over bytes already read; `source_name` names the file in messages.
ImportedIndex import_index_bytes(std::string_view bytes, std::string source_name,
                                 const common::json& meta);

}  // namespace trv::engine
