#pragma once
// The time-series odds archive: what an outside recorder of the odds board
// would have stored for every JRA race, as raw O1 (win, place, bracket
// quinella; data kind "0B41") and O2 (quinella; "0B42") records with their
// announcement moments. The pool fills from the pre-day sale through race
// day, announcements thin away from the start, and the last one, at the
// close, carries the final odds. The series draws from a stream of its own,
// so the delivered records are the same with or without an archive.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "jvlink/offsets.hpp"
#include "tools/jvsim/odds_records.hpp"
#include "tools/jvsim/world.hpp"

namespace trv::jvsim {

inline constexpr const char* kWinDataspec = "0B41";
inline constexpr const char* kQuinellaDataspec = "0B42";

// One announcement of a race's odds.
struct Announcement {
  Day day = 0;        // the race day, or the day before for the pre-day sale
  int minute = 0;     // minute of that day
  char kubun = '1';   // '1' intermediate, '2' final of the pre-day sale
};

// The moments of a race's announcements in time order: four in the pre-day
// sale (the last with data division 2), then on race day every hour, every
// 30 minutes in the last two hours, every 10 in the last hour, every 5 in
// the last half hour and every minute in the last 10, up to the close two
// minutes before the start.
std::vector<Announcement> announcement_times(const RaceSpec& spec);

// The boards of one announcement: the pools filled so far.
struct Observation {
  Announcement at;
  OddsBoards boards;
  PoolTotals totals{};
};

// The whole series of a race, drawn from the archive's stream for `seed`;
// the last observation is the final odds (boards and totals of the pools).
std::vector<Observation> odds_series(const Race& race, std::uint64_t seed);

// "YYYYMMDDJJKKHHRR" and the 12-character key "YYYYMMDDJJRR".
std::string race_id_of(const RaceSpec& spec);
std::string short_key_of(const RaceSpec& spec);

struct ArchiveSummary {
  std::int64_t races = 0;
  std::int64_t fetches = 0;  // fetch_log rows added
  std::int64_t records = 0;  // raw_records rows added
};

// Writes the archive beside the delivered records: every call is passed on
// to `inner` first. The file is created when missing; an existing archive
// gets the new fetches appended (ids and sequence numbers grow). A race key
// that the archive holds already is refused. Nothing is stored unless
// finish() is called.
class ArchiveSink : public Sink {
 public:
  ArchiveSink(const std::filesystem::path& file, const jvlink::Layout& layout, Sink& inner);
  ~ArchiveSink() override;

  void race_day(const World& world, const RaceDay& day) override;
  void local_races(const World& world, Day day, const std::vector<Race>& races) override;
  void workouts(const World& world, Day day, const std::vector<Workout>& list) override;

  // Commits everything written.
  void finish();
  const ArchiveSummary& summary() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Sink& inner_;
};

}  // namespace trv::jvsim
