// The CSV exports: the bytes of both files (byte order mark, line ends,
// quoting, the apostrophe before formula-like texts), the rows of the bets
// and results files read back by Python's csv module, the refusals and the
// failures of the atomic write (nothing left behind, the target unchanged),
// the dialog material and the default names; then both files of a real
// document of trv_backtest over the sample database.

#include "screens/results/csv_export.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "common/files.hpp"
#include "common/json.hpp"
#include "screens/shared/wording.hpp"
#include "tests/screens/results/results_fixture.hpp"
#include "tests/support/child.hpp"
#include "tests/support/file_bytes.hpp"
#include "tests/support/sample_results.hpp"
#include "tests/support/temp_dir.hpp"

namespace csv = trv::screens::csv_export;
namespace fx = trv::testing::results;
namespace fs = std::filesystem;
using trv::common::json;
using trv::testing::slurp;
using trv::testing::spit;
using trv::testing::TempDir;

namespace {

// The rows of a CSV file as Python's csv module reads them.
json python_rows(const fs::path& file) {
  // The utf-8-sig codec drops the byte order mark, so the first cell starts with its text. With
  // newline='' the csv module sees the line ends itself and keeps a line feed inside a quoted
  // cell. The file's path arrives as sys.argv[1].
  const auto run = trv::testing::run_child(
      "/usr/bin/python3",
      {"-c",
       "import csv, json, sys\n"
       "with open(sys.argv[1], encoding='utf-8-sig', newline='') as f:\n"
       "    print(json.dumps(list(csv.reader(f)), ensure_ascii=False))\n",
       file.string()},
      {});
  // An EXPECT because the ASSERT macros return without a value and cannot be used in a function
  // that returns one.
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // After a failed run the caller gets null, whose size is 0, so a check on the number of rows
  // fails.
  return run.exit_code == 0 ? json::parse(run.out) : json();
}

// The same fixed path that python_rows starts; tests ask here first and skip when it is not there.
bool python_present() { return fs::exists("/usr/bin/python3"); }

// Works on a copy, so it can wrap a document expression directly at the call.
json with_digest(json d) {
  d["run_digest"] = "x";
  return d;
}

// Three bet rows in two races and two skipped races.
json sample_doc() {
  // Built apart from the others to carry odds; the export is expected to write the stored 123 as
  // it is, not as 12.3.
  json b1 = fx::bet("0102", 300, 1, 4);
  b1["odds_used_x10"] = 123;
  // The money the tests below rely on: race 1 stakes 300 (hit, pays 1500) and 200 (miss), race 2
  // stakes 100 and gets it refunded. Races 3 and 4 have no bets and become skip rows. The flags of
  // race 1 contain a comma and the database name starts with "=", so quoting and the apostrophe
  // are exercised by real rows.
  json d = fx::doc(
      json::array({
          fx::race(fx::rid("20240106", 1),
                   json::array({fx::settle("hit", 300, 1500, "0102", 4), fx::settle("miss", 200, 0, "0103", 4)}),
                   {{"degrade_flags", "odds_null:cancel_pre,stale_odds:7"}}, json::array({b1, fx::bet("0103", 200, 2, 4)})),
          fx::race(fx::rid("20240107", 2), json::array({fx::settle("refunded", 100, 100, "0304", 4)}), json::object(),
                   json::array({fx::bet("0304", 100, 1, 4)})),
          fx::race(fx::rid("20240108", 3), json::array(), {{"result", "no_candidates"}, {"no_candidates_stage", "rank"}}),
          fx::race(fx::rid("20240109", 4), json::array(), {{"result", "not_target_race"}}),
      }),
      {{"mode", "equal"}, {"period", {"2024-01-06", "2024-01-09"}}, {"rule_hash", std::string(64, 'a')},
       {"master_db", {{"name", "=cmd|' /C calc'!A0"}, {"sha256", "AB"}, {"size", 10}}}});
  // Only the first bet of race 1 has votes. The figures fit the cell that BetsFile expects: a pool
  // of 50000 shows as 5,000,000 yen, so 100 yen to the unit; the combination's 100 is then 10,000
  // yen, of which the 300 stake is 3.00%.
  d["votes"] = {{fx::rid("20240106", 1),
                 {{"4", {{"0102", {{"votes_x100", 100}, {"popularity", 1}}}, {"_pool", {{"total_votes_x100", 50000}}}}}}}};
  return with_digest(d);
}

TEST(CsvExport, Fields) {
  struct Case {
    std::string text, want;
  };
  // A text starting with =, +, -, @, tab or carriage return gets an apostrophe, unless the whole
  // text is a signed number: "-12" and "+7" stay, "-2+3" and a lone "-" do not. The apostrophe is
  // added before quoting, so it ends up inside the quotes for "\rx". A tab alone needs no quotes.
  const std::vector<Case> cases = {
      {"plain", "plain"},       {"a,b", "\"a,b\""},        {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"=1+1", "'=1+1"},        {"+SUM(A1)", "'+SUM(A1)"}, {"-2+3", "'-2+3"},
      {"@x", "'@x"},            {"\tx", "'\tx"},           {"\rx", "\"'\rx\""},
      {"-12", "-12"},           {"-1.5", "-1.5"},          {"+7", "+7"},
      {"-", "'-"},              {"日本語 空白", "日本語 空白"}, {"a\nb", "\"a\nb\""},
  };
  for (const Case& c : cases) EXPECT_EQ(csv::field(c.text), c.want) << c.text;
  // One row through every kind of cell: a negative number stays bare, null is an empty cell, a
  // list is joined by commas with its null left empty, and an object is written as JSON with
  // sorted keys and each quote doubled. The line ends in a single line feed.
  EXPECT_EQ(csv::row_line({json(-1200), json("=x"), json(nullptr), json(true), json::array({1, nullptr, "b"}),
                           json({{"b", 1}, {"a", "日"}})}),
            "-1200,'=x,,true,\"1,,b\",\"{\"\"a\"\":\"\"日\"\",\"\"b\"\":1}\"\n");
}

TEST(CsvExport, BetsFile) {
  TempDir dir;
  const auto doc = fx::parsed(sample_doc());
  const fs::path target = dir / "bets.csv";
  // Dumping and parsing again turns the answer into the plain json type, whose objects compare
  // without regard to key order.
  const json answer = json::parse(csv::export_bets(&doc, target, true).dump());
  // The seven rows are the notice, the column titles, three bets and two skipped races.
  EXPECT_EQ(answer, json({{"ok", true}, {"cancelled", false}, {"identifier", ""}, {"rows", 7},
                          {"path", target.string()}, {"message", "書き出しました（7行）： " + target.string()}}));
  const std::string bytes = slurp(target);
  // rfind with position 0 tests only the start: the byte order mark comes once, directly before
  // the notice.
  EXPECT_EQ(bytes.rfind("\xEF\xBB\xBF# 本CSVは", 0), 0u);
  EXPECT_EQ(bytes.find('\r'), std::string::npos);
  EXPECT_EQ(bytes.back(), '\n');
  // Looked up in the raw bytes, because Python undoes the doubled quotes when it reads the cell.
  EXPECT_NE(bytes.find(",\"{\"\"badge\"\":true,\"\"pool_str\"\":\"\"5,000,000円\"\",\"\"ratio_str\"\":\"\"3.00%\"\"}\","),
            std::string::npos);
  // Skipped only here, so the byte checks above run on machines without Python too.
  if (!python_present()) GTEST_SKIP() << "no python3";
  const json rows = python_rows(target);
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[1], json({"種別", "レースID", "日付", "券種", "買い目", "優先", "投入", "結果", "払戻", "使用オッズ",
                           "注意マーク", "自己投票（比率・プール規模）", "見送り理由"}));
  // The combination 0102 is shown as 01-02, and the flags stay one cell in spite of their comma.
  // The last column, the reason for skipping, is empty for a bet.
  EXPECT_EQ(rows[2], json({"bet", fx::rid("20240106", 1), "2024-01-06", "4", "01-02", "1", "300", "hit", "1500", "123",
                           "odds_null:cancel_pre,stale_odds:7",
                           R"({"badge":true,"pool_str":"5,000,000円","ratio_str":"3.00%"})", ""}));
  EXPECT_EQ(rows[4][7], "refunded");
  // A skip row fills only its kind, race, date and reason. The reason is the race's result; the
  // stage "rank" does not appear.
  EXPECT_EQ(rows[5], json({"skip", fx::rid("20240108", 3), "2024-01-08", "", "", "", "", "", "", "", "", "",
                           "no_candidates"}));
}

