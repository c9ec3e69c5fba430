#include "engine/backtest/side_outputs.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "engine/backtest/runner_inputs.hpp"
#include "engine/base/values.hpp"

namespace trv::engine {

using common::json;
namespace sq = common::sqlite;

namespace {

std::string placeholders(std::size_t n) {
  std::string s = "(";
  for (std::size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
  return s + ")";
}

// Runs `sql_head` + "(?, ...)" + `sql_tail` for each chunk of ids.
template <class Fn>
void for_chunks(sq::Connection& conn, const std::vector<std::string>& ids, const std::string& sql_head,
                const std::string& sql_tail, Fn&& on_row) {
  for (std::size_t start = 0; start < ids.size(); start += AXES_ID_CHUNK) {
    const std::size_t n = std::min(AXES_ID_CHUNK, ids.size() - start);
    sq::Statement st = conn.prepare(sql_head + placeholders(n) + sql_tail);
    for (std::size_t i = 0; i < n; ++i) st.bind(static_cast<int>(i + 1), ids[start + i]);
    while (st.step()) on_row(st);
  }
}

std::optional<std::string> two_digits(const sq::Value& v) {
  std::int64_t n = 0;
  if (const auto* i = std::get_if<std::int64_t>(&v)) {
    n = *i;
  } else if (const auto* s = std::get_if<std::string>(&v); s != nullptr && !s->empty() &&
                                                           std::all_of(s->begin(), s->end(), ::isdigit)) {
    n = std::stoll(*s);
  } else {
    return std::nullopt;
  }
  if (n < 0 || n > 99) return std::nullopt;
  char buf[4];
  std::snprintf(buf, sizeof buf, "%02d", static_cast<int>(n));
  return std::string(buf);
}

// The bought combinations of a race by bet type: its settlement rows, or its
// bet rows when it has none.
std::map<int, std::set<std::string>> bought(const RaceRecord& r, bool bets_only) {
  std::map<int, std::set<std::string>> out;
  if (!bets_only && !r.settlements.empty()) {
    for (const SettlementRow& s : r.settlements) out[s.bet_type].insert(s.combo);
  } else {
    for (const BetRow& b : r.bets) out[b.bet_type].insert(b.combo);
  }
  return out;
}

json cell_value(const OddsCell& c) { return c.status == "ok" && c.odds_x10 ? json(*c.odds_x10) : json(nullptr); }

}  // namespace

bool rule_uses_training(const CompiledRule& compiled, const ColumnMeta& meta) {
  const ReferencedColumns& refs = compiled.referenced_columns;
  for (const auto* group : {&refs.race_cond, &refs.filter, &refs.score, &refs.rank_key}) {
    for (const std::string& c : *group) {
      const ColumnMetaRow* row = meta.by_logical(c);
      if (row != nullptr && row->column.rfind("training_", 0) == 0) return true;
    }
  }
  return false;
}

json collect_race_axes(sq::Connection& conn, const std::vector<std::string>& race_ids) {
  json out = json::object();
  std::size_t found = 0;
  for_chunks(conn, race_ids,
             "SELECT race_id, class_code, baba_code, distance, track_kind FROM temp.races_v WHERE race_id IN ", "",
             [&](sq::Statement& st) {
               ++found;
               out[st.column_text(0)] = json{{"class_code", value_json(st.column_value(1))},
                                             {"baba_code", value_json(st.column_value(2))},
                                             {"distance", value_json(st.column_value(3))},
                                             {"track_kind", value_json(st.column_value(4))},
                                             {"headcount", 0}};
             });
  if (found != race_ids.size()) {
    throw RunRefusal("CLI_AXES_JOIN_MISMATCH",
                     "race_axes結合の件数不一致: " + std::to_string(found) + "/" + std::to_string(race_ids.size()));
  }
  // Head count at sale: entries whose horse was not cancelled before the
  // sale (win odds status cancel_pre on "01".."18"); never races.n_starters.
  for_chunks(conn, race_ids,
             "SELECT e.race_id, COUNT(*) FROM temp.entries_v AS e WHERE e.race_id IN ",
             " AND (e.umaban IS NULL OR NOT EXISTS (SELECT 1 FROM main.odds_final AS o WHERE o.race_id = e.race_id"
             " AND o.bet_type = 1 AND o.status = 'cancel_pre' AND length(o.combo) = 2 AND o.combo BETWEEN '01' AND '18'"
             " AND CAST(o.combo AS INTEGER) = e.umaban)) GROUP BY e.race_id",
             [&](sq::Statement& st) { out[st.column_text(0)]["headcount"] = st.column_int64(1); });
  return out;
}

json collect_horse_axes(sq::Connection& conn, const std::vector<RaceRecord>& races) {
  std::map<std::string, std::set<std::string>> wanted;
  std::size_t n_wanted = 0;
  for (const RaceRecord& r : races) {
    for (const auto& [bt, combos] : bought(r, false)) {
      for (const std::string& c : combos) {
        for (std::size_t i = 0; i + 2 <= c.size(); i += 2) wanted[r.race_id].insert(c.substr(i, 2));
      }
    }
  }
  for (const auto& [rid, horses] : wanted) n_wanted += horses.size();
  bool with_names = false;
  {
    sq::Statement probe = conn.prepare("SELECT * FROM temp.entries_v LIMIT 0");
    std::set<std::string> names;
    for (int i = 0; i < probe.column_count(); ++i) names.insert(probe.column_name(i));
    with_names = names.count("jockey_name") && names.count("trainer_name");
  }
  std::vector<std::string> ids;
  for (const auto& [rid, horses] : wanted) ids.push_back(rid);
  json out = json::object();
  std::size_t found = 0, duplicates = 0;
  std::set<std::pair<std::string, std::string>> seen;
  for_chunks(conn, ids,
             std::string("SELECT race_id, umaban, jockey_id, trainer_id") +
                 (with_names ? ", jockey_name, trainer_name" : "") + " FROM temp.entries_v WHERE race_id IN ",
             "", [&](sq::Statement& st) {
               const std::string rid = st.column_text(0);
               const auto key = two_digits(st.column_value(1));
               if (!key || !wanted[rid].count(*key)) return;
               if (!seen.emplace(rid, *key).second) {
                 ++duplicates;
                 return;
               }
               ++found;
               json rec = {{"jockey_id", value_json(st.column_value(2))}, {"trainer_id", value_json(st.column_value(3))}};
               if (with_names) {
                 for (int c : {4, 5}) {
                   const sq::Value v = st.column_value(c);
                   const auto* s = std::get_if<std::string>(&v);
                   if (s != nullptr && !s->empty()) rec[c == 4 ? "jockey_name" : "trainer_name"] = *s;
                 }
               }
               out[rid][*key] = std::move(rec);
             });
  if (duplicates > 0 || found != n_wanted) {
    throw RunRefusal("CLI_HORSE_AXES_JOIN_MISMATCH", "horse_axes結合の件数不一致: " + std::to_string(found) + "/" +
                                                         std::to_string(n_wanted) + "（重複=" + std::to_string(duplicates) +
                                                         " 欠落=" + std::to_string(n_wanted - found) + "）");
  }
  return out;
}

json collect_votes(sq::Connection& conn, const std::vector<RaceRecord>& races) {
  sq::Statement votes = conn.prepare(
      "SELECT combo, votes_x100, popularity FROM main.votes_final WHERE race_id = ? AND bet_type = ?");
  sq::Statement pool = conn.prepare(
      "SELECT total_votes_x100, refund_votes_x100 FROM main.race_bet_status_h1 WHERE race_id = ? AND bet_type = ?");
  json out = json::object();
  for (const RaceRecord& r : races) {
    const auto combos_by_type = bought(r, false);
    if (combos_by_type.empty()) continue;
    json race = json::object();
    for (const auto& [bt, combos] : combos_by_type) {
      json cell = json::object();
      votes.reset();
      votes.bind_all(r.race_id, bt);
      while (votes.step()) {
        const std::string combo = votes.column_text(0);
        if (!combos.count(combo)) continue;
        cell[combo] = json{{"votes_x100", value_json(votes.column_value(1))}, {"popularity", value_json(votes.column_value(2))}};
      }
      pool.reset();
      pool.bind_all(r.race_id, bt);
      if (pool.step()) {
        cell[VOTES_POOL_KEY] = json{{"total_votes_x100", value_json(pool.column_value(0))},
                                    {"refund_votes_x100", value_json(pool.column_value(1))}};
      }
      race[std::to_string(bt)] = std::move(cell);
    }
    out[r.race_id] = std::move(race);
  }
  return out;
}

json collect_final_odds(OddsProvider& final_provider, const std::vector<RaceRecord>& races) {
  json out = json::object();
  for (const RaceRecord& r : races) {
    const auto combos_by_type = bought(r, true);
    if (combos_by_type.empty()) continue;
    json race = json::object();
    for (const auto& [bt, combos] : combos_by_type) {
      const OddsBoard board = final_provider.race_board(r.race_id, bt);
      for (const std::string& c : combos) {
        const OddsCell cell = board.get(c);
        race[c] = json{{"final_x10", cell_value(cell)}, {"final_status", cell.status}};
      }
    }
    out[r.race_id] = std::move(race);
  }
  return out;
}

json collect_odds_gap(OddsProvider& asof_provider, OddsProvider& final_provider, const std::vector<RaceRecord>& races) {
  json out = json::object();
  for (const RaceRecord& r : races) {
    auto combos_by_type = bought(r, true);
    std::erase_if(combos_by_type, [](const auto& kv) {
      return std::find(std::begin(ODDS_GAP_BET_TYPES), std::end(ODDS_GAP_BET_TYPES), kv.first) == std::end(ODDS_GAP_BET_TYPES);
    });
    if (combos_by_type.empty()) continue;
    json race = json::object();
    for (const auto& [bt, combos] : combos_by_type) {
      const OddsBoard final_board = final_provider.race_board(r.race_id, bt);
      const OddsBoard asof_board = asof_provider.race_board(r.race_id, bt);
      for (const std::string& c : combos) {
        const OddsCell a = asof_board.get(c), f = final_board.get(c);
        race[c] = json{{"asof_x10", cell_value(a)}, {"final_x10", cell_value(f)}, {"asof_status", a.status},
                       {"final_status", f.status}};
      }
    }
    out[r.race_id] = std::move(race);
  }
  return out;
}

}  // namespace trv::engine
