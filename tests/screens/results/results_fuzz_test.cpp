// Damaged results documents through the reader and every payload of the
// results screens: each case is refused by the reader (a parse or value
// error) or by a screen (UIReject, FlowError, and what the summary passes
// on: the payout-rate table's refusal of a period day that is no date, the
// parse error of a rule file), or gives its payloads; never a crash, a hang
// or a sanitizer report.
//
// Seeds: small documents that the runner wrote (data/fuzz/), and a
// hand-built one with every side table the analysis reads. The data folder
// is the test's own; its rules folder holds the rule files behind the
// documents, which the summary reads, now and then replaced by a damaged
// rule document (sealed, so that the store takes it).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>

#include "common/files.hpp"
#include "engine/catalog/takeout.hpp"
#include "engine/rules/rule_store.hpp"
#include "screens/results/csv_export.hpp"
#include "screens/results/disclosure.hpp"
#include "screens/results/flow_model.hpp"
#include "screens/results/results_analysis.hpp"
#include "screens/results/results_detail.hpp"
#include "screens/results/results_doc.hpp"
#include "screens/results/results_screen.hpp"
#include "screens/shared/builder_core.hpp"
#include "tests/screens/results/results_fixture.hpp"
#include "tests/support/file_bytes.hpp"
#include "tests/support/fuzz.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace rd = trv::screens::results_doc;
namespace view = trv::screens::results_view;
namespace model = trv::screens::results_model;
namespace fuzz = trv::testing::fuzz;
using namespace trv::testing::results;
using trv::common::json;

namespace {

// A document with bets, settlements of every status, votes, pools, axes and
// both odds side tables.
json hand_built_seed() {
  const std::string r1 = rid("20240106", 1), r2 = rid("20240107", 2), r3 = rid("20240210", 3);
  json d = doc(json::array({
      race(r1, json::array({settle("hit", 200, 560, "0512", 4), settle("miss", 100, 0, "0307", 4)}),
           {{"odds_status_counts", {{"ok", 12}}}, {"dropped_by_U", 1}},
           json::array({bet("0512", 200, 1, 4), bet("0307", 100, 2, 4)})),
      race(r2, json::array({settle("refunded", 100, 100, "01", 1)}), {{"degrade_flags", "final_odds_substitute"}},
           json::array({bet("01", 100)})),
      race(r3, json::array(), {{"result", "no_candidates"}, {"no_candidates_stage", "filter"}}),
  }), {{"mode", "equal"}, {"bet_type", "umaren"}, {"n_races", 3}, {"period", {{"start", "2024-01-01"}, {"end", "2024-02-29"}}}});
  d["votes"] = {{r1, {{"4", {{"0512", {{"votes_x100", 7700}, {"popularity", 3}}}, {"_pool", {{"total_votes_x100", 900000}}}}}}}};
  d["race_axes"] = {{r1, {{"class_code", "005"}, {"distance", 1200}, {"baba_code", "1"}, {"headcount", 12}, {"track_kind", "shiba"}}},
                    {r2, {{"class_code", "703"}, {"distance", 2400}, {"baba_code", "2"}, {"headcount", "16"}, {"track_kind", "dirt"}}}};
  d["odds_final_ref"] = {{r1, {{"0512", {{"final_x10", 28}}}, {"0307", {{"final_x10", 351}}}}}};
  d["odds_gap"] = {{r1, {{"0512", {{"final_x10", 30}}}}}};
  d["confidence"] = {{"available", false}};
  d["gate_report"] = {{"warnings", json::array()}};
  return sealed(d);
}

std::vector<json> seeds() {
  std::vector<json> out{hand_built_seed()};
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(TRV_TEST_DATA) / "fuzz")) {
    out.push_back(trv::common::parse_json(trv::common::read_file(entry.path())));
  }
  std::sort(out.begin(), out.end(), [](const json& a, const json& b) { return fuzz::write(a) < fuzz::write(b); });
  return out;
}

// The sample rule files, each saved in `rules` under its rule hash as the
// editor saves it.
std::vector<json> save_rules(const std::filesystem::path& rules) {
  std::filesystem::create_directories(rules);
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(TRV_SOURCE_DIR) / "tests/cli/data/rules")) {
    files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<json> out;
  for (const auto& file : files) {
    json rule = trv::common::parse_json(trv::common::read_file(file));
    trv::engine::save_rule(rule, rules / (trv::engine::rule_hash_of_document(rule).substr(0, 16) + ".json"));
    out.push_back(std::move(rule));
  }
  return out;
}

