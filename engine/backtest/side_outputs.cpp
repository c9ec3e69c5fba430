/*
 * Gathers extra JSON for the races of a run: race and horse attributes, vote counts, final odds,
 * and the gap between as-of and final odds. The combinations looked up come from the race records
 * through one shared helper, so the collectors agree on what was bought. Database lookups bind a
 * whole list as one JSON parameter, and the key returned with each row leads back to the item that
 * asked for it. The attribute collector refuses the run when its joins do not match what was
 * wanted, while the vote collector simply leaves out what has no row. It reads temp.races_v and
 * temp.entries_v, which must exist on the connection beforehand.
 */
#include "engine/backtest/side_outputs.hpp"

#include <algorithm>
#include <bitset>
#include <cstdio>
#include <map>
#include <set>

#include "engine/backtest/runner_inputs.hpp"
#include "engine/base/values.hpp"

namespace trv::engine {

using common::json;
namespace sq = common::sqlite;

namespace {

// A JSON array of `n` items for json_each, each written by `item`: one
// statement then reads a whole list, j.key giving an item's place in it.
template <class Item>
std::string json_list(std::size_t n, Item&& item) {
  // Items are appended to one string with commas between them, so no items gives "[]", which
  // json_each expands to no rows.
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    item(i, out);
  }
  return out + "]";
}

// Dumping through json adds the quotes and escapes the content, so a text holding a quote cannot
// break the list around it.
void put_text(std::string& out, const std::string& text) { out += json(text).dump(); }

std::string text_list(const std::vector<std::string>& texts) {
  return json_list(texts.size(), [&](std::size_t i, std::string& out) { put_text(out, texts[i]); });
}

// An object of `members`, each set in place (no list of pairs built first).
json object_of(std::initializer_list<std::pair<const char*, json>> members) {
  json out = json::object();
  for (const auto& [key, value] : members) out.emplace(key, value);
  return out;
}

// The place in its list of the row's item (the j.key of json_each).
std::size_t item_of(const sq::Statement& st) { return static_cast<std::size_t>(st.column_int64(0)); }

// The horse number of a stored value, 0 to 99: an integer, or a text of
// digits alone.
std::optional<int> horse_number(const sq::Statement& st, int col) {
  // Integer 7 and text "07" both give 7. A real, a null, an empty text or one with a blank or sign
  // gives none.
  std::int64_t n = 0;
  if (st.column_type(col) == SQLITE_INTEGER) {
    n = st.column_int64(col);
  } else if (const std::string_view s =
                 st.column_type(col) == SQLITE_TEXT ? st.column_text_view(col) : std::string_view();
             !s.empty() && std::all_of(s.begin(), s.end(), ::isdigit)) {
    n = std::stoll(std::string(s));
  } else {
    return std::nullopt;
  }
  // The callers index a 100-bit set with this number, so anything outside 0 to 99 has to be
  // stopped here.
  if (n < 0 || n > 99) return std::nullopt;
  return static_cast<int>(n);
}

// A horse number as the combinations write it.
std::string two_digits(int n) {
  char buf[4];
  // Two digits and the terminator fit for 0 to 99, the range horse_number lets through; 7 becomes
  // "07".
  std::snprintf(buf, sizeof buf, "%02d", n);
  return buf;
}

// The bought combinations of a race by bet type: its settlement rows, or its
// bet rows when it has none.
std::map<int, std::set<std::string>> bought(const RaceRecord& r, bool bets_only) {
  std::map<int, std::set<std::string>> out;
  // The sets drop repeats, so a combination staked twice, or settled in several rows, is looked up
  // once per bet type. With bets_only the settlement rows are ignored even when present.
  if (!bets_only && !r.settlements.empty()) {
    for (const SettlementRow& s : r.settlements) out[s.bet_type].insert(s.combo);
  } else {
    for (const BetRow& b : r.bets) out[b.bet_type].insert(b.combo);
  }
  return out;
}

// The price is given only for status "ok" with a value present; otherwise null, and the callers
// store the status beside it.
json cell_value(const OddsCell& c) { return c.status == "ok" && c.odds_x10 ? json(*c.odds_x10) : json(nullptr); }

}  // namespace

// Looks through four groups of the rule's columns, translating each logical name to its stored
// column, and stops at the first whose stored name begins with "training_". Names that the
// metadata does not know are passed over.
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

