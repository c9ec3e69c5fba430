#pragma once
// How bet determination sees one race: seven questions about the race and
// its horses. The back-test answers them from the race database; operate
// mode answers them from its pre-day and race-day data.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite.hpp"
#include "engine/base/row.hpp"

namespace trv::engine {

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

// The refunded horse numbers of a race: a statement prepared from
// REFUND_UMA_SQL, bound to the race, read by read_refund_uma_set (which
// refuses a number that is not an integer). Every source that reads the
// refunds of a settled race reads them so.
inline constexpr const char* REFUND_UMA_SQL = "SELECT number FROM race_refunds WHERE race_id = ? AND refund_kind = 'uma'";
std::set<int> read_refund_uma_set(trv::common::sqlite::Statement& st, const std::string& race_id);

class TrainingLastReader;
class FinalOddsReader;
class RowCache;

// Rows of a period read once, before anything needs them: what the
// gatekeeper's period figures are counted from.
class PeriodRows {
 public:
  virtual ~PeriodRows() = default;
  // Calls `visit` with the values of `columns`, in that order, for every
  // row of `view` of every race read ahead; false, having visited nothing,
  // when that view or one of the columns was not read ahead.
  virtual bool visit(std::string_view view, const std::vector<std::string>& columns,
                     const std::function<void(const std::vector<const Value*>&)>& visit) const = 0;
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
  // The run is done with the race: what was kept for it may go.
  virtual void finished(const std::string& race_id) { (void)race_id; }
};

// The columns a run reads of the race row, of an entry and of a
// previous-race row; the others need not be read at all.
struct EntryColumns {
  std::vector<std::string> race, entry, prev;
  // The bet type whose on-sale flag the race row's read also answers.
  std::optional<int> on_sale_bet_type;
};

// The entry source of a back-test, over a read-only connection to the race
// database that already holds races_v, entries_v, prev_resolution and, when
// workouts are wanted, the two last-workout views. Every statement is
// prepared once here and reused for each race; each is an index lookup.
//
// read_ahead() reads the entry and previous-race rows of a whole period in
// one go, kept packed per race: the gatekeeper counts its period figures
// from them, and entries() then takes each race's rows from there instead
// of reading them again, until finished() lets them go.
class BacktestEntrySource : public EntrySource, public PeriodRows {
 public:
  // Workouts are attached only when `with_training` is true and both
  // last-workout views exist. With `only`, the rows hold just those of its
  // columns that the views have (every other name then reads as absent).
  explicit BacktestEntrySource(trv::common::sqlite::Connection& conn, bool with_training = true,
                               const std::optional<EntryColumns>& only = std::nullopt);
  ~BacktestEntrySource() override;

  std::optional<RaceRow> race_row(const std::string& race_id) override;
  bool in_population(const std::string& race_id) override;
  std::vector<HorseRow> entries(const std::string& race_id) override;
  std::set<int> cancel_pre_umaban(const std::string& race_id) override;
  std::set<int> refund_uma_set(const std::string& race_id) override;
  std::optional<std::int64_t> n_starters(const std::string& race_id) override;
  bool selling(const std::string& race_id, int bet_type) override;
  void finished(const std::string& race_id) override;

  // Reads the entry and previous-race rows of `race_ids` (in any order),
  // from the row cache for the races it holds.
  void read_ahead(const std::vector<std::string>& race_ids);

  // The row cache's groups per race: the entry rows and the previous-race
  // rows, packed as read_ahead keeps them, the win odds rows as the
  // final-odds reader gives them, and the race row with the answers read
  // along with it.
  static constexpr std::uint32_t kGroupEntries = 0, kGroupPrev = 1, kGroupWin = 2, kGroupRace = 3, kRowGroups = 4;
  // Appends the race's rows of one group, packed, to `out`; their number.
  std::uint32_t pack_rows(const std::string& race_id, std::uint32_t group, std::string& out);
  // The text a row cache of this source's rows is keyed by: equal texts
  // read equal rows from one database.
  std::string row_cache_key() const;
  // Later read_ahead calls take the races `cache` holds from it (a cache
  // keyed by row_cache_key() of this database); it must outlive the
  // source's reads. Null reads every race from the database.
  void use_row_cache(const RowCache* cache);
  // Views "entries_v" and "prev_resolution", over the columns this source reads.
  bool visit(std::string_view view, const std::vector<std::string>& columns,
             const std::function<void(const std::vector<const Value*>&)>& visit) const override;

  bool training_attached() const noexcept { return training_ != nullptr; }
  // The final-odds reader of cancel_pre_umaban, for a board provider over the
  // same connection to share (the win rows are then read once per race).
  FinalOddsReader& final_odds();
  const std::vector<std::string>& entry_columns() const noexcept { return entry_columns_; }
  const std::vector<std::string>& race_columns() const noexcept { return race_columns_; }
  const std::vector<std::string>& prev_columns() const noexcept { return prev_columns_; }

  // The SQL of the per-race statements (the query-plan test reads them).
  static const std::vector<std::string>& per_race_sql();

 private:
  struct Statements;
  // The answers the race statement gave with the race row read last.
  struct Known {
    std::string race_id;
    bool in_population = false;
    std::optional<std::int64_t> n_starters;
    bool on_sale = false;  // of on_sale_type_
  };
  struct Packed;
  // The race's entry and previous-race rows from the row cache into `out`;
  // false when it holds none for the race.
  bool map_rows(const std::string& race_id, Packed& out) const;
  // The race row from its packed form (the race statement's columns).
  std::optional<RaceRow> race_row_of(const std::string& race_id, std::string_view packed, std::uint32_t rows);
  // The read-ahead rows of a race, or nullptr.
  const Packed* ahead(const std::string& race_id) const;
  std::vector<std::string> entry_columns_, race_columns_, prev_columns_;
  std::vector<std::pair<std::string, std::unique_ptr<Packed>>> ahead_;  // by race id
  std::optional<Known> known_;
  std::optional<int> on_sale_type_;
  // The refunded horses of the race read last.
  bool refunds_known_ = false;
  std::string refunds_race_;
  std::set<int> refunds_;
  std::unique_ptr<Statements> st_;
  std::unique_ptr<TrainingLastReader> training_;
  const RowCache* row_cache_ = nullptr;
};

}  // namespace trv::engine
