/*
 * Carries out one back-test from its options to the written results document. Run goes through
 * fixed phases, each leaving its result in members that later phases read: rule and indexes,
 * compiled rule, database, odds, race list, checks, loop, side outputs and the final write. Phases
 * times the steps, Console prints their summary lines, and ResultsDocument gathers what is to be
 * written. Its run digest is made from the bytes of header and races while they go to the file, so
 * it is known only after the write.
 */
#include "engine/backtest/runner.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

#include "common/files.hpp"
#include "common/text.hpp"
#include "engine/catalog/column_meta.hpp"
#include "engine/source/db_facts.hpp"
#include "engine/source/db_identity.hpp"
#include "engine/source/derived_cache.hpp"
#include "engine/source/derived_views.hpp"
#include "engine/source/entry_source.hpp"
#include "engine/source/row_cache.hpp"
#include "engine/odds/final_odds.hpp"
#include "engine/backtest/gatekeeper.hpp"
#include "engine/index/index_attach.hpp"
#include "engine/index/index_files.hpp"
#include "engine/backtest/population.hpp"
#include "engine/source/prev_resolution.hpp"
#include "engine/rules/rule_compiler.hpp"
#include "engine/rules/rule_store.hpp"
#include "engine/backtest/runner_inputs.hpp"
#include "engine/backtest/side_outputs.hpp"
#include "engine/odds/ts_odds.hpp"

namespace trv::engine {

using common::json;

namespace sq = common::sqlite;
namespace fs = std::filesystem;

namespace {

// The document's members; `header` and `races` write those two.
std::vector<StreamMember> document_members(const ResultsDocument& doc, std::function<void(CanonicalStream&)> header,
                                           std::function<void(CanonicalStream&)> races,
                                           std::function<void(CanonicalStream&)> run_digest) {
  // The order of this list does not matter, as stream_object sorts by key. Several writers refer
  // to `doc`, so the list must not outlive it.
  std::vector<StreamMember> members = {
      {"header", std::move(header)},
      {"races", std::move(races)},
      {"run_digest", std::move(run_digest)},
      {"cli", [&](CanonicalStream& o) { o.value(doc.cli); }},
  };
  if (doc.confidence) members.push_back({"confidence", [&](CanonicalStream& o) { o.value(*doc.confidence); }});
  if (doc.gate_report) members.push_back({"gate_report", [&](CanonicalStream& o) { o.value(*doc.gate_report); }});
  // Each side key becomes a top-level member. It must differ from the keys above, because members
  // are written as given, without a check for repeats.
  for (const auto& [key, value] : doc.side.items()) {
    members.push_back({key, [&v = value](CanonicalStream& o) { o.value(v); }});
  }
  return members;
}

}  // namespace

// Writes the run_digest that the document already holds; nothing is computed here.
void ResultsDocument::stream(CanonicalStream& out) const {
  stream_object(document_members(
                    *this, [&](CanonicalStream& o) { o.value(header); },
                    [&](CanonicalStream& o) { stream_races(races, o); }, [&](CanonicalStream& o) { o.value(run_digest); }),
                out);
}

// Sets run_digest as it writes, which works because "header" < "races" < "run_digest" in key
// order: the races writer has finished the digest before the last writer reads it. A key renamed
// out of this order would put a stale digest into the document.
void ResultsDocument::stream_digested(CanonicalStream& out) {
  // The digest reads the header's and the races' bytes as they are written:
  // the document's members come in key order, the header before the races.
  RunDigest digest;
  // Only the values of header and races pass through here. Keys, commas and the other members go
  // to `out` alone, which is why RunDigest adds its own `,"races":` and why cli, side outputs,
  // confidence and the gate report leave the digest unchanged.
  const common::JsonSink tee = [&](std::string_view bytes) {
    out.raw(bytes);
    digest.add(bytes);
  };
  CanonicalStream both(tee);
  stream_object(document_members(
                    *this, [&](CanonicalStream&) { both.value(header); },
                    [&](CanonicalStream&) {
                      digest.races();
                      stream_races(races, both);
                      run_digest = digest.finish();
                    },
                    [&](CanonicalStream& o) { o.value(run_digest); }),
                out);
}

json ResultsDocument::to_json() const {
  // The side outputs come first, so a fixed key set afterwards wins over a side key of the same
  // name, whereas stream() would write both.
  json doc = side;
  doc["header"] = header;
  json list = json::array();
  // The qualified name is needed: within the class, to_json alone finds the member function.
  for (const RaceRecord& r : races) list.push_back(engine::to_json(r));
  doc["races"] = std::move(list);
  if (confidence) doc["confidence"] = *confidence;
  if (gate_report) doc["gate_report"] = *gate_report;
  doc["run_digest"] = run_digest;
  doc["cli"] = cli;
  return doc;
}

void canonical_write(const ResultsDocument& doc, const fs::path& path) {
  stream_write_new(path, [&](CanonicalStream& out) { doc.stream(out); });
}

// The document is not const because the write fills in its run_digest.
void canonical_write_digested(ResultsDocument& doc, const fs::path& path) {
  stream_write_new(path, [&](CanonicalStream& out) { doc.stream_digested(out); });
}

namespace {

using Clock = std::chrono::steady_clock;

// A value in a console line: text as it is, absent as "none" (the word the
// database line uses for no cache folder), anything else as JSON. Messages
// use plain() instead.
std::string shown(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "none";
  return common::canonical_json(v);
}

// Console lines of a run ("[TAG] content"), when the caller takes them.
class Console {
 public:
  // Keeps a reference, so the callback must live as long as the console.
  explicit Console(const ConsoleCallback& sink) : sink_(sink) {}
  void line(const std::string& tag, const std::string& content, const char* gap = " ") const {
    if (sink_) sink_(tag + gap + content);
  }

