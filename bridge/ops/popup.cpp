// The per-value statistics popup of the rule editor: one call whose argument
// combination opens the popup (the numbers follow as factor events), shows
// the row of a slider position, settles a typed bound, or cancels a running
// pass. Only the opening reaches the session; the others answer from what
// the factor source holds for the popup's token and open no database.

#include "bridge/factor_source.hpp"
#include "bridge/ops/ops.hpp"
#include "bridge/run_control.hpp"
#include "engine/source/training_params.hpp"
#include "screens/popup/factor_freq.hpp"
#include "screens/popup/factor_payload.hpp"
#include "screens/shared/app_settings.hpp"
#include "screens/shared/builder_core.hpp"
#include "screens/shared/column_choice.hpp"
#include "screens/shared/refusal.hpp"

namespace trv::bridge::ops {

namespace {

namespace factor = screens::factor;

// The one refusal of this call: no message, no hint.
screens::Refusal refused() { return screens::Refusal(BRIDGE_OP_BAD_ARGS); }

// Null counts as "not given", so an argument left out passes; a number or a string such as "true"
// does not.
bool maybe_bool(const json& v) { return v.is_null() || v.is_boolean(); }

// Gives nothing for a float, so 3 is accepted and 3.0 is not. Callers test the result before they
// dereference it.
std::optional<std::int64_t> tick_index(const json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  return v.get<std::int64_t>();
}

// The page may send 7 or "7" and both become "7". Every other kind, null included, becomes the
// empty text, which the handler refuses.
std::string nid_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  return {};
}

// Null when there is no source or when it is of another type, so each caller tests the pointer
// before asking it for held figures.
std::shared_ptr<FactorStatsSource> stats_source(Api& api) {
  return std::dynamic_pointer_cast<FactorStatsSource>(Page::factor_made(api));
}

ordered_json row_answer(const ordered_json& row) {
  ordered_json out = ordered_json::object();
  out["ok"] = true;
  out["row"] = row;
  return out;
}

// The mode follows from which arguments are not null, tested in a fixed order: `at`, then a true
// `cancel`, then a null `text` (opening), and last a typed bound. The first two return before the
// session is fetched, so they also answer without one.
ordered_json factor_stats_view(Api& api, const Args& a) {
  const json& token = a.value("token");
  const json& text = a.value("text");
  const json& which = a.value("which");
  const json& cur = a.value("cur");
  const json& other = a.value("other");
  const json& others = a.value("others");
  const json& cancel = a.value("cancel");
  const json& pick = a.value("pick");
  const json& at = a.value("at");
  const std::string nid = nid_text(a.value("nid"));
  if (!token.is_number_integer() || nid.empty()) return refused();

  // A slider position: the held figures alone.
  if (!at.is_null()) {
    // A slider position stands alone: even a false `cancel` beside it is refused.
    if (!text.is_null() || !which.is_null() || !cur.is_null() || !other.is_null() || !others.is_null() ||
        !cancel.is_null() || !pick.is_null()) {
      return refused();
    }
    // The order of these tests matters: the elements may be indexed only once the array and its
    // length of three are known.
    if (!at.is_array() || at.size() != 3 || !at[0].is_string() || !tick_index(at[1]) || !tick_index(at[2])) {
      return refused();
    }
    const std::shared_ptr<FactorStatsSource> source = stats_source(api);
    const auto held = source ? source->held_for(token.get<std::int64_t>()) : nullptr;
    // The token alone is not enough: the held figures must also belong to the row the page names.
    if (!held || held->nid != nid) return refused();
    try {
      return row_answer(factor::factor_row(*held, at[0].get<std::string>(), *tick_index(at[1]), *tick_index(at[2])));
    } catch (const factor::FactorStatsError&) {
      return refused();
    }
  }
  if (!maybe_bool(others) || !maybe_bool(cancel)) return refused();
  // A false `cancel` may accompany a text; only a true one contradicts it.
  if (cancel == true && !text.is_null()) return refused();
  if (!pick.is_null()) {
    if (!pick.is_array() || !text.is_null() || !cancel.is_null()) return refused();
    // An empty array passes this loop and reaches the session as an empty list, not as null.
    for (const json& p : pick) {
      if (!p.is_string() || factor::cat_bad_key(p.get<std::string>())) return refused();
    }
  }
  if (cancel == true) {
    const std::shared_ptr<FactorStatsSource> source = stats_source(api);
    ordered_json out = ordered_json::object();
    out["ok"] = true;
    out["state"] = "cancel";
    // With no source, or nothing to cancel under this token, the answer is still ok, with
    // `signaled` false.
    out["signaled"] = source && source->cancel_apply(token.get<std::int64_t>());
    return out;
  }
  screens::edit_session::EditSession* session = Page::session(api).session();
  if (session == nullptr) throw common::LookupError("the editing session has no per-value statistics");

  if (text.is_null()) {
    // Stays null when the race tree yields no dates; otherwise it is the pair [first, second].
    json span = nullptr;
    if (const auto dates = race_date_span(session->race_tree())) span = json::array({dates->first, dates->second});
    const engine::TrainingParams training = screens::app_settings::load_training_params();
    try {
      return session->factor_request(nid, token, span, others, training, pick);
    } catch (const screens::UIReject& reject) {
      // Unlike the bare refusal used elsewhere in this call, a reject from the session keeps its
      // identifier and detail.
      return screens::Refusal(reject.identifier(), reject.detail()).with_hint();
    }
  }

  // A typed bound, settled on the ticks the popup was opened with.
  if (!text.is_string() || !which.is_string()) return refused();
  const std::optional<std::int64_t> cur_i = tick_index(cur);
  if (!cur_i) return refused();
  const std::optional<screens::edit_session::EditSession::FilterRowColumn> row = session->filter_row_column(nid);
  const std::shared_ptr<FactorStatsSource> source = stats_source(api);
  const auto held = source ? source->held_for(token.get<std::int64_t>()) : nullptr;
  // The row may have been edited since the popup opened. Its column and kind of transform must
  // still match the held figures, or the typed text would be settled on ticks of something else.
  if (!row || !held || held->nid != nid || held->col != row->col ||
      screens::builder_core::transform_kind(held->transform) != screens::builder_core::transform_kind(row->transform)) {
    return refused();
  }
  // A null `other` is allowed and passed on as absent; one that is given must be an integer.
  std::optional<std::int64_t> other_i;
  if (!other.is_null()) {
    other_i = tick_index(other);
    if (!other_i) return refused();
  }
  try {
    const std::string side = which.get<std::string>();
    const factor::Snapped settled = factor::snap_text(text.get<std::string>(), side, *cur_i, other_i, held->ticks, held->scale);
    // Ticks count from zero, so with 50 ticks the last index is 49. A "ge" bound settled at 12
    // then asks for 12 to 49, and a "le" bound at 12 for 0 to 12.
    const std::int64_t last = held->ticks.n() - 1;
    ordered_json row_json;
    if (side == "le") {
      row_json = factor::factor_row(*held, "le", 0, settled.index);
    } else if (side == "ge") {
      row_json = factor::factor_row(*held, "ge", settled.index, last);
    } else if (side == "lo") {
      // The settled index is the lower end here and the upper end in the branch below. With
      // `other` at 30, a "lo" settled at 12 asks for 12 to 30.
      row_json = factor::factor_row(*held, "range", settled.index, *other_i);
    } else {
      row_json = factor::factor_row(*held, "range", *other_i, settled.index);
    }
    ordered_json out = ordered_json::object();
    out["ok"] = true;
    out["index"] = settled.index;
    out["note"] = settled.note;
    out["row"] = row_json;
    return out;
  } catch (const factor::FactorStatsError&) {
    // Covers both the settling of the text and the making of the row; other exception types pass
    // through to the caller.
    return refused();
  }
}

}  // namespace

// The null defaults matter to the handler, which picks its mode by testing arguments for null. A
// different default for one of them would change which mode a short call reaches.
void add_popup(std::vector<PageOp>& rows) {
  rows.push_back({"factor_stats_view",
                  {"nid",
                   "token",
                   {"text", nullptr},
                   {"which", nullptr},
                   {"cur", nullptr},
                   {"other", nullptr},
                   {"others", nullptr},
                   {"cancel", nullptr},
                   {"pick", nullptr},
                   {"at", nullptr}},
                  factor_stats_view});
}

}  // namespace trv::bridge::ops
