// The summary tab's payload over small documents in a data folder of their
// own: the rule behind the result (found, deleted, broken), the variants of
// the other allocation modes (derived amounts, accepted and refused saved
// variants), the related run's header differences, the hold-out blocks and
// the share mask (formatted values hidden, raw amounts left for the page).


#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>

#include "common/files.hpp"
#include "common/json.hpp"
#include "engine/rules/rule_elements.hpp"
#include "engine/rules/rule_store.hpp"
#include "screens/results/results_overview.hpp"
#include "screens/results/results_variants.hpp"
#include "screens/shared/builder_core.hpp"
#include "tests/screens/results/results_fixture.hpp"
#include "tests/support/file_bytes.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace view = trv::screens::results_view;
namespace model = trv::screens::results_model;
namespace fx = trv::testing::results;
namespace fs = std::filesystem;
using trv::common::json;
using trv::common::ordered_json;
using trv::testing::ScopedEnv;
using trv::testing::spit;
using trv::testing::TempDir;

namespace {

// The payload is dumped and parsed again into the plain json type, whose objects are sorted by
// key, so the expectations compare values and not key order. Without a path no related run is
// looked up, and the mask is off by default.
json payload_json(const view::ResultsDoc& doc, const std::optional<fs::path>& path = std::nullopt, bool mask = false) {
  return json::parse(view::overview_payload(&doc, path, mask).dump());
}

// The result's own mode keeps its allocation as given, and the other two are derived with a factor
// of ten between B and the fixed amount. A payout stands in for B where no B is given: payout 5000
// yields B 5000 and fixed 500.
TEST(VariantAllocations, DerivedAmounts) {
  struct Case {
    json allocation;
    std::string want;  // the three allocations
  };
  // The derived fixed amount is a tenth of B, rounded down to a multiple of 100 but at least 100.
  // B 2000 gives 200, while B 900 gives 90, which would round down to 0 and so becomes 100. In the
  // other direction fixed 50 gives B 500.
  const std::vector<Case> cases = {
      {{{"mode", "equal"}, {"B", 2000}},
       R"({"equal":{"mode":"equal","B":2000},"equal_payout":{"mode":"equal_payout","B":2000},"fixed_amount":{"mode":"fixed_amount","fixed":200}})"},
      {{{"mode", "equal"}, {"B", 900}},
       R"({"equal":{"mode":"equal","B":900},"equal_payout":{"mode":"equal_payout","B":900},"fixed_amount":{"mode":"fixed_amount","fixed":100}})"},
      {{{"mode", "fixed_amount"}, {"fixed", 300}},
       R"({"equal":{"mode":"equal","B":3000},"equal_payout":{"mode":"equal_payout","B":3000},"fixed_amount":{"mode":"fixed_amount","fixed":300}})"},
      {{{"mode", "fixed_amount"}, {"fixed", 50}},
       R"({"equal":{"mode":"equal","B":500},"equal_payout":{"mode":"equal_payout","B":500},"fixed_amount":{"mode":"fixed_amount","fixed":50}})"},
      {{{"mode", "equal_payout"}, {"payout", 5000}},
       R"({"equal":{"mode":"equal","B":5000},"equal_payout":{"mode":"equal_payout","payout":5000},"fixed_amount":{"mode":"fixed_amount","fixed":500}})"},
      {{{"mode", "equal_payout"}, {"B", 1000}, {"direction", "proportional"}},
       R"({"equal":{"mode":"equal","B":1000},"equal_payout":{"mode":"equal_payout","B":1000,"direction":"proportional"},"fixed_amount":{"mode":"fixed_amount","fixed":100}})"},
  };
  for (const Case& c : cases) {
    const json elements = {{"allocation", c.allocation}, {"construction", {{"bet_type", "tansho"}}}};
    // The comparison is on the dumped text, so it also pins the order of the modes and of the keys
    // inside each allocation.
    EXPECT_EQ(model::variant_allocations(elements).dump(), c.want) << c.allocation;
    // A variant is a complete set of elements: the allocation is swapped and the construction is
    // carried over, so the variant can be hashed as a rule of its own.
    const ordered_json variants = model::variant_elements(elements);
    EXPECT_EQ(variants["fixed_amount"]["construction"]["bet_type"], "tansho");
    EXPECT_EQ(elements["allocation"], c.allocation) << "the given elements are not changed";
  }
  // An equal allocation without B leaves nothing to derive the fixed amount from, so it is refused
  // with UIReject instead of getting a default.
  EXPECT_THROW(model::variant_allocations({{"allocation", {{"mode", "equal"}}}}), trv::screens::UIReject);
  // The rule document is outside input: amounts past 64 bits are derived exactly.
  EXPECT_EQ(trv::common::canonical_json(
                model::variant_allocations({{"allocation", {{"mode", "fixed_amount"}, {"fixed", INT64_MAX - 1}}}})),
            R"({"equal":{"B":92233720368547758000,"mode":"equal"},"equal_payout":{"B":92233720368547758000,)"
            R"("mode":"equal_payout"},"fixed_amount":{"fixed":9223372036854775806,"mode":"fixed_amount"}})");
  // UINT64_MAX is 18446744073709551615; a tenth is 1844674407370955161, rounded down to
  // 1844674407370955100. A double could not hold these digits, and a signed 64-bit value could not
  // hold the input.
  EXPECT_EQ(trv::common::canonical_json(
                model::variant_allocations({{"allocation", {{"mode", "equal"}, {"B", UINT64_MAX}}}})["fixed_amount"]),
            R"({"fixed":1844674407370955100,"mode":"fixed_amount"})");
}

// This is the test that decides whether a saved result may stand beside the current one. It
// compares the conditions of the run but leaves the mode out, since the mode is exactly what
// differs between variants.
TEST(VariantAllocations, IdentityKeysMustBePresentAndEqual) {
  const json base = {{"period", {"2024-01-01", "2024-12-31"}}, {"master_db", {{"name", "a.db"}, {"size", 5}}},
                     {"ts_source", {{"kind", "none"}}}, {"column_meta_version", "c"}, {"engine_version", "e"},
                     {"t_asof", 5}, {"bet_type", "tansho"}, {"mode", "equal"}};
  EXPECT_TRUE(model::detail::identity_matches(base, base));
  json other_mode = base;
  other_mode["mode"] = "fixed_amount";
  EXPECT_TRUE(model::detail::identity_matches(base, other_mode)) << "the mode is no identity key";
  for (const std::string key : {"period", "master_db", "t_asof", "bet_type"}) {
    json changed = base;
    // For master_db only the size inside the object changes, which shows that the comparison
    // reaches into nested values. The other keys get 7, which differs from each of their base
    // values.
    changed[key] = key == "master_db" ? json{{"name", "a.db"}, {"size", 6}} : json(7);
    EXPECT_FALSE(model::detail::identity_matches(base, changed)) << key;
    json dropped = base;
    dropped.erase(key);
    // Two absent values would compare as equal, so presence is required separately. Without that,
    // two headers lacking the same key would pass as runs under the same conditions.
    EXPECT_FALSE(model::detail::identity_matches(dropped, dropped)) << "absent on both sides: " << key;
  }
}

// A data folder with the rule of `elements` saved, and documents of it.
class Overview : public ::testing::Test {
 protected:
  // The elements are canonicalized before hashing, so that hash_, the saved rule and the rule_hash
  // in the result headers all refer to the same form. The payload can then get from a result back
  // to its rule.
  void SetUp() override {
    elements_ = trv::engine::canonicalize_elements(
        trv::common::parse_json(
            trv::common::read_file(fs::path(TRV_SOURCE_DIR) / "tests/cli/data/rules/typical_umaren_box.json"))
            .at("elements"));
    rule_ = trv::engine::new_rule_document(elements_, "=1+1");
    hash_ = trv::engine::rule_hash_of(elements_);
    fs::create_directories(dir_ / "rules");
    fs::create_directories(dir_ / "results");
    // The rule file is named after the first 16 characters of its hash. WithoutAUsableRule moves
    // or alters this very file to make the rule unavailable.
    rule_file_ = dir_ / "rules" / (hash_.substr(0, 16) + ".json");
    trv::engine::save_rule(rule_, rule_file_);
  }