TEST(CsvExport, ResultsFile) {
  if (!python_present()) GTEST_SKIP() << "no python3";
  TempDir dir;
  const auto doc = fx::parsed(sample_doc());
  const json rule = {{"rule_id", "r-1"}, {"meta", {{"name", "=1+1"}}}};

  // With a rule and a comparison run that differs in two keys.
  json prev_json = sample_doc();
  // One key changed and one removed, so the comparison covers both a differing value and one that
  // the earlier run lacks.
  prev_json["header"]["master_db"]["sha256"] = "CD";
  prev_json["header"].erase("rule_hash");
  const auto prev = fx::parsed(prev_json);
  ASSERT_EQ(csv::export_results(&doc, dir / "a.csv", rule, true, &prev)["ok"], true);
  const json rows = python_rows(dir / "a.csv");
  // Rows are looked up by their first cell, so the checks do not depend on how many header rows
  // come before.
  std::vector<std::string> firsts;
  for (const json& r : rows) firsts.push_back(r[0]);
  // Gives the number of rows when the key is not found.
  const auto at = [&](const std::string& key) {
    return std::find(firsts.begin(), firsts.end(), key) - firsts.begin();
  };
  EXPECT_EQ(rows[0][0], std::string(trv::screens::wording::CSV_REDIST_NOTICE));
  EXPECT_EQ(rows[1], json({"過去の検証結果であり将来の的中・回収を保証しません。"}));
  EXPECT_EQ(rows[2], json({"[header]"}));
  // The apostrophe is part of the cell's text, so Python reads it back as well.
  EXPECT_EQ(rows[at("master_db.name")], json({"master_db.name", "'=cmd|' /C calc'!A0"}));
  EXPECT_EQ(rows[at("master_db.sha256")], json({"master_db.sha256", "AB"})) << "nothing is hidden in the export";
  // A list in the header is joined with a comma and a space, unlike the list cell in the Fields
  // test.
  EXPECT_EQ(rows[at("period")], json({"period", "2024-01-06, 2024-01-09"}));
  EXPECT_EQ(rows[at("rule.rule_id")], json({"rule.rule_id", "r-1"}));
  EXPECT_EQ(rows[at("rule.name")], json({"rule.name", "'=1+1"})) << "a formula-like name comes back as text";
  const auto diff = at("[header_diff]");
  // Makes sure the section exists before the rows after it are indexed.
  ASSERT_LT(diff, static_cast<long>(rows.size()));
  EXPECT_EQ(rows[diff + 1], json({"項目", "前回", "今回"}));
  EXPECT_EQ(rows[diff + 2], json({"master_db.sha256", "CD", "AB"}));
  // A key missing from the earlier run is shown with an empty cell on that side.
  EXPECT_EQ(rows[diff + 3], json({"rule_hash", "", std::string(64, 'a')}));
  const auto summary = at("[summary]");
  // The comparison takes four rows: its section mark, the column titles and the two differing
  // keys. The summary follows at once.
  EXPECT_EQ(summary, diff + 4);
  // The section mark and 18 figures; the summary is the last section, so this fixes the end of the
  // file as well.
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(summary + 19));
  std::vector<std::string> titles;
  for (std::size_t i = summary + 1; i < rows.size(); ++i) titles.push_back(rows[i][0]);
  EXPECT_EQ(titles, (std::vector<std::string>{
                        "資金配分の方式", "適用した層", "買い目の数", "勝負がついた買い目", "的中した買い目",
                        "外れた買い目", "返還になった買い目", "買い目が出たレース数", "勝負がついたレース数",
                        "的中したレース数", "投入の合計（返還を除く）", "払戻の合計（返還を除く）",
                        "返還になった投入の合計", "確定オッズで代用したレース", "資金配分を単純な形に戻したレース",
                        "損益（返還を除く）", "回収率", "回収率（参考・返還込み）"}));
  EXPECT_EQ(rows[summary + 1][1], "equal");
  // Profit without the refund: 1500 paid less 300 + 200 staked.
  EXPECT_EQ(rows[summary + 16][1], "1000");
  // 1500 over 500. With the refunded 100 counted on both sides the rate would be lower, which is
  // what the last row of the summary is for.
  EXPECT_EQ(rows[summary + 17][1], "300.00%");

  // No rule, a comparison with the same provenance, a rule without a name.
  ASSERT_EQ(csv::export_results(&doc, dir / "b.csv", nullptr, true, &doc)["rows"], summary + 19 - 6);
  // The expected count is six below that of the first file: the two rule rows and the four rows of
  // the comparison. Comparing the document with itself finds no difference, and then the whole
  // section is left out.
  const json plain = python_rows(dir / "b.csv");
  for (const json& r : plain) {
    EXPECT_NE(r[0].get<std::string>().rfind("rule.", 0), 0u);
    EXPECT_NE(r[0], "[header_diff]");
  }
  csv::export_results(&doc, dir / "c.csv", json{{"meta", json::object()}}, true);
  const json unnamed = python_rows(dir / "c.csv");
  // A rule that has no name still gets its row, with an empty value; only a null rule drops the
  // rule rows.
  EXPECT_EQ(std::count(unnamed.begin(), unnamed.end(), json({"rule.name", ""})), 1);

  // Nothing decided: both rates are the dash.
  const auto empty = fx::parsed(with_digest(fx::doc(json::array({fx::race(fx::rid("20240106", 1), json::array(), {{"result", "no_candidates"}})}))));
  // Without a settled bet the stake is zero and there is nothing to divide by.
  csv::export_results(&empty, dir / "d.csv", nullptr, true);
  const json none = python_rows(dir / "d.csv");
  EXPECT_EQ(none[none.size() - 2], json({"回収率", "—"}));
  EXPECT_EQ(none.back(), json({"回収率（参考・返還込み）", "—"}));
}

