// trv_operatectl: every sample rule applied to every settled day of a small
// simulated world bets exactly what trv_backtest bets on those days; nothing is written into the rule file unless asked; bad
// command lines and inputs are refused with their exit codes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "engine/rules/rule_store.hpp"
#include "jvlink/loader.hpp"
#include "tests/support/child.hpp"
#include "tests/support/sim_world.hpp"
#include "tests/support/temp_dir.hpp"

namespace trv {
namespace {

namespace fs = std::filesystem;
namespace sq = common::sqlite;
using common::json;

// Two weekends and the holidays between them.
constexpr const char* kFrom = "2024-04-27";
constexpr const char* kTo = "2024-05-06";

// The Release build's program when scripts/test names one, else this build's.
fs::path tool(const std::string& relative) {
  if (const char* release = std::getenv("TRV_RELEASE_TOOLS")) {
    const fs::path p = fs::path(release) / relative;
    if (fs::exists(p)) return p;
  }
  return fs::path(TRV_BINARY_DIR) / relative;
}

// (race id, bet type, combination as stored, stake)
using Bet = std::tuple<std::string, std::int64_t, std::string, std::int64_t>;

std::string stored_combo(std::string shown) {
  std::erase(shown, '-');
  return shown;
}

class Operatectl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    fs::create_directories(master().parent_path());
    jvlink::load_source(master(), testing::sim_world(kFrom, kTo));
  }
  static void TearDownTestSuite() { delete dir_; }
  static fs::path folder() { return dir_->path() / "data"; }
  static fs::path master() { return folder() / "master" / "trv_master.db"; }

  // The days whose JRA races all have results.
  static std::vector<std::string> settled_days() {
    sq::Connection conn(master(), sq::OpenMode::ReadOnly);
    std::vector<std::string> out;
    for (const auto& row : sq::query_all(conn,
                                         "SELECT date FROM races WHERE CAST(course_code AS INTEGER) BETWEEN 1 AND 10 GROUP BY date"
                                         " HAVING COUNT(*) = SUM(race_id IN (SELECT race_id FROM race_meta_hr)) ORDER BY date")) {
      out.push_back(std::get<std::string>(row[0]));
    }
    return out;
  }

  static testing::ChildResult operate(const std::vector<std::string>& args) {
    return testing::run_child(tool("cli/operatectl/trv_operatectl"), args);
  }

