#pragma once
// The final odds stored in odds_final, as boards.

#include <map>
#include <string>
#include <vector>

#include "common/sqlite.hpp"
#include "engine/entry_source.hpp"
#include "engine/odds_board.hpp"

namespace trv::engine {

// One combination's stored final odds.
struct FinalOddsRow {
  std::string combo;
  Value odds_low_x10;
  Value status;
  Value popularity;
};

// Reads the odds_final rows of one race and bet type, one per combination
// in combination order. A combination may be stored several times (several
// data divisions and announcement times); the row taken is the one the
// status view takes for a race: the highest data division, then the empty
// announcement time, then the latest one (then the first stored), so equal
// databases give equal boards.
class FinalOddsReader {
 public:
  explicit FinalOddsReader(trv::common::sqlite::Connection& conn);
  std::vector<FinalOddsRow> read(const std::string& race_id, int bet_type);

  static const char* const SQL;

 private:
  trv::common::sqlite::Statement stmt_;
  std::map<int, std::size_t> size_hint_;
};

// Boards from odds_final: provenance final_ref, no as-of time, value kind
// range_low for place (2) and quinella place (5), no degrade flags; the win
// board's popularity from "ok" rows whose stored popularity is an integer
// above 0. Opens and closes nothing.
class FinalOddsProvider : public OddsProvider {
 public:
  explicit FinalOddsProvider(trv::common::sqlite::Connection& conn);
  OddsBoard race_board(const std::string& race_id, int bet_type) override;

 private:
  FinalOddsReader reader_;
};

// Value kind of a bet type's boards from final odds.
std::string final_value_kind(int bet_type);

}  // namespace trv::engine
