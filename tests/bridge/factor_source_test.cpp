// The per-value statistics source over a small master database in the data
// folder: the cache build and the counts read from it against hand counts,
// reuse on the same inputs, the build's faults (void race, pending log, a
// stop, a blocking job, a database replaced), the busy holders, and the
// page call's synchronous actions over the held figures.

#include <gtest/gtest.h>

#include <set>

#include "bridge/api.hpp"
#include "bridge/factor_source.hpp"
#include "engine/catalog/column_meta.hpp"
#include "screens/editor/remain_sql.hpp"
#include "tests/bridge/support.hpp"
#include "tests/support/factor_request.hpp"
#include "tests/support/race_db.hpp"

namespace bridge = trv::bridge;
namespace remain_sql = trv::screens::remain_sql;
namespace sq = trv::common::sqlite;
namespace fs = std::filesystem;
using trv::common::json;
using trv::common::ordered_json;
using trv::engine::testing::RaceDb;
using namespace std::chrono_literals;

namespace {

constexpr int RACES = 6;
const std::int64_t ODDS[5] = {20, 35, 50, 80, 150};

std::string race_id(int i) { return "202403" + std::string(i < 9 ? "0" : "") + std::to_string(i + 1) + "05010101"; }

// Six races of five runners: number 1 wins at 2.0 (pays 200), numbers 1 to
// 3 place; number 5 of the first race is refunded, number 4 of the second
// has capped odds.
void fill(RaceDb& db, int races = RACES) {
  for (int i = 0; i < races; ++i) {
    const std::string id = race_id(i);
    db.race(id);
    for (int u = 1; u <= 5; ++u) {
      db.entry(id, "h" + std::to_string(u) + "_" + std::to_string(i), u, {{"horse_weight", std::int64_t{440 + 10 * u}}});
      const bool capped = i == 1 && u == 4;
      db.odds(id, 1, "0" + std::to_string(u), std::int64_t{ODDS[u - 1]}, capped ? "cap" : "ok",
              {{"popularity", std::int64_t{u}}});
    }
    db.put("payouts", {{"race_id", id}, {"bet_type", std::int64_t{1}}, {"slot_no", std::int64_t{1}}, {"combo", "01"},
                       {"pay_yen", std::int64_t{200}}, {"status", "ok"}});
    for (int u = 1; u <= 3; ++u) {
      db.put("payouts", {{"race_id", id}, {"bet_type", std::int64_t{2}}, {"slot_no", std::int64_t{u}},
                         {"combo", "0" + std::to_string(u)}, {"pay_yen", std::int64_t{100 + 50 * u}}, {"status", "ok"}});
    }
  }
  db.put("race_refunds", {{"race_id", race_id(0)}, {"refund_kind", "uma"}, {"number", std::int64_t{5}}, {"rectype", "1"}});
}

json date_tree() {
  return {{"op", "and"},
          {"items", {{{"kind", "cond"}, {"col", "date"}, {"cmp", "between"}, {"lo", "2024-01-01"}, {"hi", "2024-12-31"}}}}};
}

bridge::FactorRequest request_for(const std::string& col, const std::string& key = "k") {
  const remain_sql::Query q = remain_sql::race_ids_sql(date_tree(), trv::engine::load());
  bridge::FactorRequest r;
  r.key = key + col;
  r.nid = "n1";
  r.col = col;
  r.col_label = "列";
  r.race_sql = q.first;
  r.race_params = q.second;
  r.span = {"2024-01-01", "2024-12-31"};
  r.refs.race_cond = {"date"};
  r.refs.filter = {col};
  r.oos.holdout_pct = 0;
  r.filters = json::object();
  r.unit = "倍";
  return r;
}

bridge::FactorRequest ask(bridge::FactorRequest request, std::int64_t token) {
  request.token = token;
  return request;
}

class FactorSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fill(db_);
    master_ = trv::testing::place_master_db(folder_.path(), db_.path());
  }

  // The events of `token` once its last one is final.
  std::vector<ordered_json> answer(std::int64_t token, std::chrono::milliseconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::vector<ordered_json> mine;
      for (const ordered_json& e : events_.all()) {
        if (e["token"] == token) mine.push_back(e);
      }
      if (!mine.empty() && mine.back()["type"] != "factor_preparing" && mine.back()["type"] != "factor_applying") {
        return mine;
      }
      if (std::chrono::steady_clock::now() > until) return mine;
      std::this_thread::sleep_for(10ms);
    }
  }

  std::vector<std::int64_t> bin_counts(const ordered_json& payload) {
    std::vector<std::int64_t> out;
    for (const auto& b : payload["bins"]) out.push_back(b["n"].get<std::int64_t>());
    return out;
  }

  fs::path cache() { return bridge::factor_cache_path(master_); }
  std::size_t temp_files() {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(cache().parent_path(), ec)) {
      n += f.path().filename().string().find(".tmp") != std::string::npos ? 1 : 0;
    }
    return n;
  }

  trv::testing::CrashLogFolder folder_;
  RaceDb db_;
  fs::path master_;
  trv::testing::PushedEvents events_;
  std::shared_ptr<bridge::JobLock> jobs_ = bridge::JobLock::make();
};

