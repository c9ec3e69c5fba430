#pragma once
// The race key places shared by every race record, and the O1, O2 and O3
// odds records of one race at one announcement: the writer's final odds and
// race-day slices and the time-series archive build them the same way.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/jvsim/encoder.hpp"
#include "tools/jvsim/world.hpp"

namespace trv::jvsim {

// Places of the race key, common to every race record.
struct KeyPlaces {
  Place nen, gappi, jo, kai, nichime, race;
  KeyPlaces() = default;
  KeyPlaces(const RecordType& t, const char* kai_name, const char* nichime_name);
  void put(RecordBuffer& b, const RaceSpec& s) const;
};

// Odds boards of bet types 1..5 (index 0 unused) and their pool totals.
using OddsBoards = std::array<std::vector<OddsCell>, 6>;
using PoolTotals = std::array<std::int64_t, 6>;

class OddsRecords {
 public:
  explicit OddsRecords(const jvlink::Layout& layout);
  // Appends one O1 (win, place, bracket quinella), O2 (quinella) and O3
  // (quinella place) record to `to1`, `to2` and `to3` (which may be one
  // string): data division `kubun`, made on `made`, announced at `happyo`
  // (MMDDhhmm).
  void put(std::string& to1, std::string& to2, std::string& to3, const Race& race, Day made, const char* kubun,
           const std::string& happyo, const OddsBoards& boards, const PoolTotals& totals) const;
  // One record of the three: `kind` 1 (O1), 2 (O2) or 3 (O3).
  void put_one(std::string& to, int kind, const Race& race, Day made, const char* kubun, const std::string& happyo,
               const OddsBoards& boards, const PoolTotals& totals) const;

 private:
  void put_cell(RecordBuffer& b, int bt, int c, const OddsCell& cell) const;

  RecordType o1_, o2_, o3_;
  KeyPlaces key_[4];
  Place kubun_[4], make_[4], happyo_[4], toroku_[4], shusso_[4], o1_chakubarai_;
  ChildRef flag_[4], total_[4];
  ChildRef combo_[6], low_[6], high_[6], ninki_[6];
};

}  // namespace trv::jvsim
