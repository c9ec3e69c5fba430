// The shared helpers of the results payloads: the document guard, the share
// mask, the skip-reason words, the rule file behind a result (with the
// hash-to-file-name hardening) and the search for related saved results
// (segments, the opened file skipped, the limit of eight candidates).

#include "screens/results/results_view.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "engine/rules/rule_store.hpp"
#include "screens/shared/builder_core.hpp"
#include "tests/screens/results/results_fixture.hpp"
#include "tests/support/file_bytes.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace view = trv::screens::results_view;
namespace fx = trv::testing::results;
namespace fs = std::filesystem;
using trv::common::json;
using trv::common::ordered_json;
using trv::testing::ScopedEnv;
using trv::testing::spit;
using trv::testing::TempDir;

namespace {

// Sixteen hex digits plus 48 zeros make the full 64 characters. File names use only the first 16,
// so a result saved under this hash ends in _0123456789abcdef.json.
const std::string kHash = "0123456789abcdef" + std::string(48, '0');

// The header argument replaces the default one whole: a caller that passes its own loses "mode"
// unless it repeats it.
json full_doc(json header = {{"mode", "equal"}}) {
  json d = fx::doc(json::array({fx::race(fx::rid("20240106", 1), json::array({fx::settle("hit", 100, 300)}))}),
                   std::move(header));
  // Set by hand because require_result asks for this key along with the header and the races. With
  // it the document is complete, and each test takes away just what it needs.
  d["run_digest"] = "d";
  return d;
}

// An empty string stands for "not refused". Only UIReject is caught, so an exception of another
// type still fails the calling test.
std::string reject_message(const view::ResultsDoc* doc) {
  try {
    view::require_result(doc);
  } catch (const trv::screens::UIReject& e) {
    return e.message();
  }
  return "";
}

TEST(ResultsView, RequireResultNamesTheMissingKeysInOrder) {
  const std::string head = "UI_RESULT_INCOMPLETE: 結果が不完全です（欠落キー: ";
  const std::string tail = "）＝一部だけを集計して表示することはしません";
  struct Case {
    std::vector<std::string> drop;
    std::string missing;
  };
  // The refusal lists keys in its own fixed order, not in the order they were dropped: dropping
  // header and then run_digest still reads "run_digest, header".
  const std::vector<Case> cases = {{{}, ""},
                                   {{"races"}, "races"},
                                   {{"header", "run_digest"}, "run_digest, header"},
                                   {{"run_digest", "header", "races"}, "run_digest, header, races"}};
  for (const Case& c : cases) {
    json d = full_doc();
    // The key is erased before parsing, so the parsed document is built without it.
    for (const std::string& key : c.drop) d.erase(key);
    const auto parsed = fx::parsed(d);
    EXPECT_EQ(reject_message(&parsed), c.missing.empty() ? "" : head + c.missing + tail) << c.missing;
  }
  json nulled = full_doc();
  nulled["run_digest"] = nullptr;
  const auto parsed = fx::parsed(nulled);
  EXPECT_EQ(reject_message(&parsed), head + "run_digest" + tail) << "a null value counts as missing";
  // A null pointer is refused like a document that lacks all three keys, so callers need no check
  // of their own first.
  EXPECT_EQ(reject_message(nullptr), head + "run_digest, header, races" + tail);
}

// A document that is not an object holds none of the keys: refused as
// incomplete like one without them, and never taken as a related result.
TEST(ResultsView, ADocumentThatIsNotAnObjectIsIncomplete) {
  const std::string all = "UI_RESULT_INCOMPLETE: 結果が不完全です（欠落キー: run_digest, header, races）＝一部だけを集計して表示することはしません";
  TempDir dir;
  // The last text holds a header inside an array element. Keys count only at the top level, so it
  // is as incomplete as the others.
  for (const std::string text : {"null", "[1, 2]", "\"x\"", "7", "[{\"header\": {}}]"}) {
    const view::ResultsDoc d = trv::screens::results_doc::parse_results_doc(text);
    EXPECT_EQ(reject_message(&d), all) << text;
    spit(dir / "r.json", text);
    // The same text read from a file gives a null pointer, not an exception, which lets a search
    // pass over such a file. require_result, in contrast, throws.
    EXPECT_EQ(view::load_listed_result(dir / "r.json", dir.path()), nullptr) << text;
  }
  spit(dir / "o.json", "{}");
  EXPECT_NE(view::load_listed_result(dir / "o.json", dir.path()), nullptr) << "an object is a document, however empty";
}

// With the mask on, any value gives way to the mask text, even null or a dash, so the mask does
// not reveal that a value is absent. With it off, the value comes back unchanged and null stays
// null.
TEST(ResultsView, MaskHelpers) {
  EXPECT_EQ(view::masked(ordered_json(nullptr), true), "＊＊＊");
  EXPECT_EQ(view::masked(ordered_json("—"), true), "＊＊＊");
  EXPECT_EQ(view::masked(ordered_json(nullptr), false), nullptr);
  EXPECT_EQ(view::masked(std::string("12.50%"), false), "12.50%");
  // "0.00%" is also the tail of "100.00%". Replacing the values one by one in the listed order
  // would leave "10＊＊＊" for the first figure, so the longer text has to win. The null in the list
  // matches nothing.
  EXPECT_EQ(view::detail::mask_line("回収率 100.00% / 0.00%", {json("0.00%"), json("100.00%"), json(nullptr)}, true),
            "回収率 ＊＊＊ / ＊＊＊");
  EXPECT_EQ(view::detail::mask_line("回収率 100.00%", {json("100.00%")}, false), "回収率 100.00%");
  EXPECT_EQ(view::mask_flags(true).dump(), R"({"mask":true,"mask_text":"＊＊＊"})");
  // The mask text is sent even when the mask is off, so the payload has the same keys in both
  // states.
  EXPECT_EQ(view::mask_flags(false).dump(), R"({"mask":false,"mask_text":"＊＊＊"})");
}

// The stage only refines the words. For no_candidates, a missing or unknown stage ("later") falls
// back to the general label. An unknown value gives the fallback if there is one, otherwise the
// value itself.
TEST(ResultsView, SkipReasonLabels) {
  struct Case {
    std::string value;
    std::optional<std::string_view> stage, fallback;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no_candidates", "score", std::nullopt, "得点の条件で残った馬がいない"},
      {"no_candidates", "filter", std::nullopt, "条件に残った馬がいない"},
      {"no_candidates", "rank", std::nullopt, "並べ替えの基準を引けない馬しか残らなかった"},
      {"no_candidates", std::nullopt, std::nullopt, std::string(*view::SKIP_RESULT_LABEL.find("no_candidates"))},
      {"no_candidates", "later", std::nullopt, std::string(*view::SKIP_RESULT_LABEL.find("no_candidates"))},
      {"insufficient_partners", "score", std::nullopt, "相手の頭数が足りなかった"},
      {"insufficient_picks_for_box", std::nullopt, std::nullopt, "ボックスの頭数が足りなかった"},
      {"not_target_race", std::nullopt, std::nullopt, "対象外のレース"},
      {"race_started", std::nullopt, std::nullopt, "発走済み（当日情報の取得時点で発売が終わっていた）"},
      {"mystery", std::nullopt, std::nullopt, "mystery"},
      {"mystery", std::nullopt, "—", "—"},
  };
  for (const Case& c : cases) EXPECT_EQ(view::skip_reason_label(c.value, c.stage, c.fallback), c.want) << c.value;
}

// A lookup ends in one of four ways: a document without an error, neither of them when no file is
// named or found, an error text when the store refuses the file, or an exception when the file is
// not JSON.
TEST(ResultsView, LoadRuleDocCases) {
  TempDir dir;
  // Must be set before the first lookup: without a folder argument, load_rule_doc searches the
  // rules folder under this directory.
  ScopedEnv env{{"TRV_GUI_WORKDIR", dir.path().string()}};
  const fs::path rules = dir / "rules";
  const std::string hash = fx::write_rule(rules);
  const auto lookup = [](const json& header) { return view::load_rule_doc(fx::parsed(full_doc(header))); };

  const auto found = lookup({{"mode", "equal"}, {"rule_hash", hash}});
  EXPECT_EQ(found.doc["rule_id"], "00000000-0000-4000-8000-000000000003");
  EXPECT_EQ(found.error, std::nullopt);
  // The rule lies in the rules subfolder, not directly in this directory, so a null document shows
  // that the folder argument replaces the default.
  EXPECT_EQ(view::load_rule_doc(fx::parsed(full_doc({{"rule_hash", hash}})), dir.path()).doc, nullptr)
      << "another rules folder";

  // No hash, an empty one, a short one, one of another rule, and hashes that
  // are not the store's lower-case digits name no file.
  fs::create_directories(dir / "outside");
  spit(dir / "outside" / "x.json", "{}");
  // This file exists under exactly the upper-case name looked up below, so that case cannot pass
  // merely because the file is absent.
  spit(rules / "ABCDEF0123456789.json", "{}");
  // The 64 letters e are well formed but belong to no rule. The number 7 has the wrong type and is
  // treated as no hash, not as a type error.
  for (const json& h : {json(nullptr), json(""), json("0123"), json(std::string(64, 'e')), json("ABCDEF0123456789"),
                        json("../outside/x.json______"), json(7)}) {
    const auto none = lookup({{"mode", "equal"}, {"rule_hash", h}});
    EXPECT_EQ(none.doc, nullptr) << h;
    EXPECT_EQ(none.error, std::nullopt) << h;
  }
  EXPECT_EQ(lookup({{"mode", "equal"}}).doc, nullptr);

  // A link out of the rules folder is not read.
  const std::string linked = "fedcba9876543210";
  fs::copy_file(rules / (hash.substr(0, 16) + ".json"), dir / "outside" / "target.json");
  // The link's name is sixteen valid digits and its target exists, so the check of the name alone
  // would let it through.
  fs::create_symlink(dir / "outside" / "target.json", rules / (linked + ".json"));
  EXPECT_EQ(lookup({{"rule_hash", linked + std::string(48, '0')}}).doc, nullptr);

  // A rule file that fails its checks gives the store's refusal as text.
  json broken = trv::common::parse_json(trv::common::read_file(rules / (hash.substr(0, 16) + ".json")));
  // The ledger is replaced without renewing the seal, and the file keeps its name. The lookup
  // therefore finds it and the store's integrity check refuses it.
  broken["trial_ledger"] = json::array({{{"kind", "run"}}});
  const fs::path file = rules / (hash.substr(0, 16) + ".json");
  spit(file, broken.dump());
  const auto refused = lookup({{"rule_hash", hash}});
  EXPECT_EQ(refused.doc, nullptr);
  ASSERT_TRUE(refused.error);
  // rfind with position 0 tests for a prefix: the text must open with the identifier, the full
  // path and the opening bracket.
  EXPECT_EQ(refused.error->rfind("FILE_INTEGRITY_MISMATCH: " + file.string() + "（", 0), 0u) << *refused.error;
  // The full-width closing bracket takes three bytes in UTF-8, hence the last three chars.
  EXPECT_EQ(refused.error->substr(refused.error->size() - 3), "）");

  // A file that is not JSON is no refusal of the store: it is raised.
  spit(file, "{not json");
  EXPECT_THROW(lookup({{"rule_hash", hash}}), trv::common::JsonParseError);
}

// A saved result of `hash` and `segment` (no segment for null) named by `stamp`.
fs::path save_result(const fs::path& results, const std::string& stamp, const std::string& hash,
                     const json& segment, const std::string& content = "") {
  fs::create_directories(results);
  json header = {{"mode", "equal"}, {"rule_hash", hash}, {"period", {"2024-01-01", "2024-12-31"}}};
  // For a null segment the population key is left out altogether, not written as null.
  if (!segment.is_null()) header["population"] = {{"oos", {{"segment", segment}}}};
  // The stamp is repeated in the header so that stamp_of can tell which file a search picked.
  header["stamp"] = stamp;
  const fs::path path = results / (stamp + "_" + hash.substr(0, 16) + ".json");
  // Content that is given replaces the sealed document and makes an unreadable candidate with a
  // valid name.
  spit(path, content.empty() ? trv::common::canonical_json(fx::sealed(full_doc(header))) : content);
  return path;
}

// A null pointer reads "none" and a document without a stamp reads "", so the two stay apart in a
// failure message.
std::string stamp_of(const view::ResultsDoc* doc) { return doc ? doc->header.value("stamp", "") : "none"; }

TEST(ResultsView, FindRelatedBySegmentAndName) {
  TempDir dir;
  ScopedEnv env{{"TRV_GUI_WORKDIR", dir.path().string()}};
  const fs::path results = dir / "results";
  const std::string other = "ffffffffffffffff" + std::string(48, '1');
  // The newest file of all, but of another rule: it must not become in_out or prev_out.
  save_result(results, "20240101-000009", other, "in");
  save_result(results, "20240101-000008", kHash, "out");
  save_result(results, "20240101-000007", kHash, nullptr, "{broken");
  const fs::path opened = save_result(results, "20240101-000006", kHash, "in");
  save_result(results, "20240101-000005", kHash, "in");
  save_result(results, "20240101-000004", kHash, "out");
  save_result(results, "20240101-000003", kHash, nullptr);

  const auto doc = view::load_listed_result(opened, results);
  ASSERT_TRUE(doc);
  // Newest first, the search passes 000009 (other rule) and takes 000008 as the newest "out". It
  // steps over the broken 000007 and the opened 000006, then takes 000005 as the previous "in".
  // The older 000004 is not needed.
  const view::Related related = view::find_related(opened, *doc);
  EXPECT_EQ(stamp_of(related.prev_out), "20240101-000005") << "same segment, the opened file skipped";
  // The pointer is the caller's own document, not a copy, so that document must outlive the
  // Related value.
  EXPECT_EQ(related.in_out, doc.get()) << "the document stands for its own segment";
  EXPECT_EQ(stamp_of(related.out_out), "20240101-000008");

  // Without a path the opened file is a candidate like any other.
  EXPECT_EQ(stamp_of(view::find_related(std::nullopt, *doc).prev_out), "20240101-000006");

  // A result without a segment pairs with the newest other one without.
  const auto plain = view::load_listed_result(results / "20240101-000003_0123456789abcdef.json", results);
  const view::Related none = view::find_related(std::nullopt, *plain);
  // With no path given, the file is its own candidate, and it is the only one here without a
  // segment.
  EXPECT_EQ(stamp_of(none.prev_out), "20240101-000003");
  EXPECT_EQ(stamp_of(none.in_out), "20240101-000006");

  // A document without a rule hash finds nothing.
  const auto bare = fx::parsed(full_doc({{"mode", "equal"}, {"population", {{"oos", {{"segment", "out"}}}}}}));
  const view::Related alone = view::find_related(std::nullopt, bare);
  EXPECT_EQ(alone.prev_out, nullptr);
  EXPECT_EQ(alone.in_out, nullptr);
  // The document still fills the slot of its own segment. Only the slots that need a search by
  // hash stay empty.
  EXPECT_EQ(alone.out_out, &bare);
}

TEST(ResultsView, FindRelatedOpensAtMostEightCandidates) {
  // Unreadable files use up the limit too. After seven of them the readable result is the eighth
  // candidate and is opened; after eight it would be the ninth and is not reached.
  for (const int unreadable : {7, 8}) {
    TempDir dir;
    ScopedEnv env{{"TRV_GUI_WORKDIR", dir.path().string()}};
    const fs::path results = dir / "results";
    for (int i = 0; i < unreadable; ++i) {
      // The seconds run from 50 down to 43, two digits each and all above the readable file's 10,
      // so every unreadable file sorts as newer.
      save_result(results, "20240102-0000" + std::to_string(50 - i), kHash, nullptr, "not json");
    }
    save_result(results, "20240102-000010", kHash, nullptr);
    const auto doc = fx::parsed(full_doc({{"mode", "equal"}, {"rule_hash", kHash}}));
    const view::Related related = view::find_related(std::nullopt, doc);
    EXPECT_EQ(stamp_of(related.prev_out), unreadable == 7 ? "20240102-000010" : "none") << unreadable;
  }
}

}  // namespace
