// trv_run_summary: the summary lines of a results document, and what it
// says of a document that lacks a part and of files it must not read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "tests/support/child.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// The tests write a results document to a temporary folder, run the built trv_run_summary on it
// and compare the printed lines. Good documents must give exit code 0 and the expected figures;
// bad ones must give exit code 1, an empty standard output and exactly one failure line. The first
// and last tests share one sample document, which the last one damages by cutting out pieces of
// its text.
const fs::path kTool = fs::path(TRV_BINARY_DIR) / "cli" / "trv_run_summary";

// The line breaks and indents belong to the string. The case without a digest cuts out a piece
// that spans one of them, so reformatting this text breaks that match.
constexpr const char* kDocument = R"({"header":{"rule_hash":"0123456789abcdef0123","mode":"backtest",
  "period":["2024-01-01","2024-12-31"],"n_races":2},
  "races":[{"bets":[1,2],"settlements":[{"settle_status":"hit","stake_yen":200,"return_yen":560},
                                        {"settle_status":"miss","stake_yen":100,"return_yen":0}]},
           {"bets":[1],"settlements":[{"settle_status":"refunded","stake_yen":100,"return_yen":100}]}],
  "run_digest":"feed"})";

TEST(RunSummary, SummarisesADocument) {
  trv::testing::TempDir dir;
  trv::common::atomic_write(dir / "r.json", kDocument);
  const auto r = trv::testing::run_child(kTool, {(dir / "r.json").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The refunded settlement is counted but its money is left out: the stake is 200 + 100 = 300 and
  // the return 560, without the refunded 100 on either side. 560 / 300 is 186.666… percent, cut
  // and not rounded to 186.66. The 20-digit rule hash is shortened to 16 digits.
  EXPECT_EQ(r.out,
            "[SUMMARY] rule_hash=0123456789abcdef mode=backtest period=2024-01-01:2024-12-31 races=2\n"
            "[SUMMARY] bets=3 hits=1 refunded=1 stake=300 return=560\n"
            "[SUMMARY] recovery=186.66% interval=— (no bootstrap)\n"
            "[SUMMARY] run_digest=feed\n");
}

// Figures past 64 bits are summed and divided exactly, and outside text
// reaches the terminal escaped.
TEST(RunSummary, FiguresAreExactAndTextEscaped) {
  trv::testing::TempDir dir;
  const std::string max = "9223372036854775807";
  const auto doc = [](const std::string& mode, const std::string& settlements, const std::string& confidence) {
    return R"({"header":{"rule_hash":"0123456789abcdef0123","mode":")" + mode +
           R"(","period":["2024-01-01","2024-12-31"],"n_races":1},"races":[{"bets":[1,2],"settlements":[)" +
           settlements + "]}]" + confidence + R"(,"run_digest":"feed"})";
  };
  const auto settled = [](const std::string& stake, const std::string& ret) {
    return R"({"settle_status":"hit","stake_yen":)" + stake + R"(,"return_yen":)" + ret + "}";
  };
  // The text starts with its own comma, so passing an empty string instead leaves the whole member
  // out and the summary falls back to its no-bootstrap wording.
  const auto confidence = [](const std::string& point) {
    return R"(,"confidence":{"available":true,"point_bp":)" + point +
           R"(,"low_bp":-1,"high_bp":18446744073709551615,"n_units":3,"significant":false})";
  };
  struct Case {
    const char* name;
    std::string document;
    std::string line;  // the expected line among the output
  };
  // Two stakes of 9223372036854775807 sum to 18446744073709551614, beyond a signed 64-bit integer.
  // In the second case the rate in hundredths of a percent needs 1000000000000000 × 10000 before
  // the division by 100, which is beyond it too. In the third, the point's magnitude has no
  // positive int64 counterpart, and -1 must print as -0.01% with its sign although the whole part
  // is zero.
  const std::vector<Case> cases = {
      {"stakes and returns at the int64 bound", doc("backtest", settled(max, max) + "," + settled(max, max), ""),
       "[SUMMARY] bets=2 hits=2 refunded=0 stake=18446744073709551614 return=18446744073709551614\n"},
      {"a rate past 64 bits", doc("backtest", settled("100", "1000000000000000"), ""),
       "[SUMMARY] recovery=1000000000000000.00% interval=— (no bootstrap)\n"},
      {"the smallest point", doc("backtest", settled("100", "0"), confidence("-9223372036854775808")),
       "[SUMMARY] recovery=-92233720368547758.08% interval(95%)=[-0.01%, 184467440737095516.15%] units=3 "
       "significant=false\n"},
      {"terminal codes in the mode", doc("back\\u001b[2Jtest\\u0007", settled("100", "0"), ""),
       "[SUMMARY] rule_hash=0123456789abcdef mode=back\\x1b[2Jtest\\x07 period=2024-01-01:2024-12-31 races=1\n"},
  };
  for (const Case& c : cases) {
    trv::common::atomic_write(dir / "r.json", c.document);
    const auto r = trv::testing::run_child(kTool, {(dir / "r.json").string()});
    EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << c.name << ":\n" << r.out;
  }
}

TEST(RunSummary, SaysWhatIsMissingOrWhyItDidNotRead) {
  trv::testing::TempDir dir;
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string doc = kDocument;
  // Cuts out the first occurrence only. For the stake of 100 that is the second settlement of the
  // first race, since the one before it has 200, hence races[0].settlements[1] in the expected
  // line. A part that is not found makes replace throw.
  auto without = [&](const std::string& part) {
    std::string d = doc;
    d.replace(d.find(part), part.size(), "");
    return d;
  };
  struct Case {
    const char* name;
    std::string text;  // the file's content; empty: `file` as it stands
    fs::path file;
    std::string err;
  };
  const fs::path file = dir / "r.json";
  const std::string bad = "[SUMMARY-FAIL] " + file.string() + ": not a results document: ";
  // Several documents lack more than one part, and the expected line names just one of them. With
  // an empty header and no digest, a wrong races value is still what gets reported.
  const std::vector<Case> cases = {
      {"a list", "[1,2]", file, bad + "the document is not an object\n"},
      {"no races", R"({"header":{"mode":"backtest"},"run_digest":"feed"})", file, bad + "no \"races\" in the document\n"},
      {"races not a list", R"({"header":{},"races":{}})", file, bad + "\"races\" is not a list\n"},
      {"no header", R"({"races":[]})", file, bad + "no \"header\" in the document\n"},
      {"a settlement without a stake", without(R"("stake_yen":100,)"), file,
       bad + "no \"races[0].settlements[1].stake_yen\" in the document\n"},
      {"a race that is a number", R"({"header":{},"races":[7]})", file, bad + "races[0] is not an object\n"},
      {"no digest", without(R"(,
  "run_digest":"feed")"), file, bad + "no \"run_digest\" in the document\n"},
      {"a FIFO", "", fifo, "[SUMMARY-FAIL] not a regular file: " + fifo.string() + "\n"},
      {"a device", "", "/dev/zero", "[SUMMARY-FAIL] not a regular file: /dev/zero\n"},
      {"a folder", "", dir.path(), "[SUMMARY-FAIL] not a regular file: " + dir.path().string() + "\n"},
  };
  for (const Case& c : cases) {
    // The FIFO, the device and the folder must stay what they are, so nothing is written to them.
    if (!c.text.empty()) trv::common::atomic_write(c.file, c.text);
    const auto r = trv::testing::run_child(kTool, {c.file.string()});
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
}

}  // namespace
