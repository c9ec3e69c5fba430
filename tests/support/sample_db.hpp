#pragma once
// The sample race database of the simulated source, as the tests that read
// it find it: TRV_SAMPLE_DB when set (scripts/test sets it), else
// build/sample/trv_sample.db of this checkout. A test without it is skipped;
// a TRV_SAMPLE_DB that names no file fails the test, so a broken set-up
// never passes as a skip, and a unit test that reads it fails.

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/test_label.hpp"

namespace trv::testing {

inline std::filesystem::path sample_db_path() {
  if (const char* named = std::getenv("TRV_SAMPLE_DB"); named != nullptr && *named != '\0') return named;
  return std::filesystem::path(TRV_SOURCE_DIR) / "build" / "sample" / "trv_sample.db";
}

// Links `db` in as the master database of the data folder `folder`.
inline std::filesystem::path link_master_db(const std::filesystem::path& folder, const std::filesystem::path& db) {
  const std::filesystem::path master = folder / "master" / "trv_master.db";
  std::filesystem::create_directories(master.parent_path());
  std::filesystem::create_symlink(std::filesystem::absolute(db), master);
  return master;
}

}  // namespace trv::testing

// Declares `var`, the sample database's path, or ends the test (in a test
// body or a fixture's SetUp): skipped without a database, failed when
// TRV_SAMPLE_DB names none.
#define TRV_SAMPLE_DB_OR_SKIP(var)                                                              \
  ::trv::testing::refuse_in_unit_test("reads the sample race database");                        \
  const std::filesystem::path var = ::trv::testing::sample_db_path();                          \
  if (!std::filesystem::is_regular_file(var)) {                                                 \
    const char* named_ = std::getenv("TRV_SAMPLE_DB");                                          \
    if (named_ != nullptr && *named_ != '\0') FAIL() << "TRV_SAMPLE_DB names no file: " << var; \
    GTEST_SKIP() << "no sample database at " << var << ": run scripts/sample-db";               \
  }
