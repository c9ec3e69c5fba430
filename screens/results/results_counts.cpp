/*
 * Derives the counts and the warm-up note of the results screen from the loaded document. The
 * functions that take a mode walk races_in_mode and add up ledger or bet data, each in its own
 * pass and with no shared state. Where the source itself may be absent, the result is nullopt,
 * which stays distinct from a count of zero.
 */
#include "screens/results/results_counts.hpp"

#include <algorithm>

#include "screens/results/model_common.hpp"
#include "screens/results/results_detail_rows.hpp"
#include "screens/results/results_rows.hpp"

namespace trv::screens::results_model {

using namespace detail;
using results_doc::NO_TEXT;
using results_doc::Race;
using results_doc::TextId;

namespace detail {

// The linear search keeps results in order of first appearance. A race without a result is counted
// under "None".
std::vector<std::pair<std::string, std::int64_t>> skip_breakdown(const ResultsDoc& doc, std::string_view mode) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (std::uint32_t i : races_in_mode(doc, mode)) {
    const Race& race = doc.races[i];
    const std::string result = race.ledger.result == NO_TEXT ? "None" : doc.text(race.ledger.result);
    if (result == "bets") continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == result; });
    if (it == out.end()) {
      out.emplace_back(result, 1);
    } else {
      ++it->second;
    }
  }
  return out;
}

SkipSplit skip_split(const ResultsDoc& doc, std::string_view mode) {
  SkipSplit split;
  for (std::uint32_t i : races_in_mode(doc, mode)) {
    const Race& race = doc.races[i];
    const std::string_view result = doc.text(race.ledger.result);
    // Results outside SKIP_RESULTS enter neither side, so the two sums can fall short of the
    // skip_breakdown total.
    if (race.ledger.result == NO_TEXT ||
        std::find(SKIP_RESULTS.begin(), SKIP_RESULTS.end(), result) == SKIP_RESULTS.end()) {
      continue;
    }
    // One odds status entry is enough, whatever its key or count.
    const bool odds_failed = race.ledger.odds_status_end > race.ledger.odds_status_begin;
    // All four conditions must hold; a "no_candidates" race with stage "filter" counts as rule
    // even if it has odds status entries.
    const bool data = result == "no_candidates" && race.ledger.stage_key == results_doc::StageKey::text &&
                      odds_failed && doc.text(race.ledger.stage) != "filter";
    ++(data ? split.data : split.rule);
  }
  return split;
}

std::int64_t cancel_post_count(const ResultsDoc& doc, std::string_view mode) {
  std::int64_t sum = 0;
  for (std::uint32_t i : races_in_mode(doc, mode)) {
    const results_doc::Ledger& l = doc.races[i].ledger;
    for (std::uint32_t k = l.odds_status_begin; k < l.odds_status_end; ++k) {
      // Adds the recorded counts, not the number of entries: 2 and 3 give 5.
      if (doc.text(doc.odds_status[k].key) == "cancel_post") sum += doc.odds_status[k].count;
    }
  }
  return sum;
}

std::int64_t zero_filled_count(const ResultsDoc& doc, std::string_view mode) {
  std::int64_t sum = 0;
  for (std::uint32_t i : races_in_mode(doc, mode)) sum += doc.races[i].ledger.zero_filled_count;
  return sum;
}

std::vector<std::pair<std::string_view, std::int64_t>> cut_breakdown(const ResultsDoc& doc, std::string_view mode) {
  // The slots follow the order of CUT_KEYS, so the two must change together. Sums of 0 are
  // returned as well.
  std::array<std::int64_t, 4> sums{};
  for (std::uint32_t i : races_in_mode(doc, mode)) {
    const results_doc::Ledger& l = doc.races[i].ledger;
    sums[0] += l.dropped_by_U;
    sums[1] += l.dropped_by_budget;
    sums[2] += l.short_picks;
    sums[3] += l.short_partners;
  }
  std::vector<std::pair<std::string_view, std::int64_t>> out;
  for (std::size_t k = 0; k < CUT_KEYS.size(); ++k) out.emplace_back(CUT_KEYS[k], sums[k]);
  return out;
}

std::optional<std::int64_t> gate_warning_count(const ResultsDoc& doc) {
  // A report without warnings gives 0, not nullopt.
  if (!doc.has_gate_report || !doc.gate.present) return std::nullopt;
  return static_cast<std::int64_t>(doc.gate.warnings.size());
}

std::optional<std::int64_t> lit_badge_count(const ResultsDoc& doc, std::string_view mode) {
  if (!doc.has_votes) return std::nullopt;
  const TextId mode_text = mode_id(doc, mode);
  std::int64_t n = 0;
  for (std::uint32_t i : races_in_mode(doc, mode)) {
    const Race& race = doc.races[i];
    if (results_lines::is_layer1(doc, race)) continue;
    for (std::uint32_t b = race.bets_begin; b < race.bets_end; ++b) {
      const results_doc::Bet& bet = doc.bets[b];
      // The race being in the mode is not enough; each bet is tested too.
      if (!bet_in_mode(bet, mode_text)) continue;
      // A bet without a stake is looked up with 0.
      const auto sv = self_vote(doc, race, bet.bet_type, doc.text(bet.combo), bet.stake_yen.value_or(0));
      if (sv && sv->badge) ++n;
    }
  }
  return n;
}

std::optional<std::string> warmup_note(const results_doc::HeaderFields& header) {
  const results_doc::Population& population = header.population;
  // Only an unrecorded number of excluded races suppresses the note; a recorded 0 still produces
  // it.
  if (!population.warmup_applied || population.oos_has_segment || !population.excluded_races) return std::nullopt;
  const std::uint64_t excluded = *population.excluded_races;
  // grouped takes a signed number, so a count beyond its range is printed as plain digits instead
  // of being cast.
  const std::string count = excluded > static_cast<std::uint64_t>(INT64_MAX)
                                ? std::to_string(excluded)
                                : results_lines::grouped(static_cast<std::int64_t>(excluded));
  return wording::fill(wording::POPULATION_WARMUP_NOTE_FMT, {{"months", population.warmup_months}, {"n", count}});
}

}  // namespace detail

}  // namespace trv::screens::results_model
