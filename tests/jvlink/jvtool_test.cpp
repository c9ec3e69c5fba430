// The development tool: create-db twice, a layout copy with one more column,
// decode of a file of records, and the refusals of decode and load.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/json.hpp"
#include "fixtures.hpp"
#include "jvlink/offsets.hpp"
#include "tests/support/child.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

// `status` has the shape of a wait status, so tests compare it with 0 for success and shift it
// right by 8 for the exit code: exit 2 is held as 512, and 512 >> 8 gives 2 again.
struct Output {
  int status;
  std::string out;
};

// The tool's standard output, or with `errors` its standard error only; the
// exit code in the high byte, as a wait status.
Output run(const std::string& args, bool errors = false) {
  // The words are split at white space and quotes mean nothing here, so a path inside `args` must
  // hold no blank or it reaches the tool as two arguments.
  std::vector<std::string> words;
  std::istringstream in(args);
  for (std::string w; in >> w;) words.push_back(w);
  const auto r = trv::testing::run_child(std::string(TRV_BINARY_DIR) + "/jvlink/trv_jvtool", words);
  // A negative exit code becomes -1 and is not shifted, which keeps it apart from 0 and from the
  // codes 1 and 2 that the tests expect.
  return {r.exit_code < 0 ? -1 : r.exit_code << 8, errors ? r.err : r.out};
}

TEST(JvTool, CreateDbTwiceThenWithOneMoreColumn) {
  trv::testing::TempDir dir;
  const std::string db = (dir / "x.db").string();
  const auto first = run("create-db " + db);
  ASSERT_EQ(first.status, 0) << first.out;
  const auto a = trv::common::parse_ordered_json(first.out);
  EXPECT_EQ(a["created"].size(), 15u);
  // The second run meets the tables of the first and has to report nothing made; the unchanged
  // db_uuid shows that the database was kept and not built anew.
  const auto second = run("create-db " + db);
  const auto b = trv::common::parse_ordered_json(second.out);
  EXPECT_TRUE(b["created"].empty());
  EXPECT_TRUE(b["added_columns"].empty());
  EXPECT_EQ(b["db_uuid"], a["db_uuid"]);

  auto layout = trv::jvlink::load_offsets();
  // The changed layout meets a database that already exists, so the field has to arrive as an
  // added column, named after its table and the field in lower case.
  layout["record_types"]["SE"]["fields"]["FUKUSHOKU_HYOJI"]["materialize"] = true;
  const auto copy = dir / "jv_offsets.json";
  // The unnamed stream is destroyed at the end of the statement, so the copy is flushed and closed
  // before the tool opens it.
  std::ofstream(copy) << trv::common::indented_json(layout, 2, false);
  const auto third = trv::common::parse_ordered_json(run("create-db --offsets " + copy.string() + " " + db).out);
  EXPECT_EQ(third["added_columns"], trv::common::ordered_json::array({"entries.fukushoku_hyoji"}));
  EXPECT_EQ(run("nonsense").status >> 8, 2);
}

TEST(JvTool, DecodeFileOfRecords) {
  trv::testing::TempDir dir;
  const auto file = dir / "se.txt";
  auto blank = trv::testing::se_record();
  // With its horse id blanked the middle record gives no rows, so the three records print 2 + 0 +
  // 2 = 4 lines.
  blank.put(31, "          ");
  std::ofstream(file, std::ios::binary) << trv::testing::se_record().str() << blank.str() << trv::testing::se_record().str();
  const auto out = run("decode SE " + file.string());
  ASSERT_EQ(out.status, 0);
  std::vector<trv::common::ordered_json> lines;
  std::size_t start = 0;
  // The walk needs a newline after the last line too: `end + 1` then equals the size of the text
  // and ends the loop.
  while (start < out.out.size()) {
    const std::size_t end = out.out.find('\n', start);
    lines.push_back(trv::common::parse_ordered_json(out.out.substr(start, end - start)));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["table"], "entries");
  EXPECT_EQ(lines[0]["row"]["jockey_name"], "横山典");
  // This column goes through the Div10 transform that layout_test.cpp checks, so an untransformed
  // value would be ten times too large here.
  EXPECT_EQ(lines[0]["row"]["weight_carried"], 57.0);
  EXPECT_EQ(lines[1]["table"], "horses");
  EXPECT_EQ(lines[1]["row"]["name"], "ダノンデサイル");
  EXPECT_EQ(run("decode XX " + file.string()).status >> 8, 2);
}

