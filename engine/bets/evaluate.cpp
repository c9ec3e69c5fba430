/*
 * Turns a race's stored data into the answers bet determination needs: column values, condition
 * results, race-relative ranks and deviation scores, and point totals. A value is fetched by
 * raw_value, counted by get_value when it cannot be had, then judged by leaf_eval and folded by
 * tree_eval, or turned into points by score_of. Transforms take a separate path: keys are
 * collected from a tree or score tables, build_transform_maps computes one map per key, and the
 * evaluators look horses up there. When maps are passed, they must cover each transform met, or
 * map_for throws. EvalCounters and LazyBoards are shared by these calls, so evaluating also
 * changes the counts.
 */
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

constexpr int kWin = jvlink::TANSHO;
constexpr int kPlace = jvlink::FUKUSHO;
const Value kNull = sq::Null{};

RawValue missing() { return RawValue{kNull, "missing"}; }

// Null, zero, empty text and an empty blob are false. Text is judged by length alone, so the text
// "0" is true.
bool truth_of(const Value& v) {
  if (is_null(v)) return false;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i != 0;
  if (const auto* d = std::get_if<double>(&v)) return *d != 0.0;
  if (const auto* s = std::get_if<std::string>(&v)) return !s->empty();
  return !std::get<sq::Blob>(v).bytes.empty();
}

bool contains(const std::vector<Scalar>& values, const Scalar& v) {
  return std::find(values.begin(), values.end(), v) != values.end();
}

// Throws instead of skipping the horse, so a rank or deviation score is not quietly built on part
// of the values.
std::int64_t int_value_of(const Value& v, std::string_view column) {
  if (auto i = int_of(v)) return *i;
  throw ValueError("transform over a value that is not an integer: " + std::string(column) + "=" + value_literal(v));
}

// lo <= v, and v <= hi (or v < hi when the band is half-open), by the
// integers themselves where the value and the bound are integers.
bool in_range(const Value& value, const Scalar* general, const Bound& lo, const Bound& hi, bool half_open) {
  // Non-null only for a stored integer. Bound::order_of may then decide without making a Scalar;
  // when it gives no answer, or the value is no integer, the comparison falls back to
  // compare_scalars. `general` is a Scalar the caller made already, and null means one is made
  // here.
  const auto* i = std::get_if<std::int64_t>(&value);
  const auto lo_ok = [&] {
    if (i) {
      if (const auto o = lo.order_of(*i)) return *o >= 0;
    }
    return compare_scalars(lo.value(), general ? *general : Scalar::of(value)) <= 0;
  };
  // Only the upper end depends on half_open: 20 lies inside 10 to 20 for a between condition but
  // outside the same pair as a score band.
  const auto hi_ok = [&] {
    if (i) {
      if (const auto o = hi.order_of(*i)) return half_open ? *o < 0 : *o <= 0;
    }
    const int c = compare_scalars(general ? *general : Scalar::of(value), hi.value());
    return half_open ? c < 0 : c <= 0;
  };
  return lo_ok() && hi_ok();
}

// A horse that is not in the map and a horse whose entry is null give the same nullopt, so callers
// treat both as a missing value.
std::optional<std::int64_t> tx_entry(const TransformMap& map, int umaban) {
  auto it = map.find(umaban);
  return it == map.end() ? std::nullopt : it->second;
}

// The map of a column's transform; its absence is the caller's error.
const TransformMap& map_for(const TransformMaps& maps, const ColumnMetaRow* row, const Transform& transform) {
  // The key compares the row by pointer, so the maps must have been built from the same catalogue
  // row objects that the leaves and tables point to.
  const auto it = maps.find(TransformKey{row, transform});
  if (it == maps.end()) throw ValueError("no transform map for " + row->logical_name);
  return it->second;
}

