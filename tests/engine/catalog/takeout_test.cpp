/*
 * Checks payout rate lookups, the version digest of the table and the refusal of damaged tables.
 * Tables reach load_from through a callable, so a test can pass an edited copy, or throw, and
 * leave the compiled table alone. The refusal cases start from base_rows, apply one edit each and
 * get the outcome back from refusal as a string. Messages are compared in full, so a change of
 * wording in the loader needs the same change here.
 */
#include "engine/catalog/takeout.hpp"

#include <gtest/gtest.h>

#include "common/hash.hpp"

namespace trv::engine::takeout {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// TakeoutError derives from ValueError, so it must be caught first; in the other order every table
// refusal would come back with the "plain: " prefix. A table that loads gives "accepted", which
// then shows up as a message mismatch.
std::string refusal(const Table& table) {
  try {
    load_from([&] { return table; });
  } catch (const TakeoutError& e) {
    return e.what();
  } catch (const common::ValueError& e) {
    return std::string("plain: ") + e.what();
  }
  return "accepted";
}

// One open row (empty to_date) per bet type. The edits address rows by position, so the order
// matters: rows[2] is umaren and the last row is wide. Messages number rows from 2, so a fault in
// rows[3] is reported as 行5.
Rows base_rows() {
  return {{"2014-06-07", "", "tansho", "8000", "a"},
          {"2014-06-07", "", "fukusho", "8000", "b"},
          {"2014-06-07", "", "umaren", "7750", "c"},
          {"2014-06-07", "", "wide", "7750", "d"}};
}

TEST(Takeout, CompiledTableLookups) {
  EXPECT_EQ(rate_for("2014-06-07", "umaren"), 7750);
  EXPECT_EQ(rate_for("2024-12-28", "tansho"), 8000);
  EXPECT_EQ(rate_for("2030-01-01", "wide"), 7750);
  EXPECT_EQ(load().rate_for("2020-05-05", "fukusho"), 8000);
  EXPECT_EQ(&load(), &load());

  // On lookup, an unlisted bet type gets the same refusal as a date before the first row; a table
  // row with an unlisted bet type has an identifier of its own.
  const std::vector<std::pair<std::pair<const char*, const char*>, const char*>> refused = {
      {{"2014-06-06", "tansho"},
       "TAKEOUT_NO_RATE: 該当行なし: date='2014-06-06' bet_type='tansho'（本表は2014-06-07以降のみ収載＝それ以前は非対応）"},
      {{"2020-02-30", "tansho"}, "TAKEOUT_DATE_INVALID: date_isoが暦として不成立: '2020-02-30'"},
      {{"2020/02/01", "tansho"}, "TAKEOUT_DATE_INVALID: date_isoがYYYY-MM-DD形式でない: '2020/02/01'"},
      {{"2020-02-01", "sanrentan"},
       "TAKEOUT_NO_RATE: 該当行なし: date='2020-02-01' bet_type='sanrentan'（本表は2014-06-07以降のみ収載＝それ以前は非対応）"},
  };
  for (const auto& [args, message] : refused) {
    try {
      rate_for(args.first, args.second);
      // ADD_FAILURE records the failure and goes on, so the remaining pairs still run.
      ADD_FAILURE() << "accepted " << args.first;
    } catch (const TakeoutError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

TEST(Takeout, VersionIsTheDigestOfTheStoredCells) {
  const Table t = compiled_table();
  std::string bytes;
  for (const auto& row : t.rows) {
    // Cells are joined by tabs and each row, the last one too, ends in a newline; the digest
    // depends on exactly this layout.
    for (std::size_t i = 0; i < row.size(); ++i) bytes += (i ? "\t" : "") + row[i];
    bytes += "\n";
  }
  EXPECT_EQ(version(), common::sha256_hex(bytes));
  EXPECT_EQ(version(), TABLE_DIGEST);
  // The note enters the version.
  Table changed = t;
  changed.rows[1][4] += "。";
  EXPECT_NE(load_from([&] { return changed; }).version, version());
}

TEST(Takeout, BrokenTablesAreRefused) {
  struct Case {
    const char* name;
    std::function<void(Table&)> edit;
    std::string message;
  };
  // Ranges include both end days, and an empty to_date appears as 9999-12-31. Overlaps are
  // reported ahead of the open-row count: the second open row for wide gives TAKEOUT_RANGE_OVERLAP
  // although wide then has two open rows.
  const std::vector<Case> cases = {
      {"second open row", [](Table& t) { t.rows.push_back({"2015-01-01", "", "wide", "7000", "x"}); },
       "TAKEOUT_RANGE_OVERLAP: 券種'wide'の期間が重複: [2014-06-07..9999-12-31] と [2015-01-01..9999-12-31]"},
      {"closed row ending where the open one starts",
       [](Table& t) { t.rows.push_back({"2010-01-01", "2014-06-07", "tansho", "7500", "x"}); },
       "TAKEOUT_RANGE_OVERLAP: 券種'tansho'の期間が重複: [2010-01-01..2014-06-07] と [2014-06-07..9999-12-31]"},
      {"no open row", [](Table& t) { t.rows[2][1] = "2020-01-01"; },
       "TAKEOUT_OPEN_RANGE_MISSING: 券種'umaren'の現行行（to_date空）が0本＝ちょうど1本でない"},
      {"bet type without rows", [](Table& t) { t.rows.pop_back(); },
       "TAKEOUT_OPEN_RANGE_MISSING: 券種'wide'の現行行（to_date空）が0本＝ちょうど1本でない"},
      {"unknown bet type", [](Table& t) { t.rows[3][2] = "wakuren"; },
       "TAKEOUT_BETTYPE_UNKNOWN: BET_TYPES外の券種: 'wakuren'（許容=['tansho', 'fukusho', 'umaren', 'wide']）（行5）"},
      {"rate not digits", [](Table& t) { t.rows[0][3] = "80.0"; },
       "TAKEOUT_RATE_INVALID: payout_rate_bpが整数でない: '80.0'（行2）"},
      {"rate zero", [](Table& t) { t.rows[0][3] = "0"; },
       "TAKEOUT_RATE_INVALID: payout_rate_bpが範囲外: 0（0 < bp <= 10000）（行2）"},
      {"rate above 10000", [](Table& t) { t.rows[1][3] = "10001"; },
       "TAKEOUT_RATE_INVALID: payout_rate_bpが範囲外: 10001（0 < bp <= 10000）（行3）"},
      {"from date form", [](Table& t) { t.rows[0][0] = "2014-6-07"; },
       "TAKEOUT_DATE_INVALID: from_dateがYYYY-MM-DD形式でない: '2014-6-07'（行2）"},
      {"to date calendar", [](Table& t) { t.rows[0][1] = "2021-02-29"; },
       "TAKEOUT_DATE_INVALID: to_dateが暦として不成立: '2021-02-29'（行2）"},
      {"reversed range", [](Table& t) { t.rows[0][1] = "2014-06-06"; },
       "TAKEOUT_DATE_INVALID: 期間が逆転: from_date='2014-06-07' > to_date='2014-06-06'（行2）"},
      {"row arity", [](Table& t) { t.rows[2].pop_back(); }, "TAKEOUT_ROW_ARITY: セル数4（期待=5）（行4）"},
      {"header", [](Table& t) { t.fields[4] = "notes"; },
       "plain: 控除率実表のヘッダ不一致: ['from_date', 'to_date', 'bet_type', 'payout_rate_bp', 'notes']"},
      {"empty", [](Table& t) { t.rows.clear(); }, "plain: 控除率実表が空"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Table t{FIELDS, base_rows()};
    c.edit(t);
    EXPECT_EQ(refusal(t), c.message);
  }
  // A closed row before the open one is fine.
  Table ok{FIELDS, base_rows()};
  // Ends one day before the open row starts, so 2014-06-06 finds 7500 and 2014-06-07 finds 8000.
  ok.rows.push_back({"2010-01-01", "2014-06-06", "tansho", "7500", "x"});
  const TakeoutRates rates = load_from([&] { return ok; });
  EXPECT_EQ(rates.rate_for("2014-06-06", "tansho"), 7500);
  EXPECT_EQ(rates.rate_for("2014-06-07", "tansho"), 8000);
}

TEST(Takeout, UnreadableTable) {
  try {
    // The return type must be spelled out, because a lambda that only throws would be deduced to
    // return void.
    load_from([]() -> Table { throw common::ReadError("no data"); });
    FAIL();
  } catch (const TakeoutError& e) {
    EXPECT_EQ(e.identifier(), "TAKEOUT_TABLE_MISSING");
    EXPECT_EQ(std::string(e.what()), "TAKEOUT_TABLE_MISSING: 控除率実表のデータモジュールが読めない（no data）");
    // A table refusal is also a plain value failure.
    EXPECT_NE(dynamic_cast<const common::ValueError*>(&e), nullptr);
  }
}

}  // namespace
}  // namespace trv::engine::takeout
