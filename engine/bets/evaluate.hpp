#pragma once
// The evaluator under bet determination: the value of one catalogue column
// for a race or a horse, three-valued evaluation of the compiled condition
// trees, race-relative ranks and deviation scores, and the band points of
// the score tables. Integers, text and booleans only.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gmpxx.h>

#include "engine/catalog/column_meta.hpp"
#include "engine/rules/compiled_rule.hpp"
#include "engine/source/entry_source.hpp"
#include "engine/odds/lazy_boards.hpp"

namespace trv::engine {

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
RawValue raw_value(const ColumnMetaRow& meta_row, const RaceRow& race_row, const HorseRow* horse, LazyBoards& boards,
                   EvalCounters& counters);
// The same with the column's read plan (read_of(meta_row)) worked out already.
RawValue raw_value(const ColumnMetaRow& meta_row, const ColumnRead& read, const RaceRow& race_row,
                   const HorseRow* horse, LazyBoards& boards, EvalCounters& counters);

struct GotValue {
  Value value;  // null unless ok
  bool ok = false;
};
// raw_value, and a value that cannot be had counts one missing.
GotValue get_value(const ColumnMetaRow& meta_row, const ColumnRead& read, const RaceRow& race_row,
                   const HorseRow* horse, LazyBoards& boards, EvalCounters& counters);

// Transform maps: horse number -> transformed value (null: none).
using TransformMap = std::map<int, std::optional<std::int64_t>>;
// The column and transform of a filter leaf or a score table.
struct TransformKey {
  const ColumnMetaRow* row = nullptr;
  Transform transform;
  friend auto operator<=>(const TransformKey&, const TransformKey&) = default;
};
using TransformMaps = std::map<TransformKey, TransformMap>;

// true, false, or nullopt (cannot be judged).
using Truth = std::optional<bool>;

// `transforms`: the maps of the leaves with a transform (a leaf with one
// reads its column when none are given).
Truth leaf_eval(const CondLeaf& leaf, const RaceRow& race_row, const HorseRow* horse, LazyBoards& boards,
                EvalCounters& counters, const TransformMaps* transforms = nullptr);
// Leaves on a column of `defer_true` are true without a look at the value.
Truth tree_eval(const CondNode& node, const RaceRow& race_row, const HorseRow* horse, LazyBoards& boards,
                EvalCounters& counters, const std::set<std::string, std::less<>>& defer_true = {},
                const TransformMaps* transforms = nullptr);

// Exact floor square root of a non-negative integer (0 for 0).
mpz_class isqrt(const mpz_class& m);

// Race-relative rank or deviation score (tenths, 500 at the mean) of one
// column over the given horses; the caller chooses the denominator set.
TransformMap transform_map(const ColumnMetaRow& meta_row, const Transform& transform, const RaceRow& race_row,
                           const std::vector<const HorseRow*>& horses, LazyBoards& boards, EvalCounters& counters);
// The deviation scores of (horse number, value) pairs alone.
TransformMap zscore_of(const std::vector<std::pair<int, std::int64_t>>& values);

// The distinct (column, transform) pairs of a tree's leaves or of score tables.
std::vector<TransformKey> transform_keys(const CondNode& tree);
std::vector<TransformKey> transform_keys(const ScoreSpec& score);
// One map per key over the given horses; nullopt when there are no keys.
std::optional<TransformMaps> build_transform_maps(const std::vector<TransformKey>& keys, const RaceRow& race_row,
                                                  const std::vector<const HorseRow*>& horses, LazyBoards& boards,
                                                  EvalCounters& counters);

// The horse's summed band points, or nullopt when it cannot be scored. A
// table with a transform reads its map when `transforms` are given.
std::optional<std::int64_t> score_of(const ScoreSpec& score, const RaceRow& race_row, const HorseRow& horse,
                                     LazyBoards& boards, EvalCounters& counters,
                                     const TransformMaps* transforms = nullptr);

}  // namespace trv::engine
