/*
 * Turns detail rows into the JSON page shown to the user. detail_payload takes the rows, narrows
 * them to the wanted races, cuts out one page and hands its rows to display_row, which writes a
 * text for each column. Page numbers and totals refer to the narrowed rows. The shorter overload
 * builds the rows itself and passes them to the longer one.
 */
#include "screens/results/results_detail.hpp"

#include <string>
#include <unordered_set>
#include <vector>

#include "jvlink/bet_types.hpp"
#include "screens/results/results_detail_rows.hpp"
#include "screens/results/results_lines.hpp"
#include "screens/results/results_rows.hpp"
#include "screens/results/results_view.hpp"

namespace trv::screens::results_view {

using common::json;
using common::ordered_json;
using results_model::DetailRow;

namespace {

constexpr std::string_view FLAG_SEPARATOR = "／";
constexpr std::string_view ARG_SLOT = "{v}";

std::string dash() { return std::string(wording::DASH); }

// Only a missing value becomes the dash: an empty text stays empty and 0 is shown as 0.
template <class T>
std::string or_dash(const std::optional<T>& value) {
  if (!value) return dash();
  if constexpr (std::is_same_v<T, std::string>) {
    return *value;
  } else {
    return std::to_string(*value);
  }
}

// A code that is not found, or whose type is not end_to_end, is shown as its bare number.
std::string bet_type_text(std::int32_t code) {
  const jvlink::BetType* type = jvlink::find_bet_type(code);
  if (type == nullptr || !type->end_to_end) return std::to_string(code);
  return label_or_code(BET_LABEL, type->name);
}

// The missing case is settled before masking, so an absent amount shows the dash even with the
// mask on.
std::string amount_text(const std::optional<std::int64_t>& yen, bool mask) {
  if (!yen) return dash();
  return masked(results_model::yen(yen), mask);
}

// The keys set here must match DETAIL_COLUMNS, whose list goes out beside the rows. The mask
// applies to stake_yen and return_yen alone.
ordered_json display_row(const DetailRow& row, bool mask) {
  ordered_json out = ordered_json::object();
  out.get_ref<ordered_json::object_t&>().reserve(DETAIL_COLUMNS.size());
  out["kind"] = label_or_code(KIND_LABEL, row.kind);
  out["race_id"] = row.race_id;
  out["date"] = row.date;
  out["bet_type"] = row.bet_type ? bet_type_text(*row.bet_type) : dash();
  out["combo_disp"] = or_dash(row.combo_disp);
  out["bet_priority"] = or_dash(row.bet_priority);
  out["stake_yen"] = amount_text(row.stake_yen, mask);
  out["settle_status"] =
      row.settle_status ? label_or_code(wording::DETAIL_SETTLE_LABEL, *row.settle_status) : dash();
  out["return_yen"] = amount_text(row.return_yen, mask);
  out["odds_used_x10"] = row.odds_used_x10 ? odds_text(*row.odds_used_x10) : dash();
  // A stored empty flag list gives an empty text, while a missing one gives the dash.
  out["degrade_flags"] = row.degrade_flags ? flag_words(*row.degrade_flags) : dash();
  out["result"] = row.result ? skip_reason_label(*row.result, row.no_candidates_stage) : dash();
  if (row.self_vote) {
    out["sv_ratio"] = row.self_vote->ratio_str + (row.self_vote->badge ? std::string(BADGE_MARK) : "");
    out["sv_pool"] = row.self_vote->pool_str;
  } else {
    out["sv_ratio"] = dash();
    out["sv_pool"] = dash();
  }
  return out;
}

}  // namespace

// Cuts the list at commas and each token at its first colon. With no words for either name,
// "a:3,b" becomes "a:3／b", since an unknown token keeps its argument. Known words without a slot
// drop the argument.
std::string flag_words(std::string_view flags) {
  if (flags.empty()) return "";
  std::string out;
  bool first = true;
  while (true) {
    const std::size_t comma = flags.find(',');
    const std::string_view token = flags.substr(0, comma);
    const std::size_t colon = token.find(':');
    const std::string_view name = token.substr(0, colon);
    const std::string_view arg = colon == std::string_view::npos ? std::string_view() : token.substr(colon + 1);
    std::string part(token);
    if (auto words = wording::DETAIL_FLAG_LABEL.find(name)) {
      part = std::string(*words);
      // Only the first slot is filled. A token without a colon has an empty argument, so the slot
      // then simply disappears.
      if (const std::size_t slot = part.find(ARG_SLOT); slot != std::string::npos) {
        std::string value(arg);
        if (name == "odds_null") value = label_or_code(wording::DETAIL_ODDS_NULL_STATUS_LABEL, arg);
        part.replace(slot, ARG_SLOT.size(), value);
      }
    }
    // The flag is used instead of testing out for emptiness, because an empty first token must
    // still be followed by a separator.
    if (!first) out += FLAG_SEPARATOR;
    out += part;
    first = false;
    if (comma == std::string_view::npos) break;
    flags.remove_prefix(comma + 1);
  }
  return out;
}

// 123 gives 12 and 3, so "12.3倍". For -5 the whole part is 0 and would lose the sign, so it is
// added by hand: "-0.5倍". For -15 the whole part -1 carries its own sign, and the tenth is printed
// without one.
std::string odds_text(std::int64_t odds_x10) {
  const std::int64_t whole = odds_x10 / 10;
  const std::int64_t tenth = odds_x10 % 10;
  const std::string sign = odds_x10 < 0 && whole == 0 ? "-" : "";
  return sign + std::to_string(whole) + "." + std::to_string(tenth < 0 ? -tenth : tenth) + "倍";
}

ordered_json detail_payload(const ResultsDoc* out, std::int64_t page_no, const json& race_ids,
                            std::string_view drill_note, bool mask) {
  // Has to come before the next line, which dereferences out.
  require_result(out);
  return detail_payload(out, results_model::detail_rows(*out, out->mode()), page_no, race_ids, drill_note, mask);
}

ordered_json detail_payload(const ResultsDoc* out, const std::vector<DetailRow>& all, std::int64_t page_no,
                            const json& race_ids, std::string_view drill_note, bool mask) {
  require_result(out);
  // Narrowed, only the kept rows are pointed at; nothing is copied.
  std::vector<const DetailRow*> rows;
  // Null keeps all rows, but an empty array keeps none. A single value that is not an array is
  // treated as a list of one.
  if (race_ids.is_null()) {
    rows.reserve(all.size());
    for (const DetailRow& r : all) rows.push_back(&r);
  } else {
    std::unordered_set<std::string> keep;
    if (race_ids.is_array()) {
      for (const json& id : race_ids) keep.insert(wording::text_form(id));
    } else {
      keep.insert(wording::text_form(race_ids));
    }
    for (const DetailRow& r : all)
      if (keep.contains(r.race_id)) rows.push_back(&r);
  }
  const results_model::PageSpan span = results_model::page_span(rows.size(), page_no);
  const std::int64_t total_pages = span.total;
  ordered_json payload = ordered_json::object();
  ordered_json columns = ordered_json::array();
  for (const DetailColumn& c : DETAIL_COLUMNS) columns.push_back({{"key", c.key}, {"label", c.title}});
  payload["columns"] = columns;
  ordered_json page_rows = ordered_json::array();
  page_rows.get_ref<ordered_json::array_t&>().reserve(span.to - span.from);
  for (std::size_t i = span.from; i < span.to; ++i) page_rows.push_back(display_row(*rows[i], mask));
  payload["rows"] = page_rows;
  // Reports the page really shown: asking for page 9 of 2500 rows gives page 3. total_pages is at
  // least 1, so the clamp range is valid even without rows.
  payload["page"] = std::clamp<std::int64_t>(page_no, 1, total_pages);
  payload["total_pages"] = total_pages;
  payload["total_rows"] = rows.size();
  payload["page_size"] = results_model::PAGE_SIZE;
  payload["sv_note"] = out->has_votes ? wording::fill(SELF_VOTE_NOTE_FMT, {{"badge", BADGE_MARK},
                                                                            {"threshold",
                                                                             results_model::self_vote_threshold_text()}})
                                      : std::string(SELF_VOTE_NOTE_NONE);
  payload["threshold_note"] = results_model::self_vote_threshold_text();
  payload["drill_note"] = drill_note;
  payload.update(mask_flags(mask));
  return payload;
}

}  // namespace trv::screens::results_view
