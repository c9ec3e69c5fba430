#pragma once
// The typed form of a compiled rule: what the compiler checked, handed on
// as enums, numbers and resolved catalogue rows, so that bet determination,
// evaluation, allocation and the reports read it without going back to the
// JSON. The canonical elements stay beside it for the rule hash and the
// documents.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmpxx.h>

#include "common/json.hpp"
#include "engine/base/row.hpp"
#include "engine/catalog/column_meta.hpp"
#include "jvlink/bet_types.hpp"

namespace trv::engine {

// A value in comparison form. Integers of any size, text, booleans, reals
// and null; stored values and rule operands meet here.
struct Scalar {
  enum class Kind { Null, Bool, Int, Real, Text };
  Kind kind = Kind::Null;
  bool b = false;
  mpz_class i;
  double r = 0.0;
  std::string t;

  static Scalar of(const Value& v);
  // ValueError for an array or an object.
  static Scalar of(const common::json& v);
  static Scalar of_int(std::int64_t v);
  friend bool operator==(const Scalar& a, const Scalar& b);
};
// Order of two scalars (-1, 0, 1): numbers among themselves (exactly),
// texts among themselves by code point; other pairs are a ValueError.
int compare_scalars(const Scalar& a, const Scalar& b);
// Booleans stay; for category and date columns the value becomes its text
// form; every other value stays as it is.
Scalar norm(const Scalar& value, std::string_view col_type);

// A bound of a range comparison, with its order against a stored integer
// worked out without building numbers.
class Bound {
 public:
  Bound() = default;
  explicit Bound(Scalar value);
  const Scalar& value() const { return value_; }
  // Order (-1, 0, 1) of `v` against the bound when the bound is an
  // integer (of any size); nullopt otherwise.
  std::optional<int> order_of(std::int64_t v) const;

 private:
  Scalar value_;
  std::optional<std::int64_t> small_;  // the integer bound when it fits
};

enum class RuleBetType { tansho = jvlink::TANSHO, fukusho = jvlink::FUKUSHO, umaren = jvlink::UMAREN, wide = jvlink::WIDE };
enum class Construction { point, nagashi, box };
enum class RankForm { top_n, axis_partners };
enum class RankKeyKind { score, column };
enum class AllocMode { equal, equal_payout, fixed_amount };
// How equal_payout weights a budget by the odds.
enum class AllocDirection { inverse, proportional };
enum class Cmp { between, eq, in };
enum class TransformKind { rank, zscore };

// The bet-type code (jvlink's) and the name rules write.
inline int code_of(RuleBetType t) { return static_cast<int>(t); }
std::string_view name_of(RuleBetType t);
std::string_view name_of(AllocMode m);

// A race-relative transform: a rank (descending unless `ascending`) or a
// deviation score (of the negated values when `smaller_better`).
struct Transform {
  TransformKind kind = TransformKind::rank;
  bool ascending = false;
  bool smaller_better = false;
  friend auto operator<=>(const Transform&, const Transform&) = default;
};

// Where a catalogue column's value is read and what makes it missing,
// worked out once from its row instead of at every value read.
struct ColumnRead {
  enum class From { headcount, popularity, win_odds, place_odds, external, race, training, prev, entry };
  From from = From::entry;
  const std::string* column = nullptr;  // the row's column name (race, training, prev, entry)
  std::string external_key;             // "_" and the logical name (external)
  bool none_token = false;              // a null reads as NONE_TOKEN
  bool sentinels = false;               // the row has sentinel values
  std::vector<std::int64_t> sentinel_ints;  // those an integer's decimal text equals
};
ColumnRead read_of(const ColumnMetaRow& row);

// One comparison of a condition tree, its column resolved.
struct CondLeaf {
  std::string col;
  const ColumnMetaRow* row = nullptr;
  ColumnRead read;
  Cmp cmp = Cmp::eq;
  Bound lo, hi;                      // between
  Scalar value;                      // eq, as written
  Scalar norm_value;                 // eq, in the column's comparison form
  std::vector<Scalar> values;        // in, as written
  std::vector<Scalar> norm_values;   // in, in the column's comparison form
  std::optional<Transform> transform;
};

struct CondNode {
  enum class Kind { all, any, leaf };  // and, or, a comparison
  Kind kind = Kind::all;
  std::vector<CondNode> items;
  CondLeaf leaf;
};

// A band of a score table: a set of values, or the range [lo, hi).
struct ScoreBand {
  bool is_set = false;
  std::vector<Scalar> values;  // booleans as they are, others in comparison form
  Bound lo, hi;
  std::int64_t points = 0;
};

struct ScoreTable {
  std::string col;
  const ColumnMetaRow* row = nullptr;
  ColumnRead read;
  bool missing_as_zero = false;
  std::int64_t else_points = 0;
  std::optional<Transform> transform;
  std::vector<ScoreBand> bands;
};

struct ScoreSpec {
  std::vector<ScoreTable> tables;
  std::optional<std::int64_t> threshold;
};

struct RankKey {
  RankKeyKind kind = RankKeyKind::score;
  std::string col;  // column keys
  const ColumnMetaRow* row = nullptr;
  ColumnRead read;
  bool invert = false;
  std::optional<bool> larger_better;  // the direction written in the key
};

struct RankSpec {
  RankForm form = RankForm::top_n;
  std::int64_t n_top = 0;       // top_n
  std::int64_t m_partners = 0;  // axis_partners
  RankKey key;
  std::optional<RankKey> tiebreak;
};

struct ConstructionSpec {
  RuleBetType bet_type = RuleBetType::tansho;
  Construction construction = Construction::point;
  std::int64_t U = 0;
};

// Amounts in yen, exact as the rule wrote them.
struct AllocationSpec {
  AllocMode mode = AllocMode::equal;
  std::optional<mpz_class> budget;  // B
  std::optional<mpz_class> payout;  // P, equal_payout
  std::optional<mpz_class> fixed;   // fixed_amount
  AllocDirection direction = AllocDirection::inverse;
};

struct HoldOut {
  std::int64_t holdout_pct = 0;
  std::optional<std::string> exclude;  // half_year, one_year
  int exclude_months = 0;
};

// The typed form of canonical elements that the compiler has checked. It
// converts without checking again: what it cannot represent is an error
// (an unknown comparison FailLoud EVAL_UNKNOWN_CMP, any other ValueError).
// The rows point into `meta`.
CondNode cond_tree_of(const common::json& tree, const ColumnMeta& meta);
// The "transform" of a leaf or score table in plain form; none when null.
std::optional<Transform> transform_of(const common::json& node);
ScoreSpec score_spec_of(const common::json& score, const ColumnMeta& meta);

}  // namespace trv::engine
