#include "engine/backtest/runner_inputs.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "common/files.hpp"
#include "common/text.hpp"
#include "platform/user_dirs.hpp"

namespace trv::engine {

using common::json;

std::string default_master_db() {
  return (platform::data_folder() / platform::MASTER_FOLDER_NAME / platform::MASTER_DB_FILE_NAME).string();
}
std::string default_ts_db() { return (platform::data_folder() / platform::MASTER_FOLDER_NAME / "trv_odds_ts.db").string(); }

RunRefusal refusal(const OptionFault& fault, const OptionWords& words) {
  const char* identifier = "";
  switch (fault.kind) {
    case OptionFault::Kind::mode_mismatch: identifier = "CLI_MODE_MISMATCH"; break;
    case OptionFault::Kind::segment_unknown: identifier = "CLI_OOS_INVALID"; break;
    case OptionFault::Kind::segment_with_race_list: identifier = "CLI_OOS_WITH_RACES"; break;
    case OptionFault::Kind::index_column_twice: identifier = "INDEX_ID_CONFLICT"; break;
    case OptionFault::Kind::registry_unreadable: identifier = "CLI_ARG_VALUE_MISSING"; break;
  }
  if (words) return RunRefusal(identifier, words(fault));
  std::string detail;
  for (std::size_t i = 0; i < fault.facts.size(); ++i) detail += (i > 0 ? ", " : "") + fault.facts[i];
  return RunRefusal(identifier, detail);
}

std::filesystem::path require_file(const std::filesystem::path& path, const std::string& label) {
  std::error_code ec;
  if (path.empty() || !std::filesystem::is_regular_file(path, ec)) {
    throw RunRefusal("CLI_FILE_NOT_FOUND", label + "が無い: " + common::escape_text(path.string()));
  }
  return path;
}

json RegistryRow::meta() const {
  return json{{"id", id}, {"name", name}, {"direction", direction}, {"sentinel_values", sentinel_values}};
}

std::vector<RegistryRow> load_index_registry(const std::filesystem::path& path, const OptionWords& words) {
  const auto refuse = [&](const char* kind, const std::string& text) {
    return refusal({OptionFault::Kind::registry_unreadable, {path.string(), kind, text}}, words);
  };
  json doc;
  try {
    doc = common::parse_json(common::read_file(path));
  } catch (const common::Error& e) {
    throw refuse(e.kind(), e.message());
  }
  if (!doc.is_object() || !doc.contains("index_registry")) throw refuse("KeyError", "'index_registry'");
  const json& rows = doc["index_registry"];
  if (!rows.is_array()) throw refuse("ValueError", "index_registry is not a list");
  std::vector<RegistryRow> out;
  for (const json& row : rows) {
    if (!row.is_object()) throw refuse("ValueError", "a registry row is not an object");
    const auto text = [&](const char* key, bool required) -> std::string {
      const auto it = row.find(key);
      if (it == row.end()) {
        if (required) throw refuse("KeyError", std::string("'") + key + "'");
        return "";
      }
      if (!it->is_string()) throw refuse("ValueError", std::string(key) + " is not text");
      return it->get<std::string>();
    };
    RegistryRow r;
    r.id = text("id", true);
    r.csv_path = text("csv_path", true);
    r.name = text("name", false);
    r.direction = text("direction", false);
    if (const auto it = row.find("sentinel_values"); it != row.end()) {
      if (!it->is_array()) throw refuse("ValueError", "sentinel_values is not a list");
      r.sentinel_values = *it;
    }
    out.push_back(std::move(r));
  }
  std::stable_sort(out.begin(), out.end(), [](const RegistryRow& a, const RegistryRow& b) { return a.id < b.id; });
  return out;
}

}  // namespace trv::engine
