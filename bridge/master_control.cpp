/*
 * Runs a data fetch as a child process and reports on it through events. A start takes a seat in
 * the job lock, builds the command line and hands both to a pump thread. The pump starts the
 * child, has two reader threads collect its output, watches for the end, a cancel or a time limit,
 * and turns the last JSON line into a done event before the closing idle event. The job's state
 * lies under mutex_, output and progress under state_mutex_. Locks nest in the order start_mutex_,
 * mutex_, state_mutex_; push takes the last two itself, so it must be called with neither held.
 */
#include "bridge/master_control.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <set>

#include "bridge/crash_hooks.hpp"
#include "common/dates.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "engine/source/derived_cache.hpp"
#include "jvlink/sid.hpp"
#include "platform/pipe_reader.hpp"
#include "platform/threads.hpp"
#include "screens/shared/wording.hpp"
#include "screens/shared/workdir.hpp"

namespace trv::bridge {

namespace {

namespace fs = std::filesystem;
namespace wording = screens::wording;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The slice of the watch between two looks at the cancel request.
constexpr milliseconds kWatchSlice{50};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double round3(double v) { return static_cast<double>(static_cast<long long>(v * 1000 + (v < 0 ? -0.5 : 0.5))) / 1000; }

// The separator depends on the text so far and not on the position, so empty lines at the very
// front leave no trace: "", "a", "b" gives "a" and "b" with one line feed between them.
std::string joined(const std::deque<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

// The text with the exception's class and message.
std::string failure_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const common::Error& err) {
    // Messages may carry bytes from outside that are not UTF-8; they are mended here because the
    // text goes into JSON events.
    return std::string(err.kind()) + ": " + common::utf8_replace_invalid(err.what());
  } catch (const std::exception& err) {
    return std::string("exception: ") + common::utf8_replace_invalid(err.what());
  } catch (...) {
    return "exception: unknown";
  }
}

// Gives a short class name for records. Exceptions outside the common::Error family, standard ones
// included, come out as "exception". The pointer must not be null, so callers take it from
// std::current_exception() inside a handler.
std::string class_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const common::Error& err) {
    return err.kind();
  } catch (...) {
    return "exception";
  }
}

// Reads a member of the child's JSON without trusting its shape: no object, no such key or a value
// that is not a string gives an empty text instead of an exception.
std::string text_member(const json& object, const char* key) {
  if (!object.is_object()) return "";
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The colon appears only with a message: identifier "X" and message "m" give the prefix and "X:
// m", while an empty message gives the prefix and "X".
std::string done_text(const std::string& identifier, const std::string& message) {
  return std::string(DONE_PREFIX) + identifier + (message.empty() ? "" : ": " + message);
}

std::string cancel_text(std::string_view mode) {
  if (mode == MODE_SETUP) return std::string(SETUP_CANCELLED_TEXT);
  if (mode == MODE_RACEDAY) return std::string(wording::OPERATE_RACEDAY_CANCELLED_TEXT);
  return std::string(wording::HOME_DIFF_CANCELLED_TEXT);
}

// Setup and diff share one timeout text; only the race-day fetch has its own.
std::string timeout_text(std::string_view mode) {
  if (mode == MODE_RACEDAY) return std::string(wording::OPERATE_RACEDAY_TIMEOUT_TEXT);
  return std::string(MASTER_TIMEOUT_TEXT);
}

std::string start_text(std::string_view mode) {
  if (mode == MODE_SETUP) return std::string(SETUP_STARTED_TEXT);
  if (mode == MODE_RACEDAY) return std::string(wording::OPERATE_RACEDAY_STARTED_TEXT);
  return std::string(DIFF_STARTED_TEXT);
}

// Data kinds: a comma list of RACE, SLOP and WOOD, none twice.
bool valid_dataspec(const std::string& spec) {
  std::set<std::string> seen;
  std::size_t start = 0;
  // The comparison includes the end of the text so that an empty last piece is still looked at:
  // "RACE," has size 5, the second round starts at 5, finds "" and refuses. For "RACE,SLOP" the
  // second round sets start to 10, past size 9, and the loop ends. An empty text is refused too,
  // so start asks only when a list was given.
  while (start <= spec.size()) {
    const std::size_t comma = std::min(spec.find(',', start), spec.size());
    const std::string kind = spec.substr(start, comma - start);
    if ((kind != "RACE" && kind != "SLOP" && kind != "WOOD") || !seen.insert(kind).second) return false;
    start = comma + 1;
  }
  return true;
}

// The target date as YYYYMMDD, from either form; empty when it names no date.
std::string compact_date(const std::string& text) {
  if (const auto d = common::parse_compact_date(text)) return common::format_compact_date(*d);
  if (const auto d = common::parse_iso_date(text)) return common::format_compact_date(*d);
  return "";
}

// Strings of dropped lines up to this size are kept for the lines that
// follow: a busy child's lines then cost no allocation.
constexpr std::size_t kSpareLineBytes = 256;

// Appends a line and keeps the stored tail bounded in count and in bytes. The caller must hold the
// lock that guards the stream, since lines, bytes and spare have to change together.
void keep_line(std::deque<std::string>& lines, std::size_t& bytes, std::vector<std::string>& spare,
               std::string_view line) {
  std::string kept;
  if (!spare.empty()) {
    kept = std::move(spare.back());
    spare.pop_back();
  }
  kept.assign(line);
  bytes += kept.size();
  lines.push_back(std::move(kept));
  const auto drop = [&](std::size_t n) {
    for (std::size_t i = 0; i < n && !lines.empty(); ++i) {
      // The size is taken off before the string may be moved away, as a moved-from string no
      // longer tells its length. Large strings are not kept as spares, so one long line does not
      // hold its memory for the rest of the run.
      bytes -= lines.front().size();
      if (lines.front().capacity() <= kSpareLineBytes && spare.size() < KEPT_LINES_DROP)
        spare.push_back(std::move(lines.front()));
      lines.pop_front();
    }
  };
  if (lines.size() > KEPT_LINES) drop(KEPT_LINES_DROP);
  if (bytes > KEPT_STREAM_BYTES) drop(lines.size() / 2);
}

}  // namespace