 private:
  const ConsoleCallback& sink_;
};

// Times steps under a key and keeps the keys in the order they were first recorded. A step that
// throws records no time.
class Phases {
 public:
  explicit Phases(const StatusCallback& status) : status_(status) {}
  template <class F>
  auto run(const std::string& key, F&& f, bool announce = true) {
    // The status callback hears of a phase before its work begins, with an empty object; progress
    // figures for the same key may follow through Run::status.
    if (announce && status_) status_(key, json::object());
    const auto start = Clock::now();
    // A void result cannot be held in a variable while the time is recorded, hence the two
    // branches.
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      record(key, start);
    } else {
      auto result = f();
      record(key, start);
      return result;
    }
  }
  void record_zero(const std::string& key) { set(key, 0.0); }
  const std::vector<std::pair<std::string, double>>& all() const { return phases_; }

 private:
  void record(const std::string& key, Clock::time_point start) {
    set(key, std::chrono::duration<double>(Clock::now() - start).count());
  }
  void set(const std::string& key, double seconds) {
    for (auto& [k, v] : phases_) {
      if (k == key) {
        v = seconds;  // a repeated phase keeps its last run
        return;
      }
    }
    phases_.emplace_back(key, seconds);
  }
  const StatusCallback& status_;
  std::vector<std::pair<std::string, double>> phases_;
};

json rounded_phases(const std::vector<std::pair<std::string, double>>& phases) {
  json out = json::object();
  // Seconds to three decimals: 1.23456 becomes 1.235.
  for (const auto& [k, v] : phases) out[k] = std::round(v * 1000.0) / 1000.0;
  return out;
}

// Reads one race id per line into an ascending list without repeats: the lines B, A, blank, A give
// A, B. The set does both, so the order of the file has no effect on the run.
std::vector<std::string> read_race_list(const fs::path& path) {
  const std::string bytes = common::read_file(path, common::read_cap::race_list);
  // A byte order mark is itself valid UTF-8, so the check per line would let it through.
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    throw RunRefusal("CLI_RACES_INVALID", "レース列ファイルの先頭にバイト順マーク（BOM）がある: " +
                                              common::escape_text(path.string()) + "（BOMなしのUTF-8で保存する）");
  }
  std::set<std::string> ids;
  std::size_t start = 0;
  // The bound is inclusive so that the end of the text closes the last line. After a final newline
  // this gives one empty piece, which is ignored like a blank line.
  for (std::size_t line_no = 1; start <= bytes.size(); ++line_no) {
    std::size_t nl = bytes.find('\n', start);
    if (nl == std::string::npos) nl = bytes.size();
    const std::string_view raw = std::string_view(bytes).substr(start, nl - start);
    // Checked line by line so that the message can name the line. Cutting at '\n' first is
    // harmless, as that byte never occurs inside a longer UTF-8 sequence.
    if (!common::is_valid_utf8(raw)) {
      throw RaceListDecodeError("レース列ファイルがUTF-8として読めない: " + common::escape_text(path.string()) + "（" +
                                std::to_string(line_no) + "行目）");
    }
    const std::string line = common::strip(raw);
    if (!line.empty()) ids.insert(line);
    start = nl + 1;
  }
  return {ids.begin(), ids.end()};
}

// One run: the phases in their fixed order, each a step on what the earlier
// ones left. Members are declared in the order they are made, so that the
// connections outlive everything that reads through them.
class Run {
 public:
  // Options and callbacks are held by reference and must outlive the run.
  Run(const RunOptions& options, const RunCallbacks& callbacks)
      : opts_(options), cb_(callbacks), out_(callbacks.console), phases_(callbacks.status) {}

