// The runner's input checks: required files, refusals of option faults with
// and without the caller's words, the index registry copy, and the default
// databases in the data folder.
#include "engine/backtest/runner_inputs.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace trv::engine {
namespace {

using common::json;

TEST(RunnerInputs, DefaultDatabasesFollowTheDataFolder) {
  trv::testing::TempDir dir;
  const std::string home = (dir / "home").string();
  const std::filesystem::path share = dir / "home" / ".local" / "share" / "Travanta" / "master";
  struct Case {
    std::optional<std::string> workdir, xdg, home;
    std::filesystem::path master;
  };
  // The cases show the order of precedence: the work folder wins over everything, then an absolute
  // XDG_DATA_HOME, then the home folder's .local/share. The first case's relative XDG value must
  // not matter, because the work folder is already set.
  const std::vector<Case> cases{
      {(dir / "w").string(), "relative", home, dir / "w" / "master"},
      {std::nullopt, (dir / "xdg").string(), home, dir / "xdg" / "Travanta" / "master"},
      // A relative XDG_DATA_HOME is ignored: the home folder's data home, never the working folder.
      {std::nullopt, "relative", home, share},
  };
  for (const Case& c : cases) {
    // LOCALAPPDATA is unset in each case so that a value from the machine running the test cannot
    // decide the result. The named object keeps the settings in place for both calls below.
    trv::testing::ScopedEnv env{
        {"TRV_GUI_WORKDIR", c.workdir}, {"LOCALAPPDATA", std::nullopt}, {"XDG_DATA_HOME", c.xdg}, {"HOME", c.home}};
    EXPECT_EQ(default_master_db(), (c.master / "trv_master.db").string());
    EXPECT_EQ(default_ts_db(), (c.master / "trv_odds_ts.db").string());
  }
  // Without HOME the account's home folder: never a folder under the working folder.
  trv::testing::ScopedEnv env{
      {"TRV_GUI_WORKDIR", std::nullopt}, {"LOCALAPPDATA", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}, {"HOME", std::nullopt}};
  // The account's home differs between machines, so only the path being absolute is checked.
  EXPECT_TRUE(std::filesystem::path(default_master_db()).is_absolute()) << default_master_db();
}

TEST(RunnerInputs, RequireFile) {
  trv::testing::TempDir dir;
  common::atomic_write(dir / "r.json", "{}");
  EXPECT_EQ(require_file((dir / "r.json").string(), "ルールJSON"), dir / "r.json");
  // Opening a FIFO for reading waits until a writer comes, so the file's kind has to be found
  // without opening it; otherwise this case would hang.
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "gone.json", dir / "dangling.json");
  // Each link points to the other, so following them never reaches a file. This is told apart from
  // a link whose target is gone.
  std::filesystem::create_symlink(dir / "loop_b.json", dir / "loop_a.json");
  std::filesystem::create_symlink(dir / "loop_a.json", dir / "loop_b.json");
  const std::string missing = "が無い: ", irregular = "が通常のファイルでない（not a regular file）: ";
  // Each pair is a path and the words between the label and that path in the message. An empty
  // path counts as a file that does not exist.
  for (const auto& [p, what] : std::vector<std::pair<std::string, std::string>>{
           {(dir / "none.json").string(), missing},
           {std::string(), missing},
           {dir.path().string(), irregular},
           {(dir / "fifo.json").string(), irregular},
           {(dir / "dangling.json").string(), "のシンボリックリンクの先が無い（dangling symbolic link）: "},
           {(dir / "loop_a.json").string(), "のシンボリックリンクが循環している（symbolic link loop）: "}}) {
    try {
      require_file(p, "ルールJSON");
      ADD_FAILURE() << p;
    } catch (const RunRefusal& e) {
      EXPECT_EQ(e.message(), "CLI_FILE_NOT_FOUND: ルールJSON" + what + p);
    }
  }
}