  // The header carries the identity keys that decide whether a variant matches, and nested blocks
  // with names, sizes and hashes for the difference and mask tests. The tests alter single fields
  // of it to break one condition at a time.
  json header(const std::string& mode, const std::string& hash) const {
    return {{"mode", mode},
            {"rule_hash", hash},
            {"bet_type", "umaren"},
            {"period", {"2024-01-06", "2024-03-30"}},
            {"n_races", 3},
            {"t_asof", 5},
            {"engine_version", "e1"},
            {"column_meta_version", "c1"},
            {"takeout_table_version", "t"},
            {"master_db", {{"name", "race.db"}, {"size", 123456789}, {"sha256", "AB"}, {"ingested_at", "2024-04-01"}}},
            {"ts_source", {{"name", "none"}, {"kind", "none"}, {"sha256", "CD"}}},
            {"population", {{"warmup_applied", true}, {"warmup_cutoff", "2024-01-06"}, {"excluded_races", 2}}}};
  }

  // Three races of the mode: a hit, a miss and a refund, amounts that
  // appear nowhere else.
  json document(const std::string& mode, const std::string& hash) const {
    const auto s = [&](const std::string& status, std::int64_t stake, std::int64_t ret) {
      return fx::settle(status, stake, ret, "0102", 4, mode);
    };
    const auto b = [&](std::int64_t stake) { return fx::bet("0102", stake, 1, 4, mode); };
    // The decided bets stake 123400 + 234500 = 357900 and return 987600. The refund of 345600
    // returns its full stake, so counting it by mistake would visibly shift the sums and the
    // recovery rate.
    json races = json::array({
        fx::race(fx::rid("20240106", 1), json::array({s("hit", 123400, 987600)}), {{"mode", mode}},
                 json::array({b(123400)})),
        fx::race(fx::rid("20240210", 2), json::array({s("miss", 234500, 0)}), {{"mode", mode}},
                 json::array({b(234500)})),
        fx::race(fx::rid("20240330", 3), json::array({s("refunded", 345600, 345600)}), {{"mode", mode}},
                 json::array({b(345600)})),
    });
    json d = fx::doc(races, header(mode, hash));
    d["run_digest"] = "digest";
    // These interval figures are fixed, not computed from the races. The point of 27890 differs on
    // purpose from the races' own 275.94%, so a test can tell which of the two sources a value
    // came from.
    d["confidence"] = {{"available", true}, {"point_bp", 27890}, {"low_bp", 11110}, {"high_bp", 45670},
                       {"B", 1000}, {"alpha_x1000", 50}, {"n_units", 3}, {"n_decided_bets", 2}, {"low_power", true}};
    return d;
  }