TEST_F(FactorSourceTest, BuildsTheCacheAndCountsFromIt) {
  bridge::FactorStatsSource source{bridge::SourceLinks{events_.push(), jobs_}};
  ASSERT_TRUE(source.request(ask(request_for("tansho_odds_x10"), 1)));
  const auto got = answer(1);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got.front()["type"], "factor_preparing");
  ASSERT_EQ(got.back()["type"], "factor") << got.back().dump();
  EXPECT_EQ(source.last_build(), "built");
  EXPECT_TRUE(fs::exists(cache()));
  EXPECT_EQ(temp_files(), 0u);
  const ordered_json& p = got.back()["payload"];
  // Bins of 1.0-1.9, 2.0-2.9, 3.0-4.9, 5.0-6.9, 7.0-9.9, 10.0-14.9, 15.0-19.9, ...: the
  // capped and the refunded runner are not counted.
  const std::vector<std::int64_t> want = {0, 6, 6, 6, 5, 0, 5, 0, 0, 0, 0};
  EXPECT_EQ(bin_counts(p), want);
  EXPECT_EQ(p["average"]["n"], 28);
  EXPECT_EQ(p["missing"], 0);
  // Number 1 always wins at 200 yen: win rate 100%, recovery 200%.
  EXPECT_EQ(p["bins"][1]["rates"]["win"], 10000);
  EXPECT_EQ(p["bins"][1]["rates"]["stake_equal"], 20000);
  EXPECT_EQ(p["bins"][1]["rates"]["payout_equal"], 20000);
  // Place: numbers 1, 2, 3 pay 150, 200, 250.
  EXPECT_EQ(p["bins"][3]["rates"]["place"], 10000);
  EXPECT_EQ(p["bins"][3]["rates"]["place_recovery"], 25000);
  EXPECT_EQ(p["filters"]["period"], ordered_json::array({"2024-03-01", "2024-03-06"}));

  // The same inputs again: no read, the same payload under its own token,
  // and the held figures answer positions.
  const auto reads = source.counters().table_reads;
  ASSERT_TRUE(source.request(ask(request_for("tansho_odds_x10"), 2)));
  const auto again = answer(2);
  ASSERT_EQ(again.back()["type"], "factor");
  EXPECT_EQ(source.counters().table_reads, reads);
  ordered_json same = p;
  same["token"] = 2;
  EXPECT_EQ(again.back()["payload"], same);
  const auto held = source.held_for(2);
  ASSERT_TRUE(held);
  const ordered_json row = trv::screens::factor::factor_row(*held, "le", 0, *held->ticks.find(mpz_class(49)));
  EXPECT_EQ(row["num"]["n"], 12);
  EXPECT_EQ(row["hi_text"], "4.9");
  // Other bounds on the same numbers: the popup opens on them.
  bridge::FactorRequest bounded = request_for("tansho_odds_x10");
  bounded.lo_text = "2.0";
  bounded.hi_text = "4.9";
  ASSERT_TRUE(source.request(ask(bounded, 3)));
  const auto shown = answer(3);
  ASSERT_EQ(shown.back()["type"], "factor");
  EXPECT_EQ(source.counters().table_reads, reads);
  EXPECT_NE(shown.back()["payload"]["initial"], p["initial"]);
  EXPECT_EQ(shown.back()["payload"]["initial"]["mode"], "range");

  // Another column reads the same file; a category column counts by text.
  ASSERT_TRUE(source.request(ask(request_for("horse_weight"), 4)));
  const auto weights = answer(4);
  ASSERT_EQ(weights.back()["type"], "factor") << weights.back().dump();
  EXPECT_EQ(bin_counts(weights.back()["payload"]), (std::vector<std::int64_t>{0, 0, 6, 12, 10, 0, 0, 0}));
  EXPECT_EQ(source.counters().built, 1);
}

