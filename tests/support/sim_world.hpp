#pragma once
// Small simulated worlds shared by the tests that start the fetch programs:
// written once by trv_jv_simgen (the Release build's when there is one, else
// this build's) under the build folder, and reused by every test process
// (a lock file keeps two processes from writing the same world).

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/child.hpp"

namespace trv::testing {

inline std::filesystem::path simgen_program() {
  if (const char* release = std::getenv("TRV_RELEASE_TOOLS")) {
    const std::filesystem::path p = std::filesystem::path(release) / "tools" / "jvsim" / "trv_jv_simgen";
    if (std::filesystem::exists(p)) return p;
  }
  return std::filesystem::path(TRV_BINARY_DIR) / "tools" / "jvsim" / "trv_jv_simgen";
}

// The folder of the world of race days from..to (YYYY-MM-DD), seed 1, with
// race-day slices for the last `realtime_days` race days.
inline std::filesystem::path sim_world(const std::string& from, const std::string& to, int realtime_days = 0) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(TRV_BINARY_DIR) / "test_worlds";
  fs::create_directories(root);
  const std::string name = from + "_" + to + (realtime_days > 0 ? "_rt" + std::to_string(realtime_days) : "");
  const fs::path dir = root / name;
  const fs::path done = root / (name + ".complete");
  const int lock = ::open((root / (name + ".lock")).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  ::flock(lock, LOCK_EX);
  if (!fs::exists(done)) {
    fs::remove_all(dir);
    const ChildResult r = run_child(simgen_program(), {"--out", dir.string(), "--seed", "1", "--from", from, "--to", to,
                                                       "--realtime-days", std::to_string(realtime_days)});
    if (r.exit_code != 0) ADD_FAILURE() << "trv_jv_simgen failed: " << r.err;
    else std::ofstream(done) << "ok\n";
  }
  ::flock(lock, LOCK_UN);
  ::close(lock);
  return dir;
}

}  // namespace trv::testing
