/*
 * Turns the bytes of one record into typed rows, following the offsets and declarations of a
 * parsed layout. The constructor resolves table columns, key positions and group plans once, and
 * the const decode methods then only read them. Control takes one of three paths: one_row for
 * records that fill one row per table, the repeat-group reader shared in style by decode_emitted
 * and decode_odds, and a separate reader for weights. Field text comes from field_text, where
 * blank or absent bytes become nullopt and later null. A record lacking its race id, or a training
 * record lacking a key field, gives nullopt instead of rows.
 */
#include "jvlink/decoder.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <unordered_map>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "jvlink/bet_types.hpp"
#include "jvlink/codec.hpp"

namespace trv::jvlink {

using common::ordered_json;

// decode_weights fills its rows by position, v[0] to v[8], so a change of order or length here
// must be made there too.
const std::vector<std::string> WEIGHT_COLUMNS = {"race_id", "happyo_time", "umaban", "horse_name", "weight",
                                                 "weight_status", "sign", "diff", "diff_status"};

std::optional<std::string> field_text(std::string_view rb, std::int64_t start, std::int64_t end) {
  const auto size = static_cast<std::int64_t>(rb.size());
  // Clamping lets a short record be read without a bounds error: a field at 10 to 18 in a 14-byte
  // record yields its first four bytes, and one starting at 20 yields nullopt.
  const std::int64_t s = std::clamp<std::int64_t>(start, 0, size);
  const std::int64_t e = std::clamp<std::int64_t>(end, 0, size);
  if (e <= s) return std::nullopt;
  const std::string_view raw = rb.substr(static_cast<std::size_t>(s), static_cast<std::size_t>(e - s));
  // ASCII bytes decode to themselves: trim the ASCII blanks of the strip set.
  if (std::all_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    // NUL is not in this set, so an ASCII field filled with NUL bytes comes back as text and not
    // as nullopt.
    auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); };
    std::size_t a = 0, b = raw.size();
    while (a < b && blank(raw[a])) ++a;
    while (b > a && blank(raw[b - 1])) --b;
    if (a == b) return std::nullopt;
    return std::string(raw.substr(a, b - a));
  }
  // Replace mode keeps the field when one byte is broken, with U+FFFD in its place. race_identity
  // decodes strictly instead, because a damaged id must not pass as an id.
  std::string text = common::strip(cp932_decode(raw, DecodeErrors::Replace));
  if (text.empty()) return std::nullopt;
  return text;
}

ordered_json row_json(const Row& row) {
  ordered_json j = ordered_json::object();
  for (std::size_t i = 0; i < row.size(); ++i) {
    const Value& v = row.values()[i];
    // Taking the reference creates the key, so a null column still appears in the object, and the
    // keys follow the row's column order.
    ordered_json& out = j[row.columns()[i]];
    if (const auto* n = std::get_if<std::int64_t>(&v)) {
      out = *n;
    } else if (const auto* d = std::get_if<double>(&v)) {
      out = *d;
    } else if (const auto* s = std::get_if<std::string>(&v)) {
      out = *s;
    } else if (const auto* b = std::get_if<common::sqlite::Blob>(&v)) {
      out = b->bytes;
    } else {
      out = nullptr;
    }
  }
  return j;
}

namespace {

// Optional sign and ASCII digits, within int64.
std::optional<std::int64_t> parse_int(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A sign with no digits after it is refused here, as is empty text.
  if (s.empty() || !common::is_ascii_digits(s)) return std::nullopt;
  std::int64_t n = 0;
  for (const char c : s) {
    const int d = c - '0';
    // Tested before the multiplication, so n never overflows. With n = 922337203685477580 a next
    // digit 7 passes and gives INT64_MAX, while 8 lowers the limit to ...579 and is refused. The
    // negative side has the same limit, so the text of INT64_MIN gives nullopt.
    if (n > (INT64_MAX - d) / 10) {
      return std::nullopt;
    }
    n = n * 10 + d;
  }
  return negative ? -n : n;
}

// A plain decimal number ("12", "-1.5", "2e3"); no inf or nan.
std::optional<double> parse_real(std::string_view s) {
  // The scan fixes the accepted grammar before any conversion, because from_chars would also take
  // "inf" and "nan". It demands at least one digit in the mantissa, so ".5" and "5." pass but "."
  // does not, and an exponent mark needs digits after it.
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::size_t body = i;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t exp = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == exp) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double v = 0;
  // Parsing starts behind the sign because from_chars rejects a leading plus; the minus is put
  // back on return.
  const char* b = s.data() + body;
  const auto r = std::from_chars(b, s.data() + s.size(), v);
  // A well-formed number can still be out of range: "1e999" passes the scan and is turned away
  // here.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return s[0] == '-' ? -v : v;
}

Value text_value(const std::optional<std::string>& text) {
  if (!text) return Null{};
  return *text;
}

Value convert(const std::optional<std::string>& text, const std::string& type, Transform transform) {
  if (!text) return Null{};
  // A transform decides the result by itself and the column type is not consulted: Div10 makes
  // "345" the double 34.5, ZeroNull makes "00" null. Only with None does the type choose, and text
  // that does not parse as its numeric type becomes null, not an error.
  switch (transform) {
    case Transform::Div10: {
      const auto i = parse_int(*text);
      if (!i) return Null{};
      return static_cast<double>(*i) / 10.0;
    }
    case Transform::ZeroNull: {
      const auto i = parse_int(*text);
      if (!i || *i == 0) return Null{};
      return *i;
    }
    case Transform::None:
      break;
  }
  if (type == "INTEGER") {
    const auto i = parse_int(*text);
    if (!i) return Null{};
    return *i;
  }
  if (type == "REAL") {
    const auto d = parse_real(*text);
    if (!d) return Null{};
    return *d;
  }
  // A type other than INTEGER or REAL keeps the trimmed text, leading zeros included.
  return *text;
}

