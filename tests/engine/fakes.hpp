/*
 * Serves races and odds boards to the engine from maps that a test fills beforehand. Race
 * questions are answered from the FakeRace under the race id, boards from the BoardSpec under race
 * id and bet type. Unknown keys differ: an unregistered race throws from at(), while an
 * unregistered board comes back without cells. Calls to entries and race_board are recorded, so a
 * test can check what was asked.
 */
#pragma once
// In-memory entry source and odds provider for the core's tests.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "engine/source/entry_source.hpp"
#include "engine/odds/odds_board.hpp"

namespace trv::engine::testing {

namespace sq = trv::common::sqlite;

inline Value null_value() { return sq::Null{}; }

// A horse with its horse number, abnormality code and further columns.
inline HorseRow horse(int umaban, Row extra = {}, int ijo = 0) {
  HorseRow h;
  h.values = std::move(extra);
  // Assignment replaces an umaban or ijo_kubun given in extra, while emplace keeps a horse_id
  // given there; without one, horse(3) becomes "H3".
  h.values["umaban"] = static_cast<std::int64_t>(umaban);
  h.values["ijo_kubun"] = static_cast<std::int64_t>(ijo);
  h.values.emplace("horse_id", "H" + std::to_string(umaban));
  h.prev = Row{};
  return h;
}

// The defaults give a race that is in the population, has a row and sells bet types 1 to 8, but
// has no entries and no starter count.
struct FakeRace {
  std::optional<RaceRow> row = RaceRow{{"start_time", std::string("1510")}, {"henkomae_hasso_jikoku", null_value()}};
  bool in_population = true;
  std::vector<HorseRow> entries;
  std::set<int> cancel_pre;
  std::set<int> refunds;
  std::optional<std::int64_t> n_starters;
  std::set<int> selling = {1, 2, 3, 4, 5, 6, 7, 8};
};

class FakeEntrySource : public EntrySource {
 public:
  std::map<std::string, FakeRace> races;
  int entries_calls = 0;

  std::optional<RaceRow> race_row(const std::string& id) override { return races.at(id).row; }
  bool in_population(const std::string& id) override { return races.at(id).in_population; }
  std::vector<HorseRow> entries(const std::string& id) override {
    // Counted before the lookup, so a call for an unknown race counts too.
    ++entries_calls;
    return races.at(id).entries;
  }
  std::set<int> cancel_pre_umaban(const std::string& id) override { return races.at(id).cancel_pre; }
  std::set<int> refund_uma_set(const std::string& id) override { return races.at(id).refunds; }
  std::optional<std::int64_t> n_starters(const std::string& id) override { return races.at(id).n_starters; }
  bool selling(const std::string& id, int bt) override { return races.at(id).selling.count(bt) > 0; }
};

// Holds the OddsBoard constructor arguments that follow race id and bet type; the board itself is
// built anew on each request.
struct BoardSpec {
  OddsCells cells;
  std::string provenance = "final_ref";
  std::optional<std::string> asof_time;
  std::string value_kind = "point";
  std::vector<std::string> flags;
  Popularity ninki;
};

class FakeOddsProvider : public OddsProvider {
 public:
  std::map<std::pair<std::string, int>, BoardSpec> boards;
  std::vector<std::pair<std::string, int>> asked;

  OddsBoard race_board(const std::string& race_id, int bet_type) override {
    // Logged before the lookup, so requests for unregistered boards and repeated requests appear
    // as well, in call order.
    asked.emplace_back(race_id, bet_type);
    auto it = boards.find({race_id, bet_type});
    if (it == boards.end()) return OddsBoard(race_id, bet_type, {}, "final_ref");
    const BoardSpec& s = it->second;
    return OddsBoard(race_id, bet_type, s.cells, s.provenance, s.asof_time, s.value_kind, s.flags, s.ninki);
  }
};

// A rule document without race conditions or score tables.
inline common::json rule_of(const char* construction, const char* rank, const char* allocation,
                            const char* filter = R"({"op":"and","items":[]})") {
  using common::parse_json;
  common::json el = parse_json(R"({"race_cond":{"op":"and","items":[]},"score":{"tables":[],"threshold":null}})");
  // Each argument must be a complete JSON text, as it is parsed on its own before it is put into
  // the elements.
  el["filter"] = parse_json(filter);
  el["construction"] = parse_json(construction);
  el["rank"] = parse_json(rank);
  el["allocation"] = parse_json(allocation);
  return common::json{{"rule_format", 1}, {"elements", el}};
}

}  // namespace trv::engine::testing