TEST_F(FactorSourceTest, AVoidRaceStopsTheBuild) {
  db_.put("race_bet_status_hr", {{"race_id", race_id(2)}, {"bet_type", std::int64_t{1}}, {"fuseiritsu", "0"}, {"tokubarai", ""}});
  master_ = trv::testing::place_master_db(folder_.path(), db_.path());
  bridge::FactorStatsSource source{bridge::SourceLinks{events_.push(), jobs_}};
  ASSERT_TRUE(source.request(ask(request_for("tansho_odds_x10"), 7)));
  const auto got = answer(7);
  ASSERT_EQ(got.back()["type"], "factor_error");
  EXPECT_EQ(got.back()["reason"], "void_found");
  EXPECT_EQ(got.back()["text"], "このデータでは計算できません");
  EXPECT_FALSE(fs::exists(cache()));
  EXPECT_EQ(temp_files(), 0u);
}

TEST_F(FactorSourceTest, APendingLogStopsTheBuild) {
  {
    std::ofstream wal(master_.string() + "-wal", std::ios::binary);
    wal << "pending";
  }
  bridge::FactorStatsSource source{bridge::SourceLinks{events_.push(), jobs_}};
  ASSERT_TRUE(source.request(ask(request_for("tansho_odds_x10"), 3)));
  EXPECT_EQ(answer(3).back()["reason"], "wal_pending");
  // An empty log is no obstacle.
  { std::ofstream wal(master_.string() + "-wal", std::ios::binary | std::ios::trunc); }
  ASSERT_TRUE(source.request(ask(request_for("tansho_odds_x10"), 4)));
  EXPECT_EQ(answer(4).back()["type"], "factor");
}

TEST_F(FactorSourceTest, AStoppedBuildLeavesNoCacheAndWaitsForTheFetch) {
  std::atomic<int> calls{0};
  std::atomic<bool> seen_half{false};
  bridge::FactorStatsSource* self = nullptr;
  std::unique_ptr<bridge::JobLease> lease;
  bridge::FactorStatsSource source{bridge::SourceLinks{events_.push(), jobs_}, [&](std::int64_t) {
                                     const int n = ++calls;
                                     if (n == 3) {
                                       // A fetch starts: the pass stops, the query waits on.
                                       lease = jobs_->acquire(bridge::JOB_SETUP);
                                       self->stop_build();
                                     }
                                     if (n > 3 && fs::exists(cache())) seen_half = true;  // only a whole file is moved in
                                   }};
  self = &source;
  ASSERT_TRUE(source.request(ask(request_for("tansho_odds_x10"), 9)));
  for (int i = 0; i < 500 && source.last_build().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(source.last_build(), "stopped");
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(cache()));
  EXPECT_EQ(temp_files(), 0u);
  EXPECT_EQ(answer(9, 10ms).back()["type"], "factor_preparing");  // no final answer while the fetch runs
  lease->release();
  const auto got = answer(9);
  ASSERT_EQ(got.back()["type"], "factor") << got.back().dump();
  EXPECT_EQ(got.back()["payload"]["average"]["n"], 28);
  EXPECT_FALSE(seen_half);
}

