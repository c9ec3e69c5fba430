// The settings screen's operations: its payload, the workout parameters
// checked and saved, the operation guide and its mark, and the page's own
// crash reports, written to the crash log under the kind the page names
// (js_unknown for any other) and cut at JS_CRASH_TEXT_MAX bytes.

#include <algorithm>

#include "bridge/crash_hooks.hpp"
#include "bridge/ops/ops.hpp"
#include "screens/home/home_facts.hpp"
#include "screens/home/home_payload.hpp"
#include "screens/settings/settings_screen.hpp"
#include "screens/shared/app_settings.hpp"
#include "screens/shared/label_json.hpp"
#include "screens/shared/rules_store.hpp"
#include "screens/shared/wording.hpp"

namespace trv::bridge::ops {

namespace {

namespace settings = screens::app_settings;
namespace wording = screens::wording;

namespace home = screens::home;

// The JV-Link box: the settings button blocked as on the home screen while a
// JV-Link job runs, and the last detection with its check button (without
// the home screen's step hints). Opens no database: the running-job facts
// and the detection kept by the home screen.
ordered_json jvlink_entry(Api& api) {
  json facts = home_job_facts(api);
  {
    std::lock_guard lock(Page::home(api).lock);
    if (Page::home(api).jvlink) facts["jvlink"] = *Page::home(api).jvlink;
  }
  const json normal = home::normalize_facts(facts);
  ordered_json entry = home::jv_settings_entry(normal);
  entry["detection"] = home::jvlink_detection(normal, /*steps=*/false);
  return entry;
}

// The settings payload over the shown results document (its disclosure
// texts), the session's folders and the JV-Link box.
ordered_json settings_payload(Api& api) {
  const ShownDocument shown = shown_document(api);
  return settings::settings_view(shown.doc.get(), edit_session(api).rules_dir(), jvlink_entry(api));
}

ordered_json settings_view(Api& api, const Args&) {
  ordered_json out = ordered_json::object();
  out["ok"] = true;
  out["settings"] = settings_payload(api);
  return out;
}

ordered_json settings_training_save(Api& api, const Args& a) {
  const settings::TrainingFormCheck checked = settings::training_form_check(a.value("form"));
  ordered_json out = ordered_json::object();
  if (!checked.form) {
    out["ok"] = false;
    out["identifier"] = checked.identifier;
    out["status"] = checked.message;
    out["settings"] = settings_payload(api);
    return out;
  }
  settings::SettingsUpdate update;
  update.training_params = common::to_ordered_json(engine::to_json(*checked.form));
  const std::optional<std::filesystem::path> written = settings::save_settings_file(update);
  ordered_json payload = settings_payload(api);
  if (!written) {
    out["ok"] = false;
    out["identifier"] = settings::SETTINGS_UNWRITABLE;
    out["status"] = wording::fill(settings::SETTINGS_UNWRITABLE_FMT, {{"path", settings::settings_file_path().string()}});
  } else {
    out["ok"] = true;
    out["status"] = wording::TRAINING_PARAMS_SAVED_NOTE;
  }
  out["settings"] = std::move(payload);
  return out;
}

ordered_json guide_view(Api&, const Args&) {
  const std::optional<std::string> state = settings::guide_state();
  bool readable_rule = false;
  for (const screens::rules_store::RuleRow& row : screens::rules_store::list_rules()) {
    if (!row.error) {
      readable_rule = true;
      break;
    }
  }
  ordered_json steps = ordered_json::object();
  for (const wording::GuideStep& step : wording::GUIDE_STEPS) {
    ordered_json item = ordered_json::object();
    item["title"] = step.title;
    item["body"] = step.body;
    if (step.next.empty()) {
      item["todo"] = step.todo;
    } else {
      item["next"] = step.next;
    }
    steps[std::string(step.name)] = std::move(item);
  }
  ordered_json guide = ordered_json::object();
  guide["auto"] = !state && !readable_rule && !settings::guide_suppressed();
  guide["state"] = state ? ordered_json(*state) : ordered_json(nullptr);
  guide["steps"] = std::move(steps);
  guide["common"] = wording::labels_json(wording::GUIDE_WORDS);
  guide["again"] = wording::GUIDE_AGAIN_BUTTON;
  guide["score_level"] = {{"tag", wording::SCORE_LEVEL_TAG}, {"note", wording::SCORE_LEVEL_NOTE}};
  ordered_json out = ordered_json::object();
  out["ok"] = true;
  out["guide"] = std::move(guide);
  return out;
}

ordered_json guide_mark(Api&, const Args& a) {
  const json& given = a.value("state");
  const std::string state = given.is_string() ? given.get<std::string>() : std::string();
  const auto known = std::find(settings::GUIDE_STATES.begin(), settings::GUIDE_STATES.end(), state);
  if (known == settings::GUIDE_STATES.end()) return ordered_json{{"ok", false}};
  // A finished guide is never marked lower.
  if (settings::guide_state() == "done" && state != "done") return ordered_json{{"ok", true}, {"state", "done"}};
  settings::SettingsUpdate update;
  update.guide = state;
  if (!settings::save_settings_file(update)) return ordered_json{{"ok", false}};
  return ordered_json{{"ok", true}, {"state", state}};
}

// Cuts a page report to at most `limit` bytes on a character boundary,
// saying how long it was: a page error must not fill the disk.
std::string capped(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  const std::string tail = "\n  (cut: " + std::to_string(text.size()) + " bytes in all)\n";
  std::size_t end = limit > tail.size() ? limit - tail.size() : 0;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text + tail;
}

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
    written = record_text(kind, capped(std::move(text), JS_CRASH_TEXT_MAX)).written;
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

void add_settings(std::vector<PageOp>& rows) {
  rows.push_back({"settings_view", {}, settings_view});
  rows.push_back({"settings_training_save", {{"form", nullptr}}, settings_training_save});
  rows.push_back({"guide_view", {}, guide_view});
  rows.push_back({"guide_mark", {{"state", nullptr}}, guide_mark});
  rows.push_back({"js_crash", {{"payload", nullptr}}, js_crash});
}

}  // namespace trv::bridge::ops
