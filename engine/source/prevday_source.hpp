#pragma once
// The entry source of one target race day read from the master database
// before its races are run, so that operate mode determines bets with the
// very bets_for_race of the back-test.
//
// The day's cards are in the master already; only its official results are
// missing. The source gives those races synthetic (empty) result rows in a
// TEMP race_meta_hr of its own read-only connection, so that the unchanged
// derived views and previous-race resolution treat the day like a settled
// one. The master is never written, and the connection never leaves here.
//
// Built once per day (mostly the previous-race resolution of the day's
// horses); afterwards every answer is one small indexed query or comes from
// memory. When the master changes under it (another data version, or the
// file replaced), every reading operation refuses with PD_GENERATION_CHANGED.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "engine/odds/odds_board.hpp"
#include "engine/source/day_source.hpp"
#include "engine/source/entry_source.hpp"
#include "engine/source/master_days.hpp"
#include "engine/source/prev_resolution.hpp"
#include "engine/source/training_params.hpp"

namespace trv::engine {

// What the operate view shows of the data behind the previous-race values.
struct PrevdayFreshness {
  MasterCoverage coverage;
  MasterStaleness staleness;
  std::string target_date;
  std::vector<std::string> available_dates;  // newest first
  std::vector<std::string> card_race_ids;    // ascending
  std::int64_t n_synth_hr = 0, n_synth_hr_jra = 0;
  bool confirmed_target = false;  // a JRA race, and every JRA race has results
  // The coverage and staleness keys, then the keys above.
  common::ordered_json to_json() const;
};

// The master file's identity as the file system tells it.
struct FileStatusKey {
  std::uint64_t dev = 0, ino = 0;
  std::int64_t size = 0, mtime_ns = 0;
  friend bool operator==(const FileStatusKey&, const FileStatusKey&) = default;
};
std::optional<FileStatusKey> file_status_key(const std::filesystem::path& path);

class PrevDayEntrySource : public DayEntrySource {
 public:
  // Builds everything or raises PrevdayEntryError (or a derivation or SQLite
  // error) with nothing left open. `available_dates` empty: read from the
  // master.
  PrevDayEntrySource(const std::filesystem::path& master_db, const std::string& target_date,
                     std::optional<std::string> today = std::nullopt,
                     std::optional<std::vector<std::string>> available_dates = std::nullopt,
                     const TrainingParams& training_params = {});
  ~PrevDayEntrySource() override;
  PrevDayEntrySource(const PrevDayEntrySource&) = delete;
  PrevDayEntrySource& operator=(const PrevDayEntrySource&) = delete;

  // Closes the connection; again does nothing. No operation may follow.
  void close();

  std::optional<RaceRow> race_row(const std::string& race_id) override;
  bool in_population(const std::string& race_id) override;
  std::vector<HorseRow> entries(const std::string& race_id) override;
  std::set<int> cancel_pre_umaban(const std::string& race_id) override;
  std::set<int> refund_uma_set(const std::string& race_id) override;
  std::optional<std::int64_t> n_starters(const std::string& race_id) override;
  bool selling(const std::string& race_id, int bet_type) override;

  // Horse number to horse name of the race's numbered entries (horses
  // without a name left out).
  std::map<int, std::string> horse_names(const std::string& race_id) override;

  const std::string& target_date() const override { return freshness_.target_date; }
  const std::vector<std::string>& race_ids() const override { return freshness_.card_race_ids; }
  const std::vector<std::string>& available_dates() const override { return freshness_.available_dates; }
  common::json freshness() const override { return common::json(freshness_.to_json()); }

  const std::filesystem::path& master_db() const noexcept { return master_db_; }
  const std::optional<std::string>& today() const noexcept { return today_; }
  const PrevdayFreshness& freshness_record() const noexcept { return freshness_; }
  const PrevStats& prev_stats() const noexcept { return prev_stats_; }

  // PD_GENERATION_CHANGED when the master changed since the build.
  void check_generation();

 private:
  struct Statements;
  void build(const std::string& target_date, const std::optional<std::vector<std::string>>& available_dates,
             const TrainingParams& training_params);
  void check_card(const std::string& target_date);
  bool known_race(const std::string& race_id) const;

  std::filesystem::path master_db_;
  std::optional<std::string> today_;
  PrevdayFreshness freshness_;
  PrevStats prev_stats_;
  common::sqlite::Connection conn_;
  std::int64_t data_version_ = 0;
  std::optional<FileStatusKey> file_key_;
  std::map<std::pair<std::string, std::string>, Row> prev_;  // (race id, horse id)
  std::unique_ptr<Statements> st_;
};

// The odds provider of an application on pre-day data: every board is
// refused with PD_ODDS_REFUSED, never answered with an empty one (on an
// empty board a payout-equalising allocation would quietly split evenly).
class RefusingOddsProvider : public OddsProvider {
 public:
  OddsBoard race_board(const std::string& race_id, int bet_type) override;
};

}  // namespace trv::engine