// The names in a folder.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code a folder that cannot be opened gives an empty list in place of an
  // exception.
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  // Directory order is unspecified; sorting lets callers compare with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(CsvExport, RefusalsLeaveTheTargetAsItWas) {
  TempDir dir;
  const auto doc = fx::parsed(sample_doc());
  const fs::path target = dir / "out.csv";
  // Known content, so that any write to the target would show.
  spit(target, "old");
  const json exists = json::parse(csv::export_bets(&doc, target, true).dump());
  EXPECT_EQ(exists["identifier"], "CSV_FILE_EXISTS");
  EXPECT_EQ(exists["message"], std::string(trv::screens::wording::CSV_FILE_EXISTS_NOTE) + " " + target.string());
  EXPECT_EQ(slurp(target), "old");
  // Also shows that the refused export left no temporary file beside the target.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.csv"});
  // The fourth argument allows overwriting; it is the only difference from the refused call above.
  EXPECT_EQ(csv::export_bets(&doc, target, true, true)["ok"], true);
  EXPECT_NE(slurp(target), "old");

  // Its header has no "mode", and the results file is refused without one.
  const auto modeless = fx::parsed(with_digest(fx::doc(json::array(), {{"n_races", 0}})));
  const json no_mode = json::parse(csv::export_results(&modeless, dir / "m.csv", nullptr, true).dump());
  EXPECT_EQ(no_mode["identifier"], "UI_MODE_REQUIRED");
  EXPECT_EQ(no_mode["message"], "CSVの出力単位はmode別です（05_§0.7＝方式で絞ってから書き出す）");

  const json no_result = json::parse(csv::export_bets(nullptr, dir / "n.csv", false).dump());
  EXPECT_EQ(no_result, json({{"ok", false}, {"cancelled", false}, {"identifier", ""}, {"reason", "no_result"},
                             {"message", std::string(csv::NO_RESULT_NOTE)}}));
  // The flag alone decides here: a document is passed, but with false the export is refused as if
  // there were none.
  EXPECT_EQ(csv::export_results(&doc, dir / "n.csv", nullptr, false)["reason"], "no_result");
  // The folder is not created for the caller; the message starts with the full target path,
  // followed by the detail in brackets.
  const json missing_folder = json::parse(csv::export_bets(&doc, dir / "gone" / "x.csv", true).dump());
  EXPECT_EQ(missing_folder["identifier"], "CSV_NOT_FOUND");
  EXPECT_EQ(missing_folder["message"].get<std::string>().rfind((dir / "gone" / "x.csv").string() + "（", 0), 0u);
  // Covers all the refusals since the overwrite: neither m.csv, n.csv nor the folder "gone" has
  // appeared.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.csv"});
}

