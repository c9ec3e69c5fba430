/*
 * Rebuilds a rule under each of three allocation modes and looks up what a saved result says about
 * the modes the open result did not use. Amounts are derived first, each is then put into a copy
 * of the rule's elements, and the hash of that copy leads to a saved file by name. The file's own
 * header has to confirm the hash, the mode and the run conditions before its figures are taken.
 * Most failures along the way leave that mode null instead of stopping the others.
 */
#include "screens/results/results_variants.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gmpxx.h>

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

// Amounts are exact integers: the rule document is outside input, and a
// default amount made from a large one must neither wrap nor overflow.
std::optional<mpz_class> amount(const json& allocation, const char* key) {
  if (!allocation.is_object()) return std::nullopt;
  const auto it = allocation.find(key);
  // A fraction or a text counts as no amount at all, the same as a missing key.
  if (it == allocation.end() || !it->is_number_integer()) return std::nullopt;
  // The number travels as decimal text, read as unsigned where it is stored so, which keeps values
  // above the signed 64-bit range intact.
  return mpz_class(it->is_number_unsigned() ? std::to_string(it->get<std::uint64_t>())
                                            : std::to_string(it->get<std::int64_t>()));
}

mpz_class floor_step(const mpz_class& yen) {
  const mpz_class step(VARIANT_STEP_YEN);
  // Integer division drops the remainder, so 1250 becomes 1200. An amount below one step, such as
  // 70, becomes 0 here and is raised to 100 by the next line.
  const mpz_class stepped = yen / step * step;
  return stepped > step ? stepped : step;
}

// An amount as a JSON integer (a big integer past 64 bits).
ordered_json amount_json(const mpz_class& yen) { return ordered_json(common::make_big_integer(yen.get_str())); }

