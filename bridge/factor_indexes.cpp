/*
 * Reads the registered index files, attaches them to the worker's connection and keeps the bins
 * and value range computed from each. attach() starts from an empty state and records the key
 * last, and holds() compares that key to tell whether the files must be read again. The lookups by
 * column then answer from the two maps alone.
 */
#include "bridge/factor_indexes.hpp"

#include <algorithm>

#include "engine/index/index_files.hpp"

namespace trv::bridge {

namespace factor = screens::factor;
using screens::edit_session::FactorIndexFile;

void IndexAttachments::reset() {
  provider_.reset();
  bins_.clear();
  windows_.clear();
  key_.clear();
  files_.clear();
}

std::optional<std::pair<std::string, std::string>> IndexAttachments::attach(common::sqlite::Connection& conn,
                                                                            const std::vector<FactorIndexFile>& files,
                                                                            const std::string& key) {
  reset();
  for (const FactorIndexFile& file : files) {
    // Drops what the earlier files of this call left, so holds() is false for every key
    // afterwards. `files_` still lists the files read before the failing one.
    const auto failed = [&](std::string reason, std::string identifier) {
      provider_.reset();
      bins_.clear();
      windows_.clear();
      return std::optional<std::pair<std::string, std::string>>{{std::move(reason), std::move(identifier)}};
    };
    if (file.csv_path.empty()) return failed("index_unreadable", "INDEX_NOT_REGISTERED");
    try {
      const engine::ImportedIndex imported = engine::load_index_csv(file.csv_path, file.declaration);
      provider_ = std::make_unique<engine::ExternalIndexProvider>(imported.attach(conn));
      std::vector<std::int64_t> values;
      // Rows without a value count in neither the bins nor the window.
      for (const engine::IndexRow& r : imported.rows) {
        if (r.value) values.push_back(*r.value);
      }
      bins_.insert_or_assign(file.id, factor::index_bins(file.id, values));
      // The values 5, 3 and 9 give the window 3 to 9. minmax_element returns end iterators for an
      // empty range, which must not be dereferenced.
      std::optional<factor::Window> window;
      if (!values.empty()) {
        const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
        window = factor::Window{*lo, *hi};
      }
      windows_[file.id] = window;
      files_.push_back(file);
    } catch (const engine::IndexImportError& refused) {
      const std::string identifier = refused.identifier();
      return failed(identifier.find("TOO_LARGE") != std::string::npos ? "index_too_large" : "index_unreadable",
                    identifier);
    } catch (const common::Error&) {
      return failed("index_unreadable", "UI_INDEX_CSV_UNREADABLE");
    }
  }
  key_ = key;
  return std::nullopt;
}

const factor::Bins* IndexAttachments::bins(const std::string& col) const {
  const auto it = bins_.find(col);
  return it == bins_.end() ? nullptr : &it->second;
}

// None means either an unknown column or one without values; bins() tells the two apart, being
// null only for the unknown one.
std::optional<factor::Window> IndexAttachments::window(const std::string& col) const {
  const auto it = windows_.find(col);
  return it == windows_.end() ? std::nullopt : it->second;
}

}  // namespace trv::bridge
