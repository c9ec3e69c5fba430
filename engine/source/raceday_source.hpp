#pragma once
// Operate mode on race day: the day's pre-day entry source with the race-day
// snapshot (jvlink/raceday/snapshot.hpp) laid over it, and the snapshot's
// odds as boards. Both live for one application and are then closed;
// nothing of the snapshot is kept between applications.
//
// Overlays (the keys of a row never change, only values):
//   race_row   start_time, henkomae_hasso_jikoku, tenko_code and the two
//              going codes from the snapshot where it has a non-null value;
//              baba_code computed again from the row's own track code
//   entries    ijo_kubun from the snapshot's entries, horse_weight from its
//              weights whose status is "ok"
//   cancel_pre_umaban  from the overlaid entries (ijo_kubun 1 or 3, above
//              horse number 0, minus the refunded ones), so that it always
//              agrees with the rows bet determination cross-checks
// Everything else, and every refusal of the inner source, passes through.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/sqlite.hpp"
#include "engine/odds/odds_board.hpp"
#include "engine/source/day_source.hpp"
#include "jvlink/raceday/snapshot.hpp"

namespace trv::engine {

using jvlink::RacedaySourceError;

class RaceDayEntrySource : public DayEntrySource {
 public:
  // Over `inner`, which stays the caller's (never closed here) and must
  // outlive this source: the product's way, over the operate state's cached
  // pre-day source.
  RaceDayEntrySource(const std::filesystem::path& snapshot_path, DayEntrySource& inner);
  // Over an inner source of its own, closed by close() and the destructor.
  RaceDayEntrySource(const std::filesystem::path& snapshot_path, std::unique_ptr<DayEntrySource> inner);
  ~RaceDayEntrySource() override;
  RaceDayEntrySource(const RaceDayEntrySource&) = delete;
  RaceDayEntrySource& operator=(const RaceDayEntrySource&) = delete;

  std::optional<RaceRow> race_row(const std::string& race_id) override;
  bool in_population(const std::string& race_id) override;
  std::vector<HorseRow> entries(const std::string& race_id) override;
  std::set<int> cancel_pre_umaban(const std::string& race_id) override;
  std::set<int> refund_uma_set(const std::string& race_id) override;
  std::optional<std::int64_t> n_starters(const std::string& race_id) override;
  bool selling(const std::string& race_id, int bet_type) override;
  void finished(const std::string& race_id) override;

  const std::string& target_date() const override;
  const std::vector<std::string>& race_ids() const override;
  const std::vector<std::string>& available_dates() const override;
  std::map<int, std::string> horse_names(const std::string& race_id) override;
  // The inner source's record plus "raceday": fetched_at, asof_time,
  // target_date, n_races, n_entries, n_weights, n_odds (integers or null)
  // and path.
  common::json freshness() const override;

  const std::filesystem::path& snapshot_path() const noexcept { return path_; }
  const std::map<std::string, std::string>& meta() const noexcept { return meta_; }
  // YYYYMMDDhhmm, or empty when the snapshot names none.
  const std::string& asof_time() const noexcept { return asof_time_; }

  // Closes the snapshot only; the inner source stays open for the next
  // application.
  void close_snapshot();
  // Closes the snapshot and the inner source when it is this source's own.
  void close();

 private:
  void open();
  DayEntrySource& inner() const;

  std::filesystem::path path_;
  DayEntrySource* inner_ = nullptr;
  std::unique_ptr<DayEntrySource> owned_;
  common::sqlite::Connection conn_;
  std::map<std::string, std::string> meta_;
  std::string asof_time_;
  std::map<std::string, Row> races_;                              // by race id
  // By (race id, horse number): the abnormality codes, the "ok" weights.
  std::map<std::pair<std::string, std::int64_t>, std::int64_t> ijo_;
  std::map<std::pair<std::string, std::int64_t>, Value> weights_;
};

// The snapshot's odds as boards: provenance "raceday", the snapshot's as-of
// time, range_low for place (2) and quinella place (5). Only win, place,
// quinella and quinella place (1, 2, 4, 5) are read; any other bet type has
// an empty board. An "ok" row gives its cell only with a value above 0, a
// row of another status the cell (null, status), a row without status none.
class SnapshotOddsProvider : public OddsProvider {
 public:
  static constexpr int SUPPORTED[] = {1, 2, 4, 5};

  // Opens a connection of its own.
  SnapshotOddsProvider(const std::filesystem::path& snapshot_path, std::string asof_time);
  // Over `conn`, which stays the caller's.
  SnapshotOddsProvider(common::sqlite::Connection& conn, std::string asof_time,
                       std::string provenance = std::string(PROVENANCE_RACEDAY));
  OddsBoard race_board(const std::string& race_id, int bet_type) override;
  // Closes the connection it opened itself, never one it was given.
  void close();

 private:
  common::sqlite::Connection own_;
  common::sqlite::Connection* conn_;
  std::string asof_time_;
  std::string provenance_;
};

}  // namespace trv::engine
