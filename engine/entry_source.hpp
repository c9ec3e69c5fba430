#pragma once
// How bet determination sees one race: seven questions about the race and
// its horses. The back-test answers them from the race database; operate
// mode answers them from its pre-day and race-day data.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite.hpp"

namespace trv::engine {

// A stored value with its SQLite storage class ("7" is not 7, 57.0 is not 57).
using Value = trv::common::sqlite::Value;

// Column name to value. Lookups accept string_view.
using Row = std::map<std::string, Value, std::less<>>;

// The race row: the columns of races_v for the race. Bet determination adds
// "_headcount_at_sale" to its own copy.
using RaceRow = Row;

// One entry of a race.
struct HorseRow {
  // The columns of entries_v by name (at least umaban, horse_id, ijo_kubun).
  // Bet determination adds an external index value under "_" followed by the
  // column's logical name (thousandths as an integer, or null).
  Row values;
  // The horse's prev_resolution row; nullopt when the table has none.
  std::optional<Row> prev;
  // The last-workout columns by view column name; empty when workouts are
  // not attached or the horse has no chosen workout (every workout column
  // then reads as missing).
  Row training;

  // The value of a column of `values`; nullptr when absent.
  const Value* find(std::string_view column) const;
};

class EntrySource {
 public:
  virtual ~EntrySource() = default;

  // The race row, or nullopt when the race is unknown.
  virtual std::optional<RaceRow> race_row(const std::string& race_id) = 0;
  // True when the race belongs to the population.
  virtual bool in_population(const std::string& race_id) = 0;
  // Every entry of the race, withdrawn ones included, in ascending horse
  // number. Each call returns fresh rows that the caller may extend.
  virtual std::vector<HorseRow> entries(const std::string& race_id) = 0;
  // Horse numbers cancelled before the sale.
  virtual std::set<int> cancel_pre_umaban(const std::string& race_id) = 0;
  // Horse numbers whose bets are refunded.
  virtual std::set<int> refund_uma_set(const std::string& race_id) = 0;
  // The number of starters, or nullopt when unknown.
  virtual std::optional<std::int64_t> n_starters(const std::string& race_id) = 0;
  // True when the bet type was on sale for the race.
  virtual bool selling(const std::string& race_id, int bet_type) = 0;
};

}  // namespace trv::engine
