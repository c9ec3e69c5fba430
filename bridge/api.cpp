#include "bridge/api.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <typeinfo>

#include "bridge/crash_hooks.hpp"
#include "screens/shared/builder_core.hpp"
#include "screens/shared/wording.hpp"

namespace trv::bridge {

namespace {

using screens::builder_core::UIReject;

namespace edit_ops = screens::edit_ops;
using edit_ops::bad_args;
using edit_ops::refusal;
using edit_ops::truthy;
using edit_ops::unknown_op;

// The window's editing session behind the port: each method by its table row.
class SessionPort final : public EditPort {
 public:
  ordered_json snapshot(bool mask) override { return session_.snapshot(mask); }
  void new_rule() override { session_.new_rule(); }
  bool offers(std::string_view method) const override {
    const edit_ops::EditOp* row = edit_ops::find_method(method);
    return row != nullptr && row->call != nullptr;
  }
  void edit(std::string_view method, const std::vector<json>& args) override {
    const edit_ops::EditOp* row = edit_ops::find_method(method);
    if (row == nullptr || row->call == nullptr) {
      throw common::LookupError("the editing session has no method " + std::string(method));
    }
    row->call(session_, args);
  }
  void attach_providers(const Providers& p) override { session_.attach_providers(p.preset, p.remain, p.factor); }

 private:
  screens::edit_session::EditSession session_;
};

std::string demangled(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string text = status == 0 && out != nullptr ? std::string(out) : std::string(name);
  std::free(out);
  return text;
}

ordered_json reject_refusal(const UIReject& reject) { return refusal(reject.identifier(), reject.what()); }

bool nonempty_text(const json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }

std::string text_form(const json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

}  // namespace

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
      const std::type_info* type = abi::__cxa_current_exception_type();
      return {type != nullptr ? demangled(type->name()) : std::string("unknown"), ""};
    }
  } catch (...) {
    return {"unknown", ""};
  }
}

// One row of the page's operation table: the argument keys in order, the
// number of them the page must give, the defaults of the rest, the handler.
struct Api::Operation {
  std::string_view name;
  std::vector<std::string_view> keys;
  std::vector<json> defaults;  // one per key after the required ones
  ordered_json (Api::*handler)(const std::vector<json>&);
};

const std::vector<Api::Operation>& Api::table() {
  static const std::vector<Operation> ops{
      {"edit_snapshot", {}, {}, &Api::edit_snapshot},
      {"edit_new", {}, {}, &Api::edit_new},
      {"edit_op", {"op", "args"}, {nullptr}, &Api::edit_op},
      {"js_crash", {"payload"}, {nullptr}, &Api::js_crash},
      {"set_mask", {"flag"}, {}, &Api::set_mask},
  };
  return ops;
}

std::vector<std::string_view> Api::operations() {
  std::vector<std::string_view> names;
  for (const Operation& op : table()) names.push_back(op.name);
  return names;
}

Api::Api(ApiParts parts) : parts_(std::move(parts)), _jobs(JobLock::make()) {}

Api::~Api() = default;

ordered_json Api::call(std::string_view name, const json& args) noexcept {
  try {
    const auto& ops = table();
    const auto it = std::find_if(ops.begin(), ops.end(), [&](const Operation& op) { return op.name == name; });
    if (it == ops.end()) return unknown_op(std::string(name));
    const json object = args.is_object() ? args : json::object();
    // Every key the page left out must have a default; a null given counts as given.
    const std::size_t required = it->keys.size() - it->defaults.size();
    std::vector<std::string> missing;
    std::vector<json> values;
    for (std::size_t i = 0; i < it->keys.size(); ++i) {
      const std::string key(it->keys[i]);
      if (object.contains(key)) {
        values.push_back(object.at(key));
      } else if (i >= required) {
        values.push_back(it->defaults[i - required]);
      } else {
        missing.push_back(key);
      }
    }
    if (!missing.empty()) return bad_args(name, missing);
    return (this->*(it->handler))(values);
  } catch (const UIReject& reject) {
    try {
      return reject_refusal(reject);
    } catch (...) {
      return _crash(std::current_exception());
    }
  } catch (...) {
    return _crash(std::current_exception());
  }
}

ordered_json Api::_crash(const std::exception_ptr& failure) noexcept {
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
  providers.preset = [this, queued](const std::string& col, const std::string& tid, std::int64_t token) {
    queued(_preset_request(col, tid, token), "preset");
  };
  providers.remain = [this, queued](const std::string& sql, const json& params, std::int64_t token,
                                    const std::string& hash) { queued(_remain_request(sql, params, token, hash), "remain"); };
  providers.factor = [this, queued](const json& request, const json& token) {
    queued(_factor_request(request, token), "factor");
  };
  // Attached once, before any other call can reach the session.
  _edit->attach_providers(providers);
  return *_edit;
}

bool Api::_preset_request(const std::string& col, const std::string& tid, std::int64_t token) {
  const std::shared_ptr<QuerySource> source = _source(_preset, _preset_lock, parts_.preset);
  return source && source->request(json::array({col, tid, token}));
}

bool Api::_remain_request(const std::string& sql, const json& params, std::int64_t token,
                          const std::string& tree_hash) {
  const std::shared_ptr<QuerySource> source = _source(_remain, _remain_lock, parts_.remain);
  return source && source->request(json::array({sql, params, token, tree_hash}));
}

