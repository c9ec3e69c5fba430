// The index check before a run: its note, refusals in order, keys missing
// over the period, the attached direction, and dynamic catalogue rows.
#include <filesystem>

#include <gtest/gtest.h>

#include "common/sqlite.hpp"
#include "engine/catalog/column_meta.hpp"
#include "engine/index/index_attach.hpp"
#include "engine/rules/rule_compiler.hpp"
#include "jvlink/schema.hpp"

namespace trv::engine {
namespace {

using common::json;
using common::sqlite::Connection;
using common::sqlite::OpenMode;

// Races of 2024-01-06 and 2024-01-07 at Nakayama, 12 each.
std::string two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }
// Two digits each for day, day - 5 and number keep the id at 16 characters: race(6, 1) is
// "2024010606010101" and race(7, 12) is "2024010706010212". Days below 5 would put a minus sign
// into the id.
std::string race(int day, int number) { return "202401" + two(day) + "0601" + two(day - 5) + two(number); }

// Win bets on the top 3 horses by a score table on `col`.
json rule_on(const std::string& col) {
  // One band gives 1 point from 0 to 100000 and anything else gets 0. Only the column name varies,
  // so whether a rule uses an index depends on `col` alone.
  return {{"rule_format", 1},
          {"elements",
           {{"score",
             {{"tables", json::array({{{"col", col},
                                       {"bands", json::array({{{"lo", 0}, {"hi", 100000}, {"points", 1}}})},
                                       {"else_points", 0}}})}}},
            {"rank", {{"form", "top_n"}, {"key", {{"kind", "score"}}}, {"n_top", 3}}},
            {"construction", {{"bet_type", "tansho"}, {"construction", "point"}, {"U", 5}}},
            {"allocation", {{"mode", "equal"}, {"B", 1000}}}}}};
}

// The name is part of what the digest covers: RefusalsInOrder changes it alone and expects a
// mismatch.
json meta(const std::string& id, const std::string& name = "速度") {
  return {{"id", id}, {"name", name}, {"direction", "larger_better"}, {"sentinel_values", json::array({"-9999"})}};
}

// Two horses per race: the key is the race id plus a two-digit horse number, as in
// "202401060601010101,1.5". The second horse carries -9999, the sentinel declared by `meta`.
std::string rows_for(const std::vector<std::string>& races) {
  std::string csv;
  for (const std::string& r : races) csv += r + "01,1.5\n" + r + "02,-9999\n";
  return csv;
}

// Gives each test its own database of 24 races and a connection to attach imports to. The database
// file is read-only there; what an import attaches lives in the connection's temp schema, which
// stays writable.
class PreflightTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One folder per test: ctest runs the tests as parallel processes.
    const auto dir = std::filesystem::path(TRV_BINARY_DIR) / "index_preflight_test" /
                     ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // A rerun would otherwise find the race.db of the earlier run, with its races already in it.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto path = dir / "race.db";
    jvlink::create_new_db(path);
    {
      // The inner block closes the writing connection before the file is opened as immutable.
      // SQLite takes no locks and looks for no changes on an immutable file, so no writer may
      // still be at work on it.
      Connection rw(path, OpenMode::ReadWrite);
      for (int day : {6, 7}) {
        for (int n = 1; n <= 12; ++n) {
          // The date is built with a fixed "0" before the day, so the loop can hold only one-digit
          // days.
          rw.prepare("INSERT INTO races (race_id, date) VALUES (?1, ?2)")
              .bind_all(race(day, n), "2024-01-0" + std::to_string(day))
              .run();
        }
      }
    }
    // Read-only and immutable, as the runner opens the master database.
    conn_ = Connection(path, OpenMode::ReadOnlyImmutable);
    for (const auto& row : common::sqlite::query_all(conn_, "SELECT race_id FROM races ORDER BY race_id")) {
      race_ids_.push_back(std::get<std::string>(row[0]));
    }
  }

  // Compiles `rule_on(col)` with the metas of the given imports.
  CompiledRule compiled(const std::string& col, const std::vector<ImportedIndex>& imports) {
    // Metas and column names come from the same imports, so the digest recorded in the rule
    // belongs to exactly these imports. With no imports the plain catalogue is used.
    std::vector<IndexMeta> metas;
    std::vector<std::string> cols;
    for (const ImportedIndex& ix : imports) {
      metas.push_back(ix.index_meta());
      cols.push_back(ix.col());
    }
    const ColumnMeta catalogue = load(extra_rows_for(cols));
    return compile_rule(rule_on(col), CompileContext(metas), &catalogue);
  }

  Connection conn_;
  // All 24 race ids in ascending order, passed to `preflight` as the races of a run.
  std::vector<std::string> race_ids_;
};

// Gives the refusal as "IDENTIFIER: detail", or "accepted" if nothing is thrown, so a case that
// wrongly passes shows up as a text difference. Any other exception type escapes and fails the
// test.
std::string identifier_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const IndexImportError& e) {
    return e.identifier() + ": " + e.detail();
  }
  return "accepted";
}