// Limits used when the configuration names none for the mode. Setup leaves one of its two limits
// unset, and watch skips an unset limit; race day gets 300 seconds for both, diff 1800 seconds for
// both.
MasterLimits default_limits(std::string_view mode) {
  using std::chrono::seconds;
  if (mode == MODE_SETUP) return {std::nullopt, milliseconds(seconds(1800))};
  if (mode == MODE_RACEDAY) return {milliseconds(seconds(300)), milliseconds(seconds(300))};
  return {milliseconds(seconds(1800)), milliseconds(seconds(1800))};
}

ChildKind script_for(std::string_view mode) {
  return mode == MODE_RACEDAY ? ChildKind::RacedayFetch : ChildKind::MasterFetch;
}

// Any mode that is neither race day nor setup counts as diff here and in the other choices by
// mode, which is why start turns unknown modes away first.
std::string_view job_for(std::string_view mode) {
  if (mode == MODE_RACEDAY) return JOB_RACEDAY;
  if (mode == MODE_SETUP) return JOB_SETUP;
  return JOB_MASTER_DIFF;
}

// Builds the arguments after the executable's name. Race day takes a date and an output file and
// ignores the database, years, option and data kinds. The master fetch takes the database, and the
// years only for setup: a diff with years 3 gets no "--years". Empty or unset optional values
// leave out the flag together with its value.
std::vector<std::string> helper_argv(std::string_view mode, const fs::path& db_path, std::optional<int> years,
                                     std::optional<int> option, const std::string& sid, const fs::path& logdir,
                                     const std::string& target_date, const fs::path& out_path,
                                     const std::string& dataspec) {
  std::vector<std::string> a;
  if (mode == MODE_RACEDAY) {
    a = {"--date", target_date, "--out", out_path.string(), "--sid", sid};
    if (!logdir.empty()) a.insert(a.end(), {"--logdir", logdir.string()});
    return a;
  }
  const bool setup = mode == MODE_SETUP;
  a = {"--mode", setup ? "setup" : "diff", "--db", db_path.string(), "--sid", sid};
  if (setup && years) a.insert(a.end(), {"--years", std::to_string(*years)});
  if (option) a.insert(a.end(), {"--option", std::to_string(*option)});
  if (!logdir.empty()) a.insert(a.end(), {"--logdir", logdir.string()});
  if (!dataspec.empty()) a.insert(a.end(), {"--dataspec", dataspec});
  return a;
}

// Looks from the end for the last line that is not blank, and that line alone decides. If it is no
// JSON object, the object stays empty and earlier lines are not tried: after {"ok":true} and then
// "bye", the answer is the line "bye" without an object.
LastJson last_json_line(const std::deque<std::string>& lines) {
  LastJson out;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string line = *it;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string stripped = common::strip(line);
    if (stripped.empty()) continue;
    out.line = line;
    try {
      json value = common::parse_json(stripped);
      if (value.is_object()) out.object = std::move(value);
    } catch (const common::Error&) {
    }
    return out;
  }
  return out;
}

// Splits at line feeds and passes the pieces on. A text ending in a line feed yields an empty last
// piece, which the search above skips as blank.
LastJson last_json_line(std::string_view text) {
  std::deque<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t lf = std::min(text.find('\n', start), text.size());
    lines.emplace_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return last_json_line(lines);
}

// Gives the result a fixed shape: each key of the mode's list is present, null where the child did
// not send it. Unknown keys are reported by name alone in "extra_keys", without their values. A
// raw value that is no object, such as the null passed for failed runs, gives nulls throughout and
// an empty list.
ordered_json fold_result(const json& raw, std::string_view mode) {
  const std::vector<std::string_view> keys =
      mode == MODE_RACEDAY
          ? std::vector<std::string_view>(RACEDAY_RESULT_KEYS.begin(), RACEDAY_RESULT_KEYS.end())
          : std::vector<std::string_view>(RESULT_KEYS.begin(), RESULT_KEYS.end());
  ordered_json out = ordered_json::object();
  for (const std::string_view k : keys) {
    const std::string key(k);
    out[key] = raw.is_object() && raw.contains(key) ? common::to_ordered_json(raw[key]) : ordered_json(nullptr);
  }
  ordered_json extra = ordered_json::array();
  if (raw.is_object())
    for (const auto& [k, v] : raw.items())  // sorted: json keeps its keys in order
      if (std::find(keys.begin(), keys.end(), k) == keys.end()) extra.push_back(k);
  out["extra_keys"] = std::move(extra);
  return out;
}

std::string frozen_helper_missing_text(ChildKind child) {
  return std::string(wording::FROZEN_HELPER_MISSING_TEXT) + "（" + std::string(exe_name_for(child)) + "）";
}

// Joins identifier and message into the shown text, except for a bad period, whose text is the
// identifier alone. The message itself still goes into the refusal in both cases.
screens::Refusal fetch_refusal(std::string_view identifier, const std::string& message) {
  const std::string text = message.empty() || identifier == UI_MASTER_BAD_PERIOD
                               ? std::string(identifier)
                               : std::string(identifier) + ": " + message;
  return screens::Refusal(identifier, message).with_text(text);
}

