#pragma once
// The evaluator under bet determination: the value of one catalogue column
// for a race or a horse, three-valued evaluation of the condition trees,
// race-relative ranks and deviation scores, and the band points of the
// score tables. Integers, text and booleans only.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gmpxx.h>

#include "common/json.hpp"
#include "engine/catalog/column_meta.hpp"
#include "engine/source/entry_source.hpp"
#include "engine/odds/lazy_boards.hpp"

namespace trv::engine {

using common::json;

// The value of a column whose null has a meaning of its own.
inline constexpr std::string_view NONE_TOKEN = "(none)";

// Shared by every evaluation of one race and read by the race ledger.
struct EvalCounters {
  std::map<std::string, std::int64_t> missing;                // logical name -> evaluations without a value
  std::set<std::pair<std::string, std::string>> odds_status_keys;  // (combination, status) of non-ok cells
  std::int64_t zero_filled = 0;                               // missing values a table scored as nothing
};

// "ok", "missing", or "odds:" followed by the status of a non-ok cell.
struct RawValue {
  Value value;
  std::string status;
};

// Horse number of a horse row (its umaban as an integer).
int umaban_of(const HorseRow& horse);

// The value of one catalogue column; `horse` is null for a race-scope column.
// Never counts a missing value; only adds to odds_status_keys.
RawValue _raw_value(const ColumnMetaRow& meta_row, const RaceRow& race_row, const HorseRow* horse,
                    LazyBoards& boards, EvalCounters& counters);

struct GotValue {
  Value value;  // null unless ok
  bool ok = false;
  const ColumnMetaRow* row = nullptr;
};
// _raw_value by logical name; a value that cannot be had counts one missing.
GotValue _get_value(const ColumnMeta& meta, std::string_view logical, const RaceRow& race_row,
                    const HorseRow* horse, LazyBoards& boards, EvalCounters& counters);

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
  static Scalar of(const json& v);
  friend bool operator==(const Scalar& a, const Scalar& b);
};
// Order of two scalars (-1, 0, 1): numbers among themselves (exactly),
// texts among themselves by code point; other pairs are a ValueError.
int compare_scalars(const Scalar& a, const Scalar& b);

// Booleans stay; for category and date columns the value becomes its text
// form; every other value stays as it is.
Scalar _norm(const Scalar& value, std::string_view col_type);

// Transform maps: horse number -> transformed value (null: none).
using TransformMap = std::map<int, std::optional<std::int64_t>>;
// (column, kind, order, direction) of a filter leaf's transform.
struct TransformKey {
  std::string column;
  std::string kind;
  std::optional<std::string> order;
  std::optional<std::string> direction;
  friend auto operator<=>(const TransformKey&, const TransformKey&) = default;
};
using FilterTransformMaps = std::map<TransformKey, TransformMap>;
// Score table position -> map.
using ScoreTransformMaps = std::map<std::size_t, TransformMap>;

// true, false, or nullopt (cannot be judged).
using Truth = std::optional<bool>;

Truth _leaf_eval(const json& leaf, const ColumnMeta& meta, const RaceRow& race_row, const HorseRow* horse,
                 LazyBoards& boards, EvalCounters& counters, const FilterTransformMaps* filter_tx = nullptr);
Truth _tree_eval(const json& node, const ColumnMeta& meta, const RaceRow& race_row, const HorseRow* horse,
                 LazyBoards& boards, EvalCounters& counters, const std::set<std::string, std::less<>>& defer_true = {},
                 const FilterTransformMaps* filter_tx = nullptr);

// Exact floor square root of a non-negative integer (0 for 0).
mpz_class _isqrt(const mpz_class& m);

// Race-relative rank or deviation score (tenths, 500 at the mean) of one
// column over the given horses; the caller chooses the denominator set.
TransformMap _transform_map(const ColumnMetaRow& meta_row, const json& tr, const RaceRow& race_row,
                            const std::vector<const HorseRow*>& horses, LazyBoards& boards, EvalCounters& counters);
// The deviation scores of (horse number, value) pairs alone.
TransformMap zscore_of(const std::vector<std::pair<int, std::int64_t>>& values);

std::optional<FilterTransformMaps> _build_filter_transform_maps(const json& filter_elem, const ColumnMeta& meta,
                                                                const RaceRow& race_row,
                                                                const std::vector<const HorseRow*>& horses,
                                                                LazyBoards& boards, EvalCounters& counters);
std::optional<ScoreTransformMaps> _build_transform_maps(const json& score_elem, const ColumnMeta& meta,
                                                        const RaceRow& race_row,
                                                        const std::vector<const HorseRow*>& horses,
                                                        LazyBoards& boards, EvalCounters& counters);

// A score element's tables with their catalogue rows and bands looked up
// once, for scoring many horses by the same rule: score() is _score_of.
// The element must outlive the plan.
class ScorePlan {
 public:
  ScorePlan(const json& score_elem, const ColumnMeta& meta);
  std::optional<std::int64_t> score(const RaceRow& race_row, const HorseRow& horse, LazyBoards& boards,
                                    EvalCounters& counters, const ScoreTransformMaps* tx = nullptr) const;

 private:
  struct Band {
    const json* values = nullptr;  // a list band; else lo and hi
    const json* lo = nullptr;
    const json* hi = nullptr;
    const json* points = nullptr;
  };
  struct Table {
    const std::string* col = nullptr;
    const ColumnMetaRow* row = nullptr;
    bool missing_as_zero = false;
    const json* else_points = nullptr;
    std::vector<Band> bands;
  };
  std::vector<Table> tables_;
};

// The horse's summed band points, or nullopt when it cannot be scored.
std::optional<std::int64_t> _score_of(const json& score_elem, const ColumnMeta& meta, const RaceRow& race_row,
                                      const HorseRow& horse, LazyBoards& boards, EvalCounters& counters,
                                      const ScoreTransformMaps* tx = nullptr);

}  // namespace trv::engine