  // A cancellation passes through untouched. For any other error, require_unchanged may throw in
  // its place; if it returns, the first error goes on as it was. Before identify_master() there is
  // no stamp, and errors such as a faulty rule file are passed on directly.
  RunOutput go() {
    try {
      return phases();
    } catch (const BacktestCancelled&) {
      throw;
    } catch (...) {
      // A database changed under the run makes whatever it read inconsistent:
      // a corrupt page, a broken invariant of the data or a failed check is
      // then that change, and is reported as such.
      if (master_stamp_) require_unchanged(master_path_, *master_stamp_, kMasterLabel);
      throw;
    }
  }

 private:
  static constexpr const char* kMasterLabel = "master DB";
  static constexpr const char* kTsLabel = "時系列オッズDB";

  // The order carries dependencies. Index columns must be loaded before the rule is compiled
  // against the catalogue, the database must be stamped and identified before it is opened, and
  // the final odds come from the entry source. The gate report needs both the odds and the race
  // list, the side outputs need the races of the loop, and run_record() needs the counts of
  // everything before it.
  RunOutput phases() {
    check_output();
    load_rule_file();
    load_indexes();
    compile();
    check_declared_mode();
    identify_master();
    open_database();
    resolve_previous_races();
    supply_odds();
    check_segment();
    select_races();
    cancel_point("母集団選定");
    check_indexes();
    cancel_point("指数の接続・実行前検査");
    gatekeeper();
    cancel_point("データの欠けのチェック");
    backtest();
    side_outputs();
    run_record();
    write();
    // Read after the write, so this list has the "write" time, which the document's own cli block
    // cannot contain.
    return RunOutput{std::move(document_), phases_.all()};
  }

  void status(const std::string& key, const json& info) const {
    if (cb_.status) cb_.status(key, info);
  }
  [[noreturn]] void refuse(OptionFault::Kind kind, std::vector<std::string> facts = {}) const {
    throw refusal(OptionFault{kind, std::move(facts)}, opts_.words);
  }
  // Stops between phases only; within the loop the same callback is passed on as cancel_cb.
  void cancel_point(const char* boundary) const {
    if (cb_.cancel && cb_.cancel()) throw BacktestCancelled(std::string(boundary) + "の後で停止");
  }
  // Forwards the byte progress under the phase's own key, so a caller can match it to the
  // announcement that the phase began.
  json identity_of(const fs::path& path, const std::string& phase) {
    return phases_.run(phase, [&] {
      return db_identity(path,
                         [&](std::int64_t done, std::int64_t total) {
                           status(phase, json{{"done_bytes", done}, {"total_bytes", total}});
                         },
                         opts_.verify_db, opts_.identity_cache_dir);
    });
  }

  // The output name before any work.
  void check_output() const { require_output_name(opts_.out); }

  // The rule file and its document.
  void load_rule_file() {
    rule_path_ = require_file(opts_.rule, "ルールJSON");
    rule_doc_ = phases_.run("rule_load", [&] { return load_rule(rule_path_); });
    out_.line("[RULE]", rule_path_.filename().string() + " rule_id=" + shown(rule_doc_.value("rule_id", json())));
  }

  // External indexes, in loading order: the one index file, then the registry's rows.
  void load_indexes() {
    if (opts_.index_csv) {
      const fs::path csv_path = require_file(*opts_.index_csv, "指数CSV");
      const fs::path meta_path = require_file(opts_.index_meta.value_or(fs::path()), "指数取込メタJSON");
      // The metadata goes in as JSON here and for registry rows alike, so both sources pass
      // through the same loader.
      loaded_.push_back(phases_.run("index_load", [&] { return load_index_csv(csv_path, meta_from_json(meta_path).to_json()); }));
    }
    if (opts_.index_registry) {
      const fs::path reg_path = require_file(*opts_.index_registry, "登録台帳の写しJSON");
      for (const RegistryRow& row : load_index_registry(reg_path, opts_.words)) {
        const fs::path csv_path = require_file(row.csv_path, "指数CSV（" + row.id + "）");
        loaded_.push_back(phases_.run("index_load", [&] { return load_index_csv(csv_path, row.meta()); }));
      }
    }
    // One column name may come from one index only, across the single file and the registry. The
    // check stands before compile(), which adds a catalogue row for each of these names.
    for (const ImportedIndex& imp : loaded_) {
      if (std::find(index_cols_.begin(), index_cols_.end(), imp.col()) != index_cols_.end()) {
        refuse(OptionFault::Kind::index_column_twice, {imp.col()});
      }
      index_cols_.push_back(imp.col());
    }
    for (const ImportedIndex& imp : loaded_) {
      out_.line("[INDEX]", imp.source_name + " col=" + imp.col() + " rows=" + std::to_string(imp.rows.size()) +
                               " null=" + std::to_string(imp.n_null) + " rounded=" + std::to_string(imp.n_rounded) +
                               " direction=" + imp.direction());
      // Warnings of an import are printed and do not stop the run.
      for (const std::string& w : imp.warnings) out_.line("[INDEX]", "warning: " + w);
    }
  }