ordered_json jv32_view(const fs::path& bin_dir, ChildKind child) {
  const bool there = script_available(child, bin_dir);
  ordered_json out = ordered_json::object();
  out["ok"] = there;
  out["identifier"] = there ? "" : std::string(UI_FROZEN_HELPER_MISSING);
  out["message"] = there ? "" : frozen_helper_missing_text(child);
  out["path"] = "";
  out["source"] = "frozen";
  return out;
}

json after_ingest_derived(const fs::path& db_path, const std::string& /*mode*/, const std::function<bool()>& stop) {
  std::error_code ec;
  // With the error code overload, a path that cannot be examined counts as missing and ends in a
  // "skipped" record instead of an exception.
  if (!fs::exists(db_path, ec)) return json{{"ok", false}, {"skipped", "no_db"}};
  return engine::prepare_derived_cache(db_path, screens::workdir::cache_derived_dir(),
                                       screens::workdir::cache_identity_dir(), stop);
}

// Takes the last n characters without cutting one apart. It walks back over the bytes and counts
// those that are not UTF-8 continuation bytes (10xxxxxx). For "aé" and n = 1, the byte A9 is
// passed uncounted, C3 counts as the first character, and "é" is returned whole.
std::string tail_code_points(std::string_view text, std::size_t n) {
  std::size_t count = 0, at = text.size();
  while (at > 0 && count < n) {
    --at;
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) ++count;
  }
  return std::string(text.substr(at));
}

// The counterpart from the front: it stops at the lead byte of character n + 1, so the
// continuation bytes of character n are still taken. For "éa" and n = 1 it stops at "a" and
// returns both bytes of "é".
std::string head_code_points(std::string_view text, std::size_t n) {
  std::size_t count = 0, at = 0;
  while (at < text.size()) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) {
      if (count == n) break;
      ++count;
    }
    ++at;
  }
  return std::string(text.substr(0, at));
}

// --- the controller ------------------------------------------------------------

MasterController::MasterController(MasterConfig config)
    : config_(std::move(config)),
      bin_dir_(config_.bin_dir.empty() ? default_bin_dir() : config_.bin_dir),
      sid_(config_.sid.empty() ? std::string(jvlink::DEFAULT_SID) : config_.sid) {}

// closed_ is set before cancel_ on purpose. start checks closed_ and clears cancel_ within one
// hold of mutex_, so a start that got through has already cleared the flag, and a later one is
// refused; the cancel set here cannot be undone. Taking start_mutex_ then waits for a start under
// way, whose new pump thread must be joined as well.
MasterController::~MasterController() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cancel_ = true;
  std::lock_guard start(start_mutex_);
  if (pump_thread_.joinable()) pump_thread_.join();
}

// Holding the lease is what busy means: from the acceptance in start until the pump's reset, so
// the after-ingest stage and the push of the done event still count as busy.
bool MasterController::busy() const {
  std::lock_guard lock(mutex_);
  return lease_ != nullptr;
}

std::string MasterController::mode() const {
  std::lock_guard lock(mutex_);
  return mode_;
}

std::int64_t MasterController::started_count() const {
  std::lock_guard lock(mutex_);
  return started_count_;
}

std::optional<ordered_json> MasterController::last_done() const {
  std::lock_guard lock(mutex_);
  return last_done_;
}

std::optional<json> MasterController::last_after_ingest() const {
  std::lock_guard lock(mutex_);
  return last_after_ingest_;
}

std::string MasterController::last_reader() const {
  std::lock_guard lock(state_mutex_);
  return last_reader_;
}

// Tells why another job stands in the way, or an empty text. A holder from the controller's own
// kinds is not reported here, because job_view shows that case as "busy". The side seat is looked
// at only when the main seat is free.
std::string MasterController::blocked_by() const {
  const std::optional<std::string> holder = config_.jobs->holder();
  if (holder) {
    for (const std::string_view own : JV_JOBS)
      if (*holder == own) return "";
    return std::string(reason_for(holder));
  }
  return std::string(reason_for(config_.jobs->side_holder()));
}

ordered_json MasterController::job_view(std::string_view mode) const {
  const ChildKind child = script_for(mode);
  const bool there = script_available(child, bin_dir_);
  const std::string blocked = blocked_by();
  const bool running = busy();
  ordered_json out = ordered_json::object();
  out["enabled"] = there && !running && !config_.db_path.empty() && blocked.empty();
  // A missing program outranks a blocking job, so the page names the obstacle that waiting will
  // not remove. A run of its own or an empty database path disables the job without an identifier.
  if (!there) {
    out["identifier"] = std::string(UI_FROZEN_HELPER_MISSING);
    out["message"] = frozen_helper_missing_text(child);
  } else if (!blocked.empty()) {
    out["identifier"] = std::string(UI_MASTER_BUSY);
    out["message"] = blocked;
  } else {
    out["identifier"] = "";
    out["message"] = "";
  }
  out["db_path"] = config_.db_path.string();
  out["busy"] = running;
  out["mode"] = this->mode();
  out["reader"] = last_reader();
  return out;
}

// A configured entry replaces the defaults as a whole; its unset limits are not filled from them.
MasterLimits MasterController::limits_for(std::string_view mode) const {
  const auto it = config_.limits.find(mode);
  return it != config_.limits.end() ? it->second : default_limits(mode);
}

// The caller holds state_mutex_. Between runs started_at_ is empty, so there is no elapsed time
// and the idle time is 0, not the age of the last run's final line.
ordered_json MasterController::progress_view_locked() const {
  const std::optional<double> elapsed =
      started_at_ ? std::optional<double>(seconds_since(*started_at_)) : std::nullopt;
  const double idle = started_at_ ? seconds_since(last_line_at_) : 0.0;
  return screens::home::progress_view(progress_, elapsed, idle).to_json();
}

