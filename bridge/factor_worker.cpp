/*
 * Answers one query at a time: counts the values of one column over the runners of the analysed
 * races and pushes the result as an event. query guards and catches, compute brackets the work
 * with a stamp and lock check, and frequency takes a Pass through its phases: kept numbers, views,
 * previous races, population, the stages that fill temp tables, then the count. A phase that
 * returns false ends the reading with a reason or a kept table in Pass::out. Tables, columns and
 * populations are kept between requests under text keys, and invalidate drops them together with
 * the connection.
 */
#include "bridge/factor_worker.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <tuple>

#include "bridge/factor_build.hpp"
#include "bridge/factor_cache.hpp"
#include "bridge/factor_events.hpp"
#include "engine/backtest/population.hpp"
#include "engine/base/fail_loud.hpp"
#include "engine/bets/bets.hpp"
#include "engine/bets/evaluate.hpp"
#include "engine/catalog/column_meta.hpp"
#include "engine/odds/final_odds.hpp"
#include "engine/rules/rule_elements.hpp"
#include "engine/source/derived_cache.hpp"
#include "engine/source/derived_views.hpp"
#include "engine/source/entry_source.hpp"
#include "screens/editor/edit_session.hpp"
#include "screens/editor/factor_rule.hpp"
#include "screens/editor/remain_sql.hpp"
#include "screens/editor/score_model.hpp"
#include "screens/popup/factor_columns.hpp"
#include "screens/popup/factor_payload.hpp"
#include "screens/shared/wording.hpp"
#include "screens/shared/workdir.hpp"