// Works in stages that depend on each other: the race rows, the horse numbers wanted from the
// bought combinations, one scan of the entries for head counts and row ids, then the people of
// those rows. Both count checks throw, so a partial result is never returned.
AxesTables collect_axes(sq::Connection& conn, const std::vector<std::string>& race_ids,
                        const std::vector<RaceRecord>& races) {
  const std::string ids = text_list(race_ids);
  AxesTables out{json::object(), json::object()};
  // Points at each race's object inside out.race_axes, by place in race_ids, so the head count can
  // be filled in later. This holds only while adding further races leaves the earlier objects
  // where they are.
  std::vector<json*> axes(race_ids.size(), nullptr);
  std::size_t found = 0;
  {
    sq::Statement st = conn.prepare(
        "SELECT j.key, r.class_code, r.baba_code, r.distance, r.track_kind FROM json_each(?1) AS j"
        " JOIN temp.races_v AS r ON r.race_id = j.value");
    st.bind(1, ids);
    while (st.step()) {
      ++found;
      const std::size_t i = item_of(st);
      json& rec = out.race_axes[race_ids[i]];
      // The head count is a placeholder until the entries have been scanned.
      rec = object_of({{"class_code", value_json(st.column_value(1))},
                       {"baba_code", value_json(st.column_value(2))},
                       {"distance", value_json(st.column_value(3))},
                       {"track_kind", value_json(st.column_value(4))},
                       {"headcount", 0}});
      axes[i] = &rec;
    }
  }
  // A race without a row in the view leaves its pointer in axes null, so this check has to come
  // before the head counts are written through those pointers.
  if (found != race_ids.size()) {
    throw RunRefusal("CLI_AXES_JOIN_MISMATCH",
                     "race_axes結合の件数不一致: " + std::to_string(found) + "/" + std::to_string(race_ids.size()));
  }

  // The wanted horse numbers of each race (a number written otherwise is
  // wanted but never found), and those found.
  struct Horses {
    std::bitset<100> wanted, seen;
  };
  std::vector<Horses> horses(race_ids.size());
  std::size_t n_wanted = 0;
  {
    std::map<std::string_view, std::size_t> place;
    // The keys are views into race_ids, which outlives the map; a repeated id keeps its first
    // place.
    for (std::size_t i = 0; i < race_ids.size(); ++i) place.emplace(race_ids[i], i);
    std::map<std::string_view, std::set<std::string>> wanted;
    for (const RaceRecord& r : races) {
      for (const auto& [bt, combos] : bought(r, false)) {
        for (const std::string& c : combos) {
          // Cuts a combination into two-character numbers: "0312" gives "03" and "12". The set
          // counts a horse once per race however many bets include it.
          for (std::size_t i = 0; i + 2 <= c.size(); i += 2) wanted[r.race_id].insert(c.substr(i, 2));
        }
      }
    }
    for (const auto& [rid, numbers] : wanted) {
      // Counted before the checks below, so a number of a race outside race_ids, or one not made
      // of two digits, still raises the total. No row can then match it and the run is refused.
      n_wanted += numbers.size();
      const auto at = place.find(rid);
      if (at == place.end()) continue;
      for (const std::string& h : numbers) {
        if (h.size() == 2 && ::isdigit(h[0]) && ::isdigit(h[1])) {
          horses[at->second].wanted.set(static_cast<std::size_t>((h[0] - '0') * 10 + (h[1] - '0')));
        }
      }
    }
  }

  // One pass over the entries: the head count at sale, and the rows of the
  // wanted horses. Head count at sale: entries whose horse was not
  // cancelled before the sale (win odds status cancel_pre on "01".."18");
  // never races.n_starters. A number matches as SQL compares
  // CAST(combo AS INTEGER) with umaban: an integer, or an equal real.
  std::vector<std::vector<std::int64_t>> cancelled(race_ids.size());
  {
    sq::Statement st = conn.prepare(
        "SELECT j.key, CAST(o.combo AS INTEGER) FROM json_each(?1) AS j JOIN main.odds_final AS o"
        " ON o.race_id = j.value AND o.bet_type = 1 WHERE o.status = 'cancel_pre' AND length(o.combo) = 2"
        " AND o.combo BETWEEN '01' AND '18'");
    st.bind(1, ids);
    while (st.step()) cancelled[item_of(st)].push_back(st.column_int64(1));
  }
  std::vector<std::int64_t> headcount(race_ids.size(), 0);
  // The wanted rows: race place, horse number, rowid.
  struct Row {
    std::size_t race;
    int number;
    std::int64_t rowid;
  };
  std::vector<Row> rows;
  std::size_t duplicates = 0;
  {
    sq::Statement st =
        conn.prepare("SELECT j.key, e.umaban, e.rowid FROM json_each(?1) AS j"
                     " JOIN entries AS e ON e.race_id = j.value");
    st.bind(1, ids);
    while (st.step()) {
      const std::size_t i = item_of(st);
      bool counted = true;
      // Only numeric values are compared with the cancelled numbers, so an entry whose number is
      // stored as text is always counted. With 16 entries and one cancelled before the sale, the
      // head count is 15.
      if (const int type = st.column_type(1); type == SQLITE_INTEGER || type == SQLITE_FLOAT) {
        for (const std::int64_t n : cancelled[i]) {
          if (type == SQLITE_INTEGER ? st.column_int64(1) == n
                                     : sqlite3_column_double(st.handle(), 1) == static_cast<double>(n)) {
            counted = false;
            break;
          }
        }
      }
      if (counted) ++headcount[i];
      const std::optional<int> number = horse_number(st, 1);
      Horses& h = horses[i];
      // Entries nobody bet on have already been counted above and need no row.
      if (!number || !h.wanted.test(static_cast<std::size_t>(*number))) continue;
      // A second entry with the same number in the same race is tallied, not stored, so rows holds
      // each wanted horse at most once.
      if (h.seen.test(static_cast<std::size_t>(*number))) {
        ++duplicates;
        continue;
      }
      h.seen.set(static_cast<std::size_t>(*number));
      rows.push_back({i, *number, st.column_int64(2)});
    }
  }
  for (std::size_t i = 0; i < race_ids.size(); ++i) (*axes[i])["headcount"] = headcount[i];
  // Since rows never holds more than was wanted, the subtraction for the missing count cannot
  // wrap. Five wanted and four found without repeats reads "4/5", with 0 duplicates and 1 missing.
  if (duplicates > 0 || rows.size() != n_wanted) {
    const std::size_t n = rows.size();
    throw RunRefusal("CLI_HORSE_AXES_JOIN_MISMATCH", "horse_axes結合の件数不一致: " + std::to_string(n) + "/" +
                                                         std::to_string(n_wanted) + "（重複=" + std::to_string(duplicates) +
                                                         " 欠落=" + std::to_string(n_wanted - n) + "）");
  }

  // The wanted rows' people, by row.
  bool with_names = false;
  {
    // LIMIT 0 and no step: only the column names are of interest. The name columns are selected
    // below only when both are there, as naming an absent column would make prepare fail.
    sq::Statement probe = conn.prepare("SELECT * FROM temp.entries_v LIMIT 0");
    std::set<std::string> names;
    for (int i = 0; i < probe.column_count(); ++i) names.insert(probe.column_name(i));
    with_names = names.count("jockey_name") && names.count("trainer_name");
  }
  sq::Statement st = conn.prepare(std::string("SELECT j.key, e.jockey_id, e.trainer_id") +
                                  (with_names ? ", e.jockey_name, e.trainer_name" : "") +
                                  " FROM json_each(?1) AS j JOIN entries AS e ON e.rowid = j.value");
  // The list holds row ids in the order of rows, so the returned key is an index into rows and
  // gives back the race and horse number.
  st.bind(1, json_list(rows.size(), [&](std::size_t i, std::string& o) { o += std::to_string(rows[i].rowid); }));
  while (st.step()) {
    const Row& row = rows[item_of(st)];
    json rec =
        object_of({{"jockey_id", value_json(st.column_value(1))}, {"trainer_id", value_json(st.column_value(2))}});
    if (with_names) {
      // Columns 3 and 4 exist only in the longer select. A null or empty name adds no key, so
      // readers must expect it to be absent.
      for (int c : {3, 4}) {
        const sq::Value v = st.column_value(c);
        const auto* s = std::get_if<std::string>(&v);
        if (s != nullptr && !s->empty()) rec[c == 3 ? "jockey_name" : "trainer_name"] = *s;
      }
    }
    // Keyed by race id, then by the number in two digits, the same form the combinations use.
    out.horse_axes[race_ids[row.race]][two_digits(row.number)] = std::move(rec);
  }
  return out;
}

