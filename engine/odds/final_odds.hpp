#pragma once
// The final odds stored in odds_final, as boards.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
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

  // The stored rows of one combination: none, exactly one (then in `row`),
  // or several (the whole board then chooses between them).
  enum class Stored { none, one, several };
  Stored read_one(const std::string& race_id, int bet_type, const std::string& combo, FinalOddsRow& row);

  // The race's rows of `bet_type` (0 to 63) for read() to answer with
  // until another race is read: cleared, to be filled in read()'s order by
  // the caller from rows read() gave before.
  std::vector<FinalOddsRow>& keep(const std::string& race_id, int bet_type);

  static const char* const SQL;      // the read, as the rows it visits
  static const char* const ONE_SQL;  // the read of one combination

  struct Scratch;  // what one read collects

 private:
  struct Kept {
    bool filled = false;
    std::vector<FinalOddsRow> rows;
  };
  trv::common::sqlite::Statement stmt_, brief_, one_;
  std::string race_id_;
  std::vector<Kept> kept_;  // by bet type
  Kept other_;              // a bet type outside the kept range
  // The slot of `bet_type` for `race_id` (another race empties them all).
  Kept& slot_for(const std::string& race_id, int bet_type);
  std::unique_ptr<Scratch> scratch_;
};

// The (race id, bet type) pairs of odds_final holding a row that a board
// read cell by cell could take otherwise than the whole board: an "ok" row
// without a positive integer value (which the whole board refuses with
// SUPPLY_OK_NONPOS) or a row whose combination is not stored as text.
// Normally empty; it depends on the database's content alone.
using DoubtfulBoards = std::set<std::pair<std::string, int>>;
DoubtfulBoards doubtful_final_boards(trv::common::sqlite::Connection& conn);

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
  // Only once the database's doubtful boards are known (price_cells); never
  // for win boards, whose rows the entry source has read already.
  std::optional<OddsBoard> race_cells(const std::string& race_id, int bet_type,
                                      const std::vector<std::string>& combos) override;
  // Lets race_cells read cells by themselves outside `doubtful`, which must
  // be this database's and outlive the provider.
  void price_cells(const DoubtfulBoards& doubtful) { doubtful_ = &doubtful; }
  void recycle(OddsBoard&& board) noexcept override;

 private:
  static constexpr std::size_t kSpare = 8;
  OddsCells spare_cells();
  std::unique_ptr<FinalOddsReader> own_;
  FinalOddsReader* reader_;
  std::vector<OddsCells> spare_;  // storage of boards handed back, at most kSpare
  const DoubtfulBoards* doubtful_ = nullptr;
};

// Final-odds boards over a connection of its own (a second read-only
// connection to the race database); closing it closes that connection only.
class FinalOddsHandle : public OddsProvider {
 public:
  // Fails with ValueError when the connection is not open.
  explicit FinalOddsHandle(trv::common::sqlite::Connection conn);
  ~FinalOddsHandle() override;
  OddsBoard race_board(const std::string& race_id, int bet_type) override;
  // Closes the connection once; again does nothing.
  void close();

 private:
  trv::common::sqlite::Connection conn_;
  std::unique_ptr<FinalOddsProvider> provider_;
};

// Value kind of a bet type's boards from final odds.
std::string final_value_kind(int bet_type);

}  // namespace trv::engine
