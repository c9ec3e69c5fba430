#pragma once
// Small hand-built results documents for the results-model tests.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/hash.hpp"
#include "common/json.hpp"
#include "engine/rules/rule_store.hpp"
#include "screens/results/results_doc.hpp"
#include "screens/shared/builder_core.hpp"

namespace trv::testing::results {

using common::json;

inline const json ABSENT = "<absent>";

inline json settle(const std::string& status, std::int64_t stake, std::int64_t ret, const std::string& combo = "01",
                   int bet_type = 1, const std::string& mode = "equal") {
  return {{"mode", mode}, {"bet_type", bet_type}, {"combo", combo}, {"settle_status", status},
          {"stake_yen", stake}, {"return_yen", ret}};
}

inline json bet(const std::string& combo, std::int64_t stake, std::int64_t priority = 1, int bet_type = 1,
                const std::string& mode = "equal") {
  return {{"mode", mode}, {"bet_type", bet_type}, {"combo", combo}, {"stake_yen", stake}, {"bet_priority", priority},
          {"odds_used_x10", nullptr}, {"odds_provenance", "final_ref"}, {"degrade_flags", ""}};
}

// A race with a ledger of result "bets" at 10:00 (the ledger fields given
// replace the defaults; the value ABSENT removes the key).
inline json race(const std::string& id, json settlements, json ledger = json::object(), json bets = json::array()) {
  json l = {{"mode", "equal"}, {"result", "bets"}, {"no_candidates_stage", nullptr}, {"degrade_flags", ""},
            {"start_time", "1000"}};
  for (auto& [k, v] : ledger.items()) {
    if (v == ABSENT) {
      l.erase(k);
    } else {
      l[k] = v;
    }
  }
  return {{"race_id", id}, {"ledger", l}, {"bets", bets}, {"settlements", settlements}};
}

inline json doc(json races, json header = {{"mode", "equal"}}) {
  return {{"header", header}, {"races", races}};
}

// The document with the run digest the runner gives its header and races:
// SHA-256 of the canonical JSON of {header, races}. A document without one
// of them is given back as it is.
inline json sealed(json d) {
  if (!d.is_object() || !d.contains("header") || !d.contains("races")) return d;
  d["run_digest"] = common::sha256_hex(common::canonical_json(json{{"header", d["header"]}, {"races", d["races"]}}));
  return d;
}

// The identifier of the screen refusal that `f` raises, "" when none.
inline std::string refused_with(const std::function<void()>& f) {
  try {
    f();
  } catch (const screens::UIReject& e) {
    return e.identifier();
  }
  return "";
}

// The parsed form of a hand-built document. One that carries a run digest
// (whatever its value: the fixtures mark a whole document so) is sealed
// first, as the runner would have written it.
inline screens::results_doc::ResultsDoc parsed(const json& d) {
  const bool digested = d.is_object() && d.contains("run_digest") && !d["run_digest"].is_null();
  return screens::results_doc::from_json(digested ? sealed(d) : d);
}

// The typed fields that a document with this header, confidence block,
// gatekeeper report or cli block gives.
inline screens::results_doc::HeaderFields header_of(const json& header) {
  return parsed(doc(json::array(), header)).header_fields;
}
inline screens::results_doc::ConfidenceFields confidence_of(const json& block) {
  json d = doc(json::array());
  d["confidence"] = block;
  return parsed(d).confidence;
}
inline screens::results_doc::GateFields gate_of(const json& report) {
  json d = doc(json::array());
  d["gate_report"] = report;
  return parsed(d).gate;
}
inline screens::results_doc::CliFields cli_of(const json& block) {
  json d = doc(json::array());
  d["cli"] = block;
  return parsed(d).cli;
}

// A race id of a day: "YYYYMMDD" and eight more digits.
inline std::string rid(const std::string& day, int n) {
  std::string tail = std::to_string(n);
  return day + std::string(8 - tail.size(), '0') + tail;
}

// A rules folder holding one valid rule file whose trial ledger has one
// record of each given kind; its rule hash (the ledger is not part of it).
inline std::string write_rule(const std::filesystem::path& rules, const std::vector<std::string>& kinds = {}) {
  std::filesystem::create_directories(rules);
  json rule = common::parse_json(
      common::read_file(std::filesystem::path(TRV_SOURCE_DIR) / "tests/cli/data/rules/typical_umaren_box.json"));
  for (const std::string& kind : kinds) engine::append_trial(rule, {{"kind", kind}});
  const std::string hash = engine::rule_hash_of_document(rule);
  engine::save_rule(rule, rules / (hash.substr(0, 16) + ".json"));
  return hash;
}

}  // namespace trv::testing::results
