/*
 * Turns the layout JSON into the typed Layout that the rest of the program asks for byte positions
 * and table declarations. load_offsets only reads and parses the text; parse_layout then walks the
 * tree from record types through groups and fields down to single values, passing along a dotted
 * path so that an error names the spot. An absent key ends in KeyError and a malformed value in
 * ValueError, and the first fault stops the parse. Some members may be absent while parsing: the
 * accessors at the end throw only when such a member is asked for.
 */
#include "jvlink/offsets.hpp"

#include "common/files.hpp"

#ifndef TRV_JVLINK_DIR
#error "TRV_JVLINK_DIR must name the folder of the race data layer"
#endif

namespace trv::jvlink {

// The folder is compiled in, and the two adjacent string literals are joined into one path.
const char* const OFFSETS_PATH = TRV_JVLINK_DIR "/jv_offsets.json";

using common::ordered_json;

namespace {

// Being noreturn lets callers use a pointer or optional right after their check, and lets value
// functions end on such a call without a return.
[[noreturn]] void missing(const std::string& where, std::string_view key) {
  throw common::KeyError("jv_offsets.json にキー '" + std::string(key) + "' がありません（" + where + "）");
}

[[noreturn]] void bad(const std::string& where, const std::string& what) {
  throw common::ValueError("jv_offsets.json の " + where + " が不正です: " + what);
}

// Gives null for an absent key; a key that is present with the value null still gives a pointer. A
// value that is no object would also look like an absent key, so callers check for an object
// first. The pointer refers into obj and is good only as long as obj is.
const ordered_json* member(const ordered_json& obj, std::string_view key) {
  const auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

const ordered_json& required(const ordered_json& obj, std::string_view key, const std::string& where) {
  const auto* v = member(obj, key);
  if (v == nullptr) missing(where, key);
  return *v;
}

void expect_object(const ordered_json& v, const std::string& where) {
  if (!v.is_object()) bad(where, "オブジェクトではありません");
}

std::string text_of(const ordered_json& v, const std::string& where) {
  if (!v.is_string()) bad(where, "文字列ではありません");
  return v.get<std::string>();
}

bool bool_of(const ordered_json& v, const std::string& where) {
  if (!v.is_boolean()) bad(where, "真偽値ではありません");
  return v.get<bool>();
}

// A non-negative integer up to MAX_LAYOUT_INT (a truth value is not one).
std::int64_t position_of(const ordered_json& v, const std::string& where) {
  // Unsigned is tested first because is_number_integer is true for unsigned values too. The parser
  // stores 12 as unsigned and -12 as signed; a non-negative signed number can still come from JSON
  // built in code, so the second branch accepts it.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // Compared as unsigned before the cast, so a value beyond the signed range cannot turn
    // negative and slip under the limit.
    if (u <= static_cast<std::uint64_t>(MAX_LAYOUT_INT)) return static_cast<std::int64_t>(u);
    bad(where, "大きすぎる値です");
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < 0) bad(where, "負の値です");
    if (i > MAX_LAYOUT_INT) bad(where, "大きすぎる値です");
    return i;
  }
  bad(where, "0 以上の整数ではありません");
}

// Like position_of but negative values pass: -1 takes the signed branch, 1 goes on to position_of,
// and both are held within MAX_LAYOUT_INT in size.
std::int64_t integer_of(const ordered_json& v, const std::string& where) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    const auto i = v.get<std::int64_t>();
    if (i < -MAX_LAYOUT_INT || i > MAX_LAYOUT_INT) bad(where, "大きすぎる値です");
    return i;
  }
  if (v.is_number_unsigned()) return position_of(v, where);
  bad(where, "整数ではありません");
}

ByteRange range_of(const ordered_json& v, const std::string& where) {
  if (!v.is_array() || v.size() != 2) bad(where, "[開始, 終了] の2要素ではありません");
  ByteRange r{position_of(v[0], where + "[0]"), position_of(v[1], where + "[1]")};
  // Equal ends pass: [11, 19] and [11, 11] are accepted, [19, 11] is refused.
  if (r.end < r.start) bad(where, "終了 " + std::to_string(r.end) + " が開始 " + std::to_string(r.start) + " より前です");
  return r;
}

