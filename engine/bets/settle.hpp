#pragma once
// Settlement: a bet is a hit only when its combination is among the official
// payout combinations stored for the race and bet type, and refunded only
// when it involves a refunded horse. Any inconsistency in the payout data
// stops with FailLoud SETTLE_*.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/sqlite.hpp"
#include "engine/bets/ledger.hpp"

namespace trv::engine {

// Combination text to the payout per 100 yen, from the "ok" rows only.
using PayoutBoard = std::map<std::string, std::int64_t, std::less<>>;

// Reads payouts through statements prepared once on the connection and
// reused for every race.
class EntrySource;

class PayoutReader {
 public:
  explicit PayoutReader(common::sqlite::Connection& conn);
  // The refunded horses are then the entry source's, which reads the same
  // database and has been asked for the race already (no second read).
  PayoutReader(common::sqlite::Connection& conn, EntrySource& refunds_from);

  PayoutBoard payout_board(const std::string& race_id, int bet_type);
  std::set<int> refunded_horses(const std::string& race_id);
  // Settlement rows of `bets`, in the same order.
  std::vector<SettlementRow> settle(const std::vector<BetRow>& bets);

 private:
  common::sqlite::Statement payouts_;
  common::sqlite::Statement status_;
  common::sqlite::Statement refunds_;
  EntrySource* refunds_from_ = nullptr;
};

PayoutBoard load_payout_board(common::sqlite::Connection& conn, const std::string& race_id, int bet_type_int);
std::vector<SettlementRow> settle_bets(common::sqlite::Connection& conn, const std::vector<BetRow>& bets);

// The statements, for query-plan checks.
extern const char* const SQL_PAYOUT_ROWS;
extern const char* const SQL_PAYOUT_STATUS;
extern const char* const SQL_REFUNDED_HORSES;

}  // namespace trv::engine
