// The column catalogue: table shape and order, its version, the resolve gate,
// dynamic rows and broken tables.
#include "engine/catalog/column_meta.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/hash.hpp"

namespace trv::engine {

using common::json;

namespace {

using common::ValueError;

// The catalogue columns in the order every table and choice list follows.
std::vector<std::string> expected_catalogue_order() {
  // The list adds up to 64 names: 29 here, 18 from the first loop, popularity_at_sale, and 16
  // training columns.
  std::vector<std::string> names = {
      "date", "course_code", "grade", "distance", "track_code", "waku", "umaban", "sex", "horse_weight",
      "class_code", "baba_code", "track_kind", "weight_carried_x10", "age", "prev_gap_days", "prev_finish_pos",
      "prev_popularity", "prev_distance", "prev_course_code", "is_stable_change_first", "headcount_at_sale",
      "tansho_odds_x10", "fukusho_odds_low_x10", "index_x1000", "prev_n3_avg_finish_x10",
      "prev_n5_avg_finish_x10", "prev_n5_win_rate_bp", "prev_n5_place_rate_bp", "prev_n5_starts"};
  for (const char* g : {"course", "distband", "trackkind", "career", "jockey", "trainer"}) {
    // The suffix runs fastest: prev_course_starts, prev_course_win_rate_bp,
    // prev_course_place_rate_bp, then prev_distband_starts and so on.
    for (const char* s : {"_starts", "_win_rate_bp", "_place_rate_bp"}) names.push_back(std::string("prev_") + g + s);
  }
  names.push_back("popularity_at_sale");
  for (const char* t : {"hanro", "wood"}) {
    for (const char* p : {"tresen", "haron4_x10", "lap4_x10", "haron3_x10", "lap3_x10", "haron2_x10", "lap2_x10",
                          "lap1_x10"}) {
      names.push_back(std::string("training_") + t + "_" + p);
    }
  }
  return names;
}

// A complete, valid dynamic row with all 14 keys, in which only the column and its logical name
// depend on the argument. Tests that need a bad row start from this one and change a key or two,
// so the refusal can come only from that change.
ColumnMetaMapping index_row(const std::string& name) {
  return {{"source_kind", "external"}, {"table", "external"},   {"column", name},
          {"logical_name", name},      {"col_type", "numeric"}, {"unit_scale", "x1000整数"},
          {"asof_class", "external_index"}, {"asof_note", ""},  {"direction", "user_declared_required"},
          {"sentinel_values", ""},     {"null_meaning", "missing"}, {"ordinal_map", ""},
          {"catalog", "yes"},          {"note", "指数"}};
}

// Runs f and turns the outcome into text: the bare identifier for a rule refusal, the whole
// message for a plain value failure, "ok" if nothing was thrown. The rule handler stands first, so
// an error that is both kinds reports its identifier.
std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const RuleReject& e) {
    return e.identifier();
  } catch (const ValueError& e) {
    return e.what();
  }
  return "ok";
}

