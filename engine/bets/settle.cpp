/*
 * Settles bets against the stored payouts of their races and returns one row per bet in the order
 * given. For each bet, settle takes the payout board of its race and bet type and the race's
 * refunded horses, then decides between refunded, hit and miss. Boards are checked as they are
 * read, and a contradiction throws, so no partial result is handed out. The reader's prepared
 * statements are shared by its calls and reset around each use.
 */
#include "engine/bets/settle.hpp"

#include <algorithm>

#include "common/numeric.hpp"
#include "engine/base/combos.hpp"
#include "engine/base/fail_loud.hpp"
#include "engine/base/values.hpp"
#include "engine/source/entry_source.hpp"

namespace trv::engine {

namespace sq = trv::common::sqlite;

// Payout rows with their rowids: they are checked in rowid order, so that
// the first refusal met is always the same whatever plan the query takes.
// The order is made here (the loader's rows come in it already), not by a
// sort in SQL.
const char* const SQL_PAYOUT_ROWS =
    "SELECT combo, pay_yen, status, rowid FROM payouts WHERE race_id = ? AND bet_type = ?";
const char* const SQL_PAYOUT_STATUS =
    "SELECT fuseiritsu, tokubarai FROM race_bet_status_hr WHERE race_id = ? AND bet_type = ?";
const char* const SQL_REFUNDED_HORSES = "SELECT number FROM race_refunds WHERE race_id = ? AND refund_kind = 'uma'";

namespace {

std::string bt_text(int bt) { return std::to_string(bt); }

// Matches stored text only: an integer 0 is not the text "0".
bool is_text(const Value& v, std::string_view s) {
  const auto* t = std::get_if<std::string>(&v);
  return t && *t == s;
}

}  // namespace

PayoutReader::PayoutReader(sq::Connection& conn)
    : payouts_(conn.prepare(SQL_PAYOUT_ROWS)),
      status_(conn.prepare(SQL_PAYOUT_STATUS)),
      refunds_(conn.prepare(SQL_REFUNDED_HORSES)) {}

// Refunds are then read through the entry source and not by this reader's own query. Only a
// pointer is kept, so the source must outlive the reader.
PayoutReader::PayoutReader(sq::Connection& conn, EntrySource& refunds_from) : PayoutReader(conn) {
  refunds_from_ = &refunds_from;
}

// Maps each ok combination to its payout per 100 yen. Rows are copied out first, so the statement
// is already reset when a check throws.
PayoutBoard PayoutReader::payout_board(const std::string& race_id, int bet_type) {
  struct Stored {
    Value combo, pay, status;
    std::int64_t rowid;
  };
  std::vector<Stored> rows;
  payouts_.reset();
  payouts_.bind_all(race_id, bet_type);
  while (payouts_.step()) {
    rows.push_back({payouts_.column_value(0), payouts_.column_value(1), payouts_.column_value(2),
                    payouts_.column_int64(3)});
  }
  payouts_.reset();
  const auto by_rowid = [](const Stored& a, const Stored& b) { return a.rowid < b.rowid; };
  if (!std::is_sorted(rows.begin(), rows.end(), by_rowid)) std::sort(rows.begin(), rows.end(), by_rowid);
  PayoutBoard board;
  const bool any = !rows.empty();
  for (const Stored& row : rows) {
    const Value& combo = row.combo;
    const Value& pay = row.pay;
    const Value& status = row.status;
    if (is_text(status, "special_or_void")) {
      throw FailLoud("SETTLE_T12_VOID",
                     "不成立・特払に遭遇（10年実例0＝未知事象として停止）: " + race_id + " bt=" + bt_text(bet_type));
    }
    // Rows with another status are left off the board but still count as present, so a race with
    // only such rows gives an empty board and not the refusal below.
    if (!is_text(status, "ok")) continue;
    const std::string combo_text = text_form(combo);
    // Without this check emplace would keep the first amount and silently drop the second.
    if (board.count(combo_text)) throw FailLoud("SETTLE_COMBO_DUP", "ok行のcombo重複: " + race_id + " " + combo_text);
    const auto amount = int_of(pay);
    // The amount is what 100 yen returns: at least 100 and in steps of 10, so 110 passes while 90
    // and 115 are refused.
    if (!amount || *amount % 10 != 0 || *amount < 100) {
      throw FailLoud("SETTLE_PAY_DOMAIN", "pay_yen域外: " + race_id + " " + combo_text + " " + value_literal(pay));
    }
    // text_form has already made text of the value, so the stored type itself is tested here.
    if (!std::holds_alternative<std::string>(combo)) {
      throw FailLoud("STRUCT_COMBO_FORMAT", "桁数不正: " + value_literal(combo));
    }
    board.emplace(combo_text, *amount);
  }
  if (!any) {
    throw FailLoud("SETTLE_NO_PAYOUT_ROWS",
                   "payoutsに行がない: " + race_id + " bt=" + bt_text(bet_type) + "（母集団外の疑い＝T-11）");
  }
  for (const auto& [combo, pay] : board) assert_combo_format(combo);

  status_.reset();
  status_.bind_all(race_id, bet_type);
  if (!status_.step()) {
    status_.reset();
    throw FailLoud("SETTLE_NO_STATUS_ROW",
                   "race_bet_status_hrに行がない: " + race_id + " bt=" + bt_text(bet_type) + "（母集団外の疑い）");
  }
  const Value fuseiritsu = status_.column_value(0);
  const Value tokubarai = status_.column_value(1);
  status_.reset();
  // Both flags must be the text "0"; a null or a number is refused like a raised flag.
  if (!is_text(fuseiritsu, "0") || !is_text(tokubarai, "0")) {
    throw FailLoud("SETTLE_T12_FLAG", "不成立/特払フラグ: " + race_id + " bt=" + bt_text(bet_type) + " (" +
                                          value_literal(fuseiritsu) + ", " + value_literal(tokubarai) + ")");
  }
  return board;
}

// Either source yields only numbers from 0 to 99, the range of horse numbers. Others are dropped
// without an error.
std::set<int> PayoutReader::refunded_horses(const std::string& race_id) {
  if (refunds_from_ != nullptr) {
    std::set<int> out = refunds_from_->refund_uma_set(race_id);
    std::erase_if(out, [](int n) { return n < 0 || n > 99; });
    return out;
  }
  refunds_.reset();
  refunds_.bind_all(race_id);
  std::set<int> out;
  while (refunds_.step()) {
    if (auto n = int_of(refunds_.column_value(0)); n && *n >= 0 && *n <= 99) out.insert(static_cast<int>(*n));
  }
  refunds_.reset();
  return out;
}

// The caches last for this call only. Boards are keyed by race and bet type, refunds by race
// alone, so many bets on one race read each once.
std::vector<SettlementRow> PayoutReader::settle(const std::vector<BetRow>& bets) {
  std::map<std::pair<std::string, int>, PayoutBoard> boards;
  std::map<std::string, std::set<int>> refunds;
  std::vector<SettlementRow> out;
  out.reserve(bets.size());
  for (const auto& bet : bets) {
    const auto key = std::make_pair(bet.race_id, bet.bet_type);
    auto b = boards.find(key);
    if (b == boards.end()) b = boards.emplace(key, payout_board(bet.race_id, bet.bet_type)).first;
    auto r = refunds.find(bet.race_id);
    if (r == refunds.end()) r = refunds.emplace(bet.race_id, refunded_horses(bet.race_id)).first;

    assert_combo_format(bet.combo);
    // Whole hundreds make the division in the return calculation exact.
    if (bet.stake_yen < 100 || bet.stake_yen % 100 != 0) {
      throw FailLoud("SETTLE_STAKE_DOMAIN",
                     "stake域外: " + bet.race_id + " " + bet.combo + " " + std::to_string(bet.stake_yen));
    }
    bool touches_refund = false;
    for (int h : combo_horses(bet.combo)) touches_refund = touches_refund || r->second.count(h) > 0;
    const auto hit = b->second.find(bet.combo);
    const bool on_board = hit != b->second.end();
    // A refunded horse cannot be part of a paying combination, so the stored data disagree and
    // neither outcome is chosen.
    if (touches_refund && on_board) {
      throw FailLoud("SETTLE_REFUND_HIT_CONTRADICTION",
                     "返還絡み組がok行に実在: " + bet.race_id + " " + bet.combo + "（凍結表の反例）");
    }
    SettlementRow row{bet.race_id, bet.rule_hash, bet.mode, bet.bet_type, bet.combo, bet.stake_yen, "miss", 0};
    if (touches_refund) {
      row.settle_status = "refunded";
      row.return_yen = bet.stake_yen;
    } else if (on_board) {
      row.settle_status = "hit";
      // The payout is per 100 yen: 350 on a stake of 300 returns 350 * 3 = 1050. The
      // multiplication is checked for overflow.
      const auto ret = common::checked_mul(hit->second, bet.stake_yen / 100);
      if (!ret) throw common::ValueError("return outside int64: " + bet.race_id + " " + bet.combo);
      row.return_yen = *ret;
    }
    out.push_back(std::move(row));
  }
  return out;
}

// Prepares all three statements for a single board. Code that reads many races should keep one
// PayoutReader.
PayoutBoard load_payout_board(sq::Connection& conn, const std::string& race_id, int bet_type_int) {
  return PayoutReader(conn).payout_board(race_id, bet_type_int);
}

std::vector<SettlementRow> settle_bets(sq::Connection& conn, const std::vector<BetRow>& bets) {
  return PayoutReader(conn).settle(bets);
}

}  // namespace trv::engine
