// Integers past 64 bits in a results document or its rule reach the results
// payloads as the same integers wherever a payload copies a document value
// (a copy through dump() and parse() turned them into objects).

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/json.hpp"
#include "engine/rules/rule_store.hpp"
#include "screens/results/results_overview.hpp"
#include "screens/results/results_overview_model.hpp"
#include "screens/results/results_screen.hpp"
#include "screens/results/results_variants.hpp"
#include "tests/screens/results/results_fixture.hpp"
#include "tests/support/child.hpp"
#include "tests/support/file_bytes.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fx = trv::testing::results;
namespace model = trv::screens::results_model;
namespace view = trv::screens::results_view;
namespace fs = std::filesystem;
using trv::common::canonical_json;
using trv::common::json;
using trv::common::ordered_json;
using trv::common::parse_json;

// A big integer, a negative one, and both inside nested lists and objects.
const char* const kValues[] = {
    "123456789012345678901234567890",
    "-123456789012345678901234567890",
    R"([{"n":[1,123456789012345678901234567890]},{"m":{"k":-123456789012345678901234567890}}])",
};

// A document of one decided race with a hold-out note, an interval and a
// gatekeeper warning, and the elements of its rule.
json inputs() {
  // The header already carries an integer or a string at each place that the path table later
  // overwrites, so a row replaces an existing value and does not add a key.
  json header = {{"mode", "equal_payout"}, {"n_races", 1}};
  header["population"]["oos"] = {{"exclude", true},   {"boundary_date", "2024-01-01"}, {"basis", "racedays"},
                                 {"in_races", 1},     {"out_races", 1},                {"holdout_pct", 20}};
  // One bet of 100 that hits and pays 250, enough for the payloads to have a decided race to
  // report on.
  json d = fx::doc(json::array({fx::race(fx::rid("20240106", 1),
                                         json::array({fx::settle("hit", 100, 250, "01", 1, "equal_payout")}),
                                         {{"mode", "equal_payout"}})}),
                   header);
  d["run_digest"] = "digest";
  d["confidence"] = {{"available", true}, {"point_bp", 25000}, {"low_bp", 11110}, {"high_bp", 45670},
                     {"B", 1000},         {"alpha_x1000", 50},  {"n_units", 1},    {"n_decided_bets", 1}};
  d["gate_report"] = {{"warnings", json::array({{{"code", "W"}, {"target", "t"}, {"count", 1}, {"detail", "d"}}})}};
  // The rule's elements stay outside the document because the variant payloads take them on their
  // own, without a result.
  const json elements = {{"construction", {{"bet_type", "tansho"}}},
                         {"allocation", {{"mode", "equal_payout"}, {"payout", 1000}, {"direction", "inverse"}}}};
  // The two keys are the roots of the JSON pointers in the path table, "/doc/..." and
  // "/elements/...".
  return {{"doc", d}, {"elements", elements}};
}

