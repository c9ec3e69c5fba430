#pragma once
// The final odds stored in odds_final, as boards.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/sqlite.hpp"
#include "engine/odds/odds_board.hpp"

namespace trv::engine {

// One combination's stored final odds, as the boards read them.
struct FinalOddsRow {
  std::string combo;
  std::optional<std::int64_t> odds_low_x10;  // set when stored as an integer
  std::string status;                        // empty when not stored as text
  std::optional<std::int64_t> popularity;    // set when stored as an integer
};

// Reads the odds_final rows of one race and bet type, one per combination
// in combination order. A combination may be stored several times (several
// data divisions and announcement times); the row taken is the one the
// status view takes for a race: the highest data division, then the empty
// announcement time, then the latest one (then the first stored), so equal
// databases give equal boards. No sort in SQL: the rows are read in key
// order by one aggregate call inside SQLite's own loop (one step per read
// instead of one per row), and the preferred row is chosen here.
//
// The rows of the race read last are kept per bet type, so that a second
// read of the same race and bet type (the cancelled horses, then the win
// board) costs no query. The connection must not change the table meanwhile.
class FinalOddsReader {
 public:
  explicit FinalOddsReader(trv::common::sqlite::Connection& conn);
  ~FinalOddsReader();
  FinalOddsReader(const FinalOddsReader&) = delete;
  FinalOddsReader& operator=(const FinalOddsReader&) = delete;

  // Valid until the next read of another race.
  const std::vector<FinalOddsRow>& read(const std::string& race_id, int bet_type);

  static const char* const SQL;  // the read, as the rows it visits

  struct Scratch;  // what one read collects

 private:
  struct Kept {
    bool filled = false;
    std::vector<FinalOddsRow> rows;
  };
  trv::common::sqlite::Statement stmt_, brief_;
  std::string race_id_;
  std::vector<Kept> kept_;  // by bet type
  Kept other_;              // a bet type outside the kept range
  std::unique_ptr<Scratch> scratch_;
};

// Boards from odds_final: provenance final_ref, no as-of time, value kind
// range_low for place (2) and quinella place (5), no degrade flags; the win
// board's popularity from "ok" rows whose stored popularity is an integer
// above 0. Opens and closes nothing.
class FinalOddsProvider : public OddsProvider {
 public:
  explicit FinalOddsProvider(trv::common::sqlite::Connection& conn);
  // Reads through a reader shared with another user of the same rows.
  explicit FinalOddsProvider(FinalOddsReader& reader);
  OddsBoard race_board(const std::string& race_id, int bet_type) override;
  void recycle(OddsBoard&& board) noexcept override;

 private:
  static constexpr std::size_t kSpare = 8;
  std::unique_ptr<FinalOddsReader> own_;
  FinalOddsReader* reader_;
  std::vector<OddsCells> spare_;  // storage of boards handed back, at most kSpare
};

// Value kind of a bet type's boards from final odds.
std::string final_value_kind(int bet_type);

}  // namespace trv::engine