// Walks depth first and keeps the order in which keys are first met. Leaves that share a column
// and transform give one key.
void collect_keys(const CondNode& node, std::vector<TransformKey>& out) {
  if (node.kind != CondNode::Kind::leaf) {
    for (const CondNode& child : node.items) collect_keys(child, out);
    return;
  }
  if (!node.leaf.transform) return;
  const TransformKey key{node.leaf.row, *node.leaf.transform};
  if (std::find(out.begin(), out.end(), key) == out.end()) out.push_back(key);
}

}  // namespace

// The range check comes before the narrowing to int. A row whose number is absent, not an integer
// or outside 0 to 99 throws, because maps and odds combinations are keyed by this number.
int umaban_of(const HorseRow& horse) {
  const Value* v = horse.find("umaban");
  const auto n = v ? int_of(*v) : std::nullopt;
  if (!n || *n < 0 || *n > 99) throw ValueError("horse row without a horse number");
  return static_cast<int>(*n);
}

// Headcount, odds, popularity and external columns are answered inside the switch. The others only
// choose a source row there and share the null, none-token and sentinel handling below it.
RawValue raw_value(const ColumnMetaRow& meta_row, const ColumnRead& read, const RaceRow& race_row,
                   const HorseRow* horse, LazyBoards& boards, EvalCounters& counters) {
  using From = ColumnRead::From;
  const Row* source = nullptr;
  switch (read.from) {
    case From::headcount: {
      const Value* v = race_row.get("_headcount_at_sale");
      return v && !is_null(*v) ? RawValue{*v, "ok"} : missing();
    }
    case From::popularity:
    case From::win_odds:
    case From::place_odds: {
      if (!horse) return missing();
      const std::string combo = canon1(umaban_of(*horse));
      // Popularity comes from the win board's ninki table, not from an odds cell, so a horse
      // absent from it is plainly missing and leaves no odds status behind.
      if (read.from == From::popularity) {
        const auto& ninki = boards.board(kWin).ninki();
        const auto it = ninki.find(combo);
        return it == ninki.end() ? missing() : RawValue{Value(it->second), "ok"};
      }
      const OddsCell cell = boards.board(read.from == From::win_odds ? kWin : kPlace).get(combo);
      if (cell.status == "ok") return RawValue{Value(*cell.odds_x10), "ok"};
      // The keys form a set, so a cell read by several conditions or tables is recorded once per
      // status, unlike the missing counts, which grow with each evaluation.
      counters.odds_status_keys.emplace(combo, cell.status);
      return RawValue{kNull, "odds:" + cell.status};
    }
    case From::external: {
      const Value* v = horse ? horse->find(read.external_key) : nullptr;
      // An absent key means no index was attached for this column and stops the run; a key that is
      // present with a null is an ordinary missing value. A null horse also ends up here.
      if (!v) {
        throw FailLoud("INDEX_PROVIDER_MISSING", "指数取込が接続されていない（" + meta_row.logical_name + "・02_§9-4）");
      }
      return is_null(*v) ? missing() : RawValue{*v, "ok"};
    }
    case From::race: source = &race_row; break;
    case From::training: source = horse ? &horse->training : nullptr; break;
    // A horse without a previous race leaves the source null and returns missing below, before the
    // none token is considered. The token therefore stands only for a null or absent column in a
    // row that exists.
    case From::prev: source = horse && horse->prev ? &*horse->prev : nullptr; break;
    case From::entry: source = horse ? &horse->values : nullptr; break;
  }
  if (!source) return missing();
  const Value* v = source->get(*read.column);
  if (!v || is_null(*v)) {
    // The null becomes a real value with status ok, so conditions can match it and it is not
    // counted as missing.
    if (read.none_token) return RawValue{Value(std::string(NONE_TOKEN)), "ok"};
    return missing();
  }
  if (read.sentinels) {
    // An integer is a sentinel when its decimal text is one.
    if (const auto* i = std::get_if<std::int64_t>(v)) {
      if (std::find(read.sentinel_ints.begin(), read.sentinel_ints.end(), *i) != read.sentinel_ints.end()) return missing();
    } else if (meta_row.sentinel_set.count(text_form(*v))) {
      return missing();
    }
  }
  return RawValue{*v, "ok"};
}

