#pragma once
// The runner's refusal and the inputs it checks before a run opens anything
// heavy: required files and the index registry copy.

#include <filesystem>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "engine/backtest/runner_options.hpp"

namespace trv::engine {

// "IDENT: detail": a refusal of the run's inputs met while it runs (the
// CLI_ identifiers and INDEX_ID_CONFLICT).
TRV_IDENTIFIER_ERROR(RunRefusal)

// The refusal of a fault in the options: its identifier, and the detail in
// `words` (the facts joined by ", " without them).
RunRefusal refusal(const OptionFault& fault, const OptionWords& words);

// The path when it names an existing regular file, else CLI_FILE_NOT_FOUND
// "{label}が無い: {path}".
std::filesystem::path require_file(const std::filesystem::path& path, const std::string& label);

// Installation defaults: the master database in the data folder as
// platform::data_folder() names it, and the time-series odds archive beside
// it.
std::string default_master_db();
std::string default_ts_db();

// One row of the index registry copy.
struct RegistryRow {
  std::string id;        // the index column name
  std::string csv_path;
  std::string name;       // empty by default
  std::string direction;  // empty by default
  common::json sentinel_values = common::json::array();

  // {id, name, direction, sentinel_values}: the meta of its import.
  common::json meta() const;
};

// The rows of {"index_registry": [...]} in ascending id. A file that cannot
// be read or holds anything else is refused as registry_unreadable.
std::vector<RegistryRow> load_index_registry(const std::filesystem::path& path, const OptionWords& words = {});

}  // namespace trv::engine
