/*
 * Turns the JSON of a checked rule into typed condition trees and score tables, and defines how
 * their values compare. Scalar::of brings stored values and JSON operands to one form, which norm
 * adapts to the column's type for equality tests and which compare_scalars and Bound put in order.
 * cond_tree_of and score_spec_of walk the JSON; at each leaf or table they resolve the column in
 * the catalogue, store its row and read plan, then convert operands, bands and transform. A value
 * they cannot represent ends the conversion with an exception.
 */
#include "engine/rules/compiled_rule.hpp"

#include <limits>

#include "common/errors.hpp"
#include "common/numeric.hpp"
#include "engine/base/fail_loud.hpp"
#include "engine/base/value_text.hpp"
#include "engine/base/values.hpp"

namespace trv::engine {

namespace sq = trv::common::sqlite;
using common::json;
using common::ValueError;

Scalar Scalar::of(const Value& v) {
  Scalar s;
  if (is_null(v)) return s;
  if (const auto* i = std::get_if<std::int64_t>(&v)) {
    s.kind = Kind::Int;
    s.i = mpz_of(*i);
  } else if (const auto* d = std::get_if<double>(&v)) {
    s.kind = Kind::Real;
    s.r = *d;
  } else if (const auto* t = std::get_if<std::string>(&v)) {
    s.kind = Kind::Text;
    s.t = *t;
  } else {
    s.kind = Kind::Text;
    // A blob's bytes are taken over as text, so it equals a text of the same bytes.
    s.t = std::get<sq::Blob>(v).bytes;
  }
  return s;
}

Scalar Scalar::of(const json& v) {
  Scalar s;
  if (v.is_null()) return s;
  // A boolean keeps its own kind, so true does not equal the integer 1 in operator==.
  if (v.is_boolean()) {
    s.kind = Kind::Bool;
    s.b = v.get<bool>();
  } else if (auto i = int_value(v)) {
    s.kind = Kind::Int;
    s.i = *i;
  } else if (v.is_number_float()) {
    s.kind = Kind::Real;
    s.r = v.get<double>();
  } else if (v.is_string()) {
    s.kind = Kind::Text;
    s.t = v.get<std::string>();
  } else {
    throw ValueError("not a scalar value: " + literal(v));
  }
  return s;
}

Scalar Scalar::of_int(std::int64_t v) {
  Scalar s;
  s.kind = Kind::Int;
  s.i = mpz_of(v);
  return s;
}

int compare_scalars(const Scalar& a, const Scalar& b) {
  using K = Scalar::Kind;
  auto sign = [](int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); };
  if (a.kind == K::Int && b.kind == K::Int) return sign(cmp(a.i, b.i));
  // string::compare goes by unsigned bytes, which for UTF-8 is code point order.
  if (a.kind == K::Text && b.kind == K::Text) return sign(a.t.compare(b.t));
  const bool an = a.kind == K::Int || a.kind == K::Real;
  const bool bn = b.kind == K::Int || b.kind == K::Real;
  if (an && bn) {
    // Both sides become exact fractions, because a double cannot hold every large integer:
    // 9007199254740993 against the real 9007199254740992.0 gives 1, where a comparison in double
    // would give 0.
    const mpq_class x = a.kind == K::Int ? mpq_class(a.i) : mpq_class(a.r);
    const mpq_class y = b.kind == K::Int ? mpq_class(b.i) : mpq_class(b.r);
    return sign(cmp(x, y));
  }
  throw ValueError("values of different kinds cannot be ordered");
}

bool operator==(const Scalar& a, const Scalar& b) {
  // Kinds must match first: the integer 1 and the real 1.0 are unequal here, although
  // compare_scalars gives 0 for them.
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Scalar::Kind::Null: return true;
    case Scalar::Kind::Bool: return a.b == b.b;
    case Scalar::Kind::Int: return a.i == b.i;
    case Scalar::Kind::Real: return a.r == b.r;
    case Scalar::Kind::Text: return a.t == b.t;
  }
  return false;
}

// Lets a stored integer meet a rule's text code: in a category column 5 becomes "5", while in a
// numeric column it stays an integer. In category and date columns a null becomes the text "None"
// and so equals an operand of that text.
Scalar norm(const Scalar& value, std::string_view col_type) {
  if (value.kind == Scalar::Kind::Bool || (col_type != "category" && col_type != "date")) return value;
  Scalar out;
  out.kind = Scalar::Kind::Text;
  switch (value.kind) {
    case Scalar::Kind::Null: out.t = "None"; break;
    case Scalar::Kind::Int: out.t = value.i.get_str(); break;
    case Scalar::Kind::Real: out.t = common::float_repr(value.r); break;
    default: out.t = value.t; break;
  }
  return out;
}

Bound::Bound(Scalar value) : value_(std::move(value)) {
  // small_ stays empty for a text, real or null bound and for an integer too large for a long;
  // order_of tells these cases apart by the kind.
  if (value_.kind == Scalar::Kind::Int && value_.i.fits_slong_p()) small_ = value_.i.get_si();
}

std::optional<int> Bound::order_of(std::int64_t v) const {
  // With a bound of 10, a stored 7 gives -1, 10 gives 0 and 12 gives 1.
  if (small_) return v < *small_ ? -1 : (v > *small_ ? 1 : 0);
  if (value_.kind != Scalar::Kind::Int) return std::nullopt;
  // An integer bound outside int64 lies beyond every stored integer.
  return value_.i > 0 ? -1 : 1;
}

std::string_view name_of(RuleBetType t) {
  const jvlink::BetType* row = jvlink::find_bet_type(code_of(t));
  return row ? row->name : std::string_view();
}