ordered_json MasterController::progress_view() const {
  std::lock_guard lock(state_mutex_);
  return progress_view_locked();
}

// The caller holds mutex_; state_mutex_ is taken inside. Dropping lease_ gives up one reference
// only, so the caller still releases the seat itself. The kept output lines and the reader's name
// stay until the next start clears them.
void MasterController::reset_job_locked() {
  lease_.reset();
  mode_.clear();
  running_.reset();
  std::lock_guard state(state_mutex_);
  progress_ = {};
  started_at_.reset();
}

// Accepts or refuses a fetch and returns without waiting for the child. Refusals come back as
// values; an unknown mode throws. The child is started later in the pump, so a failure to start it
// arrives as a done event and not in this answer.
ordered_json MasterController::start(const FetchStart& request) {
  if (request.mode != MODE_SETUP && request.mode != MODE_DIFF && request.mode != MODE_RACEDAY)
    throw common::ValueError("unknown fetch mode: " + common::literal_text(request.mode));
  install_threading_excepthook();
  // Held for the whole call, because pump_thread_ is joined and replaced here and joined by the
  // destructor; two threads doing so at once would be undefined behaviour.
  std::lock_guard starting(start_mutex_);
  const std::string mode = request.mode;
  std::shared_ptr<JobLease> lease;
  std::vector<std::string> argv;
  {
    std::lock_guard lock(mutex_);
    // The seat is taken before the request is examined, so a busy lock is reported ahead of a bad
    // request. The refusals that follow go through `refused`, which hands the seat back; a plain
    // fetch_refusal would skip that step.
    std::unique_ptr<JobLease> taken = config_.jobs->acquire(job_for(mode));
    if (!taken) return fetch_refusal(UI_MASTER_BUSY, std::string(reason_for(config_.jobs->blocker(job_for(mode)))));
    lease = std::move(taken);
    const auto refused = [&](std::string_view identifier, const std::string& message) {
      lease->release();
      return fetch_refusal(identifier, message);
    };
    const ChildKind child = script_for(mode);
    // Read under the same hold of mutex_ that later sets lease_, so a shutdown either sees this
    // job or keeps it from starting.
    if (closed_) return refused(UI_MASTER_SPAWN_FAILED, std::string(MASTER_SPAWN_FAILED_TEXT) + std::string(CAUSE_CLOSING));
    if (!script_available(child, bin_dir_)) return refused(UI_FROZEN_HELPER_MISSING, frozen_helper_missing_text(child));
    std::string date;
    if (mode == MODE_RACEDAY) {
      date = compact_date(request.target_date);
      if (date.empty() || request.out_path.empty())
        return refused(UI_MASTER_SPAWN_FAILED, std::string(MASTER_SPAWN_FAILED_TEXT) + std::string(CAUSE_RACEDAY_UNRESOLVED));
    } else {
      if (config_.db_path.empty())
        return refused(UI_MASTER_SPAWN_FAILED, std::string(MASTER_SPAWN_FAILED_TEXT) + std::string(CAUSE_DB_UNRESOLVED));
      if (!request.dataspec.empty() && !valid_dataspec(request.dataspec))
        return refused(UI_MASTER_BAD_DATASPEC, std::string(MASTER_BAD_DATASPEC_TEXT));
      // The bounds 1 to 100 are checked for a diff as well, although only setup passes the years
      // on to the child.
      if (request.years && (*request.years < 1 || *request.years > 100))
        return refused(UI_MASTER_BAD_PERIOD, std::string(MASTER_BAD_PERIOD_TEXT));
    }
    // The executable can disappear between the check above and this call; child_argv then throws,
    // and the seat is returned like in the other refusals.
    try {
      argv = child_argv(child, bin_dir_,
                        helper_argv(mode, config_.db_path, request.years, request.option, sid_, config_.log_dir, date,
                                    request.out_path, mode == MODE_RACEDAY ? std::string() : request.dataspec));
    } catch (const FrozenHelperMissing&) {
      return refused(UI_FROZEN_HELPER_MISSING, frozen_helper_missing_text(child));
    }
    // From here the job counts as busy. A cancel left over from the previous run is cleared, and
    // that run's output and progress are emptied before a new reader can add to them.
    lease_ = lease;
    mode_ = mode;
    ++started_count_;
    cancel_ = false;
    std::lock_guard state(state_mutex_);
    progress_ = {};
    last_reader_.clear();
    out_ = {};
    err_ = {};
    // Both clocks start at the acceptance, so the total and the silent limit include the wait for
    // the previous pump and the start of the child.
    started_at_ = Clock::now();
    last_line_at_ = *started_at_;
  }
  ordered_json accepted = ordered_json::object();
  accepted["ok"] = true;
  accepted["started"] = true;
  accepted["mode"] = mode;
  accepted["text"] = start_text(mode);
  accepted["argv"] = argv;
  try {
    // The previous pump has released its seat; its last push comes first.
    if (pump_thread_.joinable()) pump_thread_.join();
    ordered_json event = ordered_json::object();
    event["type"] = "start";
    event["text"] = start_text(mode);
    event["argv"] = argv;
    push(std::move(event), mode);
    {
      // Set after the join, so that the previous pump cannot clear the flag of the new one, and
      // before the thread exists, so that the new pump cannot clear it too early.
      std::lock_guard lock(mutex_);
      pumping_ = true;
    }
    // The pump gets its own copies and a share of the lease. It can therefore release the seat
    // after reset_job_locked has emptied lease_.
    pump_thread_ = platform::start_named_thread(
        "trv-master-pump", [this, argv, mode, lease, run = request.run_after_ingest] { pump(argv, mode, lease, run); });
  } catch (...) {
    // Nothing will pump this job, so its state is undone here in the order the pump uses: reset
    // under the lock, then release, then wake wait_idle.
    const std::string cause = failure_text(std::current_exception());
    {
      std::lock_guard lock(mutex_);
      pumping_ = false;
      reset_job_locked();
    }
    lease->release();
    pump_ended_.notify_all();
    return fetch_refusal(UI_MASTER_SPAWN_FAILED, std::string(MASTER_SPAWN_FAILED_TEXT) + "（" + cause + "）");
  }
  return accepted;
}

