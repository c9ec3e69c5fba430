#pragma once
// The events the per-value statistics source pushes to the page as
// window.__trvFactorEvent: the popup's numbers, a failure, a busy holder, the
// progress of a cache build, of an index read or of a stage over the races,
// and a cancelled stage. Every text is final here.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace trv::bridge {

inline constexpr std::string_view FACTOR_EVENT_FUNCTION = "__trvFactorEvent";
inline constexpr std::string_view EVENT_FACTOR = "factor";
inline constexpr std::string_view EVENT_FACTOR_ERROR = "factor_error";
inline constexpr std::string_view EVENT_FACTOR_BUSY = "factor_busy";
inline constexpr std::string_view EVENT_FACTOR_PREPARING = "factor_preparing";
inline constexpr std::string_view EVENT_FACTOR_APPLYING = "factor_applying";
inline constexpr std::string_view EVENT_FACTOR_CANCELLED = "factor_cancelled";

// How far the running build pass has come: rows written of the estimate,
// the seconds left when known, and whether a back-test pauses it.
struct BuildProgress {
  std::int64_t done = 0, total = 0;
  std::optional<std::int64_t> sec;
  bool paused = false;
};

// The text of a failure's reason word ("" for a superseded request, the
// general error's for a word without one of its own).
std::string reason_text(std::string_view reason);

common::ordered_json factor_event(std::int64_t token, common::ordered_json payload);
common::ordered_json error_event(std::int64_t token, std::string_view reason, const std::string& text);
common::ordered_json busy_event(std::int64_t token, const std::optional<std::string>& holder);
// The build's progress, its figures in the text only `with_progress`.
common::ordered_json preparing_event(std::int64_t token, const BuildProgress& progress, bool with_progress);
common::ordered_json index_preparing_event(std::int64_t token);
// Race `done` of `total` of a stage headed `head`, with its cancel button.
common::ordered_json applying_event(std::int64_t token, const std::string& nid, const std::string& col,
                                    std::string_view head, std::size_t done, std::size_t total);
common::ordered_json cancelled_event(std::int64_t token, const std::string& nid, const std::string& col);

}  // namespace trv::bridge