// Builds an empty object per race and bet type first, noting where each answer belongs, then fills
// them with two statements: one for the bought combinations, one for the pool totals.
json collect_votes(sq::Connection& conn, const std::vector<RaceRecord>& races) {
  // The cells to fill, each bought combination's and each pool's, read by
  // one statement each.
  struct Wanted {
    const std::string* race_id;
    int bet_type;
    const std::string* combo;  // null for the pool
    json* cell;
  };
  std::vector<Wanted> combos, pools;
  json out = json::object();
  // The wanted entries point at strings inside these sets, so the sets are kept here until both
  // fills are done; a set local to the loop would leave those pointers dangling.
  std::vector<std::map<int, std::set<std::string>>> bought_of;
  bought_of.reserve(races.size());
  for (const RaceRecord& r : races) {
    bought_of.push_back(bought(r, false));
    if (bought_of.back().empty()) continue;
    json& race = out[r.race_id];
    // Each race is expected once in races: starting its object afresh would discard cells that
    // earlier entries still point to.
    race = json::object();
    for (const auto& [bt, set] : bought_of.back()) {
      json& cell = race[std::to_string(bt)];
      cell = json::object();
      for (const std::string& c : set) combos.push_back({&r.race_id, bt, &c, &cell});
      pools.push_back({&r.race_id, bt, nullptr, &cell});
    }
  }
  // An item is an array such as ["R1",4,"0312"] for a combination or ["R1",4] for a pool; the SQL
  // below picks the parts by these positions.
  const auto list_of = [](const std::vector<Wanted>& wanted) {
    return json_list(wanted.size(), [&](std::size_t i, std::string& o) {
      o += '[';
      put_text(o, *wanted[i].race_id);
      o += ',' + std::to_string(wanted[i].bet_type);
      if (wanted[i].combo != nullptr) {
        o += ',';
        put_text(o, *wanted[i].combo);
      }
      o += ']';
    });
  };
  // Each wanted cell's row: its two values, under the combination or the pool's key.
  const auto fill = [&](const std::string& sql, const std::vector<Wanted>& wanted, const char* first,
                        const char* second) {
    sq::Statement st = conn.prepare(sql);
    st.bind(1, list_of(wanted));
    // A wanted cell without a row gets no key and raises no error, so a bet type's object may stay
    // empty or lack its pool.
    while (st.step()) {
      const Wanted& w = wanted[item_of(st)];
      (*w.cell)[w.combo != nullptr ? *w.combo : std::string(VOTES_POOL_KEY)] =
          object_of({{first, value_json(st.column_value(1))}, {second, value_json(st.column_value(2))}});
    }
  };
  const std::string race_and_type =
      " ON t.race_id = json_extract(j.value, '$[0]') AND t.bet_type = json_extract(j.value, '$[1]')";
  fill("SELECT j.key, t.votes_x100, t.popularity FROM json_each(?1) AS j JOIN main.votes_final AS t" + race_and_type +
           " AND t.combo = json_extract(j.value, '$[2]')",
       combos, "votes_x100", "popularity");
  fill("SELECT j.key, t.total_votes_x100, t.refund_votes_x100 FROM json_each(?1) AS j"
       " JOIN main.race_bet_status_h1 AS t" + race_and_type,
       pools, "total_votes_x100", "refund_votes_x100");
  return out;
}