bool only_zeros(std::string_view s) {
  // Empty text is not counted as zeros, because all_of alone would answer true for it.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c == '0'; });
}

// "YYYY-MM-DD" from the first eight characters of an eight-digit date or a
// race id (code points, so a broken id never splits a character).
std::string iso_of(const std::u32string& chars) {
  // Needs at least six characters, since substr throws when its start lies past the end. The
  // callers pass a 16-character race id or an eight-digit date; "20240131" gives "2024-01-31".
  std::u32string out = chars.substr(0, 4) + U"-" + chars.substr(4, 2) + U"-" + chars.substr(6, 2);
  return common::u32_to_utf8(out);
}

std::optional<std::string> as_text(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return std::nullopt;
}

// Key of a row for merging: the key columns' values with their kinds.
void append_key(std::string& key, const Value& v) {
  // The kind letter keeps the integer 1 ("i1") apart from the text "1" ("s1:1"). The length before
  // text and blobs keeps neighbouring columns apart even when a value contains the separator
  // character.
  if (const auto* n = std::get_if<std::int64_t>(&v)) {
    key += 'i' + std::to_string(*n);
  } else if (const auto* d = std::get_if<double>(&v)) {
    char bytes[sizeof(double)];
    // The raw bytes are used so that no rounding to decimal text can make two different doubles
    // share a key.
    std::memcpy(bytes, d, sizeof bytes);
    key += 'd' + std::string(bytes, sizeof bytes);
  } else if (const auto* s = std::get_if<std::string>(&v)) {
    key += 's' + std::to_string(s->size()) + ':' + *s;
  } else if (const auto* b = std::get_if<common::sqlite::Blob>(&v)) {
    key += 'b' + std::to_string(b->bytes.size()) + ':' + b->bytes;
  }
  key += '\x1f';
}

// spec points into the decoder's own TableSpecs, and columns is one name list shared by the rows
// of the table. pk holds column positions, so building a key needs no search by name.
struct TableInfo {
  const TableSpec* spec = nullptr;
  Row::Columns columns;
  std::vector<std::size_t> pk;
};

// Rows of one table while a record is decoded: rows with a complete key,
// merged by key in order of first appearance, then the others.
struct Collector {
  const TableInfo* info;
  std::vector<Row> merged;
  // Maps a key to a position in merged. A position stays right when the vector grows, where a
  // pointer to the row would not.
  std::unordered_map<std::string, std::size_t> index;
  std::vector<Row> incomplete;

  void add(Row row) {
    std::string key;
    for (const std::size_t i : info->pk) {
      const Value& v = row.values()[i];
      // A row with a null in its key cannot be matched with another, so it is set aside whole and
      // never merged, even with an identical row.
      if (std::holds_alternative<Null>(v)) {
        incomplete.push_back(std::move(row));
        return;
      }
      append_key(key, v);
    }
    const auto it = index.find(key);
    if (it == index.end()) {
      index.emplace(std::move(key), merged.size());
      merged.push_back(std::move(row));
      return;
    }
    // A later block's value wins; nulls never erase.
    auto& have = merged[it->second].values();
    for (std::size_t i = 0; i < have.size(); ++i) {
      // For example, if one group fills the votes of a key and a later group fills only its
      // status, the row ends with both.
      if (!std::holds_alternative<Null>(row.values()[i])) have[i] = std::move(row.values()[i]);
    }
  }
};

using Context = std::vector<std::pair<std::string, Value>>;

void apply_values(Row& row, const Context& values) {
  // set overwrites, so the order of the calls decides which value a column keeps.
  for (const auto& [name, v] : values) row.set(name, v);
}

enum class ColumnKind { text, integer, odds, votes, odds_status, votes_status, payout_status, unknown };

ColumnKind kind_of(std::string_view kind) {
  if (kind == "text") return ColumnKind::text;
  if (kind == "int") return ColumnKind::integer;
  if (kind == "odds") return ColumnKind::odds;
  if (kind == "votes") return ColumnKind::votes;
  if (kind == "odds_status") return ColumnKind::odds_status;
  if (kind == "votes_status") return ColumnKind::votes_status;
  if (kind == "payout_status") return ColumnKind::payout_status;
  // An unrecognised word is no error yet. Element::value throws when a column of that kind is
  // read, so it does not stop the decoder from being made.
  return ColumnKind::unknown;
}

// A declared column with its kind and its fields' positions among the
// group's children (-1 for a name the group lacks).
struct ColumnPlan {
  // Points into the layout's declaration, so the layout must stay in place and unchanged while the
  // plan is in use.
  const EmitColumnDecl* decl;
  ColumnKind kind;
  std::vector<int> children;
};

// An emitting group's declaration resolved against its children, once per
// decoder rather than per element.
struct GroupPlan {
  std::vector<ColumnPlan> columns;  // declaration order
  int key = -1;                     // the key field's child
  int skip = -1;                    // the skip field's child
  bool skip_ambiguous = false;      // skip values without a field to look at