// Each row plants a value at one place in the inputs, builds one payload from them and compares
// the text found at one place in that payload. The planted value may be of another type than the
// one it replaces: bet_type, normally a string, becomes a number or a list here.
TEST(BigIntegers, DocumentValuesReachThePayloadsAsTheSameIntegers) {
  using Payload = std::function<ordered_json(const json& in)>;
  const Payload overview = [](const json& in) {
    return model::overview_model(fx::parsed(in["doc"]), nullptr, {{"elements", in["elements"]}});
  };
  const Payload summary_tab = [](const json& in) {
    // The payload functions of the view take the parsed document by pointer, so it is held in a
    // local for the length of the call.
    const auto doc = fx::parsed(in["doc"]);
    return view::overview_payload(&doc);
  };
  const Payload disclosure = [](const json& in) {
    const auto doc = fx::parsed(in["doc"]);
    return view::disclosure_payload(&doc, false);
  };
  const Payload allocations = [](const json& in) { return model::variant_allocations(in["elements"]); };
  const Payload variants = [](const json& in) { return model::variant_elements(in["elements"]); };
  const struct {
    const char* at;     // where the inputs hold the value
    const char* shown;  // where the payload shows it
    // A reference to one of the five function objects above, which outlive the table.
    const Payload& payload;
  } paths[] = {
      {"/doc/header/population/oos", "/oos", overview},
      {"/doc/header/n_races", "/conditions/n_races", overview},
      {"/elements/construction/bet_type", "/conditions/bet_type", overview},
      {"/doc/header/population/oos/exclude", "/sim_period/exclude", overview},
      {"/doc/header/population/oos/in_races", "/sim_period/in_races", overview},
      {"/doc/header/population/oos/out_races", "/sim_period/out_races", overview},
      {"/doc/header/population/oos/basis", "/sim_period/basis", overview},
      {"/doc/header/population/oos/holdout_pct", "/oos/holdout_pct", summary_tab},
      {"/doc/header/population/oos/exclude", "/oos/exclude", summary_tab},
      {"/doc/header/population/oos/boundary_date", "/oos/boundary_date", summary_tab},
      {"/doc/confidence/point_bp", "/interval_point", summary_tab},
      {"/doc/gate_report/warnings/0/count", "/gate/rows/0/count", disclosure},
      {"/elements/allocation/direction", "/equal_payout/direction", allocations},
      {"/elements/construction/bet_type", "/fixed_amount/construction/bet_type", variants},
  };
  for (const auto& path : paths) {
    // 14 paths with 3 values each make 42 payloads.
    for (const char* value : kValues) {
      SCOPED_TRACE(std::string(path.at) + " = " + value);
      // Fresh inputs for each value, so nothing planted for an earlier row or value is left in
      // them.
      json in = inputs();
      // A mutable pointer lookup creates an object key that is missing, so a misspelt path does
      // not fail here. It shows up as a difference below, because the payload still has the
      // original value.
      in[json::json_pointer(path.at)] = parse_json(value);
      const ordered_json out = path.payload(in);
      // Texts are compared, not numbers: an integer that had passed through a double would print
      // as something like 1.2345678901234568e+29. This works because kValues are written in
      // canonical form, without spaces. The checked lookup throws when the payload lacks the key,
      // which fails the test too.
      EXPECT_EQ(canonical_json(out.at(ordered_json::json_pointer(path.shown))), value);
    }
  }
}

// The rule document that trv_resultsctl prints beside a result.
TEST(BigIntegers, RuleDocumentOfAResultKeepsThem) {
  trv::testing::TempDir dir;
  json rule = parse_json(
      trv::common::read_file(fs::path(TRV_SOURCE_DIR) / "tests/cli/data/rules/typical_umaren_box.json"));
  // The nested value puts both signs inside lists and objects at once, so one run of the child
  // covers them all.
  rule["meta"]["note"] = parse_json(kValues[2]);
  // Taken after the note is in place, so the hash belongs to the rule exactly as it is saved. The
  // same string names the file, by its first 16 characters, and goes into the result's header,
  // which ties the two together.
  const std::string hash = trv::engine::rule_hash_of_document(rule);
  fs::create_directories(dir / "rules");
  trv::engine::save_rule(rule, dir / "rules" / (hash.substr(0, 16) + ".json"));
  json d = inputs()["doc"];
  d["header"]["rule_hash"] = hash;
  const fs::path result = dir / "result.json";
  // Sealing comes last, once the header has its rule_hash.
  trv::testing::spit(result, canonical_json(fx::sealed(d)));

  // The child gets the temporary folder as its work directory through the environment; the rules
  // folder made above lies directly under it.
  const auto printed =
      trv::testing::run_child(TRV_RESULTSCTL, {"rule-doc", result.string()}, {{"TRV_GUI_WORKDIR", dir.path().string()}});
  // Stops here on failure, since the output is parsed next and the child's error text says more
  // than a parse error would.
  ASSERT_EQ(printed.exit_code, 0) << printed.err;
  EXPECT_EQ(canonical_json(parse_json(printed.out).at("doc").at("meta").at("note")), kValues[2]);
}

}  // namespace
