// The session's background requests: preset quantiles, remaining-race counts
// and per-value statistics, issued through the callbacks the page API attaches.

#include "poc_ui/edit_session.hpp"

namespace trv::poc_ui::edit_session {

// Without a remaining-race callback no count is ever requested: the state is off.
void EditSession::remain_trigger(bool /*forced*/) {
  if (!remain_provider_) {
    requests_.remain_pending.reset();
    requests_.remain = RemainState{};
  }
}

// No preset source is wired yet: a table keeps the bands it has.
void EditSession::preset_initial(const std::string& /*tid*/) {}

// A removed table's pending requests and applied mark go with it.
void EditSession::preset_drop(const std::string& tid) {
  std::erase_if(requests_.presets, [&](const auto& entry) { return entry.second.tid == tid; });
  requests_.preset_applied.erase(tid);
}

// The popup needs the per-value bins table, which this build does not have
// yet: no row is eligible.
bool EditSession::_factor_ok(const builder_core::CondRow& /*row*/) const { return false; }

}  // namespace trv::poc_ui::edit_session