  GroupPlan(const RepeatGroupSpec& g, const EmitDecl& e) {
    const auto& children = g.fields();
    auto child = [&](std::string_view name) {
      for (std::size_t k = 0; k < children.size(); ++k) {
        // The first child of that name wins. A name without a child gives -1, which Element::text
        // reads as a missing field.
        if (children[k].name == name) return static_cast<int>(k);
      }
      return -1;
    };
    for (const auto& vc : e.columns) {
      ColumnPlan c{&vc, kind_of(vc.kind), {}};
      for (const auto& name : vc.fields) c.children.push_back(child(name));
      columns.push_back(std::move(c));
    }
    if (e.key_field) key = child(*e.key_field);
    // Chooses the child compared with the skip values: the named skip field, else the key field,
    // else the only child. With several children and neither name given the choice is open; this
    // is only noted here and reported by Element::skipped.
    if (e.emit_skip_values) {
      if (e.emit_skip_field) {
        skip = child(*e.emit_skip_field);
      } else if (e.key_field) {
        skip = key;
      } else if (children.size() == 1) {
        skip = 0;
      } else {
        skip_ambiguous = true;
      }
    }
  }
};

// One element of a repeat group while it is read: its children's texts and
// the values of the columns declared over them.
class Element {
 public:
  Element(const RepeatGroupSpec& g, const GroupPlan& plan)
      : children_(g.fields()), plan_(plan), texts_(children_.size()), statuses_(children_.size()) {}

  // Reads the element that starts at `start`; false when every child is blank.
  bool read(std::string_view rb, std::int64_t start) {
    // One Element serves a whole group, so each read replaces every text and clears every status.
    // A status left from the previous element would otherwise be taken as already worked out.
    bool any = false;
    for (std::size_t k = 0; k < children_.size(); ++k) {
      texts_[k] = field_text(rb, start + children_[k].off.start, start + children_[k].off.end);
      statuses_[k] = std::string_view();
      // The blank test covers all children, so an element with a blank key but some other content
      // still counts as read; the callers check the key themselves.
      any = any || texts_[k].has_value();
    }
    return any;
  }

  // The text of a child (none for -1).
  const std::optional<std::string>& text(int k) const {
    // A static empty value lets text return a reference for -1 as well.
    static const std::optional<std::string> none;
    return k < 0 ? none : texts_[static_cast<std::size_t>(k)];
  }
  const std::optional<std::string>& key() const { return text(plan_.key); }

  // Whether the declaration leaves the element out: its skip field holds a
  // skip value.
  bool skipped(const EmitDecl& e) const {
    if (!e.emit_skip_values) return false;
    if (plan_.skip_ambiguous) {
      throw common::ValueError(
          "emit_skip_values を使うなら emit_skip_field を明示してください（子フィールドが複数あるのでどれを見るか決められません）");
    }
    const auto& skip = text(plan_.skip);
    // The comparison is on trimmed text and is exact: a skip value "00" does not match "0". A
    // blank skip field never causes a skip.
    return skip && std::find(e.emit_skip_values->begin(), e.emit_skip_values->end(), *skip) != e.emit_skip_values->end();
  }

  // The value of a declared column on a race date (the date decides caps).
  Value value(const ColumnPlan& c, std::string_view race_date) const {
    auto raw_of = [&](int k) {
      const auto& t = text(k);
      return t ? std::optional<std::string_view>(*t) : std::nullopt;
    };
    // A child's status word, worked out once per element (the odds and
    // their status column read the same field).
    auto status_of = [&](int k) {
      if (k < 0) return classify_numeric(std::nullopt);
      std::string_view& status = statuses_[static_cast<std::size_t>(k)];
      if (status.empty()) status = classify_numeric(raw_of(k), children_[static_cast<std::size_t>(k)].caps(), race_date);
      return status;
    };
    // Relies on the declaration naming at least one field for each column.
    const int first = c.children.front();
    switch (c.kind) {
      case ColumnKind::text: return text_value(text(first));
      case ColumnKind::integer: {
        const auto n = int_or_none(raw_of(first));
        return n ? Value(*n) : Value(Null{});
      }
      case ColumnKind::odds:
      case ColumnKind::votes: {
        const std::string_view status = status_of(first);
        // A capped value still carries its number; the fact that it is a cap is told only by the
        // matching status column.
        if (status == STATUS_OK || status == STATUS_CAP) {
          const auto n = int_or_none(raw_of(first));
          return n ? Value(*n) : Value(Null{});
        }
        // No vote is a known count and becomes 0, whereas odds in the same state have no value and
        // become null.
        if (c.kind == ColumnKind::votes && status == STATUS_NO_VOTE) return std::int64_t{0};
        return Null{};
      }
      case ColumnKind::odds_status:
      case ColumnKind::votes_status: {
        // One field's status is its own (a status word is never empty).
        if (c.children.size() == 1) return std::string(status_of(first));
        // With several fields, as for a low and a high bound, one column has to speak for them
        // all, so their statuses are merged into a single word.
        std::vector<std::string_view> statuses;
        for (const int k : c.children) statuses.push_back(status_of(k));
        return std::string(merge_status(statuses));
      }
      case ColumnKind::payout_status:
        // The second declared field is optional; without it payout_status judges by the first
        // alone.
        return std::string(payout_status(raw_of(first), c.children.size() > 1 ? raw_of(c.children[1]) : std::nullopt));
      case ColumnKind::unknown: break;
    }
    throw common::ValueError("emit の kind '" + c.decl->kind + "' を知りません（列 " + c.decl->col + "）");
  }