  // Returns the path of the written file, named by the stamp and the first 16 characters of the
  // header's rule hash. Sealing is the last step before writing, so a change made to the document
  // afterwards needs a new seal and another write.
  fs::path save(const std::string& stamp, const json& doc) const {
    const fs::path path = dir_ / "results" / (stamp + "_" + doc["header"]["rule_hash"].get<std::string>().substr(0, 16) + ".json");
    spit(path, trv::common::canonical_json(fx::sealed(doc)));
    return path;
  }

  // Follows the path a variant lookup depends on: replace the allocation by the derived one,
  // canonicalize, then hash. A saved variant is found only if its header and file name carry this
  // hash, so the canonicalizing step must not be dropped.
  std::string variant_hash(const std::string& mode) const {
    json e = elements_;
    e["allocation"] = json::parse(model::variant_allocations(elements_)[mode].dump());
    return trv::engine::rule_hash_of(trv::engine::canonicalize_elements(e));
  }

  // The order of these members matters: env_ reads dir_.path() in its initializer, so dir_ must be
  // declared first. On destruction env_ goes first, while the folder still exists.
  TempDir dir_;
  ScopedEnv env_{{"TRV_GUI_WORKDIR", dir_.path().string()}};
  json elements_, rule_;
  std::string hash_;
  fs::path rule_file_;
};

TEST_F(Overview, CardsVariantsAndHonestCounts) {
  const json d = document("equal_payout", hash_);
  const auto doc = fx::parsed(d);
  // The equal variant was run under the same conditions; fixed_amount's
  // newest file differs in its period (an older matching one is ignored).
  json eq = document("equal", variant_hash("equal"));
  save("20240501-000000", eq);
  json fixed_old = document("fixed_amount", variant_hash("fixed_amount"));
  save("20240501-000001", fixed_old);
  json fixed_new = fixed_old;
  // One day's difference in the period is enough to refuse the file. The newest file is chosen
  // first and checked afterwards, so the older file that would match does not step in and the
  // column stays not_run.
  fixed_new["header"]["period"] = {"2024-01-06", "2024-03-31"};
  save("20240501-000002", fixed_new);

  const json p = payload_json(doc);
  EXPECT_EQ(p["mode"], "equal_payout");
  EXPECT_EQ(p["rule_doc_error"], nullptr);
  const json& cards = p["cards"];
  EXPECT_EQ(cards["n_decided"], 2);
  EXPECT_EQ(cards["n_refunded"], 1);
  // Only the hit and the miss count as decided; the refunded stake is left out of both sums and is
  // reported on its own under honest.refund.
  EXPECT_EQ(cards["sum_stake"], 123400 + 234500);
  EXPECT_EQ(cards["sum_return"], 987600);
  EXPECT_EQ(cards["profit"], 987600 - 123400 - 234500);
  // 987600 / 357900 = 2.7594, shown as 275.94%. With the refund in both sums it would be 1333200 /
  // 703500, about 189.5%.
  EXPECT_EQ(cards["recovery_main"], "275.94%");
  EXPECT_EQ(cards["hit_rate_bets"], "50.00%");
  EXPECT_FALSE(cards.contains("recovery_note"));
  EXPECT_EQ(cards["conditions"]["period"], "2024-01-06〜2024-03-30");
  EXPECT_EQ(cards["conditions"]["bet_type"], "umaren");
  EXPECT_EQ(cards["conditions"]["bet_label"], "馬連");
  EXPECT_EQ(cards["conditions"]["mode_label"], "均等払戻（確定オッズ按分）");
  // The point comes from the document's confidence block, not from the recovery rate on the cards,
  // which would be 27594.
  EXPECT_EQ(p["interval_point"], 27890);
  // Zero means that the rule was read and has no trials; a rule that cannot be read gives null
  // instead, as WithoutAUsableRule expects.
  EXPECT_EQ(p["honest"]["trial_count"], 0);
  EXPECT_EQ(p["honest"]["refund"], json({{"count", 1}, {"amount", 345600}}));

  const json& variants = p["variants"];
  ASSERT_TRUE(variants["allocations"].is_array());
  // Each allocation row has the same set of keys, with null for the amounts its mode does not use,
  // so a reader of the payload need not test for missing keys.
  EXPECT_EQ(variants["allocations"][2], json({{"mode", "fixed_amount"}, {"label", "固定点数（1点あたり固定額）"},
                                              {"B", nullptr}, {"fixed", 100}, {"payout", nullptr},
                                              {"direction", nullptr}, {"direction_label", nullptr}}));
  // The columns keep a fixed order, equal, equal_payout, fixed_amount, whichever mode the opened
  // result has. Its own column is marked current and needs no saved file, hence the null source
  // below.
  std::vector<std::string> states;
  for (const json& c : variants["columns"]) states.push_back(c["state"]);
  EXPECT_EQ(states, (std::vector<std::string>{"value", "current", "not_run"}));
  const json& equal = variants["columns"][0];
  EXPECT_EQ(equal["recovery"], "275.94%");
  EXPECT_EQ(equal["n_decided"], 2);
  // The source is the file name without its extension.
  EXPECT_EQ(equal["source"], "20240501-000000_" + variant_hash("equal").substr(0, 16));
  EXPECT_EQ(variants["columns"][1]["source"], nullptr);
  EXPECT_EQ(variants["current_note"], "（この結果は均等払戻（確定オッズ按分）の1本です）");
  EXPECT_EQ(p["header"]["diff"], nullptr) << "no related run searched without a path";
  EXPECT_EQ(p["header"]["db_identity"], "DB race.db 123,456,789バイト／時系列オッズ none");
  // Hash rows are left out of the header table even without the mask.
  for (const json& row : p["header"]["rows"]) EXPECT_EQ(row["key"].get<std::string>().find("sha256"), std::string::npos);
  EXPECT_FALSE(p.contains("sim_period"));
}

TEST_F(Overview, VariantFilesThatDoNotMatchAreNotRun) {
  const auto doc = fx::parsed(document("equal_payout", hash_));
  // Each case breaks one thing in a file that would otherwise be accepted: two run conditions, the
  // mode, the rule hash, and finally the whole content.
  const std::vector<std::pair<std::string, std::function<void(json&)>>> breaks = {
      {"t_asof", [](json& d) { d["header"]["t_asof"] = 6; }},
      {"master_db", [](json& d) { d["header"]["master_db"]["size"] = 1; }},
      {"mode", [](json& d) { d["header"]["mode"] = "fixed_amount"; }},
      {"rule_hash", [](json& d) { d["header"]["rule_hash"] = std::string(64, 'f'); }},
      {"unreadable", [](json& d) { d = "not a document"; }},
  };
  for (const auto& [what, change] : breaks) {
    fs::remove_all(dir_ / "results");
    fs::create_directories(dir_ / "results");
    json eq = document("equal", variant_hash("equal"));
    // The file is saved before the change, so its name keeps the expected rule hash. The lookup
    // therefore still reaches it, and the refusal has to come from what is inside.
    const fs::path path = save("20240501-000000", eq);
    change(eq);
    // The changed document is sealed again, so that it is refused for the changed field and not
    // for a stale seal. The unreadable case is a bare string and is written as it is.
    spit(path, eq.is_string() ? eq.get<std::string>() : trv::common::canonical_json(fx::sealed(eq)));
    EXPECT_EQ(payload_json(doc)["variants"]["columns"][0]["state"], "not_run") << what;
  }
}

TEST_F(Overview, WithoutAUsableRule) {
  // The result of a rule whose file is gone, and of one whose file is broken.
  for (const bool broken : {false, true}) {
    if (broken) {
      json tampered = trv::common::parse_json(trv::common::read_file(rule_file_));
      // The ledger is changed while the stored seal stays as it was, so loading the rule fails on
      // the integrity check. Sealing it again here would defeat the case.
      tampered["trial_ledger"] = json::array({{{"kind", "run"}}});
      spit(rule_file_, tampered.dump());
    } else {
      fs::rename(rule_file_, dir_ / "gone.json");
    }
    const json p = payload_json(fx::parsed(document("equal_payout", hash_)));
    if (broken) {
      EXPECT_EQ(p["rule_doc_error"].get<std::string>().rfind("FILE_INTEGRITY_MISMATCH: ", 0), 0u);
    } else {
      // A missing rule is an ordinary state and reports no error; only a file that is present but
      // broken does.
      EXPECT_EQ(p["rule_doc_error"], nullptr);
    }
    // The header still says umaren, yet the condition is null: the bet type shown on the cards is
    // taken from the rule document, not from the result.
    EXPECT_EQ(p["cards"]["conditions"]["bet_type"], nullptr);
    EXPECT_EQ(p["cards"]["conditions"]["bet_label"], nullptr);
    EXPECT_EQ(p["honest"]["trial_count"], nullptr);
    EXPECT_EQ(p["variants"]["allocations"], nullptr);
    // Without a rule no variant hash can be derived, so the other modes cannot be looked up. The
    // current column depends only on the mode of the result and survives.
    EXPECT_EQ(p["variants"]["columns"][0]["state"], "not_run");
    EXPECT_EQ(p["variants"]["columns"][1]["state"], "current");
    EXPECT_EQ(p["variants"]["columns"][2]["state"], "not_run");
    if (!broken) fs::rename(dir_ / "gone.json", rule_file_);
  }
}

TEST_F(Overview, UnknownModeAndNoDecidedBet) {
  json d = document("weird", hash_);
  // The only race has no settlements and no bets, so the number of decided bets is zero and a
  // recovery rate would divide by zero.
  d["races"] = json::array({fx::race(fx::rid("20240106", 1), json::array(), {{"mode", "weird"}, {"result", "no_candidates"}})});
  for (const bool mask : {false, true}) {
    const json p = payload_json(fx::parsed(d), std::nullopt, mask);
    // The mask also covers the dash for a missing rate, while the note below it stays readable.
    EXPECT_EQ(p["cards"]["recovery_main"], mask ? "＊＊＊" : "—");
    EXPECT_EQ(p["cards"]["recovery_note"], "勝負のついた買い目が0件のため回収率は出しません（0%・100%とも表示しない）。");
    // A mode without a known label is shown by its raw name, and none of the three columns is
    // marked as current.
    EXPECT_EQ(p["cards"]["conditions"]["mode_label"], "weird");
    EXPECT_EQ(p["variants"]["current_note"], "（この結果はweirdの1本です）");
    for (const json& c : p["variants"]["columns"]) EXPECT_NE(c["state"], "current");
  }
}

TEST_F(Overview, RelatedRunGivesTheHeaderDifferences) {
  const json d = document("equal_payout", hash_);
  const fs::path opened = save("20240601-000000", d);
  const auto doc = fx::parsed(d);
  // The opened file is in the results folder itself, so it has to be excluded from the search;
  // otherwise the result would be compared with itself and give an empty list instead of null.
  EXPECT_EQ(payload_json(doc, opened)["header"]["diff"], nullptr) << "no other saved result";

  const fs::path same = save("20240501-000000", d);
  json p = payload_json(doc, opened);
  // An empty list means that an earlier run was compared and agrees, while null means that there
  // was nothing to compare with. The note appears only when there are differences.
  EXPECT_EQ(p["header"]["diff"], json::array());
  EXPECT_EQ(p["header"]["diff_note"], nullptr);

  json changed = d;
  changed["header"]["master_db"]["sha256"] = "EF";
  changed["header"]["master_db"]["size"] = 5;
  // A key missing on one side counts as a difference, and that side becomes null, distinct from
  // the dash used for hash values.
  changed["header"].erase("t_asof");
  spit(same, trv::common::canonical_json(fx::sealed(changed)));
  for (const bool mask : {false, true}) {
    p = payload_json(doc, opened, mask);
    // Entries are sorted by key. A changed hash is counted but its values are replaced by dashes
    // with or without the mask. The size is hidden only under the mask, and t_asof stays readable
    // in both passes. Together they make the three items named in the note.
    const json want = json::array({
        {{"key", "master_db.sha256"}, {"old", "—"}, {"new", "—"}},
        {{"key", "master_db.size"}, {"old", mask ? "＊＊＊" : "5"}, {"new", mask ? "＊＊＊" : "123456789"}},
        {{"key", "t_asof"}, {"old", nullptr}, {"new", "5"}},
    });
    EXPECT_EQ(p["header"]["diff"], want);
    EXPECT_EQ(p["header"]["diff_note"], "前回の実行と、集計に使ったデータの素性が違います（3項目）。内訳は成績CSVの先頭に入っています。");
  }
}

// A document split at 2024-07-01 whose later races all miss: a divergence.
json holdout_document(json base) {
  // The first ten races fall before the boundary and each return 300 for a stake of 100, which is
  // 300%. The other fifty fall on 2024-07-06 and return nothing. The in_races and out_races set
  // below must agree with this loop.
  json races = json::array();
  for (int i = 1; i <= 60; ++i) {
    const std::string day = i <= 10 ? "20240106" : "20240706";
    races.push_back(fx::race(fx::rid(day, i), json::array({fx::settle(i <= 10 ? "hit" : "miss", 100, i <= 10 ? 300 : 0, "0102", 4, "equal_payout")}),
                             {{"mode", "equal_payout"}}, json::array({fx::bet("0102", 100, 1, 4, "equal_payout")})));
  }
  base["races"] = races;
  base["header"]["population"]["oos"] = {{"basis", "racedays"}, {"exclude", "half_year"},
                                         {"boundary_date", "2024-07-01"}, {"in_races", 10}, {"out_races", 50}};
  return base;
}

TEST_F(Overview, HoldOutBlocks) {
  const json p = payload_json(fx::parsed(holdout_document(document("equal_payout", hash_))));
  ASSERT_TRUE(p.contains("sim_period"));
  EXPECT_EQ(p["sim_period"]["boundary_date"], "2024-07-01");
  EXPECT_EQ(p["sim_period"]["n_in"], 10);
  EXPECT_EQ(p["sim_period"]["n_out"], 50);
  EXPECT_EQ(p["oos"]["recovery_in"], json({{"main", "300.00%"}, {"ref", "300.00%"}}));
  // Both periods are in this one document, so split is false; the one-side run further down, which
  // holds a single segment, gives true.
  EXPECT_EQ(p["oos"]["split"], false);
  EXPECT_EQ(p["honest"]["divergence"]["code"], "divergence");
  EXPECT_EQ(p["honest"]["divergence"]["severity"], "warn");
  const json masked = payload_json(fx::parsed(holdout_document(document("equal_payout", hash_))), std::nullopt, true);
  const std::string message = masked["honest"]["divergence"]["message"];
  // The mask takes the two rates out of the finished sentence but leaves the race counts, so
  // masking has to happen while the message is built.
  EXPECT_NE(message.find("分析期間 ＊＊＊ n=10／シミュレーション期間 ＊＊＊ n=50"), std::string::npos) << message;
  EXPECT_EQ(masked["sim_period"]["boundary_date"], "＊＊＊");
  EXPECT_EQ(masked["oos"]["recovery_out"], json({{"main", "＊＊＊"}, {"ref", "＊＊＊"}}));

  // A one-side run without a boundary date keeps the date null under the mask.
  json side = document("equal_payout", hash_);
  side["header"]["population"]["oos"] = {{"segment", "in"}, {"holdout_pct", 20}, {"basis", "racedays"}};
  const json one = payload_json(fx::parsed(side), std::nullopt, true);
  // The mask replaces values that exist and does not invent a placeholder for a missing one, so
  // the page can still tell hidden from absent.
  EXPECT_EQ(one["oos"]["boundary_date"], nullptr);
  EXPECT_EQ(one["oos"]["split"], true);
  EXPECT_EQ(one["oos"]["recovery_in"], nullptr);
}

// Every number of a JSON value, with the texts.
void walk(const json& value, std::vector<std::int64_t>& numbers, std::vector<std::string>& texts) {
  // Unsigned values count as integers here too, while floating-point numbers are not collected.
  if (value.is_number_integer()) numbers.push_back(value.get<std::int64_t>());
  if (value.is_string()) texts.push_back(value.get<std::string>());
  // The loop visits array items and object values but not the keys. Objects are visited in sorted
  // key order, so two payloads of the same shape give lists that can be compared position by
  // position.
  if (value.is_structured()) {
    for (const json& item : value) walk(item, numbers, texts);
  }
}

TEST_F(Overview, MaskHidesEveryFormattedValueAndKeepsRawAmounts) {
  json d = holdout_document(document("equal_payout", hash_));
  d["races"].push_back(fx::race(fx::rid("20240707", 99), json::array({fx::settle("hit", 123400, 987600, "0102", 4, "equal_payout")}),
                                {{"mode", "equal_payout"}}, json::array({fx::bet("0102", 123400, 1, 4, "equal_payout")})));
  // The index block adds a source file name and a date range, two more kinds of value that must
  // not get through the mask.
  d["header"]["index"] = {{"race_date_range", {"2024-01-06", "2024-07-07"}},
                          {"sources", {{{"source", "my_index.csv"}, {"source_sha256", "99"}}}}};
  const fs::path opened = save("20240601-000000", d);
  json prev = d;
  // The earlier run differs only in the database name, so the difference list holds a name on both
  // sides and the mask is checked on the old value as well as the new.
  prev["header"]["master_db"]["name"] = "older.db";
  save("20240501-000000", prev);
  const auto doc = fx::parsed(d);
  const json plain = payload_json(doc, opened);
  const json masked = payload_json(doc, opened, true);
  EXPECT_EQ(masked["mask"], true);
  EXPECT_EQ(masked["mask_text"], "＊＊＊");
  EXPECT_EQ(masked["interval_point"], nullptr);
  EXPECT_EQ(masked["interval"], "95%区間 [＊＊＊, ＊＊＊]  レース数 n=3（勝負のついた買い目 2点）  ／ 検出力が低い（補助表示＝主判定には使いません）");

  // The raw amounts stay for the page to mask; no formatted value survives
  // inside a text.
  json expected = plain;
  // The interval's point is the one whole number the mask removes, so the expectation is the plain
  // payload with just that value cleared.
  expected["interval_point"] = nullptr;
  std::vector<std::int64_t> expected_numbers, numbers;
  std::vector<std::string> plain_texts, texts;
  walk(expected, expected_numbers, plain_texts);
  walk(masked, numbers, texts);
  EXPECT_EQ(masked["cards"]["sum_stake"], plain["cards"]["sum_stake"]);
  EXPECT_TRUE(masked["cards"]["sum_stake"].is_number_integer());
  EXPECT_EQ(numbers, expected_numbers) << "every whole number but the interval's point stays";
  for (const std::string& t : texts) {
    // The size is listed with and without separators because the identity line groups the digits
    // and the difference list does not. Searching inside each text also catches a value embedded
    // in a longer sentence.
    for (const std::string& hidden : std::vector<std::string>{"123,456,789", "123456789", "race.db", "older.db", "2024-03-30",
                                     "2024-07-01", "my_index.csv", "2024-04-01", hash_.substr(0, 16)}) {
      EXPECT_EQ(t.find(hidden), std::string::npos) << hidden << " in " << t;
    }
  }
  // Counts, labels and verdicts stay.
  for (const char* key : {"n_bets", "n_decided", "n_hit", "n_refunded"}) EXPECT_EQ(masked["cards"][key], plain["cards"][key]) << key;
  EXPECT_EQ(masked["honest"]["skip_breakdown"], plain["honest"]["skip_breakdown"]);
  EXPECT_EQ(masked["judgment"], plain["judgment"]);
  EXPECT_EQ(masked["equity"]["n"], plain["equity"]["n"]);
  EXPECT_EQ(masked["monthly"].size(), plain["monthly"].size());
  EXPECT_EQ(masked["header"]["db_identity"], "DB ＊＊＊ ＊＊＊バイト／時系列オッズ ＊＊＊");
  // The flag proves that the mode row is present and readable; without it the loop would also pass
  // on an empty table or one with all its rows hidden.
  bool saw_mode = false;
  for (const json& row : masked["header"]["rows"]) {
    const std::string key = row["key"];
    const bool hidden = view::header_value_masked(key);
    if (hidden) {
      EXPECT_EQ(row["value"], "＊＊＊") << key;
    }
    if (key == "mode") saw_mode = row["value"] == "equal_payout";
  }
  EXPECT_TRUE(saw_mode);
  // The predicate is also asked directly, since population.db_left_edge does not occur in this
  // header. Dates, names, the rule hash and the source kind are hidden.
  for (const std::string key : {"period", "population.oos.boundary_date", "population.warmup_cutoff", "population.db_left_edge", "rule_hash",
                                "master_db.ingested_at", "master_db.name", "index.race_date_range", "index.sources",
                                "ts_source.kind"}) {
    EXPECT_TRUE(view::header_value_masked(key)) << key;
  }
  // Counts, the mode, t_asof and the engine version stay readable, so a shared picture still shows
  // how the run was made.
  for (const std::string key : {"mode", "n_races", "t_asof", "population.excluded_races", "engine_version"}) {
    EXPECT_FALSE(view::header_value_masked(key)) << key;
  }
}

}  // namespace