// An empty list is accepted here; callers that need at least one entry check for it themselves. A
// faulty element is reported under the list's path, without its index.
std::vector<std::string> text_list(const ordered_json& v, const std::string& where) {
  if (!v.is_array()) bad(where, "文字列のリストではありません");
  std::vector<std::string> out;
  for (const auto& x : v) out.push_back(text_of(x, where));
  return out;
}

Value constant_of(const ordered_json& v, const std::string& where) {
  if (v.is_null()) return Null{};
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // A larger number would wrap to a negative one in the cast below, so it is refused. The limit
    // here is the full 64-bit range, not MAX_LAYOUT_INT, as constants are data and not positions.
    if (u > static_cast<std::uint64_t>(INT64_MAX)) bad(where, "64ビットに収まらない整数です");
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) return v.get<double>();
  // Reached by truth values, lists and objects.
  bad(where, "定数は文字列・整数・実数・null のどれかです");
}

std::vector<std::pair<std::string, Value>> const_cols_of(const ordered_json& v, const std::string& where) {
  expect_object(v, where);
  std::vector<std::pair<std::string, Value>> out;
  // ordered_json iterates in insertion order, so the columns keep the order of the file.
  for (auto it = v.begin(); it != v.end(); ++it) out.emplace_back(it.key(), constant_of(it.value(), where + "." + it.key()));
  return out;
}

// The shape of the value picks the form: a plain list is one set of values, an object holds
// separate lists for the old and new era. Either era may be left out, and its list then stays as
// CapValues makes it.
CapValues caps_of(const ordered_json& v, const std::string& where) {
  CapValues caps;
  if (v.is_array()) {
    caps.plain = text_list(v, where);
    return caps;
  }
  expect_object(v, where);
  caps.per_era = true;
  if (const auto* old_era = member(v, CAP_ERA_KEY_OLD)) caps.old_era = text_list(*old_era, where + "." + std::string(CAP_ERA_KEY_OLD));
  if (const auto* new_era = member(v, CAP_ERA_KEY_NEW)) caps.new_era = text_list(*new_era, where + "." + std::string(CAP_ERA_KEY_NEW));
  return caps;
}

EmitDecl emit_of(const ordered_json& v, const std::string& where) {
  expect_object(v, where);
  EmitDecl e;
  e.table = text_of(required(v, "table", where), where + ".table");
  if (const auto* cols = member(v, "columns")) {
    if (!cols->is_array()) bad(where + ".columns", "リストではありません");
    for (const auto& c : *cols) {
      const std::string cw = where + ".columns";
      expect_object(c, cw);
      EmitColumnDecl col;
      col.col = text_of(required(c, "col", cw), cw + ".col");
      col.kind = text_of(required(c, "kind", cw), cw + ".kind");
      const auto& f = required(c, "field", cw);
      if (f.is_string()) {
        // A single name becomes a one-element list, so readers of the declaration handle one form
        // only.
        col.fields.push_back(f.get<std::string>());
      } else {
        col.fields = text_list(f, cw + ".field");
        if (col.fields.empty()) bad(cw + ".field", "空のリストです");
      }
      e.columns.push_back(std::move(col));
    }
  }
  if (const auto* x = member(v, "index_col")) e.index_col = text_of(*x, where + ".index_col");
  if (const auto* x = member(v, "index_map")) e.index_map = text_of(*x, where + ".index_map");
  // The base may be negative, hence integer_of and not position_of.
  if (const auto* x = member(v, "index_base")) e.index_base = integer_of(*x, where + ".index_base");
  if (const auto* x = member(v, "key_col")) e.key_col = text_of(*x, where + ".key_col");
  if (const auto* x = member(v, "key_field")) e.key_field = text_of(*x, where + ".key_field");
  // Compares presence only: both given or both absent passes, one alone is refused.
  if (e.key_col.has_value() != e.key_field.has_value()) bad(where, "key_col と key_field は両方そろえてください");
  if (const auto* x = member(v, "const_cols")) e.const_cols = const_cols_of(*x, where + ".const_cols");
  if (const auto* x = member(v, "emit_skip_values")) e.emit_skip_values = text_list(*x, where + ".emit_skip_values");
  if (const auto* x = member(v, "emit_skip_field")) e.emit_skip_field = text_of(*x, where + ".emit_skip_field");
  return e;
}

