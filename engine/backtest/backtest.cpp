/*
 * Runs a compiled rule over a list of races and turns the result into canonical text for hashing.
 * run_backtest checks the population note, processes the races in ascending id, then builds the
 * header and, if asked, the confidence value from the reduced outcomes. For the digest, the
 * append_canonical overloads write rows, ledger and record straight into a string through
 * CanonicalText, and stream_races hands that string on one record at a time. Since nothing sorts
 * members on this path, the order of the key calls is itself the output format.
 */
#include "engine/backtest/backtest.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <set>

#include "engine/base/fail_loud.hpp"
#include "engine/backtest/results_doc.hpp"
#include "engine/bets/settle.hpp"
#include "engine/catalog/takeout.hpp"
#include "engine/base/value_text.hpp"

namespace trv::engine {

using common::json;
namespace sq = common::sqlite;

// The members here and in append_canonical for RaceRecord have to match. One added or renamed on
// one side only makes the two texts differ.
json to_json(const RaceRecord& record) {
  json bets = json::array(), settlements = json::array();
  for (const BetRow& b : record.bets) bets.push_back(to_json(b));
  for (const SettlementRow& s : record.settlements) settlements.push_back(to_json(s));
  return json{{"race_id", record.race_id},
              {"ledger", to_json(record.ledger)},
              {"bets", std::move(bets)},
              {"settlements", std::move(settlements)}};
}

namespace {

// Appends the canonical text of the records directly, members in key order,
// without building JSON values: the same bytes as canonical_json(to_json(...)).
class CanonicalText {
 public:
  // Keeps a reference, so the string must outlive this object. Output is added after whatever the
  // string already holds, which lets writers nest.
  explicit CanonicalText(std::string& out) : out_(out) {}
  // Keys are our own short ASCII names: the separator, quotes and colon go in one append.
  template <std::size_t N>
  CanonicalText& key(const char (&k)[N]) {
    // N counts the terminating zero. For "mode" N is 5 and the buffer 8 bytes: separator, quote,
    // four letters, closing quote at index 6, colon at index 7. The key is copied without
    // escaping, so it must not contain quotes, backslashes or control characters.
    char buf[N + 3];
    buf[0] = first_ ? '{' : ',';
    buf[1] = '"';
    std::memcpy(buf + 2, k, N - 1);
    buf[N + 1] = '"';
    buf[N + 2] = ':';
    out_.append(buf, N + 3);
    first_ = false;
    return *this;
  }
  void text(std::string_view v) { common::append_json_string(out_, v); }
  void integer(std::int64_t v) {
    // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run
    // out of room and its error code needs no check.
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, res.ptr);
  }
  void opt_text(const std::optional<std::string>& v) { v ? text(*v) : null(); }
  void opt_integer(const std::optional<std::int64_t>& v) { v ? integer(*v) : null(); }
  void null() { out_ += "null"; }
  void value(const json& v) { out_ += common::canonical_json(v); }
  // The opening brace is written as the separator of the first entry, so a=1, b=2 becomes
  // {"a":1,"b":2}. An empty map would get no opening brace that way and is handled first.
  void counts(const std::map<std::string, std::int64_t>& m) {
    if (m.empty()) {
      out_ += "{}";
      return;
    }
    char sep = '{';
    for (const auto& [k, n] : m) {  // std::string order is code-point order for UTF-8
      out_ += sep;
      sep = ',';
      text(k);
      out_ += ':';
      integer(n);
    }
    out_ += '}';
  }
  // With no key written the opening brace is still missing, so both braces are added here.
  void close() { out_ += first_ ? "{}" : "}"; }