RawValue raw_value(const ColumnMetaRow& meta_row, const RaceRow& race_row, const HorseRow* horse, LazyBoards& boards,
                   EvalCounters& counters) {
  // Works out the read plan on each call. Loops over horses should call read_of once and use the
  // other overload, as transform_map does.
  return raw_value(meta_row, read_of(meta_row), race_row, horse, boards, counters);
}

GotValue get_value(const ColumnMetaRow& meta_row, const ColumnRead& read, const RaceRow& race_row,
                   const HorseRow* horse, LazyBoards& boards, EvalCounters& counters) {
  // Counts per evaluation, not per horse: two leaves on one column that is missing for a horse add
  // two. Sentinels and non-ok odds cells count as well.
  RawValue raw = raw_value(meta_row, read, race_row, horse, boards, counters);
  if (raw.status != "ok") {
    counters.missing[meta_row.logical_name] += 1;
    return GotValue{kNull, false};
  }
  return GotValue{std::move(raw.value), true};
}

Truth leaf_eval(const CondLeaf& leaf, const RaceRow& race_row, const HorseRow* horse, LazyBoards& boards,
                EvalCounters& counters, const TransformMaps* transforms) {
  // A transformed value is an integer rank or score, not a value of the column's type, so it is
  // compared with the leaf's plain values and not with the normalised ones. The missing count is
  // made here because building the maps makes none.
  if (transforms && leaf.transform) {
    const TransformMap& map = map_for(*transforms, leaf.row, *leaf.transform);
    const auto entry = horse ? tx_entry(map, umaban_of(*horse)) : std::nullopt;
    if (!entry) {
      counters.missing[leaf.col] += 1;
      return std::nullopt;
    }
    switch (leaf.cmp) {
      case Cmp::between: return in_range(Value(*entry), nullptr, leaf.lo, leaf.hi, false);
      case Cmp::eq: return Scalar::of_int(*entry) == leaf.value;
      case Cmp::in: return contains(leaf.values, Scalar::of_int(*entry));
    }
  }
  const GotValue got = get_value(*leaf.row, leaf.read, race_row, horse, boards, counters);
  if (!got.ok) return std::nullopt;
  switch (leaf.cmp) {
    case Cmp::between: return in_range(got.value, nullptr, leaf.lo, leaf.hi, false);
    case Cmp::eq:
      // Compared by truth, so a stored 1 equals true without normalising by column type.
      if (leaf.value.kind == Scalar::Kind::Bool) return truth_of(got.value) == leaf.value.b;
      return norm(Scalar::of(got.value), leaf.row->col_type) == leaf.norm_value;
    case Cmp::in: return contains(leaf.norm_values, norm(Scalar::of(got.value), leaf.row->col_type));
  }
  return std::nullopt;
}

// Folds the children in three-valued logic, where nullopt means the tree cannot be judged. The
// caller has to decide what that means for the horse or race.
Truth tree_eval(const CondNode& node, const RaceRow& race_row, const HorseRow* horse, LazyBoards& boards,
                EvalCounters& counters, const std::set<std::string, std::less<>>& defer_true,
                const TransformMaps* transforms) {
  if (node.kind == CondNode::Kind::leaf) {
    // Comes before leaf_eval, so a deferred leaf neither reads its column nor adds to the missing
    // counts.
    if (!defer_true.empty() && defer_true.count(node.leaf.col)) return true;
    return leaf_eval(node.leaf, race_row, horse, boards, counters, transforms);
  }
  bool any_true = false, any_false = false, any_null = false;
  // Every child is evaluated, so that its missing values are counted.
  for (const CondNode& child : node.items) {
    const Truth t = tree_eval(child, race_row, horse, boards, counters, defer_true, transforms);
    if (!t) {
      any_null = true;
    } else if (*t) {
      any_true = true;
    } else {
      any_false = true;
    }
  }
  if (node.kind == CondNode::Kind::all) {
    // A false child settles the node even beside an unknown one: true, unknown, false gives false,
    // while true, unknown gives unknown. An empty `all` node is true.
    if (any_false) return false;
    if (any_null) return std::nullopt;
    return true;
  }
  // The mirror case: one true child outweighs unknown ones, and a node without children is false.
  if (any_true) return true;
  if (any_null) return std::nullopt;
  return false;
}

