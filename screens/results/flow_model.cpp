/*
 * Turns the race ledgers of one result into the JSON of the flow diagram. count_results puts each
 * race under one (result, stage) pair, walk_stages subtracts the drops from the population node by
 * node, and require_balanced throws unless the remainder equals the bets. Only after that does
 * flow_view ask for the results overview and fill the two cards from it. The pending view walks
 * STAGE_MAP in the same order through the same record builders, so its nodes and connectors line
 * up with those of a real diagram.
 */
#include "screens/results/flow_model.hpp"

#include <set>
#include <stdexcept>
#include <vector>

#include <gmpxx.h>

#include "screens/results/results_axes.hpp"
#include "screens/results/results_counts.hpp"
#include "screens/results/results_lines.hpp"
#include "screens/results/results_overview_model.hpp"
#include "screens/shared/results_store.hpp"
#include "screens/shared/wording.hpp"

namespace trv::screens::flow_model {

using common::json;
using common::ordered_json;
using results_doc::ResultsDoc;
using results_doc::StageKey;

namespace {

// The table's invariants, checked once on first use.
void check_stage_map() {
  // The static makes the check run once per process, and the language guards its first run across
  // threads. If the lambda throws, the static stays uninitialised, so the next call checks again
  // and throws again.
  static const bool checked = [] {
    std::set<std::string_view> between, stage_keys;
    std::set<std::pair<std::string_view, std::string_view>> pairs;
    for (std::size_t i = 0; i < STAGE_MAP.size(); ++i) {
      const Stage& s = STAGE_MAP[i];
      // Numbers must run 1, 2, 3 in array order, because the walks rely on position alone to
      // decide what has been subtracted before a node.
      if (s.no != static_cast<int>(i) + 1 || !between.insert(s.between).second) {
        throw std::logic_error("flow stage table: node numbers or connectors are not distinct");
      }
      for (int d = 0; d < s.n_drops; ++d) {
        const Drop& drop = s.drops[static_cast<std::size_t>(d)];
        // The pair is what must be unique, not the result: no_candidates appears under filter,
        // score and rank. A pair listed at two nodes would have its races subtracted twice. Named
        // stage keys must also be unique on their own, while the empty one is exempt because
        // several drops share it.
        if (!pairs.insert({drop.result, drop.stage}).second ||
            (!drop.stage.empty() && !stage_keys.insert(drop.stage).second)) {
          throw std::logic_error("flow stage table: a drop belongs to two nodes");
        }
      }
    }
    return true;
  }();
  (void)checked;
}

// Tests the result alone, before its stage is looked at, so that an unknown result is reported
// without a stage and a known result with a wrong stage is reported with both.
bool in_domain(std::string_view result) {
  for (std::string_view r : RESULT_DOMAIN) {
    if (r == result) return true;
  }
  return false;
}

// Accepts only the exact pairs of COUNT_KEYS: ("no_candidates", "rank") passes, while ("bets",
// "rank") and ("no_candidates", "") do not.
bool is_count_key(std::string_view result, std::string_view stage) {
  for (const auto& [r, s] : COUNT_KEYS) {
    if (r == result && s == stage) return true;
  }
  return false;
}

// Items already written, between round brackets.
std::string parenthesized(const std::vector<std::string>& items) {
  std::string out = "(";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i > 0 ? ", " : "") + items[i];
  return out + ")";
}

// Error text for one count key. An empty stage is written as None, so a result without a stage
// stays distinguishable from one with a named stage.
std::string key_text(std::string_view result, std::string_view stage) {
  return "(" + common::literal_text(result, common::Quote::kBare) + ", " +
         (stage.empty() ? std::string("None") : common::literal_text(stage, common::Quote::kBare)) + ")";
}

std::string keys_text() {
  std::vector<std::string> items;
  for (const auto& [r, s] : COUNT_KEYS) items.push_back(key_text(r, s));
  return parenthesized(items);
}

// Keeps a refusal message short however many races fail. The min keeps the end iterator inside a
// list of fewer than five, and callers print the full number of races beside it.
std::string first_five(const std::vector<std::string>& races) {
  std::vector<std::string> shown(races.begin(), races.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(5, races.size())));
  return parenthesized(shown);
}