 private:
  const std::vector<ChildFieldSpec>& children_;
  const GroupPlan& plan_;
  std::vector<std::optional<std::string>> texts_;
  // A cache filled by the const method value. An Element is local to one decode call, so decoding
  // through a shared const decoder does not share it.
  mutable std::vector<std::string_view> statuses_;  // empty until worked out
};

// The integer constant a declaration gives a column, if any.
std::optional<std::int64_t> const_int(const EmitDecl& e, std::string_view column) {
  for (const auto& [name, v] : e.const_cols) {
    if (name == column) {
      // The first constant of that name decides. One that is not an integer counts as absent, and
      // decode_odds then looks to the group's index column.
      const auto* n = std::get_if<std::int64_t>(&v);
      return n ? std::optional<std::int64_t>(*n) : std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

// Keeps raw pointers into itself: TableInfo::spec into specs, the plans' keys and wh into layout.
// layout and specs must therefore not be altered after construction, and an Impl must not be
// copied.
struct Decoder::Impl {
  Layout layout;
  TableSpecs specs;
  // std::less<> allows a lookup by string_view without making a string.
  std::map<std::string, TableInfo, std::less<>> tables;
  const RecordLayout* wh = nullptr;
  const RepeatGroupSpec* wh_group = nullptr;
  Row::Columns weight_columns;
  // The emitting groups' plans, made with the decoder; a group whose layout
  // lacks its children has none (reading it fails as the layout's own check).
  std::unordered_map<const RepeatGroupSpec*, GroupPlan> plans;

  const GroupPlan& plan(const RepeatGroupSpec& g) const {
    if (const auto it = plans.find(&g); it != plans.end()) return it->second;
    g.fields();  // throws the layout's KeyError
    throw common::KeyError("反復ブロック '" + g.name + "' の計画はありません");
  }

  const TableInfo& info(std::string_view table) const {
    const auto it = tables.find(table);
    if (it == tables.end()) throw common::KeyError("表 '" + std::string(table) + "' の仕様はありません");
    return it->second;
  }

  // The race id: bytes from KAISAI_NEN to the end of RACE_BANGO, strictly
  // cp932, blanks around removed, exactly 16 characters.
  std::optional<std::u32string> race_identity(const RecordLayout& rec, std::string_view rb) const {
    const auto size = static_cast<std::int64_t>(rb.size());
    // Both ends are cut to the record's size, so a record that stops inside the id yields fewer
    // than 16 characters and nullopt. Bytes that do not decode throw CodecError instead.
    const std::int64_t s = std::min(rec.field("KAISAI_NEN").off.start, size);
    const std::int64_t e = std::min(rec.field("RACE_BANGO").off.end, size);
    if (e <= s) return std::nullopt;
    const std::string text = common::strip(
        cp932_decode(rb.substr(static_cast<std::size_t>(s), static_cast<std::size_t>(e - s)), DecodeErrors::Strict));
    std::u32string id = common::utf8_to_u32(text);
    if (id.size() != 16) return std::nullopt;
    return id;
  }

  static std::string happyo_time(const RecordLayout& rec, std::string_view rb) {
    const FieldSpec* f = rec.find_field("HAPPYO_TSUKIHIJIFUN");
    // Missing, blank and all-zero times become "" and not null. Where the time is part of a
    // table's key, a null would make Collector treat the row as incomplete and keep it from
    // merging.
    if (f == nullptr) return "";
    const auto text = field_text(rb, f->off.start, f->off.end);
    if (!text || only_zeros(*text)) return "";
    return *text;
  }

  // Works from columns already filled in the row, so it must run after the record's own fields are
  // in place. id is null for training records, which leaves race_id and date null, and an unknown
  // key gives null.
  static Value derive(std::string_view key, const Row& row, const std::u32string* id) {
    if (key == "race_id") return id ? Value(common::u32_to_utf8(*id)) : Value(Null{});
    if (key == "date") return id ? Value(iso_of(*id)) : Value(Null{});
    if (key == "going") {
      const int t = row.index_of("track_code");
      if (t < 0) return Null{};
      const auto* code = std::get_if<std::int64_t>(&row.values()[static_cast<std::size_t>(t)]);
      if (code == nullptr) return Null{};
      const char* source = nullptr;
      // The track code picks which going column applies: 17 reads the shiba column and 24 the dirt
      // column. Codes outside 10 to 29 have no source and give null.
      if (*code >= 10 && *code <= 22) source = "shiba_babajotai_code";
      if (*code >= 23 && *code <= 29) source = "dirt_babajotai_code";
      if (source == nullptr || !row.has(source)) return Null{};
      const Value& v = row.at(source);
      if (std::holds_alternative<std::int64_t>(v)) return v;
      const auto text = as_text(v);
      if (!text || text->empty()) return Null{};
      // Numeric text is stored as an integer, so "1" becomes 1; other text is kept as it stands.
      if (const auto n = parse_int(*text)) return *n;
      return *text;
    }
    if (key == "birth_year") {
      if (!row.has("horse_id")) return Null{};
      const auto id_text = as_text(row.at("horse_id"));
      if (!id_text) return Null{};
      const std::u32string chars = common::utf8_to_u32(*id_text);
      if (chars.size() < 4) return Null{};
      // The year is the first four characters of the horse id, so "2019100001" gives 2019. They
      // are cut as code points and checked for digits afterwards, and four digits always fit
      // parse_int.
      const std::string head = common::u32_to_utf8(chars.substr(0, 4));
      if (!common::is_ascii_digits(head)) return Null{};
      return *parse_int(head);
    }
    if (key == "chokyo_date_ymd") {
      if (!row.has("chokyo_date")) return Null{};
      const auto d = as_text(row.at("chokyo_date"));
      // Eight bytes that are all ASCII digits are also eight characters, which satisfies what
      // iso_of needs.
      if (!d || d->size() != 8 || !common::is_ascii_digits(*d)) return Null{};
      return iso_of(common::utf8_to_u32(*d));
    }
    return Null{};
  }

  // A one-row table: field columns first, then the derived ones.
  Row one_row(const TableInfo& t, const RecordLayout& rec, std::string_view rb, const std::u32string* id) const {
    Row row(t.columns);
    const auto& cols = t.spec->columns;
    for (std::size_t i = 0; i < cols.size(); ++i) {
      // The row's columns come from the same spec, so index i means the same column in cols and in
      // values().
      if (cols[i].source.kind != SourceKind::Jv) continue;
      const FieldSpec& f = rec.field(cols[i].source.ref);
      row.values()[i] = convert(field_text(rb, f.off.start, f.off.end), cols[i].type, cols[i].transform);
    }
    // A second pass, because a derived column may stand before the column it reads; going, for
    // instance, needs track_code and a going column.
    for (std::size_t i = 0; i < cols.size(); ++i) {
      if (cols[i].source.kind == SourceKind::Derive) row.values()[i] = derive(cols[i].source.ref, row, id);
    }
    return row;
  }

  std::optional<Row> decode_training(std::string_view type, std::string_view table, std::string_view rb) const {
    const RecordLayout& rec = layout.record(type);
    // These four fields together identify a workout, so one blank among them drops the whole
    // record before any conversion.
    for (const char* key : {"KETTO_TOROKU_BANGO", "CHOKYO_DATE", "CHOKYO_TIME", "TRESEN_KUBUN"}) {
      const FieldSpec& f = rec.field(key);
      if (!field_text(rb, f.off.start, f.off.end)) return std::nullopt;
    }
    return one_row(info(table), rec, rb, nullptr);
  }

  std::optional<TableRows> decode_emitted(std::string_view type, std::string_view rb) const;
  std::optional<std::vector<OddsEntry>> decode_odds(std::string_view type, int bet_type, std::string_view rb) const;
  std::optional<TableRows> decode_weights(std::string_view rb) const;
};

std::optional<TableRows> Decoder::Impl::decode_emitted(std::string_view type, std::string_view rb) const {
  // Works in four steps: the context values common to all rows, one Collector per target table,
  // then the scalar row and the repeat groups fed into those collectors, and last the result with
  // the vote totals completed.
  const RecordLayout& rec = layout.record(type);
  const auto id = race_identity(rec, rb);
  if (!id) return std::nullopt;
  const std::string race_id = common::u32_to_utf8(*id);
  // The first eight characters of the id, as YYYYMMDD; Element::value passes them on because the
  // caps depend on the race date.
  const std::string race_date = common::u32_to_utf8(id->substr(0, 8));

  Context ctx{{"race_id", race_id}};
  for (const auto& d : rec.emit_context) {
    Value v;
    if (d.derived) {
      if (d.key == "race_id") {
        v = race_id;
      } else if (d.key == "date") {
        v = iso_of(*id);
      } else if (d.key == "happyo_time") {
        v = happyo_time(rec, rb);
      } else {
        v = Null{};
      }
    } else {
      const FieldSpec& f = rec.field(d.key);
      v = text_value(field_text(rb, f.off.start, f.off.end));
    }
    // A column declared again replaces the earlier value in place, which also lets a declaration
    // override the race_id set at the start.
    auto it = std::find_if(ctx.begin(), ctx.end(), [&](const auto& p) { return p.first == d.column; });
    if (it == ctx.end()) {
      ctx.emplace_back(d.column, std::move(v));
    } else {
      it->second = std::move(v);
    }
  }

  std::vector<Collector> out;
  for (const auto& spec : specs.tables) {
    // A spec may name several record types joined by slashes. With slashes around both sides "O1"
    // is found in "O1/O2" only as a whole name and never as part of a longer one.
    const std::string types = "/" + spec.record_type + "/";
    if (std::find(std::begin(BASE_TABLES), std::end(BASE_TABLES), spec.name) != std::end(BASE_TABLES)) continue;
    if (types.find("/" + std::string(type) + "/") == std::string::npos) continue;
    // The vector must be complete before collector() is used, since its pointers would dangle if
    // it grew. A table with no rows still gets its entry in the result.
    out.push_back(Collector{&info(spec.name), {}, {}, {}});
  }
  auto collector = [&](std::string_view table) -> Collector* {
    for (auto& c : out) {
      if (c.info->spec->name == table) return &c;
    }
    return nullptr;
  };

  if (rec.emit_scalars) {
    if (Collector* c = collector(rec.emit_scalars->table)) {
      Row row(c->info->columns);
      apply_values(row, ctx);
      const auto& cols = c->info->spec->columns;
      for (std::size_t i = 0; i < cols.size(); ++i) {
        if (cols[i].source.kind != SourceKind::Jv) continue;
        const FieldSpec* f = rec.find_field(cols[i].source.ref);
        // A table can be fed by several record types, so a column whose field this type lacks is
        // passed over.
        if (f == nullptr) continue;
        row.values()[i] = convert(field_text(rb, f->off.start, f->off.end), cols[i].type, cols[i].transform);
      }
      // Constants are applied last, here and for the groups, so they override both the context and
      // the fields read.
      apply_values(row, rec.emit_scalars->const_cols);
      c->add(std::move(row));
    }
  }

  const auto size = static_cast<std::int64_t>(rb.size());
  for (const auto& g : rec.repeat_groups) {
    if (!g.materialize || !g.emit) continue;
    const EmitDecl& e = *g.emit;
    Collector* c = collector(e.table);
    if (c == nullptr) continue;
    // Looked up only once the group has a target table, so a group without a plan causes no error
    // when its rows are not wanted.
    const GroupPlan& plan = this->plan(g);
    const std::int64_t first = g.first();
    const std::int64_t stride = g.stride();
    const std::int64_t count = g.count();
    Element el(g, plan);
    for (std::int64_t i = 0; i < count; ++i) {
      const std::int64_t start = first + i * stride;
      // Elements past the record's end read blank and would all be skipped.
      if (start >= size) break;
      // A blank or skipped element does not end the loop, as filled ones may follow it.
      if (!el.read(rb, start) || el.skipped(e)) continue;
      Row row(c->info->columns);
      apply_values(row, ctx);
      if (e.index_col) {
        if (e.index_map) {
          // The map is indexed by the element's place in the group, blanks counted. A filled
          // element beyond the map's length throws IndexError, so map and group count must agree;
          // a reserved place makes no row.
          const auto code = bet_type_of(*e.index_map, i);
          if (!code) continue;
          row.set(*e.index_col, static_cast<std::int64_t>(*code));
        } else {
          // With index_base 1 the first element is stored as 1, the second as 2.
          row.set(*e.index_col, i + e.index_base);
        }
      }
      if (e.key_col) {
        const auto& key = el.key();
        if (!key) continue;
        row.set(*e.key_col, *key);
      }
      // The loop's c is a column plan and hides the collector of the same name, which is meant
      // again in the add below.
      for (const ColumnPlan& c : plan.columns) row.set(c.decl->col, el.value(c, race_date));
      apply_values(row, e.const_cols);
      c->add(std::move(row));
    }
  }

  TableRows result;
  for (auto& c : out) {
    auto& rows = result.add_table(c.info->spec->name);
    rows = std::move(c.merged);
    // Rows without a complete key come after the merged ones, so their place in the record is not
    // kept.
    for (auto& r : c.incomplete) rows.push_back(std::move(r));
    if (c.info->spec->name == "race_bet_status_h1") {
      // Done after merging, because total and refund may come from different elements and meet
      // only in the merged row. A total of 1200 and a refund of 200 give 1000; if either is
      // missing, the column is left as it was.
      for (auto& r : rows) {
        if (!r.has("valid_votes_x100")) continue;
        const auto* total = r.has("total_votes_x100") ? std::get_if<std::int64_t>(&r.at("total_votes_x100")) : nullptr;
        const auto* refund = r.has("refund_votes_x100") ? std::get_if<std::int64_t>(&r.at("refund_votes_x100")) : nullptr;
        if (total && refund) r.set("valid_votes_x100", *total - *refund);
      }
    }
  }
  return result;
}

std::optional<std::vector<OddsEntry>> Decoder::Impl::decode_odds(std::string_view type, int bet_type,
                                                                 std::string_view rb) const {
  // Reads the same groups as decode_emitted but builds only the entries of one bet type, without a
  // Row for each element. Its skipping, indexing and merging must stay in step with that method,
  // or the two would disagree on the same record.
  const RecordLayout& rec = layout.record(type);
  const auto id = race_identity(rec, rb);
  if (!id) return std::nullopt;
  const std::string race_date = common::u32_to_utf8(id->substr(0, 8));
  std::vector<OddsEntry> out;
  bool ascending = true;
  const auto size = static_cast<std::int64_t>(rb.size());
  for (const auto& g : rec.repeat_groups) {
    if (!g.materialize || !g.emit || g.emit->table != ODDS_TABLE) continue;
    const EmitDecl& e = *g.emit;
    // Only the groups whose rows can be of the bet type are read; a row's
    // bet type is its constant, else its index.
    const auto fixed = const_int(e, "bet_type");
    if (fixed && *fixed != bet_type) continue;
    // Without a constant the type must come from the index column; a group offering neither cannot
    // be matched and is left out.
    if (!fixed && e.index_col != "bet_type") continue;
    if (e.key_col != "combo") continue;
    const GroupPlan& plan = this->plan(g);
    const std::int64_t first = g.first();
    const std::int64_t stride = g.stride();
    const std::int64_t count = g.count();
    // The declared columns of the entry; a later declaration of a column wins.
    const ColumnPlan* decl[3] = {nullptr, nullptr, nullptr};
    for (const ColumnPlan& c : plan.columns) {
      if (c.decl->col == "odds_low_x10") decl[0] = &c;
      if (c.decl->col == "status") decl[1] = &c;
      if (c.decl->col == "popularity") decl[2] = &c;
    }
    Element el(g, plan);
    // No more elements than bytes can start inside the record.
    out.reserve(out.size() + static_cast<std::size_t>(std::clamp<std::int64_t>(count, 0, size)));
    for (std::int64_t i = 0; i < count; ++i) {
      const std::int64_t start = first + i * stride;
      if (start >= size) break;
      if (!el.read(rb, start) || el.skipped(e)) continue;
      if (!fixed) {
        // Mirrors the index column of decode_emitted: the map's code if there is a map, else the
        // position plus index_base. Elements of other bet types in the same group are dropped
        // here.
        const auto code = e.index_map ? bet_type_of(*e.index_map, i) : std::optional<int>(static_cast<int>(i + e.index_base));
        if (!code || *code != bet_type) continue;
      }
      const auto& key = el.key();
      if (!key) continue;
      OddsEntry entry{*key, Null{}, Null{}, Null{}};
      // Points at the members in the order of decl, so one loop fills the entry and another merges
      // it.
      Value* values[3] = {&entry.odds_low_x10, &entry.status, &entry.popularity};
      for (int k = 0; k < 3; ++k) {
        if (decl[k]) *values[k] = el.value(*decl[k], race_date);
      }
      // A combination met again merges as the table's rows do: a later
      // element's value wins, nulls never erase. While the combinations
      // ascend, none can have been met before.
      ascending = ascending && (out.empty() || out.back().combo < entry.combo);
      // The flag never turns true again. After 0102, 0103, 0105 nothing has been searched; a
      // following 0103 clears it, and from then on each entry is looked for in the whole list,
      // across groups as well.
      const auto same = ascending ? out.end() : std::find_if(out.begin(), out.end(), [&](const OddsEntry& o) {
        return o.combo == entry.combo;
      });
      if (same == out.end()) {
        out.push_back(std::move(entry));
        continue;
      }
      Value* have[3] = {&same->odds_low_x10, &same->status, &same->popularity};
      for (int k = 0; k < 3; ++k) {
        if (!std::holds_alternative<Null>(*values[k])) *have[k] = std::move(*values[k]);
      }
    }
  }
  return out;
}

std::optional<TableRows> Decoder::Impl::decode_weights(std::string_view rb) const {
  // Works on the first repeat group of WH and reads its children by name, since the weight fields
  // have status words of their own that Element does not know.
  const auto id = race_identity(*wh, rb);
  if (!id) return std::nullopt;
  const std::string race_id = common::u32_to_utf8(*id);
  const std::string happyo = happyo_time(*wh, rb);
  const RepeatGroupSpec& g = *wh_group;
  const auto& children = g.fields();
  const std::int64_t first = g.first();
  const std::int64_t stride = g.stride();
  const std::int64_t count = g.count();
  const auto size = static_cast<std::int64_t>(rb.size());
  auto child_text = [&](std::int64_t start, std::string_view name) -> std::optional<std::string> {
    for (const auto& c : children) {
      if (c.name == name) return field_text(rb, start + c.off.start, start + c.off.end);
    }
    return std::nullopt;
  };

  TableRows result;
  auto& rows = result.add_table(std::string(WEIGHTS_TABLE));
  for (std::int64_t i = 0; i < count; ++i) {
    const std::int64_t start = first + i * stride;
    if (start >= size) break;
    // The last element may be cut off by the end of the record, so the slice is shortened to what
    // is there.
    const std::int64_t end = std::min(start + stride, size);
    const std::string_view bytes = rb.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
    // This test on the raw bytes also counts NUL and line ends as empty, which field_text alone
    // would not do for NUL.
    if (std::all_of(bytes.begin(), bytes.end(), [](char b) { return b == ' ' || b == '\0' || b == '\r' || b == '\n'; })) {
      continue;
    }
    const auto umaban_text = child_text(start, "UMABAN");
    if (!umaban_text || !common::is_ascii_digits(*umaban_text)) continue;
    const auto umaban = int_or_none(*umaban_text);
    // Number 0 stands for no horse and makes no row; signs and other non-digits were refused just
    // before.
    if (!umaban || *umaban == 0) continue;

    Value weight = Null{};
    std::string weight_status(WEIGHT_NONE);
    if (const auto w = child_text(start, "BATAIJU")) {
      // The special codes are compared as text before the number is tried, since a code made of
      // digits would otherwise be stored as a weight. Anything that matches nothing keeps a null
      // weight and WEIGHT_NONE.
      if (*w == WEIGHT_UNMEASURED_RAW) {
        weight_status = WEIGHT_UNMEASURED;
      } else if (*w == WEIGHT_CANCEL_RAW) {
        weight_status = WEIGHT_CANCEL;
      } else if (const auto n = int_or_none(*w); n && common::is_ascii_digits(*w)) {
        weight = *n;
        weight_status = WEIGHT_OK;
      }
    }
    const auto sign = child_text(start, "ZOGEN_FUGO");
    Value diff = Null{};
    std::string diff_status(WEIGHT_NONE);
    if (const auto d = child_text(start, "ZOGEN_SA")) {
      if (*d == WEIGHT_UNMEASURED_RAW) {
        diff_status = WEIGHT_UNMEASURED;
      } else if (const auto n = int_or_none(*d); n && common::is_ascii_digits(*d)) {
        // Sign and amount are separate fields: "-" with "004" gives -4. Any other sign, or a blank
        // one, leaves the amount positive.
        diff = sign && *sign == "-" ? -*n : *n;
        diff_status = WEIGHT_OK;
      }
    }
    Row row(weight_columns);
    auto& v = row.values();
    v[0] = race_id;
    v[1] = happyo;
    v[2] = *umaban;
    v[3] = text_value(child_text(start, "BAMEI"));
    v[4] = std::move(weight);
    v[5] = weight_status;
    v[6] = text_value(sign);
    v[7] = std::move(diff);
    v[8] = diff_status;
    rows.push_back(std::move(row));
  }
  return result;
}

Decoder::Decoder() : Decoder(load_offsets()) {}

Decoder::Decoder(const ordered_json& offsets) : impl_(std::make_unique<Impl>()) {
  // Null or an empty object means the standard offsets are loaded; any other value goes to
  // parse_layout as given.
  const bool empty = offsets.is_null() || (offsets.is_object() && offsets.empty());
  impl_->layout = parse_layout(empty ? load_offsets() : offsets);
  // Layout and specs are stored in the Impl first and pointed to afterwards. Building them in
  // locals and moving them later would risk the addresses taken below.
  impl_->specs = build_table_specs(impl_->layout);
  for (const auto& spec : impl_->specs.tables) {
    TableInfo t;
    t.spec = &spec;
    t.columns = std::make_shared<const std::vector<std::string>>(spec.column_names());
    for (const auto& k : spec.pk) {
      for (std::size_t i = 0; i < spec.columns.size(); ++i) {
        // Key columns are kept in the order the spec lists them, not in column order.
        if (spec.columns[i].name == k) t.pk.push_back(i);
      }
    }
    impl_->tables.emplace(spec.name, std::move(t));
  }
  for (const auto& rec : impl_->layout.record_types) {
    for (const auto& g : rec.repeat_groups) {
      // Plans are keyed by the address of the group in the stored layout, which is how plan()
      // finds them again.
      if (g.emit && g.fields_) impl_->plans.emplace(&g, GroupPlan(g, *g.emit));
    }
  }
  // Resolved now so that a layout without a usable WH record fails when the decoder is made, not
  // at the first weight record.
  impl_->wh = &impl_->layout.record("WH");
  if (impl_->wh->repeat_groups.empty()) {
    throw common::KeyError("jv_offsets.json の WH に反復ブロック 'repeat_groups' がありません");
  }
  impl_->wh_group = &impl_->wh->repeat_groups.front();
  impl_->weight_columns = std::make_shared<const std::vector<std::string>>(WEIGHT_COLUMNS);
}

Decoder::~Decoder() = default;
// Moving hands over only the pointer to the Impl, so the addresses held inside it stay valid. A
// decoder that was moved from has no Impl and must not be used to decode.
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;

std::optional<Row> Decoder::decode_ra(std::string_view rb) const {
  const RecordLayout& rec = impl_->layout.record("RA");
  const auto id = impl_->race_identity(rec, rb);
  if (!id) return std::nullopt;
  return impl_->one_row(impl_->info("races"), rec, rb, &*id);
}

std::optional<SeRows> Decoder::decode_se(std::string_view rb) const {
  const RecordLayout& rec = impl_->layout.record("SE");
  const auto id = impl_->race_identity(rec, rb);
  if (!id) return std::nullopt;
  const FieldSpec& horse = rec.field("KETTO_TOROKU_BANGO");
  // Both rows depend on the horse's registration number, so a blank one drops the entry row as
  // well as the horse row.
  if (!field_text(rb, horse.off.start, horse.off.end)) return std::nullopt;
  return SeRows{impl_->one_row(impl_->info("entries"), rec, rb, &*id),
                impl_->one_row(impl_->info("horses"), rec, rb, &*id)};
}

std::optional<Row> Decoder::decode_hc(std::string_view rb) const {
  return impl_->decode_training("HC", "training_hanro", rb);
}
std::optional<Row> Decoder::decode_wc(std::string_view rb) const {
  return impl_->decode_training("WC", "training_wood", rb);
}
std::optional<TableRows> Decoder::decode_hr(std::string_view rb) const { return impl_->decode_emitted("HR", rb); }
std::optional<TableRows> Decoder::decode_h1(std::string_view rb) const { return impl_->decode_emitted("H1", rb); }
std::optional<TableRows> Decoder::decode_o1(std::string_view rb) const { return impl_->decode_emitted("O1", rb); }
std::optional<TableRows> Decoder::decode_o2(std::string_view rb) const { return impl_->decode_emitted("O2", rb); }
std::optional<TableRows> Decoder::decode_o3(std::string_view rb) const { return impl_->decode_emitted("O3", rb); }
std::optional<TableRows> Decoder::decode_wh(std::string_view rb) const { return impl_->decode_weights(rb); }
std::optional<std::vector<OddsEntry>> Decoder::decode_odds(std::string_view type, int bet_type, std::string_view rb) const {
  return impl_->decode_odds(type, bet_type, rb);
}

std::vector<std::string> Decoder::columns_of(std::string_view table) const {
  // The order is that of the spec, the same one the decoded rows of the table use.
  return impl_->specs.at(table).column_names();
}
// This reference and the one from layout() point into the Impl and end with it.
const TableSpecs& Decoder::table_specs() const { return impl_->specs; }
const Layout& Decoder::layout() const { return impl_->layout; }

}  // namespace trv::jvlink
