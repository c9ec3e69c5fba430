#include "screens/results/results_variants.hpp"

#include <algorithm>
#include <vector>

#include "engine/rules/rule_elements.hpp"
#include "screens/results/results_lines.hpp"
#include "screens/results/results_view.hpp"
#include "screens/shared/builder_core.hpp"
#include "screens/shared/results_store.hpp"

namespace trv::screens::results_model {

namespace fs = std::filesystem;
using common::json;
using common::ordered_json;

namespace {

std::optional<std::int64_t> amount(const json& allocation, const char* key) {
  if (!allocation.is_object()) return std::nullopt;
  const auto it = allocation.find(key);
  if (it == allocation.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

std::int64_t floor_step(std::int64_t yen) {
  const std::int64_t stepped = yen / VARIANT_STEP_YEN * VARIANT_STEP_YEN;
  return std::max(stepped, VARIANT_STEP_YEN);
}

std::string text_at(const json& obj, const char* key) {
  if (!obj.is_object()) return "";
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

ordered_json variant_allocations(const json& elements) {
  const json allocation = elements.is_object() ? elements.value("allocation", json()) : json();
  std::optional<std::int64_t> B = amount(allocation, "B");
  std::optional<std::int64_t> fixed = amount(allocation, "fixed");
  const std::optional<std::int64_t> payout = amount(allocation, "payout");
  if (!B && !fixed && payout) B = payout;
  if (!B && !fixed) {
    throw UIReject("UI_ALLOCATION_MISSING", "allocationにBもfixedもpayoutもありません（05_§0.7＝B_effが決まらない）");
  }
  if (!fixed) fixed = floor_step(*B / VARIANT_RATIO);
  if (!B) B = floor_step(*fixed * VARIANT_RATIO);

  const std::string mode = text_at(allocation, "mode");
  ordered_json out = ordered_json::object();
  out["equal"] = {{"mode", "equal"}, {"B", *B}};
  ordered_json payout_variant = ordered_json::object();
  payout_variant["mode"] = "equal_payout";
  if (mode == "equal_payout" && payout) {
    payout_variant["payout"] = *payout;
  } else {
    payout_variant["B"] = *B;
  }
  if (mode == "equal_payout" && allocation.contains("direction")) {
    payout_variant["direction"] = common::to_ordered_json(allocation["direction"]);
  }
  out["equal_payout"] = payout_variant;
  out["fixed_amount"] = {{"mode", "fixed_amount"}, {"fixed", *fixed}};
  return out;
}

ordered_json variant_elements(const json& elements) {
  const ordered_json allocations = variant_allocations(elements);
  const ordered_json base = common::to_ordered_json(elements);
  ordered_json out = ordered_json::object();
  for (const auto& [mode, allocation] : allocations.items()) {
    ordered_json copy = base;
    copy["allocation"] = allocation;
    out[mode] = std::move(copy);
  }
  return out;
}

const std::optional<VariantValue>& VariantValues::of(std::string_view mode) const {
  static const std::optional<VariantValue> none;
  return mode == "equal" ? equal : mode == "equal_payout" ? equal_payout : mode == "fixed_amount" ? fixed_amount : none;
}

bool _identity_matches(const json& header, const json& other) {
  if (!header.is_object() || !other.is_object()) return false;
  return std::all_of(VARIANT_IDENTITY_KEYS.begin(), VARIANT_IDENTITY_KEYS.end(), [&](std::string_view key) {
    const auto a = header.find(key);
    const auto b = other.find(key);
    return a != header.end() && b != other.end() && *a == *b;
  });
}

namespace {

// The variant's figures from the newest listed result of its hash prefix,
// or null when that one result does not match.
std::optional<VariantValue> variant_value(const results_doc::ResultsDoc& out, std::string_view mode,
                                          const std::string& hash16,
                                          const std::vector<results_store::ResultEntry>& entries,
                                          const fs::path& folder) {
  const auto entry = std::find_if(entries.begin(), entries.end(),
                                  [&](const results_store::ResultEntry& e) { return e.hash16 == hash16; });
  if (entry == entries.end()) return std::nullopt;
  const auto doc = results_view::load_listed_result(entry->path, folder);
  if (!doc || !doc->header.is_object()) return std::nullopt;
  const std::string rule_hash = doc->header_fields.rule_hash.value_or("");
  if (rule_hash.substr(0, results_store::HASH_PREFIX_LEN) != hash16 || rule_hash.size() < hash16.size() ||
      doc->mode() != mode || !_identity_matches(out.header, doc->header)) {
    return std::nullopt;
  }
  const results_lines::Summary summary = results_lines::summarize_settlements(*doc, mode);
  return VariantValue{results_lines::format_recovery(summary).first, summary.n_decided, summary.profit_decided,
                      entry->stem};
}

}  // namespace

VariantValues variant_results(const results_doc::ResultsDoc& out, const json& elements,
                              const std::optional<fs::path>& results_dir) {
  VariantValues values;
  if (elements.is_null()) return values;
  ordered_json variants;
  try {
    variants = variant_elements(elements);
  } catch (const UIReject& e) {
    if (e.identifier() != "UI_ALLOCATION_MISSING") throw;
    return values;
  }
  const fs::path folder = results_dir ? *results_dir : results_store::results_dir();
  std::optional<std::vector<results_store::ResultEntry>> entries;
  const std::string own = out.mode();
  for (const auto& [mode, variant] : variants.items()) {
    if (mode == own) continue;
    std::string hash16;
    try {
      const json canonical = engine::canonicalize_elements(common::to_sorted_json(variant));
      hash16 = engine::rule_hash_of(canonical).substr(0, results_store::HASH_PREFIX_LEN);
    } catch (const engine::RuleReject&) {
      continue;
    } catch (const UIReject&) {
      continue;
    }
    if (!entries) entries = results_store::result_entries(folder);
    std::optional<VariantValue> value = variant_value(out, mode, hash16, *entries, folder);
    (mode == "equal" ? values.equal : mode == "equal_payout" ? values.equal_payout : values.fixed_amount) =
        std::move(value);
  }
  return values;
}

}  // namespace trv::screens::results_model
