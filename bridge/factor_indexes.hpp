#pragma once
// The external index files attached to the query worker's connection for
// the per-value statistics, with the bins and the value window of each,
// while the key of the files read stays the same. Belongs to the worker's
// thread, as the connection does.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/sqlite.hpp"
#include "engine/index/index_attach.hpp"
#include "screens/editor/edit_requests.hpp"
#include "screens/popup/factor_bins.hpp"
#include "screens/popup/factor_ticks.hpp"

namespace trv::bridge {

class IndexAttachments {
 public:
  // Whether the files of this key are attached.
  bool holds(const std::string& key) const { return provider_ && key == key_; }
  // Reads and attaches the files under `key`, the ones attached before
  // dropped first; (reason, identifier) of the first that fails, which
  // leaves nothing attached.
  std::optional<std::pair<std::string, std::string>> attach(common::sqlite::Connection& conn,
                                                            const std::vector<screens::edit_session::FactorIndexFile>& files,
                                                            const std::string& key);
  // Nothing attached (before the connection goes: the provider reads through it).
  void reset();

  engine::ExternalIndexProvider* provider() const { return provider_.get(); }
  // The files read so far under the key.
  const std::vector<screens::edit_session::FactorIndexFile>& files() const { return files_; }
  // The bins of an attached column's values, or null.
  const screens::factor::Bins* bins(const std::string& col) const;
  // The least and greatest value of an attached column, none without values.
  std::optional<screens::factor::Window> window(const std::string& col) const;

 private:
  std::string key_;
  std::unique_ptr<engine::ExternalIndexProvider> provider_;
  std::map<std::string, screens::factor::Bins> bins_;
  std::map<std::string, std::optional<screens::factor::Window>> windows_;
  std::vector<screens::edit_session::FactorIndexFile> files_;
};

}  // namespace trv::bridge
