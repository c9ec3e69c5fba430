/*
 * Compares the recovery of an analysis period with that of a simulation period, either across two
 * documents or within one document cut at a boundary date. Both routes reduce their settlements to
 * two Summary values and hand them to divergence_from_summaries, so they share one verdict rule.
 * For a single document, sim_period_model takes the boundary from the note, splits the races there
 * and gathers figures, note fields and verdict into one SimPeriod.
 */
#include "screens/results/results_holdout.hpp"

#include "screens/results/model_common.hpp"
#include "screens/results/results_rows.hpp"

namespace trv::screens::results_model {

using namespace detail;
using common::json;
using common::member;
using common::ordered_json;
using common::to_ordered_json;
using common::truthy;
using results_lines::format_bp;
using results_lines::summarize_settlements;

ordered_json Divergence::to_json() const {
  ordered_json out = ordered_json::object();
  out["code"] = code;
  out["message"] = message;
  out["mask_values"] = mask_values;
  return out;
}

namespace detail {

// The checks run in order, so a small sample outranks any gap: 49 decided simulation bets give
// insufficient however far apart the two ratios are.
Divergence divergence_from_summaries(const Summary& in, const Summary& out) {
  const auto in_bp = ratio_bp(in.sum_return_decided, in.sum_stake_decided);
  const auto out_bp = ratio_bp(out.sum_return_decided, out.sum_stake_decided);
  if (out.n_decided < OOS_MIN_OUT_DECIDED || !in_bp || !out_bp) {
    return {"insufficient", "シミュレーション期間の標本が少なく判定できません（n=" + std::to_string(out.n_decided) + "）", {}};
  }
  // One-sided, in basis points: 8500 against 6400 differs by 2100, reaches 2000 and is a
  // divergence, while a simulation period that beats the analysis gives a negative gap and falls
  // through to consistent.
  if (*in_bp - *out_bp >= OOS_DIVERGENCE_PT_BP) {
    const std::string in_text = format_bp(in_bp), out_text = format_bp(out_bp);
    return {"divergence",
            "分析期間とシミュレーション期間の乖離が大きく、過剰適合（分析期間への合わせ込み）の可能性があります（分析期間 " +
                in_text + " n=" + std::to_string(in.n_decided) + "／シミュレーション期間 " + out_text +
                " n=" + std::to_string(out.n_decided) + "）",
            {in_text, out_text}};
  }
  return {"consistent", "大きな乖離は見られません（将来の成績を保証しません）", {}};
}

}  // namespace detail

Divergence divergence_judgment(const ResultsDoc& in_doc, const ResultsDoc& out_doc) {
  // A header without a mode text yields "" here, which summarize_settlements refuses by throwing.
  return detail::divergence_from_summaries(summarize_settlements(in_doc, in_doc.mode()),
                                           summarize_settlements(out_doc, out_doc.mode()));
}

// The mere presence of a segment key, even with a null value, rules the note out.
bool is_sim_period_note(const json& oos) {
  return oos.is_object() && !oos.contains("segment") && truthy(member(oos, "exclude")) &&
         truthy(member(oos, "boundary_date"));
}

std::pair<Summary, Summary> sim_period_split(const ResultsDoc& doc, std::string_view mode,
                                             std::string_view boundary_date) {
  std::vector<char> before(doc.races.size());
  for (std::size_t i = 0; i < doc.races.size(); ++i) {
    // Compared as text and strictly less: a race on the boundary date itself falls on the
    // simulation side, and an empty boundary puts every race there.
    before[i] = iso_date(doc.text(doc.races[i].race_id)) < boundary_date;
  }
  return {summarize_settlements(doc, mode, results_lines::LAYER_ASOF, [&](std::size_t i) { return before[i] != 0; }),
          summarize_settlements(doc, mode, results_lines::LAYER_ASOF, [&](std::size_t i) { return before[i] == 0; })};
}

ordered_json SimPeriod::to_json() const {
  ordered_json out = ordered_json::object();
  out["boundary_index"] = boundary_index;
  out["boundary_date"] = boundary_date;
  out["exclude"] = to_ordered_json(exclude);
  out["recovery_in"] = {{"main", recovery_in.first}, {"ref", recovery_in.second}};
  out["recovery_out"] = {{"main", recovery_out.first}, {"ref", recovery_out.second}};
  out["n_in"] = n_in;
  out["n_out"] = n_out;
  out["in_races"] = to_ordered_json(in_races);
  out["out_races"] = to_ordered_json(out_races);
  out["basis"] = to_ordered_json(basis);
  out["divergence"] = divergence.to_json();
  return out;
}

SimPeriod sim_period_model(const ResultsDoc& doc, std::string_view mode, const json& oos) {
  SimPeriod sp;
  const json& boundary = member(oos, "boundary_date");
  sp.boundary_date = boundary.is_null() ? "" : wording::text_form(boundary);
  for (const DecidedRace& r : detail::decided_races(doc, mode)) {
    // The same strict comparison as in sim_period_split, so both treat the boundary day alike.
    if (iso_date(r.race_id) < sp.boundary_date) ++sp.boundary_index;
  }
  const auto [in, out] = sim_period_split(doc, mode, sp.boundary_date);
  sp.exclude = member(oos, "exclude");
  sp.recovery_in = results_lines::format_recovery(in);
  sp.recovery_out = results_lines::format_recovery(out);
  sp.n_in = in.n_decided;
  sp.n_out = out.n_decided;
  sp.in_races = member(oos, "in_races");
  sp.out_races = member(oos, "out_races");
  sp.basis = member(oos, "basis");
  sp.divergence = detail::divergence_from_summaries(in, out);
  return sp;
}

}  // namespace trv::screens::results_model