// Newton's iteration from above. The start is a power of two greater than the root, so the
// estimates fall until one no longer does, and that one is the floor. For 10 (four bits) x starts
// at 4, becomes 3, and the next estimate is 3 again, so 3 is returned.
mpz_class isqrt(const mpz_class& m) {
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

// Computes 500 + 100 * (x - mean) / deviation in whole numbers, with the population deviation
// (divisor n). Values 10 and 20 give S = 30, d = -10 and 10, Q = 200, T = 2000000 and U = 200,
// hence scores 400 and 600.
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
    // Scaling by n keeps the distance from the mean a whole number. GMP integers are used because
    // the squares and products soon exceed 64 bits.
    d.push_back(n * mpz_of(x) - S);
    Q += d.back() * d.back();
  }
  // All values are equal, so there is no spread to divide by; the scores stay null, as they do for
  // fewer than two values.
  if (Q == 0) return out;
  for (std::size_t k = 0; k < values.size(); ++k) {
    std::int64_t score = 500;
    if (d[k] != 0) {
      const mpz_class a = abs(d[k]);
      const mpz_class T = 10000 * a * a * n;
      // U is the floor of twice the exact step. Halving U + 1 then rounds the step to the nearest
      // integer without a fraction.
      const mpz_class U = isqrt(4 * T * Q) / Q;
      // An exact half rounds towards the higher score on both sides of the mean. With a step of
      // 12.5, U is 25: above the mean 512.5 becomes 513, below it 487.5 becomes 488.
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

// Each given horse gets an entry, null at first. Only horses with a value enter the mean or the
// ranking, so missing ones do not shift the others. Reading through raw_value leaves the missing
// counts to the later lookup.
TransformMap transform_map(const ColumnMetaRow& meta_row, const Transform& transform, const RaceRow& race_row,
                           const std::vector<const HorseRow*>& horses, LazyBoards& boards, EvalCounters& counters) {
  const bool zscore = transform.kind == TransformKind::zscore;
  // Negating the values puts small ones above 500. Ranks leave the sign at 1 and take their
  // direction from `ascending`.
  const std::int64_t sign = zscore && transform.smaller_better ? -1 : 1;
  const ColumnRead read = read_of(meta_row);
  TransformMap out;
  std::vector<std::pair<int, std::int64_t>> values;
  for (const HorseRow* horse : horses) {
    const int h = umaban_of(*horse);
    out[h] = std::nullopt;
    const RawValue raw = raw_value(meta_row, read, race_row, horse, boards, counters);
    if (raw.status != "ok") continue;
    const std::int64_t x = int_value_of(raw.value, meta_row.logical_name);
    // The negation below would overflow for this one value.
    if (sign < 0 && x == INT64_MIN) throw ValueError("value outside the transform's range");
    values.emplace_back(h, sign * x);
  }
  if (zscore) {
    for (const auto& [h, z] : zscore_of(values)) out[h] = z;
    return out;
  }
  const bool asc = transform.ascending;
  std::stable_sort(values.begin(), values.end(),
                   [asc](const auto& a, const auto& b) { return asc ? a.second < b.second : a.second > b.second; });
  std::int64_t rank = 0;
  for (std::size_t k = 0; k < values.size(); ++k) {
    // Ties share a rank and the next value skips ahead: 5, 7, 7, 9 ascending rank 1, 2, 2, 4.
    if (k == 0 || values[k].second != values[k - 1].second) rank = static_cast<std::int64_t>(k) + 1;
    out[values[k].first] = rank;
  }
  return out;
}

std::vector<TransformKey> transform_keys(const CondNode& tree) {
  std::vector<TransformKey> out;
  collect_keys(tree, out);
  return out;
}

std::vector<TransformKey> transform_keys(const ScoreSpec& score) {
  std::vector<TransformKey> out;
  for (const ScoreTable& table : score.tables) {
    if (table.transform) out.push_back(TransformKey{table.row, *table.transform});
  }
  return out;
}

std::optional<TransformMaps> build_transform_maps(const std::vector<TransformKey>& keys, const RaceRow& race_row,
                                                  const std::vector<const HorseRow*>& horses, LazyBoards& boards,
                                                  EvalCounters& counters) {
  if (keys.empty()) return std::nullopt;
  TransformMaps maps;
  for (const TransformKey& key : keys) {
    // The score overload of transform_keys adds one key per table without removing repeats, so a
    // repeated key is skipped here before its map is computed again.
    if (maps.count(key)) continue;
    maps.emplace(key, transform_map(*key.row, key.transform, race_row, horses, boards, counters));
  }
  return maps;
}

// Stops at the first table that lacks a value and does not treat it as zero. Later tables are then
// not read, so their missing values are not counted for this horse.
std::optional<std::int64_t> score_of(const ScoreSpec& score, const RaceRow& race_row, const HorseRow& horse,
                                     LazyBoards& boards, EvalCounters& counters, const TransformMaps* transforms) {
  std::int64_t total = 0;
  for (const ScoreTable& table : score.tables) {
    const ColumnMetaRow& row = *table.row;
    Value value = kNull;
    bool ok = false;
    if (transforms && table.transform) {
      if (const auto entry = tx_entry(map_for(*transforms, table.row, *table.transform), umaban_of(horse))) {
        value = *entry;
        ok = true;
      } else {
        counters.missing[table.col] += 1;
      }
    } else {
      GotValue got = get_value(row, table.read, race_row, &horse, boards, counters);
      ok = got.ok;
      value = std::move(got.value);
    }
    if (!ok) {
      if (table.missing_as_zero) {
        // The table adds nothing at all, not even its else_points. The value still counts as
        // missing as well as zero-filled.
        counters.zero_filled += 1;
        continue;
      }
      return std::nullopt;
    }
    // The value as a scalar is made only where a band needs it.
    std::optional<Scalar> v, nv;
    const bool plain_int = std::holds_alternative<std::int64_t>(value);
    // else_points apply to a value that no band matches. Bands are tried in order and the first
    // match wins, so order matters where bands overlap.
    std::int64_t points = table.else_points;
    for (const ScoreBand& band : table.bands) {
      bool match = false;
      if (band.is_set) {
        if (!nv) nv = norm(Scalar::of(value), row.col_type);
        for (const Scalar& x : band.values) {
          // A boolean band value matches by the truth of the stored value,
          // as a boolean eq condition does (bool columns store 0 and 1).
          match = x.kind == Scalar::Kind::Bool ? truth_of(value) == x.b : x == *nv;
          if (match) break;
        }
      } else {
        if (!v && !plain_int) v = Scalar::of(value);
        // Bands exclude their upper bound, so with 0 to 10 and 10 to 20 a value of 10 falls only
        // in the second.
        match = in_range(value, v ? &*v : nullptr, band.lo, band.hi, true);
      }
      if (match) {
        points = band.points;
        break;
      }
    }
    const auto sum = common::checked_add(total, points);
    if (!sum) throw ValueError("score outside int64");
    total = *sum;
  }
  return total;
}

}  // namespace trv::engine