TEST_F(FactorSourceTest, BusyHoldersAndAReplacedDatabase) {
  bridge::FactorStatsSource source{bridge::SourceLinks{events_.push(), jobs_}};
  {
    const auto run = jobs_->acquire(bridge::JOB_RUN);
    ASSERT_TRUE(source.request(ask(request_for("tansho_odds_x10"), 1)));
    const auto got = answer(1);
    EXPECT_EQ(got.back()["type"], "factor_busy");
    EXPECT_EQ(got.back()["text"], "検証の実行中は計算できません");
  }
  {
    const auto diff = jobs_->acquire(bridge::JOB_MASTER_DIFF);
    EXPECT_TRUE(source.request(ask(request_for("tansho_odds_x10"), 2)));  // the busy answer follows
    const auto got = answer(2);
    EXPECT_EQ(got.back()["type"], "factor_busy");
    EXPECT_EQ(got.back()["holder"], "master_diff");
  }
  ASSERT_TRUE(source.request(ask(request_for("tansho_odds_x10"), 3)));
  ASSERT_EQ(answer(3).back()["payload"]["average"]["n"], 28);
  // A new database in place (two more races): the old cache is not read.
  RaceDb bigger;
  fill(bigger, RACES + 2);
  trv::testing::place_master_db(folder_.path(), bigger.path());
  ASSERT_TRUE(source.request(ask(request_for("tansho_odds_x10"), 4)));
  const auto got = answer(4);
  ASSERT_EQ(got.back()["type"], "factor") << got.back().dump();
  EXPECT_EQ(got.back()["payload"]["average"]["n"], 28 + 10);
  EXPECT_EQ(source.counters().built, 2);

  EXPECT_TRUE(source.close());
  EXPECT_FALSE(source.schedule_build());
  EXPECT_FALSE(source.request(ask(request_for("tansho_odds_x10"), 5)));
}

TEST_F(FactorSourceTest, ARaceLevelColumnGivesTheGeneralError) {
  bridge::FactorStatsSource source{bridge::SourceLinks{events_.push(), jobs_}};
  ASSERT_TRUE(source.request(ask(request_for("distance"), 1)));
  const auto got = answer(1);
  EXPECT_EQ(got.back()["type"], "factor_error");
  EXPECT_EQ(got.back()["reason"], "error");
  EXPECT_FALSE(source.failure_log().empty());
}

TEST_F(FactorSourceTest, PageCallRefusesOutOfShapeArguments) {
  bridge::Api api;
  const auto call = [&](json args) { return api.call("factor_stats_view", args); };
  const std::vector<json> refused = {
      {{"nid", "n1"}, {"token", 1}, {"at", {"le", 0}}},                           // two items
      {{"nid", "n1"}, {"token", 1}, {"at", {"le", 0, 3}}, {"text", "1"}},         // at with a text
      {{"nid", "n1"}, {"token", 1}, {"at", {"le", 0, 3}}},                        // never opened
      {{"nid", "n1"}, {"token", true}},                                           // a truth value
      {{"nid", "n1"}, {"token", 1}, {"cancel", true}, {"text", "3"}},
      {{"nid", "n1"}, {"token", 1}, {"pick", {"1,2"}}},
      {{"nid", "n1"}, {"token", 1}, {"pick", {"1"}}, {"cancel", false}},
      {{"nid", "n1"}, {"token", 1}, {"others", "yes"}},
  };
  for (const json& args : refused) {
    const ordered_json got = call(args);
    EXPECT_EQ(got["ok"], false) << args.dump();
    EXPECT_EQ(got["identifier"], "BRIDGE_OP_BAD_ARGS") << args.dump();
    EXPECT_FALSE(got.contains("message")) << args.dump();
  }
  const ordered_json cancel = call({{"nid", "n1"}, {"token", 1}, {"cancel", true}});
  EXPECT_EQ(cancel["ok"], true);
  EXPECT_EQ(cancel["state"], "cancel");
  EXPECT_EQ(cancel["signaled"], false);
}

}  // namespace

