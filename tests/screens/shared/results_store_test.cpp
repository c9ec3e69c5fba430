// The saved-results store: the naming rule and its one reader, the newest-
// first listing (generations as integers), new output paths in the same
// second, and the gate on caller-supplied result paths.

#include "screens/shared/results_store.hpp"

#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "screens/shared/builder_core.hpp"
#include "tests/support/file_bytes.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace store = trv::screens::results_store;
namespace fs = std::filesystem;
using trv::testing::ScopedEnv;
using trv::testing::spit;
using trv::testing::TempDir;

namespace {

const std::string kStamp = "20240105-093000";
const std::string kHash = "0123456789abcdef";

TEST(ResultsStore, ParseStemTable) {
  struct Case {
    std::string stem;
    std::optional<std::string> started, hash16;
  };
  const std::vector<Case> cases = {
      {kStamp + "_" + kHash, kStamp, kHash},
      {kStamp + "_" + kHash + "-2", kStamp, kHash},
      {kStamp + "_" + kHash + "-10", kStamp, kHash},
      {kStamp + "_abc-x", kStamp, "abc-x"},
      {kStamp + "_-3", kStamp, "-3"},
      {kStamp + "_abc-", kStamp, "abc-"},
      {kStamp + "_short", kStamp, "short"},
      {kStamp + "_a_b", kStamp, "a_b"},
      {"notes", std::nullopt, std::nullopt},
      {"20240105_" + kHash, std::nullopt, std::nullopt},
      {kStamp + "_", std::nullopt, std::nullopt},
      {"20240230-093000_" + kHash, std::nullopt, std::nullopt},
      {"20240105-243000_" + kHash, std::nullopt, std::nullopt},
      {"20240105-096000_" + kHash, std::nullopt, std::nullopt},
      {"2024010a-093000_" + kHash, std::nullopt, std::nullopt},
      {"old", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const store::StemParts parts = store::parse_stem(c.stem);
    EXPECT_EQ(parts.started, c.started) << c.stem;
    EXPECT_EQ(parts.hash16, c.hash16) << c.stem;
  }
}

TEST(ResultsStore, ListingIsNewestFirstWithIntegerGenerations) {
  TempDir dir;
  ScopedEnv env{{"TRV_GUI_WORKDIR", dir.path().string()}};
  const fs::path results = dir / "results";
  EXPECT_TRUE(store::list_results().empty());
  EXPECT_FALSE(fs::exists(results)) << "listing never creates the folder";
  fs::create_directories(results / "sub.json");
  const std::string same = kStamp + "_" + kHash;
  for (const std::string& name : std::vector<std::string>
       {same + ".json", same + "-2.json", same + "-9.json", same + "-10.json", "20240105-093001_" + kHash + ".json",
        "20231231-235959_ffff.json", "old.json", "results.txt", "index_registry.copy", kStamp + "_.json"}) {
    spit(results / name, "{}");
  }
  std::vector<std::string> stems;
  for (const store::ResultEntry& e : store::list_results()) {
    stems.push_back(e.stem);
    EXPECT_EQ(e.path, results / (e.stem + ".json"));
  }
  EXPECT_EQ(stems, (std::vector<std::string>{"old", "20240105-093001_" + kHash, same + "-10", same + "-9",
                                             same + "-2", same, kStamp + "_", "20231231-235959_ffff"}));
  const auto entries = store::result_entries(results);
  EXPECT_EQ(entries[0].to_json().dump(), R"({"path":")" + (results / "old.json").string() +
                                             R"(","stem":"old","started":null,"hash16":null})");
  EXPECT_EQ(entries[2].hash16, kHash);
  EXPECT_EQ(entries[2].started, kStamp);
}

TEST(ResultsStore, OutputPathsOfOneSecondTakeTheNextGeneration) {
  TempDir dir;
  const fs::path folder = dir / "a" / "results";
  const std::string full = kHash + "ffffffffffffffffffffffffffffffffffffffffffffffff";
  const fs::path first = store::build_out_path_at(full, kStamp, folder);
  EXPECT_EQ(first, folder / (kStamp + "_" + kHash + ".json"));
  EXPECT_TRUE(fs::is_directory(folder));
  spit(first, "{}");
  const fs::path second = store::build_out_path_at(full, kStamp, folder);
  EXPECT_EQ(second.filename(), kStamp + "_" + kHash + "-2.json");
  spit(second, "{}");
  EXPECT_EQ(store::build_out_path_at(full, kStamp, folder).filename(), kStamp + "_" + kHash + "-3.json");
  EXPECT_EQ(store::build_out_path_at("abc", kStamp, folder).filename(), kStamp + "_abc.json");
  const fs::path empty = store::build_out_path_at("", kStamp, folder);
  EXPECT_EQ(empty.filename(), kStamp + "_.json");
  EXPECT_EQ(store::parse_stem(empty.stem().string()), store::StemParts{});
  fs::create_symlink(dir / "nowhere", folder / (kStamp + "_dangling.json"));
  EXPECT_EQ(store::build_out_path_at("dangling", kStamp, folder).filename(), kStamp + "_dangling-2.json");

  ScopedEnv env{{"TRV_GUI_WORKDIR", (dir / "w").string()}};
  const fs::path now = store::build_out_path(full);
  EXPECT_EQ(now.parent_path(), dir / "w" / "results");
  EXPECT_EQ(store::parse_stem(now.stem().string()).hash16, kHash);
  spit(dir / "blocker", "");
  ScopedEnv blocked{{"TRV_GUI_WORKDIR", (dir / "blocker").string()}};
  EXPECT_THROW(store::build_out_path(full), fs::filesystem_error);
}

TEST(ResultsStore, LoadGateTable) {
  TempDir dir;
  ScopedEnv env{{"TRV_GUI_WORKDIR", (dir / "w").string()}};
  const fs::path results = dir / "w" / "results";
  fs::create_directories(results / "sub");
  fs::create_directories(dir / "elsewhere");
  spit(results / "good.json", R"({"a":[1,2]})");
  spit(results / "notes.txt", "{}");
  spit(results / "upper.JSON", "{}");
  spit(results / "sub" / "inner.json", "{}");
  spit(dir / "elsewhere" / "out.json", "{}");
  spit(results / "broken.json", "{");
  fs::create_symlink(dir / "elsewhere" / "out.json", results / "link_out.json");
  fs::create_symlink(results / "good.json", dir / "elsewhere" / "link_in.json");
  struct Case {
    fs::path path;
    bool passes;
  };
  const std::vector<Case> cases = {
      {results / "good.json", true},
      {results / "sub" / ".." / "good.json", true},
      {dir / "elsewhere" / "link_in.json", true},
      {results / "notes.txt", false},
      {results / "upper.JSON", false},
      {results / "sub" / "inner.json", false},
      {dir / "elsewhere" / "out.json", false},
      {results / "link_out.json", false},
      {results / "sub", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!store::result_file_gate(c.path).has_value(), c.passes) << c.path;
  }
  EXPECT_EQ(store::load_result(results / "good.json"), nlohmann::json::parse(R"({"a":[1,2]})"));
  try {
    store::load_result(results / "link_out.json");
    ADD_FAILURE() << "a link out of the folder was loaded";
  } catch (const trv::screens::UIReject& e) {
    EXPECT_EQ(e.identifier(), "GATE_OUTSIDE_RESULTS_DIR");
  }
  EXPECT_THROW(store::load_result(results / "broken.json"), trv::common::JsonParseError);
  EXPECT_THROW(store::load_result(results / "missing.json"), fs::filesystem_error);
}

}  // namespace
