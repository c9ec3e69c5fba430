// The external index import screen: the view, the CSV chosen in the
// native open dialog, the check (asking before a meta file is replaced),
// the registration of the checked CSV and the removal of a registered
// index. A CSV path from the page must be one the dialog answered or one
// the registry holds; every answer carries the redrawn view.

#include "bridge/ops/ops.hpp"
#include "screens/shared/wording.hpp"

namespace trv::bridge::ops {

namespace {

namespace fs = std::filesystem;
namespace intake = screens::index_intake;
using screens::edit_session::EditSession;

intake::Registry registry_of(const EditSession& session) {
  intake::Registry out;
  for (const ordered_json& row : session.index_registry()) out.push_back(intake::RegistryRow::from_json(row));
  return out;
}

ordered_json view_of(Api& api) {
  const EditSession& session = edit_session(api);
  return Page::intake(api).view(session.index_source(), registry_of(session));
}

ordered_json index_view(Api& api, const Args&) {
  const EditSession& session = edit_session(api);
  ordered_json out = ordered_json::object();
  out["ok"] = true;
  out["index"] = view_of(api);
  if (const screens::edit_session::IndexNotice notice = session.index_notice()) {
    out["notice"] = {{"identifier", notice->first}, {"note", notice->second}};
  } else {
    out["notice"] = nullptr;
  }
  return out;
}

ordered_json index_browse(Api& api, const Args& a) {
  platform::FileDialogRequest request;
  request.title = std::string(intake::CSV_LABEL);
  const std::vector<std::string> labels = intake::dialog_file_types();
  std::size_t i = 0;
  for (const auto& type : intake::FILE_TYPES) {
    if (i < labels.size()) request.file_types.push_back({labels[i++], {std::string(type.text)}});
  }
  const std::optional<std::string> chosen = Page::file_dialog(api, request);
  if (chosen) Page::intake(api).set_csv_path(*chosen);
  ordered_json out = index_view(api, a);
  out["chosen"] = chosen ? ordered_json(*chosen) : ordered_json(nullptr);
  return out;
}

// Whether the page may name `path`: a dialog's answer or a registered CSV.
bool may_name(Api& api, const std::string& path) {
  if (Page::dialog_answers(api).holds(path)) return true;
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return false;
  for (const intake::RegistryRow& row : registry_of(edit_session(api))) {
    std::error_code row_ec;
    if (!row.csv_path.empty() && fs::weakly_canonical(row.csv_path, row_ec) == real && !row_ec) return true;
  }
  return false;
}

ordered_json with_view(Api& api, ordered_json answer) {
  answer["view"] = view_of(api);
  return answer;
}

ordered_json index_inspect(Api& api, const Args& a) {
  EditSession& session = edit_session(api);
  std::optional<std::string> path = a.opt_text("csv_path");
  if (path && path->empty()) path.reset();  // the CSV chosen last
  if (path && !may_name(api, *path)) {
    return with_view(api, Page::intake(api).reject(PATH_NOT_CHOSEN, PATH_NOT_CHOSEN_NOTE));
  }
  const json& form = a.value("meta_form");
  const std::optional<json> meta = form.is_null() ? std::nullopt : std::optional<json>(form);
  const bool overwrite = screens::edit_ops::truthy(a.value("overwrite"));
  return with_view(api, Page::intake(api).inspect(path, meta, overwrite, session.next_index_id()));
}

// A registry change: its answer with the result line, or the registry's
// refusal in the check's shape with the registry's list; then the view and
// the snapshot (the catalogue changed for every stage).
template <class Change>
ordered_json registry_change(Api& api, Change&& change) {
  EditSession& session = edit_session(api);
  ordered_json answer;
  try {
    answer = change(session);
  } catch (const engine::IndexImportError& refused) {
    answer = Page::intake(api).reject(refused.identifier(), refused.detail());
    answer["registry"] = intake::registry_view(registry_of(session));
  }
  answer["view"] = view_of(api);
  answer["snapshot"] = Page::snapshot(api)["snapshot"];
  return answer;
}

ordered_json index_apply(Api& api, const Args& a) {
  intake::IndexIntake& screen = Page::intake(api);
  if (std::optional<ordered_json> refused = screen.apply_guard(a.opt_text("csv_path"))) {
    return with_view(api, std::move(*refused));
  }
  const std::optional<engine::ImportedIndex> imported = screen.imported();
  const std::string path = screen.inspected_path();
  return registry_change(api, [&](EditSession& session) {
    ordered_json answer = session.register_index(path, imported->meta.name, imported->meta.direction,
                                                 imported->meta.sentinel_values);
    answer["message"] = screen.applied(path);
    return answer;
  });
}

ordered_json index_clear(Api& api, const Args& a) {
  std::string column = a.text("index_id");
  if (column.empty()) column = std::string(screens::edit_session::INDEX_COLUMN);
  return registry_change(api, [&](EditSession& session) {
    ordered_json answer = session.remove_index(column);
    answer["message"] = Page::intake(api).cleared();
    return answer;
  });
}

}  // namespace

void add_index(std::vector<PageOp>& rows) {
  rows.push_back({"index_view", {}, index_view});
  rows.push_back({"index_browse", {}, index_browse});
  rows.push_back({"index_inspect", {{"csv_path", nullptr}, {"meta_form", nullptr}, {"overwrite", false}}, index_inspect});
  rows.push_back({"index_apply", {{"csv_path", nullptr}}, index_apply});
  rows.push_back({"index_clear", {{"index_id", nullptr}}, index_clear});
}

}  // namespace trv::bridge::ops
