/*
 * Builds the detail rows of one mode from the typed document and divides them into pages.
 * detail_rows walks the races of the mode: a race without bets of that mode yields one skip row,
 * any other yields a row per bet in priority order. bet_row joins the bet with its settlement, the
 * flags and the self-vote measure. Texts are compared by id where both come from the document.
 */
#include "screens/results/results_detail_rows.hpp"

#include <algorithm>

#include "screens/results/model_common.hpp"
#include "screens/results/results_rows.hpp"

namespace trv::screens::results_model {

using namespace detail;
using common::ordered_json;
using results_doc::NO_TEXT;
using results_doc::Race;
using results_doc::TextId;

// The ratio is the stake over votes_x100 * 100, so stake > votes_x100 means more than 1%. With 500
// the divisor is 50,000: a stake of 600 is 1.2% and lights the badge, while 500 is exactly 1% and
// does not. Missing or zero votes never light it.
bool self_vote_badge(std::int64_t stake_yen, std::optional<std::int64_t> votes_x100) {
  return votes_x100 && *votes_x100 > 0 && stake_yen > *votes_x100;
}

namespace detail {

std::optional<SelfVote> self_vote(const ResultsDoc& doc, const Race& race, std::int32_t bet_type,
                                  std::string_view combo, std::int64_t stake_yen) {
  if (!doc.has_votes) return std::nullopt;
  const results_doc::Vote* entry = nullptr;
  // There is no break, so the last matching entry wins; the pool search below works the same way.
  for (std::uint32_t v = race.votes_begin; v < race.votes_end; ++v) {
    const results_doc::Vote& vote = doc.votes[v];
    if (vote.bet_type == bet_type && doc.text(vote.combo) == combo) entry = &vote;
  }
  if (entry == nullptr) return std::nullopt;
  SelfVote sv;
  // An entry with missing or zero votes still gives a measure, with a dash for the ratio, which
  // avoids dividing by zero.
  sv.ratio_str = entry->votes_x100 && *entry->votes_x100 != 0
                     ? results_lines::format_percent_ratio(stake_yen, *entry->votes_x100 * 100)
                     : std::string(DASH);
  sv.badge = self_vote_badge(stake_yen, entry->votes_x100);
  const results_doc::Pool* pool = nullptr;
  for (std::uint32_t p = race.pools_begin; p < race.pools_end; ++p) {
    if (doc.pools[p].bet_type == bet_type) pool = &doc.pools[p];
  }
  // A missing refund counts as 0. A total of 1,000,000 with 20,000 refunded gives 980,000 * 100 =
  // 98,000,000 yen. The reader bounds both numbers, so the product fits in 64 bits.
  sv.pool_str = pool != nullptr && pool->total_votes_x100
                    ? yen((*pool->total_votes_x100 - pool->refund_votes_x100.value_or(0)) * 100)
                    : std::string(DASH);
  return sv;
}

}  // namespace detail

ordered_json DetailRow::to_json() const {
  ordered_json out = ordered_json::object();
  out["kind"] = kind;
  out["race_id"] = race_id;
  out["date"] = date;
  out["bet_type"] = opt_json(bet_type);
  out["combo_disp"] = opt_json(combo_disp);
  out["bet_priority"] = opt_json(bet_priority);
  out["stake_yen"] = opt_json(stake_yen);
  out["settle_status"] = opt_json(settle_status);
  out["return_yen"] = opt_json(return_yen);
  out["odds_used_x10"] = opt_json(odds_used_x10);
  out["degrade_flags"] = opt_json(degrade_flags);
  if (self_vote) {
    out["self_vote"] = {{"ratio_str", self_vote->ratio_str}, {"badge", self_vote->badge},
                        {"pool_str", self_vote->pool_str}};
  } else {
    out["self_vote"] = nullptr;
  }
  out["result"] = opt_json(result);
  out["no_candidates_stage"] = opt_json(no_candidates_stage);
  return out;
}

namespace {

// Null means no flags were stored, as distinct from a stored empty text.
std::optional<std::string> ledger_flags_of(const ResultsDoc& doc, const Race& race) {
  if (race.ledger.degrade_flags == NO_TEXT) return std::nullopt;
  return doc.text(race.ledger.degrade_flags);
}

// The one row of a race without bets of the mode.
DetailRow skip_row(const ResultsDoc& doc, const Race& race) {
  // The fields that belong to a bet stay null, which is how a skip row differs besides its kind.
  DetailRow row;
  row.kind = ROW_KIND_SKIP;
  row.race_id = doc.text(race.race_id);
  row.date = iso_date(row.race_id);
  row.degrade_flags = ledger_flags_of(doc, race);
  if (race.ledger.result != NO_TEXT) row.result = doc.text(race.ledger.result);
  // A stage key that is absent and one stored as null both leave the field null.
  if (race.ledger.stage_key == results_doc::StageKey::text) row.no_candidates_stage = doc.text(race.ledger.stage);
  return row;
}

// The race's last settlement row of the mode for the bet, or null.
const results_doc::Settlement* settlement_of(const ResultsDoc& doc, const Race& race, TextId mode_text,
                                             const results_doc::Bet& bet) {
  // The last match wins. Comparing combo ids is enough because the reader gives equal texts one
  // id.
  const results_doc::Settlement* settled = nullptr;
  for (std::uint32_t k = race.settle_begin; k < race.settle_end; ++k) {
    const results_doc::Settlement& s = doc.settlements[k];
    if (row_in_mode(s, mode_text) && s.bet_type == bet.bet_type && s.combo == bet.combo) settled = &s;
  }
  return settled;
}

DetailRow bet_row(const ResultsDoc& doc, const Race& race, TextId mode_text, const results_doc::Bet& bet) {
  DetailRow row;
  row.kind = ROW_KIND_BET;
  row.race_id = doc.text(race.race_id);
  row.date = iso_date(row.race_id);
  row.bet_type = bet.bet_type;
  row.combo_disp = combo_display(doc.text(bet.combo));
  row.bet_priority = bet.bet_priority;
  row.stake_yen = bet.stake_yen;
  // Without a settlement row, status and return stay null rather than becoming 0.
  if (const results_doc::Settlement* settled = settlement_of(doc, race, mode_text, bet)) {
    row.settle_status = doc.text(settled->status_text);
    row.return_yen = settled->return_yen;
  }
  row.odds_used_x10 = bet.odds_used_x10;
  const std::optional<std::string> ledger_flags = ledger_flags_of(doc, race);
  // The race's flags take precedence over the bet's own, but an empty ledger text does not count:
  // with "" there and "x" on the bet, the row gets "x".
  if (ledger_flags && !ledger_flags->empty()) {
    row.degrade_flags = ledger_flags;
  } else if (bet.degrade_flags != NO_TEXT) {
    row.degrade_flags = doc.text(bet.degrade_flags);
  }
  // The stored combination is passed, not its display form, because votes are matched on the
  // stored text.
  row.self_vote = detail::self_vote(doc, race, bet.bet_type, doc.text(bet.combo), bet.stake_yen.value_or(0));
  return row;
}

}  // namespace

std::vector<DetailRow> detail_rows(const ResultsDoc& doc, std::string_view mode) {
  const TextId mode_text = mode_id(doc, mode);
  std::vector<DetailRow> rows;
  std::vector<const results_doc::Bet*> bets;
  for (std::uint32_t i : detail::races_in_mode(doc, mode)) {
    const Race& race = doc.races[i];
    bets.clear();
    for (std::uint32_t b = race.bets_begin; b < race.bets_end; ++b) {
      if (bet_in_mode(doc.bets[b], mode_text)) bets.push_back(&doc.bets[b]);
    }
    if (bets.empty()) {
      rows.push_back(skip_row(doc, race));
      continue;
    }
    // A missing priority counts as 0, so priorities 2, null, 1 come out as null, 1, 2. Equal ones
    // keep the document's order.
    std::stable_sort(bets.begin(), bets.end(), [](const results_doc::Bet* a, const results_doc::Bet* b) {
      return a->bet_priority.value_or(0) < b->bet_priority.value_or(0);
    });
    for (const results_doc::Bet* bet : bets) rows.push_back(bet_row(doc, race, mode_text, *bet));
  }
  return rows;
}

// For 2500 rows and page 3, total is 3499 / 1000 = 3, from is 2000 and to is 2500. With no rows
// the total is still 1 and the range is 0 to 0.
PageSpan page_span(std::size_t n, std::int64_t page_no) {
  const auto count = static_cast<std::int64_t>(n);
  const std::int64_t total = std::max<std::int64_t>(1, (count + PAGE_SIZE - 1) / PAGE_SIZE);
  // Clamped before the multiplication, so a huge or negative page number cannot overflow or give a
  // negative start.
  const std::int64_t at = std::clamp<std::int64_t>(page_no, 1, total);
  const std::int64_t from = (at - 1) * PAGE_SIZE;
  const std::int64_t to = std::min(count, from + PAGE_SIZE);
  return {static_cast<std::size_t>(from), static_cast<std::size_t>(std::max(from, to)), total};
}

// Copies the rows of the page. page_span keeps from <= to <= rows.size(), so both iterators stay
// within the vector.
std::pair<std::vector<DetailRow>, std::int64_t> page(const std::vector<DetailRow>& rows, std::int64_t page_no) {
  const PageSpan span = page_span(rows.size(), page_no);
  const auto begin = rows.begin() + static_cast<std::ptrdiff_t>(span.from);
  return {std::vector<DetailRow>(begin, rows.begin() + static_cast<std::ptrdiff_t>(span.to)), span.total};
}

}  // namespace trv::screens::results_model
