/*
 * Holds the small text and ratio helpers and the single walk over the document that decides which
 * settlement rows count as decided. Both the per-race totals and the per-bet rows are built on
 * that walk, so they cover the same rows. A race holds index ranges into the document's bet and
 * settlement arrays, and the results carry views and pointers into the document instead of copies.
 */
#include "screens/results/results_rows.hpp"

#include "common/numeric.hpp"
#include "screens/results/model_common.hpp"
#include "screens/shared/builder_core.hpp"

namespace trv::screens::results_model {

using namespace detail;
using results_doc::NO_TEXT;
using results_doc::Race;
using results_doc::SettleStatus;
using results_doc::TextId;

// --- Row helpers ---------------------------------------------------------------

std::string iso_date(std::string_view race_id) {
  if (race_id.size() < 8) return "";
  // Only digits are checked, not the calendar: "20241399" passes and becomes "2024-13-99".
  // Characters after the eighth are ignored.
  for (char c : race_id.substr(0, 8)) {
    if (c < '0' || c > '9') return "";
  }
  return std::string(race_id.substr(0, 4)) + "-" + std::string(race_id.substr(4, 2)) + "-" +
         std::string(race_id.substr(6, 2));
}

std::string combo_display(std::string_view combo) {
  std::string out;
  for (std::size_t i = 0; i < combo.size(); i += 2) {
    if (i > 0) out += '-';
    // substr stops at the end of the text, so an odd length leaves a last piece of one character:
    // "051" gives "05-1".
    out += combo.substr(i, 2);
  }
  return out;
}

std::string yen(std::optional<std::int64_t> value) {
  if (!value) return std::string(DASH);
  return results_lines::grouped(*value) + "円";
}

std::string self_vote_threshold_text() {
  // The constant is in tenths of a percent, so 10 divided by 10 is shown with one decimal as
  // "1.0%".
  return common::format_decimal(common::rational(SELF_VOTE_T_PERCENT_X10, 10), 1) + "%";
}

namespace detail {

std::optional<std::int64_t> ratio_bp(std::int64_t numer, std::optional<std::int64_t> denom) {
  if (!denom || *denom == 0) return std::nullopt;
  // The product is taken in 128 bits, since a numerator above roughly 9.2 × 10^14 would overflow
  // 64 bits when multiplied by 10000.
  const __int128 scaled = static_cast<__int128>(numer) * 10000;
  __int128 q = scaled / *denom;
  // Integer division cuts toward zero, so an inexact negative quotient needs one step down. For -1
  // over 3, -10000 / 3 gives -3333 and becomes -3334, while 1 over 3 stays at 3333.
  if ((scaled % *denom != 0) && ((scaled < 0) != (*denom < 0))) --q;
  return static_cast<std::int64_t>(q);
}

}  // namespace detail

// --- Decided races and bets -----------------------------------------------------

namespace {

// The race's bet row of the mode with this bet type and combination (the
// last such row), or null.
const results_doc::Bet* bet_for(const ResultsDoc& doc, const Race& race, TextId mode, std::int32_t bet_type,
                                TextId combo) {
  const results_doc::Bet* found = nullptr;
  for (std::uint32_t b = race.bets_begin; b < race.bets_end; ++b) {
    const results_doc::Bet& bet = doc.bets[b];
    // The loop runs on after a match, which is what makes the last matching row win.
    if (bet_in_mode(bet, mode) && bet.bet_type == bet_type && bet.combo == combo) found = &bet;
  }
  return found;
}

// Calls `row` for every decided settlement row of the mode, race by race in
// ascending race id (layer-1 races and refunded rows left out), after the
// status check; then `race_done` with the race's index.
template <class Row, class RaceDone>
void walk_decided(const ResultsDoc& doc, std::string_view mode, Row&& row, RaceDone&& race_done) {
  const TextId mode_text = mode_id(doc, mode);
  for (std::uint32_t i : detail::races_in_mode(doc, mode)) {
    const Race& race = doc.races[i];
    if (results_lines::is_layer1(doc, race)) continue;
    for (std::uint32_t k = race.settle_begin; k < race.settle_end; ++k) {
      const results_doc::Settlement& s = doc.settlements[k];
      // Rows of another mode are dropped before the status check, so an unknown status there does
      // not stop this mode. Refunded rows do go through the check.
      if (!row_in_mode(s, mode_text)) continue;
      results_lines::check_status(doc, s, race);
      if (s.status != SettleStatus::refunded) row(i, race, s, mode_text);
    }
    // Called even when the race passed no row to the first callback, so a caller has to track that
    // itself.
    race_done(i, race);
  }
}

}  // namespace

namespace detail {

std::vector<std::uint32_t> races_in_mode(const ResultsDoc& doc, std::string_view mode) {
  results_lines::require_mode(mode);
  const TextId mode_text = mode_id(doc, mode);
  std::vector<std::uint32_t> out;
  out.reserve(doc.races.size());
  // The document's own order is kept without sorting, so ascending race ids depend on doc.races
  // being sorted already.
  for (std::uint32_t i = 0; i < doc.races.size(); ++i) {
    const TextId ledger_mode = doc.races[i].ledger.mode;
    if (ledger_mode == NO_TEXT || ledger_mode == mode_text) out.push_back(i);
  }
  return out;
}

std::vector<DecidedRace> decided_races(const ResultsDoc& doc, std::string_view mode) {
  std::vector<DecidedRace> seq;
  // Both callbacks share this record: the first adds up one race's rows, the second stores the
  // record and clears it.
  DecidedRace rec;
  bool decided = false;
  walk_decided(
      doc, mode,
      [&](std::uint32_t, const Race&, const results_doc::Settlement& s, TextId) {
        decided = true;
        rec.sum_stake += s.stake_yen;
        rec.sum_return += s.return_yen;
        if (s.status == SettleStatus::hit) ++rec.n_hit;
      },
      [&](std::uint32_t i, const Race& race) {
        if (decided) {
          rec.race = i;
          rec.race_id = doc.text(race.race_id);
          if (race.ledger.start_time != NO_TEXT) rec.start_time = doc.text(race.ledger.start_time);
          // Stakes of 100 and 200 with returns of 0 and 540 give a profit of 240.
          rec.profit = rec.sum_return - rec.sum_stake;
          seq.push_back(rec);
        }
        // Without this reset the next race would add to the sums of this one.
        rec = DecidedRace{};
        decided = false;
      });
  return seq;
}

std::vector<DecidedBetRow> decided_bet_rows(const ResultsDoc& doc, std::string_view mode) {
  std::vector<DecidedBetRow> rows;
  walk_decided(
      doc, mode,
      [&](std::uint32_t i, const Race& race, const results_doc::Settlement& s, TextId mode_text) {
        // Each row searches its race's bets for the matching one. The pointer is null when there
        // is none, so readers must test it.
        rows.push_back({i, s.bet_type, doc.text(s.combo), s.stake_yen, s.return_yen,
                        s.status == SettleStatus::hit ? 1 : 0, bet_for(doc, race, mode_text, s.bet_type, s.combo)});
      },
      [](std::uint32_t, const Race&) {});
  return rows;
}

}  // namespace detail

}  // namespace trv::screens::results_model