  // The catalogue with the loaded index columns, and the compile.
  void compile() {
    // The catalogue must hold the index columns before the compile, since the rule may name them.
    meta_.emplace(load(extra_rows_for(index_cols_)));
    std::vector<IndexMeta> metas;
    for (const ImportedIndex& imp : loaded_) metas.push_back(imp.index_meta());
    // The period enters the compile only when an index is loaded; otherwise the default context is
    // used.
    const CompileContext context =
        metas.empty() ? CompileContext() : CompileContext(metas, opts_.period.first, opts_.period.second);
    compiled_ = phases_.run("compile", [&] {
      // Only these two members of the rule file reach the compiler, a missing one as null. Other
      // members, such as rule_id, therefore have no influence on the compiled rule.
      return compile_rule(
          json{{"rule_format", rule_doc_.value("rule_format", json())}, {"elements", rule_doc_.value("elements", json())}},
          context, &*meta_);
    });
  }

  // The declared allocation mode is compared with the rule's, never applied to it.
  void check_declared_mode() {
    const std::string rule_mode(name_of(compiled_.allocation.mode));
    if (rule_mode != opts_.mode) refuse(OptionFault::Kind::mode_mismatch, {opts_.mode, rule_mode});
    require_stake_bound(compiled_.allocation);
    // The console shows the first 16 characters of the hash.
    out_.line("[RULE]", "rule_hash=" + compiled_.rule_hash.substr(0, 16) + " mode=" + opts_.mode +
                            " t_asof=" + std::to_string(compiled_.t_asof) + " column_meta=" + compiled_.column_meta_version);
  }

  // The stamp is taken after the checks on the file but before the identity is computed. A change
  // made while the file is being fingerprinted thus shows up in the later comparison.
  void identify_master() {
    master_path_ = require_file(opts_.master_db, kMasterLabel);
    require_settled(master_path_, kMasterLabel);
    require_db_kind(master_path_, DbKind::race, kMasterLabel);
    // Read immutable, the file must stay as it is now until the document is written.
    master_stamp_ = file_stamp(master_path_);
    const auto& cache = opts_.identity_cache_dir;
    out_.line("[DB]", "kind=operational " + master_path_.filename().string() + " size=" +
                          std::to_string(fs::file_size(master_path_)) +
                          " identity_cache=" + (cache ? cache->string() : std::string("none")));
    master_identity_ = identity_of(master_path_, "identity_master");
  }

  // Read-only open, the read settings, the derived views and their check.
  void open_database() {
    // From here on the race database is read through this one connection, which the entry source,
    // the population and the side outputs share.
    conn_.emplace(phases_.run("open_db", [&] { return open_snapshot_ro(master_path_); }));
    // Built on the identity just computed, so results kept in the cache folder belong to this
    // content of the database.
    facts_.emplace(master_path_, master_identity_, opts_.derived_cache_dir);
    apply_read_pragmas(*conn_);
    // The run reads each page about once: no mapping and a small page cache
    // keep the resident memory low and, measured, the run faster (the kernel's
    // file cache serves the reads).
    conn_->exec("PRAGMA mmap_size = 0");
    // A negative cache_size counts KiB instead of pages: 32768 KiB are 32 MiB.
    conn_->exec("PRAGMA cache_size = -32768");
    phases_.run("views", [&] { create_condition_views(*conn_, opts_.training_params); });
    // The verdict follows from the database's content, which its identity
    // fingerprints: a database that passed is not checked again.
    phases_.run("validate_derivations", [&] { facts_->validate_derivations(*conn_); });
  }

  // Previous-race resolution, from the cache file when it verifies; then the entry source.
  void resolve_previous_races() {
    // Without a cache folder the resolution is built on the connection, and both source words stay
    // empty and unprinted.
    const auto& cache = opts_.derived_cache_dir;
    std::string source;
    std::string rows_source;
    const json counts = phases_.run("prev_resolution", [&] {
      json c;
      if (cache) std::tie(c, source) = prepare_prev_resolution(*conn_, master_path_, master_identity_, *cache);
      else c = build_prev_resolution(*conn_).to_json();
      // The source is told in advance whether the rule uses training data and which columns it
      // reads, both derived from the compiled rule and the catalogue.
      entry_source_.emplace(*conn_, rule_uses_training(compiled_, *meta_), columns_read(compiled_, *meta_));
      // The packed rows of the entry source, mapped from the same folder.
      if (cache) row_cache_ = prepare_row_cache(*entry_source_, *conn_, master_path_, master_identity_, *cache, rows_source);
      // The entry source keeps a pointer to the member, which is declared before it and so is
      // destroyed after it.
      if (row_cache_) entry_source_->use_row_cache(&*row_cache_);
      return c;
    });
    out_.line("[PREP]", "prev_resolution total=" + shown(counts["total"]) + " found=" + shown(counts["prev_found"]) +
                            " none=" + shown(counts["prev_none"]) +
                            (cache ? " source=" + source + " rows=" + rows_source : ""));
  }

