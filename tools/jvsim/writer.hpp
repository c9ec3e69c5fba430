#pragma once
// Writes the world as JV-Data records in the folder layout of the simulated
// source (see README.md): delivery units under stored/RACE, stored/SLOP and
// stored/WOOD named by their 14-digit delivery stamps, and race-day slices
// under realtime/YYYYMMDD/HHMM/.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "jvlink/offsets.hpp"
#include "tools/jvsim/world.hpp"

namespace trv::jvsim {

struct WriteSummary {
  std::int64_t files = 0;
  std::int64_t bytes = 0;
  std::map<std::string, std::int64_t> records;  // by record type
};

class Writer : public Sink {
 public:
  // `out` must not exist or be an empty folder.
  Writer(const std::filesystem::path& out, const jvlink::Layout& layout);
  ~Writer() override;

  void race_day(const World& world, const RaceDay& day) override;
  void local_races(const World& world, Day day, const std::vector<Race>& races) override;
  void workouts(const World& world, Day day, const std::vector<Workout>& list) override;

  const WriteSummary& summary() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The output folder's subfolders and file names.
inline constexpr const char* kStoredDir = "stored";
inline constexpr const char* kRealtimeDir = "realtime";
inline constexpr const char* kUnitSuffix = ".jvd";

}  // namespace trv::jvsim