std::string text_at(const json& obj, const char* key) {
  if (!obj.is_object()) return "";
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

// Fills in whichever of B and fixed the rule lacks, then writes one allocation per mode. The
// allocations are built from nothing, so keys of the rule's own allocation that are not copied
// below do not carry over.
ordered_json variant_allocations(const json& elements) {
  const json allocation = elements.is_object() ? elements.value("allocation", json()) : json();
  std::optional<mpz_class> B = amount(allocation, "B");
  std::optional<mpz_class> fixed = amount(allocation, "fixed");
  const std::optional<mpz_class> payout = amount(allocation, "payout");
  // The payout stands in for B only when both other amounts are absent; a rule with fixed alone
  // gets B from fixed even if it also has a payout.
  if (!B && !fixed && payout) B = payout;
  if (!B && !fixed) {
    throw UIReject("UI_ALLOCATION_MISSING", "allocationにBもfixedもpayoutもありません（05_§0.7＝B_effが決まらない）");
  }
  const mpz_class ratio(VARIANT_RATIO);
  // At most one of these two lines derives anything, since at least one amount exists by now. B
  // 12500 gives fixed 1200, and fixed 300 gives B 3000. Amounts the rule states itself are kept
  // unrounded.
  if (!fixed) fixed = floor_step(*B / ratio);
  if (!B) B = floor_step(*fixed * ratio);

  const std::string mode = text_at(allocation, "mode");
  ordered_json out = ordered_json::object();
  out["equal"] = {{"mode", "equal"}, {"B", amount_json(*B)}};
  ordered_json payout_variant = ordered_json::object();
  payout_variant["mode"] = "equal_payout";
  // A payout target is meaningful only if the rule already ran in this mode. For a rule of another
  // mode the variant is described by B.
  if (mode == "equal_payout" && payout) {
    payout_variant["payout"] = amount_json(*payout);
  } else {
    payout_variant["B"] = amount_json(*B);
  }
  // A mode text can only have been read from an object, so the key lookups here never meet another
  // JSON type.
  if (mode == "equal_payout" && allocation.contains("direction")) {
    payout_variant["direction"] = common::to_ordered_json(allocation["direction"]);
  }
  out["equal_payout"] = payout_variant;
  out["fixed_amount"] = {{"mode", "fixed_amount"}, {"fixed", amount_json(*fixed)}};
  return out;
}

ordered_json variant_elements(const json& elements) {
  // This call comes first because it throws for elements that are no object or have no usable
  // amount; the copies below can then count on an object.
  const ordered_json allocations = variant_allocations(elements);
  const ordered_json base = common::to_ordered_json(elements);
  ordered_json out = ordered_json::object();
  for (const auto& [mode, allocation] : allocations.items()) {
    // Each mode starts from the untouched base, so nothing from one variant reaches the next.
    ordered_json copy = base;
    copy["allocation"] = allocation;
    out[mode] = std::move(copy);
  }
  return out;
}

const std::optional<VariantValue>& VariantValues::of(std::string_view mode) const {
  // The function returns a reference, so the null for an unknown mode needs an object that
  // outlives the call.
  static const std::optional<VariantValue> none;
  return mode == "equal" ? equal : mode == "equal_payout" ? equal_payout : mode == "fixed_amount" ? fixed_amount : none;
}

namespace detail {

bool identity_matches(const json& header, const json& other) {
  if (!header.is_object() || !other.is_object()) return false;
  // A key missing on either side, or on both, counts as a difference: two headers that both lack a
  // condition are not taken as equal.
  return std::all_of(VARIANT_IDENTITY_KEYS.begin(), VARIANT_IDENTITY_KEYS.end(), [&](std::string_view key) {
    const auto a = header.find(key);
    const auto b = other.find(key);
    return a != header.end() && b != other.end() && *a == *b;
  });
}

}  // namespace detail

namespace {

// The variant's figures from the newest listed result of its hash prefix,
// or null when that one result does not match.
std::optional<VariantValue> variant_value(const results_doc::ResultsDoc& out, std::string_view mode,
                                          const std::string& hash16,
                                          const std::vector<results_store::ResultEntry>& entries,
                                          const fs::path& folder) {
  // Only the first entry with this prefix is considered. If it fails a check below, no older one
  // is tried in its place.
  const auto entry = std::find_if(entries.begin(), entries.end(),
                                  [&](const results_store::ResultEntry& e) { return e.hash16 == hash16; });
  if (entry == entries.end()) return std::nullopt;
  const auto doc = results_view::load_listed_result(entry->path, folder);
  if (!doc || !doc->header.is_object()) return std::nullopt;
  const std::string rule_hash = doc->header_fields.rule_hash.value_or("");
  // The prefix in the listing only selects the file. The header must carry the same hash prefix,
  // the expected mode and equal run conditions, or its figures would be compared with a different
  // run.
  if (rule_hash.substr(0, results_store::HASH_PREFIX_LEN) != hash16 || rule_hash.size() < hash16.size() ||
      doc->mode() != mode || !detail::identity_matches(out.header, doc->header)) {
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
    // A rule without any amount simply has no variants to show; other refusals go on to the
    // caller.
    if (e.identifier() != "UI_ALLOCATION_MISSING") throw;
    return values;
  }
  const fs::path folder = results_dir ? *results_dir : results_store::results_dir();
  // The folder is listed at most once, and only when some variant has got as far as a hash.
  std::optional<std::vector<results_store::ResultEntry>> entries;
  const std::string own = out.mode();
  for (const auto& [mode, variant] : variants.items()) {
    // If the document's mode is none of the three keys, nothing is skipped and all three modes are
    // looked up.
    if (mode == own) continue;
    std::string hash16;
    try {
      // The variant has to take the engine's canonical form before hashing, because the prefix is
      // matched against those of saved results.
      const json canonical = engine::canonicalize_elements(common::to_sorted_json(variant));
      hash16 = engine::rule_hash_of(canonical).substr(0, results_store::HASH_PREFIX_LEN);
    } catch (const engine::RuleReject&) {
      // A variant the engine refuses as a rule stays null, and the loop goes on with the next
      // mode.
      continue;
    } catch (const UIReject&) {
      continue;
    }
    if (!entries) entries = results_store::result_entries(folder);
    // The last branch of the assignment below catches every mode but the first two, which works
    // because variant_elements yields just three keys.
    std::optional<VariantValue> value = variant_value(out, mode, hash16, *entries, folder);
    (mode == "equal" ? values.equal : mode == "equal_payout" ? values.equal_payout : values.fixed_amount) =
        std::move(value);
  }
  return values;
}

}  // namespace trv::screens::results_model
