#include "engine/bets/evaluate.hpp"

#include <algorithm>

#include "common/errors.hpp"
#include "common/numeric.hpp"
#include "engine/base/combos.hpp"
#include "engine/base/fail_loud.hpp"
#include "engine/rules/rule_compiler.hpp"
#include "engine/rules/rule_elements.hpp"
#include "engine/base/value_text.hpp"
#include "engine/base/values.hpp"

namespace trv::engine {

namespace sq = trv::common::sqlite;
using common::ValueError;

namespace {

constexpr int kWin = 1;
constexpr int kPlace = 2;
const Value kNull = sq::Null{};

const Value* find_in(const Row& row, std::string_view column) { return row.get(column); }

RawValue missing() { return RawValue{kNull, "missing"}; }

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool truth_of(const Value& v) {
  if (is_null(v)) return false;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i != 0;
  if (const auto* d = std::get_if<double>(&v)) return *d != 0.0;
  if (const auto* s = std::get_if<std::string>(&v)) return !s->empty();
  return !std::get<sq::Blob>(v).bytes.empty();
}

bool contains(const json& values, const Scalar& v, std::string_view col_type) {
  for (const auto& x : values) {
    if (_norm(Scalar::of(x), col_type) == v) return true;
  }
  return false;
}

const std::string& text_of(const json& node, const char* key) {
  static const std::string none;
  const auto it = node.find(key);
  if (it == node.end() || !it->is_string()) return none;
  return it->get_ref<const std::string&>();
}

std::optional<std::string> opt_text(const json& node, const char* key) {
  const auto it = node.find(key);
  if (it == node.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool has_transform(const json& node) {
  const auto it = node.find("transform");
  return it != node.end() && !it->is_null();
}

TransformKey key_of(const std::string& column, const json& tr) {
  return TransformKey{column, text_of(tr, "kind"), opt_text(tr, "order"), opt_text(tr, "direction")};
}

const ColumnMetaRow& row_of(const ColumnMeta& meta, std::string_view logical) {
  const ColumnMetaRow* row = meta.by_logical(logical);
  if (!row) throw ValueError("column not in the catalogue: " + std::string(logical));
  return *row;
}

std::int64_t int_value_of(const Value& v, std::string_view column) {
  if (auto i = int_of(v)) return *i;
  throw ValueError("transform over a value that is not an integer: " + std::string(column) + "=" + value_literal(v));
}

// Order (-1, 0, 1) of a stored integer against a rule bound when the bound
// is a plain JSON integer: what compare_scalars gives for the two, without
// building numbers; nullopt for any other bound.
std::optional<int> int_order(std::int64_t v, const json& bound) {
  if (bound.is_number_unsigned()) {
    const std::uint64_t u = bound.get<std::uint64_t>();
    if (v < 0) return -1;
    const auto w = static_cast<std::uint64_t>(v);
    return w < u ? -1 : (w > u ? 1 : 0);
  }
  if (bound.is_number_integer()) {
    const std::int64_t b = bound.get<std::int64_t>();
    return v < b ? -1 : (v > b ? 1 : 0);
  }
  return std::nullopt;
}

// lo <= v, and v <= hi (or v < hi when the band is half-open), by the
// integers themselves where both sides are plain integers.
bool in_range(const Value& value, const Scalar* general, const json& lo, const json& hi, bool half_open) {
  const auto* i = std::get_if<std::int64_t>(&value);
  const auto lo_ok = [&] {
    if (i) {
      if (const auto o = int_order(*i, lo)) return *o >= 0;
    }
    return compare_scalars(Scalar::of(lo), general ? *general : Scalar::of(value)) <= 0;
  };
  const auto hi_ok = [&] {
    if (i) {
      if (const auto o = int_order(*i, hi)) return half_open ? *o < 0 : *o <= 0;
    }
    const int c = compare_scalars(general ? *general : Scalar::of(value), Scalar::of(hi));
    return half_open ? c < 0 : c <= 0;
  };
  return lo_ok() && hi_ok();
}

std::optional<std::int64_t> tx_entry(const TransformMap& map, int umaban) {
  auto it = map.find(umaban);
  return it == map.end() ? std::nullopt : it->second;
}

}  // namespace

int umaban_of(const HorseRow& horse) {
  const Value* v = horse.find("umaban");
  const auto n = v ? int_of(*v) : std::nullopt;
  if (!n || *n < 0 || *n > 99) throw ValueError("horse row without a horse number");
  return static_cast<int>(*n);
}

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
    s.t = std::get<sq::Blob>(v).bytes;
  }
  return s;
}

Scalar Scalar::of(const json& v) {
  Scalar s;
  if (v.is_null()) return s;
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

int compare_scalars(const Scalar& a, const Scalar& b) {
  using K = Scalar::Kind;
  auto sign = [](int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); };
  if (a.kind == K::Int && b.kind == K::Int) return sign(cmp(a.i, b.i));
  if (a.kind == K::Text && b.kind == K::Text) return sign(a.t.compare(b.t));
  const bool an = a.kind == K::Int || a.kind == K::Real;
  const bool bn = b.kind == K::Int || b.kind == K::Real;
  if (an && bn) {
    const mpq_class x = a.kind == K::Int ? mpq_class(a.i) : mpq_class(a.r);
    const mpq_class y = b.kind == K::Int ? mpq_class(b.i) : mpq_class(b.r);
    return sign(cmp(x, y));
  }
  throw ValueError("values of different kinds cannot be ordered");
}

bool operator==(const Scalar& a, const Scalar& b) {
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

Scalar _norm(const Scalar& value, std::string_view col_type) {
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

RawValue _raw_value(const ColumnMetaRow& meta_row, const RaceRow& race_row, const HorseRow* horse,
                    LazyBoards& boards, EvalCounters& counters) {
  const std::string& kind = meta_row.source_kind;
  const std::string& logical = meta_row.logical_name;
  if (kind == "supply") {
    if (logical == "headcount_at_sale") {
      const Value* v = find_in(race_row, "_headcount_at_sale");
      return v && !is_null(*v) ? RawValue{*v, "ok"} : missing();
    }
    if (!horse) return missing();
    const std::string combo = canon1(umaban_of(*horse));
    if (logical == "popularity_at_sale") {
      const auto& ninki = boards.board(kWin).ninki();
      const auto it = ninki.find(combo);
      return it == ninki.end() ? missing() : RawValue{Value(it->second), "ok"};
    }
    const OddsCell cell = boards.board(logical == "tansho_odds_x10" ? kWin : kPlace).get(combo);
    if (cell.status == "ok") return RawValue{Value(*cell.odds_x10), "ok"};
    counters.odds_status_keys.emplace(combo, cell.status);
    return RawValue{kNull, "odds:" + cell.status};
  }
  if (kind == "external") {
    const Value* v = horse ? horse->find("_" + logical) : nullptr;
    if (!v) throw FailLoud("INDEX_PROVIDER_MISSING", "指数取込が接続されていない（" + logical + "・02_§9-4）");
    return is_null(*v) ? missing() : RawValue{*v, "ok"};
  }
  const Row* source = nullptr;
  if (is_race_scope(meta_row)) {
    source = &race_row;
  } else if (horse) {
    const std::string& column = meta_row.column;
    if (starts_with(column, "training_")) {
      source = &horse->training;
    } else if (starts_with(column, "prev_") || starts_with(column, "is_stable")) {
      source = horse->prev ? &*horse->prev : nullptr;
    } else {
      source = &horse->values;
    }
  }
  if (!source) return missing();
  const Value* v = find_in(*source, meta_row.column);
  if (!v || is_null(*v)) {
    if (starts_with(meta_row.null_meaning, "value:")) return RawValue{Value(std::string(NONE_TOKEN)), "ok"};
    return missing();
  }
  if (meta_row.sentinel_set.count(text_form(*v))) return missing();
  return RawValue{*v, "ok"};
}

GotValue _get_value(const ColumnMeta& meta, std::string_view logical, const RaceRow& race_row,
                    const HorseRow* horse, LazyBoards& boards, EvalCounters& counters) {
  const ColumnMetaRow& row = row_of(meta, logical);
  RawValue raw = _raw_value(row, race_row, horse, boards, counters);
  if (raw.status != "ok") {
    counters.missing[std::string(logical)] += 1;
    return GotValue{kNull, false, &row};
  }
  return GotValue{std::move(raw.value), true, &row};
}

Truth _leaf_eval(const json& leaf, const ColumnMeta& meta, const RaceRow& race_row, const HorseRow* horse,
                 LazyBoards& boards, EvalCounters& counters, const FilterTransformMaps* filter_tx) {
  const std::string& col = text_of(leaf, "col");
  const std::string& cmp = text_of(leaf, "cmp");
  auto unknown = [&]() -> Truth { throw FailLoud("EVAL_UNKNOWN_CMP", literal(leaf)); };
  if (filter_tx && has_transform(leaf)) {
    const auto map = filter_tx->find(key_of(col, leaf["transform"]));
    if (map == filter_tx->end()) throw ValueError("no transform map for the filter leaf on " + col);
    const auto entry = horse ? tx_entry(map->second, umaban_of(*horse)) : std::nullopt;
    if (!entry) {
      counters.missing[col] += 1;
      return std::nullopt;
    }
    if (cmp == "between") return in_range(Value(*entry), nullptr, leaf["lo"], leaf["hi"], false);
    Scalar v;
    v.kind = Scalar::Kind::Int;
    v.i = mpz_of(*entry);
    if (cmp == "eq") return v == Scalar::of(leaf["value"]);
    if (cmp == "in") {
      for (const auto& x : leaf["values"]) {
        if (Scalar::of(x) == v) return true;
      }
      return false;
    }
    return unknown();
  }
  const GotValue got = _get_value(meta, col, race_row, horse, boards, counters);
  if (!got.ok) return std::nullopt;
  if (cmp == "between") return in_range(got.value, nullptr, leaf["lo"], leaf["hi"], false);
  const Scalar v = Scalar::of(got.value);
  const std::string& col_type = got.row->col_type;
  if (cmp == "eq") {
    const json& operand = leaf["value"];
    if (operand.is_boolean()) return truth_of(got.value) == operand.get<bool>();
    return _norm(v, col_type) == _norm(Scalar::of(operand), col_type);
  }
  if (cmp == "in") return contains(leaf["values"], _norm(v, col_type), col_type);
  return unknown();
}

Truth _tree_eval(const json& node, const ColumnMeta& meta, const RaceRow& race_row, const HorseRow* horse,
                 LazyBoards& boards, EvalCounters& counters, const std::set<std::string, std::less<>>& defer_true,
                 const FilterTransformMaps* filter_tx) {
  if (!node.contains("op")) {
    if (defer_true.count(text_of(node, "col"))) return true;
    return _leaf_eval(node, meta, race_row, horse, boards, counters, filter_tx);
  }
  const std::string& op = text_of(node, "op");
  if (op != "and" && op != "or") throw ValueError("unknown condition op: " + op);
  bool any_true = false, any_false = false, any_null = false;
  // Every child is evaluated, so that its missing values are counted.
  for (const auto& child : node["items"]) {
    const Truth t = _tree_eval(child, meta, race_row, horse, boards, counters, defer_true, filter_tx);
    if (!t) {
      any_null = true;
    } else if (*t) {
      any_true = true;
    } else {
      any_false = true;
    }
  }
  if (op == "and") {
    if (any_false) return false;
    if (any_null) return std::nullopt;
    return true;
  }
  if (any_true) return true;
  if (any_null) return std::nullopt;
  return false;
}

mpz_class _isqrt(const mpz_class& m) {
  if (m < 0) throw ValueError("square root of a negative number");
  if (m == 0) return 0;
  mpz_class x = 1;
  x <<= (mpz_sizeinbase(m.get_mpz_t(), 2) + 1) / 2;
  for (;;) {
    const mpz_class y = (x + m / x) >> 1;
    if (y >= x) return x;
    x = y;
  }
}

TransformMap zscore_of(const std::vector<std::pair<int, std::int64_t>>& values) {
  TransformMap out;
  for (const auto& [h, x] : values) out[h] = std::nullopt;
  const mpz_class n = static_cast<long>(values.size());
  if (values.size() < 2) return out;
  mpz_class S = 0;
  for (const auto& [h, x] : values) S += mpz_of(x);
  std::vector<mpz_class> d;
  mpz_class Q = 0;
  for (const auto& [h, x] : values) {
    d.push_back(n * mpz_of(x) - S);
    Q += d.back() * d.back();
  }
  if (Q == 0) return out;
  for (std::size_t k = 0; k < values.size(); ++k) {
    std::int64_t score = 500;
    if (d[k] != 0) {
      const mpz_class a = abs(d[k]);
      const mpz_class T = 10000 * a * a * n;
      const mpz_class U = _isqrt(4 * T * Q) / Q;
      const bool tie = mpz_odd_p(U.get_mpz_t()) && 4 * T == U * U * Q;
      const mpz_class half_up = (U + 1) / 2;
      const mpz_class delta = d[k] > 0 ? half_up : (tie ? mpz_class(U / 2) : half_up);
      const auto step = common::to_int64(delta);
      if (!step) throw ValueError("deviation score outside int64");
      score = d[k] > 0 ? 500 + *step : 500 - *step;
    }
    out[values[k].first] = score;
  }
  return out;
}

TransformMap _transform_map(const ColumnMetaRow& meta_row, const json& tr, const RaceRow& race_row,
                            const std::vector<const HorseRow*>& horses, LazyBoards& boards, EvalCounters& counters) {
  const std::string kind = text_of(tr, "kind");
  const std::int64_t sign = (kind == "zscore" && text_of(tr, "direction") == "smaller_better") ? -1 : 1;
  TransformMap out;
  std::vector<std::pair<int, std::int64_t>> values;
  for (const HorseRow* horse : horses) {
    const int h = umaban_of(*horse);
    out[h] = std::nullopt;
    const RawValue raw = _raw_value(meta_row, race_row, horse, boards, counters);
    if (raw.status != "ok") continue;
    const std::int64_t x = int_value_of(raw.value, meta_row.logical_name);
    if (sign < 0 && x == INT64_MIN) throw ValueError("value outside the transform's range");
    values.emplace_back(h, sign * x);
  }
  if (kind == "zscore") {
    for (const auto& [h, z] : zscore_of(values)) out[h] = z;
    return out;
  }
  if (kind != "rank") throw ValueError("unknown transform kind: " + kind);
  const bool asc = text_of(tr, "order") == "asc";
  std::stable_sort(values.begin(), values.end(),
                   [asc](const auto& a, const auto& b) { return asc ? a.second < b.second : a.second > b.second; });
  std::int64_t rank = 0;
  for (std::size_t k = 0; k < values.size(); ++k) {
    if (k == 0 || values[k].second != values[k - 1].second) rank = static_cast<std::int64_t>(k) + 1;
    out[values[k].first] = rank;
  }
  return out;
}

std::optional<FilterTransformMaps> _build_filter_transform_maps(const json& filter_elem, const ColumnMeta& meta,
                                                                const RaceRow& race_row,
                                                                const std::vector<const HorseRow*>& horses,
                                                                LazyBoards& boards, EvalCounters& counters) {
  FilterTransformMaps maps;
  bool any = false;
  for (const json* leaf : walk_cond_leaves(filter_elem)) {
    if (!has_transform(*leaf)) continue;
    any = true;
    const std::string col = text_of(*leaf, "col");
    const json& tr = (*leaf)["transform"];
    const TransformKey key = key_of(col, tr);
    if (maps.count(key)) continue;
    maps.emplace(key, _transform_map(row_of(meta, col), tr, race_row, horses, boards, counters));
  }
  if (!any) return std::nullopt;
  return maps;
}

std::optional<ScoreTransformMaps> _build_transform_maps(const json& score_elem, const ColumnMeta& meta,
                                                        const RaceRow& race_row,
                                                        const std::vector<const HorseRow*>& horses,
                                                        LazyBoards& boards, EvalCounters& counters) {
  ScoreTransformMaps maps;
  const json& tables = score_elem["tables"];
  for (std::size_t i = 0; i < tables.size(); ++i) {
    if (!has_transform(tables[i])) continue;
    maps.emplace(i, _transform_map(row_of(meta, text_of(tables[i], "col")), tables[i]["transform"], race_row,
                                   horses, boards, counters));
  }
  if (maps.empty()) return std::nullopt;
  return maps;
}

namespace {

const json& member(const json& node, const char* key) {
  const auto it = node.find(key);
  if (it == node.end()) throw ValueError(std::string("score table without ") + key);
  return *it;
}

const json* member_or_null(const json& node, const char* key) {
  const auto it = node.find(key);
  return it == node.end() ? nullptr : &*it;
}

}  // namespace

ScorePlan::ScorePlan(const json& score_elem, const ColumnMeta& meta) {
  const json& tables = member(score_elem, "tables");
  for (std::size_t i = 0; i < tables.size(); ++i) {
    const json& table = tables[i];
    Table t;
    t.col = &text_of(table, "col");
    t.row = &row_of(meta, *t.col);
    t.missing_as_zero = member(table, "missing_as_zero") == true;
    t.else_points = &member(table, "else_points");
    for (const auto& band : member(table, "bands")) {
      Band b;
      if (band.contains("values")) {
        b.values = &band["values"];
      } else {
        b.lo = &member(band, "lo");
        b.hi = &member(band, "hi");
      }
      b.points = member_or_null(band, "points");
      t.bands.push_back(b);
    }
    tables_.push_back(std::move(t));
  }
}

std::optional<std::int64_t> ScorePlan::score(const RaceRow& race_row, const HorseRow& horse, LazyBoards& boards,
                                             EvalCounters& counters, const ScoreTransformMaps* tx) const {
  std::int64_t total = 0;
  for (std::size_t i = 0; i < tables_.size(); ++i) {
    const Table& table = tables_[i];
    const std::string& col = *table.col;
    const ColumnMetaRow& row = *table.row;
    Value value = kNull;
    bool ok = false;
    const auto map = tx ? tx->find(i) : ScoreTransformMaps::const_iterator{};
    if (tx && map != tx->end()) {
      if (const auto entry = tx_entry(map->second, umaban_of(horse))) {
        value = *entry;
        ok = true;
      } else {
        counters.missing[col] += 1;
      }
    } else {
      // As _get_value, with the row already looked up.
      RawValue raw = _raw_value(row, race_row, &horse, boards, counters);
      ok = raw.status == "ok";
      if (ok) {
        value = std::move(raw.value);
      } else {
        counters.missing[col] += 1;
      }
    }
    if (!ok) {
      if (table.missing_as_zero) {
        counters.zero_filled += 1;
        continue;
      }
      return std::nullopt;
    }
    // The value as a scalar is made only where a band needs it.
    std::optional<Scalar> v, nv;
    const bool plain_int = std::holds_alternative<std::int64_t>(value);
    const json* points = table.else_points;
    for (const Band& band : table.bands) {
      bool match = false;
      if (band.values) {
        if (!v) v = Scalar::of(value);
        if (!nv) nv = _norm(*v, row.col_type);
        for (const auto& x : *band.values) {
          // A boolean band value matches by the truth of the stored value,
          // as a boolean eq condition does (bool columns store 0 and 1).
          match = x.is_boolean() ? truth_of(value) == x.get<bool>() : _norm(Scalar::of(x), row.col_type) == *nv;
          if (match) break;
        }
      } else {
        if (!v && !plain_int) v = Scalar::of(value);
        match = in_range(value, v ? &*v : nullptr, *band.lo, *band.hi, true);
      }
      if (match) {
        if (!band.points) throw ValueError("score band without points");
        points = band.points;
        break;
      }
    }
    if (points->is_number_integer()) {
      // A plain integer (unsigned ones past int64 are left to the general path).
      if (!points->is_number_unsigned() || points->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
        const auto sum = common::checked_add(total, points->get<std::int64_t>());
        if (!sum) throw ValueError("score outside int64");
        total = *sum;
        continue;
      }
    }
    const auto p = int_value(*points);
    const auto pi = p ? common::to_int64(*p) : std::nullopt;
    if (!pi) throw ValueError("band points are not an integer");
    const auto sum = common::checked_add(total, *pi);
    if (!sum) throw ValueError("score outside int64");
    total = *sum;
  }
  return total;
}

std::optional<std::int64_t> _score_of(const json& score_elem, const ColumnMeta& meta, const RaceRow& race_row,
                                      const HorseRow& horse, LazyBoards& boards, EvalCounters& counters,
                                      const ScoreTransformMaps* tx) {
  return ScorePlan(score_elem, meta).score(race_row, horse, boards, counters, tx);
}

}  // namespace trv::engine