bool Api::_factor_request(const json& request, const json& token) {
  const std::shared_ptr<QuerySource> source = _source(_factor, _factor_lock, parts_.factor);
  return source && source->request(json::array({request, token}));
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

ordered_json Api::edit_snapshot(const std::vector<json>&) { return _snap(); }

ordered_json Api::edit_new(const std::vector<json>&) {
  _session().new_rule();
  return _snap();
}

ordered_json Api::edit_op(const std::vector<json>& args) {
  const json& op = args.at(0);
  const EditOp* row = edit_ops::find_op(op);
  if (row == nullptr || !_session().offers(row->method)) return unknown_op(op);
  const json& given = args.at(1);
  const Positional list = _positional(row->keys, given.is_object() ? given : json::object());
  if (!list.missing.empty()) return bad_args(row->op, list.missing);
  _session().edit(row->method, list.values);
  return _snap();
}

ordered_json Api::set_mask(const std::vector<json>& args) {
  _mask.store(truthy(args.at(0)));
  ordered_json out = ordered_json::object();
  out["ok"] = true;
  out.update(_mask_flags());
  return out;
}

ordered_json Api::js_crash(const std::vector<json>& args) noexcept {
  bool written = false;
  try {
    const json payload = args.at(0).is_object() ? args.at(0) : json::object();
    std::string kind(KIND_JS_UNKNOWN);
    if (payload.contains("kind") && payload["kind"].is_string()) {
      const std::string& given = payload["kind"].get_ref<const std::string&>();
      if (std::find(KIND_JS_ALLOWED.begin(), KIND_JS_ALLOWED.end(), given) != KIND_JS_ALLOWED.end()) kind = given;
    }
    std::string text;
    if (payload.contains("text") && nonempty_text(payload["text"])) {
      text = payload["text"].get<std::string>();
    } else {
      std::string message = payload.contains("message") ? text_form(payload["message"]) : std::string();
      if (payload.contains("message") && payload["message"].is_null()) message.clear();
      text = kind + ": " + (message.empty() ? std::string("(no message)") : message) + "\n";
      if (payload.contains("source") && nonempty_text(payload["source"])) {
        const auto part = [&](const char* key) { return payload.contains(key) ? text_form(payload[key]) : "null"; };
        text += "  at " + payload["source"].get<std::string>() + ":" + part("lineno") + ":" + part("colno") + "\n";
      }
      if (payload.contains("stack") && nonempty_text(payload["stack"])) {
        text += payload["stack"].get<std::string>() + "\n";
      } else {
        text += "  (stack unavailable)\n";
      }
    }
    written = record_text(kind, text).written;
  } catch (...) {
    written = false;
  }
  try {
    ordered_json out = ordered_json::object();
    out["ok"] = written;
    return out;
  } catch (...) {
    return ordered_json();
  }
}

std::optional<std::string> Api::_file_dialog(const platform::FileDialogRequest& request) {
  platform::Window* window = _window.load();
  if (window == nullptr) return std::nullopt;
  const std::optional<std::filesystem::path> chosen = window->file_dialog(request);
  if (!chosen || chosen->empty()) return std::nullopt;
  return chosen->string();
}

void Api::_push(std::string_view function_name, const ordered_json& payload) noexcept {
  try {
    platform::Window* window = _window.load();
    if (window != nullptr) window->push_script(event_script(function_name, payload));
  } catch (...) {
    record_exception(KIND_THREAD, std::current_exception());
  }
}

std::shared_ptr<QuerySource> Api::_source(std::shared_ptr<QuerySource>& member, std::mutex& lock,
                                          const std::function<std::shared_ptr<QuerySource>()>& make) {
  std::lock_guard guard(lock);
  if (!member && make) member = make();
  return member;
}

std::shared_ptr<FetchChildren> Api::_master_control() {
  std::lock_guard guard(_master_lock);
  if (!_master && parts_.master) _master = parts_.master();
  return _master;
}

std::shared_ptr<OperatePool> Api::_operate() {
  std::lock_guard guard(_operate_pool_lock);
  if (!_operate_pool && parts_.operate_pool) _operate_pool = parts_.operate_pool();
  return _operate_pool;
}

void ApiAccess::add_helper_children(Api& api, std::shared_ptr<HelperChild> settings,
                                    std::vector<std::shared_ptr<HelperChild>> detect) {
  std::lock_guard lock(api._jv_child_lock);
  if (api._closing) return;
  if (settings) api._jv_settings_proc = std::move(settings);
  for (auto& child : detect) api._jv_detect_procs.push_back(std::move(child));
}

void ApiAccess::make_sources(Api& api) {
  api._source(api._preset, api._preset_lock, api.parts_.preset);
  api._source(api._remain, api._remain_lock, api.parts_.remain);
  api._source(api._factor, api._factor_lock, api.parts_.factor);
  api._master_control();
  api._operate();
}

std::string event_script(std::string_view function_name, const ordered_json& payload) {
  const std::string text = payload.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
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
      message = json::parse(message_json);
    } catch (...) {
      message = json::object();
    }
    const json op = message.is_object() && message.contains("op") ? message["op"] : json();
    const json args = message.is_object() && message.contains("args") ? message["args"] : json::object();
    ordered_json answer = op.is_string() ? api.call(op.get<std::string>(), args) : unknown_op(op);
    return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    return R"({"ok":false,"kind":"unknown","detail":""})";
  }
}

}  // namespace trv::bridge