TEST(RunnerInputs, OptionFaults) {
  using Kind = OptionFault::Kind;
  // The caller's builder gets the fault with its facts and supplies the detail only; the
  // identifier in front stays the same with or without it.
  const OptionWords words = [](const OptionFault& f) { return "worded " + f.facts.at(0); };
  for (const auto& [kind, identifier] : std::vector<std::pair<Kind, std::string>>{
           {Kind::mode_mismatch, "CLI_MODE_MISMATCH"},
           {Kind::segment_unknown, "CLI_OOS_INVALID"},
           {Kind::segment_with_race_list, "CLI_OOS_WITH_RACES"},
           {Kind::index_column_twice, "INDEX_ID_CONFLICT"},
           {Kind::registry_unreadable, "CLI_ARG_VALUE_MISSING"}}) {
    // Without a builder the facts are joined by a comma and a space, and an empty fact keeps its
    // place: "a", "" and "c" give "a, , c".
    EXPECT_EQ(refusal({kind, {"a", "", "c"}}, {}).message(), identifier + ": a, , c");
    EXPECT_EQ(refusal({kind, {"a"}}, words).message(), identifier + ": worded a");
  }
  // No facts leave the detail empty, but the identifier keeps its colon and space.
  EXPECT_EQ(refusal({Kind::segment_with_race_list, {}}, {}).message(), "CLI_OOS_WITH_RACES: ");
}

TEST(RunnerInputs, IndexRegistryCopy) {
  trv::testing::TempDir dir;
  const auto path = dir / "index_registry.copy";
  common::atomic_write(path, R"({"index_registry": [
      {"id": "index_9", "csv_path": "/b.csv", "direction": "smaller_better", "extra": 1},
      {"id": "index_2", "csv_path": "/a.csv", "name": "速度", "sentinel_values": ["-1"]}]})");
  // The rows come back ordered by id, not as listed: index_2 is second in the file and first here.
  // The unknown member "extra" does not stop the load.
  const auto rows = load_index_registry(path);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "index_2");
  // An absent direction becomes empty text and absent sentinel values, as in index_9 below, an
  // empty list, so meta() has the same keys for each row.
  EXPECT_EQ(rows[0].meta(), (json{{"id", "index_2"}, {"name", "速度"}, {"direction", ""}, {"sentinel_values", {"-1"}}}));
  EXPECT_EQ(rows[1].csv_path, "/b.csv");
  EXPECT_EQ(rows[1].meta()["sentinel_values"], json::array());

  // The facts of an unreadable copy: its path, the failure's kind and message.
  const OptionWords facts = [](const OptionFault& f) {
    EXPECT_EQ(f.kind, OptionFault::Kind::registry_unreadable);
    return f.facts.at(0) + " | " + f.facts.at(1) + " | " + f.facts.at(2);
  };
  const std::string head = "CLI_ARG_VALUE_MISSING: " + path.string() + " | ";
  // An absent key is a KeyError with the key in quotes; a value of the wrong type is a ValueError
  // that says what was expected. A lone "-1" for sentinel_values is refused and not taken as a
  // list of one.
  for (const auto& [text, tail] : std::vector<std::pair<std::string, std::string>>{
           {R"({"rows": []})", "KeyError | 'index_registry'"},
           {R"({"index_registry": {}})", "ValueError | index_registry is not a list"},
           {R"({"index_registry": [{"id": "index_2"}]})", "KeyError | 'csv_path'"},
           {R"({"index_registry": [{"id": 2, "csv_path": "/a"}]})", "ValueError | id is not text"},
           {R"({"index_registry": [{"id": "i", "csv_path": "/a", "sentinel_values": "-1"}]})",
            "ValueError | sentinel_values is not a list"}}) {
    common::atomic_write(path, text);
    try {
      load_index_registry(path, facts);
      ADD_FAILURE() << text;
    } catch (const RunRefusal& e) {
      EXPECT_EQ(e.message(), head + tail) << text;
    }
  }
  common::atomic_write(path, "not json");
  try {
    load_index_registry(path, facts);
    ADD_FAILURE();
  } catch (const RunRefusal& e) {
    // rfind with position 0 tests only the beginning, so the parser's own account of where the
    // text went wrong may vary.
    EXPECT_EQ(e.message().rfind(head + "JsonParseError | JSON parse error", 0), 0u) << e.message();
  }
  // A file that does not exist is refused in the same way as an unreadable one, also without a
  // builder.
  EXPECT_THROW(load_index_registry(dir / "missing"), RunRefusal);
}

}  // namespace
}  // namespace trv::engine
