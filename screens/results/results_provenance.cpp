/*
 * Flattens a result's nested header into name and text pairs, compares two headers in that form,
 * and derives the theoretical takeout for the bet type at both ends of the period. Because the
 * comparison works on the flattened text, a difference means the displayed text differs. The
 * takeout lookup either fills in rates and a sentence or stops early with a reason code, which
 * takeout_line later turns into words.
 */
#include "screens/results/results_provenance.hpp"

#include <map>

#include "engine/catalog/takeout.hpp"
#include "screens/results/model_common.hpp"

namespace trv::screens::results_model {

using namespace detail;
using common::json;
using common::ordered_json;
using results_lines::format_bp;

namespace {

// Walks depth first and joins the nested keys with dots, so {"a": {"b": 1}} yields one entry named
// "a.b". An empty object yields no entry.
void flatten_into(const json& value, const std::string& prefix, FlatHeader& out) {
  for (const auto& [key, item] : value.items()) {
    const std::string name = prefix + key;
    if (item.is_object()) {
      flatten_into(item, name + ".", out);
    } else if (item.is_array()) {
      // An array becomes a single entry with its items joined by commas. Objects inside it are not
      // expanded into keys of their own, and an empty array still gives an entry with empty text.
      std::string text;
      for (std::size_t i = 0; i < item.size(); ++i) {
        if (i > 0) text += ", ";
        text += wording::text_form(item[i]);
      }
      out.emplace_back(name, std::move(text));
    } else {
      out.emplace_back(name, wording::text_form(item));
    }
  }
}

// The sentence of an available takeout reference.
std::string takeout_text(const Takeout& t, const std::string& bet_type, std::int64_t pay_from, std::int64_t pay_to) {
  std::string text = "この期間・この券種（" + bet_type + "）の理論的な控除率は";
  if (t.uniform) {
    text += " " + format_bp(t.rate_bp_from) + "（回収率の理論参照値＝" + format_bp(pay_from) + "）。実測回収率の補正には使いません。";
  } else {
    text += "期間内に改定されています＝開始時 " + format_bp(t.rate_bp_from) + " → 終了時 " + format_bp(t.rate_bp_to) +
            "（回収率の理論参照値＝開始時 " + format_bp(pay_from) + " → 終了時 " + format_bp(pay_to) +
            "）。実測回収率の補正には使いません。";
  }
  // The note is part of the sentence, so it appears only for an available reference. In the other
  // cases the version_mismatch flag alone carries the fact.
  if (t.version_mismatch) text += wording::TAKEOUT_VERSION_MISMATCH_NOTE;
  return text;
}

}  // namespace

namespace detail {

FlatHeader flatten_header(const json& header) {
  FlatHeader out;
  // A header that is not an object gives an empty list, so in a comparison each key of the other
  // header shows up as changed.
  if (header.is_object()) flatten_into(header, "", out);
  return out;
}

}  // namespace detail

std::vector<HeaderChange> header_diff(const json& header, const json& prev_header) {
  // Keyed by name with the earlier text first and the current text second. The map also sorts the
  // result by key, whatever the order in the headers.
  std::map<std::string, std::pair<std::optional<std::string>, std::optional<std::string>>> keys;
  for (auto& [k, v] : detail::flatten_header(prev_header)) keys[k].first = v;
  for (auto& [k, v] : detail::flatten_header(header)) keys[k].second = v;
  std::vector<HeaderChange> out;
  for (auto& [k, sides] : keys) {
    // A key found on one side only leaves the other side empty. That differs from a present but
    // blank text, so added and removed keys are reported too.
    if (sides.first != sides.second) out.push_back({k, sides.first, sides.second});
  }
  return out;
}

ordered_json Takeout::to_json() const {
  ordered_json out = ordered_json::object();
  out["available"] = available;
  out["reason"] = opt_json(reason);
  out["text"] = opt_json(text);
  out["rate_bp_from"] = opt_json(rate_bp_from);
  out["rate_bp_to"] = opt_json(rate_bp_to);
  out["uniform"] = uniform;
  out["version_mismatch"] = version_mismatch;
  return out;
}

Takeout takeout_reference(const results_doc::HeaderFields& header) {
  Takeout t;
  // Set before the early returns, so that the flag is filled in even when no rate can be given.
  t.version_mismatch = header.takeout_table_version.value_or("") != engine::takeout::version();
  // The bet type is tested before the period, so a header lacking both reports "no_bet_type".
  if (!header.bet_type || header.bet_type->empty()) {
    t.reason = "no_bet_type";
    return t;
  }
  if (!header.period || header.period->first.empty() || header.period->last.empty()) {
    t.reason = "no_period";
    return t;
  }
  std::int64_t pay_from = 0, pay_to = 0;
  try {
    // Only the first and last dates are looked up; uniform below speaks of these two ends.
    pay_from = engine::takeout::rate_for(header.period->first, *header.bet_type);
    pay_to = engine::takeout::rate_for(header.period->last, *header.bet_type);
  } catch (const engine::takeout::TakeoutError& e) {
    // Only a missing rate is an expected outcome. Other takeout errors are passed on to the
    // caller.
    if (e.identifier() != "TAKEOUT_NO_RATE") throw;
    t.reason = "rate_not_covered";
    return t;
  }
  t.available = true;
  // The table gives the payout in basis points and the takeout is the rest: a payout of 7500
  // leaves 2500. The rates and uniform must be set before takeout_text reads them.
  t.rate_bp_from = 10000 - pay_from;
  t.rate_bp_to = 10000 - pay_to;
  t.uniform = *t.rate_bp_from == *t.rate_bp_to;
  t.text = takeout_text(t, *header.bet_type, pay_from, pay_to);
  return t;
}

std::string takeout_line(const Takeout& t) {
  const std::string head = std::string(wording::TAKEOUT_HEADING) + "： ";
  if (t.available) return head + t.text.value_or("");
  const std::string reason = t.reason.value_or("");
  // A reason code without a wording is shown as it stands.
  return head + std::string(DASH) + "（" + std::string(wording::TAKEOUT_REASON_TEXT.find(reason).value_or(reason)) +
         "）";
}

}  // namespace trv::screens::results_model