// Only raises a flag and does not wait for the end. watch looks at it about every 50 ms, the
// after-ingest loop about once per heartbeat. "requested" is false when no job was running.
ordered_json MasterController::cancel() {
  ordered_json out = ordered_json::object();
  out["ok"] = true;
  if (!busy()) {
    out["requested"] = false;
    out["busy"] = false;
    return out;
  }
  cancel_ = true;
  out["requested"] = true;
  out["busy"] = true;
  return out;
}

// Fills in what the event lacks and delivers it. busy(), mode() and progress_view() lock mutex_ or
// state_mutex_, which are not recursive, so calling this with either held would deadlock. Fields
// the caller has set are left alone.
void MasterController::push(ordered_json event, const std::string& mode) {
  const bool idle = event["type"] == "idle";
  if (!event.contains("busy")) event["busy"] = busy();
  if (!event.contains("mode")) event["mode"] = idle ? std::string() : this->mode();
  if (!event.contains("progress")) event["progress"] = progress_view();
  if (!event.contains("view")) {
    ordered_json view = nullptr;
    if (config_.view) {
      try {
        // The mode argument names the run the event belongs to; the current mode is used only when
        // it is empty, because after a reset the current mode is gone. A view that throws becomes
        // null and the event still goes out.
        view = config_.view(idle, mode.empty() ? this->mode() : mode);
      } catch (...) {
        view = nullptr;
      }
    }
    event["view"] = std::move(view);
  }
  if (!config_.push) return;
  // The idle event gets a second attempt, since no later event of the run would make up for its
  // loss. A false answer and an exception both count as a failed attempt.
  for (int attempt = 0; attempt < (idle ? 2 : 1); ++attempt) {
    try {
      if (config_.push(event)) return;
    } catch (...) {
    }
  }
}

// Reads one stream to its end on its own thread and then closes the descriptor, which it owns.
// Lines go into the stream's buffer, progress into progress_.
void MasterController::reader(int fd, bool is_stdout, std::shared_ptr<std::atomic<bool>> stop) {
  std::string mended;  // a line with its undecodable bytes replaced
  screens::home::ProgressEvent event;  // its storage serves line after line
  Stream& s = is_stdout ? out_ : err_;
  std::unique_lock lock(state_mutex_, std::defer_lock);
  // One whole line, read where it lies; under the lock, taken once a read.
  const auto take = [&](std::string_view line) {
    // The first line of a read takes the lock and the following ones reuse it, until the stream
    // callback lets go after the read. A read of many lines thus locks once, and last_line_at_
    // moves once with it. Bytes that do not reach this function as a line do not end the silence.
    if (!lock.owns_lock()) {
      lock.lock();
      last_line_at_ = Clock::now();
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!common::is_valid_utf8(line)) {
      // The view is pointed at `mended`, which lives outside this function object so that it
      // outlasts the parsing and keeping below.
      mended = common::utf8_replace_invalid(line);
      line = mended;
    }
    // The reader's name is accepted from either stream, progress from standard output only.
    if (line.starts_with(screens::home::READER_LINE_PREFIX)) last_reader_ = screens::home::reader_from_line(line);
    if (is_stdout && screens::home::parse_jv_progress_line(line, event))
      screens::home::jv_progress_merge_into(progress_, event);
    keep_line(s.lines, s.bytes, s.spare, line);
  };
  platform::LineSplitter lines(KEPT_LINE_BYTES);
  platform::PipeStream stream{fd, [&](std::string_view bytes) {
                                lines.feed(bytes, take);
                                if (lock.owns_lock()) lock.unlock();
                              }};
  // The stop request looked at every 100 ms while the stream is quiet; reads
  // of 256 KiB from a pipe of 1 MiB (a busy child writes on while the reader
  // gathers), and 50 ms for a stream that keeps writing to gather.
  const platform::PipeReading how{.until = std::nullopt, .stop = [&stop] { return stop->load(); },
                                  .slice = milliseconds(100), .read_bytes = 256 * 1024, .pipe_bytes = 1 << 20,
                                  .gather = milliseconds(50)};
  try {
    platform::read_pipes({&stream, 1}, how);
    // Hands over a last line that ended without a line feed. This can take the lock again outside
    // the callback, which is one reason for the unlock below; an exception in the middle of a read
    // is the other.
    lines.finish(take);
  } catch (...) {
    // A reading failure ends the reader quietly, with what it read kept.
  }
  if (lock.owns_lock()) lock.unlock();
  ::close(fd);
}

// Stops the child, as a whole tree when it has a job. Without a job, or when stopping the tree
// throws, it falls back to the single process: SIGTERM, one grace period, then a kill and a second
// wait. The fallback can therefore take up to two grace periods.
void MasterController::terminate(platform::JobChild& child) {
  try {
    if (child.job()) {
      platform::stop_tree(child, config_.stop_grace);
      return;
    }
  } catch (...) {
  }
  ::kill(child.pid(), SIGTERM);
  if (!child.wait_for(config_.terminate_grace)) {
    child.kill();
    child.wait_for(config_.terminate_grace);
  }
}

