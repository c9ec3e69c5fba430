/*
 * Turns a parsed results document into the totals and ready-to-show text lines of a run.
 * summarize_settlements is the core: it walks the races once, filters by mode and layer, and fills
 * the Summary from which the recovery and counts lines are formatted. The confidence, gate,
 * condition and database lines come from the document's typed fields instead. summarize_run_output
 * ties these together into one ordered JSON object. A blank mode, an unknown layer or an unknown
 * settlement status throws UIReject.
 */
#include "screens/results/results_lines.hpp"

#include <gmpxx.h>

#include <algorithm>
#include <unordered_set>

#include "common/numeric.hpp"
#include "common/text.hpp"
#include "engine/rules/rule_elements.hpp"
#include "screens/shared/builder_core.hpp"

namespace trv::screens::results_lines {

using common::json;
using common::ordered_json;
using results_doc::ResultsDoc;
using results_doc::SettleStatus;

namespace {

std::string count_or_none(const std::optional<std::int64_t>& n) { return n ? std::to_string(*n) : "None"; }

}  // namespace

std::string number_or_dash(const std::optional<std::int64_t>& n) {
  return n ? std::to_string(*n) : std::string(wording::DASH);
}

std::string t_asof_text(const results_doc::HeaderFields& header) { return number_or_dash(header.t_asof); }

std::string odds_kind_text(const results_doc::HeaderFields& header) {
  // Without a time-series source file the text is fixed; with one, a missing t_asof fills the
  // template with a dash.
  if (!header.purchase_time_odds()) return std::string(wording::TS_OFF_ODDS_FIXED);
  return wording::fill(TS_ON_ODDS_FMT, {{"t_asof", t_asof_text(header)}});
}

std::string odds_disclosure(const results_doc::HeaderFields& header) {
  if (!header.purchase_time_odds()) return std::string(wording::TS_OFF_DISCLOSURE);
  return wording::fill(TS_ON_DISCLOSURE_FMT, {{"t_asof", t_asof_text(header)}});
}

std::string db_identity_line(const results_doc::HeaderFields& header) {
  const auto non_empty = [](const std::optional<std::string>& text) {
    // Treats an empty text like an absent one, so the fallback runs from name to kind to the dash
    // and leaves no gap in the line.
    return text && !text->empty() ? text : std::nullopt;
  };
  const std::string ts_text =
      non_empty(header.ts_source.name).value_or(non_empty(header.ts_source.kind).value_or(std::string(wording::DASH)));
  return "DB " + non_empty(header.master_db.name).value_or(std::string(wording::DASH)) + " " +
         grouped(header.master_db.size.value_or(0)) + "バイト／時系列オッズ " + ts_text;
}

ordered_json Summary::to_json() const {
  ordered_json out = ordered_json::object();
  out["mode"] = mode;
  out["layer"] = layer;
  out["n_bets"] = n_bets;
  out["n_decided"] = n_decided;
  out["n_hit"] = n_hit;
  out["n_miss"] = n_miss;
  out["n_refunded"] = n_refunded;
  out["n_races_with_bets"] = n_races_with_bets;
  out["n_races_with_decided"] = n_races_with_decided;
  out["n_hit_races"] = n_hit_races;
  out["sum_stake_decided"] = sum_stake_decided;
  out["sum_return_decided"] = sum_return_decided;
  out["sum_stake_refunded"] = sum_stake_refunded;
  out["n_layer1_races"] = n_layer1_races;
  out["n_layer2_races"] = n_layer2_races;
  out["profit_decided"] = profit_decided;
  return out;
}

void require_mode(std::string_view mode) {
  // Only the test strips whitespace; summarize_settlements goes on matching the mode exactly as
  // given.
  if (common::strip(mode).empty()) {
    throw UIReject("UI_MODE_REQUIRED", "集計にはmodeが要ります（05_§0.7＝方式で絞ってから集計）");
  }
}

// Refuses a row whose status is not hit, miss or refunded, naming the stored text and the race.
// Once it returns, the caller may take any row that is neither refunded nor hit as a miss.
void check_status(const ResultsDoc& doc, const results_doc::Settlement& row, const results_doc::Race& race) {
  if (row.status != SettleStatus::other) return;
  const json status = row.status_text == results_doc::NO_TEXT ? json(nullptr) : json(doc.text(row.status_text));
  throw UIReject("UI_SETTLE_STATUS_DOMAIN",
                 "未知のsettle_status: " + common::literal(status, common::Quote::kBare) + " @ " +
                     doc.text(race.race_id));
}

bool is_layer1(const ResultsDoc& doc, const results_doc::Race& race) {
  std::string_view flags = doc.text(race.ledger.degrade_flags);
  // Compares whole comma-separated entries, so a flag that merely contains the name does not
  // match. For "a,b" the view is tested as a, cut to b and tested again, and the missing comma
  // ends the loop.
  while (!flags.empty()) {
    const std::size_t comma = flags.find(',');
    if (flags.substr(0, comma) == OPTIMISTIC_FINAL_ODDS) return true;
    if (comma == std::string_view::npos) break;
    flags.remove_prefix(comma + 1);
  }
  return false;
}

// Each race passes the keep filter, the ledger mode and the layer in turn before its rows are
// added up. In the result n_bets is n_decided plus n_refunded, and n_decided is n_hit plus n_miss.
// keep receives the index into doc.races; an empty one keeps every race.
Summary summarize_settlements(const ResultsDoc& doc, std::string_view mode, std::string_view layer,
                              const std::function<bool(std::size_t)>& keep) {
  require_mode(mode);
  if (layer != LAYER_ASOF && layer != LAYER_LAYER1) {
    throw UIReject("UI_LAYER_INVALID",
                   "未知のlayer: " + common::literal_text(layer, common::Quote::kBare) +
                       "（値域=('asof', 'layer1')・05_§0.8）");
  }
  Summary s;
  s.mode = std::string(mode);
  s.layer = std::string(layer);
  const results_doc::TextId mode_id = doc.find_text(mode);
  for (std::size_t i = 0; i < doc.races.size(); ++i) {
    if (keep && !keep(i)) continue;
    const results_doc::Race& race = doc.races[i];
    // A ledger without a mode does not exclude its race; the rows are still tested one by one
    // below.
    if (race.ledger.mode != results_doc::NO_TEXT && race.ledger.mode != mode_id) continue;
    const bool layer1 = is_layer1(doc, race);
    // Layer counts are taken before the layer filter, so they cover both kinds of race whichever
    // layer is summed, including races without bets. A race with the optimistic flag and others
    // counts as layer 1 only; flags made of nothing but commas count as neither.
    if (layer1) {
      ++s.n_layer1_races;
    } else if (!doc.text(race.ledger.degrade_flags).empty() &&
               doc.text(race.ledger.degrade_flags).find_first_not_of(',') != std::string::npos) {
      ++s.n_layer2_races;
    }
    if (layer1 != (layer == LAYER_LAYER1)) continue;
    bool any = false, decided = false, hit = false;
    for (std::uint32_t k = race.settle_begin; k < race.settle_end; ++k) {
      const results_doc::Settlement& row = doc.settlements[k];
      // The second test matters when the document does not hold the mode: mode_id is then NO_TEXT
      // and would equal that of a row lacking a mode.
      if (row.mode != mode_id || mode_id == results_doc::NO_TEXT) continue;
      any = true;
      check_status(doc, row, race);
      ++s.n_bets;
      if (row.status == SettleStatus::refunded) {
        // A refund stays out of the decided stake and return, and its own return_yen is not read.
        // A race with refunds alone therefore has bets but is not decided.
        ++s.n_refunded;
        s.sum_stake_refunded += row.stake_yen;
        continue;
      }
      decided = true;
      ++s.n_decided;
      s.sum_stake_decided += row.stake_yen;
      s.sum_return_decided += row.return_yen;
      if (row.status == SettleStatus::hit) {
        ++s.n_hit;
        hit = true;
      } else {
        ++s.n_miss;
      }
    }
    if (any) ++s.n_races_with_bets;
    if (decided) ++s.n_races_with_decided;
    if (hit) ++s.n_hit_races;
  }
  s.profit_decided = s.sum_return_decided - s.sum_stake_decided;
  return s;
}

std::string format_percent_ratio(std::int64_t numer, std::optional<std::int64_t> denom, int decimals) {
  if (!denom || *denom == 0) return std::string(wording::DASH);
  // Big integers keep numer times 100 from overflowing, and the ratio stays exact until it is
  // formatted. The route through text also takes 64-bit values where long has 32 bits, as
  // mpz_class has no long long constructor.
  const mpq_class value = common::rational(mpz_class(std::to_string(numer)) * 100, mpz_class(std::to_string(*denom)));
  return common::format_decimal(value, decimals) + "%";
}

std::string format_bp(std::optional<std::int64_t> bp, int decimals) {
  if (!bp) return std::string(wording::DASH);
  return common::format_decimal(common::rational(*bp, 100), decimals) + "%";
}

// The first text leaves refunds out, the second counts them as stake and return alike. With 1000
// staked, 800 returned and 200 refunded they are 80% and 1000/1200, about 83.3%. With no decided
// bets both are a dash, even if there were refunds.
std::pair<std::string, std::string> format_recovery(const Summary& s) {
  if (s.n_decided == 0 || s.sum_stake_decided == 0) {
    return {std::string(wording::DASH), std::string(wording::DASH)};
  }
  return {format_percent_ratio(s.sum_return_decided, s.sum_stake_decided),
          format_percent_ratio(s.sum_return_decided + s.sum_stake_refunded,
                               s.sum_stake_decided + s.sum_stake_refunded)};
}

// An alpha_x1000 of 50 gives 950/10, formatted as 95.0 and shortened to 95%; 25 gives 97.5%, which
// keeps its digit.
std::string confidence_level_text(const results_doc::ConfidenceFields& confidence) {
  if (!confidence.alpha_x1000) return "";
  // Exact: the document's alpha may be any integer.
  std::string text = common::format_decimal(
      common::rational(1000 - mpz_class(std::to_string(*confidence.alpha_x1000)), mpz_class(10)), 1);
  if (text.size() >= 2 && text.substr(text.size() - 2) == ".0") text.resize(text.size() - 2);
  return text + "%";
}

std::pair<std::string, std::string> judgment_line(const results_doc::ConfidenceFields& confidence) {
  if (confidence.empty) return {std::string(RUN_WORDING.at("ci_missing")), "warn"};
  // An optional compared with true: both false and absent land here.
  if (confidence.available != true) {
    const std::string reason = confidence.reason.value_or("");
    // A reason without an entry in the wording table is shown as it stands.
    std::string said = reason.empty() ? std::string("理由不明")
                                      : std::string(RUN_WORDING.find("reason_" + reason).value_or(reason));
    return {std::string(wording::DASH) + "（区間を出せません: " + said + "）", "warn"};
  }
  if (confidence.significant) return {std::string(RUN_WORDING.at("significant")), "info"};
  return {std::string(RUN_WORDING.at("not_significant")), "warn"};
}

std::string interval_line(const results_doc::ConfidenceFields& confidence) {
  if (confidence.empty) return std::string(RUN_WORDING.at("ci_missing"));
  // Built ahead of the availability check because the counts are shown even when there is no
  // interval.
  const std::string counts = "レース数 n=" + count_or_none(confidence.n_units) + "（勝負のついた買い目 " +
                             count_or_none(confidence.n_decided_bets) + "点）";
  if (confidence.available != true) return "区間 " + std::string(wording::DASH) + "  " + counts;
  std::string line = confidence_level_text(confidence) + "区間 [" + format_bp(confidence.low_bp) + ", " +
                     format_bp(confidence.high_bp) + "]  " + counts;
  if (confidence.low_power) line += "  ／ " + std::string(RUN_WORDING.at("low_power"));
  return line;
}

std::vector<std::string> counts_lines(const Summary& s, const results_doc::HeaderFields& header) {
  const std::string targets =
      header.n_races_stored.is_null() ? std::string(wording::DASH) : wording::text_form(header.n_races_stored);
  return {
      "対象レース数 " + targets + "／賭けたレース数 " + std::to_string(s.n_races_with_bets) + "／買い目 " +
          std::to_string(s.n_bets) + "点",
      "勝負がついた買い目 " + std::to_string(s.n_decided) + "点（的中 " + std::to_string(s.n_hit) + "点・的中レース " +
          std::to_string(s.n_hit_races) + "）／返還 " + std::to_string(s.n_refunded) + "点（" +
          grouped(s.sum_stake_refunded) + "円）",
      "Σ投入 " + grouped(s.sum_stake_decided) + "円／Σ払戻 " + grouped(s.sum_return_decided) + "円／損益 " +
          grouped(s.profit_decided) + "円（いずれも返還除外）",
  };
}

// Absent fields are left blank in this line, not dashed, and only the odds supply "final" adds the
// optimistic remark.
std::string condition_line(const results_doc::HeaderFields& header, const results_doc::CliFields& cli) {
  const std::string odds = cli.odds.value_or("");
  std::string line = "期間 " + (header.period ? header.period->first : "") + "〜" +
                     (header.period ? header.period->last : "") + "／オッズ供給 " + odds;
  if (odds == "final") line += "（" + std::string(RUN_WORDING.at("optimistic_final")) + "）";
  const std::string hash = header.rule_hash.value_or("");
  line += "／資金配分 " + header.mode.value_or("") + "／T_asof " +
          (header.t_asof ? std::to_string(*header.t_asof) : "") + "分前／rule_hash " +
          hash.substr(0, std::min(hash.size(), engine::HASH_PREFIX_LEN));
  return line;
}

// Returns the full number of warnings, not the number listed. With 7 warnings and a limit of 5
// there are five entries and a closing line for the other 2. A present report without warnings
// gives no lines, an absent one gives the gate_none line.
std::pair<std::int64_t, std::vector<std::string>> gate_summary(const results_doc::GateFields& gate,
                                                               std::int64_t limit) {
  if (!gate.present) return {0, {std::string(RUN_WORDING.at("gate_none"))}};
  const auto count = static_cast<std::int64_t>(gate.warnings.size());
  std::vector<std::string> lines;
  for (std::int64_t i = 0; i < count && i < limit; ++i) {
    const results_doc::GateWarning& w = gate.warnings[static_cast<std::size_t>(i)];
    lines.push_back(common::rstrip("[" + w.code.value_or("") + "] " + w.target.value_or("") + " 件数=" +
                                   wording::text_form(w.count_stored) + " " + w.detail.value_or("")));
  }
  if (count > std::max<std::int64_t>(limit, 0)) lines.push_back("…ほか " + std::to_string(count - limit) + "件");
  return {count, lines};
}

ordered_json summarize_run_output(const ResultsDoc& doc, std::string_view mode) {
  // An empty argument falls back to the header's mode; if that is empty too, summarize_settlements
  // throws.
  const std::string used = mode.empty() ? doc.mode() : std::string(mode);
  const Summary s = summarize_settlements(doc, used);
  // Verdict and interval are those stored in the document; they are not recomputed for the mode
  // asked for.
  const auto [verdict, severity] = judgment_line(doc.confidence);
  const auto [main, ref] = format_recovery(s);
  const auto [gate_count, gate_lines] = gate_summary(doc.gate);
  ordered_json out = ordered_json::object();
  out["mode"] = used;
  out["judgment"] = verdict;
  out["judgment_severity"] = severity;
  out["recovery_main"] = main;
  out["recovery_ref"] = ref;
  // The dash from format_recovery doubles as the signal that there is no recovery figure, and
  // picks the matching note.
  out["recovery_note"] = RUN_WORDING.at(main == wording::DASH ? "recovery_dash_note" : "recovery_note");
  out["interval"] = interval_line(doc.confidence);
  out["counts"] = counts_lines(s, doc.header_fields);
  out["condition"] = condition_line(doc.header_fields, doc.cli);
  out["db_identity"] = db_identity_line(doc.header_fields);
  out["gate_count"] = gate_count;
  out["gate_lines"] = gate_lines;
  out["summary"] = s.to_json();
  return out;
}

}  // namespace trv::screens::results_lines
