/*
 * Runs a compiled rule over a list of races and packs the outcome. run_backtest checks the
 * optional population note, then takes the races in ascending id, gets the bets and settlements of
 * each and adds one record per race. The header is built after the loop because it carries the
 * record count, and the confidence step comes last because it reads both the header and the
 * reduced outcomes. result_digest works on a finished header and record list. Failures and
 * cancellation leave by exception, so no partial result is returned.
 */
#include "engine/backtest.hpp"

#include <algorithm>
#include <set>

#include "engine/fail_loud.hpp"
#include "engine/results_doc.hpp"
#include "engine/settle.hpp"
#include "engine/takeout.hpp"
#include "engine/value_text.hpp"

namespace trv::engine {

using common::json;
namespace sq = common::sqlite;

// Array order is vector order. A race without bets still gets both keys, each with an empty array.
json to_json(const RaceRecord& record) {
  json bets = json::array(), settlements = json::array();
  for (const BetRow& b : record.bets) bets.push_back(to_json(b));
  for (const SettlementRow& s : record.settlements) settlements.push_back(to_json(s));
  return json{{"race_id", record.race_id},
              {"ledger", to_json(record.ledger)},
              {"bets", std::move(bets)},
              {"settlements", std::move(settlements)}};
}

// Reads the ledger and settlements but not the bets. A race without settlements still yields an
// outcome, so outcomes and records stay equal in number.
RaceOutcome outcome_of(const RaceRecord& record) {
  RaceOutcome out;
  out.race_id = record.race_id;
  out.ledger_mode = record.ledger.mode;
  out.degrade_flags = record.ledger.degrade_flags;
  out.settlements.reserve(record.settlements.size());
  for (const SettlementRow& s : record.settlements) {
    out.settlements.push_back(SettlementOutcome{s.mode, s.settle_status, s.stake_yen, s.return_yen});
  }
  return out;
}

// in.compiled must be set: it defaults to null and is dereferenced at once.
json build_header(const HeaderInputs& in) {
  const CompiledRule& compiled = *in.compiled;
  const json& el = compiled.canonical_elements;
  json approx = json::array();
  // The set drops repeats and sorts: a column used by both filter and score is listed once,
  // wherever the rule names it.
  if (in.meta != nullptr) {
    std::set<std::string> names;
    const ReferencedColumns& refs = compiled.referenced_columns;
    for (const auto* group : {&refs.race_cond, &refs.filter, &refs.score, &refs.rank_key}) {
      for (const std::string& c : *group) {
        const ColumnMetaRow* row = in.meta->by_logical(c);
        if (row != nullptr && row->asof_note == "race_time_value") names.insert(c);
      }
    }
    for (const std::string& n : names) approx.push_back(n);
  }
  // at() throws when a section is absent, while a section lacking the key gives null.
  json header = {{"engine_version", ENGINE_VERSION},
                 {"master_db", in.master_identity},
                 {"ts_source", in.ts_identity},
                 {"column_meta_version", compiled.column_meta_version},
                 {"rule_hash", compiled.rule_hash},
                 {"mode", el.at("allocation").value("mode", json())},
                 {"bet_type", el.at("construction").value("bet_type", json())},
                 {"takeout_table_version", takeout::version()},
                 {"t_asof", compiled.t_asof},
                 {"period", json::array({in.period.first, in.period.second})},
                 {"n_races", in.n_races},
                 {"asof_approx_columns", approx},
                 {"notes", in.notes}};
  // A note that was not given leaves its key out altogether instead of storing null.
  if (in.population_note) header["population"] = *in.population_note;
  if (in.index_note) header["index"] = *in.index_note;
  if (in.training_note) header["training"] = *in.training_note;
  return header;
}

namespace {

// The declared count is compared with distinct ids: r1, r1, r2 needs included_races 2. A missing
// key, a string or a float such as 2.0 is refused as well.
void check_population_note(const json& note, const std::vector<std::string>& ids, sq::Connection& conn) {
  const std::set<std::string> distinct(ids.begin(), ids.end());
  const json included = note.value("included_races", json());
  if (!(included.is_number_integer() && included.get<std::int64_t>() == static_cast<std::int64_t>(distinct.size()))) {
    throw FailLoud("POPULATION_NOTE_MISMATCH", "申告included=" + plain(included) + " != 実体" +
                                                   std::to_string(distinct.size()));
  }
  if (truthy(note.value("warmup_applied", json(false))) && !distinct.empty()) {
    // Only the lowest id is looked up, so this check relies on id order following date order.
    const std::string& first = *distinct.begin();
    const json cutoff_v = note.value("warmup_cutoff", json(""));
    const std::string cutoff = cutoff_v.is_string() ? cutoff_v.get<std::string>() : "";
    const auto date = sq::query_scalar(conn, "SELECT date FROM races WHERE race_id = ?", {sq::Value(first)});
    // No row, or a value not held as text, leaves this null and is refused like a date before the
    // cutoff.
    const auto* text = date ? std::get_if<std::string>(&*date) : nullptr;
    if (text == nullptr || *text < cutoff) {
      throw FailLoud("POPULATION_NOTE_MISMATCH", "warmup申告なのにcutoff前レース混入: " + first);
    }
  }
}

}  // namespace

BacktestResult run_backtest(const CompiledRule& compiled, const std::vector<std::string>& race_ids,
                            EntrySource& entry_source, OddsProvider& odds_provider, const ColumnMeta& meta,
                            sq::Connection& conn, const BacktestOptions& options) {
  if (options.population_note) check_population_note(*options.population_note, race_ids, conn);
  std::vector<std::string> ids = race_ids;
  // Sorting works on a copy and keeps duplicates: r2, r1, r2 runs as r1, r2, r2 and counts as 3
  // races.
  std::sort(ids.begin(), ids.end());
  const auto total = static_cast<std::int64_t>(ids.size());
  BetsOptions bets_options;
  bets_options.index_provider = options.index_provider;
  PayoutReader payouts(conn);
  BacktestResult result;
  result.races.reserve(ids.size());
  for (const std::string& rid : ids) {
    // Polled between races only, so a race once begun is completed. A stop seen before the third
    // of five reports 2/5 and the third id.
    if (options.cancel_cb && options.cancel_cb()) {
      throw BacktestCancelled("レース処理の直前で停止（処理済み" + std::to_string(result.races.size()) + "/" +
                              std::to_string(total) + "・次=" + rid + "）");
    }
    BetsResult br = bets_for_race(compiled, rid, entry_source, odds_provider, meta, bets_options);
    RaceRecord record;
    record.race_id = rid;
    // Settlement has to read the bets before they are moved into the record below.
    if (!br.bets.empty()) record.settlements = payouts.settle(br.bets);
    record.ledger = std::move(br.ledger);
    record.bets = std::move(br.bets);
    result.races.push_back(std::move(record));
    if (options.progress_cb) options.progress_cb(static_cast<std::int64_t>(result.races.size()), total);
  }
  HeaderInputs h;
  h.master_identity = options.master_identity;
  h.ts_identity = options.ts_identity;
  h.compiled = &compiled;
  h.period = options.period;
  h.n_races = static_cast<std::int64_t>(result.races.size());
  h.meta = &meta;
  h.population_note = options.population_note;
  h.index_note = options.index_note;
  h.training_note = options.training_note;
  result.header = build_header(h);
  if (options.bootstrap_spec) {
    std::vector<RaceOutcome> outcomes;
    outcomes.reserve(result.races.size());
    for (const RaceRecord& r : result.races) outcomes.push_back(outcome_of(r));
    result.confidence = compute_confidence(outcomes, *options.bootstrap_spec, result.header);
  }
  return result;
}

std::string result_digest(const json& header, const std::vector<RaceRecord>& races) {
  return stream_digest([&](CanonicalStream& out) {
    stream_object({{"header", [&](CanonicalStream& o) { o.value(header); }},
                   {"races", [&](CanonicalStream& o) {
                      // Each record becomes JSON only when its index is asked for, so the list is
                      // never built as one value.
                      stream_list(races.size(), [&](std::size_t i) { return to_json(races[i]); }, o);
                    }}},
                  out);
  });
}

}  // namespace trv::engine