TEST_F(PreflightTest, NoteOverAttachedImport) {
  const ImportedIndex ix = import_index_bytes(rows_for({race(6, 1), race(7, 12)}), "speed.csv", meta("index_x1000"));
  ExternalIndexProvider p = ix.attach(conn_);
  const CompiledRule rule = compiled("index_x1000", {ix});
  // The rule compiled with the import's meta records the digest the
  // attached import shows at run time.
  ASSERT_TRUE(rule.index_meta_digest);
  EXPECT_EQ(*rule.index_meta_digest, p.digest_for({"index_x1000"}));
  EXPECT_EQ(index_columns_of(rule), std::vector<std::string>{"index_x1000"});
  EXPECT_TRUE(uses_index(rule));

  // The last three fields stay null, not zero, as long as neither races nor dates are given.
  const json expected_base = {
      {"indices", json::array({{{"col", "index_x1000"}, {"name", "速度"}, {"direction", "larger_better"}}})},
      {"sentinel_values", json::array({"-9999"})},
      {"meta_digest", p.digest_for({"index_x1000"})},
      {"declared_period", json::array({"2024-01-06", "2024-01-07"})},
      {"race_date_range", nullptr},
      {"n_races", nullptr},
      {"n_races_covered", nullptr}};
  EXPECT_EQ(preflight(rule, &p, "2024-01-06", "2024-01-07"), expected_base);

  json expected = expected_base;
  expected["race_date_range"] = json::array({"2024-01-06", "2024-01-07"});
  // Two days of 12 races make 24; the import has rows for the first race of the 6th and the last
  // of the 7th, hence 2 covered. Partial coverage is accepted.
  expected["n_races"] = 24;
  expected["n_races_covered"] = 2;
  EXPECT_EQ(preflight(rule, &p, "2024-01-06", "2024-01-07", race_ids_), expected);

  // Dates alone give the range and the count, no coverage.
  json by_dates = expected_base;
  // With a single date both ends of the range are that date.
  by_dates["race_date_range"] = json::array({"2024-01-06", "2024-01-06"});
  by_dates["n_races"] = 1;
  EXPECT_EQ(preflight(rule, &p, "2024-01-06", "2024-01-07", std::nullopt, std::vector<std::string>{"2024-01-06"}),
            by_dates);
}

TEST_F(PreflightTest, RefusalsInOrder) {
  const ImportedIndex ix = import_index_bytes(rows_for({race(6, 1)}), "speed.csv", meta("index_x1000"));
  const ImportedIndex other = import_index_bytes(rows_for({race(6, 1)}), "other.csv", meta("index_2"));
  const CompiledRule rule = compiled("index_x1000", {ix});

  // A rule without index columns is not checked at all.
  const CompiledRule plain = compiled("distance", {});
  // A null provider and absent dates are each refused below for an index rule; here they pass.
  EXPECT_EQ(preflight(plain, nullptr, std::nullopt, std::nullopt), std::nullopt);
  EXPECT_FALSE(uses_index(plain));

  EXPECT_EQ(identifier_of([&] { preflight(rule, nullptr, "2024-01-06", "2024-01-07"); }),
            "INDEX_PROVIDER_MISSING: 指数使用ルールなのに取込が接続されていない（02_§9-4）");

  // This provider holds index_2 only, while the rule asks for index_x1000.
  ExternalIndexProvider only_other = other.attach(conn_);
  EXPECT_EQ(identifier_of([&] { preflight(rule, &only_other, "2024-01-06", "2024-01-07"); }),
            "INDEX_NOT_REGISTERED: このルールが使う指数が登録されていない（名称＝index_x1000）");

  // The same column imported with another meta than the rule was compiled with.
  const ImportedIndex renamed = import_index_bytes(rows_for({race(6, 1)}), "speed.csv", meta("index_x1000", "別名"));
  // The attaches share one connection. Each provider is used only before the next attach, so no
  // case depends on an earlier one staying valid.
  ExternalIndexProvider p_renamed = renamed.attach(conn_);
  // Only the name differs, yet the digests do; the message shows the first 12 characters of each.
  EXPECT_EQ(identifier_of([&] { preflight(rule, &p_renamed, "2024-01-06", "2024-01-07"); }),
            "INDEX_META_MISMATCH: コンパイル時メタ" + rule.index_meta_digest->substr(0, 12) + " != 実行時の取込メタ" +
                p_renamed.digest_for({"index_x1000"}).substr(0, 12) + "（別の指数で組んだルールを走らせている）");

  ExternalIndexProvider p = ix.attach(conn_);
  // As raw text "2024/01/06" would sort after every "2024-" date, because '/' comes after '-'.
  EXPECT_EQ(identifier_of([&] { preflight(rule, &p, "2024/01/06", "2024-01-07"); }),
            "INDEX_META_DATE_FORMAT: backtest_start='2024/01/06'（'YYYY-MM-DD'のみ＝生の文字列比較へ流さない）");
  EXPECT_EQ(identifier_of([&] { preflight(rule, &p, "2024-01-06", std::nullopt); }),
            "INDEX_META_DATE_FORMAT: backtest_end=None（'YYYY-MM-DD'のみ＝生の文字列比較へ流さない）");
  EXPECT_EQ(identifier_of([&] { preflight(rule, &p, "2024-01-07", "2024-01-06"); }),
            "INDEX_META_PERIOD_ORDER: 対象期間の前後が逆: [2024-01-07,2024-01-06]");
  // Without zero padding "2024-1-6" would compare as later than "2024-01-07".
  EXPECT_EQ(identifier_of([&] {
              preflight(rule, &p, "2024-01-06", "2024-01-07", std::nullopt, std::vector<std::string>{"2024-1-6"});
            }),
            "INDEX_META_DATE_FORMAT: レース日付が'YYYY-MM-DD'でない: '2024-1-6'");
  // Sixteen full-width digits: the right number of characters, but 48 bytes in UTF-8 and none of
  // them ASCII.
  EXPECT_EQ(identifier_of([&] {
              preflight(rule, &p, "2024-01-06", "2024-01-07", std::vector<std::string>{"２０２４０１０６０６０１０１０１"});
            }),
            "INDEX_RACE_ID_FORMAT: race_id='２０２４０１０６０６０１０１０１'（16桁のASCII数字のみ）");
  // The races of the run reach past the declared end.
  EXPECT_EQ(identifier_of([&] { preflight(rule, &p, "2024-01-06", "2024-01-06", race_ids_); }),
            "INDEX_PERIOD_NOT_DECLARED: 実対象レースの日付範囲[2024-01-06,2024-01-07]が申告period[2024-01-06,"
            "2024-01-06]の外（申告は実体を代表していない）");
}