// Ends whatever is left of the child: one still running is terminated, one already ended has its
// job released. Failures are swallowed, because the pump calls this on its way to freeing the seat
// and must get there. The pump calls it a second time to cover an exception before the first call.
void MasterController::settle(platform::JobChild& child) {
  try {
    if (!child.wait_for(milliseconds(0))) {
      terminate(child);
    } else {
      platform::release_job(child);
    }
  } catch (...) {
  }
}

// Waits until the child ends or has to be stopped, and tells which. It runs on the pump thread and
// sends a progress event per heartbeat meanwhile.
MasterController::Verdict MasterController::watch(platform::JobChild& child, const std::string& mode) {
  const MasterLimits limits = limits_for(mode);
  Clock::time_point started;
  {
    std::lock_guard lock(state_mutex_);
    started = started_at_.value_or(Clock::now());
  }
  auto next_beat = Clock::now() + config_.heartbeat;
  for (;;) {
    // The end is tested before the cancel and the limits, so a child that finished by itself is
    // judged by its output even if a cancel came in at the same moment.
    if (child.wait_for(milliseconds(0))) return Verdict::Normal;
    if (cancel_.load()) {
      terminate(child);
      return Verdict::Cancelled;
    }
    const auto now = Clock::now();
    if (limits.total && now - started > *limits.total) {
      terminate(child);
      return Verdict::Timeout;
    }
    Clock::time_point last;
    {
      std::lock_guard lock(state_mutex_);
      last = last_line_at_;
    }
    // Silence is measured from the last line on either stream: with a silent limit of 300 s and a
    // last line at 100 s, the child is stopped once 400 s have passed, unless the total limit came
    // first.
    if (limits.silent && now - last > *limits.silent) {
      terminate(child);
      return Verdict::Timeout;
    }
    if (now >= next_beat) {
      ordered_json event = ordered_json::object();
      event["type"] = "progress";
      push(std::move(event), mode);
      // Counted from the end of the push, so a slow receiver delays the next heartbeat instead of
      // causing a burst of late ones.
      next_beat = Clock::now() + config_.heartbeat;
    }
    // A short slice, so that a cancel is seen at once; the child's end wakes it.
    child.wait_for(std::min<milliseconds>(kWatchSlice, config_.heartbeat));
  }
}

// The done event for a child that never ran: the return code is null, the tails are empty and the
// result keeps its usual keys, all null.
ordered_json MasterController::spawn_failed_done(const std::string& cause, const std::string& mode) const {
  ordered_json done = ordered_json::object();
  done["type"] = "done";
  done["ok"] = false;
  done["identifier"] = std::string(UI_MASTER_SPAWN_FAILED);
  done["message"] = std::string(MASTER_SPAWN_FAILED_TEXT) + "（" + cause + "）";
  done["text"] = std::string(DONE_PREFIX) + std::string(UI_MASTER_SPAWN_FAILED);
  done["returncode"] = nullptr;
  done["result"] = fold_result(nullptr, mode);
  done["stdout_tail"] = "";
  done["stderr_tail"] = "";
  return done;
}

// Builds the done event from the verdict and the kept lines. The pump calls it after joining the
// readers; earlier, the closing JSON line might still be missing.
ordered_json MasterController::done_event(Verdict verdict, std::optional<int> returncode,
                                          const std::string& mode) const {
  std::deque<std::string> out_lines, err_lines;
  std::string reader;
  {
    std::lock_guard lock(state_mutex_);
    // Copied under the lock, so that joining and parsing happen without holding up other users of
    // the state.
    out_lines = out_.lines;
    err_lines = err_.lines;
    reader = last_reader_;
  }
  ordered_json done = ordered_json::object();
  done["type"] = "done";
  std::string identifier, message, stdout_tail;
  ordered_json result;
  bool ok = false;
  // After a cancel or timeout the child's own JSON is not consulted, even if it printed some; the
  // verdict sets the identifier and message, and the tail of the output is attached instead.
  if (verdict != Verdict::Normal) {
    identifier = verdict == Verdict::Cancelled ? UI_MASTER_CANCELLED : UI_MASTER_TIMEOUT;
    message = verdict == Verdict::Cancelled ? cancel_text(mode) : timeout_text(mode);
    result = fold_result(nullptr, mode);
    stdout_tail = tail_code_points(joined(out_lines), STDOUT_TAIL_MAX);
  } else {
    const LastJson last = last_json_line(out_lines);
    if (!last.object) {
      identifier = UI_MASTER_NO_JSON;
      message = MASTER_NO_JSON_TEXT;
      result = fold_result(nullptr, mode);
      // With no JSON object the start of the last line is shown, not its end, as that line is the
      // one that failed to parse.
      stdout_tail = head_code_points(last.line, STDOUT_TAIL_MAX);
    } else {
      // Success is what the child says in "ok". The return code is passed along below but does not
      // change it: {"ok":true} with code 1 still gives true.
      ok = common::truthy(common::member(*last.object, "ok"));
      identifier = text_member(*last.object, "identifier");
      message = text_member(*last.object, "message");
      result = fold_result(*last.object, mode);
    }
  }
  done["ok"] = ok;
  done["identifier"] = identifier;
  done["message"] = message;
  done["text"] = verdict == Verdict::Normal && identifier == UI_MASTER_NO_JSON
                     ? std::string(DONE_PREFIX) + identifier + ": " + message
                     : done_text(identifier, message);
  done["returncode"] = returncode ? ordered_json(*returncode) : ordered_json(nullptr);
  done["result"] = std::move(result);
  done["stdout_tail"] = stdout_tail;
  done["stderr_tail"] = tail_code_points(joined(err_lines), STDOUT_TAIL_MAX);
  done["reader"] = reader;
  return done;
}