namespace trv::bridge {

namespace fs = std::filesystem;
namespace sq = common::sqlite;
namespace factor = screens::factor;
namespace w = screens::wording;
using common::json;
using common::ordered_json;
using screens::edit_session::FactorCategory;
using screens::edit_session::FactorIndexFile;
using Clock = std::chrono::steady_clock;
using CatTable = std::shared_ptr<const factor::CatFreqTable>;
using NumTable = std::shared_ptr<const factor::FreqTable>;

namespace {

// Loaded at the first call and kept to the end of the program, so row pointers taken from it, such
// as Pass::row, outlive a request.
const engine::ColumnMeta& catalogue() {
  static const engine::ColumnMeta meta = engine::load();
  return meta;
}

// A job during which no stage may read on: a back-test or a rewrite of the database.
bool stage_busy(const std::optional<std::string>& holder) {
  return holder && (*holder == JOB_RUN || blocks_reading(holder));
}

// A null or any other non-string gives an empty string, so a report without a usable boundary date
// leaves the boundary empty instead of raising.
std::string text_of(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// Binds the parameters of a query in order.
void bind_all(sq::Statement& st, const json& params) {
  // SQLite numbers its parameters from 1, so the first element of the array goes to parameter 1.
  int i = 1;
  for (const json& p : params) {
    if (p.is_string()) {
      st.bind(i++, p.get<std::string>());
    } else if (p.is_number_integer()) {
      st.bind(i++, p.get<std::int64_t>());
    } else if (p.is_boolean()) {
      st.bind(i++, std::int64_t{p.get<bool>() ? 1 : 0});
    } else if (p.is_number_float()) {
      st.bind(i++, p.get<double>());
    } else {
      // Null lands here, and so would an array or an object: they are bound as NULL rather than
      // refused.
      st.bind(i++, nullptr);
    }
  }
}

// The race ids of a statement's first column.
std::vector<std::string> race_ids(sq::Connection& conn, const factor::SqlQuery& q) {
  sq::Statement st = conn.prepare(q.first);
  bind_all(st, q.second);
  // The first column has to be text: std::get throws on a number or NULL, and the request then
  // ends as a build error.
  std::vector<std::string> out;
  while (st.step()) out.push_back(std::get<std::string>(st.row_values().at(0)));
  return out;
}

// What decides the hold-out's share of the population, as text.
std::string hold_out_key(const engine::HoldOut& oos) {
  // The x keeps an excluded part apart from none: no exclusion ends in "-", while an exclusion
  // whose text is "-" ends in "x-".
  return std::to_string(oos.holdout_pct) + " " + (oos.exclude ? "x" + *oos.exclude : std::string("-"));
}

}  // namespace

FactorWorker::FactorWorker(SourceLinks links, SourceWorker& core, FactorBuilder& builder, FactorBoard& board)
    : links_(std::move(links)), core_(core), builder_(builder), board_(board) {}

// The ready flags, pass_key_ and tx_key_ speak of temp views and tables, which vanish with their
// connection, so they have to fall whenever the reader is dropped. tx_fills_ is left alone and
// goes on counting, so the number of an earlier filling does not come back.
void FactorWorker::invalidate() {
  indexes_.reset();
  pass_key_.clear();
  tx_key_.clear();
  reader_.drop();
  view_ready_ = false;
  headcount_ready_ = false;
  prev_ready_ = false;
  cached_.reset();
  shown_.reset();
  runners_.reset();
  runners_stamp_.clear();
  columns_.clear();
  populations_.clear();
  verified_.clear();
  workouts_.reset();
  board_.drop_held();
}

void FactorWorker::query(const FactorRequest& request) {
  const std::int64_t token = request.token;
  if (board_.superseded(token)) {
    core_.push(error_event(token, "superseded", ""));
    return;
  }
  // Only a back-test is refused up front; other holders are looked at later, by stage_busy between
  // races and by the comparison at the end of compute.
  if (holder_of(links_.jobs) == JOB_RUN) {
    core_.push(busy_event(token, std::string(JOB_RUN)));
    return;
  }
  try {
    compute(request);
  } catch (...) {
    // Whatever was thrown goes to the core, and the request still gets an event, so the asker is
    // not left waiting for an answer.
    core_.fail(std::current_exception());
    core_.push(error_event(token, BUILD_ERROR, reason_text(BUILD_ERROR)));
  }
}

void FactorWorker::compute(const FactorRequest& request) {
  const std::int64_t token = request.token;
  // Both are taken before any reading and compared again before the push. Numbers read while the
  // database was replaced, or while a job took or released the lock, could mix two states.
  const std::optional<DbStamp> s0 = read_stamp(active_master());
  const std::optional<std::string> h0 = holder_of(links_.jobs);
  const TableAnswer got = frequency(request);
  if (!got.table) {
    push_failure(request, got);
    return;
  }
  // Read after frequency, which resets outcome_ and sets it when the other conditions could not be
  // applied.
  const ordered_json others_view = factor::others_view(request.others.judged, outcome_);
  ordered_json payload;
  if (const CatTable* table = std::get_if<CatTable>(&*got.table)) {
    payload = category_payload(request, **table, got.notice, others_view);
  } else if (std::optional<ordered_json> numeric = numeric_payload(request, *got.table, got.notice, others_view)) {
    payload = std::move(*numeric);
  } else {
    // numeric_payload gives nothing when the column has no bins to show its values in.
    core_.push(error_event(token, BUILD_ERROR, reason_text(BUILD_ERROR)));
    return;
  }
  const std::optional<std::string> h1 = holder_of(links_.jobs);
  // A lock that changed hands counts even when the stamp is the same: free before and held by a
  // back-test after gives a busy event naming that job. When only the stamp moved, the event
  // carries whatever holder h1 has, which may be none. In both cases the finished payload is
  // thrown away.
  if (h1 != h0 || read_stamp(active_master()) != s0) {
    invalidate();
    core_.push(busy_event(token, h1));
    return;
  }
  core_.push(factor_event(token, std::move(payload)));
}

void FactorWorker::push_failure(const FactorRequest& request, const TableAnswer& got) {
  const std::int64_t token = request.token;
  if (got.reason == "preparing") {
    // The builder said so when the query joined its pass.
  } else if (got.reason == "apply_busy") {
    // Another job holds the lock, so the connection and what was read through it are given up
    // before the busy event goes out.
    invalidate();
    core_.push(busy_event(token, got.holder));
  } else if (got.reason == "tx_cancelled") {
    // A closed board has nobody left to tell, so the cancel ends without an event.
    if (!board_.closed()) core_.push(cancelled_event(token, request.nid, request.col));
  } else if (got.reason == "tx_stopped") {
    core_.push(error_event(token, got.reason, w::fill(w::FS_TRANSFORM_STOPPED_FMT, {{"identifier", got.identifier}})));
  } else if (got.reason == "index_unreadable") {
    core_.push(error_event(token, got.reason, w::fill(w::FS_INDEX_UNREADABLE_FMT, {{"identifier", got.identifier}})));
  } else if (got.reason == "index_no_overlap") {
    core_.push(error_event(token, got.reason, std::string(w::FS_INDEX_NO_OVERLAP)));
  } else if (got.reason == "index_too_large") {
    core_.push(error_event(token, got.reason, std::string(w::FS_INDEX_VALUE_TOO_LARGE)));
  } else {
    // The reasons without wording of their own end here, among them population_empty, race_date,
    // exclude_too_wide and superseded.
    core_.push(error_event(token, got.reason, reason_text(got.reason)));
  }
}

ordered_json FactorWorker::category_payload(const FactorRequest& request, const factor::CatFreqTable& table,
                                            const std::optional<std::string>& notice,
                                            const ordered_json& others_view) const {
  const std::string& col = request.col;
  const engine::ColumnMetaRow* row = catalogue().by_logical(col);
  // A column the catalogue does not know has an empty type, which the candidates and the labels
  // are then asked with.
  const std::string type = row ? row->col_type : std::string();
  const std::vector<std::string> candidates = screens::rule_models::candidates_for(col, type);
  // Set here by construction: frequency makes a category table only for a request that has a
  // category, and compute calls this only for such a table.
  const FactorCategory& category = *request.category;
  factor::CategoryInputs in;
  in.token = request.token;
  in.nid = request.nid;
  in.col = col;
  in.col_label = request.col_label;
  in.filters = request.filters;
  in.cmp = category.cmp;
  in.initial = category.initial;
  in.pick = category.pick;
  in.apply = category.apply;
  in.undo = category.undo;
  return factor::category_payload(in, table, others_view, notice, candidates, [&](const std::vector<std::string>& codes) {
    return screens::edit_session::value_labels(col, codes, type);
  });
}

// Gives the payload of a numeric table and leaves the matching Held with the board under the
// request's token. An identical reopening takes both from shown_; otherwise bins, ticks, Held and
// payload are worked out in that order, each from the ones before.
std::optional<ordered_json> FactorWorker::numeric_payload(const FactorRequest& request, const Table& got,
                                                          const std::optional<std::string>& notice,
                                                          const ordered_json& others_view) {
  const factor::FreqTable& table = *std::get<NumTable>(got);
  const std::int64_t token = request.token;
  const std::string& col = request.col;
  const json& transform = request.transform;
  const engine::ColumnMetaRow* row = catalogue().by_logical(col);
  factor::NumericInputs in;
  in.token = token;
  in.nid = request.nid;
  in.col = col;
  in.col_label = request.col_label;
  in.filters = request.filters;
  in.lo_text = request.lo_text;
  in.hi_text = request.hi_text;
  in.others = others_view;
  in.transform = transform;
  in.notice = notice;
  in.rate_column = factor::is_rate_column(row, transform, col);
  // Everything the payload is made of but the token: reopening on the
  // same inputs sends the last payload again instead of working it out
  // anew, which takes tens of milliseconds for a column of many values.
  const std::string shown_key =
      common::canonical_json(json::array({in.nid, in.col, in.col_label, request.unit, transform, in.filters, in.lo_text,
                                          in.hi_text, in.notice ? json(*in.notice) : json(), in.rate_column})) +
      "\n" + others_view.dump();
  // Tables are compared by pointer, not by content: a recount that gives the same numbers is a new
  // table and misses. shown_ shares ownership of its table, so the address cannot be reused by
  // another one while it is kept.
  if (shown_ && shown_->table == got && shown_->key == shown_key) {
    // The kept Held is const and bears the token of an earlier request, so a copy gets the new
    // token; the payload is treated the same way.
    auto held = std::make_shared<factor::Held>(*shown_->held);
    held->token = token;
    board_.keep(std::move(held));
    ordered_json payload = shown_->payload;
    payload["token"] = token;
    return payload;
  }
  const auto [bins, scale] = factor::bins_scale_for(col, transform, indexes_.bins(col), &catalogue());
  if (bins == nullptr) return std::nullopt;
  const factor::Ticks ticks = factor::ticks_of(row, col, *bins, scale, transform, indexes_.window(col));
  std::shared_ptr<const factor::Held> held =
      factor::factor_held(token, in.nid, col, in.col_label, table, ticks, scale, request.unit, transform);
  board_.keep(held);
  ordered_json payload = factor::factor_payload(in, table, *held);
  // held is moved last, after the payload was made from it; the board already has its own share.
  shown_ = Shown{got, shown_key, std::move(held), payload};
  return payload;
}

// Makes the temp views that the race conditions read, once per connection. The main view is
// defined differently once the headcount exists. If the first request does not need it, the view
// is made by view_ddl(false); a later one that does makes the headcount, clears view_ready_ and
// has the view made anew by view_ddl(true). From then on the headcount form stays.
void FactorWorker::prepare_views(sq::Connection& conn, const std::string& race_sql) {
  if (screens::remain_sql::needs_headcount(race_sql) && !headcount_ready_) {
    for (const std::string& statement : screens::remain_sql::headcount_ddl()) conn.exec(statement);
    headcount_ready_ = true;
    view_ready_ = false;
  }
  if (!view_ready_) {
    for (const std::string& statement : screens::remain_sql::view_ddl(headcount_ready_)) conn.exec(statement);
    view_ready_ = true;
  }
}

// A request without parameters means the defaults. The kept columns go when the views change,
// because their values may have been read through the old ones.
void FactorWorker::match_training(const FactorRequest& request) {
  if (workouts_.match(request.training.value_or(engine::TrainingParams{}))) columns_.clear();
}

// What one request's reading works with, from phase to phase.
struct FactorWorker::Pass {
  explicit Pass(const FactorRequest& asked) : request(asked) {}