 private:
  std::string& out_;
  bool first_ = true;
};

// A new member must go at its sorted place among these calls. An absent optional is written as
// null and its key stays.
void append_canonical(const BetRow& r, std::string& out) {
  CanonicalText o(out);
  o.key("asof_time").opt_text(r.asof_time);
  o.key("bet_priority").integer(r.bet_priority);
  o.key("bet_type").integer(r.bet_type);
  o.key("combo").text(r.combo);
  o.key("construction_no").integer(r.construction_no);
  o.key("degrade_flags").text(r.degrade_flags);
  o.key("mode").text(r.mode.str());
  o.key("odds_provenance").text(r.odds_provenance);
  o.key("odds_used_x10").opt_integer(r.odds_used_x10);
  o.key("race_id").text(r.race_id);
  o.key("rule_hash").text(r.rule_hash.str());
  o.key("stake_yen").integer(r.stake_yen);
  o.close();
}

void append_canonical(const SettlementRow& r, std::string& out) {
  CanonicalText o(out);
  o.key("bet_type").integer(r.bet_type);
  o.key("combo").text(r.combo);
  o.key("mode").text(r.mode.str());
  o.key("race_id").text(r.race_id);
  o.key("return_yen").integer(r.return_yen);
  o.key("rule_hash").text(r.rule_hash.str());
  o.key("settle_status").text(r.settle_status);
  o.key("stake_yen").integer(r.stake_yen);
  o.close();
}

// Order is by byte value, not by dictionary: capitals come before small letters, so B_eff and U
// lead and dropped_by_U precedes dropped_by_budget. A name that is the beginning of another comes
// first, as start_time before start_time_changed.
void append_canonical(const RaceLedger& l, std::string& out) {
  CanonicalText o(out);
  o.key("B_eff").opt_integer(l.B_eff);
  o.key("U").value(l.U);
  o.key("cancel_pre_removed").integer(l.cancel_pre_removed);
  o.key("cut_reason").text(l.cut_reason);
  o.key("degrade_flags").text(l.degrade_flags);
  o.key("dropped_by_U").integer(l.dropped_by_U);
  o.key("dropped_by_budget").integer(l.dropped_by_budget);
  o.key("headcount_t8_dependent").integer(l.headcount_t8_dependent);
  o.key("len_combos").integer(l.len_combos);
  o.key("missing_counts").counts(l.missing_counts);
  o.key("mode").text(l.mode.str());
  o.key("n").integer(l.n);
  o.key("no_candidates_stage").opt_text(l.no_candidates_stage);
  o.key("odds_status_counts").counts(l.odds_status_counts);
  o.key("prev_out_of_window").integer(l.prev_out_of_window);
  o.key("prev_skipped_noncentral").integer(l.prev_skipped_noncentral);
  o.key("race_id").text(l.race_id);
  o.key("result").text(l.result);
  o.key("rule_hash").text(l.rule_hash.str());
  o.key("short_partners").integer(l.short_partners);
  o.key("short_picks").integer(l.short_picks);
  o.key("stale_count").integer(l.stale_count);
  o.key("start_time").value(l.start_time);
  o.key("start_time_changed").integer(l.start_time_changed);
  o.key("units_B").opt_integer(l.units_B);
  o.key("zero_filled_count").integer(l.zero_filled_count);
  o.close();
}

// The row type selects the append_canonical overload. An empty vector gives [].
template <class Row>
void append_list(const std::vector<Row>& rows, std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += ',';
    append_canonical(rows[i], out);
  }
  out += ']';
}

}  // namespace

// A key call ends after the colon, so the nested writer can append its value directly to the same
// string. Each nested writer has its own first-member flag, which leaves the commas of this object
// undisturbed.
void append_canonical(const RaceRecord& record, std::string& out) {
  CanonicalText o(out);
  o.key("bets");
  append_list(record.bets, out);
  o.key("ledger");
  append_canonical(record.ledger, out);
  o.key("race_id").text(record.race_id);
  o.key("settlements");
  append_list(record.settlements, out);
  o.close();
}

void stream_races(const std::vector<RaceRecord>& races, CanonicalStream& out) {
  // Reused for all records, so memory for text is governed by the largest record and not by the
  // whole run.
  std::string piece;
  out.raw("[");
  for (std::size_t i = 0; i < races.size(); ++i) {
    piece.clear();
    // The comma travels at the front of the later record, so none trails the last one.
    if (i > 0) piece += ',';
    append_canonical(races[i], piece);
    out.raw(piece);
  }
  out.raw("]");
}

// Stake, return and status are taken from the settlements; the bets are not read. A race without
// settlements still produces an outcome.
RaceOutcome outcome_of(const RaceRecord& record) {
  RaceOutcome out;
  out.race_id = record.race_id;
  out.ledger_mode = record.ledger.mode.str();
  out.degrade_flags = record.ledger.degrade_flags;
  out.settlements.reserve(record.settlements.size());
  for (const SettlementRow& s : record.settlements) {
    out.settlements.push_back(SettlementOutcome{s.mode.str(), s.settle_status, s.stake_yen, s.return_yen});
  }
  return out;
}

// in.compiled must point to a rule, as it is dereferenced without a test. in.meta may be null.
json build_header(const HeaderInputs& in) {
  const CompiledRule& compiled = *in.compiled;
  json approx = json::array();
  if (in.meta != nullptr) {
    // A set, because one column can occur in several groups. It also makes the listed order
    // independent of the order in the rule.
    std::set<std::string> names;
    const ReferencedColumns& refs = compiled.referenced_columns;
    for (const auto* group : {&refs.race_cond, &refs.filter, &refs.score, &refs.rank_key}) {
      for (const std::string& c : *group) {
        const ColumnMetaRow* row = in.meta->by_logical(c);
        // A column the metadata does not know is passed over silently.
        if (row != nullptr && row->asof_note == "race_time_value") names.insert(c);
      }
    }
    for (const std::string& n : names) approx.push_back(n);
  }
  json header = {{"engine_version", ENGINE_VERSION},
                 {"master_db", in.master_identity},
                 {"ts_source", in.ts_identity},
                 {"column_meta_version", compiled.column_meta_version},
                 {"rule_hash", compiled.rule_hash},
                 {"mode", std::string(name_of(compiled.allocation.mode))},
                 {"bet_type", std::string(name_of(compiled.construction.bet_type))},
                 {"takeout_table_version", takeout::version()},
                 {"t_asof", compiled.t_asof},
                 {"period", json::array({in.period.first, in.period.second})},
                 {"n_races", in.n_races},
                 {"asof_approx_columns", approx},
                 {"notes", in.notes}};
  // These keys exist only when the note was given, so supplying a note changes the header and with
  // it the digest.
  if (in.population_note) header["population"] = *in.population_note;
  if (in.index_note) header["index"] = *in.index_note;
  if (in.training_note) header["training"] = *in.training_note;
  return header;
}

