// The session's external index registry: restored from the settings file at
// construction, changed by registration, removal and the single-index source,
// stored back through the settings file's read-merge-write, and the next
// column id chosen so that no saved rule's column is ever handed out again.

#include <algorithm>
#include <set>
#include <system_error>

#include "common/files.hpp"
#include "engine/index/index_files.hpp"
#include "engine/rules/rule_elements.hpp"
#include "screens/editor/edit_session.hpp"
#include "screens/index/index_intake.hpp"
#include "screens/shared/rules_store.hpp"

namespace trv::screens::edit_session {

namespace fs = std::filesystem;
namespace intake = index_intake;
namespace rules_store = screens::rules_store;

namespace {

intake::Registry typed(const std::vector<ordered_json>& rows) {
  intake::Registry out;
  for (const auto& row : rows) out.push_back(intake::RegistryRow::from_json(row));
  return out;
}

std::vector<ordered_json> stored(const intake::Registry& registry) {
  std::vector<ordered_json> out;
  for (const auto& row : registry) out.push_back(row.to_json());
  return out;
}

IndexNotice notice_pair(const std::optional<intake::IndexNotice>& notice) {
  if (!notice) return std::nullopt;
  return std::make_pair(notice->identifier, notice->text);
}

std::optional<intake::IndexNotice> notice_of(const IndexNotice& notice) {
  if (!notice) return std::nullopt;
  return intake::IndexNotice{notice->first, notice->second};
}

// Every non-empty text under a key "col", through all nested mappings and lists.
void collect_cols(const json& node, std::set<std::string>& out) {
  if (node.is_object()) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (it.key() == "col" && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        out.insert(it->get<std::string>());
      }
      collect_cols(*it, out);
    }
  } else if (node.is_array()) {
    for (const auto& item : node) collect_cols(item, out);
  }
}

// The `col` values named by the elements of one rule file; nullopt when the
// file cannot be read or parsed or holds no `elements` mapping.
std::optional<std::set<std::string>> rule_file_cols(const fs::path& path) {
  json doc;
  try {
    doc = common::parse_json(common::read_file(path, common::read_cap::rule_file));
  } catch (const common::Error&) {
    return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (!doc.is_object()) return std::nullopt;
  const auto elements = doc.find("elements");
  if (elements == doc.end() || !elements->is_object()) return std::nullopt;
  std::set<std::string> cols;
  collect_cols(*elements, cols);
  return cols;
}

// The external-index columns that saved rules name.
std::set<std::string> saved_index_cols(const fs::path& rules_dir) {
  std::set<std::string> out;
  for (const rules_store::RuleRow& row : rules_store::list_rules(rules_dir)) {
    const auto cols = rule_file_cols(row.path);
    if (!cols) continue;
    for (const auto& col : *cols) {
      if (engine::is_index_column(col)) out.insert(col);
    }
  }
  return out;
}

bool file_exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

const ordered_json* registry_row(const std::vector<ordered_json>& registry, std::string_view col) {
  const auto it = std::find_if(registry.begin(), registry.end(),
                               [&](const ordered_json& r) { return r.value("id", "") == col; });
  return it == registry.end() ? nullptr : &*it;
}

// A registry row with the direction and sentinel values its meta file
// declares where the row has none; the meta check refuses a row that fails.
json filled_index_row(const ordered_json& row) {
  json out = common::to_sorted_json(row);
  json meta = json::object();
  try {
    meta = common::parse_json(common::read_file(engine::meta_path_for(out.value("csv_path", ""))));
  } catch (const std::exception&) {
    meta = json::object();  // no meta file: the row's own fields stand
  }
  if (out.value("direction", "").empty() && meta.is_object() && meta.contains("direction")) {
    out["direction"] = meta["direction"];
  }
  if (out.value("sentinel_values", json::array()).empty() && meta.is_object() && meta.contains("sentinel_values")) {
    out["sentinel_values"] = meta["sentinel_values"];
  }
  if (out.value("name", "").empty()) out["name"] = engine::default_index_name(out.value("id", ""));
  const engine::IndexImportMeta checked = engine::validate_meta(out);
  out["direction"] = checked.direction;
  out["sentinel_values"] = checked.sentinel_values;
  return out;
}

}  // namespace

bool EditSession::_index_usable(std::string_view col) const {
  const ordered_json* row = registry_row(index_registry_, col);
  if (row == nullptr) return false;
  const std::string csv = row->value("csv_path", "");
  std::error_code ec;
  return !csv.empty() && fs::is_regular_file(csv, ec);
}

std::optional<IndexDeclaration> EditSession::index_declaration(std::string_view col) const {
  if (!_index_usable(col)) return std::nullopt;
  try {
    json row = filled_index_row(*registry_row(index_registry_, col));
    engine::IndexMeta meta(row.value("name", ""), std::string(col), row["direction"].get<std::string>(),
                           row["sentinel_values"]);
    return IndexDeclaration{std::move(row), std::move(meta)};
  } catch (const std::exception&) {
    return std::nullopt;  // declarations the meta check refuses declare nothing
  }
}

void EditSession::restore_index_registry() {
  intake::RestoredRegistry restored = intake::restore_registry();
  index_registry_ = stored(restored.registry);
  index_notice_ = notice_pair(restored.notice);
}