TEST(JvTool, RefusalsSayWhatIsWrongAndCreateNothing) {
  trv::testing::TempDir dir;
  const auto records = dir / "se.txt";
  // A good SE record stands before the RA one, so the empty standard output asked for below also
  // means that record 1 is not printed before the refusal of record 2.
  std::ofstream(records, std::ios::binary) << trv::testing::se_record().str() << trv::testing::ra_record().str();
  const auto plain = dir / "plain";
  std::ofstream(plain) << "x";
  std::filesystem::create_directories(dir / "nostored" / "RACE");
  const std::string db = (dir / "x.db").string();
  struct Case {
    std::string args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"decode SE " + records.string(), records.string() + ", record 2 is of type 'RA', not SE"},
      {"load " + db + " " + (dir / "missing").string(), "does not exist"},
      {"load " + db + " " + plain.string(), "is not a folder"},
      {"load " + db + " " + (dir / "nostored").string(), "has no stored/ folder"},
  };
  for (const Case& c : cases) {
    const auto out = run(c.args, true);
    EXPECT_EQ(out.status >> 8, 1) << c.args;
    EXPECT_NE(out.out.find(c.message), std::string::npos) << out.out;
    // `run` hands back one stream at a time, so the command is run again for its standard output.
    EXPECT_EQ(run(c.args).out, "") << c.args;
    EXPECT_FALSE(std::filesystem::exists(db)) << c.args;
  }
}

TEST(JvTool, LoadWarnsOfACutLastRecord) {
  trv::testing::TempDir dir;
  const auto stored = dir / "src" / "stored" / "RACE";
  std::filesystem::create_directories(stored);
  const std::string se = trv::testing::se_record().str();
  // The RA record is whole, and the SE record stops after 400 bytes without CR LF. Its race id
  // ends at byte 27, so the warning can still name the race.
  std::ofstream(stored / "20240526180000.jvd", std::ios::binary) << trv::testing::ra_record().str() << se.substr(0, 400);
  const std::string args = "load " + (dir / "x.db").string() + " " + (dir / "src").string();
  const auto warned = run(args, true);
  EXPECT_EQ(warned.status, 0);
  EXPECT_NE(warned.out.find("20240526180000.jvd, record 2 (SE, race 2024052605021211) is cut short"), std::string::npos)
      << warned.out;
  // This loads the same source into the same database again; the cut record has to be listed again
  // although its unit was loaded before.
  const auto result = trv::common::parse_ordered_json(run(args).out);
  EXPECT_EQ(result["cut_records"].size(), 1u);
}

TEST(JvTool, LoadWarnsOfSkippedFiles) {
  trv::testing::TempDir dir;
  const auto stored = dir / "src" / "stored" / "RACE";
  std::filesystem::create_directories(stored);
  std::ofstream(stored / "20240526180000.JVD", std::ios::binary) << trv::testing::ra_record().str();
  // The link points at itself. Its name is a valid unit name, so it passes the name rule and is
  // skipped for the loop, while the .JVD file holds a good record and is skipped for its name
  // alone.
  std::filesystem::create_symlink(stored / "20240527180000.jvd", stored / "20240527180000.jvd");
  const std::string args = "load " + (dir / "x.db").string() + " " + (dir / "src").string();
  const auto warned = run(args, true);
  EXPECT_EQ(warned.status, 0);
  EXPECT_NE(warned.out.find("warning: " + (stored / "20240526180000.JVD").string() +
                            " is skipped (name is not a 14-digit stamp followed by .jvd)"),
            std::string::npos)
      << warned.out;
  EXPECT_NE(warned.out.find("warning: " + (stored / "20240527180000.jvd").string() + " is skipped (symbolic link loop)"),
            std::string::npos)
      << warned.out;
  const auto result = trv::common::parse_ordered_json(run(args).out);
  EXPECT_EQ(result["units"], 0);
  EXPECT_EQ(result["skipped_files"].size(), 2u);
}

}  // namespace