TEST(CsvExport, FailedWritesLeaveNoTemporary) {
  TempDir dir;
  const fs::path target = dir / "t.csv";
  spit(target, "old");
  // A writer that fails half-way.
  EXPECT_THROW(csv::write_atomic(target, true,
                                 [](const csv::RowSink& add) {
                                   // One row is handed over before the exception, so the failure
                                   // meets a write already under way.
                                   add({json("a")});
                                   throw std::runtime_error("half-way");
                                 }),
               std::runtime_error);
  // The temporary file is gone although the exception left write_atomic, and the target was not
  // touched.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"t.csv"});
  EXPECT_EQ(slurp(target), "old");

  // The target's folder removed while the rows are written.
  const fs::path sub = dir / "sub";
  fs::create_directories(sub);
  EXPECT_THROW(csv::write_atomic(sub / "x.csv", false,
                                 [&](const csv::RowSink& add) {
                                   add({json("a")});
                                   // The temporary file exists by now and goes with the folder.
                                   // Linux lets an open file be written after its removal, so the
                                   // error comes from a later step that needs the folder, as a
                                   // system_error.
                                   fs::remove_all(sub);
                                 }),
               std::system_error);
  // The failed write must not bring the folder back.
  EXPECT_FALSE(fs::exists(sub));

  // Another export's temporary name is never taken over: each gets its own.
  fs::create_directories(sub);
  std::vector<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    csv::write_atomic(sub / "x.csv", true, [&](const csv::RowSink& add) {
      // Listed from inside the writer, the only time at which the temporary name can be seen.
      for (const std::string& n : names_in(sub)) {
        // The filter matters in the second round, when x.csv from the first is there too.
        if (n.ends_with(".part")) seen.push_back(n);
      }
      add({json(i)});
    });
  }
  // One name per round; a temporary file left by the first round would be seen again and make
  // three.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0], seen[1]);
  // The name is the target's name, the process id and a further part. Both writes come from the
  // same process, so only that further part can tell them apart.
  EXPECT_EQ(seen[0].rfind("x.csv." + std::to_string(::getpid()) + ".", 0), 0u);
  EXPECT_EQ(names_in(sub), std::vector<std::string>{"x.csv"});
}

