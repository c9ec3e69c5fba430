/*
 * Builds the JSON payload of the results overview from one parsed results document. The single
 * public payload function checks the document, loads its rule document, looks up related
 * documents, computes the model, the equity curve and the divergence, and then hands these to one
 * helper per payload section. The helpers mostly copy model fields, adding labels and replacing
 * absent values with null. Masking happens here, at the last step: the model is built from plain
 * values, and the mask flag goes to the helpers whose output has values to hide, while counts and
 * yen amounts pass through as they are.
 */
#include "screens/results/results_overview.hpp"

#include <string>
#include <vector>

#include "screens/results/results_holdout.hpp"
#include "screens/results/results_lines.hpp"
#include "screens/results/results_overview_model.hpp"
#include "screens/results/results_provenance.hpp"
#include "screens/results/results_rows.hpp"
#include "screens/results/results_series.hpp"
#include "screens/results/results_variants.hpp"
#include "screens/results/results_view.hpp"
#include "screens/shared/builder_core.hpp"

namespace trv::screens::results_view {

namespace fs = std::filesystem;
using common::json;
using common::ordered_json;

namespace {

// Matched as whole flattened keys, so a field called sha256 under any other parent would still be
// shown.
constexpr std::string_view SHA256_KEYS[] = {"master_db.sha256", "ts_source.sha256"};

// substr clamps the length, so a text shorter than the head compares unequal instead of reading
// past its end.
bool starts_with(std::string_view text, std::string_view head) { return text.substr(0, head.size()) == head; }

// These keys are suppressed whether or not masking is on: the header rows drop them, and the
// header diff keeps the key but shows dashes.
bool hidden_key(std::string_view key) {
  return key == SHA256_KEYS[0] || key == SHA256_KEYS[1];
}

using common::member;
using common::to_ordered_json;

// Both conditions must hold before the value is replaced; otherwise it keeps its JSON type, so
// numbers stay numbers.
ordered_json masked_header_value(const std::string& key, const ordered_json& value, bool mask) {
  return mask && header_value_masked(key) ? ordered_json(wording::MASK_TEXT) : value;
}

// Masks the two recovery figures separately and keeps the pair's shape. at() throws if either key
// is missing, whereas [] on a const object requires the key to exist.
ordered_json recovery_pair(const ordered_json& pair, bool mask) {
  ordered_json out = ordered_json::object();
  out["main"] = masked(pair.at("main"), mask);
  out["ref"] = masked(pair.at("ref"), mask);
  return out;
}

std::string mode_label_of(std::string_view mode) { return label_or_code(MODE_LABEL, mode); }

ordered_json cards_of(const ordered_json& model, const json& rule_doc, const std::string& mode,
                      const results_model::Equity& equity, bool mask) {
  const ordered_json& summary = model["summary"];
  // Taken before masking, because the note at the end depends on whether the real figure is a
  // dash, not on the text shown. The conversion throws if the model holds anything but a string
  // here.
  const std::string recovery_main = model["recovery"][0];
  ordered_json cards = ordered_json::object();
  cards["hit_rate_bets"] = masked(model["hit_rate_bets"], mask);
  cards["hit_rate_races"] = masked(model["hit_rate_races"], mask);
  // Copied under the same names. The summary is const, so each key listed here must already exist
  // in it; a new one has to be added to the model first.
  for (const char* key : {"n_hit", "n_decided", "n_hit_races", "n_races_with_decided", "n_races_with_bets", "n_bets",
                          "n_refunded"}) {
    cards[key] = summary[key];
  }
  cards["recovery_main"] = masked(model["recovery"][0], mask);
  cards["recovery_ref"] = masked(model["recovery"][1], mask);
  cards["recovery_main_label"] = *results_lines::RUN_WORDING.find("recovery_main");
  cards["recovery_ref_label"] = *results_lines::RUN_WORDING.find("recovery_ref");
  // The shorter card names drop the decided suffix: stake, return and profit all come from the
  // summary's decided fields, so they belong together and must not be mixed with totals from
  // elsewhere.
  cards["sum_stake"] = summary["sum_stake_decided"];
  cards["sum_return"] = summary["sum_return_decided"];
  cards["profit"] = summary["profit_decided"];
  cards["streak"] = model["streak"];
  // Read from the curve that also feeds the equity section, so the card and the chart give the
  // same drawdown.
  cards["max_drawdown"] = equity.max_drawdown;
  ordered_json conditions = ordered_json::object();
  conditions["period"] = masked(model["conditions"]["period"], mask);
  conditions["n_races"] = model["conditions"]["n_races"];
  const ordered_json& bet_type = model["conditions"]["bet_type"];
  conditions["bet_type"] = bet_type;
  conditions["odds"] = model["conditions"]["odds"];
  // The label is null without a rule document or a bet type, a looked-up label for a string code,
  // and plain text for any other JSON type. The raw bet type above is sent in every case.
  conditions["bet_label"] = rule_doc.is_null() || bet_type.is_null()
                                ? ordered_json(nullptr)
                                : ordered_json(bet_type.is_string() ? label_or_code(BET_LABEL, bet_type.get<std::string>())
                                                                    : wording::text_form(bet_type));
  conditions["mode_label"] = mode_label_of(mode);
  cards["conditions"] = conditions;
  cards["disclaimer"] = DISCLAIMER;
  // The key exists only when the main figure is a dash, so a reader must test for its presence
  // rather than for null.
  if (recovery_main == wording::DASH) cards["recovery_note"] = *results_lines::RUN_WORDING.find("recovery_dash_note");
  return cards;
}

// Builds two independent parts: the allocation rows, which need the rule's elements, and one
// result column per mode, which is produced even when the allocations are null.
ordered_json variants_of(const results_doc::ResultsDoc& doc, const ordered_json& model, const json& rule_doc,
                         const std::string& mode, bool mask) {
  const json elements = member(rule_doc, "elements");
  ordered_json out = ordered_json::object();
  ordered_json allocations = nullptr;
  if (!elements.is_null()) {
    // A missing allocation is an expected outcome and gives null; any other rejection is rethrown.
    // The reset in the handler makes the result all or nothing, so a partly filled array can't get
    // out.
    try {
      const ordered_json derived = results_model::variant_allocations(elements);
      allocations = ordered_json::array();
      for (std::string_view m : MODE_ORDER) {
        // Indexing a const object needs the key to exist, so the derived allocations must hold an
        // entry for each mode in MODE_ORDER.
        const ordered_json& a = derived[std::string(m)];
        ordered_json row = ordered_json::object();
        row["mode"] = m;
        row["label"] = mode_label_of(m);
        for (const char* key : {"B", "fixed", "payout"}) {
          // Fields differ between modes, so an absent one is written as null and every row ends up
          // with the same keys.
          row[key] = a.contains(key) ? a[key] : ordered_json(nullptr);
        }
        const ordered_json direction = a.contains("direction") ? a["direction"] : ordered_json(nullptr);
        row["direction"] = direction;
        row["direction_label"] = direction.is_null()        ? ordered_json(nullptr)
                                 : direction.is_string() ? ordered_json(label_or_code(DIRECTION_LABEL, direction.get<std::string>()))
                                                         : ordered_json(wording::text_form(direction));
        allocations.push_back(row);
      }
    } catch (const UIReject& e) {
      if (e.identifier() != "UI_ALLOCATION_MISSING") throw;
      allocations = nullptr;
    }
  }
  out["allocations"] = allocations;

  const results_model::VariantValues values = results_model::variant_results(doc, elements);
  ordered_json columns = ordered_json::array();
  for (std::string_view m : MODE_ORDER) {
    ordered_json col = ordered_json::object();
    col["mode"] = m;
    col["label"] = mode_label_of(m);
    const std::optional<results_model::VariantValue>& value = values.of(m);
    // Tested first, so the mode of this document shows its own figures even if variant_results
    // also returned a value for it. These are the same model fields the cards use.
    if (m == mode) {
      col["state"] = STATE_CURRENT;
      col["recovery"] = masked(model["recovery"][0], mask);
      col["n_decided"] = model["summary"]["n_decided"];
      col["profit_yen"] = model["summary"]["profit_decided"];
      col["source"] = nullptr;
    } else if (value) {
      col["state"] = STATE_VALUE;
      col["recovery"] = masked(value->recovery, mask);
      col["n_decided"] = value->n_decided;
      col["profit_yen"] = value->profit_yen;
      col["source"] = masked(value->source, mask);
    } else {
      // The nulls are written out so that all three states share one set of keys, and a mode that
      // was not run can't be mistaken for a result of zero.
      col["state"] = STATE_NOT_RUN;
      col["recovery"] = nullptr;
      col["n_decided"] = nullptr;
      col["profit_yen"] = nullptr;
      col["source"] = nullptr;
    }
    col["source_prefix"] = SOURCE_PREFIX;
    col["not_run_label"] = NOT_RUN;
    columns.push_back(col);
  }
  out["columns"] = columns;
  out["current_note"] = wording::fill(VARIANT_CURRENT_FMT, {{"label", mode_label_of(mode)}});
  out["match_warning"] = wording::ALLOC_MATCH_WARNING;
  return out;
}

// The values to hide travel with the message, since they are embedded in its text. Only the code
// "consistent" is rated info; any other code, including one added later, becomes a warning.
ordered_json divergence_json(const results_model::Divergence& d, bool mask) {
  ordered_json out = ordered_json::object();
  out["code"] = d.code;
  out["message"] = detail::mask_line(d.message, std::vector<json>(d.mask_values.begin(), d.mask_values.end()), mask);
  out["severity"] = d.code == "consistent" ? "info" : "warn";
  return out;
}

ordered_json honest_of(const ordered_json& model, const std::optional<results_model::Divergence>& divergence,
                       bool mask) {
  ordered_json out = ordered_json::object();
  out["skip_breakdown"] = model["skip_breakdown"];
  out["skip_split"] = model["skip_split"];
  // Lifted out of the breakdown, which still contains it. A breakdown without this entry counts as
  // 0.
  out["not_target"] = model["skip_breakdown"].value("not_target_race", 0);
  out["refund"] = {{"count", model["refund"]["count"]}, {"amount", model["refund"]["amount"]}};
  out["cancel_post"] = model["cancel_post"];
  out["layers"] = model["layers"];
  out["zero_filled"] = model["zero_filled"];
  out["cuts"] = model["cuts"];
  out["cut_keys"] = ordered_json::array();
  // An array of codes beside the label map gives readers an explicit order, that of CUT_LABEL.
  for (const wording::Label& item : CUT_LABEL) out["cut_keys"].push_back(item.code);
  out["cut_labels"] = labels_json(CUT_LABEL);
  out["skip_labels"] = labels_json(SKIP_RESULT_LABEL);
  out["row_labels"] = labels_json(HONEST_ROW_LABEL);
  out["gate_warning_count"] = model["gate_warning_count"];
  out["trial_count"] = model["trial_count"];
  out["not_recorded"] = wording::NOT_RECORDED;
  out["badge_count"] = model["self_vote_badge_count"];
  out["badge_threshold"] = results_model::self_vote_threshold_text();
  out["divergence"] = divergence ? divergence_json(*divergence, mask) : ordered_json(nullptr);
  return out;
}

// Joins two sources: the settings recorded in the document header, and the figures of the model's
// own split. Either can be present without the other.
ordered_json oos_of(const json& note, const ordered_json& sim_period, bool mask) {
  ordered_json out = ordered_json::object();
  for (const char* key : {"segment", "exclude", "holdout_pct", "basis", "in_races", "out_races"}) {
    out[key] = to_ordered_json(member(note, key));
  }
  const json& segment = member(note, "segment");
  // True only when the recorded segment is the string "in"; a missing or non-string segment gives
  // false.
  out["split"] = segment.is_string() && segment.get<std::string>() == "in";
  const json& boundary = member(note, "boundary_date");
  out["boundary_date"] = boundary.is_null() ? ordered_json(nullptr) : masked(to_ordered_json(boundary), mask);
  out["pledge"] = wording::SIM_PERIOD_PLEDGE;
  out["analysis_label"] = wording::LABEL_ANALYSIS_PERIOD;
  out["sim_label"] = wording::LABEL_SIM_PERIOD;
  out["recovery_ref_label"] = *results_lines::RUN_WORDING.find("recovery_ref");
  // Unlike the "split" key above, this follows the model's record. A segment of "in" with a null
  // record therefore gives split true and four null figures. The conditionals below also keep a
  // null record from being indexed.
  const bool split = !sim_period.is_null();
  out["recovery_in"] = split ? recovery_pair(sim_period["recovery_in"], mask) : ordered_json(nullptr);
  out["recovery_out"] = split ? recovery_pair(sim_period["recovery_out"], mask) : ordered_json(nullptr);
  out["n_in"] = split ? sim_period["n_in"] : ordered_json(nullptr);
  out["n_out"] = split ? sim_period["n_out"] : ordered_json(nullptr);
  return out;
}

ordered_json equity_of(const results_model::Equity& equity) {
  // The curve is reduced for drawing, and the drawdown position is passed in so that its index
  // comes back with the reduced points. The two results belong together; a null position means
  // there is no drawdown to mark.
  const auto [points, dd_index] = results_model::envelope_dd(
      equity.points, EQUITY_ENVELOPE_WIDTH, equity.dd_at ? json(*equity.dd_at) : json());
  ordered_json out = ordered_json::object();
  ordered_json shown = ordered_json::array();
  for (const results_model::EquityPoint& p : points) {
    // Each point is a positional triple of sequence, cumulative profit and date, so changing the
    // order breaks whoever reads it.
    shown.push_back(ordered_json::array({p.seq, p.cum, p.date}));
  }
  out["points"] = shown;
  out["final"] = equity.final;
  out["max_drawdown"] = equity.max_drawdown;
  out["dd_index"] = dd_index ? ordered_json(*dd_index) : ordered_json(nullptr);
  out["order"] = equity.order;
  // Counts the full curve, not the points sent, so it can differ from the length of "points".
  out["n"] = equity.points.size();
  return out;
}

ordered_json header_of(const results_doc::ResultsDoc& doc, const ordered_json& model, bool mask) {
  ordered_json out = ordered_json::object();
  ordered_json rows = ordered_json::array();
  for (const ordered_json& row : model["header"]) {
    const std::string key = row[0];
    if (hidden_key(key)) continue;
    rows.push_back({{"key", key}, {"value", masked_header_value(key, row[1], mask)}});
  }
  out["rows"] = rows;
  // Null means there was no header diff, while an empty array means there was one with no changes.
  // The note below is null in both cases.
  ordered_json diff = nullptr;
  if (!model["header_diff"].is_null()) {
    diff = ordered_json::array();
    for (const ordered_json& change : model["header_diff"]) {
      const std::string key = change[0];
      const bool sha = hidden_key(key);
      // A changed hash is still listed, so the reader learns that it changed, but both sides show
      // a dash even with masking off.
      diff.push_back({{"key", key},
                      {"old", sha ? ordered_json(wording::DASH) : masked_header_value(key, change[1], mask)},
                      {"new", sha ? ordered_json(wording::DASH) : masked_header_value(key, change[2], mask)}});
    }
  }
  out["diff"] = diff;
  out["takeout"] = results_model::takeout_line(results_model::takeout_reference(doc.header_fields));
  out["takeout_warning"] = model["takeout"]["version_mismatch"];
  const results_doc::HeaderFields& fields = doc.header_fields;
  // Collects the values that appear inside the identity line, so that mask_line can hide them
  // there. Absent names are left out.
  std::vector<json> identity;
  for (const std::optional<std::string>& name : {fields.master_db.name, fields.ts_source.name}) {
    if (name) identity.emplace_back(*name);
  }
  // An absent or zero size is skipped, which also guards the dereference. The size is added in its
  // grouped form, not as a raw number, to match text rather than digits alone.
  if (fields.master_db.size.value_or(0) != 0) identity.emplace_back(results_lines::grouped(*fields.master_db.size));
  out["db_identity"] = detail::mask_line(results_lines::db_identity_line(fields), identity, mask);
  // The count covers every listed change, hashes included: three entries in the diff fill n with
  // 3.
  out["diff_note"] = diff.is_array() && !diff.empty()
                         ? ordered_json(wording::fill(wording::HEADER_DIFF_NOTE_FMT, {{"n", diff.size()}}))
                         : ordered_json(nullptr);
  return out;
}

// Needs a non-null split record; the caller checks this. The recovery pairs and counts are the
// ones oos_of also sends, so keep the masking of both alike.
ordered_json sim_period_of(const ordered_json& sim_period, bool mask) {
  ordered_json out = ordered_json::object();
  out["boundary_index"] = sim_period["boundary_index"];
  out["boundary_date"] = masked(sim_period["boundary_date"], mask);
  out["recovery_in"] = recovery_pair(sim_period["recovery_in"], mask);
  out["recovery_out"] = recovery_pair(sim_period["recovery_out"], mask);
  out["n_in"] = sim_period["n_in"];
  out["n_out"] = sim_period["n_out"];
  out["pledge"] = wording::SIM_PERIOD_PLEDGE;
  return out;
}

// The model's hold-out divergence, re-read from its record.
results_model::Divergence divergence_from(const ordered_json& record) {
  // Turning the record back into a Divergence lets both sources, the stored split and the judged
  // pair, go through divergence_json and its masking.
  results_model::Divergence d;
  d.code = record["code"];
  d.message = record["message"];
  for (const ordered_json& v : record["mask_values"]) d.mask_values.push_back(v);
  return d;
}

// The divergence of the model's hold-out split, else of the related in and
// out pair, else none.
std::optional<results_model::Divergence> divergence_of(const ordered_json& model, const Related& related) {
  if (!model["sim_period"].is_null()) return divergence_from(model["sim_period"]["divergence"]);
  // Both documents are dereferenced, so one half of the pair alone yields no judgment.
  if (related.in_out != nullptr && related.out_out != nullptr) {
    return results_model::divergence_judgment(*related.in_out, *related.out_out);
  }
  return std::nullopt;
}

// The interval line with its bounds masked, and the point estimate.
void add_interval(ordered_json& payload, const results_doc::ConfidenceFields& confidence, bool mask) {
  // Formatted with format_bp because the masking works on a line of text, where basis points
  // stored as integers would not be found as such. Unset bounds are skipped.
  std::vector<json> bounds;
  for (const std::optional<std::int64_t>& bp : {confidence.point_bp, confidence.low_bp, confidence.high_bp}) {
    if (bp) bounds.emplace_back(results_lines::format_bp(*bp));
  }
  payload["interval"] = detail::mask_line(results_lines::interval_line(confidence), bounds, mask);
  // The point is sent as a stored value, not as text in a line, so under masking it is withheld as
  // null. It is also null when the interval is marked unavailable.
  payload["interval_point"] = mask || confidence.available == false ? ordered_json(nullptr)
                                                                   : common::to_ordered_json(confidence.point_bp_stored);
}

// Copies three named fields instead of the whole row, so anything added to the model's monthly
// rows stays out of the payload until it is listed here.
ordered_json monthly_of(const ordered_json& model) {
  ordered_json monthly = ordered_json::array();
  for (const ordered_json& row : model["monthly"]) {
    monthly.push_back({{"month", row["month"]}, {"profit", row["profit"]}, {"n", row["n"]}});
  }
  return monthly;
}

}  // namespace

// Decides by the part after the last dot, by parent prefix, or by the whole key. For example,
// "a.b.period" is masked through its leaf "period", and "master_db.size" through its prefix
// although "size" is not listed. Keys matching none of these are shown in plain text, so a new
// sensitive header field must be added here.
bool header_value_masked(std::string_view key) {
  const std::size_t dot = key.rfind('.');
  const std::string_view leaf = dot == std::string_view::npos ? key : key.substr(dot + 1);
  return leaf == "period" || leaf == "boundary_date" || leaf == "rule_hash" || leaf == "warmup_cutoff" ||
         leaf == "db_left_edge" || leaf == "race_date_range" || starts_with(key, "master_db.") ||
         starts_with(key, "ts_source.") || key == "index.sources";
}

ordered_json overview_payload(const ResultsDoc* out, const std::optional<fs::path>& out_path, bool mask) {
  // Must stay ahead of the dereference below, which relies on the pointer having been checked.
  require_result(out);
  const ResultsDoc& doc = *out;
  const RuleDocLookup rule = load_rule_doc(doc);
  // Without a path there is nothing to search from, so an empty Related is used. It must outlive
  // the model and divergence calls, which read the documents it refers to.
  const Related related = out_path ? find_related(out_path, doc) : Related{};
  const ordered_json model = results_model::overview_model(doc, related.prev_out, rule.doc);
  const std::string mode = doc.mode();
  // Computed once and shared by the cards and the equity section.
  const results_model::Equity equity = results_model::equity_curve(doc, mode);
  const std::optional<results_model::Divergence> divergence = divergence_of(model, related);

  ordered_json payload = ordered_json::object();
  payload["mode"] = model["mode"];
  payload["judgment"] = {{"text", model["judgment"][0]}, {"severity", model["judgment"][1]}};
  add_interval(payload, doc.confidence, mask);
  payload["cards"] = cards_of(model, rule.doc, mode, equity, mask);
  payload["variants"] = variants_of(doc, model, rule.doc, mode, mask);
  payload["honest"] = honest_of(model, divergence, mask);
  payload["oos"] = oos_of(doc.header_fields.population.oos, model["sim_period"], mask);
  payload["ts_disclosure"] = results_lines::odds_disclosure(doc.header_fields);
  payload["equity"] = equity_of(equity);
  payload["monthly"] = monthly_of(model);
  payload["monthly_labels"] = {{"title", MONTHLY_TITLE}};
  payload["header"] = header_of(doc, model, mask);
  // A rule document problem is reported as data, next to sections that were still built with null
  // labels or allocations.
  payload["rule_doc_error"] = rule.error ? ordered_json(*rule.error) : ordered_json(nullptr);
  // update() overwrites keys of the same name, so its place after the sections decides which value
  // wins.
  payload.update(mask_flags(mask));
  // Without a split this key is left out entirely, whereas "oos" is always present and carries
  // nulls.
  if (!model["sim_period"].is_null()) payload["sim_period"] = sim_period_of(model["sim_period"], mask);
  return payload;
}

}  // namespace trv::screens::results_view
