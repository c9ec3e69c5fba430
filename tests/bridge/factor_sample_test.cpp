// The per-value statistics over the sample race database as the master
// database of a data folder: the cache is built from it, and the popup's
// counts and rates per value band of a raw column (horse weight), a tenths
// odds column, a previous-race column, a category column and a workout
// column (read from the views, from the workout cache and through the swap
// for the other conditions) equal those counted here from the database's
// own tables, runner by runner.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "bridge/factor_source.hpp"
#include "engine/backtest/population.hpp"
#include "engine/catalog/column_meta.hpp"
#include "engine/index/index_files.hpp"
#include "engine/source/derived_views.hpp"
#include "engine/source/prev_resolution.hpp"
#include "engine/rules/rule_elements.hpp"
#include "screens/editor/factor_rule.hpp"
#include "screens/popup/factor_bins.hpp"
#include "screens/popup/factor_ticks.hpp"
#include "tests/bridge/support.hpp"
#include "tests/support/factor_request.hpp"
#include "tests/support/sample_db.hpp"

namespace bridge = trv::bridge;
namespace sq = trv::common::sqlite;
namespace fs = std::filesystem;
namespace factor = trv::screens::factor;
using trv::common::json;
using trv::common::ordered_json;
using namespace std::chrono_literals;

namespace {

// One runner as the database records it.
struct Runner {
  std::string race_id, horse_id, date;
  std::int64_t umaban = 0, odds = 0;
  sq::Value weight, sex;
  std::int64_t win_pay = 0, place_pay = 0;
};

struct Counts {
  std::int64_t n = 0, wins = 0, places = 0, win_pay = 0, place_pay = 0;
};

std::int64_t rate(std::int64_t num, std::int64_t den) { return num * 10000 / den; }

class FactorSample : public ::testing::Test {
 protected:
  void SetUp() override {
    TRV_SAMPLE_DB_OR_SKIP(db);
    db_ = db;
    trv::testing::link_master_db(folder_.path(), db_);
    read_runners();
  }

  // Runners of races with results, 1200 to 1800 m in 2024, with final win
  // odds of status ok and not refunded; their win and place payouts.
  void read_runners() {
    sq::Connection conn = trv::engine::open_snapshot_ro(db_);
    std::map<std::pair<std::string, std::int64_t>, std::int64_t> win, place;
    for (const auto& row : sq::query_all(conn, "SELECT race_id, bet_type, combo, pay_yen FROM payouts "
                                               "WHERE bet_type IN (1, 2) AND status = 'ok'")) {
      auto& into = std::get<std::int64_t>(row[1]) == 1 ? win : place;
      into[{std::get<std::string>(row[0]), std::stoll(std::get<std::string>(row[2]))}] += std::get<std::int64_t>(row[3]);
    }
    std::set<std::pair<std::string, std::int64_t>> refunded;
    for (const auto& row : sq::query_all(conn, "SELECT race_id, number FROM race_refunds WHERE refund_kind = 'uma'")) {
      refunded.insert({std::get<std::string>(row[0]), std::get<std::int64_t>(row[1])});
    }
    std::map<std::pair<std::string, std::int64_t>, std::int64_t> odds;
    for (const auto& row : sq::query_all(conn, "SELECT race_id, combo, odds_low_x10 FROM odds_final "
                                               "WHERE bet_type = 1 AND status = 'ok'")) {
      odds[{std::get<std::string>(row[0]), std::stoll(std::get<std::string>(row[1]))}] = std::get<std::int64_t>(row[2]);
    }
    const auto rows = sq::query_all(conn,
                                    "SELECT e.race_id, e.horse_id, r.date, e.umaban, e.horse_weight, e.sex FROM entries e "
                                    "JOIN races r ON r.race_id = e.race_id WHERE r.distance BETWEEN 1200 AND 1800 "
                                    "AND r.date BETWEEN '2024-01-01' AND '2024-12-31' "
                                    "AND r.race_id IN (SELECT race_id FROM race_meta_hr)");
    for (const auto& row : rows) {
      Runner r;
      r.race_id = std::get<std::string>(row[0]);
      r.horse_id = std::get<std::string>(row[1]);
      r.date = std::get<std::string>(row[2]);
      r.umaban = std::get<std::int64_t>(row[3]);
      const auto key = std::pair{r.race_id, r.umaban};
      if (!odds.count(key) || refunded.count(key)) continue;
      r.odds = odds[key];
      r.weight = row[4];
      r.sex = row[5];
      r.win_pay = win.count(key) ? win[key] : 0;
      r.place_pay = place.count(key) ? place[key] : 0;
      runners_.push_back(std::move(r));
    }
    ASSERT_GT(runners_.size(), 1000u);
  }

