#pragma once
// The record-layout file jv_offsets.json: the one place where the byte
// layout of JV-Data records is written down. Everything that reads or writes
// record bytes takes its positions from here (the decoder, and the encoder of
// the simulated source through the parsed specs below).
//
// Positions are 0-based byte offsets, end excluded. The order of keys in the
// file is significant (it fixes column order), so it is read as ordered_json.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "jvlink/records.hpp"

namespace trv::jvlink {

// The layout file beside the race data layer's sources.
extern const char* const OFFSETS_PATH;

// Reads the layout file (UTF-8 JSON, key order kept). Throws the read error
// (FileSystemError) or the parse error (JsonParseError).
common::ordered_json load_offsets();
common::ordered_json load_offsets(const std::filesystem::path& path);

// A half-open byte range [start, end).
struct ByteRange {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::int64_t length() const { return end - start; }
};

struct FieldSpec {
  std::string name;
  ByteRange off;
  bool materialize = false;
};

struct ChildFieldSpec {
  std::string name;
  ByteRange off;  // relative to the start of its element
  std::optional<CapValues> cap_values;
  const CapValues* caps() const { return cap_values ? &*cap_values : nullptr; }
};

// One value column of an emit declaration.
struct EmitColumnDecl {
  std::string col;
  std::string kind;
  std::vector<std::string> fields;  // one or more child field names
};

struct EmitDecl {
  std::string table;
  std::vector<EmitColumnDecl> columns;
  std::optional<std::string> index_col;
  std::optional<std::string> index_map;
  std::int64_t index_base = 0;
  std::optional<std::string> key_col;
  std::optional<std::string> key_field;
  std::vector<std::pair<std::string, Value>> const_cols;
  std::optional<std::vector<std::string>> emit_skip_values;
  std::optional<std::string> emit_skip_field;
};

// A repeat block. Its position, stride, count and child fields are read only
// when a record of the type is decoded or encoded; a layout that lacks one
// fails there with KeyError.
class RepeatGroupSpec {
 public:
  std::string name;
  bool materialize = false;
  std::optional<EmitDecl> emit;  // parsed only when the layout declares emit tables

  std::int64_t first() const;   // byte position of element 0
  std::int64_t stride() const;  // bytes from one element to the next
  std::int64_t count() const;
  const std::vector<ChildFieldSpec>& fields() const;
  const ChildFieldSpec* find_field(std::string_view child) const;
  std::int64_t element_start(std::int64_t i) const { return first() + i * stride(); }

  // Set by the parser.
  std::string record_type;
  std::optional<std::int64_t> first_;
  std::optional<std::int64_t> stride_;
  std::optional<std::int64_t> count_;
  std::optional<std::vector<ChildFieldSpec>> fields_;
};

// A context column carried on every row emitted from a record.
struct ContextDecl {
  std::string column;
  bool derived = false;
  std::string key;  // the derive key, or the field name
};

struct ScalarsDecl {
  std::string table;
  std::vector<std::pair<std::string, Value>> const_cols;
};

class RecordLayout {
 public:
  std::string type;
  std::vector<RepeatGroupSpec> repeat_groups;
  bool has_repeat_groups = false;     // the key is present
  std::vector<ContextDecl> emit_context;  // parsed only with emit tables
  std::optional<ScalarsDecl> emit_scalars;

  // The fields in file order; KeyError when the layout has no "fields".
  const std::vector<FieldSpec>& fields() const;
  const FieldSpec* find_field(std::string_view name) const;
  // KeyError naming the field when missing.
  const FieldSpec& field(std::string_view name) const;

  std::optional<std::vector<FieldSpec>> fields_;
};

class Layout {
 public:
  std::vector<RecordLayout> record_types;  // file order
  // Emitted table name and its declared primary key, file order.
  std::vector<std::pair<std::string, std::vector<std::string>>> emit_tables;

  bool has_emit_tables() const { return !emit_tables.empty(); }
  const RecordLayout* find(std::string_view type) const;
  // KeyError naming the record type when missing.
  const RecordLayout& record(std::string_view type) const;
};

// Parses and checks the layout mapping. Wrong shapes and values (an offset
// that is not a pair of integers, negative or reversed, a flag that is not a
// boolean) throw ValueError; missing keys that every use needs throw
// KeyError. Emit declarations are parsed only when emit_tables is not empty.
Layout parse_layout(const common::ordered_json& offsets);

// Largest offset, stride or count the parser accepts.
inline constexpr std::int64_t MAX_LAYOUT_INT = 0x7FFFFFFF;

}  // namespace trv::jvlink