RepeatGroupSpec group_of(const ordered_json& v, const std::string& type, std::size_t index, bool with_emit) {
  // Until the name is read, errors can point to the group only by its index; after that the path
  // uses the name.
  std::string where = type + ".repeat_groups[" + std::to_string(index) + "]";
  expect_object(v, where);
  RepeatGroupSpec g;
  g.record_type = type;
  g.name = text_of(required(v, "name", where), where + ".name");
  where = type + "." + g.name;
  if (const auto* m = member(v, "materialize")) g.materialize = bool_of(*m, where + ".materialize");
  if (const auto* off = member(v, "off")) {
    if (!off->is_array() || off->empty()) bad(where + ".off", "先頭位置を持つリストではありません");
    // Only the first element is read; the rest of the list is neither checked nor kept.
    g.first_ = position_of((*off)[0], where + ".off[0]");
  }
  if (const auto* s = member(v, "stride")) g.stride_ = position_of(*s, where + ".stride");
  if (const auto* c = member(v, "count")) g.count_ = position_of(*c, where + ".count");
  if (const auto* fields = member(v, "fields")) {
    expect_object(*fields, where + ".fields");
    // Sets the optional even when the object is empty, so fields() can tell an empty set of fields
    // from an absent one.
    g.fields_.emplace();
    for (auto it = fields->begin(); it != fields->end(); ++it) {
      const std::string fw = where + "." + it.key();
      expect_object(it.value(), fw);
      ChildFieldSpec c;
      c.name = it.key();
      c.off = range_of(required(it.value(), "off", fw), fw + ".off");
      if (const auto* caps = member(it.value(), "cap_values")) c.cap_values = caps_of(*caps, fw + ".cap_values");
      g.fields_->push_back(std::move(c));
    }
  }
  if (with_emit) {
    // Without emit tables the declaration is not looked at, so a malformed one raises no error.
    if (const auto* e = member(v, "emit")) g.emit = emit_of(*e, where + ".emit");
  }
  return g;
}

RecordLayout record_of(const std::string& type, const ordered_json& v, bool with_emit) {
  expect_object(v, type);
  RecordLayout r;
  r.type = type;
  if (const auto* fields = member(v, "fields")) {
    expect_object(*fields, type + ".fields");
    r.fields_.emplace();
    for (auto it = fields->begin(); it != fields->end(); ++it) {
      const std::string fw = type + "." + it.key();
      expect_object(it.value(), fw);
      FieldSpec f;
      f.name = it.key();
      f.off = range_of(required(it.value(), "off", fw), fw + ".off");
      // Required for a plain field, whereas a repeat group may omit it and keep its default.
      f.materialize = bool_of(required(it.value(), "materialize", fw), fw + ".materialize");
      r.fields_->push_back(std::move(f));
    }
  }
  if (const auto* groups = member(v, "repeat_groups")) {
    if (!groups->is_array()) bad(type + ".repeat_groups", "リストではありません");
    // Set for an empty list as well, so it records that the key was there, not that there are
    // groups.
    r.has_repeat_groups = true;
    for (std::size_t i = 0; i < groups->size(); ++i) {
      r.repeat_groups.push_back(group_of((*groups)[i], type, i, with_emit));
      // Compares the group just added with those before it: after the third, j takes 0 and 1. The
      // first has nothing to compare with.
      for (std::size_t j = 0; j + 1 < r.repeat_groups.size(); ++j) {
        if (r.repeat_groups[j].name == r.repeat_groups.back().name) {
          bad(type + ".repeat_groups", "反復ブロック名 " + r.repeat_groups.back().name + " が重複しています");
        }
      }
    }
  }
  if (with_emit) {
    if (const auto* ctx = member(v, "emit_context")) {
      expect_object(*ctx, type + ".emit_context");
      for (auto it = ctx->begin(); it != ctx->end(); ++it) {
        const std::string cw = type + ".emit_context." + it.key();
        expect_object(it.value(), cw);
        ContextDecl d;
        d.column = it.key();
        // When both derive and field are given, derive wins and field is not read. The flag tells
        // what key holds: the name of a derivation or that of a field.
        if (const auto* derive = member(it.value(), "derive")) {
          d.derived = true;
          d.key = text_of(*derive, cw + ".derive");
        } else if (const auto* field = member(it.value(), "field")) {
          d.key = text_of(*field, cw + ".field");
        } else {
          bad(cw, "derive か field のどちらかが要ります");
        }
        r.emit_context.push_back(std::move(d));
      }
    }
    if (const auto* sc = member(v, "emit_scalars")) {
      const std::string sw = type + ".emit_scalars";
      expect_object(*sc, sw);
      ScalarsDecl s;
      s.table = text_of(required(*sc, "table", sw), sw + ".table");
      if (const auto* cc = member(*sc, "const_cols")) s.const_cols = const_cols_of(*cc, sw + ".const_cols");
      r.emit_scalars = std::move(s);
    }
  }
  return r;
}

}  // namespace