  bridge::FactorRequest request_for(const std::string& col, bool category = false) {
    return trv::testing::factor_request({col, "2024-01-01", "2024-12-31", 1200, 1800, category});
  }

  ordered_json payload_of(bridge::FactorStatsSource& source, const std::string& col, bool category = false) {
    return answer_of(source, request_for(col, category));
  }
  ordered_json answer_of(bridge::FactorStatsSource& source, bridge::FactorRequest request) {
    const std::string col = request.col;
    const std::int64_t token = request.token = ++token_;
    EXPECT_TRUE(source.request(request));
    const auto until = std::chrono::steady_clock::now() + 5min;
    while (std::chrono::steady_clock::now() < until) {
      for (const ordered_json& e : events_.all()) {
        if (e["token"] == token && e["type"] != "factor_preparing" && e["type"] != "factor_applying") return e;
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "no answer for " << col;
    return {};
  }

  // Compares the payload's bins with counts of the values by bin.
  void expect_bins(const ordered_json& event, const std::string& col,
                   const std::function<std::optional<std::int64_t>(const Runner&)>& value) {
    expect_bins(event, col, *factor::bins_for(col), value);
  }
  void expect_bins(const ordered_json& event, const std::string& col, const factor::Bins& bins,
                   const std::function<std::optional<std::int64_t>(const Runner&)>& value) {
    ASSERT_EQ(event["type"], "factor") << event.dump();
    const ordered_json& p = event["payload"];
    std::vector<Counts> want(bins.n);
    std::int64_t missing = 0;
    for (const Runner& r : runners_) {
      const std::optional<std::int64_t> v = value(r);
      if (!v) {
        ++missing;
        continue;
      }
      Counts& c = want[bins.index_of(*v)];
      ++c.n;
      c.wins += r.win_pay > 0;
      c.places += r.place_pay > 0;
      c.win_pay += r.win_pay;
      c.place_pay += r.place_pay;
    }
    EXPECT_EQ(p["missing"], missing) << col;
    ASSERT_EQ(p["bins"].size(), bins.n) << col;
    for (std::size_t k = 0; k < bins.n; ++k) {
      const ordered_json& b = p["bins"][k];
      EXPECT_EQ(b["n"], want[k].n) << col << " bin " << k;
      if (want[k].n == 0) continue;
      EXPECT_EQ(b["rates"]["win"], rate(want[k].wins, want[k].n)) << col << " bin " << k;
      EXPECT_EQ(b["rates"]["place"], rate(want[k].places, want[k].n)) << col << " bin " << k;
      EXPECT_EQ(b["rates"]["stake_equal"], rate(want[k].win_pay, want[k].n * 100)) << col << " bin " << k;
      EXPECT_EQ(b["rates"]["place_recovery"], rate(want[k].place_pay, want[k].n * 100)) << col << " bin " << k;
    }
  }

  trv::testing::CrashLogFolder folder_;
  fs::path db_;
  std::vector<Runner> runners_;
  trv::testing::PushedEvents events_;
  std::int64_t token_ = 0;
};

std::optional<std::int64_t> integer(const sq::Value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  return std::nullopt;
}

TEST_F(FactorSample, CountsAndRatesAgreeWithTheDatabase) {
  bridge::FactorStatsSource source{bridge::SourceLinks{events_.push(), bridge::JobLock::make()}};
  const auto built = std::chrono::steady_clock::now();
  expect_bins(payload_of(source, "horse_weight"), "horse_weight", [](const Runner& r) -> std::optional<std::int64_t> {
    const auto w = integer(r.weight);
    if (!w || *w == 0 || *w == 999) return std::nullopt;
    return w;
  });
  std::cout << "[FACTOR] first answer with the build: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - built).count()
            << " ms\n";
  EXPECT_EQ(source.last_build(), "built");
  expect_bins(payload_of(source, "tansho_odds_x10"), "tansho_odds_x10",
              [](const Runner& r) -> std::optional<std::int64_t> { return r.odds; });

  // The previous race: the engine's resolution table over the same
  // database, and the warm-up's cut-off a year after the first race.
  sq::Connection conn = trv::engine::open_snapshot_ro(db_);
  trv::engine::create_condition_views(conn);
  trv::engine::build_prev_resolution(conn);
  std::map<std::pair<std::string, std::string>, sq::Value> prev;
  for (const auto& row : sq::query_all(conn, "SELECT race_id, horse_id, prev_finish_pos FROM prev_resolution")) {
    prev[{std::get<std::string>(row[0]), std::get<std::string>(row[1])}] = row[2];
  }
  const std::string cutoff = trv::engine::add_months(trv::engine::db_left_edge(conn), 12);
  std::vector<Runner> all = runners_;
  std::erase_if(runners_, [&](const Runner& r) { return r.date < cutoff; });
  expect_bins(payload_of(source, "prev_finish_pos"), "prev_finish_pos", [&](const Runner& r) -> std::optional<std::int64_t> {
    const auto it = prev.find({r.race_id, r.horse_id});
    if (it == prev.end()) return std::nullopt;
    const auto v = integer(it->second);
    if (!v || *v == 0) return std::nullopt;
    return v;
  });
  runners_ = all;

  // The category form: each sex code with its horses.
  const ordered_json sex = payload_of(source, "sex", true);
  ASSERT_EQ(sex["type"], "factor") << sex.dump();
  std::map<std::string, std::int64_t> want;
  for (const Runner& r : runners_) {
    if (const auto* s = std::get_if<std::string>(&r.sex)) ++want[*s];
    if (const auto* i = std::get_if<std::int64_t>(&r.sex)) ++want[std::to_string(*i)];
  }
  std::map<std::string, std::int64_t> got;
  for (const auto& c : sex["payload"]["cats"]) {
    if (c["n"].get<std::int64_t>() > 0) got[c["code"].get<std::string>()] = c["n"];
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(source.counters().built, 1);
}

// The favourite first: each runner's rank by final win odds among the
// runners of its race with such odds, ties sharing the better rank.
TEST_F(FactorSample, WithinRaceRanksAgreeWithTheDatabase) {
  bridge::FactorStatsSource source{bridge::SourceLinks{events_.push(), bridge::JobLock::make()}};
  sq::Connection conn = trv::engine::open_snapshot_ro(db_);
  std::map<std::pair<std::string, std::int64_t>, std::int64_t> rank;
  for (const auto& row : sq::query_all(conn, "SELECT race_id, CAST(combo AS INTEGER), RANK() OVER "
                                             "(PARTITION BY race_id ORDER BY odds_low_x10) FROM odds_final "
                                             "WHERE bet_type = 1 AND status = 'ok' AND race_id BETWEEN "
                                             "'2024' AND '2025'")) {
    rank[{std::get<std::string>(row[0]), std::get<std::int64_t>(row[1])}] = std::get<std::int64_t>(row[2]);
  }
  bridge::FactorRequest request = request_for("tansho_odds_x10");
  trv::testing::set_transform(request, {{"kind", "rank"}, {"order", "asc"}});
  request.key = "ranked";
  const ordered_json got = answer_of(source, request);
  ASSERT_EQ(got["type"], "factor") << got.dump();
  expect_bins(got, "rank", *factor::bins_for(std::string(factor::TRANSFORM_ROW_PREFIX) + "rank"),
              [&](const Runner& r) -> std::optional<std::int64_t> { return rank.at({r.race_id, r.umaban}); });
  EXPECT_EQ(got["payload"]["title"], "tansho_odds_x10（レース内順位）の値ごとの成績");
}

// An imported index column counted against its CSV's values; then the
// index taken off the registry, and its file gone: each its reason, never
// the numbers of the index read before.
TEST_F(FactorSample, AnIndexColumnAgreesWithItsFileAndARemovedOneIsUnavailable) {
  bridge::FactorStatsSource source{bridge::SourceLinks{events_.push(), bridge::JobLock::make()}};
  // Every fifth runner has no value; the others one of ten levels.
  const fs::path csv = folder_.path() / "ratings.csv";
  {
    std::ofstream out(csv, std::ios::binary);
    for (const Runner& r : runners_) {
      if (r.umaban % 5 == 0) continue;
      out << r.race_id << (r.umaban < 10 ? "0" : "") << r.umaban << "," << (r.umaban * 7 + r.odds) % 10 << ".5\n";
    }
  }
  const json meta = {{"id", "index_x1000"}, {"name", "指数 1"}, {"direction", "larger_better"},
                     {"sentinel_values", json::array()}};
  std::map<std::pair<std::string, std::int64_t>, std::int64_t> value;
  std::vector<std::int64_t> values;
  for (const trv::engine::IndexRow& row : trv::engine::load_index_csv(csv, meta).rows) {
    value[{row.race_id, row.umaban}] = *row.value;
    values.push_back(*row.value);
  }
  json registered = meta;
  registered["csv_path"] = csv.string();
  bridge::FactorRequest request = request_for("index_x1000");
  request.index_files = {trv::testing::index_file(registered)};
  request.index_key = "ratings 1";
  expect_bins(answer_of(source, request), "index_x1000", factor::index_bins("index_x1000", values),
              [&](const Runner& r) -> std::optional<std::int64_t> {
                const auto it = value.find({r.race_id, r.umaban});
                if (it == value.end()) return std::nullopt;
                return it->second;
              });

  // Off the registry: the editor sends the row without a file.
  request.index_files = {trv::testing::index_file({{"id", "index_x1000"}, {"csv_path", ""}})};
  request.index_key = "ratings 2";
  ordered_json got = answer_of(source, request);
  EXPECT_EQ(got["type"], "factor_error") << got.dump();
  EXPECT_EQ(got["reason"], "index_unreadable");
  EXPECT_NE(got["text"].get<std::string>().find("INDEX_NOT_REGISTERED"), std::string::npos) << got.dump();
  // Registered, its file removed.
  fs::remove(csv);
  request.index_files = {trv::testing::index_file(registered)};
  request.index_key = "ratings 3";
  got = answer_of(source, request);
  EXPECT_EQ(got["type"], "factor_error") << got.dump();
  EXPECT_EQ(got["reason"], "index_unreadable");
  EXPECT_NE(got["text"].get<std::string>().find("UI_INDEX_CSV_UNREADABLE"), std::string::npos) << got.dump();
}

// The last workout of each runner of 2024 on one course under the default
// parameters (within 5 days before the race, last furlong 0.1 to 13.5 s; the
// fastest, then the latest, then centre 0, 1, others), by a window over the
// workouts rather than the views' lookup per runner.
std::map<std::pair<std::string, std::string>, sq::Value> last_workouts(const fs::path& db, const std::string& table,
                                                                      const std::string& column) {
  sq::Connection conn = trv::engine::open_snapshot_ro(db);
  std::map<std::pair<std::string, std::string>, sq::Value> out;
  const std::string sql =
      "SELECT race_id, horse_id, v FROM (SELECT e.race_id, e.horse_id, CAST(w." + column + " AS INTEGER) AS v, "
      "ROW_NUMBER() OVER (PARTITION BY e.race_id, e.horse_id ORDER BY CAST(w.lap1 AS INTEGER), w.date DESC, "
      "w.chokyo_time DESC, CASE w.tresen WHEN '0' THEN 0 WHEN '1' THEN 1 ELSE 2 END, w.tresen, w.rowid) AS k "
      "FROM entries e JOIN races r ON r.race_id = e.race_id JOIN " + table + " w ON w.horse_id = e.horse_id "
      "AND w.date BETWEEN date(r.date, '-5 days') AND date(r.date, '-1 days') "
      "AND CAST(w.lap1 AS INTEGER) BETWEEN 1 AND 135 "
      "WHERE r.date BETWEEN '2024-01-01' AND '2024-12-31' AND e.horse_id <> '0000000000') WHERE k = 1";
  for (const auto& row : sq::query_all(conn, sql)) out[{std::get<std::string>(row[0]), std::get<std::string>(row[1])}] = row[2];
  return out;
}

// Non-default parameters on both courses: the workout cache holds every row
// of the views they make, value for value and kind for kind.
TEST_F(FactorSample, TheWorkoutCacheHoldsTheRowsOfTheViews) {
  bridge::FactorStatsSource source{bridge::SourceLinks{events_.push(), bridge::JobLock::make()}};
  const trv::engine::TrainingParams params{{7, 140}, {4, 130}};
  ASSERT_TRUE(source.schedule_build(db_, params));
  for (int i = 0; i < 3000 && source.counters().trn_stages == 0; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(source.last_trn(), "built");
  sq::Connection conn = trv::engine::open_snapshot_ro(db_);
  trv::engine::create_condition_views(conn, params);
  conn.prepare("ATTACH DATABASE ? AS c")
      .bind(1, sq::file_uri(bridge::trn_cache_path(folder_.path() / "master" / "trv_master.db"),
                            sq::OpenMode::ReadOnlyImmutable))
      .run();
  for (const std::string table : {"training_hanro_last", "training_wood_last"}) {
    const auto views = sq::query_all(conn, "SELECT * FROM temp." + table + " ORDER BY race_id, horse_id");
    const auto cached = sq::query_all(conn, "SELECT * FROM c." + table + " ORDER BY race_id, horse_id");
    EXPECT_GT(views.size(), 1000u) << table;
    EXPECT_TRUE(views == cached) << table << ": " << views.size() << " rows, " << cached.size() << " cached";
  }
}

// A workout column read from the views (no workout cache yet), from the
// workout cache, and with the other conditions (a workout column of the
// other course) applied through the swap: each time the counts of the
// workouts chosen here.
TEST_F(FactorSample, AWorkoutColumnCountsTheSameFromTheViewsTheCacheAndTheSwap) {
  bridge::FactorStatsSource source{bridge::SourceLinks{events_.push(), bridge::JobLock::make()}};
  // The performance cache alone first: no workout parameters, no workout cache.
  ASSERT_TRUE(source.schedule_build());
  for (int i = 0; i < 3000 && source.last_build().empty(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(source.last_build(), "built");
  EXPECT_EQ(source.counters().trn_stages, 0);

  const std::string col = "training_wood_haron3_x10";
  const auto wood = last_workouts(db_, "training_wood", "haron3");
  const auto hanro = last_workouts(db_, "training_hanro", "lap1");
  const auto value_in = [](const std::map<std::pair<std::string, std::string>, sq::Value>& of, const Runner& r) {
    const auto it = of.find({r.race_id, r.horse_id});
    std::optional<std::int64_t> v = it == of.end() ? std::nullopt : integer(it->second);
    return v && *v != 0 && *v != 999 ? v : std::nullopt;
  };
  const auto wood_value = [&](const Runner& r) { return value_in(wood, r); };
  bridge::FactorRequest request = request_for(col);
  request.training = trv::engine::TrainingParams{};

  const ordered_json from_views = answer_of(source, request);
  {
    SCOPED_TRACE("views");
    expect_bins(from_views, col, wood_value);
  }
  EXPECT_EQ(source.counters().trn_view_reads, 1);
  // The views read, the workout cache is made behind them.
  for (int i = 0; i < 3000 && source.counters().trn_stages == 0; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(source.last_trn(), "built");

  request.key += " from the cache";
  const ordered_json from_cache = answer_of(source, request);
  {
    SCOPED_TRACE("cache");
    expect_bins(from_cache, col, wood_value);
  }
  EXPECT_EQ(source.counters().trn_cache_reads, 1);
  EXPECT_EQ(from_cache["payload"]["bins"], from_views["payload"]["bins"]);

  // Only the runners whose last hill workout took 11.0 to 13.0 s.
  const json race_tree = {
      {"op", "and"},
      {"items",
       {{{"col", "date"}, {"cmp", "between"}, {"lo", "2024-01-01"}, {"hi", "2024-12-31"}},
        {{"col", "distance"}, {"cmp", "between"}, {"lo", 1200}, {"hi", 1800}}}}};
  const json filter_tree = {
      {"op", "and"}, {"items", {{{"col", "training_hanro_lap1_x10"}, {"cmp", "between"}, {"lo", 110}, {"hi", 130}}}}};
  request.key += " with the hill";
  request.others.judged = {"applied", 1, "", false};
  request.others.apply = true;
  request.others.rule =
      json{{"rule_format", trv::engine::RULE_FORMAT}, {"elements", factor::judge_elements(race_tree, filter_tree)}};
  request.others.reads_workouts = true;
  const ordered_json swapped = answer_of(source, request);
  EXPECT_EQ(source.counters().trn_swaps, 1);
  EXPECT_EQ(swapped["payload"]["others"]["state"], "applied") << swapped["payload"]["others"].dump();
  std::vector<Runner> all = runners_;
  std::erase_if(runners_, [&](const Runner& r) {
    const std::optional<std::int64_t> v = value_in(hanro, r);
    return !v || *v < 110 || *v > 130;
  });
  ASSERT_GT(runners_.size(), 100u);
  {
    SCOPED_TRACE("swap");
    expect_bins(swapped, col, wood_value);
  }
  runners_ = all;
}

}  // namespace