  // Chooses the one odds supply that the gate report and the loop share. Odds taken from the time
  // series read a second database with its own identity; final odds come through the entry source,
  // and ts_identity_ then keeps its "none" value.
  void supply_odds() {
    if (opts_.odds == OddsKind::ts) {
      const fs::path ts_path = require_file(opts_.ts_db.value_or(fs::path(default_ts_db())), kTsLabel);
      // Read immutable as the race database is: no write may be under way.
      require_settled(ts_path, kTsLabel);
      require_db_kind(ts_path, DbKind::ts_archive, kTsLabel);
      ts_identity_ = identity_of(ts_path, "identity_ts");
      ts_conn_.emplace(open_ro(ts_path));
      // Reads through both connections: the odds from the time-series database, the race anchors
      // from the race database, for the rule's t_asof.
      odds_ = std::make_unique<RawOnTheFlyOddsProvider>(*ts_conn_, race_anchor_reader(*conn_), compiled_.t_asof);
      out_.line("[ODDS]", "ts供給 " + ts_path.filename().string() + " sha=" +
                              ts_identity_["sha256"].get<std::string>().substr(0, 16) +
                              " T_asof=" + std::to_string(compiled_.t_asof) + "分");
    } else {
      auto final_odds = std::make_unique<FinalOddsProvider>(entry_source_->final_odds());
      // The boards are then read whole only where a doubtful row could be.
      // Only the equal-payout allocation reads single cells.
      if (compiled_.allocation.mode == AllocMode::equal_payout) {
        // Set before the move, while the pointer still has its concrete type. If no doubtful
        // boards are returned, the provider keeps its default way of reading.
        if (const DoubtfulBoards* doubtful = facts_->doubtful_boards(*conn_)) final_odds->price_cells(*doubtful);
      }
      odds_ = std::move(final_odds);
      out_.line("[ODDS]", "確定オッズ供給（製品の正の供給）");
    }
  }

  // A segment is cut out of a period by select_population(), which a fixed race list bypasses, so
  // the two options exclude each other. Unknown segment names are refused here too, in the
  // caller's own words for the option.
  void check_segment() const {
    const auto& segment = opts_.oos_segment;
    if (segment && *segment != "in" && *segment != "out") refuse(OptionFault::Kind::segment_unknown, {*segment});
    if (segment && opts_.races) refuse(OptionFault::Kind::segment_with_race_list);
  }

  // CLI_RACES_UNKNOWN for ids of the race list that the race database does
  // not hold (one statement over the whole list).
  void require_known_races() {
    json ids = json::array();
    for (const std::string& id : race_ids_) ids.push_back(id);
    // The ids travel as one JSON array in a single parameter, which json_each turns back into
    // rows. The length of the list therefore never meets SQLite's limit on bound parameters.
    auto known = conn_->prepare("SELECT race_id FROM races WHERE race_id IN (SELECT value FROM json_each(?))");
    known.bind(1, common::canonical_json(ids));
    std::set<std::string> found;
    while (known.step()) found.insert(known.column_text(0));
    std::vector<std::string> unknown;
    for (const std::string& id : race_ids_)
      if (!found.count(id)) unknown.push_back(id);
    if (unknown.empty()) return;
    // The message names at most five ids but gives the full count: for 7 unknown ids it shows 7,
    // the first five and an ellipsis.
    constexpr std::size_t kShown = 5;
    std::string listed;
    for (std::size_t i = 0; i < std::min(unknown.size(), kShown); ++i)
      listed += (i > 0 ? ", " : "") + common::escape_text(unknown[i]);
    if (unknown.size() > kShown) listed += ", …";
    throw RunRefusal("CLI_RACES_UNKNOWN", "レース列ファイルに競走データベースに無いレースがある: " +
                                              common::escape_text(opts_.races->string()) + "（" +
                                              std::to_string(unknown.size()) + "件: " + listed + "）");
  }