// Uses the bet rows even for settled races, and leaves out races without bets.
json collect_final_odds(OddsProvider& final_provider, const std::vector<RaceRecord>& races) {
  json out = json::object();
  for (const RaceRecord& r : races) {
    const auto combos_by_type = bought(r, true);
    if (combos_by_type.empty()) continue;
    json race = json::object();
    for (const auto& [bt, combos] : combos_by_type) {
      // The bought cells alone where they read as the whole board would.
      std::optional<OddsBoard> cells = final_provider.race_cells(r.race_id, bt, {combos.begin(), combos.end()});
      // When the provider declines to give single cells, the whole board is read instead; the
      // lookups below are the same either way.
      const OddsBoard board = cells ? std::move(*cells) : final_provider.race_board(r.race_id, bt);
      for (const std::string& c : combos) {
        const OddsCell cell = board.get(c);
        // The status is kept next to the price, so a null price can still be explained.
        race[c] = object_of({{"final_x10", cell_value(cell)}, {"final_status", cell.status}});
      }
    }
    out[r.race_id] = std::move(race);
  }
  return out;
}

// Puts both providers' view of each bought combination side by side, again from the bet rows. Both
// boards are read whole for each race and bet type.
json collect_odds_gap(OddsProvider& asof_provider, OddsProvider& final_provider, const std::vector<RaceRecord>& races) {
  json out = json::object();
  for (const RaceRecord& r : races) {
    auto combos_by_type = bought(r, true);
    // Only the bet types listed in ODDS_GAP_BET_TYPES are compared. Filtering before the emptiness
    // test means a race with bets of other types alone gets no entry and costs no board reads.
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
