// trv_rulectl: canonical form and hash of rule files, compile and its
// refusals, check-file through the store, and files that are not rules.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "common/files.hpp"
#include "common/json.hpp"
#include "engine/rules/rule_store.hpp"
#include "tests/support/child.hpp"
#include "tests/support/temp_dir.hpp"

namespace trv::engine {
namespace {

namespace fs = std::filesystem;
using json = common::json;
using common::parse_json;
using common::read_file;

// The tests run the built trv_rulectl as a child process, one command on one file at a time, and
// compare its exit code and both output streams with expected text. Expected hashes and canonical
// texts are looked up by rule name in a vector file next to the folder of rule files. Files that
// must be damaged, or must not be regular files, are made in a temporary folder. The expectations
// keep two failures apart: status 1 for a file that is refused and status 2 for an unknown
// command.
const fs::path kTool = fs::path(TRV_BINARY_DIR) / "cli" / "trv_rulectl";
const fs::path kRules = fs::path(TRV_SOURCE_DIR) / "tests" / "engine" / "data" / "rules";

using Result = testing::ChildResult;

// A failed run is not asserted here, since many callers expect one; each caller checks the status
// and streams itself.
Result rulectl(const std::string& command, const fs::path& file) {
  return testing::run_child(kTool, {command, file.string()});
}

// Scans the vector file line by line and parses each line until the name matches. An unknown name
// throws, so a mistyped name fails the test instead of comparing against null.
json vector_of(const std::string& name) {
  const std::string text = read_file(kRules.parent_path() / "rule_canon.jsonl");
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    json v = parse_json(text.substr(start, end - start));
    if (v["name"] == name) return v;
    start = end + 1;
  }
  throw std::runtime_error("no vector " + name);
}

TEST(Rulectl, HashIgnoresKeyOrderBlanksAndNormalisation) {
  ASSERT_TRUE(fs::exists(kTool)) << "build trv_rulectl first";
  std::set<std::string> hashes;
  for (const char* name : {"full", "kana_texts", "texts_escaped", "big_integers"}) {
    const json v = vector_of(name);
    for (const char* variant : {"compact", "blanks", "nfd"}) {
      // The file name joins rule and variant, as in full.nfd.json. Four rules in three variants
      // make twelve files, and each is both hashed and canonicalised.
      const Result r = rulectl("hash", kRules / (std::string(name) + "." + variant + ".json"));
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out, v["hash"].get<std::string>() + "\n") << name << " " << variant;
      const Result c = rulectl("canon", kRules / (std::string(name) + "." + variant + ".json"));
      EXPECT_EQ(c.out, v["canonical"].get<std::string>() + "\n") << name << " " << variant;
      hashes.insert(r.out);
    }
  }
  // Twelve hash runs shrink to four entries only if the variants of a rule agree and no two rules
  // share a hash.
  EXPECT_EQ(hashes.size(), 4u);  // one per rule, four rules
}

TEST(Rulectl, CompileShowsTheRuleOrTheFirstRefusal) {
  testing::TempDir dir;
  const Result ok = rulectl("compile", kRules / "default_editor.blanks.json");
  ASSERT_EQ(ok.exit_code, 0) << ok.err;
  const json compiled = parse_json(ok.out);
  EXPECT_EQ(compiled["rule_hash"], vector_of("default_editor")["hash"]);
  EXPECT_EQ(compiled["t_asof"], 10);
  // The key has to be present with an explicit null, because operator[] on a const document does
  // not add a missing key.
  EXPECT_TRUE(compiled["index_meta_digest"].is_null());

  // The text is valid JSON in the accepted format, so the refusal comes from the pairing of bet
  // type and construction. Just one refusal line is expected, although the document holds a single
  // element.
  common::atomic_write(dir / "bad.json", R"({"rule_format":1,"elements":{"construction":{"bet_type":"umaren","construction":"point","U":5}}})");
  const Result bad = rulectl("compile", dir / "bad.json");
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "[REJECT_BETTYPE_CONSTRUCTION] umaren×pointは不許可\n");

  common::atomic_write(dir / "format.json", R"({"rule_format":2,"elements":{}})");
  EXPECT_EQ(rulectl("compile", dir / "format.json").err, "[REJECT_RULE_FORMAT] rule_format=2（対応=1）\n");
  common::atomic_write(dir / "broken.json", "{");
  const Result broken = rulectl("hash", dir / "broken.json");
  EXPECT_EQ(broken.exit_code, 1);
  // Only the error kind is compared; the rest of the message is the parser's own wording.
  EXPECT_EQ(broken.err.rfind("JsonParseError: ", 0), 0u) << broken.err;
  EXPECT_EQ(rulectl("frobnicate", dir / "bad.json").exit_code, 2);
}

TEST(Rulectl, CheckFileLoadsThroughTheStore) {
  testing::TempDir dir;
  // The rule_id is read from the document that the save returns, because the source rule file does
  // not tell the test which one to expect.
  const auto [path, saved] =
      save_rule_in_dir(new_rule_document(parse_json(read_file(kRules / "default_editor.compact.json"))), dir.path());
  const Result ok = rulectl("check-file", path);
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.out, "ok " + vector_of("default_editor")["hash"].get<std::string>() + " " +
                        saved["rule_id"].get<std::string>() + "\n");

  std::string text = read_file(path);
  // The searched text is nine characters long and so is its replacement, so the file stays valid
  // JSON and only the stored value changes. If the text were absent, replace would throw on npos,
  // so the test cannot go on with an unedited file.
  text.replace(text.find("\"B\": 1000"), 9, "\"B\": 2000");
  common::atomic_write(path, text);
  const Result edited = rulectl("check-file", path);
  EXPECT_EQ(edited.exit_code, 1);
  EXPECT_EQ(edited.err, "[FILE_INTEGRITY_MISMATCH] file_integrity不一致（手編集・破損の疑い）＝fail-closed\n");
}

TEST(Rulectl, ReadsRegularFilesOnlyAndRefusesACommandFirst) {
  testing::TempDir dir;
  const fs::path fifo = dir / "fifo";
  // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the child.
  // The expected answers need the file type to be checked without waiting.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path rule = kRules / "default_editor.compact.json";
  struct Case {
    std::string command;
    fs::path file;
    int status;
    std::string err;
  };
  // The unknown command is tried on the FIFO and on a good rule file, and both give the usage line
  // and status 2, so the command is judged before the file matters. The entry for the missing file
  // stops before the system's reason.
  const std::vector<Case> cases = {
      {"hash", "/dev/zero", 1, "FileSystemError: not a regular file: /dev/zero\n"},
      {"canon", fifo, 1, "FileSystemError: not a regular file: " + fifo.string() + "\n"},
      {"check-file", fifo, 1, "FileSystemError: not a regular file: " + fifo.string() + "\n"},
      {"compile", dir.path(), 1, "FileSystemError: not a regular file: " + dir.path().string() + "\n"},
      {"hash", dir / "none.json", 1, "FileSystemError: cannot open " + (dir / "none.json").string()},
      {"bogus", fifo, 2, "usage: trv_rulectl {canon|hash|compile|check-file} FILE\n"},
      {"bogus", rule, 2, "usage: trv_rulectl {canon|hash|compile|check-file} FILE\n"},
  };
  for (const Case& c : cases) {
    const Result r = rulectl(c.command, c.file);
    EXPECT_EQ(r.exit_code, c.status) << c.command << " " << c.file;
    // Only the start is compared, as long as the expected text, which lets the missing-file case
    // leave its ending open.
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace trv::engine
