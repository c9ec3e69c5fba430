// The development tool: create-db twice, a layout copy with one more column,
// and decode of a file of records.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "common/json.hpp"
#include "fixtures.hpp"
#include "jvlink/offsets.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

struct Output {
  int status;
  std::string out;
};

Output run(const std::string& args) {
  const std::string command = std::string(TRV_BINARY_DIR) + "/jvlink/trv_jvtool " + args + " 2>/dev/null";
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return {-1, ""};
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  return {::pclose(p), out};
}

TEST(JvTool, CreateDbTwiceThenWithOneMoreColumn) {
  trv::testing::TempDir dir;
  const std::string db = (dir / "x.db").string();
  const auto first = run("create-db " + db);
  ASSERT_EQ(first.status, 0) << first.out;
  const auto a = trv::common::parse_ordered_json(first.out);
  EXPECT_EQ(a["created"].size(), 15u);
  const auto second = run("create-db " + db);
  const auto b = trv::common::parse_ordered_json(second.out);
  EXPECT_TRUE(b["created"].empty());
  EXPECT_TRUE(b["added_columns"].empty());
  EXPECT_EQ(b["db_uuid"], a["db_uuid"]);

  auto layout = trv::jvlink::load_offsets();
  layout["record_types"]["SE"]["fields"]["FUKUSHOKU_HYOJI"]["materialize"] = true;
  const auto copy = dir / "jv_offsets.json";
  std::ofstream(copy) << trv::common::indented_json(layout, 2, false);
  const auto third = trv::common::parse_ordered_json(run("create-db --offsets " + copy.string() + " " + db).out);
  EXPECT_EQ(third["added_columns"], trv::common::ordered_json::array({"entries.fukushoku_hyoji"}));
  EXPECT_EQ(run("nonsense").status >> 8, 2);
}

TEST(JvTool, DecodeFileOfRecords) {
  trv::testing::TempDir dir;
  const auto file = dir / "se.txt";
  auto blank = trv::testing::se_record();
  blank.put(31, "          ");
  std::ofstream(file, std::ios::binary) << trv::testing::se_record().str() << blank.str() << trv::testing::se_record().str();
  const auto out = run("decode SE " + file.string());
  ASSERT_EQ(out.status, 0);
  std::vector<trv::common::ordered_json> lines;
  std::size_t start = 0;
  while (start < out.out.size()) {
    const std::size_t end = out.out.find('\n', start);
    lines.push_back(trv::common::parse_ordered_json(out.out.substr(start, end - start)));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["table"], "entries");
  EXPECT_EQ(lines[0]["row"]["jockey_name"], "横山典");
  EXPECT_EQ(lines[0]["row"]["weight_carried"], 57.0);
  EXPECT_EQ(lines[1]["table"], "horses");
  EXPECT_EQ(lines[1]["row"]["name"], "ダノンデサイル");
  EXPECT_EQ(run("decode XX " + file.string()).status >> 8, 2);
}

}  // namespace