  // The back-test's bets by day over the whole world.
  static std::map<std::string, std::set<Bet>> backtest(const fs::path& rule, const fs::path& out) {
    const json doc = engine::load_rule(rule);
    const std::string mode = doc["elements"]["allocation"]["mode"].get<std::string>();
    const testing::ChildResult r = testing::run_child(
        tool("cli/trv_backtest"), {"--rule", rule.string(), "--period", std::string(kFrom) + ":" + kTo, "--mode", mode,
                                   "--master-db", master().string(), "--out", out.string(), "--no-warmup",
                                   "--no-bootstrap", "--no-gate", "--quiet"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    std::map<std::string, std::set<Bet>> by_day;
    const json results = common::parse_json(common::read_file(out));
    for (const json& race : results["races"]) {
      for (const json& b : race["bets"]) {
        const std::string id = b["race_id"].get<std::string>();
        const std::string day = id.substr(0, 4) + "-" + id.substr(4, 2) + "-" + id.substr(6, 2);
        by_day[day].emplace(id, b["bet_type"].get<std::int64_t>(), b["combo"].get<std::string>(), b["stake_yen"].get<std::int64_t>());
      }
    }
    return by_day;
  }

  static testing::TempDir* dir_;
};
testing::TempDir* Operatectl::dir_ = nullptr;

TEST_F(Operatectl, EverySettledDayBetsAsTheBacktest) {
  const std::vector<std::string> days = settled_days();
  ASSERT_GE(days.size(), 4u);
  std::int64_t compared = 0;
  std::set<std::string> rules_with_bets;
  for (const auto& entry : fs::directory_iterator(fs::path(TRV_SOURCE_DIR) / "tests/cli/data/rules")) {
    const fs::path rule = entry.path();
    SCOPED_TRACE(rule.filename().string());
    const std::string before = common::read_file(rule);
    const auto want = backtest(rule, dir_->path() / (rule.stem().string() + ".results.json"));
    for (const std::string& day : days) {
      SCOPED_TRACE(day);
      const testing::ChildResult r = operate({folder().string(), rule.string(), day});
      ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
      const json out = common::parse_json(r.out);
      EXPECT_TRUE(out["record"].is_null());
      std::set<Bet> got;
      for (const json& row : out["rows"]) {
        got.emplace(row["race_id"].get<std::string>(), row["bet_type"].get<std::int64_t>(),
                    stored_combo(row["combo_disp"].get<std::string>()), row["stake_yen"].get<std::int64_t>());
      }
      const auto it = want.find(day);
      EXPECT_EQ(got, it == want.end() ? std::set<Bet>{} : it->second);
      compared += static_cast<std::int64_t>(got.size());
      if (!got.empty()) rules_with_bets.insert(rule.stem().string());
    }
    EXPECT_EQ(common::read_file(rule), before);  // nothing recorded
  }
  RecordProperty("days", static_cast<int>(days.size()));
  RecordProperty("bets_compared", static_cast<int>(compared));
  EXPECT_GT(compared, 100);
  EXPECT_GE(rules_with_bets.size(), 5u);
}

// --record writes the operate record into a rule of the folder's rules/,
// and only there.
TEST_F(Operatectl, RecordsOnlyWhenAskedAndOnlyInTheRulesFolder) {
  const fs::path sample = fs::path(TRV_SOURCE_DIR) / "tests/cli/data/rules/wide_nagashi_prev.json";
  const std::string day = settled_days().back();
  const testing::ChildResult outside = operate({"--record", folder().string(), sample.string(), day});
  EXPECT_EQ(outside.exit_code, 1);
  EXPECT_EQ(common::parse_json(outside.out)["identifier"], "GATE_OUTSIDE_RULES_DIR");
  fs::create_directories(folder() / "rules");
  const fs::path rule = folder() / "rules" / "wide.json";
  fs::copy_file(sample, rule, fs::copy_options::overwrite_existing);
  const testing::ChildResult r = operate({"--record", folder().string(), rule.string(), day});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const json out = common::parse_json(r.out);
  ASSERT_EQ(out["record"]["ok"], true) << r.out;
  const json ledger = engine::load_rule(out["record"]["path"].get<std::string>())["trial_ledger"];
  ASSERT_EQ(ledger.size(), 1u);
  EXPECT_EQ(ledger[0]["kind"], "operate");
  EXPECT_EQ(ledger[0]["target_date"], day);
}

TEST_F(Operatectl, RefusalsAndWrongCommandLines) {
  const std::string rule = (fs::path(TRV_SOURCE_DIR) / "tests/cli/data/rules/fukusho_class.json").string();
  const std::string day = settled_days().front();
  const fs::path not_a_rule = dir_->path() / "not_a_rule.json";
  common::atomic_write(not_a_rule, "[1, 2]");
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string identifier;
  } cases[] = {
      {{(dir_->path() / "nowhere").string(), rule, day}, 1, "UI_OPERATE_MASTER_MISSING"},
      {{folder().string(), not_a_rule.string(), day}, 1, ""},
      {{folder().string(), (dir_->path() / "missing.json").string(), day}, 1, "OPERATE_RULE_UNREADABLE"},
      {{folder().string(), rule, "2024-05-08"}, 1, "PD_DATE_NOT_IN_DB"},  // a Wednesday: no card
      {{folder().string(), rule, "2024-02-30"}, 2, ""},
      {{folder().string(), rule, "20240505"}, 2, ""},
      {{folder().string(), rule}, 2, ""},
      {{"--what", folder().string(), rule, day}, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const testing::ChildResult r = operate(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    if (c.exit_code == 2) {
      EXPECT_NE(r.err.find("usage: trv_operatectl"), std::string::npos);
      continue;
    }
    const json out = common::parse_json(r.out);
    EXPECT_EQ(out["ok"], false);
    if (!c.identifier.empty()) {
      EXPECT_EQ(out["identifier"], c.identifier);
    }
    EXPECT_NE(r.err.find(out["identifier"].get<std::string>()), std::string::npos);
  }
}

}  // namespace
}  // namespace trv