TEST(ColumnMeta, StaticTableShapeAndOrder) {
  const ColumnMeta meta = load();
  ASSERT_EQ(meta.rows().size(), 160u);
  std::size_t races = 0, entries = 0, post_race = 0;
  for (const auto& row : meta.rows()) {
    // Each comparison adds 1 when true and 0 when false.
    races += row.table == "races";
    entries += row.table == "entries";
    post_race += row.asof_class == "post_race";
    EXPECT_TRUE(row.ordinal_map.empty()) << row.logical_name;
    EXPECT_FALSE(row.dynamic);
  }
  // 55 races rows and 47 entries rows fill positions 0 to 101, which is why position 102 below is
  // the first row of the remaining groups.
  EXPECT_EQ(races, 55u);
  EXPECT_EQ(entries, 47u);
  EXPECT_EQ(post_race, 26u);
  // Groups in table order: races, then entries, then the rest.
  EXPECT_EQ(meta.rows()[54].table, "races");
  EXPECT_EQ(meta.rows()[55].table, "entries");
  EXPECT_EQ(meta.rows()[102].table, "derived");

  std::vector<std::string> catalogue;
  for (const ColumnMetaRow* row : meta.catalog_rows()) {
    catalogue.push_back(row->logical_name);
    // A null grade is a value in its own right, a race without a grade. In the other catalogue
    // columns null means the data is missing.
    EXPECT_EQ(row->null_meaning, row->logical_name == "grade" ? "value:一般競走（平場）＝コード表2003のスペース値" : "missing");
  }
  EXPECT_EQ(catalogue, expected_catalogue_order());

  // The sentinel cell is split into a set of strings, not numbers.
  EXPECT_EQ(meta.by_logical("umaban")->sentinel_set, (std::set<std::string>{"0", "99"}));
  EXPECT_EQ(meta.by_logical("tansho_odds_x10")->direction, "smaller_better_default_invertible");
  EXPECT_EQ(meta.by_logical("baba_code")->asof_note, "race_time_value");
  // entries.race_id carries its table in the logical name, and the physical lookup finds it by
  // table and column.
  EXPECT_EQ(meta.by_physical("entries", "race_id")->logical_name, "entries.race_id");
  EXPECT_EQ(meta.by_logical("index_x1000")->unit_scale, "x1000整数（Decimal ROUND_HALF_UP）");
}

