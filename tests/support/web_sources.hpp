#pragma once
// The page's own files as the source tree holds them: every script and
// HTML page of web/, by its path under web/.

#include <filesystem>
#include <map>
#include <string>

#include "common/files.hpp"

namespace trv::testing {

inline std::map<std::string, std::string> web_sources() {
  const std::filesystem::path web = std::filesystem::path(TRV_SOURCE_DIR) / "web";
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(web)) {
    const std::string ext = entry.path().extension().string();
    if (entry.is_regular_file() && (ext == ".js" || ext == ".html")) {
      out[std::filesystem::relative(entry.path(), web).generic_string()] = common::read_file(entry.path());
    }
  }
  return out;
}

}  // namespace trv::testing