// Carries one run from the child's start to the idle event on its own thread. The child's end, the
// after-ingest stage, the done event, the reset, the release and the idle event follow in this
// order, and the steps from the reset on also run when something before them threw.
void MasterController::pump(std::vector<std::string> argv, std::string mode, std::shared_ptr<JobLease> lease,
                            bool run_after) {
  std::shared_ptr<platform::JobChild> child;
  try {
    std::optional<ordered_json> done;
    try {
      child = start_child(argv, bin_dir_, config_.child_env, KIND_THREAD);
    } catch (...) {
      done = spawn_failed_done(failure_text(std::current_exception()), mode);
    }
    if (child) {
      {
        // Makes the child known to shutdown_record, which may have to stop it from another thread.
        std::lock_guard lock(mutex_);
        running_ = child;
      }
      auto stop = std::make_shared<std::atomic<bool>>(false);
      int ended = 0;  // readers at the end of their stream, under end_mutex
      std::mutex end_mutex;
      std::condition_variable end_wake;
      // The readers refer to the local counter, mutex and condition variable, so both have to be
      // joined before this block ends.
      const auto start_reader = [&](int fd, bool is_stdout) {
        return platform::start_named_thread("trv-master-reader", [this, fd, is_stdout, stop, &ended, &end_mutex,
                                                                   &end_wake] {
          reader(fd, is_stdout, stop);
          {
            std::lock_guard l(end_mutex);
            ++ended;
          }
          end_wake.notify_all();
        });
      };
      std::thread out_reader = start_reader(child->take_stdout(), true);
      std::thread err_reader = start_reader(child->take_stderr(), false);
      const Verdict verdict = watch(*child, mode);
      {
        // Each reader gets the join limit to reach the end of its stream (a
        // process that left the job may hold it open); then it is told to stop.
        std::unique_lock l(end_mutex);
        end_wake.wait_for(l, config_.terminate_grace * 2, [&] { return ended == 2; });
      }
      // Stored before the joins: a stream held open by another process would otherwise keep its
      // reader, and this thread, waiting without end. A quiet reader sees the flag within its 100
      // ms slice.
      stop->store(true);
      out_reader.join();
      err_reader.join();
      settle(*child);
      done = done_event(verdict, child->returncode(), mode);
      // The stage runs before the done event is pushed, with the seat still held, so no new fetch
      // of this controller starts meanwhile. Race day is left out, and a cancel that came after
      // the child's success skips the stage without changing that success.
      if ((*done)["ok"] == true && mode != MODE_RACEDAY && config_.after_ingest && run_after && !cancel_.load())
        run_after_ingest(mode);
    }
    (*done)["mode"] = mode;  // the run's own mode, whatever the child said
    {
      std::lock_guard lock(mutex_);
      last_done_ = *done;
    }
    push(*done, mode);
  } catch (...) {
    thread_failed("trv-master-pump", std::current_exception());
  }
  // The end, always.
  if (child) settle(*child);
  {
    // Reset comes before release. The other way round, a new start could take the free seat and
    // set lease_, and this reset would then wipe out the new job's state.
    std::lock_guard lock(mutex_);
    reset_job_locked();
  }
  lease->release();
  try {
    ordered_json idle = ordered_json::object();
    idle["type"] = "idle";
    // Set here and not left to push: the seat is already free, so a waiting start may have made
    // busy() true again, and this event must still report the end of the old run.
    idle["busy"] = false;
    idle["mode"] = "";
    push(std::move(idle), mode);
  } catch (...) {
  }
  {
    // Cleared last, so that wait_idle returns after the idle event has been tried and not while it
    // is still on its way.
    std::lock_guard lock(mutex_);
    pumping_ = false;
  }
  pump_ended_.notify_all();
}

// Runs the configured stage on a thread of its own, so that this one can go on sending heartbeats
// and enforce the time limit. The outcome goes into the summary file and last_after_ingest_; the
// done event does not carry it.
void MasterController::run_after_ingest(const std::string& mode) {
  struct Shared {
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable wake;
    bool finished = false;
    json record;
  };
  // Shared ownership, because a stage past its limit is detached and may outlive this call. For
  // the same reason the thread captures copies of the function, path and mode, and not `this` or a
  // local by reference.
  auto shared = std::make_shared<Shared>();
  const auto began = Clock::now();
  std::thread stage = platform::start_named_thread(
      "trv-master-after-ingest", [shared, stage_fn = config_.after_ingest, db = config_.db_path, mode] {
        json record;
        try {
          record = stage_fn(db, mode, [shared] { return shared->stop.load(); });
        } catch (...) {
          record_exception(KIND_THREAD, std::current_exception());
          record = json{{"ok", false}, {"reason", "error"}, {"type", class_of(std::current_exception())}};
        }
        {
          std::lock_guard l(shared->mutex);
          shared->record = std::move(record);
          shared->finished = true;
        }
        shared->wake.notify_all();
      });
  std::optional<std::string> outcome;
  for (;;) {
    std::unique_lock l(shared->mutex);
    if (shared->finished) break;
    // The limit goes on running after a cancel. A cancelled stage that does not stop in time is
    // thus still detached, and its outcome changes from "cancelled" to "timeout".
    if (Clock::now() - began > config_.after_ingest_limit) {
      shared->stop = true;
      outcome = "timeout";
      break;
    }
    // A cancel asks the stage to stop and keeps waiting for it. The test of the stop flag makes
    // this happen once.
    if (cancel_.load() && !shared->stop.load()) {
      shared->stop = true;
      outcome = "cancelled";
    }
    // Released for the push, which may be slow; the stage needs this mutex to hand in its result.
    // If it finishes meanwhile, the predicate of the wait sees that and the notification is not
    // missed.
    l.unlock();
    ordered_json event = ordered_json::object();
    event["type"] = "progress";
    push(std::move(event), mode);
    l.lock();
    shared->wake.wait_for(l, config_.heartbeat, [&] { return shared->finished; });
  }
  json record;
  if (outcome == "timeout") {
    stage.detach();  // it stops at its next step; the lease does not wait for it
    record = json{{"ok", false}, {"reason", "timeout"}, {"sec", round3(seconds_since(began))}};
  } else {
    // After the join nobody else writes the record, so it is read without the lock. A cancel that
    // was noticed wins over the record of a stage that finished anyway.
    stage.join();
    record = outcome ? json{{"ok", false}, {"reason", *outcome}, {"sec", round3(seconds_since(began))}}
                     : shared->record;
  }
  // Written before the record is stored, since write_summary may add a "summary_write" entry and
  // the record is moved away afterwards.
  write_summary(record, mode);
  std::lock_guard lock(mutex_);
  last_after_ingest_ = std::move(record);
}