// The count arrives as JSON, not as an integer, so the same builder serves a real diagram and the
// pending one, which passes null.
ordered_json stage_record(const Stage& s, const ordered_json& count) {
  ordered_json rec = ordered_json::object();
  rec["no"] = s.no;
  rec["name"] = s.name;
  rec["desc"] = s.desc;
  rec["kind"] = s.kind;
  rec["element"] = s.element;
  rec["between"] = s.between;
  rec["count"] = count;
  return rec;
}

ordered_json drop_record(const Stage& s, const Drop& d, const ordered_json& count) {
  ordered_json rec = ordered_json::object();
  rec["between"] = s.between;
  rec["enum"] = d.result;
  rec["count"] = count;
  rec["label"] = d.label;
  return rec;
}

// Connector record for a node that drops nothing. It has a null enum and no count key at all,
// which sets it apart from a drop whose count is 0.
ordered_json no_drop_record(const Stage& s) {
  ordered_json rec = ordered_json::object();
  rec["between"] = s.between;
  rec["enum"] = nullptr;
  rec["label"] = NO_DROP_LABEL;
  return rec;
}

// The terminal card's interval: the shared line when there is no usable
// interval, else the level, the bounds and the number of units.
std::string short_interval(const results_doc::ConfidenceFields& confidence) {
  // Anything but a definite true takes the shared line, so the bounds are formatted below only for
  // a usable interval.
  if (confidence.available != true) return results_lines::interval_line(confidence);
  return results_lines::confidence_level_text(confidence) + "区間 [" + results_lines::format_bp(confidence.low_bp) +
         ", " + results_lines::format_bp(confidence.high_bp) + "]／n=" +
         (confidence.n_units ? std::to_string(*confidence.n_units) : std::string("None"));
}

// The figures to hide in the interval text. They go through format_bp, as the bounds in
// short_interval do, so that the strings match what was printed; formatting them differently here
// would leave the bounds readable under the mask. Missing figures are skipped.
std::vector<json> interval_mask_values(const results_doc::ConfidenceFields& confidence) {
  std::vector<json> values;
  for (const std::optional<std::int64_t>& bp : {confidence.point_bp, confidence.low_bp, confidence.high_bp}) {
    if (bp) values.emplace_back(results_lines::format_bp(*bp));
  }
  return values;
}

}  // namespace

std::map<CountKey, std::int64_t> count_results(const ResultsDoc& doc) {
  // Checked before any counting, since the subtraction that follows is only meaningful when each
  // drop belongs to one node.
  check_stage_map();
  std::map<CountKey, std::int64_t> counts;
  // Seeds every key with 0, so walk_stages and require_balanced can use at() even for pairs that
  // no race has.
  for (const auto& [r, s] : COUNT_KEYS) counts[{std::string(r), std::string(s)}] = 0;
  std::vector<std::string> unknown, missing;
  for (const results_doc::Race& race : doc.races) {
    const results_doc::Ledger& l = race.ledger;
    const std::string& race_id = doc.text(race.race_id);
    // A ledger without a result becomes JSON null rather than a text lookup, and then lands in the
    // unknown list with its race id.
    const json result = l.result == results_doc::NO_TEXT ? json(nullptr) : json(doc.text(l.result));
    if (!result.is_string() || !in_domain(result.get_ref<const std::string&>())) {
      unknown.push_back(race_id + " " + common::literal(result, common::Quote::kBare));
      continue;
    }
    const std::string& r = result.get_ref<const std::string&>();
    // A no_candidates row that lacks the stage key altogether counts as a filter drop. A key that
    // is present but null is a different case and is refused as missing just below, so the two
    // tests must stay apart.
    if (r == "no_candidates" && l.stage_key == StageKey::absent) {
      ++counts[{r, "filter"}];
      continue;
    }
    if (r == "no_candidates" && l.stage_key == StageKey::null) {
      missing.push_back(race_id);
      continue;
    }
    // For the other results an absent key and a null key both become "", which is the stage their
    // count keys use. A stage text on such a row, for example bets with "rank", matches no key and
    // is reported as unknown.
    const std::string stage = l.stage_key == StageKey::text ? doc.text(l.stage) : "";
    if (!is_count_key(r, stage)) {
      unknown.push_back(race_id + " " + common::literal(result, common::Quote::kBare) + " " +
                        common::literal_text(stage, common::Quote::kBare));
      continue;
    }
    ++counts[{r, stage}];
  }
  // Both lists are judged after the whole loop, so the message gives the full number of bad races.
  // Missing stages win when both kinds occur.
  if (!missing.empty()) {
    throw FlowError(std::string(FLOW_STAGE_MISSING), "見送りの行に段の鍵が在るのに値がNoneです（" +
                                                         std::to_string(missing.size()) + "レース: " +
                                                         first_five(missing) + "）");
  }
  if (!unknown.empty()) {
    throw FlowError(std::string(FLOW_RESULT_UNKNOWN),
                    "台帳に未知の result／段があります（result の値域=" + results_model::quoted_list(RESULT_DOMAIN) +
                        "・鍵の値域=" + keys_text() + "・" + std::to_string(unknown.size()) + "レース: " +
                        first_five(unknown) + "）");
  }
  return counts;
}

