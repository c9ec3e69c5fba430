#pragma once
// The performance cache held in memory by the query worker: every runner of
// factor_perf once (race, horse id and number, year, date, the four money
// columns)
// and, per column, every runner's value as the frequency query's value
// expression gives it. A change of the race conditions then counts from
// these arrays the very rows the frequency query would give (value, year,
// seven sums, least and greatest date), without joining the cache in SQL
// again: the same runners, the same groups, the sums checked for overflow
// as SQLite's SUM checks them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/sqlite.hpp"
#include "screens/popup/factor_freq.hpp"

namespace trv::screens::factor {

class RunnerTable {
 public:
  // The rows of runners_sql, in rowid order. FactorStatsError
  // FACTOR_NOT_INTEGER for a number column that holds no integer.
  explicit RunnerTable(common::sqlite::Statement& rows);

  std::size_t size() const { return runners_.size(); }
  // The runners of a race, ascending.
  std::span<const std::uint32_t> race(std::string_view race_id) const;
  std::int64_t umaban(std::size_t runner) const { return runners_[runner].umaban; }
  const std::string& horse_id(std::size_t runner) const { return horse_ids_[runner]; }

  struct Runner {
    std::int64_t year = 0, umaban = 0;
    std::int64_t win_pay = 0, place_pay = 0, w = 0, wpay = 0;
    std::uint32_t date = 0;  // into dates()
  };
  const Runner& at(std::size_t runner) const { return runners_[runner]; }
  // The distinct dates, ascending.
  const std::vector<std::string>& dates() const { return dates_; }

 private:
  std::vector<Runner> runners_;
  std::vector<std::string> horse_ids_;
  std::vector<std::string> dates_;
  std::vector<std::string> races_;       // ascending
  std::vector<std::uint32_t> race_at_;   // races_.size() + 1 offsets into by_race_
  std::vector<std::uint32_t> by_race_;
};

// One column's value per runner, the distinct values apart.
class ColumnValues {
 public:
  static constexpr std::uint32_t NONE = UINT32_MAX;  // null: missing
  // From the rows of values_sql (race id, key, value) as the left join
  // would match them: a runner takes the value of the row with its race id
  // and its horse id (or horse number), texts matching texts and numbers
  // numbers only; a runner without one takes `unmatched`. Two rows for one
  // runner are refused (FactorStatsError FACTOR_CACHE_CHANGED).
  ColumnValues(const RunnerTable& runners, common::sqlite::Statement& rows, bool by_umaban,
               const common::sqlite::Value& unmatched);

  std::uint32_t code(std::size_t runner) const { return codes_[runner]; }
  const common::sqlite::Value& value(std::uint32_t code) const { return distinct_[code]; }

 private:
  std::uint32_t code_of(common::sqlite::Value v);

  std::vector<std::uint32_t> codes_;
  std::vector<common::sqlite::Value> distinct_;
  std::unordered_map<std::int64_t, std::uint32_t> ints_;
  std::unordered_map<std::string, std::uint32_t> seen_;  // the other values by kind and bytes
};

// The runners whose (race id, horse number) is among the rows of pass_rows_sql.
std::vector<bool> pass_mask(const RunnerTable& runners, common::sqlite::Statement& rows);

// The frequency query's rows over the runners of these races (one race per
// row of r1, repeated as often as r1 repeats it), only those of `pass` when
// given, grouped by value and year in no particular order.
std::vector<QueryRow> count_rows(const RunnerTable& runners, const ColumnValues& values,
                                 const std::vector<std::string>& race_rows, const std::vector<bool>* pass = nullptr);

}  // namespace trv::screens::factor
