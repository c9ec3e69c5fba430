// The parsed form of a results document: the typed fields it keeps, the
// reader's strictness, refusals of malformed rows, the two readers agreeing,
// and the cache by path, size and modification time.

#include "screens/results/results_doc.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "common/errors.hpp"
#include "tests/screens/results/results_fixture.hpp"
#include "common/files.hpp"
#include "tests/support/file_bytes.hpp"
#include "tests/support/fuzz.hpp"
#include "tests/support/temp_dir.hpp"

namespace rd = trv::screens::results_doc;
using namespace trv::testing::results;
using trv::common::json;
using trv::common::parse_json;

namespace {

TEST(ResultsDoc, KeepsTheTypedFieldsAndSkipsSideTables) {
  json d = doc(json::array({
      race(rid("20240106", 1), json::array({settle("hit", 100, 250, "0512", 4)}),
           {{"odds_status_counts", {{"cancel_post", 2}}}, {"no_candidates_stage", ABSENT}}, json::array({bet("0512", 100, 1, 4)})),
      race(rid("20240105", 1), json::array(), {{"result", "not_target_race"}, {"start_time", nullptr}}),
  }));
  d["votes"] = {{rid("20240106", 1), {{"4", {{"0512", {{"votes_x100", 77}, {"popularity", 3}}}, {"_pool", {{"total_votes_x100", 900}}}}}}},
                {"2099010100000001", {{"1", {{"01", {{"votes_x100", 1}}}}}}}};
  d["race_axes"] = {{rid("20240106", 1), {{"class_code", 5}}}};
  d["confidence"] = {{"available", false}};
  d["cli"] = {{"odds", "final"}};
  const rd::ResultsDoc p = parsed(d);
  ASSERT_EQ(p.races.size(), 2u);
  EXPECT_EQ(p.text(p.races[0].race_id), rid("20240105", 1)) << "races come in ascending race id";
  EXPECT_EQ(p.races[0].ledger.start_time, rd::NO_TEXT);
  EXPECT_EQ(p.races[0].ledger.stage_key, rd::StageKey::null);
  const rd::Race& r = p.races[1];
  EXPECT_EQ(r.ledger.stage_key, rd::StageKey::absent);
  ASSERT_EQ(r.settle_end - r.settle_begin, 1u);
  const rd::Settlement& s = p.settlements[r.settle_begin];
  EXPECT_EQ(s.status, rd::SettleStatus::hit);
  EXPECT_EQ(s.bet_type, 4);
  EXPECT_EQ(p.text(s.combo), "0512");
  EXPECT_EQ(s.return_yen, 250);
  EXPECT_EQ(p.bets[r.bets_begin].odds_used_x10, std::nullopt);
  ASSERT_EQ(r.votes_end - r.votes_begin, 1u) << "votes of races outside the list are dropped";
  EXPECT_EQ(p.votes[r.votes_begin].votes_x100, 77);
  EXPECT_EQ(p.pools[r.pools_begin].refund_votes_x100, std::nullopt);
  EXPECT_EQ(p.odds_status[r.ledger.odds_status_begin].count, 2);
  EXPECT_TRUE(p.has_votes && p.has_confidence && p.has_header && !p.has_gate_report);
  EXPECT_EQ(p.mode(), "equal");
}

TEST(ResultsDoc, SideTablesOfTheAnalysis) {
  const std::string r1 = rid("20240106", 1), r2 = rid("20240106", 2);
  json d = doc(json::array({race(r1, json::array()), race(r2, json::array())}));
  d["race_axes"] = {{r1, {{"class_code", "005"}, {"distance", 1200}, {"baba_code", nullptr}, {"headcount", "12"}}},
                    {"2099010100000001", {{"track_kind", "shiba"}}}};
  d["odds_final_ref"] = {{r2, {{"0102", {{"final_x10", 35}}}, {"0103", {{"final_x10", nullptr}}}}}};
  d["odds_gap"] = json::array({1});
  const rd::ResultsDoc p = parsed(d);
  const rd::RaceAxes* a = p.axes_of(p.races[0]);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(p.text((*a)[rd::AxisField::class_code].text), "005");
  EXPECT_EQ((*a)[rd::AxisField::distance].number, 1200);
  EXPECT_EQ((*a)[rd::AxisField::headcount].number, 12);
  EXPECT_EQ((*a)[rd::AxisField::baba_code].state, rd::AxisState::null);
  EXPECT_EQ((*a)[rd::AxisField::track_kind].state, rd::AxisState::absent);
  EXPECT_EQ(p.axes_of(p.races[1]), nullptr);
  EXPECT_EQ(p.race_axes_table.entries, 2u) << "entries of other races count too";
  EXPECT_EQ(p.race_axes_lacking[static_cast<std::size_t>(rd::AxisField::track_kind)], 1u);
  EXPECT_EQ(p.race_axes_lacking[static_cast<std::size_t>(rd::AxisField::class_code)], 1u);
  const rd::Race& r = p.races[1];
  ASSERT_EQ(r.final_ref_end - r.final_ref_begin, 2u);
  EXPECT_EQ(p.final_ref[r.final_ref_begin].final_x10, 35);
  EXPECT_EQ(p.final_ref[r.final_ref_begin + 1].final_x10, std::nullopt);
  EXPECT_FALSE(p.odds_gap_table.present) << "an odds table that is not a record counts as absent";
  EXPECT_FALSE(p.votes_table.present);
}

TEST(ResultsDoc, TypedFieldsOfHeaderConfidenceAndGateReport) {
  json d = doc(json::array(), parse_json(R"({"mode": "equal", "n_races": 12, "t_asof": 10, "rule_hash": "ab",
      "period": ["2024-01-06", 5], "master_db": {"name": "m.db", "size": 99}, "ts_source": {"kind": "none"},
      "population": {"warmup_applied": true, "warmup_months": 12, "excluded_races": 34,
                     "oos": {"segment": "in", "boundary_date": "2024-04-01"}}})"));
  d["confidence"] = parse_json(R"({"available": false, "reason": null, "alpha_x1000": 50, "low_bp": "9500", "B": 10000})");
  d["gate_report"] = parse_json(R"({"warnings": [{"code": "G", "count": 3}, 7], "n_races": 5})");
  const rd::ResultsDoc p = parsed(d);
  const rd::HeaderFields& h = p.header_fields;
  EXPECT_EQ(h.mode, "equal");
  EXPECT_EQ(h.n_races, 12);
  EXPECT_EQ(h.t_asof, 10);
  ASSERT_TRUE(h.period.has_value());
  EXPECT_EQ(h.period->first, "2024-01-06");
  EXPECT_EQ(h.period->last, "") << "an entry that is not a text reads as empty";
  EXPECT_EQ(h.master_db.name, "m.db");
  EXPECT_EQ(h.master_db.size, 99);
  EXPECT_EQ(h.ts_source.kind, "none");
  EXPECT_EQ(h.ts_source.name, std::nullopt);
  EXPECT_TRUE(h.population.warmup_applied);
  EXPECT_EQ(h.population.warmup_months, "12");
  EXPECT_EQ(h.population.excluded_races, 34u);
  EXPECT_TRUE(h.population.has_oos && h.population.oos_has_segment);
  EXPECT_EQ(h.population.segment, "in");
  EXPECT_EQ(p.confidence.available, false);
  EXPECT_FALSE(p.confidence.empty);
  EXPECT_EQ(p.confidence.reason, std::nullopt) << "a null reason reads as absent";
  EXPECT_EQ(p.confidence.alpha_x1000, 50);
  EXPECT_EQ(p.confidence.low_bp, std::nullopt) << "a number written as text is not a number";
  EXPECT_EQ(p.confidence.B, 10000);
  EXPECT_TRUE(p.gate.present);
  ASSERT_EQ(p.gate.warnings.size(), 2u) << "every entry of the list counts";
  EXPECT_EQ(p.gate.warnings[0].code, "G");
  EXPECT_EQ(p.gate.warnings[0].count_stored, 3);
  EXPECT_EQ(p.gate.warnings[1].code, std::nullopt);
  EXPECT_EQ(p.gate.n_races, 5);
  EXPECT_EQ(p.gate.sample_races, std::nullopt);

  const rd::ResultsDoc bare = parsed(doc(json::array(), parse_json(R"({"mode": 5, "n_races": true, "period": ["2024-01-06"]})")));
  EXPECT_EQ(bare.mode(), "") << "a mode that is not a text reads as absent";
  EXPECT_EQ(bare.header_fields.n_races, std::nullopt);
  EXPECT_FALSE(bare.header_fields.period.has_value());
  EXPECT_TRUE(bare.confidence.empty);
  EXPECT_FALSE(bare.gate.present);
}

TEST(ResultsDoc, RefusesWhatItCannotRead) {
  struct Case {
    std::string text;
    bool parse_error;  // else a refused field
  };
  const std::vector<Case> cases = {
      {"\xEF\xBB\xBF{}", true},
      {"{\"races\": [", true},
      {"{\"header\": \"\xff\"}", true},
      {"{\"races\": {}}", false},
      {R"({"races": [{"race_id": 7}]})", false},
      {R"({"races": [{"settlements": [{"stake_yen": "100"}]}]})", false},
      {R"({"races": [{"settlements": [{"stake_yen": true}]}]})", false},
      {R"({"races": [{"bets": [{"stake_yen": 99999999999999999999}]}]})", false},
      {R"({"races": [{"settlements": [{"return_yen": 1000000000001}]}]})", false},
      {R"({"races": [{"ledger": []}]})", false},
      {R"({"races": [{"ledger": {"result": 3}}]})", false},
      {"{\"x\": " + std::string(300, '[') + std::string(300, ']') + "}", true},
  };
  for (const Case& c : cases) {
    try {
      rd::parse_results_doc(c.text);
      ADD_FAILURE() << "read: " << c.text.substr(0, 60);
    } catch (const trv::common::JsonParseError&) {
      EXPECT_TRUE(c.parse_error) << c.text.substr(0, 60);
    } catch (const trv::common::ValueError& e) {
      EXPECT_FALSE(c.parse_error) << c.text.substr(0, 60) << " " << e.what();
    }
  }
  const rd::ResultsDoc empty = rd::parse_results_doc(R"({"races": null, "other": [[{"a": 1}]], "header": {"n_races": true}})");
  EXPECT_TRUE(empty.races.empty());
  EXPECT_EQ(empty.header_fields.n_races, std::nullopt);
}

// Side tables are optional material: a part of the wrong kind reads as
// absent, never as a refusal of the document.
TEST(ResultsDoc, OptionalMaterialOfTheWrongKindReadsAsAbsent) {
  const std::string r1 = rid("20240106", 1);
  struct Case {
    std::string name;
    json side;  // top-level keys set on the document
    std::function<void(const rd::ResultsDoc&)> check;
  };
  const std::vector<Case> cases = {
      {"votes a list", {{"votes", json::array({1})}}, [](const rd::ResultsDoc& p) {
         EXPECT_FALSE(p.has_votes || p.votes_table.present);
       }},
      {"a vote entry that is not an object", {{"votes", {{r1, {{"1", {{"01", 5}, {"02", {{"votes_x100", "7"}}}}}}}}}},
       [](const rd::ResultsDoc& p) {
         EXPECT_TRUE(p.has_votes);
         ASSERT_EQ(p.votes.size(), 1u);
         EXPECT_EQ(p.votes[0].votes_x100, std::nullopt) << "a count written as text";
       }},
      {"a bet-type key that is not a number", {{"votes", {{r1, {{"one", json::object()}, {"1", 4}}}}}},
       [](const rd::ResultsDoc& p) { EXPECT_TRUE(p.votes.empty()); }},
      {"race_axes a list", {{"race_axes", json::array()}}, [](const rd::ResultsDoc& p) {
         EXPECT_FALSE(p.race_axes_table.present);
       }},
      {"race_axes entries of the wrong kind", {{"race_axes", {{r1, {{"distance", 1.5}}}, {"x", 3}}}},
       [](const rd::ResultsDoc& p) {
         EXPECT_EQ(p.race_axes_table.entries, 2u);
         EXPECT_EQ(p.race_axes_lacking[static_cast<std::size_t>(rd::AxisField::distance)], 2u);
       }},
      {"final odds written as text", {{"odds_final_ref", {{r1, {{"01", {{"final_x10", "12"}}}, {"02", 7}}}}}},
       [](const rd::ResultsDoc& p) {
         ASSERT_EQ(p.final_ref.size(), 1u);
         EXPECT_EQ(p.final_ref[0].final_x10, std::nullopt);
       }},
      {"an odds gap entry that is a list", {{"odds_gap", {{r1, json::array({"01"})}}}},
       [](const rd::ResultsDoc& p) { EXPECT_TRUE(p.odds_gap.empty() && p.odds_gap_table.present); }},
  };
  for (const Case& c : cases) {
    json d = doc(json::array({race(r1, json::array({settle("hit", 100, 300)}))}));
    for (const auto& [key, value] : c.side.items()) d[key] = value;
    try {
      c.check(parsed(d));
    } catch (const trv::common::Error& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
    }
  }
}

TEST(ResultsDoc, ARefusalNamesTheDocumentOnce) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"races": {}})", "results document: races is not a list"},
      {R"({"races": [{"race_id": 7}]})", "results document: race: race_id is not a text"},
      {R"({"races": [{"race_id": "r1", "settlements": [{"stake_yen": "100"}]}]})",
       "results document: race r1 settlement: stake_yen is not a whole number"},
      {R"({"races": [{"ledger": []}]})", "results document: race: ledger is not an object"},
  };
  for (const auto& [text, message] : cases) {
    try {
      rd::parse_results_doc(text);
      ADD_FAILURE() << "read: " << text;
    } catch (const trv::common::ValueError& e) {
      EXPECT_EQ(e.message(), message);
    }
  }
}

