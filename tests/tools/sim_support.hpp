#pragma once
// Shared by the tests of the simulated source: running the generator
// in-process, the files of an output folder, and the sample databases that
// scripts/sample-db builds (the race database and the time-series odds
// archive beside it).

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "common/files.hpp"
#include "jvlink/offsets.hpp"
#include "tools/jvsim/ts_archive.hpp"
#include "tools/jvsim/writer.hpp"

namespace trv::testing {

// Writes the records of `o` into `out`, and the odds series into `archive`
// when one is given.
inline void generate(const jvsim::Options& o, const std::filesystem::path& out,
                     const std::filesystem::path& archive = {}) {
  const jvlink::Layout layout = jvlink::parse_layout(jvlink::load_offsets());
  jvsim::Writer writer(out, layout);
  jvsim::World world(o);
  if (archive.empty()) {
    world.run(writer);
    return;
  }
  jvsim::ArchiveSink sink(archive, layout, writer);
  world.run(sink);
  sink.finish();
}

// Every file under `root` by its relative path, with its bytes.
inline std::map<std::string, std::string> tree(const std::filesystem::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file()) files[std::filesystem::relative(e.path(), root).string()] = common::read_file(e.path());
  return files;
}

// TRV_SAMPLE_DB, else the default place of scripts/sample-db.
inline std::filesystem::path sample_db() {
  if (const char* p = std::getenv("TRV_SAMPLE_DB")) return p;
  return std::filesystem::path(TRV_SOURCE_DIR) / "build" / "sample" / "trv_sample.db";
}

// The sample archive lies beside the sample database.
inline std::filesystem::path sample_archive() { return sample_db().parent_path() / "trv_odds_ts.db"; }

}  // namespace trv::testing