namespace {

// Ranks by odds within each race, over the runners on sale with odds: the
// refunded runner of the first race still takes rank 5 and the capped one of
// the second none. A cancel during the stage answers cancelled, and the
// next opening counts again; the same inputs then read nothing, and the
// other order counts its own ranks.
TEST_F(FactorSourceTest, WithinRaceRanksCancelledAndKept) {
  bridge::FactorStatsSource* self = nullptr;
  std::atomic<bool> cancel_first{true};
  auto push = events_.push();
  bridge::FactorStatsSource source{bridge::SourceLinks{
      [&](const ordered_json& e) {
        if (e["type"] == "factor_applying" && cancel_first.exchange(false)) self->cancel_apply(e["token"]);
        return push(e);
      },
      jobs_}};
  self = &source;
  bridge::FactorRequest request = request_for("tansho_odds_x10");
  trv::testing::set_transform(request, {{"kind", "rank"}, {"order", "asc"}});
  ASSERT_TRUE(source.request(ask(request, 1)));
  const auto cancelled = answer(1);
  ASSERT_EQ(cancelled.back()["type"], "factor_cancelled") << cancelled.back().dump();
  EXPECT_EQ(cancelled.back()["text"], "中断しました（もう一度開くと数え直します）");
  EXPECT_EQ(cancelled.back()["col"], "tansho_odds_x10");

  ASSERT_TRUE(source.request(ask(request, 2)));
  const auto got = answer(2);
  ASSERT_EQ(got.back()["type"], "factor") << got.back().dump();
  const ordered_json& p = got.back()["payload"];
  std::vector<std::int64_t> want(18, 0);
  want[0] = want[1] = want[2] = want[3] = 6;
  want[4] = 4;
  EXPECT_EQ(bin_counts(p), want);
  EXPECT_EQ(p["bins"][0]["rates"]["win"], 10000);
  EXPECT_EQ(p["missing"], 0);

  const auto reads = source.counters().table_reads;
  ASSERT_TRUE(source.request(ask(request, 3)));
  EXPECT_EQ(answer(3).back()["type"], "factor");
  EXPECT_EQ(source.counters().table_reads, reads);

  // The other order under its own key counts the values of its own stage,
  // never those kept from the first: number 5 first, the refunded one uncounted.
  trv::testing::set_transform(request, {{"kind", "rank"}, {"order", "desc"}});
  request.key = "desc";
  ASSERT_TRUE(source.request(ask(request, 4)));
  const auto desc = answer(4);
  ASSERT_EQ(desc.back()["type"], "factor") << desc.back().dump();
  want.assign(18, 0);
  want[0] = want[4] = 5;
  want[1] = want[2] = want[3] = 6;
  EXPECT_EQ(bin_counts(desc.back()["payload"]), want);
}

TEST_F(FactorSourceTest, ConcurrentRequestsAStopAndAClose) {
  auto source = std::make_shared<bridge::FactorStatsSource>(bridge::SourceLinks{events_.push(), jobs_});
  std::vector<std::thread> callers;
  std::atomic<std::int64_t> next{100};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int k = 0; k < 10; ++k) {
        const std::int64_t token = next++;
        // Every third a within-race rank, so that cancels meet a running
        // stage; every fourth a workout column, read from the views while it
        // asks for the workout cache, which the build then makes.
        bridge::FactorRequest request =
            request_for(k % 4 == 1 ? "training_hanro_lap1_x10" : k % 2 ? "horse_weight" : "tansho_odds_x10",
                        k % 3 == 0 ? "rank" : "k");
        if (k % 3 == 0) trv::testing::set_transform(request, {{"kind", "rank"}, {"order", "asc"}});
        request.training = trv::engine::TrainingParams{};
        source->request(ask(request, token));
        if (k == 3 && t == 0) source->stop_build();
        if (k == 5) source->schedule_build(master_, trv::engine::TrainingParams{});
        source->held_for(token - 1);
        source->cancel_apply(token);
      }
    });
  }
  for (auto& c : callers) c.join();
  // The newest request gets its numbers; each older one one final answer at most.
  const std::int64_t newest = next++;
  ASSERT_TRUE(source->request(ask(request_for("tansho_odds_x10"), newest)));
  const auto got = answer(newest);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back()["type"], "factor") << got.back().dump();
  std::map<std::int64_t, int> finals;
  for (const ordered_json& e : events_.all()) {
    if (e["type"] != "factor_preparing" && e["type"] != "factor_applying") ++finals[e["token"].get<std::int64_t>()];
  }
  for (const auto& [token, n] : finals) EXPECT_LE(n, 1) << token;
  // A close while a pass or its second stage may be asked for again ends every thread.
  source->schedule_build(master_, trv::engine::TrainingParams{});
  EXPECT_TRUE(source->close());
  EXPECT_FALSE(source->request(ask(request_for("tansho_odds_x10"), newest + 1)));
}

}  // namespace