std::vector<engine::ColumnMetaMapping> EditSession::index_meta_rows() const {
  return intake::extra_rows(typed(index_registry_));
}

// The declarations of the registered indexes that a run over the registry
// would import; an index whose file or declarations cannot be used has none,
// and a rule that uses it is refused as the run would refuse it.
engine::CompileContext EditSession::compile_context() const {
  std::vector<engine::IndexMeta> metas;
  for (const ordered_json& row : index_registry_) {
    if (std::optional<IndexDeclaration> declared = index_declaration(row.value("id", ""))) {
      metas.push_back(std::move(declared->meta));
    }
  }
  return metas.empty() ? engine::CompileContext() : engine::CompileContext(metas);
}

std::vector<std::string> EditSession::index_columns() const {
  const Lock lock = hold();
  std::vector<std::string> out;
  for (const auto& row : index_registry_) out.push_back(row.at("id").get<std::string>());
  return out;
}

std::optional<std::string> EditSession::index_source() const {
  const Lock lock = hold();
  return intake::index_source(typed(index_registry_));
}

std::string EditSession::next_index_id() const {
  const Lock lock = hold();
  const intake::Registry registry = typed(index_registry_);
  std::set<std::string> taken = saved_index_cols(rules_dir_);
  if (registry.empty() && !taken.count(std::string(INDEX_COLUMN))) return std::string(INDEX_COLUMN);
  for (const auto& row : registry) taken.insert(row.id);
  for (;;) {
    const std::string candidate = intake::next_index_id(registry, {taken.begin(), taken.end()});
    if (taken.insert(candidate).second) return candidate;
  }
}

std::vector<std::string> EditSession::rules_using_index(std::string_view col) const {
  const Lock lock = hold();
  std::vector<std::string> out;
  for (const rules_store::RuleRow& row : rules_store::list_rules(rules_dir_)) {
    const auto cols = rule_file_cols(row.path);
    if (!cols || !cols->count(std::string(col))) continue;
    if (row.name && !row.name->empty()) {
      out.push_back(*row.name);
    } else if (!row.stem.empty()) {
      out.push_back(row.stem);
    } else {
      out.push_back(row.path.filename().string());
    }
  }
  return out;
}

ordered_json EditSession::register_index(const std::string& csv_path, const std::string& name,
                                         const std::string& direction,
                                         const std::vector<std::string>& sentinel_values) {
  const Lock lock = hold();
  // The notice tells of the registry as it was: every change clears it, a refused one too.
  index_notice_.reset();
  intake::Registry registry = intake::register_row(typed(index_registry_), csv_path, name, direction,
                                                   sentinel_values, intake::today_text(), next_index_id());
  return store_index_registry(std::move(registry), std::nullopt);
}

ordered_json EditSession::remove_index(const std::string& index_id) {
  const Lock lock = hold();
  index_notice_.reset();
  intake::Registry registry = intake::remove(typed(index_registry_), index_id, rules_using_index(index_id));
  return store_index_registry(std::move(registry), std::nullopt);
}

ordered_json EditSession::set_index_source(const std::optional<std::string>& path) {
  const Lock lock = hold();
  index_notice_.reset();
  std::optional<std::string> source = path && !path->empty() ? path : std::nullopt;
  IndexNotice notice;
  if (source && !file_exists(*source)) {
    notice = std::make_pair(std::string(screens::app_settings::INDEX_MISSING),
                            screens::wording::fill(screens::app_settings::INDEX_MISSING_FMT, {{"path", *source}}));
    source.reset();
  }
  intake::Registry registry;
  intake::Registry others;
  for (auto& row : typed(index_registry_)) {
    if (row.id != INDEX_COLUMN) others.push_back(std::move(row));
  }
  if (source) {
    // A registry past its limit would be refused whole at the next start.
    intake::check_room(others);
    intake::RegistryRow row;
    row.id = std::string(INDEX_COLUMN);
    row.name = engine::default_index_name(INDEX_COLUMN);
    row.csv_path = *source;
    row.registered_at = intake::today_text();
    registry.push_back(intake::fill_direction(row));
  }
  registry.insert(registry.end(), others.begin(), others.end());
  return store_index_registry(std::move(registry), std::move(notice));
}

ordered_json EditSession::store_index_registry(index_intake::Registry registry, IndexNotice notice) {
  // Everything that can fail is done before the session changes.
  engine::ColumnMeta meta = engine::load(intake::extra_rows(registry));
  const intake::StoreOutcome outcome = intake::store_registry(registry, notice_of(notice));
  index_registry_ = stored(registry);
  index_notice_ = std::move(notice);
  meta_ = std::move(meta);
  caches_.columns.clear();
  caches_.index_directions.clear();
  // The open rule's trees accept the columns of indexes registered since they were made.
  for (ConditionTree* tree : {&bundle_.race_tree, &bundle_.filter_tree}) {
    for (const ColumnChoice& choice : columns_for(tree->element())) {
      if (engine::is_index_column(choice.name)) tree->add_column(choice);
    }
  }
  return intake::change_record(registry, outcome);
}

}  // namespace trv::screens::edit_session
