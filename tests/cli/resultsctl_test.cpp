// trv_resultsctl over damaged material: a results document whose rule file
// in the data folder's rules folder is damaged (the failure names that
// file), and a damaged results document (every view refuses it).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "common/files.hpp"
#include "common/hash.hpp"
#include "common/json.hpp"
#include "tests/support/child.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Each test writes a JSON results document into a fresh temporary folder, starts the built tool as
// a child process with that folder as TRV_GUI_WORKDIR, and judges it by exit code, standard output
// and standard error. The first test keeps the document fixed and varies the rule file its header
// points to. The second varies the document itself and asks four views about it. In both, the run
// digest is a SHA-256 over header and races alone, so it has to be computed before the full
// document is put together.
const fs::path kTool = fs::path(TRV_BINARY_DIR) / "cli" / "resultsctl" / "trv_resultsctl";

TEST(Resultsctl, TheSummaryNamesACorruptRuleFile) {
  trv::testing::TempDir dir;
  const std::string hash(64, 'a');
  const std::string header = R"({"mode":"equal","rule_hash":")" + hash + R"("})";
  // The same header text goes into the hashed string and into the file, so the digest covers
  // exactly the bytes written. The empty parts after run_digest are outside the digest.
  const std::string digest = trv::common::sha256_hex(R"({"header":)" + header + R"(,"races":[]})");
  trv::common::atomic_write(dir / "r.json", R"({"header":)" + header + R"(,"races":[],"run_digest":")" + digest +
                                                R"(","confidence":{},"gate_report":{},"cli":{}})");
  fs::create_directories(dir / "rules");
  // The rule file is named by the first 16 of the 64 hash digits, here sixteen times the letter a.
  // A different prefix length would leave the damaged file unvisited.
  const fs::path rule = dir / "rules" / (hash.substr(0, 16) + ".json");
  struct Case {
    const char* name;
    std::string text;
  };
  // The third and fourth texts would parse if the extra bytes were taken away, so they test the
  // encoding rather than the JSON structure.
  const Case cases[] = {
      {"not JSON", "{not json"},
      {"cut short", "{\"rule_format\": 1, "},
      {"a byte-order mark", "\xEF\xBB\xBF{}"},
      {"not UTF-8", "{\"a\": \"\xFF\"}"},
  };
  for (const Case& c : cases) {
    trv::common::atomic_write(rule, c.text);
    const auto r = trv::testing::run_child(kTool, {"summary", (dir / "r.json").string()},
                                           {{"TRV_GUI_WORKDIR", dir.path().string()}});
    EXPECT_EQ(r.exit_code, 1) << c.name << ": " << r.out;
    EXPECT_NE(r.err.find("[RESULTSCTL-FAIL]"), std::string::npos) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(rule.string()), std::string::npos) << c.name << ": " << r.err;
  }
}

// A document as the runner writes it (compact, canonical, sealed by its
// run digest) and the same document damaged: the views of the results
// screens refuse each with the place, or as incomplete; none shows figures.
TEST(Resultsctl, EveryResultsViewRefusesADamagedDocument) {
  using trv::common::json;
  trv::testing::TempDir dir;
  const std::string race_id = "2024010606010201";
  const json settlement = {{"bet_type", 1}, {"combo", "01"}, {"mode", "equal"}, {"race_id", race_id},
                           {"return_yen", 3000}, {"settle_status", "hit"}, {"stake_yen", 1000}};
  const json bet = {{"bet_type", 1}, {"bet_priority", 1}, {"combo", "01"}, {"mode", "equal"}, {"stake_yen", 1000}};
  json doc = {{"header", {{"mode", "equal"}, {"period", {"2024-01-01", "2024-12-31"}}, {"n_races", 1}}},
              {"races", json::array({{{"race_id", race_id},
                                      {"ledger", {{"mode", "equal"}, {"result", "bets"}, {"start_time", "1000"}}},
                                      {"bets", json::array({bet})},
                                      {"settlements", json::array({settlement})}}})},
              {"cli", json::object()}};
  // The digest is sealed before any damage. The cases that alter a settlement therefore also break
  // the digest, yet their expected refusal names the settlement field, which pins which check
  // reports first.
  doc["run_digest"] = trv::common::sha256_hex(
      trv::common::canonical_json(json{{"header", doc["header"]}, {"races", doc["races"]}}));
  struct Case {
    const char* name;
    std::function<void(json&)> damage;
    std::string refusal;  // "" for a document that every view shows
  };
  const std::string place = "results document: race " + race_id + " settlement: ";
  const Case cases[] = {
      {"as written", [](json&) {}, ""},
      {"a flipped bit in a stake's key",
       [](json& d) {
         json& s = d["races"][0]["settlements"][0];
         // The underscore is 0x5F and the bracket 0x5B, one bit apart. The value 1000 stays in the
         // document, but under a key that no reader asks for.
         s["stake[yen"] = s["stake_yen"];
         s.erase("stake_yen");
       },
       "ValueError: " + place + "stake_yen is missing"},
      {"a negative return", [](json& d) { d["races"][0]["settlements"][0]["return_yen"] = -3000; },
       "ValueError: " + place + "return_yen is negative"},
      {"a run digest of zeros", [](json& d) { d["run_digest"] = std::string(64, '0'); },
       "ValueError: results document: run_digest does not match header and races"},
      {"races null", [](json& d) { d["races"] = nullptr; }, "UIReject: UI_RESULT_INCOMPLETE: "},
  };
  for (const Case& c : cases) {
    // Damage goes into a copy, so one case cannot carry over into the next.
    json d = doc;
    c.damage(d);
    trv::common::atomic_write(dir / "r.json", trv::common::canonical_json(d));
    for (const char* view : {"summary", "overview", "monthly", "equity"}) {
      const auto r = trv::testing::run_child(kTool, {view, (dir / "r.json").string()},
                                             {{"TRV_GUI_WORKDIR", dir.path().string()}});
      if (c.refusal.empty()) {
        // The undamaged document is the control: it shows that the refusals below come from the
        // damage and not from the sample.
        EXPECT_EQ(r.exit_code, 0) << c.name << " " << view << ": " << r.err;
        continue;
      }
      EXPECT_EQ(r.exit_code, 1) << c.name << " " << view << ": " << r.out.substr(0, 200);
      // Searching backwards from position 0 is a prefix test, so the detail after the expected
      // words stays open.
      EXPECT_EQ(r.err.rfind("[RESULTSCTL-FAIL] " + c.refusal, 0), 0u) << c.name << " " << view << ": " << r.err;
      EXPECT_TRUE(r.out.empty()) << c.name << " " << view;
    }
  }
}

}  // namespace