// Reads the file at OFFSETS_PATH anew on each call; nothing is cached.
ordered_json load_offsets() { return load_offsets(OFFSETS_PATH); }

ordered_json load_offsets(const std::filesystem::path& path) {
  return common::parse_ordered_json(common::read_file(path, common::read_cap::layout_file));
}

// Throws KeyError naming the record type and group when the layout gave no value, so a group
// without one parses and fails only on use. stride(), count() and fields() work the same way.
std::int64_t RepeatGroupSpec::first() const {
  if (!first_) missing(record_type + "." + name, "off");
  return *first_;
}
std::int64_t RepeatGroupSpec::stride() const {
  if (!stride_) missing(record_type + "." + name, "stride");
  return *stride_;
}
std::int64_t RepeatGroupSpec::count() const {
  if (!count_) missing(record_type + "." + name, "count");
  return *count_;
}
const std::vector<ChildFieldSpec>& RepeatGroupSpec::fields() const {
  if (!fields_) missing(record_type + "." + name, "fields");
  return *fields_;
}
// Null means that the fields are known and this one is not among them; a group with no fields
// member throws from fields() instead.
const ChildFieldSpec* RepeatGroupSpec::find_field(std::string_view child) const {
  for (const auto& c : fields()) {
    if (c.name == child) return &c;
  }
  return nullptr;
}

const std::vector<FieldSpec>& RecordLayout::fields() const {
  if (!fields_) missing("record_types." + type, "fields");
  return *fields_;
}
const FieldSpec* RecordLayout::find_field(std::string_view name) const {
  for (const auto& f : fields()) {
    if (f.name == name) return &f;
  }
  return nullptr;
}
// For callers that cannot go on without the field: an unknown name throws where find_field gives
// null.
const FieldSpec& RecordLayout::field(std::string_view name) const {
  const auto* f = find_field(name);
  if (f == nullptr) missing("record_types." + type + ".fields", name);
  return *f;
}

// A linear search in file order. The pointer refers into record_types, so it is lost when the
// layout is destroyed or that vector changes.
const RecordLayout* Layout::find(std::string_view type) const {
  for (const auto& r : record_types) {
    if (r.type == type) return &r;
  }
  return nullptr;
}
const RecordLayout& Layout::record(std::string_view type) const {
  const auto* r = find(type);
  if (r == nullptr) missing("record_types", type);
  return *r;
}

Layout parse_layout(const ordered_json& offsets) {
  if (!offsets.is_object()) bad("最上位", "オブジェクトではありません");
  Layout layout;
  if (const auto* tables = member(offsets, "emit_tables")) {
    // A null emit_tables counts as absent.
    if (!tables->is_null()) {
      expect_object(*tables, "emit_tables");
      for (auto it = tables->begin(); it != tables->end(); ++it) {
        const std::string tw = "emit_tables." + it.key();
        expect_object(it.value(), tw);
        auto pk = text_list(required(it.value(), "pk", tw), tw + ".pk");
        // A table needs at least one primary key column; whether the names exist as columns is not
        // checked here.
        if (pk.empty()) bad(tw + ".pk", "主キー列がありません");
        layout.emit_tables.emplace_back(it.key(), std::move(pk));
      }
    }
  }
  const auto& types = required(offsets, "record_types", "最上位");
  expect_object(types, "record_types");
  for (auto it = types.begin(); it != types.end(); ++it) {
    // The emit tables have to be read before this loop, since has_emit_tables() decides whether
    // the emit declarations of each record type are parsed.
    layout.record_types.push_back(record_of(it.key(), it.value(), layout.has_emit_tables()));
  }
  return layout;
}

}  // namespace trv::jvlink