  // The fixed race list, or the population of the period.
  void select_races() {
    // A fixed list skips warm-up, period filter and hold-out alike, and population_note_ stays
    // empty.
    if (opts_.races) {
      const fs::path list_path = require_file(*opts_.races, "レース列ファイル");
      race_ids_ = read_race_list(list_path);
      if (race_ids_.empty()) throw RunRefusal("CLI_RACES_EMPTY", "レース列ファイルが空: " + common::escape_text(opts_.races->string()));
      // Must follow the reading of the list and precede the loop, so that a mistyped id ends the
      // run instead of passing on as a race.
      require_known_races();
      // The phase is recorded with 0 seconds so that its key is there in both kinds of run.
      phases_.record_zero("population");
      out_.line("[POP]", "固定レース列 " + std::to_string(race_ids_.size()) + "件（母集団選定層を通さない＝ゴールデン再現の入口）");
      return;
    }
    const auto& segment = opts_.oos_segment;
    Population pop = phases_.run("population", [&] {
      return select_population(*conn_, compiled_, *meta_, opts_.period, opts_.warmup, segment);
    });
    race_ids_ = std::move(pop.race_ids);
    population_note_ = std::move(pop.report);
    const json& report = *population_note_;
    // prev_none_rate prints "none" when the warm-up is on or the rule uses no previous race,
    // because the report leaves that figure null.
    out_.line("[POP]", "candidate=" + shown(report["candidate_races"]) + " included=" + shown(report["included_races"]) +
                           " excluded=" + shown(report["excluded_races"]) + " warmup_applied=" +
                           shown(report["warmup_applied"]) + " cutoff=" + shown(report["warmup_cutoff"]) +
                           " prev_none_rate=" + shown(report.value("prev_none_rate_pct", json())) +
                           " warnings=" + shown(report["warnings"]) + (segment ? " oos=" + *segment : ""));
  }

  // The loaded indexes on the connection and their check against the race list.
  void check_indexes() {
    // Attaches every loaded index to the connection; provider_ ends up with what the last call
    // returned.
    for (const ImportedIndex& imp : loaded_) provider_.emplace(imp.attach(*conn_));
    // A rule that uses an index without one being loaded still goes on to preflight, with a null
    // provider.
    if (!uses_index(compiled_) && !provider_) return;
    index_note_ = phases_.run("index_preflight", [&] {
      return preflight(compiled_, provider_ ? &*provider_ : nullptr, opts_.period.first, opts_.period.second, race_ids_);
    });
    if (index_note_) {
      // The note records which file each column came from, with its hash and row counts, and goes
      // into the loop's options as index_note.
      json sources = json::array();
      for (const ImportedIndex& imp : loaded_) {
        sources.push_back(json{{"col", imp.col()},
                               {"source", imp.source_name},
                               {"source_sha256", imp.source_sha256},
                               {"n_rows", static_cast<std::int64_t>(imp.rows.size())},
                               {"n_null", static_cast<std::int64_t>(imp.n_null)},
                               {"n_rounded", static_cast<std::int64_t>(imp.n_rounded)}});
      }
      (*index_note_)["sources"] = std::move(sources);
      out_.line("[INDEX]", "preflight OK covered=" + shown((*index_note_)["n_races_covered"]) + "/" +
                               shown((*index_note_)["n_races"]) + " race_date_range=" +
                               shown((*index_note_)["race_date_range"]));
    } else if (provider_) {
      // Indexes were loaded but the rule names none of their columns. Clearing the provider makes
      // backtest() pass a null one, as in a run without indexes.
      provider_.reset();
      out_.line("[INDEX]", "ルールが指数列を参照していない＝取込は使わない（供給器を渡さない）");
    }
  }

  void gatekeeper() {
    // Without a sample limit there is no gate report: nothing is read ahead and the document has
    // no such member.
    if (!opts_.gate_sample) return;
    gate_report_ = phases_.run("gate", [&] {
      // One read of the population's entry and previous-race rows: the
      // report's period figures, then the loop, take them from there.
      entry_source_->read_ahead(race_ids_);
      // The entry source is passed twice, as the source of entries and as the rows read ahead for
      // the period figures.
      return build_gate_report(*conn_, compiled_, *meta_, *entry_source_, *odds_, race_ids_, *opts_.gate_sample,
                               &*entry_source_);
    });
    // The set sorts the codes and drops repeats: three warnings B, A, A print as warnings=3
    // codes=[A,B].
    std::set<std::string> codes;
    for (const json& w : (*gate_report_)["warnings"]) codes.insert(w["code"].get<std::string>());
    std::string code_list = "[";
    for (const std::string& c : codes) code_list += (code_list.size() > 1 ? "," : "") + c;
    out_.line("[GATE]", "n_races=" + shown((*gate_report_)["n_races"]) + " sample=" + shown((*gate_report_)["sample_races"]) +
                            " warnings=" + std::to_string((*gate_report_)["warnings"].size()) + " codes=" + code_list + "]");
  }