// A document as the runner writes it: two races with bets, settlements and
// ledger counters, and the run digest of its header and races.
json sealed_doc() {
  return sealed(doc(json::array({
      race(rid("20240106", 1), json::array({settle("hit", 100, 300)}),
           {{"zero_filled_count", 1}, {"dropped_by_U", 0}, {"odds_status_counts", {{"ok", 2}}}},
           json::array({bet("01", 100)})),
      race(rid("20240106", 2), json::array({settle("miss", 1000, 0, "02")}), {}, json::array({bet("02", 1000)})),
  })));
}

// One refusal per damage, naming the race and the member where the rows
// show it, the run digest where only the values changed; in the runner's
// compact form and indented alike.
TEST(ResultsDoc, ADamagedDocumentIsRefusedWhereItIsDamaged) {
  const std::string first = "results document: race " + rid("20240106", 1) + " ";
  const std::string second = "results document: race " + rid("20240106", 2) + " ";
  const std::string changed = "results document: run_digest does not match header and races";
  const auto settlement = [](json& d) -> json& { return d["races"][1]["settlements"][0]; };
  const auto ledger = [](json& d) -> json& { return d["races"][0]["ledger"]; };
  struct Case {
    const char* name;
    std::function<void(json&)> damage;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a flipped bit in a stake's key",
       [&](json& d) {
         settlement(d)["stake[yen"] = settlement(d)["stake_yen"];
         settlement(d).erase("stake_yen");
       },
       second + "settlement: stake_yen is missing"},
      {"a return left out", [&](json& d) { settlement(d).erase("return_yen"); }, second + "settlement: return_yen is missing"},
      {"a null stake", [&](json& d) { settlement(d)["stake_yen"] = nullptr; }, second + "settlement: stake_yen is missing"},
      {"a negative return", [&](json& d) { settlement(d)["return_yen"] = -5000; }, second + "settlement: return_yen is negative"},
      {"a negative stake of a bet", [](json& d) { d["races"][1]["bets"][0]["stake_yen"] = -1000; },
       second + "bet: stake_yen is negative"},
      {"a bet without its stake", [](json& d) { d["races"][1]["bets"][0].erase("stake_yen"); },
       second + "bet: stake_yen is missing"},
      {"a count written as text", [&](json& d) { ledger(d)["zero_filled_count"] = "1"; },
       first + "ledger: zero_filled_count is not a whole number"},
      {"a fractional count", [&](json& d) { ledger(d)["short_picks"] = 1.5; }, first + "ledger: short_picks is not a whole number"},
      {"a count that is a truth value", [&](json& d) { ledger(d)["short_partners"] = true; },
       first + "ledger: short_partners is not a whole number"},
      {"a negative count", [&](json& d) { ledger(d)["dropped_by_U"] = -1; }, first + "ledger: dropped_by_U is negative"},
      {"a negative odds status count", [&](json& d) { ledger(d)["odds_status_counts"]["ok"] = -2; },
       first + "ledger: odds_status_counts.ok is negative"},
      {"odds status counts that are a list", [&](json& d) { ledger(d)["odds_status_counts"] = json::array({2}); },
       first + "ledger: odds_status_counts is not an object"},
      {"a run digest of zeros", [](json& d) { d["run_digest"] = std::string(64, '0'); }, changed},
      {"a return changed", [&](json& d) { settlement(d)["return_yen"] = 5000; }, changed},
      {"the header changed", [](json& d) { d["header"]["mode"] = "fixed_amount"; }, changed},
      {"a race left out", [](json& d) { d["races"].erase(0); }, changed},
      {"a run digest that is no text", [](json& d) { d["run_digest"] = 7; }, "results document: run_digest is not a text"},
  };
  for (const Case& c : cases) {
    json d = sealed_doc();
    c.damage(d);
    for (const std::string& text : {trv::common::canonical_json(d), trv::testing::fuzz::write(d, true)}) {
      try {
        rd::parse_results_doc(text);
        ADD_FAILURE() << c.name << ": read";
      } catch (const trv::common::ValueError& e) {
        EXPECT_EQ(e.message(), c.message) << c.name;
      }
    }
  }
}