  // Only a reference, so the request has to outlive the pass; frequency keeps its pass on the
  // stack within the call.
  const FactorRequest& request;
  fs::path master, perf;
  std::string stamps;  // of the database and the performance cache
  std::string key;     // the table's, with the index files and the stamps
  json identity;
  bool category = false, transformed = false, workout = false, applying = false;
  // Null for a column the catalogue does not know, which holds for the columns of attached index
  // files.
  const engine::ColumnMetaRow* row = nullptr;
  // One cancel signal serves the transform stage, the application and the
  // read of the workout views.
  FactorBoard::Signal cancel;
  factor::FreqArgs args;
  TableAnswer out;

  // The reading ends here with this reason; false.
  bool end(std::string reason, std::string identifier = {}, std::optional<std::string> holder = std::nullopt) {
    out.reason = std::move(reason);
    out.identifier = std::move(identifier);
    out.holder = std::move(holder);
    return false;
  }
};

FactorWorker::TableAnswer FactorWorker::frequency(const FactorRequest& request) {
  // A stale connection takes everything kept with it, before the keys below are compared.
  if (reader_.drop_if_stale()) invalidate();
  outcome_.reset();
  Pass pass(request);
  // False here may also be a hit: out then holds the kept table, and no view is opened and no
  // stage registered.
  if (!find_cache(pass)) return pass.out;
  sq::Connection& conn = open_views(pass);
  pass.cancel = board_.start_stage(request.token);
  // Ends the stage on each way out, exceptions included. It refers to pass.cancel rather than
  // copying it, because run_stages may put a new signal there after a cancel, and that one has to
  // be ended. Declared after pass, it is destroyed before it.
  struct Unregister {
    FactorBoard& board;
    const FactorBoard::Signal& cancel;
    ~Unregister() { board.end_stage(cancel); }
  } unregister{board_, pass.cancel};
  std::vector<factor::QueryRow> rows;
  // The order matters: analysis_races fills the args that the stages and the count use, and the
  // stages fill the temp tables that read_rows counts from.
  if (!prepare_prev(pass, conn) || !analysis_races(pass, conn) || !run_stages(pass) || !read_rows(pass, conn, rows)) {
    return pass.out;
  }
  Table table;
  std::int64_t whole = 0;
  if (pass.category) {
    auto t = std::make_shared<const factor::CatFreqTable>(factor::cat_freq_from_rows(rows));
    whole = t->total().n();
    table = std::move(t);
  } else {
    auto t = std::make_shared<const factor::FreqTable>(factor::freq_from_rows(rows));
    whole = t->total().n();
    table = std::move(t);
  }
  // Races were found but no runner was counted. This ends before keep_numbers, so an empty table
  // is neither kept nor shown.
  if (whole == 0) {
    pass.end("population_empty");
    return pass.out;
  }
  keep_numbers(request, pass.key, pass.stamps, table, pass.out.notice);
  pass.out.table = std::move(table);
  return pass.out;
}

// Answers from the kept table when the key agrees, else makes sure the performance cache fits the
// database. The key joins the request, the index files and both file stamps, so a rebuilt cache or
// a changed database misses without an explicit clearing.
bool FactorWorker::find_cache(Pass& p) {
  p.master = active_master();
  std::error_code ec;
  if (!fs::is_regular_file(p.master, ec)) return p.end(std::string(BUILD_NO_DB));
  p.perf = factor_cache_path(p.master);
  p.stamps = "\n" + stamp_text(read_stamp(p.master)) + "\n" + stamp_text(read_stamp(p.perf));
  // The index files read belong to the numbers too.
  p.key = p.request.key + "\n" + p.request.index_key + p.stamps;
  p.category = p.request.category.has_value();
  // The kind of table is compared as well, because compute picks the payload by the kind it finds,
  // and a category payload needs a request with a category.
  if (cached_ && cached_->key == p.key && std::holds_alternative<CatTable>(cached_->table) == p.category) {
    p.out.table = cached_->table;
    p.out.notice = cached_->notice;
    return false;
  }
  p.identity = master_identity(p.master);
  // A file found whole once is not checked again while it and the database stay.
  const std::string verified = stamp_text(read_stamp(p.perf)) + "\n" + p.identity.value("sha256", "");
  // cache_verdict gives a value when the file does not fit. An empty verified_ matches nothing,
  // since the text here has at least its newline, so the first request after invalidate does check
  // the file.
  if (verified != verified_ && (!fs::exists(p.perf, ec) || cache_verdict(p.perf, p.identity))) {
    // When the builder takes the request into a pass, the reason is preparing and nothing more is
    // pushed for it here.
    return p.end(builder_.wait_for_pass(p.request) ? std::string("preparing") : std::string(BUILD_ERROR));
  }
  verified_ = verified;
  return true;
}

sq::Connection& FactorWorker::open_views(Pass& p) {
  const std::string& col = p.request.col;
  // The category form ignores a transform: it counts the values as they stand.
  p.transformed = !p.request.transform.is_null() && !p.category;
  p.workout = col.starts_with("training_");
  // A new connection's workout views take the default parameters; a workout
  // column's are made to match the request before anything reads them.
  if (!reader_.training()) reader_.use_training(engine::TrainingParams{});
  sq::Connection& conn = reader_.open();
  if (p.workout) match_training(p.request);
  prepare_views(conn, p.request.race_sql);
  p.row = catalogue().by_logical(col);
  p.applying = p.request.others.applies();
  return conn;
}

bool FactorWorker::prepare_prev(Pass& p, sq::Connection& conn) {
  // Previous races are resolved at most once per connection. A plain column without applied
  // conditions or a transform skips this work unless its own row needs it.
  if ((!factor::needs_prev(p.row) && !p.applying && !p.transformed) || prev_ready_) return true;
  builder_.push_preparing(p.request.token, false);
  engine::prepare_prev_resolution(conn, p.master, p.identity, screens::workdir::cache_derived_dir());
  prev_ready_ = true;
  // Without a stage to follow, the tests below can wait: the progress handler of read_rows notices
  // a newer request.
  if (!p.applying && !p.transformed) return true;
  // That took a while: a stage starts only if still wanted.
  if (board_.superseded(p.request.token)) return p.end("superseded");
  if (const std::optional<std::string> holder = holder_of(links_.jobs); stage_busy(holder)) {
    return p.end("apply_busy", "", holder);
  }
  // Only a transform ends on a cancel here. When just the other conditions are to be applied,
  // apply_others sees the cancel at its first race, and the numbers are still read without them.
  if (p.transformed && p.cancel->load()) return p.end("tx_cancelled");
  return true;
}

// Settles which races are counted: selects or reuses the population, attaches the index files, and
// turns the report of the population into the limits in args. The population itself is only tested
// for being empty and for its overlap with an index; the races are later selected by SQL from
// those limits.
bool FactorWorker::analysis_races(Pass& p, sq::Connection& conn) {
  const FactorRequest& request = p.request;
  const std::string& col = request.col;
  // The analysis period as the back-test would take it.
  engine::CompiledRule rule;
  // Only the columns the rule refers to and its hold-out are filled in; the conditions themselves
  // play no part in the population.
  rule.referenced_columns = request.refs;
  rule.oos = request.oos;
  // The population reads every race of the span: kept while what decides
  // it stays (the span, the hold-out choice, whether the rule reads previous
  // races), across changes of the race conditions and of the column.
  const std::string population_key = std::string(engine::rule_uses_prev(rule, catalogue()) ? "prev" : "-") + "\n" +
                                     hold_out_key(request.oos) + "\n" + request.span.first + "\n" + request.span.second;
  std::shared_ptr<const engine::Population> kept;
  try {
    kept = populations_.find(population_key);
    if (!kept) {
      kept = std::make_shared<const engine::Population>(
          engine::select_population(conn, rule, catalogue(), request.span, true));
    }
    populations_.put(population_key, kept);
  } catch (const engine::PopulationError& refused) {
    if (refused.identifier() == "POPULATION_EXCLUDE_TOO_WIDE") return p.end("exclude_too_wide");
    if (refused.identifier() == "POPULATION_PERIOD_INVALID") return p.end("race_date");
    // Any other refusal is unexpected and goes up to query, which reports a build error.
    throw;
  }
  const engine::Population& population = *kept;
  if (population.race_ids.empty()) return p.end("population_empty");
  // A failed index file ends the request only when the column shown is an index itself. For any
  // other column the counts do not need it, and apply_others reports it if the conditions do.
  if (const std::optional<std::pair<std::string, std::string>> failed = attach_indexes(request)) {
    if (engine::is_index_column(col)) return p.end(failed->first, failed->second);
  }
  if (engine::is_index_column(col)) {
    if (!indexes_.provider() || !indexes_.bins(col)) return p.end("index_unreadable", "INDEX_NOT_REGISTERED");
    // With no race in common every runner would lack a value, so this is told apart from an empty
    // population.
    if (indexes_.provider()->covered_race_count(population.race_ids) == 0) {
      return p.end("index_no_overlap", "INDEX_KEY_NO_OVERLAP");
    }
  }
  const json& report = population.report;
  p.args.race_sql = request.race_sql;
  p.args.race_params = request.race_params;
  p.args.perf_alias = FACTOR_READ_ALIAS;
  if (report.value("warmup_applied", false)) p.args.warmup_cutoff = report.value("warmup_cutoff", "");
  // The boundary cuts the races only when the hold-out excludes a part; with no exclusion the args
  // keep the boundary they started with.
  if (report.contains("oos") && report["oos"].value("exclude", json()).is_string()) {
    p.args.boundary = text_of(report["oos"].value("boundary_date", json()));
  }
  return true;
}

bool FactorWorker::run_stages(Pass& p) {
  // An equal key means the temp table still has this column's values under the same index files
  // and file stamps, so filling it again is skipped.
  if (p.transformed && tx_key_ != p.key) {
    const Staged done = transform_values(p.request, p.args, p.cancel);
    if (done.end != "ok") {
      // Cancelled and stopped get names of their own, as the messages differ for a transform;
      // superseded and apply_busy pass through unchanged, with the holder.
      return p.end(done.end == "cancelled" ? "tx_cancelled" : done.end == "stopped" ? "tx_stopped" : done.end,
                   done.identifier, done.holder);
    }
    // Filled for this key: the next request under it reads the same values.
    tx_key_ = p.key;
  }
  p.args.tx = p.transformed;
  if (!p.applying) return true;
  const Staged applied = apply_others(p.request, p.identity, p.args, p.cancel);
  // These two end the request. A cancel, a missing index or a stopped rule does not: args.pass
  // stays unset, the numbers are read without the other conditions, and outcome_ says why.
  if (applied.end == "superseded" || applied.end == "apply_busy") return p.end(applied.end, "", applied.holder);
  if (applied.end == "ok") {
    p.args.pass = true;
    return true;
  }
  // The read that follows must not be interrupted by the same press.
  if (applied.end == "cancelled") p.cancel = board_.start_stage(p.request.token);
  outcome_ = factor::ApplyOutcome{applied.end == "cancelled" ? factor::ApplyEnd::cancelled
                                  : applied.end == "index"   ? factor::ApplyEnd::index
                                                             : factor::ApplyEnd::stopped,
                                  applied.identifier};
  return true;
}

// Chooses where a workout column is read from, attaches the cache files for the length of the
// count, and detaches them on success and on failure alike.
bool FactorWorker::read_rows(Pass& p, sq::Connection& conn, std::vector<factor::QueryRow>& rows) {
  const std::int64_t token = p.request.token;
  // A workout column: the workout cache when valid, else the views, which
  // are slow: the cache is asked for meanwhile.
  std::string trn_stamp;
  bool reading_views = false;
  if (p.workout) {
    match_training(p.request);
    if (!engine::training_views_ready(conn)) {
      // Without the workout table the values count as absent, and the notice goes out with the
      // numbers instead of an error.
      p.args.absent = true;
      p.out.notice = std::string(w::FS_TRAINING_NO_TABLE);
    } else if (std::optional<std::string> stamp = workouts_.valid_cache(p.identity)) {
      trn_stamp = std::move(*stamp);
      p.args.trn_alias = FACTOR_TRN_ALIAS;
    } else {
      reading_views = true;
    }
  }
  // Names only what is attached at this moment, in order, so the clean-up does not touch an alias
  // that was never attached or is already gone.
  std::vector<std::string> attached;
  const auto detach_all = [&] {
    for (const std::string& alias : attached) {
      try {
        // A database that will not detach is passed over so that the others still get their turn.
        conn.exec("DETACH DATABASE " + sq::quote_identifier(alias));
      } catch (const common::Error&) {
      }
    }
    attached.clear();
  };
  const auto attach = [&](std::string_view alias, const fs::path& file) {
    conn.prepare("ATTACH DATABASE ? AS " + sq::quote_identifier(alias))
        .bind(1, sq::file_uri(file, sq::OpenMode::ReadOnlyImmutable))
        .run();
    attached.emplace_back(alias);
  };
  FactorBoard::Tallies& tallies = board_.tallies();
  std::string interrupted;
  try {
    attach(FACTOR_READ_ALIAS, p.perf);
    if (!trn_stamp.empty()) {
      const fs::path trn = trn_cache_path(p.master);
      attach(FACTOR_TRN_ALIAS, trn);
      // Replaced since it was found valid: the file attached is not that one.
      if (stamp_text(read_stamp(trn)) != trn_stamp) {
        conn.exec("DETACH DATABASE " + sq::quote_identifier(FACTOR_TRN_ALIAS));
        // The workout cache was attached last, so the last entry is its own. Clearing the alias
        // below sends values_sql back to the views.
        attached.pop_back();
        trn_stamp.clear();
        p.args.trn_alias.clear();
        reading_views = true;
      }
    }
    if (reading_views) {
      // Asks for the cache with this request's parameters, so that a later request can find it,
      // and tells the asker that this read takes longer.
      builder_.refresh_workouts(p.request.training);
      builder_.push_preparing(token, false);
      ++tallies.trn_view_reads;
    } else if (!trn_stamp.empty()) {
      ++tallies.trn_cache_reads;
    }
    // SQLite calls this every so many steps of a running statement, and true makes the statement
    // fail. interrupted then tells this failure from a real one in the catch below. A cancel
    // counts only while the slow views are read; a read from the cache stops only for a newer
    // request.
    conn.set_progress_handler(FACTOR_COUNT_PROGRESS_N, [&] {
      if (board_.superseded(token)) interrupted = "superseded";
      else if (reading_views && (p.cancel->load() || board_.closed())) interrupted = "tx_cancelled";
      return !interrupted.empty();
    });
    rows = counted_rows(conn, p.args, p.row, p.request.col, p.category, stamp_text(read_stamp(p.perf)), trn_stamp);
    conn.set_progress_handler(0, {});
    ++tallies.table_reads;
  } catch (...) {
    // The handler refers to locals of this function, so it has to be taken off before they go, on
    // this path as on the normal one.
    conn.set_progress_handler(0, {});
    detach_all();
    // Tested after the clean-up: a read stopped on purpose becomes a plain reason, anything else
    // is raised again.
    if (!interrupted.empty()) return p.end(interrupted);
    throw;
  }
  detach_all();
  return true;
}

void FactorWorker::keep_numbers(const FactorRequest& request, const std::string& key, const std::string& stamps,
                                const Table& table, const std::optional<std::string>& notice) {
  // Numbers without the other conditions (their application did not end)
  // are kept only for the category form, under the key of the same request
  // that does not apply them.
  if (!outcome_) {
    cached_ = Cached{key, table, notice};
  } else if (request.category) {
    // Put together just as find_cache does it, with key_skip in the place of the request key; only
    // then can the later request without the other conditions hit it.
    cached_ = Cached{request.category->key_skip + "\n" + request.index_key + stamps, table, notice};
  }
}

// Counts from three kept or fresh parts: the runner table of the performance cache, the values of
// the column laid against it, and the races of this request. A change of the race conditions alone
// re-reads the races and reuses the other two.
std::vector<factor::QueryRow> FactorWorker::counted_rows(sq::Connection& conn, const factor::FreqArgs& args,
                                                         const engine::ColumnMetaRow* row, const std::string& col,
                                                         bool category, const std::string& perf_stamp,
                                                         const std::string& trn_stamp) {
  // A new performance cache replaces the runners and drops the columns with them, because each was
  // built against the runner table then in place and would not line up with another.
  if (!runners_ || runners_stamp_ != perf_stamp) {
    runners_.reset();
    columns_.clear();
    sq::Statement st = conn.prepare(factor::runners_sql(FACTOR_READ_ALIAS));
    runners_ = std::make_shared<const factor::RunnerTable>(st);
    runners_stamp_ = perf_stamp;
  }
  // The value expression and its source name the values; the transformed
  // ones are those of one filling of trv_fs_tx, the workout cache's those of
  // one file.
  const factor::ValuesQuery vq = factor::values_sql(args, row, col, category);
  // SQL text and parameters alone would not do, since the same query reads other data after a
  // refill or a new file. For a transformed column in its third filling, "\n3" is added, so the
  // values of filling 2 are not found.
  const std::string key = vq.rows.first + "\n" + vq.rows.second.dump() + "\n" + vq.unmatched +
                          (args.tx ? "\n" + std::to_string(tx_fills_) : std::string()) +
                          (args.trn_alias.empty() ? std::string() : "\n" + trn_stamp);
  std::shared_ptr<const factor::ColumnValues> values = columns_.find(key);
  if (!values) {
    const sq::Value unmatched = sq::query_scalar(conn, vq.unmatched).value_or(sq::Null{});
    sq::Statement st = conn.prepare(vq.rows.first);
    bind_all(st, vq.rows.second);
    values = std::make_shared<const factor::ColumnValues>(*runners_, st, vq.by_umaban, unmatched);
  }
  columns_.put(key, values);

  std::vector<std::string> races;
  {
    const factor::SqlQuery rq = factor::analysis_race_rows_sql(args);
    sq::Statement st = conn.prepare(rq.first);
    bind_all(st, rq.second);
    while (st.step()) races.push_back(st.column_text(0));
  }
  // No mask means that every runner of the races counts, which differs from a mask that lets
  // nobody through.
  std::optional<std::vector<bool>> pass;
  if (args.pass) {
    sq::Statement st = conn.prepare(factor::pass_rows_sql());
    pass = factor::pass_mask(*runners_, st);
  }
  return factor::count_rows(*runners_, *values, races, pass ? &*pass : nullptr);
}

// --- the stages over the races ------------------------------------------------------

std::optional<FactorWorker::Staged> FactorWorker::stage_step(const FactorRequest& request,
                                                             const std::atomic<bool>& cancel, std::string_view head,
                                                             std::size_t k, std::size_t total,
                                                             Clock::time_point& last_push) {
  // Called before each race of a stage. The order decides which reason wins: a request both
  // superseded and cancelled ends as superseded, and the lock is looked at last. Nothing returned
  // means that the stage may go on.
  if (board_.superseded(request.token)) return Staged{"superseded", "", std::nullopt};
  if (cancel.load()) return Staged{"cancelled", "", std::nullopt};
  const std::optional<std::string> holder = holder_of(links_.jobs);
  if (stage_busy(holder)) return Staged{"apply_busy", "", holder};
  // The first race reports at once; after that a report goes out only when PREPARING_EVERY has
  // passed since the last one, however many races were done.
  if (k == 0 || Clock::now() - last_push >= PREPARING_EVERY) {
    last_push = Clock::now();
    core_.push(applying_event(request.token, request.nid, request.col, head, k, total));
  }
  return std::nullopt;
}

// Judges the races of the analysis one by one with the compiled rule and leaves the runners that
// pass in a temp table, which counted_rows turns into a mask. The passing runners are gathered in
// memory and written only when the last race is done, so a stage that halts has not begun to
// write.
FactorWorker::Staged FactorWorker::apply_others(const FactorRequest& request, const json& identity,
                                                const factor::FreqArgs& args, const FactorBoard::Signal& cancel) {
  if (!pass_key_.empty() && request.key == pass_key_) return {"ok", "", std::nullopt};
  // Cleared before the work starts: if the stage halts or throws, the table is not taken for the
  // answer to any request.
  pass_key_.clear();
  sq::Connection& conn = reader_.open();
  const bool with_training = request.others.reads_workouts;
  if (with_training) {
    match_training(request);
    // The result is not needed here: whether swapped or not, the views are read by the same names.
    workouts_.swap_in(identity);
  }
  // The judging rule reads index columns through a catalogue that has them.
  std::vector<std::string> index_cols;
  std::vector<engine::IndexMeta> metas;
  // Each attached file has to have its meta, even one the rule does not use; the first without it
  // ends the application.
  for (const FactorIndexFile& file : indexes_.files()) {
    index_cols.push_back(file.id);
    if (!file.meta) return {"index", "INDEX_NOT_REGISTERED", std::nullopt};
    metas.push_back(*file.meta);
  }
  // Only attached index files make a new catalogue necessary; without them the shared one is
  // copied as it is.
  const engine::ColumnMeta meta = index_cols.empty() ? catalogue() : engine::load(engine::extra_rows_for(index_cols));
  engine::CompiledRule rule;
  try {
    rule = engine::compile_rule(*request.others.rule, engine::CompileContext(metas), &meta);
  } catch (const common::IdentifierError& refused) {
    // A rule that does not compile is not an error of the request: it ends as stopped, and the
    // numbers follow without the conditions.
    return {"stopped", refused.identifier(), std::nullopt};
  }
  engine::ExternalIndexProvider* provider = indexes_.provider();
  if (engine::uses_index(rule) && provider == nullptr) return {"index", "INDEX_PROVIDER_MISSING", std::nullopt};
  const std::vector<std::string> races =
      race_ids(conn, factor::apply_races_sql(args.race_sql, args.race_params, args.warmup_cutoff, args.boundary));
  engine::BacktestEntrySource source(conn, with_training);
  engine::FinalOddsProvider odds(source.final_odds());
  std::optional<engine::IndexValuesOf<engine::ExternalIndexProvider>> index_values;
  engine::BetsOptions options;
  if (provider != nullptr) {
    // Lives outside the loop because options keeps a bare pointer to it, used for each race.
    index_values.emplace(*provider);
    options.index_provider = &*index_values;
  }
  std::vector<std::pair<std::string, int>> passed;
  auto last_push = Clock::time_point{};
  for (std::size_t k = 0; k < races.size(); ++k) {
    if (std::optional<Staged> halt = stage_step(request, *cancel, w::FS_APPLYING, k, races.size(), last_push)) {
      return *halt;
    }
    try {
      const engine::FilterPass pass = engine::filter_pass_for_race(rule, races[k], source, odds, meta, options);
      // A race that is not a target adds no runner, so its runners do not pass either.
      if (pass.target) {
        for (const int u : pass.kept) passed.emplace_back(races[k], u);
      }
    } catch (const engine::FailLoud& stopped) {
      // One race that cannot be judged stops the whole application: leaving it out would show
      // numbers that look complete but are not.
      return {"stopped", stopped.identifier(), std::nullopt};
    }
    source.finished(races[k]);
  }
  const std::vector<std::string> ddl = factor::pass_ddl();
  conn.exec(ddl[0]);
  conn.exec(ddl[1]);
  sq::Transaction tx(conn);
  sq::Statement put = conn.prepare(ddl[2]);
  for (const auto& [race, u] : passed) {
    // A statement that has run must be reset before SQLite accepts new bindings.
    put.reset();
    put.bind(1, race).bind(2, std::int64_t{u});
    put.run();
  }
  tx.commit();
  // Set after the commit, so the key vouches for a full table. It leaves out the index files;
  // attach_indexes clears it when other files come.
  pass_key_ = request.key;
  return {"ok", "", std::nullopt};
}

// Works out the transformed value of each runner, race by race, since a transform needs the whole
// field of a race at once. As in apply_others the values wait in memory until the last race is
// done, then go into the temp table in one transaction.
FactorWorker::Staged FactorWorker::transform_values(const FactorRequest& request, const factor::FreqArgs& args,
                                                    const FactorBoard::Signal& cancel) {
  // The old filling is disowned before anything changes, and the new number keeps values read from
  // it from being found again in columns_, even if this filling halts.
  tx_key_.clear();
  ++tx_fills_;
  sq::Connection& conn = reader_.open();
  const std::vector<std::string> ddl = factor::tx_ddl();
  conn.exec(ddl[0]);
  const std::string& col = request.col;
  // An index column has its row only in a catalogue with the attached indexes.
  const bool index_col = engine::is_index_column(col);
  std::optional<engine::ColumnMeta> extra;
  if (index_col) extra = engine::load(engine::extra_rows_for({col}));
  // row may point into extra, which therefore has to live as long as the loop uses it.
  const engine::ColumnMetaRow* row = (extra ? *extra : catalogue()).by_logical(col);
  if (!request.within_race || !row) return {"stopped", "EVAL_UNKNOWN_COLUMN", std::nullopt};
  const engine::Transform& transform = *request.within_race;
  const std::vector<std::string> races =
      race_ids(conn, factor::apply_races_sql(args.race_sql, args.race_params, args.warmup_cutoff, args.boundary));
  engine::ExternalIndexProvider* provider = indexes_.provider();
  // The workout columns are read only when the transformed column is one.
  engine::BacktestEntrySource source(conn, col.starts_with("training_"));
  engine::FinalOddsProvider odds(source.final_odds());
  // A value may be missing: such a runner still gets its row, with NULL.
  std::vector<std::tuple<std::string, int, std::optional<std::int64_t>>> values;
  auto last_push = Clock::time_point{};
  for (std::size_t k = 0; k < races.size(); ++k) {
    if (std::optional<Staged> halt = stage_step(request, *cancel, w::FS_PREPARING, k, races.size(), last_push)) {
      return *halt;
    }
    const std::string& race = races[k];
    try {
      const std::optional<engine::RaceRow> race_row = source.race_row(race);
      // A race without a row is passed over, and its runners get no transformed value.
      if (race_row) {
        // Over the horses on sale, as bet determination takes them.
        std::vector<engine::HorseRow> entries = source.entries(race);
        const std::set<int> scratched = source.cancel_pre_umaban(race);
        // Scratched horses go before the transform, so a comparison within the race does not count
        // them. With horses 1 to 5 and 3 scratched, it works over four.
        std::erase_if(entries, [&](const engine::HorseRow& h) { return scratched.count(engine::umaban_of(h)) > 0; });
        if (index_col && provider != nullptr) {
          const auto& by_col = provider->values_for_race(race);
          const auto it = by_col.find(col);
          for (engine::HorseRow& h : entries) {
            std::optional<std::int64_t> v;
            if (it != by_col.end()) {
              if (const auto at = it->second.find(engine::umaban_of(h)); at != it->second.end()) v = at->second;
            }
            // Index values are stored under the column name with a leading underscore. A horse the
            // index file does not have, or a race it does not cover, gives NULL rather than a
            // missing entry.
            h.values["_" + col] = v ? engine::Value(*v) : engine::Value(sq::Null{});
          }
        }
        // Pointers into entries, taken only after the erasing and filling above; growing or
        // shrinking the vector later would leave them dangling.
        std::vector<const engine::HorseRow*> horses;
        for (const engine::HorseRow& h : entries) horses.push_back(&h);
        engine::LazyBoards boards(odds, race);
        engine::EvalCounters counters;
        for (const auto& [u, v] : engine::transform_map(*row, transform, *race_row, horses, boards, counters)) {
          values.emplace_back(race, u, v);
        }
      }
    } catch (const engine::FailLoud& stopped) {
      return {"stopped", stopped.identifier(), std::nullopt};
    }
    source.finished(race);
  }
  conn.exec(ddl[1]);
  sq::Transaction tx(conn);
  sq::Statement put = conn.prepare(ddl[2]);
  for (const auto& [race, u, v] : values) {
    put.reset();
    put.bind(1, race).bind(2, std::int64_t{u});
    if (v) put.bind(3, *v);
    else put.bind(3, sq::Null{});
    put.run();
  }
  tx.commit();
  return {"ok", "", std::nullopt};
}

// Gives nothing when there is nothing to do or the attaching went well, else the reason and the
// identifier for the error event. Files already held under the same key are left attached.
std::optional<std::pair<std::string, std::string>> FactorWorker::attach_indexes(const FactorRequest& request) {
  if (request.index_files.empty() || indexes_.holds(request.index_key)) return std::nullopt;
  // The numbers and the passing runners read before belong to other files.
  pass_key_.clear();
  // tx_key_ needs no clearing here, since it contains the index key and cannot match after a
  // change of files.
  cached_.reset();
  columns_.clear();
  core_.push(index_preparing_event(request.token));
  return indexes_.attach(reader_.open(), request.index_files, request.index_key);
}

}  // namespace trv::bridge