// Makes a folder unwritable for this process (root included, through the
// immutable attribute) for the guard's life; false when that cannot be done.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(const fs::path& folder) : folder_(folder) {
    // Reading and entering stay allowed, so the folder can still be opened and listed. Root is not
    // bound by these bits, hence the attribute below.
    fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec);
    // Kept open for the whole life of the guard, because the destructor needs it to take the
    // attribute off again.
    fd_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = 0;
    // The current flags are read first and written back with one bit added, so the folder's other
    // attributes survive. Setting it needs a privilege and a file system that supports it; on
    // failure the permission bits are all that is left.
    if (fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      immutable_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
    }
    const fs::path probe = folder_ / ".probe";
    // Whether the folder is really closed is found out by trying to create a file, not concluded
    // from the calls above.
    const int p = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    effective_ = p < 0;
    // The folder is still writable, so the probe is removed again and does not show in a listing.
    if (p >= 0) {
      ::close(p);
      ::unlink(probe.c_str());
    }
  }
  ~ReadOnlyFolder() {
    int flags = 0;
    // The attribute has to go before the permissions are restored: Linux refuses to change the
    // mode of an immutable folder, and an exception thrown in a destructor would end the process.
    if (immutable_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    if (fd_ >= 0) ::close(fd_);
    // Gives the owner write access back, so the folder and its contents can be removed afterwards.
    fs::permissions(folder_, fs::perms::owner_all);
  }
  bool effective() const { return effective_; }

 private:
  fs::path folder_;
  int fd_ = -1;
  // Set only when the attribute was put on through fd_, so the destructor clears it in that case
  // alone.
  bool immutable_ = false;
  bool effective_ = false;
};

TEST(CsvExport, ReadOnlyTargetFolder) {
  TempDir dir;
  const fs::path folder = dir / "ro";
  fs::create_directories(folder);
  // Written before the guard closes the folder.
  spit(folder / "t.csv", "old");
  const auto doc = fx::parsed(sample_doc());
  json answer;
  {
    // The guard lives only in this block, so the folder is open again for the checks below;
    // leaving through the skip runs its destructor as well.
    ReadOnlyFolder guard(folder);
    if (!guard.effective()) GTEST_SKIP() << "cannot make a folder read-only here";
    // Overwriting is allowed, otherwise the existing file would be refused before the folder's
    // state came into play.
    answer = json::parse(csv::export_bets(&doc, folder / "t.csv", true, true).dump());
  }
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["identifier"], "CSV_ACCESS_DENIED");
  EXPECT_EQ(slurp(folder / "t.csv"), "old");
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"t.csv"});
}

