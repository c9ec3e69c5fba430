/*
 * Answers the operations the page calls and sends events back to it. A message's text enters at
 * handle_page_message, which hands the operation and its arguments to Api::call; that looks up the
 * row in the joined table, reads the arguments and runs the handler, and failures come back as
 * answers rather than exceptions. Events go the other way: _push wraps a payload in a script and
 * gives it to the window, if one is set. The editing session, the run controller and the sources
 * are made on first use from the factories in parts_, and several of them share the job lock
 * _jobs. The destructor first cuts off the window's close request, then takes down what pushes
 * through the object.
 */
#include "bridge/api.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <typeinfo>

#include "bridge/crash_hooks.hpp"
#include "bridge/operate_state.hpp"
#include "bridge/operate_worker.hpp"
#include "bridge/ops/ops.hpp"
#include "bridge/preset_source.hpp"
#include "bridge/factor_source.hpp"
#include "bridge/remain_source.hpp"
#include "platform/file_dialog.hpp"
#include "screens/shared/app_settings.hpp"
#include "screens/shared/builder_core.hpp"
#include "screens/shared/db_facts.hpp"
#include "screens/shared/refusal.hpp"
#include "screens/shared/workdir.hpp"
#include "screens/shared/wording.hpp"

namespace trv::bridge {

namespace {

using screens::builder_core::UIReject;

namespace edit_ops = screens::edit_ops;
using edit_ops::bad_args;
using edit_ops::unknown_op;

// The window's editing session behind the port: each edit by its table row.
class SessionPort final : public EditPort {
 public:
  ordered_json snapshot(bool mask) override { return session_.snapshot(mask); }
  void new_rule() override { session_.new_rule(); }
  void edit(const edit_ops::EditOp& row, const edit_ops::Args& args) override { row.handler(session_, args); }
  void attach_providers(const Providers& p) override { session_.attach_providers(p); }
  // A port may answer null here, in which case _run refuses to make a run controller.
  screens::edit_session::EditSession* session() override { return &session_; }