ordered_json flow_labels() {
  ordered_json labels = ordered_json::object();
  labels["btn_compile"] = wording::FLOW_BTN_COMPILE;
  labels["btn_save"] = wording::FLOW_BTN_SAVE;
  labels["date_from"] = wording::L_DATE_FROM;
  labels["date_to"] = wording::L_DATE_TO;
  return labels;
}

namespace {

// The nodes and connectors with the races each kept and dropped.
struct StageWalk {
  std::int64_t total = 0, population = 0;
  // Exact: a header's n_races near the end of the int64 range gives the
  // refusal below, never an overflow. A remainder outside int64 cannot equal
  // the bets count, so its null record is never shown.
  mpz_class remaining;
  ordered_json stages = ordered_json::array(), drops = ordered_json::array();
};

// With 100 races and drops of 30 (not target), 10 (filter), 5 (score) and 5, 2 and 1 at the last
// node, the nodes show 70, 60, 55, 55 and 47, and 47 must then be the number of bets.
StageWalk walk_stages(const ResultsDoc& doc, const std::map<CountKey, std::int64_t>& counts) {
  StageWalk w;
  for (const auto& [key, n] : counts) w.total += n;
  // The header's number is the starting point when it exists; otherwise the ledger total stands
  // in, and the balance check then holds by construction.
  w.population = doc.header_fields.n_races.value_or(w.total);
  // Decimal text carries the full 64 bits into GMP whatever the width of long on the platform.
  w.remaining = mpz_class(std::to_string(w.population));
  for (const Stage& s : STAGE_MAP) {
    for (int d = 0; d < s.n_drops; ++d) {
      const Drop& drop = s.drops[static_cast<std::size_t>(d)];
      // A drop added to STAGE_MAP also needs its pair in COUNT_KEYS, or at() throws here.
      const std::int64_t n = counts.at({std::string(drop.result), std::string(drop.stage)});
      w.drops.push_back(drop_record(s, drop, n));
      w.remaining -= mpz_class(std::to_string(n));
    }
    // Node 4 has no drops, yet its connector still gets a record.
    if (s.n_drops == 0) w.drops.push_back(no_drop_record(s));
    // Written after the node's own drops are subtracted, so the count is what the node kept.
    // get_si is meaningful only for a value that fits, hence the test before it.
    w.stages.push_back(stage_record(
        s, w.remaining.fits_slong_p() ? ordered_json(w.remaining.get_si()) : ordered_json(nullptr)));
  }
  return w;
}

// FLOW_COUNTS_MISMATCH unless the races left after the fifth node are the races bet.
void require_balanced(const ResultsDoc& doc, const std::map<CountKey, std::int64_t>& counts, const StageWalk& w) {
  const std::int64_t bets = counts.at({std::string(RESULT_BETS), ""});
  if (w.remaining == mpz_class(std::to_string(bets))) return;
  std::string all;
  for (const auto& [r, st] : COUNT_KEYS) {
    all += (all.empty() ? "" : ", ") + key_text(r, st) + "=" + std::to_string(counts.at({std::string(r), std::string(st)}));
  }
  const auto header_n = doc.header_fields.n_races;
  throw FlowError(std::string(FLOW_COUNTS_MISMATCH),
                  "段の引き算と bets の実計数が一致しません（母集団=" + std::to_string(w.population) +
                      "・ヘッダーの n_races=" + (header_n ? std::to_string(*header_n) : std::string("None")) +
                      "・台帳の合計=" + std::to_string(w.total) + "・5段目の残り=" + w.remaining.get_str() +
                      "・bets=" + std::to_string(bets) + "・内訳: " + all + "）");
}

// The mask hides only the period; the race count and the warmup note stay visible.
ordered_json population_card(const ResultsDoc& doc, const ordered_json& overview, std::int64_t population, bool mask) {
  ordered_json pop = ordered_json::object();
  pop["count"] = population;
  pop["period"] = mask ? ordered_json(wording::MASK_TEXT) : overview["conditions"]["period"];
  const auto warmup = results_model::detail::warmup_note(doc.header_fields);
  pop["warmup_note"] = warmup ? ordered_json(*warmup) : ordered_json(nullptr);
  return pop;
}

// Takes the first recovery and the first judgment of the overview. Under the mask the recovery is
// replaced whole and the interval loses its figures, while the judgment and the three counts
// remain.
ordered_json terminal_card(const ResultsDoc& doc, const ordered_json& overview, bool mask) {
  std::string interval = short_interval(doc.confidence);
  if (mask) interval = wording::mask_values(interval, interval_mask_values(doc.confidence));
  ordered_json terminal = ordered_json::object();
  terminal["recovery_label"] = wording::RECOVERY_ALT_FLOW;
  terminal["recovery"] = mask ? ordered_json(wording::MASK_TEXT) : overview["recovery"][0];
  terminal["judgment"] = overview["judgment"][0];
  terminal["interval"] = interval;
  terminal["n_hit"] = overview["summary"]["n_hit"];
  terminal["n_decided"] = overview["summary"]["n_decided"];
  terminal["n_bets"] = overview["summary"]["n_bets"];
  return terminal;
}

}  // namespace