// Leaves a short summary of the stage in the log directory; without an existing directory it does
// nothing. A failed write is noted in the record and does not raise an exception to the caller.
void MasterController::write_summary(json& record, const std::string& mode) const {
  std::error_code ec;
  if (config_.log_dir.empty() || !fs::is_directory(config_.log_dir, ec)) return;
  json summary = json::object();
  summary["mode"] = mode;
  summary["ok"] = common::truthy(common::member(record, "ok"));
  const json& sec = common::member(record, "sec");
  summary["sec"] = sec.is_number() ? sec : json(nullptr);
  const common::CivilTime now = common::utc_now();
  char at[32];
  std::snprintf(at, sizeof at, "%04d-%02d-%02dT%02d:%02d:%02dZ", now.date.year, now.date.month, now.date.day,
                now.hour, now.minute, now.second);
  summary["at"] = at;
  for (const char* key : {"reason", "type", "skipped"})
    if (record.is_object() && record.contains(key)) summary[key] = record[key];
  const fs::path target = config_.log_dir / AFTER_INGEST_SUMMARY_NAME;
  // Written under a temporary name in the same directory and then renamed, so a reader finds the
  // old summary or the complete new one, never half of it. The process number keeps two processes
  // from sharing the temporary file.
  const fs::path tmp = fs::path(target.string() + ".tmp" + std::to_string(::getpid()));
  try {
    common::WriteOptions w;
    w.sort_keys = true;
    const std::string text = common::write_json(summary, w);
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (f == nullptr) throw common::FileSystemError("cannot open " + tmp.string());
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose stands first in the condition so that the file is closed after a short write too. Its
    // result counts, because buffered data may fail to reach the file only then.
    if (std::fclose(f) != 0 || !written) throw common::FileSystemError("cannot write " + tmp.string());
    fs::rename(tmp, target);
  } catch (...) {
    fs::remove(tmp, ec);
    record["summary_write"] = "write_failed:" + class_of(std::current_exception());
  }
}

// Closes the controller to new starts, cancels the running job and waits a bounded time for it. As
// in the destructor, closed_ is set before cancel_, so no start can clear the cancel afterwards.
// "fallback" tells that the child had to be stopped from here.
ordered_json MasterController::shutdown_record() {
  bool had = false;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    had = lease_ != nullptr;
  }
  ordered_json out = ordered_json::object();
  if (!had) {
    out["had_child"] = false;
    out["busy"] = false;
    out["fallback"] = false;
    return out;
  }
  cancel_ = true;
  std::shared_ptr<platform::JobChild> child;
  const auto deadline = Clock::now() + config_.shutdown_wait;
  while (Clock::now() < deadline && !interrupted_.load()) {
    bool leased;
    {
      std::lock_guard lock(mutex_);
      // The child is kept once seen, because the pump may clear running_ before the next look. A
      // job that ended before its child was ever seen is reported with "had_child" false.
      if (running_) child = running_;
      leased = lease_ != nullptr;
    }
    // The child's end is enough to leave the loop; the pump may still be finishing its events,
    // which is why "busy" is read anew below and can be true.
    if (!leased || (child && child->wait_for(milliseconds(0)))) break;
    std::this_thread::sleep_for(milliseconds(50));
  }
  bool fallback = false;
  if (child && !child->wait_for(milliseconds(0))) {
    platform::stop_tree(*child, config_.stop_grace);
    fallback = true;
  }
  out["had_child"] = child != nullptr;
  out["busy"] = busy();
  out["fallback"] = fallback;
  return out;
}

// Answers whether a child was seen during the shutdown, whether it ended by itself or had to be
// stopped.
bool MasterController::shutdown_children() { return shutdown_record()["had_child"] == true; }

// Cuts the wait in shutdown_record short, at its next look about 50 ms later; a child still
// running is then stopped at once. The flag is not cleared again by the methods here.
void MasterController::interrupt() { interrupted_ = true; }

bool MasterController::wait_idle(milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Both conditions are needed: an accepted job holds lease_ before pumping_ is set, and an ending
  // one has given lease_ up while its idle event is still being pushed. False means the limit
  // passed first.
  return pump_ended_.wait_for(lock, limit, [&] { return !pumping_ && lease_ == nullptr; });
}

}  // namespace trv::bridge
