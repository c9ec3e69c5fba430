/*
 * Turns a two-column CSV and its declaration into an ImportedIndex, refusing keys and values
 * outside a narrow form. The declaration is validated first, because its sentinels decide which
 * values count as missing and its digest travels with the import. The raw bytes then pass encoding
 * checks and are read record by record, each giving a race, a horse number and either an integer
 * in thousandths or no value. Key and value errors are collected and reported together, while a
 * wrong column count stops the import at once.
 */
#include "engine/index/index_files.hpp"

#include <algorithm>
#include <unordered_set>

#include "common/files.hpp"
#include "common/hash.hpp"
#include "common/numeric.hpp"
#include "common/sqlite.hpp"
#include "common/text.hpp"
#include "engine/index/csv_reader.hpp"
#include "engine/rules/rule_compiler.hpp"
#include "engine/rules/rule_elements.hpp"
#include "engine/base/value_text.hpp"

namespace trv::engine {

namespace {

using common::json;

constexpr std::string_view kBom = "\xEF\xBB\xBF";
// Matched against text already lowered by ascii_lower, so a token added here must be in lower
// case.
constexpr std::array<std::string_view, 9> kNullTokens = {
    "", "nan", "null", "none", "-", "inf", "-inf", "infinity", "-infinity"};

bool is_direction(std::string_view d) {
  return std::find(DIRECTIONS.begin(), DIRECTIONS.end(), d) != DIRECTIONS.end();
}

// Changes only A to Z, independent of locale; bytes of multi-byte UTF-8 characters stay as they
// are, so full-width letters do not match the null tokens.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The value form: an optional "-", ASCII digits, optionally "." and ASCII
// digits; nothing else, no blanks.
bool has_value_form(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  const std::size_t dot = text.find('.');
  // Without a dot, `dot` is npos and substr takes the whole text. A second dot lands in the part
  // after the first and fails the digit test, so "1.2.3" is refused.
  if (!common::is_ascii_digits(text.substr(0, dot))) return false;
  return dot == std::string_view::npos || common::is_ascii_digits(text.substr(dot + 1));
}

std::string line_prefix(std::size_t line) { return "行" + std::to_string(line) + ": "; }

[[noreturn]] void refuse(const std::string& identifier, const std::string& detail) {
  throw IndexImportError(identifier, detail);
}

// The stripped text of a meta field; empty when absent or null, nullopt
// when the field holds another kind of value.
std::optional<std::string> stripped_text(const json& meta, const char* key) {
  const auto it = meta.find(key);
  if (it == meta.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return common::strip(it->get_ref<const std::string&>());
}

[[noreturn]] void refuse_index_id(const std::string& shown) {
  refuse("INDEX_ID_CONFLICT", "指数の列名が規約外: " + shown + "（`index_` で始まる名前だけ）");
}

// Numbers become text, and the set sorts and removes repeats, so the order of declaration does not
// affect the meta digest.
std::vector<std::string> meta_sentinels(const json& meta) {
  const auto it = meta.find("sentinel_values");
  if (it == meta.end() || it->is_null()) return {};
  if (!it->is_array()) {
    refuse("INDEX_META_SENTINEL_TYPE",
           "sentinel_valuesが配列でない: " + literal(*it) +
               "（配列で与える＝文字列のままだと1文字ずつの宣言に化ける）");
  }
  std::set<std::string> texts;
  for (const json& v : *it) {
    if (v.is_string()) {
      texts.insert(v.get<std::string>());
    } else if (is_int(v)) {
      texts.insert(int_text(v));
    } else if (v.is_number_float()) {
      texts.insert(common::float_repr(v.get<double>()));
    } else {
      refuse("INDEX_META_SENTINEL_TYPE",
             "sentinel_valuesの要素が文字列でも数でもない: " + literal(v) +
                 "（センチネルは値の文字列で与える）");
    }
  }
  return {texts.begin(), texts.end()};
}

}  // namespace

IndexMeta ImportedIndex::index_meta() const {
  return IndexMeta(meta.name, meta.id, meta.direction, json(meta.sentinel_values));
}

// This is both the content of the meta file and the input of meta_digest, and validate_meta
// accepts it again. Renaming or adding a key changes the digest of every import, so digests
// computed earlier stop matching.
json IndexImportMeta::to_json() const {
  json out = json::object();
  out["id"] = id;
  out["name"] = name;
  out["direction"] = direction;
  out["sentinel_values"] = sentinel_values;
  return out;
}

bool is_index_id(std::string_view col) {
  return col.starts_with(INDEX_COLUMN_PREFIX) && common::sqlite::is_plain_identifier(col);
}

// "index_speed" becomes "指数 speed". The bare prefix, or a name without it, comes back unchanged.
std::string default_index_name(std::string_view col) {
  if (col == DEFAULT_INDEX_ID) return "指数 1";
  if (col.size() > INDEX_COLUMN_PREFIX.size() && col.substr(0, INDEX_COLUMN_PREFIX.size()) == INDEX_COLUMN_PREFIX) {
    return "指数 " + std::string(col.substr(INDEX_COLUMN_PREFIX.size()));
  }
  return std::string(col);
}

void check_index_id(std::string_view col) {
  if (!is_index_id(col)) refuse_index_id(literal_text(col));
}

// Describes an index column in the form of a column catalogue row. The direction entry only says
// that the user must declare one; the actual direction is in the import's meta. The x1000 unit
// matches what canonical_value produces.
ColumnMetaMapping column_meta_row(std::string_view col) {
  check_index_id(col);
  return {
      {"source_kind", "external"},
      {"table", "external"},
      {"column", std::string(col)},
      {"logical_name", std::string(col)},
      {"col_type", "numeric"},
      {"unit_scale", "x1000整数（Decimal ROUND_HALF_UP）"},
      {"asof_class", "external_index"},
      {"asof_note", ""},
      {"direction", "user_declared_required"},
      {"sentinel_values", ""},
      {"null_meaning", "missing"},
      {"ordinal_map", ""},
      {"catalog", "yes"},
      {"note", "動的（登録台帳・実表の行ではない＝列の目録の版には入らない）"},
  };
}

// Empty names and the default id give no row; another name that breaks the convention is refused
// by column_meta_row.
std::vector<ColumnMetaMapping> extra_rows_for(const std::vector<std::string>& cols) {
  std::vector<ColumnMetaMapping> rows;
  for (const std::string& col : cols) {
    if (!col.empty() && col != DEFAULT_INDEX_ID) rows.push_back(column_meta_row(col));
  }
  return rows;
}

// Returns the name as given, without stripping it; validate_meta strips beforehand. Length is
// counted in code points, so ten Japanese characters of three bytes each count as 10, not 30.
std::string validate_index_name(const std::string& name) {
  for (char c : name) {
    // Where char is signed, UTF-8 bytes above 127 are negative and would pass as control
    // characters without this cast.
    const auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) {
      refuse("INDEX_NAME_INVALID", "名称に改行・タブ・制御文字が混じっている: " + literal_text(name));
    }
  }
  if (common::strip(name).empty()) refuse("INDEX_NAME_INVALID", "名称が空");
  const std::size_t length = common::code_point_length(name);
  if (length > INDEX_NAME_MAX) {
    refuse("INDEX_NAME_INVALID", "名称が" + std::to_string(INDEX_NAME_MAX) + "文字を超えている（" +
                                     std::to_string(length) + "文字）");
  }
  return name;
}

// The id is settled before the name, because the default name is derived from it. Running the
// check again on its own to_json output gives the same meta, which load_index_csv relies on.
IndexImportMeta validate_meta(const json& meta) {
  if (!meta.is_object()) {
    refuse("INDEX_DIRECTION_UNREGISTERED",
           "取込メタが辞書でない: " + type_name(meta) + "（④向き宣言が読めない＝既定なし・03_§2.4）");
  }
  IndexImportMeta out;

  const auto id = stripped_text(meta, "id");
  // nullopt means the field is present but not text, so at() finds it. An absent, null or blank id
  // falls back to the default instead.
  if (!id) refuse_index_id(literal(meta.at("id")));
  out.id = id->empty() ? std::string(DEFAULT_INDEX_ID) : *id;
  check_index_id(out.id);

  const auto name = stripped_text(meta, "name");
  if (!name) {
    refuse("INDEX_NAME_INVALID", "名称が文字列でない: " + literal(meta.at("name")));
  }
  out.name = validate_index_name(name->empty() ? default_index_name(out.id) : *name);

  const auto direction = stripped_text(meta, "direction");
  // Unlike id and name, a direction has no default: absent, null or blank is refused as
  // undeclared, separately from an unknown word.
  if (direction && direction->empty()) {
    refuse("INDEX_DIRECTION_UNREGISTERED", "④向き宣言が無い（既定なし＝取込時ユーザー宣言必須・03_§2.4）");
  }
  if (!direction || !is_direction(*direction)) {
    const std::string shown = direction ? literal_text(*direction) : literal(meta.at("direction"));
    refuse("INDEX_DIRECTION_UNREGISTERED", "未知の向き " + shown + "（" + DIRECTIONS[0] + "/" + DIRECTIONS[1] + "）");
  }
  out.direction = *direction;

  out.sentinel_values = meta_sentinels(meta);
  return out;
}

// Covers the declaration only, not the CSV. Importing new values under the same declaration keeps
// this digest; source_sha256 and the attach generation show that change.
std::string meta_digest(const IndexImportMeta& meta) {
  return common::sha256_hex(common::canonical_json(meta.to_json()));
}

IndexImportMeta meta_from_json(const std::filesystem::path& path) {
  return validate_meta(common::parse_json(common::read_file(path, common::read_cap::small_document)));
}

std::string meta_file_text(const IndexImportMeta& meta) {
  return common::indented_json(meta.to_json(), 2, true) + "\n";
}

// Only the last extension is replaced: "a.b.csv" gives "a.b.meta.json".
std::filesystem::path meta_path_for(const std::filesystem::path& csv_path) {
  std::filesystem::path out = csv_path;
  out.replace_extension(".meta.json");
  return out;
}

// "202401050601010107" splits into race "2024010506010101" and horse 0 * 10 + 7 = 7. The digit
// check has to come first, since the arithmetic assumes digits.
IndexKey split_index_key(std::string_view key) {
  if (key.size() != 18 || !common::is_ascii_digits(key)) {
    refuse("INDEX_RACE_ID_FORMAT",
           "キー=" + literal_text(key) +
               "（18桁のASCII数字＝レースID16桁＋馬番2桁のみ＝表計算・pandas経由の指数表記化〔1.6e+17〕・"
               "桁落ち・全角IDをここで止める）");
  }
  IndexKey out;
  out.race_id = std::string(key.substr(0, 16));
  out.umaban = (key[16] - '0') * 10 + (key[17] - '0');
  if (out.umaban < UMABAN_MIN || out.umaban > UMABAN_MAX) {
    refuse("INDEX_UMABAN_RANGE", "馬番=" + std::to_string(out.umaban) + "（" + std::to_string(UMABAN_MIN) +
                                     ".." + std::to_string(UMABAN_MAX) + "）");
  }
  return out;
}

// Keeps each sentinel as text and, if it has the value form, also as an exact number. Declaring
// "-1" therefore catches "-1.0" too, while "N/A" matches by text alone.
IndexSentinels index_sentinels(const std::vector<std::string>& sentinel_values) {
  IndexSentinels out;
  for (const std::string& s : sentinel_values) {
    out.texts.insert(s);
    if (has_value_form(s)) out.numeric.insert(*common::parse_decimal(s));
  }
  return out;
}

// Result without a value means missing. "1.5" gives 1500; "12.3456" gives 12346 with rounded set,
// because 12.346 differs from the exact input.
CanonicalValue canonical_value(std::string_view text, const IndexSentinels& sentinels) {
  // Declared texts are tested before the form check, since a sentinel such as "N/A" would
  // otherwise be refused as a malformed value.
  if (sentinels.texts.find(text) != sentinels.texts.end()) return {};
  const std::string lower = ascii_lower(text);
  if (std::find(kNullTokens.begin(), kNullTokens.end(), lower) != kNullTokens.end()) return {};
  // The form is checked on the text itself, before any number conversion.
  if (!has_value_form(text)) {
    refuse("INDEX_VALUE_NOT_DECIMAL",
           "受理域外: " + literal_text(text) +
               "（ASCII 10進 `-?digits[.digits]` のみ＝全角・'1_0.5'・'+1.5'・NBSP・前後空白・指数表記は取込エラー）");
  }
  const mpq_class exact = *common::parse_decimal(text);
  if (sentinels.numeric.count(exact) != 0) return {};
  const mpz_class thousandths = *parse_index_value(std::string(text));
  const mpq_class kept = common::rational(thousandths, 1000);
  CanonicalValue out;
  out.rounded = kept != exact;
  // A value that rounds onto a sentinel is missing as well: with sentinel "0", "0.0004" is kept as
  // 0. Stored, it could not be told from the sentinel.
  if (out.rounded && sentinels.numeric.count(kept) != 0) return out;
  out.value = common::to_int64(thousandths);
  if (!out.value) {
    // Values are stored as 64-bit integers; refuse here rather than in a run.
    refuse("INDEX_VALUE_OUT_OF_RANGE",
           "値が大きすぎる: " + literal_text(text) + "（x1000整数が64ビット整数の範囲外）");
  }
  return out;
}

// The declaration is checked before the CSV is read, so a bad one is refused without loading the
// file. Only the file name, not its folder, is kept as the source name.
ImportedIndex load_index_csv(const std::filesystem::path& csv_path, const json& meta) {
  const IndexImportMeta checked = validate_meta(meta);
  return import_index_bytes(common::read_file(csv_path, common::read_cap::index_csv), csv_path.filename().string(),
                            checked.to_json());
}

ImportedIndex import_index_bytes(std::string_view bytes, std::string source_name, const json& meta) {
  ImportedIndex out;
  out.meta = validate_meta(meta);
  const IndexSentinels sentinels = index_sentinels(out.meta.sentinel_values);
  out.digest = meta_digest(out.meta);
  out.source_name = std::move(source_name);
  out.source_sha256 = common::sha256_hex(bytes);

  // Checks on the raw bytes, before any decoding.
  if (bytes.substr(0, kBom.size()) == kBom) {
    // Left in place, the mark would become part of the first field and surface as a puzzling key
    // error.
    refuse("INDEX_CSV_BOM", "BOM付きUTF-8（Excel既定）: " + common::escape_text(out.source_name) +
                                "（BOM無しUTF-8で書き出す＝列数不一致の形で出ると原因が見えない）");
  }
  if (!common::is_valid_utf8(bytes)) {
    throw CsvDecodeError("CSVがUTF-8として読めない: " + common::escape_text(out.source_name));
  }

  std::size_t n_errors = 0;
  std::string first_identifier;
  std::vector<std::string> kept;
  std::unordered_set<std::uint64_t> seen;  // 18-digit keys fit in 64 bits
  CsvReader reader(bytes);
  std::vector<std::string> fields;
  while (reader.next(fields)) {
    // Counts records, not physical lines: empty lines are included, but a quoted field spanning
    // several lines counts once.
    const std::size_t line = reader.record_number();
    if (fields.empty()) continue;
    if (fields.size() == 3) {
      refuse("INDEX_CSV_LEGACY_FORMAT",
             line_prefix(line) + "以前の3列のCSV（見出しなし・2列〔18桁のキー、値〕で書き出してください）: " +
                 literal_list(fields));
    }
    // Thrown outside the try block below, so a wrong column count ends the import at once and
    // errors collected so far are not reported.
    if (fields.size() != ROW_ARITY) {
      refuse("INDEX_CSV_ROW_ARITY", line_prefix(line) + "列数" + std::to_string(fields.size()) + "（規定" +
                                        std::to_string(ROW_ARITY) + "）: " + literal_list(fields));
    }
    try {
      IndexKey key = split_index_key(fields[0]);
      // The key is noted before its value is read, so a later copy is a duplicate even if the
      // first row's value was refused. All keys have 18 digits, so equal numbers mean equal texts.
      if (!seen.insert(std::stoull(fields[0])).second) {
        refuse("INDEX_DUPLICATE_KEY", literal_text(fields[0]) + "が重複");
      }
      const CanonicalValue value = canonical_value(fields[1], sentinels);
      // The two counts can overlap: a value rounded onto a sentinel raises both.
      if (value.rounded) ++out.n_rounded;
      if (!value.value) ++out.n_null;
      out.rows.push_back({std::move(key.race_id), key.umaban, value.value});
    } catch (const IndexImportError& e) {
      // The whole refusal carries the identifier of the first error; later ones add only their
      // text, up to the limit, and to the total.
      if (n_errors == 0) first_identifier = e.identifier();
      ++n_errors;
      if (kept.size() < INDEX_ERROR_LIMIT) kept.push_back(line_prefix(line) + e.detail());
    }
  }
  if (n_errors > 0) {
    std::string detail;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (i > 0) detail += " / ";
      detail += kept[i];
    }
    if (n_errors > kept.size()) {
      detail += "（ほか" + std::to_string(n_errors - kept.size()) + "件・先頭" +
                std::to_string(INDEX_ERROR_LIMIT) + "件まで）";
    }
    refuse(first_identifier, detail);
  }
  // Rows with errors were refused above, so this is reached only when the input held nothing but
  // empty records.
  if (out.rows.empty()) {
    refuse("INDEX_CSV_HEADER", "1行も読めないCSV: " + common::escape_text(out.source_name) + "（見出しなし・2列〔18桁のキー、値〕）");
  }
  // A column without any value is accepted with a warning. The check above guarantees at least one
  // row, so 0 == 0 cannot trigger it.
  if (out.n_null == out.rows.size()) {
    out.warnings.push_back("全" + std::to_string(out.rows.size()) +
                           "行が値なし（評価不能）＝センチネル宣言か値の列を確かめてください");
  }
  // Makes the row order independent of the CSV's. Race ids have equal length, so text order is
  // numeric order, and unique keys leave no ties.
  std::sort(out.rows.begin(), out.rows.end(), [](const IndexRow& a, const IndexRow& b) {
    return a.race_id != b.race_id ? a.race_id < b.race_id : a.umaban < b.umaban;
  });
  return out;
}

}  // namespace trv::engine