 private:
  screens::edit_session::EditSession session_;
};

// Turns a type's mangled name into the readable one, "St13runtime_error" into "std::runtime_error"
// for example; a name that cannot be demangled is returned as it came.
std::string demangled(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string text = status == 0 && out != nullptr ? std::string(out) : std::string(name);
  // The demangler allocates its result with malloc, so it is freed here after the copy; freeing
  // null does nothing.
  std::free(out);
  return text;
}

// The answers' writing: one line, keys in the answer's order, non-ASCII as is.
std::string answer_text(const ordered_json& answer) {
  common::WriteOptions options;
  options.sort_keys = false;
  return common::write_json(answer, options);
}

// The folded failure {ok false, kind, detail}, recorded as "js_api".
ordered_json folded(const std::exception_ptr& failure) noexcept {
  record_exception(KIND_JS_API, failure);
  try {
    const FailureName name = failure_name(failure);
    ordered_json out = ordered_json::object();
    out["ok"] = false;
    out["kind"] = name.kind;
    out["detail"] = name.message;
    return out;
  } catch (...) {
    return ordered_json();  // only when memory runs out; the page reads it as a failed call
  }
}

}  // namespace

// Rethrows the exception to learn its type. Handlers are tried in order, so an error with a kind
// of its own is named by it before the general handler could name it by its C++ type. The outer
// try catches a failure while the name itself is being built.
FailureName failure_name(const std::exception_ptr& exc) noexcept {
  try {
    if (!exc) return {"None", ""};
    try {
      std::rethrow_exception(exc);
    } catch (const common::Error& e) {
      return {e.kind(), e.what()};
    } catch (const std::exception& e) {
      return {demangled(typeid(e).name()), e.what()};
    } catch (...) {
      // Reached by thrown values outside the std::exception family: a thrown 42 gives the kind
      // "int" and no message.
      const std::type_info* type = abi::__cxa_current_exception_type();
      return {type != nullptr ? demangled(type->name()) : std::string("unknown"), ""};
    }
  } catch (...) {
    return {"unknown", ""};
  }
}

const PageTable& Api::table() {
  // Built once, at the first call, and shared by every Api object; the language makes that first
  // initialisation thread-safe.
  static const PageTable joined = [] {
    PageTable table{screens::op_table::Gaps::fill, {}};
    ops::add_edit(table.rows);
    ops::add_rules(table.rows);
    ops::add_index(table.rows);
    ops::add_settings(table.rows);
    ops::add_shell(table.rows);
    ops::add_run(table.rows);
    ops::add_results(table.rows);
    ops::add_home(table.rows);
    ops::add_popup(table.rows);
    ops::add_operate(table.rows);
    return table;
  }();
  return joined;
}

Api::Api(ApiParts parts) : parts_(std::move(parts)), _jobs(JobLock::make()) {
  // Without master_sources the parts stay as the caller gave them: an empty factory remains empty,
  // and the home screen's build hooks below are not set.
  if (!parts_.master_sources) return;
  if (!parts_.home_view) {
    parts_.home_view = [this](bool fresh, const std::string& mode) { return ops::home_push_view(*this, fresh, mode); };
  }
  if (!parts_.operate_pool) {
    parts_.operate_pool = [] { return std::make_shared<OperateWorker>(); };
  }
  if (!parts_.master) {
    // Nothing is made yet: the database path, the log folder and home_view are read when the
    // factory runs. Its closures hold this object's address, so the controller must end before the
    // object does, which the destructor sees to.
    parts_.master = [this]() -> std::shared_ptr<FetchChildren> {
      MasterConfig config;
      config.jobs = _jobs;
      config.db_path = screens::db_facts::customer_master_db();
      config.log_dir = config.db_path.parent_path() / screens::workdir::MASTER_LOGS_DIRNAME;
      config.push = [this](const ordered_json& event) { return _push(HOME_EVENT_FUNCTION, event); };
      config.view = parts_.home_view;
      config.after_ingest = after_ingest_derived;
      return std::make_shared<MasterController>(std::move(config));
    };
  }
  // The push closure keeps function_name as a view, so the text passed in must outlive the source.
  const auto links = [this](std::string_view function_name) {
    return SourceLinks{[this, function_name](const ordered_json& event) { return _push(function_name, event); },
                       _jobs};
  };
  if (!parts_.preset) {
    parts_.preset = [links] { return std::make_shared<PresetQuantileSource>(links(SCORE_EVENT_FUNCTION)); };
  }
  if (!parts_.remain) {
    parts_.remain = [links] { return std::make_shared<RemainCountSource>(links(REMAIN_EVENT_FUNCTION)); };
  }
  if (!parts_.factor) {
    parts_.factor = [links] { return std::make_shared<FactorStatsSource>(links(FACTOR_EVENT_FUNCTION)); };
  }
  // The home screen's imports stop a running per-value cache build before
  // they start and ask for one afterwards (it waits for the job lock).
  _home->stop_factor_build = [this] { return _factor_stop_build(); };
  _home->schedule_factor_build = [this](const std::filesystem::path& db) { _factor_schedule_build(db); };
}

Api::~Api() {
  {
    // Taking the lock waits for a close request that is being answered; later ones find null and
    // no longer touch this object.
    std::lock_guard lock(_close_gate->lock);
    _close_gate->api = nullptr;
  }
  // The run's pump and the sources push through this object: they end while
  // all else stands.
  _run_ctl.take();
  _master.take();
  // The sources are closed explicitly because a caller may still hold a shared pointer that keeps
  // one alive after it is taken from its holder.
  if (const std::shared_ptr<FactorSource> factor = _factor.take()) factor->close();
  if (const std::shared_ptr<PresetSource> preset = _preset.take()) preset->close();
  if (const std::shared_ptr<RemainSource> remain = _remain.take()) remain->close();
}

// Arguments are read and checked before the handler runs, so a refused set has no effect. A
// UIReject is an expected refusal, answered with its hint and not recorded; other exceptions are
// recorded and folded by _crash.
ordered_json Api::call(std::string_view name, const json& args) noexcept {
  try {
    const PageOp* row = table().find(name);
    if (row == nullptr) return unknown_op(std::string(name));
    const screens::op_table::Args read = table().read(*row, args);
    if (read.refused()) return bad_args(name, read);
    return row->handler(*this, read);
  } catch (const UIReject& reject) {
    // Building the refusal can throw too, and an exception leaving this noexcept function would
    // end the process.
    try {
      return screens::Refusal(reject.identifier(), reject.what()).with_hint();
    } catch (...) {
      return _crash(std::current_exception());
    }
  } catch (...) {
    return _crash(std::current_exception());
  }
}

ordered_json Api::_crash(const std::exception_ptr& failure) noexcept { return folded(failure); }

// Makes the session on first use, under _make_lock so that two threads cannot make two. The lock
// covers the making alone, not the caller's later use of the reference.
EditPort& Api::_session() {
  std::lock_guard lock(_make_lock);
  if (_edit) return *_edit;
  _edit = parts_.session ? parts_.session() : std::make_unique<SessionPort>();
  // A request no source took fails the call, so the session shows no
  // count or preset as on its way.
  const auto queued = [](bool taken, const char* source) {
    if (!taken) throw common::LookupError(std::string("the ") + source + " source did not take the request");
  };
  Providers providers;
  // These closures outlive this function, so queued is captured by copy. The source itself is
  // fetched when a request comes, not here.
  providers.preset = [this, queued](const PresetRequest& request) { queued(_preset_request(request), "preset"); };
  providers.remain = [this, queued](const RemainRequest& request) { queued(_remain_request(request), "remain"); };
  providers.factor = [this, queued](const FactorRequest& request) { queued(_factor_request(request), "factor"); };
  // Attached once, before any other call can reach the session.
  _edit->attach_providers(providers);
  return *_edit;
}

// The factory calls _session, so asking for the controller makes the session too. The reference
// returned relies on _run_ctl keeping the controller, which it does until the destructor takes it.
RunController& Api::_run() {
  const std::shared_ptr<RunController> made = _run_ctl.get([this]() -> std::shared_ptr<RunController> {
    screens::edit_session::EditSession* session = _session().session();
    if (session == nullptr) return nullptr;
    return std::make_shared<RunController>(
        *session, _jobs,
        [this](const ordered_json& event) { return _push(RUN_EVENT_FUNCTION, event); }, parts_.run_job);
  });
  if (!made) throw common::LookupError("the editing session cannot run rules");
  return *made;
}

// The empty factory means that asking here cannot make a controller, or a session along with it.
std::shared_ptr<RunController> Api::_run_made() { return _run_ctl.get({}); }

// False means either that there is no source or that it declined; the session's provider turns
// both into a LookupError. The remain and factor requests work alike.
bool Api::_preset_request(const PresetRequest& request) {
  const std::shared_ptr<PresetSource> source = _preset.get(parts_.preset);
  return source && source->request(request);
}

bool Api::_remain_request(const RemainRequest& request) {
  const std::shared_ptr<RemainSource> source = _remain.get(parts_.remain);
  return source && source->request(request);
}

bool Api::_factor_request(const FactorRequest& request) {
  const std::shared_ptr<FactorSource> source = _factor.get(parts_.factor);
  return source && source->request(request);
}

bool Api::_factor_schedule_build(const std::filesystem::path& db) {
  // Building is particular to FactorStatsSource: with another kind of factor source the cast gives
  // null and the answer is false. The training terms are loaded at each request, so a build gets
  // the settings of that moment.
  const auto source = std::dynamic_pointer_cast<FactorStatsSource>(_factor.get(parts_.factor));
  return source && source->schedule_build(db, _factor_build_terms());
}

engine::TrainingParams Api::_factor_build_terms() const { return screens::app_settings::load_training_params(); }

bool Api::_factor_stop_build() {
  // No factory is passed, so a stop does not make a source merely to stop it.
  const auto source = std::dynamic_pointer_cast<FactorStatsSource>(_factor.get({}));
  return source && source->stop_build();
}

ordered_json Api::_mask_flags() const {
  ordered_json out = ordered_json::object();
  out["mask"] = _mask.load();
  out["mask_text"] = screens::wording::MASK_TEXT;
  return out;
}

ordered_json Api::_snap() {
  ordered_json out = ordered_json::object();
  out["ok"] = true;
  out["snapshot"] = _session().snapshot(_mask.load());
  return out;
}

// A cancelled dialog gives nullopt and leaves nothing remembered; a chosen path is kept so that
// DialogAnswers::holds recognises it later.
std::optional<std::string> Api::_file_dialog(const platform::FileDialogRequest& request) {
  const std::optional<std::filesystem::path> chosen = platform::choose_file(_window.load(), request);
  if (!chosen) return std::nullopt;
  _dialog_answers.remember(*chosen);
  return chosen->string();
}

void ApiAccess::set_window(Api& api, platform::Window* window) {
  api._window.store(window);
  // Detaching clears the window pointer alone, after which _push returns false.
  if (window == nullptr) return;
  {
    std::lock_guard lock(api._close_gate->lock);
    api._close_gate->api = &api;
  }
  // The callback holds the gate, not the Api, because the window may outlive the Api. Once the
  // gate's pointer is null the answer is true; until then home_close_request decides, with the
  // gate locked throughout.
  window->on_close_request([gate = api._close_gate] {
    std::lock_guard lock(gate->lock);
    return gate->api == nullptr || ops::home_close_request(*gate->api);
  });
}

// True means the script was handed to the window, not that the page acted on it. No window gives
// false, and a failure is recorded and gives false, so callers on other threads need no handler.
bool Api::_push(std::string_view function_name, const ordered_json& payload) noexcept {
  try {
    platform::Window* window = _window.load();
    if (window == nullptr) return false;
    window->push_script(event_script(function_name, payload));
    return true;
  } catch (...) {
    record_exception(KIND_THREAD, std::current_exception());
    return false;
  }
}

void DialogAnswers::remember(const std::filesystem::path& chosen) {
  std::error_code ec;
  // Links and dot segments are resolved so that different spellings of one file compare equal, and
  // the file need not exist yet. This is done before locking, which keeps disk access out of the
  // lock.
  std::filesystem::path real = std::filesystem::weakly_canonical(chosen, ec);
  std::lock_guard lock(lock_);
  chosen_.push_back(ec ? chosen : std::move(real));
}

// Matches whole paths: with /a/c.json chosen and b a plain folder, /a/b/../c.json is held, but
// another file in /a is not. An empty path, or one that cannot be resolved, is not held.
bool DialogAnswers::holds(const std::filesystem::path& path) const {
  if (path.empty()) return false;
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::weakly_canonical(path, ec);
  if (ec) return false;
  std::lock_guard lock(lock_);
  return std::find(chosen_.begin(), chosen_.end(), real) != chosen_.end();
}

std::shared_ptr<MasterController> Api::_fetch() {
  // Null when parts_.master supplied another kind of FetchChildren.
  return std::dynamic_pointer_cast<MasterController>(_master.get(parts_.master));
}

// Makes the sources ahead of their first request; the returned pointers are dropped, since the
// holders keep them. The session and the run controller are left for first use.
void ApiAccess::make_sources(Api& api) {
  api._preset.get(api.parts_.preset);
  api._remain.get(api.parts_.remain);
  api._factor.get(api.parts_.factor);
  api._master.get(api.parts_.master);
  api._operate_pool.get(api.parts_.operate_pool);
}

std::string event_script(std::string_view function_name, const ordered_json& payload) {
  const std::string text = common::event_json(payload);
  std::string safe;
  safe.reserve(text.size());
  for (char c : text) {
    // ASCII-only JSON; these three are escaped as well so that the text could
    // stand even inside a script element.
    if (c == '<') {
      safe += "\\u003c";
    } else if (c == '>') {
      safe += "\\u003e";
    } else if (c == '&') {
      safe += "\\u0026";
    } else {
      safe += c;
    }
  }
  const std::string fn(function_name);
  return "(function(){var f=window." + fn + ";if(typeof f==='function'){f(" + safe + ");}})();";
}

std::string handle_page_message(Api& api, std::string_view message_json) noexcept {
  try {
    json message;
    try {
      message = common::parse_json(message_json);
    } catch (const common::JsonParseError&) {
      message = json::object();  // a message that is no JSON names no operation
    }
    // A missing or non-string op, such as {"op":5}, goes to unknown_op as it is; missing args
    // count as an empty object.
    const json op = message.is_object() && message.contains("op") ? message["op"] : json();
    const json args = message.is_object() && message.contains("args") ? message["args"] : json::object();
    const ordered_json answer = op.is_string() ? api.call(op.get<std::string>(), args) : unknown_op(op);
    try {
      // The handler has already run by now, so its effects stand even when its answer cannot be
      // written and a folded failure is sent instead.
      return answer_text(answer);
    } catch (...) {
      // An answer that cannot be written (a text that is no UTF-8) is folded.
      return answer_text(folded(std::current_exception()));
    }
  } catch (...) {
    // The last resort is a fixed text, so the page still receives valid JSON when even the folded
    // failure could not be written.
    return R"({"ok":false,"kind":"unknown","detail":""})";
  }
}

}  // namespace trv::bridge
