// The results screens' operations: the results screen, one analysis axis,
// a cross table, a page of bet rows, and the two CSV exports through the
// native save dialog. Each answer is the results views' payload of the shown
// document under the share mask; nothing here composes one.

#include <array>
#include <optional>
#include <utility>

#include "bridge/crash_hooks.hpp"
#include "bridge/ops/ops.hpp"
#include "common/memory.hpp"
#include "screens/results/csv_export.hpp"
#include "screens/results/results_analysis.hpp"
#include "screens/results/results_detail.hpp"
#include "screens/results/results_detail_rows.hpp"
#include "screens/results/results_screen.hpp"
#include "screens/results/results_view.hpp"
#include "screens/shared/app_settings.hpp"
#include "screens/shared/refusal.hpp"
#include "screens/shared/wording.hpp"

namespace trv::bridge::ops {

namespace {

namespace fs = std::filesystem;
namespace csv = screens::csv_export;
namespace view = screens::results_view;

// The target of an export is the dialog's answer alone.
inline constexpr std::string_view CSV_TARGET_FROM_PAGE = "CSV_TARGET_FROM_PAGE";
inline constexpr std::string_view CSV_TARGET_FROM_PAGE_TEXT =
    "保存先は保存のダイアログで選んでください（画面から渡された保存先には書きません）";

ordered_json with_mask(Api& api, const char* key, ordered_json payload) {
  ordered_json out = ordered_json::object();
  out["ok"] = true;
  out[key] = std::move(payload);
  out.update(Page::mask_flags(api));
  return out;
}

ordered_json results_open(Api& api, const Args&) { return results_open_answer(api); }

}  // namespace
}  // namespace trv::bridge::ops

namespace trv::bridge {

// The payloads of one document that depend on it and the mask alone, by
// request, and its detail rows: the analysis tab asks for every axis card
// on each drawing and the detail tab for many pages of the same rows.
struct ResultsMemo {
  std::shared_ptr<const screens::results_doc::ResultsDoc> doc;
  std::map<std::string, ordered_json> payloads;
  std::shared_ptr<const std::vector<screens::results_model::DetailRow>> detail_rows;
  // The results screen payload per mask (off, on), with the stamp of what
  // it read besides the document: it is made again when that changes.
  std::array<std::optional<std::pair<std::string, ordered_json>>, 2> screen;
};

}  // namespace trv::bridge