// The digest is of the values, not of the text's form: the runner's compact
// form, the same document indented, with its members in another order or
// after a member the plain reader gives up on read alike.
TEST(ResultsDoc, ASealedDocumentReadsInAnyFormOfItsText) {
  const json d = sealed_doc();
  const std::string compact = trv::common::canonical_json(d);
  const rd::ResultsDoc expected = rd::parse_results_doc(compact);
  ASSERT_EQ(expected.races.size(), 2u);
  std::string reordered = R"({"run_digest": ")" + d["run_digest"].get<std::string>() + R"(", "races": )" +
                          trv::common::canonical_json(d["races"]) + R"(, "header": )" +
                          trv::common::canonical_json(d["header"]) + "}";
  for (const std::string& text : {trv::testing::fuzz::write(d, true), reordered,
                                  R"({"!": 99999999999999999999999, )" + compact.substr(1)}) {
    EXPECT_TRUE(rd::parse_results_doc(text) == expected) << text.substr(0, 120);
  }
  // Without its header or races a document is incomplete, which the screens
  // refuse on their own: read as it is.
  for (const char* key : {"header", "races"}) {
    json incomplete = d;
    incomplete[key] = nullptr;
    EXPECT_NO_THROW(rd::parse_results_doc(trv::common::canonical_json(incomplete))) << key;
  }
}