TEST(CsvExport, DialogMaterial) {
  // The default name keeps the time and the hash of the result file and drops a trailing counter
  // such as "-2", so this name and the next differ only in their kind.
  EXPECT_EQ(csv::default_name("bets", fs::path("/r/20240105-093000_0123456789abcdef-2.json")),
            "bets_20240105-093000_0123456789abcdef.csv");
  EXPECT_EQ(csv::default_name("results", fs::path("/r/20240105-093000_0123456789abcdef.json")),
            "results_20240105-093000_0123456789abcdef.csv");
  // A file name without that time and hash pattern adds nothing, which leaves the bare kind.
  EXPECT_EQ(csv::default_name("bets", fs::path("/r/notes.json")), "bets.csv");
  // A kind other than the known ones falls back to "results".
  EXPECT_EQ(csv::default_name("other", std::nullopt), "results.csv");
  EXPECT_EQ(csv::dialog_file_types(), (std::vector<std::string>{"CSV (*.csv)", "すべて (*.*)"}));
  EXPECT_EQ(csv::mode_label(json("equal")), "均等（1レース投入額Bを按分）");
  // An unknown mode is shown as it stands, an empty one as a dash.
  EXPECT_EQ(csv::mode_label(json("odd")), "odd");
  EXPECT_EQ(csv::mode_label(json("")), "—");
  const auto doc = fx::parsed(sample_doc());
  // The 64 characters of the rule hash are cut to the first 16.
  EXPECT_EQ(csv::summary_text(&doc), "対象の成績： rule_hash aaaaaaaaaaaaaaaa ／ 期間 2024-01-06〜2024-01-09 ／ 資金配分 均等（1レース投入額Bを按分）");
  EXPECT_EQ(csv::summary_text(nullptr), "対象の成績： rule_hash — ／ 期間 — ／ 資金配分 —");
  const json view = json::parse(csv::export_view(&doc).dump());
  EXPECT_EQ(view["enabled"], true);
  EXPECT_EQ(view["mode"], "equal");
  EXPECT_FALSE(view.contains("mask"));
  const json closed = json::parse(csv::export_view(nullptr, false).dump());
  EXPECT_EQ(closed["enabled"], false);
  EXPECT_EQ(closed["lock_reason"], "no_result");
  EXPECT_EQ(closed["lock_note"], std::string(csv::NO_RESULT_NOTE));
  EXPECT_EQ(closed["mode"], "");
  // Compared as text, so the order of the keys is checked as well.
  EXPECT_EQ(csv::cancelled().dump(), R"({"ok":false,"cancelled":true,"identifier":"","message":"保存をやめました（ファイルは作られていません）"})");
}

// Both files of a real document, written by trv_resultsctl.
TEST(CsvExport, RealDocumentReadsBack) {
  // typical_umaren_box over 2024-01-01:2024-02-29, side keys on.
  TRV_SAMPLE_RESULTS_OR_SKIP(out, "real-typical_umaren_box");
  if (!python_present()) GTEST_SKIP() << "no python3";
  TempDir dir;
  const json raw = trv::common::parse_json(trv::common::read_file(out));
  std::size_t rows = 0;
  // What the bets file should hold for the document: one row for each bet, and one for a race
  // without any.
  for (const json& race : raw["races"]) rows += race["bets"].empty() ? 1 : race["bets"].size();

  // The kind gives both the subcommand, such as "bets-csv", and the name of the file.
  for (const std::string kind : {"bets", "results"}) {
    const fs::path target = dir / (kind + ".csv");
    const auto written = trv::testing::run_child(TRV_RESULTSCTL, {kind + "-csv", out.string(), target.string()},
                                                 {{"TRV_GUI_WORKDIR", dir.path().string()}});
    ASSERT_EQ(written.exit_code, 0) << written.err;
    EXPECT_EQ(json::parse(written.out)["ok"], true) << written.out;
    const std::string bytes = slurp(target);
    EXPECT_EQ(bytes.rfind("\xEF\xBB\xBF", 0), 0u);
    EXPECT_EQ(bytes.find("\r\n"), std::string::npos);
    const json read = python_rows(target);
    if (kind == "bets") {
      // The two extra rows are the notice and the column titles.
      ASSERT_EQ(read.size(), rows + 2);
      // Starts at the column titles, since the notice is not a row of the table.
      for (std::size_t i = 1; i < read.size(); ++i) EXPECT_EQ(read[i].size(), 13u) << i;
    } else {
      EXPECT_EQ(read[2], json({"[header]"}));
      std::size_t header_rows = 0;
      // Counts two-cell rows with a dotted key, such as master_db.name. A lower bound is enough,
      // as the exact number depends on the real document.
      for (const json& r : read) header_rows += r.size() == 2 && r[0].get<std::string>().find('.') != std::string::npos;
      EXPECT_GT(header_rows, 5u);
      EXPECT_EQ(read.back()[0], "回収率（参考・返還込み）");
    }
  }
}

}  // namespace