  // The back-test loop, then the run digest over header and races.
  void backtest() {
    // Held as a member because the options carry only a pointer to it, which must stay valid
    // throughout the loop.
    if (provider_) index_values_.emplace(*provider_);
    BacktestOptions bo;
    bo.master_identity = master_identity_;
    bo.ts_identity = ts_identity_;
    bo.period = opts_.period;
    bo.population_note = population_note_;
    // Without this the options carry no bootstrap specification of ours.
    if (opts_.bootstrap) bo.bootstrap_spec = frozen_spec();
    bo.index_provider = index_values_ ? &*index_values_ : nullptr;
    bo.index_note = index_note_;
    bo.training_note = training_header_note(opts_.training_params);
    bo.progress_cb = cb_.progress;
    // The loop gets the cancel callback itself, since cancel_point() cannot reach inside a phase.
    bo.cancel_cb = cb_.cancel;
    // True because the entry source was built on the same connection that is handed to
    // run_backtest below.
    bo.entry_source_reads_conn = true;
    BacktestResult result = phases_.run("run_backtest", [&] {
      return run_backtest(compiled_, race_ids_, *entry_source_, *odds_, *meta_, *conn_, bo);
    });
    // The digest is taken while the document is written (its time is the
    // write's); the phase is still announced in its place.
    phases_.run("digest", [] {});
    // The result is moved into the document, not copied. gate_report_ is empty of use after this,
    // its console line having been printed in gatekeeper().
    document_.header = std::move(result.header);
    document_.races = std::move(result.races);
    document_.confidence = std::move(result.confidence);
    document_.gate_report = std::move(gate_report_);
  }

  // Adds members next to header and races, looked up for the races and bets the loop produced.
  // They lie outside the run digest, so switching them on leaves it the same.
  void side_outputs() {
    if (!opts_.axes_votes) return;
    const RuleBetType bet_type = compiled_.construction.bet_type;
    phases_.run("axes_votes", [&] {
      // The bought cells alone, where they read as the whole boards would.
      FinalOddsProvider final_odds(*conn_);
      if (const DoubtfulBoards* doubtful = facts_->doubtful_boards(*conn_)) final_odds.price_cells(*doubtful);
      json& side = document_.side;
      AxesTables axes = collect_axes(*conn_, race_ids_, document_.races);
      side["race_axes"] = std::move(axes.race_axes);
      side["horse_axes"] = std::move(axes.horse_axes);
      side["votes"] = collect_votes(*conn_, document_.races);
      side["odds_final_ref"] = collect_final_odds(final_odds, document_.races);
      // Win and quinella odds are single values; place and wide odds are ranges.
      const bool gap_type = std::find(std::begin(ODDS_GAP_BET_TYPES), std::end(ODDS_GAP_BET_TYPES), code_of(bet_type)) !=
                            std::end(ODDS_GAP_BET_TYPES);
      // The gap sets the odds the run used against the final ones, so it is collected only when
      // the run used the time series; with the final supply both sides would come from the same
      // odds.
      if (opts_.odds == OddsKind::ts && gap_type) side["odds_gap"] = collect_odds_gap(*odds_, final_odds, document_.races);
    });
    const json& s = document_.side;
    std::size_t horses = 0, combos = 0, ref_combos = 0;
    for (const auto& [rid, h] : s["horse_axes"].items()) horses += h.size();
    for (const auto& [rid, by_type] : s["votes"].items()) {
      // The entry under VOTES_POOL_KEY is no combination and is taken off the count: four cells
      // with that key among them count as 3.
      for (const auto& [bt, cells] : by_type.items()) combos += cells.size() - (cells.contains(VOTES_POOL_KEY) ? 1 : 0);
    }
    for (const auto& [rid, cells] : s["odds_final_ref"].items()) ref_combos += cells.size();
    out_.line("[AXES]", "race_axes=" + std::to_string(s["race_axes"].size()) + "（=対象レース数） horse_axes=" +
                            std::to_string(s["horse_axes"].size()) + "レース umaban=" + std::to_string(horses) +
                            " votes=" + std::to_string(s["votes"].size()) + "レース combos=" + std::to_string(combos) +
                            " odds_final_ref=" + std::to_string(s["odds_final_ref"].size()) + "/" +
                            std::to_string(ref_combos) + "（付帯キー＝run_digestの射程外・分子分母には入れない）");
    // Present only if the block above collected it, so its absence prints no line.
    if (s.contains("odds_gap")) {
      std::size_t pairs = 0;
      for (const auto& [rid, cells] : s["odds_gap"].items()) pairs += cells.size();
      out_.line("[GAP]", "odds_gap=" + std::to_string(s["odds_gap"].size()) + "レース pairs=" + std::to_string(pairs) +
                             " bet_type=" + std::to_string(code_of(bet_type)) + "（as-of=実行と同一供給器／確定=odds_final）",
                "  ");
    }
  }