namespace {

// The workout-last cache over the small database: runner u of each race
// worked on the hill the day before in 12.0 + u/10 seconds, the odd ones in
// the wood too.
class FactorWorkoutTest : public FactorSourceTest {
 protected:
  void SetUp() override {
    for (int i = 0; i < RACES; ++i) {
      const std::string day = "2024-03-0" + std::to_string(i);
      for (int u = 1; u <= 5; ++u) {
        const std::string horse = "h" + std::to_string(u) + "_" + std::to_string(i);
        db_.workout("training_hanro", horse, i == 0 ? "2024-02-29" : day, "0600", "12" + std::to_string(u));
        if (u % 2 == 1) db_.workout("training_wood", horse, i == 0 ? "2024-02-29" : day, "0700", "13" + std::to_string(u));
      }
    }
    FactorSourceTest::SetUp();
  }

  static trv::engine::TrainingParams params(int hanro_days, int wood_cap) { return {{hanro_days, 135}, {5, wood_cap}}; }
  fs::path trn() { return bridge::trn_cache_path(master_); }

  // Waits for the n-th second stage to end; its result.
  std::string stage(bridge::FactorStatsSource& source, std::int64_t n) {
    for (int i = 0; i < 3000 && source.counters().trn_stages < n; ++i) std::this_thread::sleep_for(10ms);
    return source.last_trn();
  }
  std::map<std::string, std::string> marks(const fs::path& file) {
    sq::Connection conn(file, sq::OpenMode::ReadOnly);
    std::map<std::string, std::string> out;
    for (const auto& row : sq::query_all(conn, "SELECT k, v FROM derived_meta")) {
      out[std::get<std::string>(row[0])] = std::get<std::string>(row[1]);
    }
    return out;
  }
};

TEST_F(FactorWorkoutTest, TheWorkoutCacheIsCheckedMarkByMark) {
  bridge::FactorStatsSource source{bridge::SourceLinks{events_.push(), jobs_}};
  ASSERT_TRUE(source.schedule_build(master_, params(5, 135)));
  ASSERT_EQ(stage(source, 1), "built");
  EXPECT_EQ(source.last_build(), "built");
  EXPECT_EQ(temp_files(), 0u);
  const auto m = marks(trn());
  // The parameters are marked in their canonical JSON form.
  EXPECT_EQ(m.at("training_params"),
            R"({"training_hanro":{"max_lap1_tenths":135,"window_days":5},"training_wood":{"max_lap1_tenths":135,"window_days":5}})");
  EXPECT_EQ(m.at("n_rows"), R"({"training_hanro": 30, "training_wood": 18})");
  // The digest is that of the views the parameters make, and changes with them.
  sq::Connection views = trv::engine::open_snapshot_ro(master_);
  trv::engine::create_condition_views(views, params(5, 135));
  const std::string digest = *bridge::trn_template_digest(views);
  EXPECT_EQ(m.at("template_sha256"), digest);
  trv::engine::create_condition_views(views, params(6, 135));
  EXPECT_NE(*bridge::trn_template_digest(views), digest);

  const json identity = {{"sha256", m.at("source_sha256")}, {"size", std::stoll(m.at("source_size"))}};
  const json other_db = {{"sha256", std::string(64, 'A')}, {"size", std::stoll(m.at("source_size"))}};
  struct Case {
    const char* what;
    std::string change;  // SQL run on a copy of the file
    json identity;
    trv::engine::TrainingParams params;
    std::string digest;
    std::optional<std::string> verdict;
  };
  const std::vector<Case> cases = {
      {"whole", "", identity, params(5, 135), digest, std::nullopt},
      {"no row count", "DELETE FROM derived_meta WHERE k = 'n_rows'", identity, params(5, 135), digest, "unreadable"},
      {"a row count that does not parse", "UPDATE derived_meta SET v = '{' WHERE k = 'n_rows'", identity, params(5, 135), digest,
       "unreadable"},
      {"another format", "UPDATE derived_meta SET v = '2' WHERE k = 'format'", identity, params(5, 135), digest, "format"},
      {"other views", "", identity, params(5, 135), std::string(64, '0'), "template"},
      {"other parameters", "", identity, params(5, 140), digest, "training_params"},
      {"another database at the same path", "", other_db, params(5, 135), digest, "source"},
      {"an extra column", "ALTER TABLE training_wood_last ADD COLUMN x INTEGER", identity, params(5, 135), digest, "columns"},
      {"a row less", "DELETE FROM training_hanro_last WHERE rowid = 1", identity, params(5, 135), digest, "rows"},
      {"no marks", "DROP TABLE derived_meta", identity, params(5, 135), digest, "unreadable"},
  };
  for (const Case& c : cases) {
    const fs::path copy = folder_.path() / "copy.sqlite";
    fs::copy_file(trn(), copy, fs::copy_options::overwrite_existing);
    if (!c.change.empty()) sq::Connection(copy, sq::OpenMode::ReadWrite).exec(c.change);
    EXPECT_EQ(bridge::trn_verdict(copy, c.identity, c.params, c.digest), c.verdict) << c.what;
  }

  // Other parameters: the workout cache is made again, the performance cache stays.
  ASSERT_TRUE(source.schedule_build(master_, params(5, 140)));
  ASSERT_EQ(stage(source, 2), "built");
  EXPECT_EQ(source.last_build(), "fresh");
  EXPECT_EQ(source.counters().built, 1);
  EXPECT_EQ(source.counters().trn_built, 2);
  EXPECT_EQ(marks(trn()).at("training_params"), trv::engine::canonical_text(params(5, 140)));
  // The same again: both are fresh.
  ASSERT_TRUE(source.schedule_build(master_, params(5, 140)));
  EXPECT_EQ(stage(source, 3), "fresh");
  EXPECT_EQ(source.counters().trn_built, 2);
}

TEST_F(FactorWorkoutTest, ADatabaseWithoutTheWoodTableHasNoWorkoutCache) {
  db_.rw().exec("DROP TABLE training_wood");
  master_ = trv::testing::place_master_db(folder_.path(), db_.path());
  bridge::FactorStatsSource source{bridge::SourceLinks{events_.push(), jobs_}};
  ASSERT_TRUE(source.schedule_build(master_, params(5, 135)));
  EXPECT_EQ(stage(source, 1), "no_table");
  EXPECT_EQ(source.last_build(), "built");
  EXPECT_FALSE(fs::exists(trn()));
  EXPECT_EQ(temp_files(), 0u);
  // The popup counts every horse as missing and says why.
  bridge::FactorRequest request = request_for("training_hanro_lap1_x10");
  request.training = params(5, 135);
  ASSERT_TRUE(source.request(ask(request, 1)));
  const auto got = answer(1);
  ASSERT_EQ(got.back()["type"], "factor") << got.back().dump();
  EXPECT_EQ(got.back()["payload"]["missing"], 28);
  EXPECT_EQ(got.back()["payload"]["notice"], "この DB には調教のデータがありません");
}

// A stop at the last boundary of the workout build, its file written but
// without its marks: nothing is moved in, the temporary file goes, and the
// file of the earlier parameters stays what it was.
TEST_F(FactorWorkoutTest, AStoppedWorkoutBuildLeavesNoFileTakenAsWhole) {
  bridge::FactorStatsSource* self = nullptr;
  std::atomic<bool> stop_next{false};
  std::atomic<bool> temp_seen{false};
  bridge::FactorStatsSource source{bridge::SourceLinks{events_.push(), jobs_}, {}, [&](std::int64_t done) {
                                     if (done == 0 || !stop_next) return;
                                     temp_seen = temp_files() > 0;
                                     self->stop_build();
                                   }};
  self = &source;
  ASSERT_TRUE(source.schedule_build(master_, params(5, 135)));
  ASSERT_EQ(stage(source, 1), "built");
  const auto before = marks(trn());
  stop_next = true;
  ASSERT_TRUE(source.schedule_build(master_, params(5, 140)));
  EXPECT_EQ(stage(source, 2), "stopped");
  EXPECT_TRUE(temp_seen);
  EXPECT_EQ(temp_files(), 0u);
  EXPECT_EQ(marks(trn()), before);
  const json identity = {{"sha256", before.at("source_sha256")}, {"size", std::stoll(before.at("source_size"))}};
  EXPECT_EQ(bridge::trn_verdict(trn(), identity, params(5, 140), before.at("template_sha256")),
            "training_params");
  // Asked for again, it is made.
  stop_next = false;
  ASSERT_TRUE(source.schedule_build(master_, params(5, 140)));
  EXPECT_EQ(stage(source, 3), "built");
  EXPECT_EQ(marks(trn()).at("training_params"), trv::engine::canonical_text(params(5, 140)));
}

}  // namespace