// Every payload the results screens build from one document; each call
// ends in a screen refusal or its payload.
void every_payload(const rd::ResultsDoc& d, std::string_view text, fuzz::Mutator& m, fuzz::Tally& tally,
                   const std::filesystem::path& csv_dir, std::size_t n) {
  static const std::vector<std::string_view> axes = {"year", "course", "odds", "ninki", "class", "baba", "headcount",
                                                     "class_distance"};
  static const std::vector<std::string_view> cross = {"year", "course", "odds", "ninki", "class", "baba", "headcount",
                                                      "distance"};
  const bool mask = m.chance(50);
  const json ids = d.races.empty() ? json::array({"x"}) : json::array({d.text(d.races[m.below(d.races.size())].race_id)});
  const std::int64_t page_no = static_cast<std::int64_t>(m.below(5)) - 1;
  const std::string_view axis = m.pick(axes), v_axis = m.pick(cross), h_axis = m.pick(cross);
  std::vector<std::function<void()>> calls = {
      [&] { view::results_payload(&d, std::nullopt, mask); },
      [&] { view::detail_payload(&d, page_no, n % 2 ? json(nullptr) : ids, "", mask); },
      [&] { view::axes_payload(&d, axis, mask); },
      [&] { view::axes_cross_payload(&d, v_axis, h_axis, mask); },
      [&] { trv::screens::flow_model::flow_view(d, nullptr, mask); },
      [&] { model::disclosure_texts(d, std::nullopt); },
      [&] { trv::screens::csv_export::export_view(&d); },
  };
  // The files cost a sync each: every sixteenth document writes them.
  if (n % 16 == 0) {
    calls.push_back([&] { trv::screens::csv_export::write_bets_csv(d, d.mode(), csv_dir / "bets.csv", true); });
    calls.push_back([&] { trv::screens::csv_export::write_results_csv(d, d.mode(), csv_dir / "results.csv", true); });
  }
  for (const auto& call : calls) {
    // A rule file that cannot be parsed is raised as it is (the store's own
    // refusals are shown).
    fuzz::run_case<trv::screens::UIReject, trv::screens::flow_model::FlowError, trv::engine::takeout::TakeoutError,
                   trv::common::JsonParseError>(tally, text, call);
  }
}

// Stakes and votes stay non-negative in the structural cases: a rate over a
// negative sum of them is not canonicalised yet (a known fault with a fix of
// its own); drop this once that fix is in.
fuzz::JsonEdits amounts_kept() {
  fuzz::JsonEdits edits;
  edits.non_negative = {"stake_yen", "votes_x100", "total_votes_x100", "refund_votes_x100"};
  return edits;
}

TEST(ResultsFuzz, DamagedDocumentsAreRefusedOrShown) {
  const std::vector<json> docs = seeds();
  ASSERT_GE(docs.size(), 2u);
  std::vector<std::string> texts;
  for (const json& d : docs) texts.push_back(fuzz::write(d, true));
  const trv::testing::TempDir dir;
  const trv::testing::ScopedEnv env{{"TRV_GUI_WORKDIR", dir.path().string()}};
  const std::filesystem::path rules = dir / "rules";
  const std::vector<json> rule_docs = save_rules(rules);
  fuzz::Mutator m;
  fuzz::Tally read, shown;
  // A case costs milliseconds (a document read, every payload built): a
  // thousand of them.
  for (std::size_t n = 0; n < 1000; ++n) {
    const std::size_t a = m.below(docs.size()), b = m.below(docs.size());
    // Two cases in three edit the structure, the others the bytes; of the
    // structural ones, half are sealed again, so that their rows reach the
    // payloads past the run digest.
    const std::string text = n % 3 == 0   ? m.bytes(texts[a], texts[b])
                             : n % 3 == 1 ? m.json_text(docs[a], docs[b], amounts_kept())
                                          : fuzz::write(sealed(m.value(docs[a], docs[b], amounts_kept())), m.chance(50));
    // One case in four replaces the rule file that the document names.
    const std::string hash = trv::common::member(trv::common::member(docs[a], "header"), "rule_hash").is_string()
                                 ? docs[a]["header"]["rule_hash"].get<std::string>()
                                 : "";
    if (n % 4 == 0 && hash.size() >= 16) {
      json rule = m.value(m.pick(rule_docs), m.pick(rule_docs));
      if (rule.is_object()) rule["file_integrity"] = trv::engine::file_integrity_of(rule);
      trv::testing::spit(rules / (hash.substr(0, 16) + ".json"), trv::engine::rule_file_text(rule));
    }
    std::optional<rd::ResultsDoc> d;
    fuzz::run_case<trv::common::JsonParseError, trv::common::ValueError>(read, text,
                                                                         [&] { d = rd::parse_results_doc(text); });
    if (d) every_payload(*d, text, m, shown, dir.path(), n);
  }
  EXPECT_GT(read.refused, 150u);
  EXPECT_GT(read.accepted, 150u);
  EXPECT_GT(shown.accepted, 1000u);
  EXPECT_GT(shown.refused, 100u);
}

}  // namespace
