/*
 * Assembles one ordered JSON record for a result by letting a chain of steps write their keys into
 * the same object. The mode and its settlement summary are worked out once at the top and handed
 * down, so the figures and the counts rest on the same rows. The order of the steps is the order
 * of the keys in the record. Counting is left to the helpers; what is decided here is mainly when
 * a key holds a value and when it holds an explicit null.
 */
#include "screens/results/results_overview_model.hpp"

#include <set>

#include "screens/results/model_common.hpp"
#include "screens/results/results_counts.hpp"
#include "screens/results/results_holdout.hpp"
#include "screens/results/results_provenance.hpp"
#include "screens/results/results_rows.hpp"
#include "screens/results/results_series.hpp"
#include "screens/shared/rules_store.hpp"

namespace trv::screens::results_model {

using namespace detail;
using common::json;
using common::member;
using common::ordered_json;
using common::to_ordered_json;
using results_lines::summarize_settlements;

namespace {

ordered_json pair_json(const std::pair<std::string, std::string>& p) { return ordered_json::array({p.first, p.second}); }

// The verdict, the summaries, the rates, the profit and the streak.
void add_figures(ordered_json& out, const ResultsDoc& doc, const std::string& mode, const Summary& summary) {
  out["mode"] = mode;
  out["judgment"] = pair_json(results_lines::judgment_line(doc.confidence));
  out["summary"] = summary.to_json();
  // A second summary limited to layer 1 is made only when the main summary saw such races. Null
  // therefore means there were none, which a summary full of zeros would not make clear.
  out["layer1_summary"] =
      summary.n_layer1_races > 0 ? summarize_settlements(doc, mode, results_lines::LAYER_LAYER1).to_json() : nullptr;
  out["recovery"] = pair_json(results_lines::format_recovery(summary));
  out["hit_rate_bets"] = results_lines::format_percent_ratio(summary.n_hit, summary.n_decided);
  // The denominator differs from the line above: races with a decided bet here, decided bets
  // there. The two rates need not move together.
  out["hit_rate_races"] = results_lines::format_percent_ratio(summary.n_hit_races, summary.n_races_with_decided);
  out["profit"] = summary.profit_decided;
  out["streak"] = max_losing_streak(doc, mode);
}

// The honest-display counts.
void add_counts(ordered_json& out, const ResultsDoc& doc, const std::string& mode, const Summary& summary) {
  ordered_json skips = ordered_json::object();
  // The object keeps insertion order, so the order of the breakdown becomes the order of the keys.
  for (const auto& [result, n] : detail::skip_breakdown(doc, mode)) skips[result] = n;
  out["skip_breakdown"] = skips;
  const SkipSplit split = detail::skip_split(doc, mode);
  out["skip_split"] = {{"rule", split.rule}, {"data", split.data}};
  out["cancel_post"] = detail::cancel_post_count(doc, mode);
  out["zero_filled"] = detail::zero_filled_count(doc, mode);
  ordered_json cuts = ordered_json::object();
  for (const auto& [key, n] : detail::cut_breakdown(doc, mode)) cuts[std::string(key)] = n;
  out["cuts"] = cuts;
  // The warning count is optional. Absent and zero are different statements, so it must not be
  // defaulted to 0 here.
  out["gate_warning_count"] = opt_json(detail::gate_warning_count(doc));
  out["self_vote_badge_count"] = opt_json(detail::lit_badge_count(doc, mode));
  out["refund"] = {{"count", summary.n_refunded}, {"amount", summary.sum_stake_refunded}};
  out["layers"] = {{"n_layer1", summary.n_layer1_races}, {"n_layer2", summary.n_layer2_races}};
}

// The hold-out note, the split and the monthly rows.
void add_holdout(ordered_json& out, const ResultsDoc& doc, const std::string& mode) {
  const results_doc::Population& population = doc.header_fields.population;
  out["oos"] = population.has_oos ? to_ordered_json(population.oos) : ordered_json(nullptr);
  out["oos_status"] = nullptr;
  // The test reads the stored note itself and not has_oos, so this key and "oos" are decided
  // independently of each other.
  out["sim_period"] = is_sim_period_note(population.oos) ? sim_period_model(doc, mode, population.oos).to_json()
                                                         : ordered_json(nullptr);
  out["monthly"] = monthly_json(monthly_profit(doc, mode));
}

ordered_json conditions_of(const ResultsDoc& doc, const std::string& mode, const json& rule_doc) {
  const results_doc::HeaderFields& header = doc.header_fields;
  ordered_json conditions = ordered_json::object();
  // Without a period the bare separator is written, so the key holds a string in both cases.
  conditions["period"] = header.period ? header.period->first + "〜" + header.period->last : std::string("〜");
  conditions["n_races"] = to_ordered_json(header.n_races_stored);
  // Taken from the rule document, while the takeout reference uses the header's own bet type.
  // Without a rule document the key is null.
  conditions["bet_type"] = rule_doc.is_null() ? ordered_json(nullptr)
                                              : to_ordered_json(member(member(member(rule_doc, "elements"), "construction"), "bet_type"));
  conditions["odds"] = detail::odds_condition_text(doc, mode);
  return conditions;
}

// The flattened header and its differences from the previous result.
void add_provenance(ordered_json& out, const ResultsDoc& doc, const ResultsDoc* prev) {
  out["takeout"] = takeout_reference(doc.header_fields).to_json();
  ordered_json flat = ordered_json::array();
  // Pairs in an array keep the flattening order and can carry the same name twice, which an object
  // could not.
  for (const auto& [key, text] : detail::flatten_header(doc.header)) flat.push_back(ordered_json::array({key, text}));
  out["header"] = flat;
  // Null says there was no earlier result to compare with. An empty array says that the two
  // headers were compared and matched.
  if (prev == nullptr) {
    out["header_diff"] = nullptr;
    return;
  }
  ordered_json diff = ordered_json::array();
  for (const HeaderChange& c : header_diff(doc.header, prev->header)) {
    diff.push_back(ordered_json::array({c.key, opt_json(c.before), opt_json(c.after)}));
  }
  out["header_diff"] = diff;
}

}  // namespace

namespace detail {

// Collects the distinct odds provenances of the decided bets. The set removes duplicates and sorts
// them, so the text does not depend on the order of the races.
std::string odds_condition_text(const ResultsDoc& doc, std::string_view mode) {
  std::set<std::string> provenances;
  for (const DecidedBetRow& row : decided_bet_rows(doc, mode)) {
    // A settlement row may have no matching bet row, and then there is no provenance to read.
    if (row.bet == nullptr) continue;
    const std::string& p = doc.text(row.bet->odds_provenance);
    if (!p.empty()) provenances.insert(p);
  }
  const std::string head = results_lines::odds_kind_text(doc.header_fields) + "／オッズ出所 ";
  if (provenances.empty()) return head + std::string(DASH);
  // The explained wording applies only when "none" is the sole provenance. With "a" and "none"
  // together the text ends in "a・none".
  if (provenances.size() == 1 && *provenances.begin() == "none") return head + "none（オッズ不使用のルール）";
  std::string joined;
  for (const std::string& p : provenances) joined += (joined.empty() ? "" : "・") + p;
  return head + joined;
}

}  // namespace detail

ordered_json overview_model(const ResultsDoc& doc, const ResultsDoc* prev, const json& rule_doc) {
  const std::string mode = doc.mode();
  const Summary summary = summarize_settlements(doc, mode);
  ordered_json out = ordered_json::object();
  add_figures(out, doc, mode, summary);
  add_counts(out, doc, mode, summary);
  add_holdout(out, doc, mode);
  // Null marks a missing rule document, as opposed to a trial ledger that counts to zero.
  out["trial_count"] = rule_doc.is_null() ? ordered_json(nullptr)
                                          : ordered_json(rules_store::trial_run_count(member(rule_doc, "trial_ledger")));
  out["conditions"] = conditions_of(doc, mode, rule_doc);
  add_provenance(out, doc, prev);
  return out;
}

}  // namespace trv::screens::results_model