namespace {

// Throws when the note disagrees with the races to be run. Repeated ids count once, so r1, r1, r2
// must be declared as 2; a missing or non-integer count fails too.
void check_population_note(const json& note, const std::vector<std::string>& ids, sq::Connection& conn) {
  const std::set<std::string> distinct(ids.begin(), ids.end());
  const json included = note.value("included_races", json());
  if (!(included.is_number_integer() && included.get<std::int64_t>() == static_cast<std::int64_t>(distinct.size()))) {
    throw FailLoud("POPULATION_NOTE_MISMATCH", "申告included=" + plain(included) + " != 実体" +
                                                   std::to_string(distinct.size()));
  }
  if (truthy(note.value("warmup_applied", json(false))) && !distinct.empty()) {
    // One query stands for the whole list: the lowest id is taken as the earliest race, which
    // holds only while ids sort by date.
    const std::string& first = *distinct.begin();
    const json cutoff_v = note.value("warmup_cutoff", json(""));
    const std::string cutoff = cutoff_v.is_string() ? cutoff_v.get<std::string>() : "";
    const auto date = sq::query_scalar(conn, "SELECT date FROM races WHERE race_id = ?", {sq::Value(first)});
    const auto* text = date ? std::get_if<std::string>(&*date) : nullptr;
    // This compares text byte by byte, so stored date and cutoff must share a format whose text
    // order is date order. A missing row or non-text date is refused too.
    if (text == nullptr || *text < cutoff) {
      throw FailLoud("POPULATION_NOTE_MISMATCH", "warmup申告なのにcutoff前レース混入: " + first);
    }
  }
}

}  // namespace

BacktestResult run_backtest(const CompiledRule& compiled, const std::vector<std::string>& race_ids,
                            EntrySource& entry_source, OddsProvider& odds_provider, const ColumnMeta& meta,
                            sq::Connection& conn, const BacktestOptions& options) {
  // Done before the loop so that a wrong note stops the run before any race is processed.
  if (options.population_note) check_population_note(*options.population_note, race_ids, conn);
  std::vector<std::string> ids = race_ids;
  // The caller's list stays untouched. Duplicates remain and are processed again, so n_races can
  // exceed the distinct count checked above.
  std::sort(ids.begin(), ids.end());
  const auto total = static_cast<std::int64_t>(ids.size());
  BetsOptions bets_options;
  bets_options.index_provider = options.index_provider;
  // The flag is the caller's statement that the source reads the same database as conn. Set it for
  // a source over other data and refunds would come from the wrong place.
  PayoutReader payouts = options.entry_source_reads_conn ? PayoutReader(conn, entry_source) : PayoutReader(conn);
  BacktestResult result;
  result.races.reserve(ids.size());
  for (const std::string& rid : ids) {
    // Checked before each race, never within one. Records gathered so far are lost with the
    // exception; its text keeps the count done, the total and the next id.
    if (options.cancel_cb && options.cancel_cb()) {
      throw BacktestCancelled("レース処理の直前で停止（処理済み" + std::to_string(result.races.size()) + "/" +
                              std::to_string(total) + "・次=" + rid + "）");
    }
    BetsResult br = bets_for_race(compiled, rid, entry_source, odds_provider, meta, bets_options);
    std::vector<SettlementRow> settlements;
    // Must precede the move of br.bets further down. A race without bets skips settlement and
    // keeps an empty list.
    if (!br.bets.empty()) settlements = payouts.settle(br.bets);
    // Comes after settle, which may still take this race's refunds from the source, and is also
    // called for races without bets.
    entry_source.finished(rid);
    // Made in place: a record is large.
    RaceRecord& record = result.races.emplace_back();
    record.race_id = rid;
    record.settlements = std::move(settlements);
    record.ledger = std::move(br.ledger);
    record.bets = std::move(br.bets);
    // The new record is already counted, so calls run from 1 to total; an empty list makes none.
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
  // Without a spec, confidence stays unset. The header must be complete by now because the
  // computation receives it.
  if (options.bootstrap_spec) {
    std::vector<RaceOutcome> outcomes;
    outcomes.reserve(result.races.size());
    for (const RaceRecord& r : result.races) outcomes.push_back(outcome_of(r));
    result.confidence = compute_confidence(outcomes, *options.bootstrap_spec, result.header);
  }
  return result;
}

// The call order is part of the digest: header, then races() to mark the change, then the list,
// then finish(). The sink passes bytes on as they come, so the full text is never held in memory.
std::string result_digest(const json& header, const std::vector<RaceRecord>& races) {
  RunDigest digest;
  const common::JsonSink sink = [&](std::string_view bytes) { digest.add(bytes); };
  CanonicalStream out(sink);
  out.value(header);
  digest.races();
  stream_races(races, out);
  return digest.finish();
}

}  // namespace trv::engine
