/*
 * Fills a test database one race per call and compiles rules to run on it. card_race writes a
 * race, its entries, odds, status rows and payouts under the id that card_race_id gives for the
 * index, so a test picks its days by number. Odds and weights are computed from the horse numbers,
 * while payouts are fixed. card_rule lays a patch over the defaults of card_elements and compiles
 * the result.
 */
#pragma once
// A small card for runner tests over RaceDb: races of eight horses with win
// and quinella odds, sale flags, payouts and clean payout status rows, so
// that bet determination and settlement run on every race.

#include <cstdio>
#include <string>
#include <vector>

#include "common/dates.hpp"
#include "common/json.hpp"
#include "engine/rules/rule_compiler.hpp"
#include "tests/support/race_db.hpp"

namespace trv::engine::testing {

// Race i: race 1 at course 06 on the i-th day from 2024-01-01.
inline std::string card_race_id(int i) {
  // Counting in days carries over month ends: i = 31 gives 1 February, so the id starts with
  // 20240201.
  const auto d = trv::common::civil_from_days(trv::common::days_from_civil({2024, 1, 1}) + i);
  return trv::common::format_compact_date(d) + "06010101";
}

struct CardRace {
  std::string class_code = "005";  // kyoso_joken_code_saijakunen
  std::int64_t distance = 1600;
  int horses = 8;
  bool weights = true;              // horse_weight set
  bool quinella_clean = true;       // every quinella cell ok
};

inline void card_race(RaceDb& db, int i, const CardRace& c = {}) {
  namespace sq = trv::common::sqlite;
  const std::string rid = card_race_id(i);
  db.race(rid, {{"kyoso_joken_code_saijakunen", c.class_code}, {"distance", c.distance},
                {"n_starters", std::int64_t{c.horses}}});
  for (int u = 1; u <= c.horses; ++u) {
    char horse[32];
    // The index enters modulo 5, so races 0 and 5 have the same horses and a horse gains earlier
    // runs. Race 7, horse 3 is 2019020003.
    std::snprintf(horse, sizeof horse, "2019%02d%04d", i % 5, u);
    db.entry(rid, horse, u,
             {{"horse_weight", c.weights ? sq::Value(std::int64_t{440 + u}) : sq::Value(sq::Null{})}});
  }
  for (int u = 1; u <= c.horses; ++u) {
    char combo[16];
    std::snprintf(combo, sizeof combo, "%02d", u);
    // Win odds rise with the number, from 30 for horse 1 to 100 for horse 8, matching the
    // popularity.
    db.odds(rid, 1, combo, std::int64_t{20 + 10 * u}, "ok", {{"popularity", std::int64_t{u}}});
    for (int v = u + 1; v <= c.horses; ++v) {
      char pair[32];
      std::snprintf(pair, sizeof pair, "%02d%02d", u, v);
      // Spoils just the pair 0102, the quinella combination that is paid below.
      const bool bad = !c.quinella_clean && u == 1 && v == 2;
      // Pair 0102 gets 52 and 0708 gets 106. Ties occur: 0106 and 0203 both get 56.
      db.odds(rid, 4, pair, bad ? sq::Value(sq::Null{}) : sq::Value(std::int64_t{50 + u * v}), bad ? "no_vote" : "ok");
    }
  }
  for (int bt : {1, 2, 4, 5}) {
    db.put("race_bet_status_h1", {{"race_id", rid}, {"bet_type", std::int64_t{bt}}, {"hatsubai_flag", std::string("7")},
                                  {"total_votes_x100", std::int64_t{100000}}, {"refund_votes_x100", std::int64_t{0}}});
    db.put("race_bet_status_hr", {{"race_id", rid}, {"bet_type", std::int64_t{bt}}, {"fuseiritsu", std::string("0")},
                                  {"tokubarai", std::string("0")}, {"henkan", std::string("0")}});
  }
  const auto pay = [&](int bt, int slot, const char* combo, std::int64_t yen) {
    db.put("payouts", {{"race_id", rid}, {"bet_type", std::int64_t{bt}}, {"slot_no", std::int64_t{slot}},
                       {"combo", std::string(combo)}, {"pay_yen", yen}, {"status", std::string("ok")}});
  };
  // These rows do not depend on c.horses, and they name horses 1 to 3.
  pay(1, 1, "01", 300);
  pay(2, 1, "01", 120);
  pay(2, 2, "02", 150);
  pay(2, 3, "03", 200);
  pay(4, 1, "0102", 1200);
  pay(5, 1, "0102", 400);
  pay(5, 2, "0103", 500);
  pay(5, 3, "0203", 900);
  db.put("votes_final", {{"race_id", rid}, {"bet_type", std::int64_t{4}}, {"combo", std::string("0102")},
                         {"votes_x100", std::int64_t{5000}}, {"popularity", std::int64_t{1}}, {"status", std::string("ok")}});
}

// A rule's elements with defaults for what a test leaves out.
inline trv::common::json card_elements(trv::common::json patch) {
  trv::common::json e = {
      {"rank", {{"form", "top_n"}, {"key", {{"kind", "column"}, {"col", "tansho_odds_x10"}, {"invert", false}}}, {"n_top", 2}}},
      {"construction", {{"bet_type", "umaren"}, {"construction", "box"}, {"U", 3}}},
      {"allocation", {{"mode", "equal"}, {"B", 1000}}},
  };
  // Replaces whole sections: a construction patch holding only U loses bet_type.
  for (const auto& [k, v] : patch.items()) e[k] = v;
  return e;
}

inline CompiledRule card_rule(const trv::common::json& patch) {
  return compile_rule(trv::common::json{{"rule_format", 1}, {"elements", card_elements(patch)}});
}

}  // namespace trv::engine::testing