  // The document's cli block.
  void run_record() {
    // Kept in members because write() prints the same totals once more.
    for (const RaceRecord& r : document_.races) {
      n_bets_ += static_cast<std::int64_t>(r.bets.size());
      n_settlements_ += static_cast<std::int64_t>(r.settlements.size());
    }
    // Options built in other terms are recorded as the console entry would
    // be asked for them.
    const std::vector<std::string> argv = opts_.argv.empty() ? argument_list(opts_, !cb_.console) : opts_.argv;
    // Options that were not used appear as null rather than being left out, so the block has the
    // same keys in each run. phases_sec holds the phases up to this point.
    document_.cli = json{{"argv", argv},
                         {"rule_file", rule_path_.filename().string()},
                         {"rule_file_sha256", sha256_of(rule_path_)},
                         {"rule_id", rule_doc_.value("rule_id", json())},
                         {"odds", opts_.odds == OddsKind::ts ? "ts" : "final"},
                         {"warmup", opts_.warmup},
                         {"bootstrap", opts_.bootstrap},
                         {"gate_sample_limit", opts_.gate_sample ? json(*opts_.gate_sample) : json(nullptr)},
                         {"race_list_file", opts_.races ? json(opts_.races->filename().string()) : json(nullptr)},
                         {"n_races", static_cast<std::int64_t>(document_.races.size())},
                         {"n_bets", n_bets_},
                         {"n_settlements", n_settlements_},
                         {"phases_sec", rounded_phases(phases_.all())}};
  }

  // The one write.
  void write() {
    // The last comparison with the stamp, before any output exists: if the database has changed
    // since identify_master(), no document is written.
    require_unchanged(master_path_, *master_stamp_, kMasterLabel);
    phases_.run("write", [&] {
      try {
        // The name was checked at the start, but a long run lies between. The write itself refuses
        // an existing name, and that failure is turned into the same kind of refusal as
        // output_exists gives.
        canonical_write_digested(document_, opts_.out);
      } catch (const common::FileExistsError&) {
        // Another run took the name since it was checked.
        throw output_exists(opts_.out);
      }
    });
    // Must follow the write, which is what fills in run_digest.
    out_.line("[OUT]", opts_.out.string() + " n_races=" + std::to_string(document_.races.size()) + " n_bets=" +
                           std::to_string(n_bets_) + " n_settlements=" + std::to_string(n_settlements_) +
                           " run_digest=" + document_.run_digest);
    // Printed only when the loop returned a confidence block.
    if (document_.confidence) {
      const json& c = *document_.confidence;
      out_.line("[CI]", "available=" + shown(c["available"]) + " n_units=" + shown(c["n_units"]) +
                            " decided=" + shown(c["n_decided_bets"]) + " point_bp=" + shown(c["point_bp"]) + " [" +
                            shown(c["low_bp"]) + "," + shown(c["high_bp"]) + "] significant=" + shown(c["significant"]));
    }
  }

  const RunOptions& opts_;
  const RunCallbacks& cb_;
  const Console out_;
  Phases phases_;

  fs::path rule_path_;
  json rule_doc_;
  std::vector<ImportedIndex> loaded_;
  std::vector<std::string> index_cols_;
  // The optional members are empty until their phase has run, as they cannot be built before the
  // data they depend on exists.
  std::optional<ColumnMeta> meta_;
  CompiledRule compiled_;
  fs::path master_path_;
  // Also tells go() whether there is a database state to compare with when an error occurs.
  std::optional<FileStamp> master_stamp_;
  json master_identity_;
  std::optional<sq::Connection> conn_;
  std::optional<DbFacts> facts_;
  std::optional<RowCache> row_cache_;
  std::optional<BacktestEntrySource> entry_source_;
  // Stays so when the final odds are used; supply_odds() replaces it for the time series.
  json ts_identity_ = json{{"kind", "none"}};
  std::optional<sq::Connection> ts_conn_;
  // Declared after both connections, since a provider may read through them until it is destroyed.
  std::unique_ptr<OddsProvider> odds_;
  std::vector<std::string> race_ids_;
  std::optional<json> population_note_;
  std::optional<ExternalIndexProvider> provider_;
  std::optional<json> index_note_;
  std::optional<json> gate_report_;
  std::optional<IndexValuesOf<ExternalIndexProvider>> index_values_;
  ResultsDocument document_;
  std::int64_t n_bets_ = 0;
  std::int64_t n_settlements_ = 0;
};

}  // namespace

// The Run object lives for this call only, so the caller's options and callbacks need to last no
// longer than that.
RunOutput run(const RunOptions& options, const RunCallbacks& callbacks) { return Run(options, callbacks).go(); }

}  // namespace trv::engine