TEST(ColumnMeta, VersionCoversStaticRowsOnly) {
  const ColumnMeta a = load();
  // The extra row joins the catalogue and is marked dynamic, yet must leave the version as it was.
  // Otherwise adding a user's index would change the version of the fixed table.
  const ColumnMeta b = load({index_row("index_2")});
  // 64 lowercase hex digits, the length of a SHA-256 digest.
  ASSERT_EQ(a.version().size(), 64u);
  EXPECT_EQ(a.version().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(a.version(), load().version());
  EXPECT_EQ(a.version(), b.version());
  EXPECT_EQ(b.catalog_rows().size(), a.catalog_rows().size() + 1);
  EXPECT_TRUE(b.by_logical("index_2")->dynamic);

  // Tab-joined cells, one line feed per row; any changed cell changes it.
  std::string text;
  // Rebuilds the hashed text by hand. The tab goes between cells only, and every row ends in a
  // line feed, the last one included. Changing separators or cell order changes the version.
  for (const auto& row : a.rows()) {
    const auto cells = row.cells();
    for (std::size_t i = 0; i < cells.size(); ++i) text += (i ? "\t" : "") + cells[i];
    text += "\n";
  }
  EXPECT_EQ(a.version(), common::sha256_hex(text));
  FixedTable edited = column_meta_table();
  // Cell 13 is the note, the last of the 14. Even an edit to this free text has to give a new
  // version.
  edited.rows[0][13] += "。";
  EXPECT_NE(load_column_meta_from([&] { return edited; }).version(), a.version());
}

// Which columns may be named in which part of a rule. An empty direction means the rule did not
// state one.
TEST(ColumnMeta, ResolveGate) {
  const ColumnMeta meta = load();
  struct Case {
    const char* name;
    const char* element;
    std::optional<std::string> direction;
    const char* expected;
  };
  // finish_pos is reported as post-race and not as unregistered, so that check comes before the
  // catalogue check. Headcount is allowed in race_cond alone, while odds and the index are barred
  // from it. As a rank key, prev_finish_pos needs a stated direction, odds and the index do not,
  // and sex is refused even with one.
  const Case cases[] = {
      {"finish_pos", "filter", {}, "REJECT_POSTRACE_COLUMN"},
      {"going", "race_cond", {}, "REJECT_UNREGISTERED_COLUMN"},
      {"no_such_column", "filter", {}, "REJECT_UNREGISTERED_COLUMN"},
      {"baba_code", "race_cond", {}, "ok"},
      {"headcount_at_sale", "filter", {}, "REJECT_HEADCOUNT_SCOPE"},
      {"headcount_at_sale", "race_cond", {}, "ok"},
      {"tansho_odds_x10", "race_cond", {}, "REJECT_ASOF_SCOPE"},
      {"index_x1000", "race_cond", {}, "REJECT_ASOF_SCOPE"},
      {"prev_finish_pos", "rank_key", {}, "REJECT_DIRECTION_UNREGISTERED"},
      {"prev_finish_pos", "rank_key", "smaller_better", "ok"},
      {"sex", "rank_key", "larger_better", "REJECT_DIRECTION_UNREGISTERED"},
      {"tansho_odds_x10", "rank_key", {}, "ok"},
      {"index_x1000", "rank_key", {}, "ok"},
      {"distance", "rank_key", "larger_better", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of([&] { meta.resolve(c.name, c.element, c.direction); }), c.expected)
        << c.name << " in " << c.element;
  }
  // An unknown element kind is not a rule refusal, so failure_of returns the full message here and
  // not an identifier.
  EXPECT_EQ(failure_of([&] { meta.resolve("date", "horse"); }), "unknown element kind: horse");
  // The name is JSON and may hold any type. A number is refused like an unknown column and raises
  // no type error.
  EXPECT_EQ(failure_of([&] { meta.resolve(json(5), "filter"); }), "REJECT_UNREGISTERED_COLUMN");
}

TEST(ColumnMeta, ResolveDetails) {
  const ColumnMeta meta = load();
  // Returns the full refusal text where failure_of gives just the identifier. Only RuleReject is
  // caught, so any other exception fails the test.
  auto detail = [&](const json& name, const char* element, std::optional<std::string> dir = {}) {
    try {
      meta.resolve(name, element, dir);
    } catch (const RuleReject& e) {
      return std::string(e.what());
    }
    return std::string("ok");
  };
  EXPECT_EQ(detail("going", "race_cond"),
            "REJECT_UNREGISTERED_COLUMN: 初版カタログ外の列: 'going'（catalog=no・asof=pre_race）");
  // A JSON null is printed as None in the message.
  EXPECT_EQ(detail(nullptr, "filter"), "REJECT_UNREGISTERED_COLUMN: column_metaに無い列: None");
  EXPECT_EQ(detail("finish_pos", "filter"), "REJECT_POSTRACE_COLUMN: post_race列の名指し: 'finish_pos'");
  EXPECT_EQ(detail("headcount_at_sale", "score"),
            "REJECT_HEADCOUNT_SCOPE: 発売時頭数は①レース条件専用（element=score）＝03_§2.2");
  EXPECT_EQ(detail("tansho_odds_x10", "race_cond"),
            "REJECT_ASOF_SCOPE: 'tansho_odds_x10'（asof_odds）はelement=race_condで使用不可");
  // Two different reasons share one identifier. A not_rankable column is refused whatever
  // direction is given, whereas a neutral one such as age below is refused only until the rule
  // states a direction.
  EXPECT_EQ(detail("sex", "rank_key", "larger_better"),
            "REJECT_DIRECTION_UNREGISTERED: ④キーに使えない列: 'sex'（向き定義表='not_rankable'＝カテゴリ/bool/date列は不可・06_§11.16.4）");
  EXPECT_EQ(detail("age", "rank_key"),
            "REJECT_DIRECTION_UNREGISTERED: ④キーに向きの明示焼き込みが無い: 'age'（向き定義表='neutral'・06_§11.16.4＝rank.key.directionが必要）");
  // A dynamic index column carries its own direction, so it is not in the direction table.
  const ColumnMeta with_index = load({index_row("index_7")});
  EXPECT_EQ(with_index.resolve("index_7", "rank_key").logical_name, "index_7");
}

TEST(ColumnMeta, DynamicRowConflicts) {
  // The two rows clash in both the column pair and the logical name, and the pair is what gets
  // reported.
  EXPECT_EQ(failure_of([] { load({index_row("index_2"), index_row("index_2")}); }),
            "INDEX_ID_CONFLICT: (table,column)重複: ('external', 'index_2')");
  // The column stays index_3, so the pair is unique and only the logical name collides with the
  // static date row.
  auto renamed = index_row("index_3");
  renamed["logical_name"] = "date";
  EXPECT_EQ(failure_of([&] { load({renamed}); }), "INDEX_ID_CONFLICT: logical_name重複: date");
  auto odd = index_row("index_4");
  // One key removed and one added keeps the count at 14, so the check has to compare key names.
  // Row numbers run on from the static table: a header and 160 rows take 1 to 161, making the
  // first dynamic row 162.
  odd.erase("note");
  odd["extra"] = "x";
  EXPECT_EQ(failure_of([&] { load({odd}); }),
            "COLUMN_META_ROW_ARITY: キー集合の不一致 余分=['extra'] 不足=['note']（行162）");
  auto bad_type = index_row("index_5");
  bad_type["col_type"] = "text";
  EXPECT_EQ(failure_of([&] { load({bad_type}); }),
            "catalog=yesに評価不能型: ('external', 'index_5')（text）");
}

TEST(ColumnMeta, BrokenTablesAreRefused) {
  struct Case {
    const char* what;
    // Damages a copy of the good table in place.
    std::function<void(FixedTable&)> edit;
    const char* message;
  };
  // Row numbers in messages count the header as 1, so rows[2] is reported as 4. A duplicate in the
  // static table has no INDEX_ID_CONFLICT prefix, unlike one from a dynamic row. The last two
  // cases use words that are valid in themselves, post_race and id, but not allowed on a
  // catalog=yes row such as date.
  const Case cases[] = {
      {"header", [](FixedTable& t) { t.fields[13] = "notes"; },
       "column_meta実表のヘッダ不一致: ['source_kind', 'table', 'column', 'logical_name', 'col_type', "
       "'unit_scale', 'asof_class', 'asof_note', 'direction', 'sentinel_values', 'null_meaning', "
       "'ordinal_map', 'catalog', 'notes']"},
      {"empty", [](FixedTable& t) { t.rows.clear(); }, "column_meta実表が空"},
      {"arity", [](FixedTable& t) { t.rows[2].pop_back(); }, "COLUMN_META_ROW_ARITY: セル数13（期待=14）（行4）"},
      {"duplicate pair", [](FixedTable& t) { t.rows[3][2] = "date"; t.rows[3][3] = "x"; },
       "(table,column)重複: ('races', 'date')"},
      {"duplicate name", [](FixedTable& t) { t.rows[3][3] = "date"; }, "logical_name重複: date"},
      {"source kind", [](FixedTable& t) { t.rows[1][0] = "file"; }, "source_kind不正: file at ('races', 'date')"},
      {"col type", [](FixedTable& t) { t.rows[1][4] = "time"; }, "col_type不正: time at ('races', 'date')"},
      {"asof", [](FixedTable& t) { t.rows[1][6] = "later"; }, "asof_class不正: later at ('races', 'date')"},
      {"catalog word", [](FixedTable& t) { t.rows[1][12] = "YES"; }, "catalog不正: YES at ('races', 'date')"},
      {"catalog asof", [](FixedTable& t) { t.rows[1][6] = "post_race"; },
       "catalog=yesにasof未確定列: ('races', 'date')（post_race）"},
      {"catalog type", [](FixedTable& t) { t.rows[1][4] = "id"; },
       "catalog=yesに評価不能型: ('races', 'date')（id）"},
  };
  for (const auto& c : cases) {
    // A fresh copy per case, so one edit cannot leak into the next.
    FixedTable table = column_meta_table();
    c.edit(table);
    EXPECT_EQ(failure_of([&] { load_column_meta_from([&] { return table; }); }), c.message) << c.what;
  }
  EXPECT_EQ(failure_of([] {
              // The loader gets its table by calling a function. When that call throws, the error
              // is turned into the loader's own message with the cause in brackets.
              load_column_meta_from([]() -> FixedTable { throw std::runtime_error("gone"); });
            }),
            "COLUMN_META_TABLE_MISSING: column_meta実表のデータモジュールが読めない（gone）");
}

}  // namespace
}  // namespace trv::engine