std::string_view name_of(AllocMode m) {
  switch (m) {
    case AllocMode::equal: return "equal";
    case AllocMode::equal_payout: return "equal_payout";
    case AllocMode::fixed_amount: return "fixed_amount";
  }
  return {};
}

namespace {

using common::member;

const std::string& text_member(const json& node, const char* key, const char* what) {
  const json& v = member(node, key);
  if (!v.is_string()) throw ValueError(std::string(what) + " without a text " + key);
  return v.get_ref<const std::string&>();
}

std::int64_t int64_member(const json& node, const char* key, const char* what) {
  const auto v = int_value(member(node, key));
  // An integer beyond int64 is refused with the same error as a value that is no integer.
  const auto small = v ? common::to_int64(*v) : std::nullopt;
  if (!small) throw ValueError(std::string(what) + " without an integer " + key);
  return *small;
}

const ColumnMetaRow& row_of(const ColumnMeta& meta, const std::string& logical) {
  const ColumnMetaRow* row = meta.by_logical(logical);
  if (!row) throw ValueError("column not in the catalogue: " + logical);
  return *row;
}

}  // namespace

std::optional<Transform> transform_of(const json& node) {
  const json& tr = member(node, "transform");
  if (tr.is_null()) return std::nullopt;
  Transform out;
  const std::string& kind = text_member(tr, "kind", "transform");
  if (kind == "rank") {
    out.kind = TransformKind::rank;
    // Only "asc" ranks upward; any other order ranks downward.
    out.ascending = member(tr, "order") == "asc";
  } else if (kind == "zscore") {
    out.kind = TransformKind::zscore;
    out.smaller_better = member(tr, "direction") == "smaller_better";
  } else {
    throw ValueError("unknown transform kind: " + kind);
  }
  return out;
}

namespace {

CondLeaf leaf_of(const json& node, const ColumnMeta& meta) {
  CondLeaf leaf;
  const json& cmp = member(node, "cmp");
  if (cmp == "between") {
    leaf.cmp = Cmp::between;
  } else if (cmp == "eq") {
    leaf.cmp = Cmp::eq;
  } else if (cmp == "in") {
    leaf.cmp = Cmp::in;
  } else {
    throw FailLoud("EVAL_UNKNOWN_CMP", literal(node));
  }
  leaf.col = text_member(node, "col", "condition");
  leaf.row = &row_of(meta, leaf.col);
  leaf.read = read_of(*leaf.row);
  const std::string& col_type = leaf.row->col_type;
  switch (leaf.cmp) {
    // Bounds keep the written form only; eq and in also keep a normalised copy of each operand.
    case Cmp::between:
      leaf.lo = Bound(Scalar::of(member(node, "lo")));
      leaf.hi = Bound(Scalar::of(member(node, "hi")));
      break;
    case Cmp::eq:
      leaf.value = Scalar::of(member(node, "value"));
      leaf.norm_value = norm(leaf.value, col_type);
      break;
    case Cmp::in:
      for (const json& x : member(node, "values")) {
        leaf.values.push_back(Scalar::of(x));
        leaf.norm_values.push_back(norm(leaf.values.back(), col_type));
      }
      break;
  }
  leaf.transform = transform_of(node);
  return leaf;
}

}  // namespace


CondNode cond_tree_of(const json& tree, const ColumnMeta& meta) {
  CondNode out;
  if (!tree.is_object() || !tree.contains("op")) {
    out.kind = CondNode::Kind::leaf;
    out.leaf = leaf_of(tree, meta);
    return out;
  }
  // The test above has shown that the key exists, which operator[] on a const object requires.
  const json& op = tree["op"];
  if (op == "and") {
    out.kind = CondNode::Kind::all;
  } else if (op == "or") {
    out.kind = CondNode::Kind::any;
  } else {
    throw ValueError("unknown condition op: " + literal(op));
  }
  for (const json& child : member(tree, "items")) out.items.push_back(cond_tree_of(child, meta));
  return out;
}

ScoreSpec score_spec_of(const json& score, const ColumnMeta& meta) {
  ScoreSpec out;
  const json& tables = member(score, "tables");
  if (!tables.is_array()) throw ValueError("score without tables");
  for (const json& table : tables) {
    ScoreTable t;
    t.col = text_member(table, "col", "score table");
    t.row = &row_of(meta, t.col);
    t.read = read_of(*t.row);
    // Only a JSON true sets the flag; 1 or the text "true" leaves it false.
    t.missing_as_zero = member(table, "missing_as_zero") == true;
    t.else_points = int64_member(table, "else_points", "score table");
    t.transform = transform_of(table);
    const json& bands = member(table, "bands");
    if (!bands.is_array()) throw ValueError("score table without bands");
    for (const json& band : bands) {
      ScoreBand b;
      // The presence of "values" decides the band's kind; without it both lo and hi are read as
      // bounds.
      if (band.contains("values")) {
        b.is_set = true;
        for (const json& x : band["values"]) b.values.push_back(norm(Scalar::of(x), t.row->col_type));
      } else {
        b.lo = Bound(Scalar::of(member(band, "lo")));
        b.hi = Bound(Scalar::of(member(band, "hi")));
      }
      b.points = int64_member(band, "points", "score band");
      t.bands.push_back(std::move(b));
    }
    out.tables.push_back(std::move(t));
  }
  // A null threshold stays nullopt, so that a threshold of 0 remains a real one.
  if (const json& threshold = member(score, "threshold"); !threshold.is_null()) {
    out.threshold = int64_member(score, "threshold", "score");
  }
  return out;
}

}  // namespace trv::engine
