// The settings screen's operations: the page's own crash reports, written
// to the crash log under the kind the page names (js_unknown for any other).

#include <algorithm>

#include "bridge/crash_hooks.hpp"
#include "bridge/ops/ops.hpp"

namespace trv::bridge::ops {

namespace {

bool nonempty_text(const json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }

std::string text_form(const json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

ordered_json js_crash(Api&, const Args& a) noexcept {
  bool written = false;
  try {
    const json& given = a.value("payload");
    const json payload = given.is_object() ? given : json::object();
    std::string kind(KIND_JS_UNKNOWN);
    if (payload.contains("kind") && payload["kind"].is_string()) {
      const std::string& named = payload["kind"].get_ref<const std::string&>();
      if (std::find(KIND_JS_ALLOWED.begin(), KIND_JS_ALLOWED.end(), named) != KIND_JS_ALLOWED.end()) kind = named;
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

}  // namespace

void add_settings(std::vector<PageOp>& rows) { rows.push_back({"js_crash", {{"payload", nullptr}}, js_crash}); }

}  // namespace trv::bridge::ops
