#pragma once
// Fetch progress: the machine-readable progress lines that the master fetch
// program writes among its other output, the job's progress state merged
// from them, and the progress view the home screen draws (percent, phase
// words, elapsed time, records taken in).
//
// Pure functions: no clock (the caller passes elapsed and idle seconds), no
// file, no state between calls. A line that does not parse changes nothing.
// No remaining time is ever estimated. The state is typed, since the fetch
// controller merges every line a child prints; to_json gives its record form.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.hpp"

namespace trv::screens::home {

inline constexpr std::array<std::string_view, 5> JV_PROGRESS_TAGS{"seq", "open", "mem", "prog", "read"};
inline constexpr std::array<std::string_view, 16> JV_PROGRESS_INT_KEYS{
    "i",     "n",       "rc",          "rows",  "files",       "download", "option", "n_files",
    "n_kept", "batches", "files_done", "files_total", "records", "ws_mb",   "commit_mb", "gate_mb"};
inline constexpr std::array<std::string_view, 11> JV_PROGRESS_PHASES{
    "open", "opened", "read", "write", "finalize", "step_done", "done", "truncated", "cancelled", "failed", "not_run"};
inline constexpr int JV_PROGRESS_IDLE_WARN_SEC = 600;
// The line that names the child's reading path (no progress event).
inline constexpr std::string_view READER_LINE_PREFIX = "[fetch] reader=";

// One key's value in a line: "-" (no value), an integer key's number (a
// value that does not read as one is no value either), or text.
using ProgressValue = std::variant<std::monostate, std::int64_t, std::string>;

struct ProgressEvent {
  std::string tag;
  // In the order first seen; a repeated key keeps its last value.
  std::vector<std::pair<std::string, ProgressValue>> keys;

  const ProgressValue* find(std::string_view key) const;
  // The value as an integer / text when the event has the key with one.
  std::optional<std::int64_t> integer(std::string_view key) const;
  std::optional<std::string> text(std::string_view key) const;
  common::ordered_json to_json() const;
};

// One line to its event, or none when it is no progress event.
std::optional<ProgressEvent> parse_jv_progress_line(std::string_view line);
// The same into `event`, whose storage is reused (a reader parses every line
// a child prints); false when it is no progress event, `event` then unusable.
bool parse_jv_progress_line(std::string_view line, ProgressEvent& event);

// The progress state of one job; every key optional. `rc` and `reason` may
// be present without a value (the end or not-run line had none).
struct ProgressState {
  std::optional<std::int64_t> i, n, files, download, option, n_files, n_kept, rows, batches, ws_mb, commit_mb, gate_mb;
  std::optional<std::string> dataspec, phase, window;
  std::optional<std::optional<std::int64_t>> rc;
  std::optional<std::optional<std::string>> reason;

  bool operator==(const ProgressState&) const = default;
  common::ordered_json to_json() const;
};

ProgressState jv_progress_merge(const ProgressState& state, const ProgressEvent& event);
// The same merge in place (the fetch controller's, once a line).
void jv_progress_merge_into(ProgressState& state, const ProgressEvent& event);

// Window "k/m" when both are integers, m > 0 and k >= 1.
std::optional<std::pair<std::int64_t, std::int64_t>> jv_window_pos(std::string_view window);

// The overall percent, 0 to 100, or none when unknown.
std::optional<double> jv_progress_percent(const ProgressState& state);
// The same cut to a whole number (computed exactly, never through a double).
std::optional<std::int64_t> jv_progress_percent_floor(const ProgressState& state);
// The phase's words; empty for a missing or unknown phase.
std::string jv_progress_phase_text(const ProgressState& state);
// Records kept, else rows written, else none.
std::optional<std::int64_t> jv_progress_records(const ProgressState& state);
// Seconds as "{m}分{s:02d}秒" below an hour, "{h}時間{m:02d}分" from it on;
// the dash for none and negative values.
std::string elapsed_text(std::optional<double> sec);

// The view: percent, phase (with the idle note after 600 s of silence),
// elapsed_text, records.
struct ProgressView {
  std::optional<std::int64_t> percent;
  std::string phase;
  std::string elapsed_text;
  std::optional<std::int64_t> records;
  common::ordered_json to_json() const;
};
ProgressView progress_view(const ProgressState& state, std::optional<double> elapsed_sec, std::optional<double> idle_sec);

// The rest of a "[fetch] reader=" line, trimmed; empty for other lines.
std::string reader_from_line(std::string_view line);

// Checks that the phases and the keys of their label table are the same set:
// ValueError "進捗の局面と画面の語が1対1でない: [...]" naming, sorted, the
// names in one set only.
void check_phase_labels(const std::vector<std::string_view>& phases, const std::vector<std::string_view>& label_keys);

}  // namespace trv::screens::home