namespace trv::bridge::ops {

namespace {

// The memo of `doc`, new when the shown document has changed since.
std::shared_ptr<ResultsMemo> memo_of(ResultsShown& shown, const ShownDocument& doc) {
  std::lock_guard lock(shown.lock);
  if (!shown.memo || shown.memo->doc != doc.doc) {
    shown.memo = std::make_shared<ResultsMemo>();
    shown.memo->doc = doc.doc;
  }
  return shown.memo;
}

// The payload of `key` (the operation, its arguments and the mask) made once
// per document; refusals are never kept.
template <class Make>
ordered_json memoized(Api& api, const ShownDocument& doc, const std::string& key, Make&& make) {
  ResultsShown& shown = Page::results(api);
  const std::shared_ptr<ResultsMemo> memo = memo_of(shown, doc);
  {
    std::lock_guard lock(shown.lock);
    if (const auto it = memo->payloads.find(key); it != memo->payloads.end()) return it->second;
  }
  ordered_json payload = make();
  std::lock_guard lock(shown.lock);
  memo->payloads.emplace(key, payload);
  return payload;
}

std::string memo_key(std::string_view op, std::initializer_list<std::string_view> args, bool mask) {
  std::string key(op);
  for (std::string_view a : args) key.append(1, '\0').append(a);
  return key + (mask ? "\1m" : "\1-");
}

std::shared_ptr<const std::vector<screens::results_model::DetailRow>> detail_rows_of(Api& api,
                                                                                      const ShownDocument& doc) {
  ResultsShown& shown = Page::results(api);
  const std::shared_ptr<ResultsMemo> memo = memo_of(shown, doc);
  {
    std::lock_guard lock(shown.lock);
    if (memo->detail_rows) return memo->detail_rows;
  }
  auto rows = std::make_shared<const std::vector<screens::results_model::DetailRow>>(
      screens::results_model::detail_rows(*doc.doc, doc.doc->mode()));
  std::lock_guard lock(shown.lock);
  if (!memo->detail_rows) memo->detail_rows = std::move(rows);
  return memo->detail_rows;
}

// The results screen payload of `doc`, made again only when the rule file
// or the saved results it reads have changed since.
ordered_json screen_payload(Api& api, const ShownDocument& doc, bool mask) {
  const std::string stamp = view::related_stamp(*doc.doc);
  ResultsShown& shown = Page::results(api);
  const std::shared_ptr<ResultsMemo> memo = memo_of(shown, doc);
  auto& slot = memo->screen[mask ? 1 : 0];
  {
    std::lock_guard lock(shown.lock);
    if (slot && slot->first == stamp) return slot->second;
  }
  ordered_json payload = view::results_payload(doc.doc.get(), doc.path, mask);
  std::lock_guard lock(shown.lock);
  slot.emplace(stamp, payload);
  return payload;
}

}  // namespace

ordered_json results_open_answer(Api& api) {
  const ordered_json entry = entry_row(api);
  const ShownDocument shown = shown_document(api);
  const bool mask = Page::mask(api);
  ordered_json out = ordered_json::object();
  out["ok"] = true;
  if (!shown.doc) {
    out["empty"] = true;
    out["note"] = screens::wording::RESULTS_EMPTY_NOTE;
  } else {
    out["empty"] = false;
    out["results"] = screen_payload(api, shown, mask);
    out["out_path"] = shown.path->string();
  }
  out["entry"] = entry;
  out.update(Page::mask_flags(api));
  return out;
}

namespace {

ordered_json results_axes(Api& api, const Args& a) {
  const std::string axis = a.value("axis").get<std::string>();
  const ShownDocument shown = shown_document(api);
  const bool mask = Page::mask(api);
  if (!shown.doc) return with_mask(api, "axis", view::axes_payload(nullptr, axis, mask));
  return with_mask(api, "axis", memoized(api, shown, memo_key("axis", {axis}, mask), [&] {
                     return view::axes_payload(shown.doc.get(), axis, mask);
                   }));
}

ordered_json results_axes_cross(Api& api, const Args& a) {
  const std::string v = a.value("v_axis").get<std::string>();
  const std::string h = a.value("h_axis").get<std::string>();
  const ShownDocument shown = shown_document(api);
  const bool mask = Page::mask(api);
  if (!shown.doc) return with_mask(api, "cross", view::axes_cross_payload(nullptr, v, h, mask));
  return with_mask(api, "cross", memoized(api, shown, memo_key("cross", {v, h}, mask), [&] {
                     return view::axes_cross_payload(shown.doc.get(), v, h, mask);
                   }));
}

ordered_json results_detail(Api& api, const Args& a) {
  const std::int64_t page = a.value("page_no").get<std::int64_t>();
  const json& note = a.value("drill_note");
  const std::string drill = note.is_null() ? std::string() : screens::wording::text_form(note);
  const ShownDocument shown = shown_document(api);
  const bool mask = Page::mask(api);
  if (!shown.doc) {
    return with_mask(api, "detail", view::detail_payload(nullptr, page, a.value("race_ids"),
                                                         drill, mask));
  }
  return with_mask(api, "detail",
                   view::detail_payload(shown.doc.get(), *detail_rows_of(api, shown), page,
                                        a.value("race_ids"), drill, mask));
}

ordered_json csv_view(Api& api, const Args&) {
  const ShownDocument shown = shown_document(api);
  ordered_json out = ordered_json::object();
  out["ok"] = true;
  out["csv"] = csv::export_view(shown.doc.get(), shown.doc != nullptr);
  return out;
}

// The folder the save dialog opens in: the one remembered, else the
// settings file's (kept once read), else the system's default.
std::string last_save_dir(Api& api) {
  ResultsShown& shown = Page::results(api);
  {
    std::lock_guard lock(shown.lock);
    if (shown.csv_dir) return *shown.csv_dir;
  }
  std::string folder;
  try {
    folder = screens::app_settings::load_settings_file().last_save_dir.value_or("");
  } catch (...) {
    // An unreadable settings file: no folder this time, and none kept.
    record_exception(KIND_JS_API, std::current_exception());
    return "";
  }
  std::lock_guard lock(shown.lock);
  if (!shown.csv_dir) shown.csv_dir = folder;
  return *shown.csv_dir;
}

void remember_folder(Api& api, const fs::path& target) {
  const std::string folder = target.parent_path().string();
  {
    ResultsShown& shown = Page::results(api);
    std::lock_guard lock(shown.lock);
    shown.csv_dir = folder;
  }
  screens::app_settings::SettingsUpdate update;
  update.last_save_dir = ordered_json(folder);
  // A folder that cannot be stored is remembered for this run only.
  screens::app_settings::save_settings_file(update);
}

ordered_json csv_save(Api& api, const Args& a, std::string_view kind) {
  const json& given = a.value("save_path");
  if (!given.is_null() && !(given.is_string() && given.get_ref<const std::string&>().empty())) {
    return screens::Refusal(CSV_TARGET_FROM_PAGE,
                            std::string(CSV_TARGET_FROM_PAGE) + ": " + std::string(CSV_TARGET_FROM_PAGE_TEXT))
        .with_hint();
  }
  const ShownDocument shown = shown_document(api);
  const bool has_result = shown.doc != nullptr;
  // Without a document the export refuses; no dialog is opened for nothing.
  if (!has_result) {
    return kind == csv::KIND_BETS ? csv::export_bets(nullptr, {}, false)
                                  : csv::export_results(nullptr, {}, nullptr, false);
  }
  platform::FileDialogRequest request;
  request.save = true;
  request.title = std::string(kind == csv::KIND_BETS ? csv::SAVE_BETS_TITLE : csv::SAVE_RESULTS_TITLE);
  const std::vector<std::string> labels = csv::dialog_file_types();
  for (std::size_t i = 0; i < csv::FILE_TYPES.size() && i < labels.size(); ++i) {
    request.file_types.push_back({labels[i], {std::string(csv::FILE_TYPES[i].pattern)}});
  }
  request.save_filename = csv::default_name(kind, shown.path);
  request.directory = last_save_dir(api);
  const std::optional<std::string> chosen = Page::file_dialog(api, request);
  if (!chosen) return csv::cancelled();
  const fs::path target(*chosen);
  // The dialog asked before replacing a file: its answer may overwrite.
  ordered_json answer;
  if (kind == csv::KIND_BETS) {
    answer = csv::export_bets(shown.doc.get(), target, true, true);
  } else {
    const auto rule_dir = Page::session(api).session() != nullptr
                              ? std::optional<fs::path>(Page::session(api).session()->rules_dir())
                              : std::nullopt;
    const view::RuleDocLookup rule = view::load_rule_doc(*shown.doc, rule_dir);
    const view::Related related = view::find_related(shown.path, *shown.doc);
    answer = csv::export_results(shown.doc.get(), target, rule.doc, true, related.prev_out, true);
  }
  if (answer.value("ok", false) == true) remember_folder(api, target);
  return answer;
}

ordered_json csv_export_bets(Api& api, const Args& a) { return csv_save(api, a, csv::KIND_BETS); }
ordered_json csv_export_results(Api& api, const Args& a) { return csv_save(api, a, csv::KIND_RESULTS); }

}  // namespace

ShownDocument shown_document(Api& api) {
  ResultsShown& shown = Page::results(api);
  std::optional<fs::path> wanted;
  {
    std::lock_guard lock(shown.lock);
    wanted = shown.pick;
  }
  if (!wanted) {
    const std::shared_ptr<RunController> run = Page::run_made(api);
    if (const auto last = run ? run->last_run() : std::nullopt) wanted = fs::path(last->out_path);
  }
  if (!wanted) return {};
  {
    std::lock_guard lock(shown.lock);
    if (shown.doc && shown.path == wanted) return {shown.doc, shown.path};
  }
  // A path always names the same content: documents are written once.
  std::shared_ptr<const screens::results_doc::ResultsDoc> doc = screens::results_doc::load_results_doc(*wanted);
  std::shared_ptr<const screens::results_doc::ResultsDoc> before;
  std::shared_ptr<ResultsMemo> made;
  {
    // What was made of the document before goes with it, freed outside the lock.
    std::lock_guard lock(shown.lock);
    before = std::exchange(shown.doc, doc);
    made = std::move(shown.memo);
    shown.path = wanted;
  }
  if (before || made) {
    before.reset();
    made.reset();
    common::return_free_memory();
  }
  return {doc, wanted};
}

void add_results(std::vector<PageOp>& rows) {
  rows.push_back({"results_open", {}, results_open});
  using screens::op_table::Shape;
  rows.push_back({"results_axes", {{"axis", Shape::text}}, results_axes});
  rows.push_back({"results_axes_cross", {{"v_axis", Shape::text}, {"h_axis", Shape::text}}, results_axes_cross});
  rows.push_back({"results_detail", {{"page_no", Shape::integer, 1}, {"race_ids", nullptr}, {"drill_note", ""}},
                  results_detail});
  rows.push_back({"csv_view", {}, csv_view});
  rows.push_back({"csv_export_bets", {{"save_path", nullptr}}, csv_export_bets});
  rows.push_back({"csv_export_results", {{"save_path", nullptr}}, csv_export_results});
}

}  // namespace trv::bridge::ops