TEST_F(PreflightTest, KeysMissingEveryRaceOfThePeriod) {
  // A CSV of another meeting: its keys miss every race of the run.
  const ImportedIndex foreign =
      import_index_bytes(rows_for({"2023122809050801", "2023122809050802"}), "speed.csv", meta("index_x1000"));
  ExternalIndexProvider p = foreign.attach(conn_);
  // Compiling with the foreign import's own meta keeps the digests equal, so the check gets as far
  // as the keys. None of the 24 races is found, which is refused, unlike the 2 of 24 in the note
  // test.
  const CompiledRule rule = compiled("index_x1000", {foreign});
  EXPECT_EQ(identifier_of([&] { preflight(rule, &p, "2024-01-06", "2024-01-07", race_ids_); }),
            "INDEX_KEY_NO_OVERLAP: 取込index_x1000のキーが実対象24レースと1件も交差しない（キー形式違い・"
            "別開催のCSVの疑い＝全馬評価不能で完走する絵を止める）");
}

TEST_F(PreflightTest, AttachedDirectionIsCheckedAgain) {
  const ImportedIndex ix = import_index_bytes(rows_for({race(6, 1)}), "speed.csv", meta("index_x1000"));
  // The returned provider is dropped; the attached tables stay in the connection for the next two
  // steps.
  ix.attach(conn_);
  // The rule is still compiled with "larger_better", but the expected refusal names the direction,
  // not a digest mismatch. The new provider is made after this change.
  conn_.exec("UPDATE temp.external_index_meta SET direction = 'up'");
  ExternalIndexProvider p(conn_);
  EXPECT_EQ(identifier_of([&] { preflight(compiled("index_x1000", {ix}), &p, "2024-01-06", "2024-01-07"); }),
            "INDEX_DIRECTION_UNREGISTERED: 取込メタの向きが未宣言/未知: 'up'（列=index_x1000）");
}

TEST(IndexCatalogueRows, DynamicRowsJoinTheCatalogue) {
  const ColumnMetaMapping row = column_meta_row("index_2");
  EXPECT_EQ(row.size(), 14u);
  EXPECT_EQ(row.at("logical_name"), "index_2");
  EXPECT_EQ(row.at("unit_scale"), "x1000整数（Decimal ROUND_HALF_UP）");
  // "index_x1000" and the empty name add no row, which leaves index_2 and index_3.
  EXPECT_EQ(extra_rows_for({"index_x1000", "", "index_2", "index_3"}).size(), 2u);
  const ColumnMeta base = load();
  const ColumnMeta with = load(extra_rows_for({"index_2", "index_3"}));
  // Dynamic rows add to the row count but leave the catalogue's version as it was.
  EXPECT_EQ(with.version(), base.version());
  EXPECT_EQ(with.rows().size(), base.rows().size() + 2);
  // Asserted, because the next line dereferences the pointer.
  ASSERT_NE(with.by_logical("index_3"), nullptr);
  EXPECT_TRUE(with.by_logical("index_3")->dynamic);
  // Only the system's own column forms become catalogue rows.
  EXPECT_THROW(column_meta_row("index_2 OR 1"), IndexImportError);
  EXPECT_THROW(column_meta_row("rating"), IndexImportError);
}

}  // namespace
}  // namespace trv::engine