// As the shared reader keeps a record: of doubled keys the last one, members
// in ascending key order whatever the order of the text.
TEST(ResultsDoc, TheLastOfDoubledKeysCountsAndMembersComeInKeyOrder) {
  const std::string r1 = rid("20240106", 1);
  const std::string text = R"({"races": [{"race_id": "x", "race_id": ")" + r1 + R"(",
      "ledger": {"result": "bets", "odds_status_counts": {"z": 1, "a": 2, "z": 3}, "result": "no_candidates"},
      "bets": [{"stake_yen": 1}], "bets": [{"stake_yen": 2}, {"stake_yen": 3}]}],
      "votes": {")" + r1 + R"(": {"4": {"0512": {"votes_x100": 7}, "0105": {"votes_x100": 1}, "0512": {"votes_x100": 9}}}},
      "header": {"mode": "a", "mode": "equal"}})";
  for (const std::string& t : {text, R"({"!": 99999999999999999999999, )" + text.substr(1)}) {
    const rd::ResultsDoc p = rd::parse_results_doc(t);
    ASSERT_EQ(p.races.size(), 1u);
    const rd::Race& r = p.races[0];
    EXPECT_EQ(p.text(r.race_id), r1);
    EXPECT_EQ(p.text(r.ledger.result), "no_candidates");
    ASSERT_EQ(r.ledger.odds_status_end - r.ledger.odds_status_begin, 2u);
    EXPECT_EQ(p.text(p.odds_status[r.ledger.odds_status_begin].key), "a");
    EXPECT_EQ(p.odds_status[r.ledger.odds_status_begin + 1].count, 3);
    ASSERT_EQ(r.bets_end - r.bets_begin, 2u);
    EXPECT_EQ(p.bets[r.bets_begin].stake_yen, 2);
    ASSERT_EQ(r.votes_end - r.votes_begin, 2u);
    EXPECT_EQ(p.text(p.votes[r.votes_begin].combo), "0105");
    EXPECT_EQ(p.votes[r.votes_begin + 1].votes_x100, 9);
    EXPECT_EQ(p.mode(), "equal");
  }
}