ordered_json flow_view(const ResultsDoc& doc, const json& rule_doc, bool mask) {
  const std::map<CountKey, std::int64_t> counts = count_results(doc);
  StageWalk walk = walk_stages(doc, counts);
  // Must come before the cards are built, so that a diagram that does not add up never reaches the
  // caller.
  require_balanced(doc, counts, walk);
  const ordered_json overview = results_model::overview_model(doc, nullptr, rule_doc);
  ordered_json out = ordered_json::object();
  out["population"] = population_card(doc, overview, walk.population, mask);
  out["stages"] = std::move(walk.stages);
  out["drops"] = std::move(walk.drops);
  out["terminal"] = terminal_card(doc, overview, mask);
  out["gate_warning_count"] = overview["gate_warning_count"];
  const std::optional<std::string>& rule_hash = doc.header_fields.rule_hash;
  // An empty hash is treated like a missing one and gives null, even under the mask.
  if (rule_hash && !rule_hash->empty()) {
    out["rule_hash16"] = mask ? std::string(wording::MASK_TEXT) : rule_hash->substr(0, results_store::HASH_PREFIX_LEN);
  } else {
    out["rule_hash16"] = nullptr;
  }
  out["labels"] = flow_labels();
  return out;
}

ordered_json pending_flow_view() {
  // This view never goes through count_results, so it has to check the table itself.
  check_stage_map();
  ordered_json stages = ordered_json::array();
  ordered_json drops = ordered_json::array();
  for (const Stage& s : STAGE_MAP) {
    for (int d = 0; d < s.n_drops; ++d) drops.push_back(drop_record(s, s.drops[static_cast<std::size_t>(d)], nullptr));
    if (s.n_drops == 0) drops.push_back(no_drop_record(s));
    stages.push_back(stage_record(s, nullptr));
  }
  ordered_json out = ordered_json::object();
  out["population"] = {{"count", nullptr}, {"period", nullptr}};
  out["stages"] = stages;
  out["drops"] = drops;
  ordered_json terminal = ordered_json::object();
  terminal["recovery_label"] = wording::RECOVERY_ALT_FLOW;
  // The same keys as terminal_card writes, so a reader finds each of them before a run too.
  for (const char* key : {"recovery", "judgment", "interval", "n_hit", "n_decided", "n_bets"}) terminal[key] = nullptr;
  out["terminal"] = terminal;
  out["gate_warning_count"] = nullptr;
  out["rule_hash16"] = nullptr;
  out["labels"] = flow_labels();
  return out;
}

}  // namespace trv::screens::flow_model