// The plain form the runner writes is read by a reader of our own; any other
// text goes to the shared reader. A leading member holding an integer past
// 64 bits (skipped by both) makes the plain reader give up, so the same
// text read with that member is the shared reader's reading. The two must
// agree on every document and on every refusal (a parse error's byte
// position aside, which the member shifts).
TEST(ResultsDoc, ThePlainReaderReadsAsTheSharedReader) {
  const auto shared_reading = [](const std::string& text) -> std::optional<std::string> {
    const std::size_t open = text.find('{');
    if (open != 0) return std::nullopt;
    const std::size_t next = text.find_first_not_of(" \t\r\n", 1);
    if (next == std::string::npos || text[next] == '}') return std::nullopt;
    return "{\"!\": 99999999999999999999999, " + text.substr(1);
  };
  struct Outcome {
    std::optional<rd::ResultsDoc> doc;
    std::string kind, message;
  };
  const auto read = [](const std::string& text) {
    Outcome o;
    try {
      o.doc = rd::parse_results_doc(text);
    } catch (const trv::common::JsonParseError&) {
      o.kind = "parse";
    } catch (const trv::common::ValueError& e) {
      o.kind = "value";
      o.message = e.message();
    }
    return o;
  };
  const std::string r1 = rid("20240106", 1), r2 = rid("20240106", 2);
  // Hand-made texts for what canonical seeds never hold: unsorted and
  // doubled keys, escapes, other number kinds, blanks, non-ASCII texts.
  std::vector<std::string> texts = {
      R"({"races": [{"race_id": ")" + r2 + R"(", "ledger": {"result": "bets", "result": "no_candidates", "mode": "m\u00e9"},
         "settlements": [{"stake_yen": 100, "settle_status": "hit", "return_yen": 250, "combo": "0\/1"}]},
         {"race_id": ")" + r1 + R"(", "bets": [{"stake_yen": 5, "odds_used_x10": -7}]}]})",
      R"({"races": [{"race_id": "r", "bets": [{"stake_yen": 18446744073709551615}]}]})",
      R"({"races": [{"race_id": ")" + r1 + R"(", "ledger": {"odds_status_counts": {"z": 1, "a": 2, "z": 3}, "dropped_by_U": -4, "short_picks": 2.5}}],
         "votes": {")" + r1 + R"(": {"4": {"0512": {"votes_x100": 7}, "0105": {"votes_x100": 1e2}, "0512": {"popularity": 9}}}},
         "race_axes": {")" + r1 + R"(": {"distance": "1200", "class_code": 18446744073709551615, "track_kind": "\ud83d\ude00芝"}},
         "header": {"mode": "equal", "n_races": 1, "f": -0.5e-3, "u": 18446744073709551615, "n": -12, "t": "\"\\\b\f\n\r\t"},
         "confidence": {"available": true, "low_bp": 5}, "cli": {"odds": "final"}, "run_digest": null})",
      "{\"races\":[],\"header\":{\"mode\":\"\xe3\x81\x82\"}}",
      R"({"races": [{"race_id": 7}]})",
      R"({"races": [{"race_id": "r", "settlements": [{"stake_yen": 1000000000001}]}]})",
      R"({"races": [{"race_id": "r", "ledger": {"result": "\ud800"}}]})",
      "{\"races\": [{\"race_id\": \"\xed\xa0\x80\"}]}",
      R"({"races": [], "x": [1, 2,]})",
      // Texts longer than a block of the scanner with their escapes and
      // non-ASCII bytes past it; whole numbers at the 64-bit bounds.
      R"({"races": [{"race_id": "0123456789abcdefg\"h\u00e9i", "ledger": {"mode": "0123456789abcdef芝0123456789abcdef"}}],
         "header": {"a": -9223372036854775808, "b": 9999999999999999999, "c": -9223372036854775807, "d": -0,
                    "e": "0123456789abcdef0123456789abcdef\\", "f": 1234567890123456789}})",
      R"({"races": [], "header": {"a": -9223372036854775809}})",
      R"({"races": [], "header": {"a": "0123456789abcdef0123)" "\x01" R"("}})",
  };
  std::vector<json> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(TRV_TEST_DATA) / "fuzz")) {
    seeds.push_back(parse_json(trv::common::read_file(entry.path())));
  }
  ASSERT_FALSE(seeds.empty());
  trv::testing::fuzz::Mutator m;
  for (const json& seed : seeds) texts.push_back(trv::testing::fuzz::write(seed, m.chance(50)));
  // Half of the edited seeds are sealed again, so that their rows reach the
  // readers past the run digest.
  for (int n = 0; n < 100; ++n) {
    const json& a = m.pick(seeds);
    const json& b = m.pick(seeds);
    texts.push_back(n % 2 ? m.json_text(a, b) : trv::testing::fuzz::write(sealed(m.value(a, b)), m.chance(50)));
  }
  std::size_t compared = 0, read_docs = 0;
  for (const std::string& text : texts) {
    const std::optional<std::string> shared = shared_reading(text);
    if (!shared) continue;
    const Outcome plain = read(text), other = read(*shared);
    ++compared;
    EXPECT_EQ(plain.kind, other.kind) << text.substr(0, 200);
    EXPECT_EQ(plain.message, other.message) << text.substr(0, 200);
    if (plain.doc && other.doc) {
      ++read_docs;
      EXPECT_TRUE(*plain.doc == *other.doc) << text.substr(0, 200);
    }
  }
  EXPECT_GT(compared, 80u);
  EXPECT_GT(read_docs, 40u);
}

TEST(ResultsDoc, CacheByPathSizeAndModificationTime) {
  trv::testing::TempDir dir;
  const auto path = dir / "r.json";
  trv::testing::spit(path, R"({"header": {"mode": "equal"}, "races": []})");
  const auto first = rd::load_results_doc(path);
  EXPECT_EQ(rd::load_results_doc(path), first) << "a second read of an unchanged file parses nothing";
  trv::testing::spit(path, R"({"header": {"mode": "fixed_amount"}, "races": []})");
  const auto second = rd::load_results_doc(path);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->mode(), "fixed_amount");
  EXPECT_THROW(rd::load_results_doc(dir / "missing.json"), trv::common::FileSystemError);
}

}  // namespace
