#include "engine/backtest/runner.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "common/files.hpp"
#include "common/text.hpp"
#include "engine/catalog/column_meta.hpp"
#include "engine/source/db_identity.hpp"
#include "engine/source/derived_cache.hpp"
#include "engine/source/derived_views.hpp"
#include "engine/source/entry_source.hpp"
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

void ResultsDocument::stream(CanonicalStream& out) const {
  std::vector<StreamMember> members = {
      {"header", [&](CanonicalStream& o) { o.value(header); }},
      {"races", [&](CanonicalStream& o) { stream_races(races, o); }},
      {"run_digest", [&](CanonicalStream& o) { o.value(run_digest); }},
      {"cli", [&](CanonicalStream& o) { o.value(cli); }},
  };
  if (confidence) members.push_back({"confidence", [&](CanonicalStream& o) { o.value(*confidence); }});
  if (gate_report) members.push_back({"gate_report", [&](CanonicalStream& o) { o.value(*gate_report); }});
  for (const auto& [key, value] : side.items()) members.push_back({key, [&v = value](CanonicalStream& o) { o.value(v); }});
  stream_object(std::move(members), out);
}

json ResultsDocument::to_json() const {
  json doc = side;
  doc["header"] = header;
  json list = json::array();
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

namespace {

using Clock = std::chrono::steady_clock;

std::string text_opt(const json& opts, const char* key) {
  const auto it = opts.find(key);
  return it != opts.end() && it->is_string() ? it->get<std::string>() : "";
}
bool flag(const json& opts, const char* key) {
  const auto it = opts.find(key);
  return it != opts.end() && it->is_boolean() && it->get<bool>();
}
std::optional<fs::path> dir_opt(const json& opts, const char* key) {
  const std::string v = text_opt(opts, key);
  return v.empty() ? std::nullopt : std::optional<fs::path>(v);
}

std::string shown(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "none";
  return common::canonical_json(v);
}

// Console lines of a run ("[TAG] content"), flushed at once, unless quiet.
class Console {
 public:
  explicit Console(bool quiet) : quiet_(quiet) {}
  void line(const std::string& tag, const std::string& content, const char* gap = " ") const {
    if (quiet_) return;
    std::cout << tag << gap << content << std::endl;
  }

 private:
  bool quiet_;
};

class Phases {
 public:
  explicit Phases(const StatusCallback& status) : status_(status) {}
  template <class F>
  auto run(const std::string& key, F&& f, bool announce = true) {
    if (announce && status_) status_(key, json::object());
    const auto start = Clock::now();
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
  for (const auto& [k, v] : phases) out[k] = std::round(v * 1000.0) / 1000.0;
  return out;
}

void cancel_point(const CancelCallback& cancel, const char* boundary) {
  if (cancel && cancel()) throw BacktestCancelled(std::string(boundary) + "の後で停止");
}

std::vector<std::string> read_race_list(const fs::path& path) {
  const std::string bytes = common::read_file(path);
  std::set<std::string> ids;
  std::size_t start = 0;
  while (start <= bytes.size()) {
    std::size_t nl = bytes.find('\n', start);
    if (nl == std::string::npos) nl = bytes.size();
    const std::string line = common::strip(common::utf8_replace_invalid(std::string_view(bytes).substr(start, nl - start)));
    if (!line.empty()) ids.insert(line);
    start = nl + 1;
  }
  return {ids.begin(), ids.end()};
}

std::string bool_text(bool v) { return v ? "true" : "false"; }

}  // namespace

RunOutput run(const json& opts, const RunCallbacks& cb) {
  const Console out(flag(opts, "--quiet"));
  Phases phases(cb.status);
  const auto status = [&](const std::string& key, const json& info) {
    if (cb.status) cb.status(key, info);
  };

  // 1. Period and rule file.
  const json period_json = opts.value("period", json::array({"", ""}));
  const std::pair<std::string, std::string> period{period_json.at(0).get<std::string>(), period_json.at(1).get<std::string>()};
  const fs::path rule_path = require_file(text_opt(opts, "--rule"), "ルールJSON");

  // 2. The rule document.
  const json doc = phases.run("rule_load", [&] { return load_rule(rule_path); });
  out.line("[RULE]", rule_path.filename().string() + " rule_id=" + shown(doc.value("rule_id", json())));

  // 3. External indexes, in loading order.
  std::vector<ImportedIndex> loaded;
  if (const std::string csv = text_opt(opts, "--index-csv"); !csv.empty()) {
    const fs::path csv_path = require_file(csv, "指数CSV");
    const fs::path meta_path = require_file(text_opt(opts, "--index-meta"), "指数取込メタJSON");
    loaded.push_back(phases.run("index_load", [&] { return load_index_csv(csv_path, meta_from_json(meta_path).to_json()); }));
  }
  if (const std::string reg = text_opt(opts, "--index-registry"); !reg.empty()) {
    const fs::path reg_path = require_file(reg, "登録台帳の写しJSON");
    for (const RegistryRow& row : load_index_registry(reg_path)) {
      const fs::path csv_path = require_file(row.csv_path, "指数CSV（" + row.id + "）");
      loaded.push_back(phases.run("index_load", [&] { return load_index_csv(csv_path, row.meta()); }));
    }
  }
  std::vector<std::string> index_cols;
  for (const ImportedIndex& imp : loaded) {
    if (std::find(index_cols.begin(), index_cols.end(), imp.col()) != index_cols.end()) {
      throw CliError("INDEX_ID_CONFLICT",
                     "取り込む指数の列名が重なっている: " + imp.col() + "（--index-csv と --index-registry の同時指定）");
    }
    index_cols.push_back(imp.col());
  }
  for (const ImportedIndex& imp : loaded) {
    out.line("[INDEX]", imp.source_name + " col=" + imp.col() + " rows=" + std::to_string(imp.rows.size()) +
                            " null=" + std::to_string(imp.n_null) + " rounded=" + std::to_string(imp.n_rounded) +
                            " direction=" + imp.direction());
    for (const std::string& w : imp.warnings) out.line("[INDEX]", "warning: " + w);
  }

  // 4. Catalogue with the loaded index columns, and the compile.
  const ColumnMeta meta = load(extra_rows_for(index_cols));
  std::vector<IndexMeta> metas;
  for (const ImportedIndex& imp : loaded) metas.push_back(imp.index_meta());
  const CompileContext context = metas.empty() ? CompileContext() : CompileContext(metas, period.first, period.second);
  const CompiledRule compiled = phases.run("compile", [&] {
    return compile_rule(json{{"rule_format", doc.value("rule_format", json())}, {"elements", doc.value("elements", json())}},
                        context, &meta);
  });

  // 5. The declared allocation mode.
  const std::string rule_mode(name_of(compiled.allocation.mode));
  const std::string given_mode = text_opt(opts, "--mode");
  if (rule_mode != given_mode) {
    throw CliError("CLI_MODE_MISMATCH", "--mode='" + given_mode + "' だがルールの⑥資金配分は '" + rule_mode +
                                            "'（modeはelementsの一部＝rule_hashに効く。CLIは**申告の照合だけ**を行い、"
                                            "ルールを書き換えて別のrule_hashで走らせることはしない）");
  }
  out.line("[RULE]", "rule_hash=" + compiled.rule_hash.substr(0, 16) + " mode=" + given_mode +
                         " t_asof=" + std::to_string(compiled.t_asof) + " column_meta=" + compiled.column_meta_version);

  // 6. Identity of the race database.
  const fs::path master_path = require_file(text_opt(opts, "--master-db"), "master DB");
  const auto identity_dir = dir_opt(opts, "--identity-cache-dir");
  const bool verify = flag(opts, "--verify-db");
  out.line("[DB]", "kind=operational " + master_path.filename().string() + " size=" +
                       std::to_string(fs::file_size(master_path)) + " identity_cache=" +
                       (identity_dir ? identity_dir->string() : std::string("none")));
  const json master_identity = phases.run("identity_master", [&] {
    return db_identity(master_path,
                       [&](std::int64_t done, std::int64_t total) {
                         status("identity_master", json{{"done_bytes", done}, {"total_bytes", total}});
                       },
                       verify, identity_dir);
  });

  // 7-9. Read-only open, read settings, derived views.
  sq::Connection conn = phases.run("open_db", [&] { return open_snapshot_ro(master_path); });
  apply_read_pragmas(conn);
  // The run reads each page about once: no mapping and a small page cache
  // keep the resident memory low and, measured, the run faster (the kernel's
  // file cache serves the reads).
  conn.exec("PRAGMA mmap_size = 0");
  conn.exec("PRAGMA cache_size = -32768");
  const json training_params = opts.value("training_params", json());
  phases.run("views", [&] { create_condition_views(conn, training_params); });
  phases.run("validate_derivations", [&] { validate_derivations(conn); });

  // 10. Previous-race resolution, from the cache file when it verifies.
  const auto derived_dir = dir_opt(opts, "--derived-cache-dir");
  std::string prev_source;
  const json prev_counts = phases.run("prev_resolution", [&] {
    if (derived_dir) {
      auto [counts, source] = prepare_prev_resolution(conn, master_path, master_identity, *derived_dir);
      prev_source = source;
      return counts;
    }
    return build_prev_resolution(conn).to_json();
  });
  out.line("[PREP]", "prev_resolution total=" + shown(prev_counts["total"]) + " found=" + shown(prev_counts["prev_found"]) +
                         " none=" + shown(prev_counts["prev_none"]) + (derived_dir ? " source=" + prev_source : ""));
  BacktestEntrySource entry_source(conn, rule_uses_training(compiled, meta), columns_read(compiled, meta));

  // 11. Odds supply.
  const bool ts = text_opt(opts, "--odds") == "ts";
  json ts_identity = json{{"kind", "none"}};
  std::optional<sq::Connection> ts_conn;
  std::unique_ptr<OddsProvider> odds;
  if (ts) {
    std::string ts_text = text_opt(opts, "--ts-db");
    if (ts_text.empty()) ts_text = default_ts_db();
    const fs::path ts_path = require_file(ts_text, "時系列オッズDB");
    ts_identity = phases.run("identity_ts", [&] {
      return db_identity(ts_path,
                         [&](std::int64_t done, std::int64_t total) {
                           status("identity_ts", json{{"done_bytes", done}, {"total_bytes", total}});
                         },
                         verify, identity_dir);
    });
    ts_conn.emplace(open_ro(ts_path));
    odds = std::make_unique<RawOnTheFlyOddsProvider>(*ts_conn, race_anchor_reader(conn), compiled.t_asof);
    out.line("[ODDS]", "ts供給 " + ts_path.filename().string() + " sha=" + ts_identity["sha256"].get<std::string>().substr(0, 16) +
                           " T_asof=" + std::to_string(compiled.t_asof) + "分");
  } else {
    odds = std::make_unique<FinalOddsProvider>(entry_source.final_odds());
    out.line("[ODDS]", "確定オッズ供給（製品の正の供給）");
  }

  // 12. Hold-out segment.
  const bool has_oos = opts.contains("--oos");
  const std::string oos = text_opt(opts, "--oos");
  const std::string races_file = text_opt(opts, "--races");
  if (has_oos && oos != "in" && oos != "out") throw CliError("CLI_OOS_INVALID", "--oosはin|out: '" + oos + "'");
  if (has_oos && !races_file.empty()) throw CliError("CLI_OOS_WITH_RACES", "--races（ゴールデン経路）とOOS分割は併用できない");

  // 13. Population.
  std::vector<std::string> race_ids;
  std::optional<json> population_note;
  if (!races_file.empty()) {
    const fs::path list_path = require_file(races_file, "レース列ファイル");
    race_ids = read_race_list(list_path);
    if (race_ids.empty()) throw CliError("CLI_RACES_EMPTY", "レース列ファイルが空: " + races_file);
    phases.record_zero("population");
    out.line("[POP]", "固定レース列 " + std::to_string(race_ids.size()) + "件（母集団選定層を通さない＝ゴールデン再現の入口）");
  } else {
    Population pop = phases.run("population", [&] {
      return select_population(conn, compiled, meta, period, !flag(opts, "--no-warmup"),
                               has_oos ? std::optional<std::string>(oos) : std::nullopt);
    });
    race_ids = std::move(pop.race_ids);
    population_note = pop.report;
    const json& report = *population_note;
    out.line("[POP]", "candidate=" + shown(report["candidate_races"]) + " included=" + shown(report["included_races"]) +
                          " excluded=" + shown(report["excluded_races"]) + " warmup_applied=" +
                          shown(report["warmup_applied"]) + " cutoff=" + shown(report["warmup_cutoff"]) +
                          " prev_none_rate=" + shown(report.value("prev_none_rate_pct", json())) +
                          " warnings=" + shown(report["warnings"]) + (has_oos ? " oos=" + oos : ""));
  }
  cancel_point(cb.cancel, "母集団選定");

  // 15. External indexes on the connection and their check.
  std::optional<ExternalIndexProvider> provider;
  for (const ImportedIndex& imp : loaded) provider.emplace(imp.attach(conn));
  std::optional<json> index_note;
  if (uses_index(compiled) || provider) {
    index_note = phases.run("index_preflight", [&] {
      return preflight(compiled, provider ? &*provider : nullptr, period.first, period.second, race_ids);
    });
    if (index_note) {
      json sources = json::array();
      for (const ImportedIndex& imp : loaded) {
        sources.push_back(json{{"col", imp.col()},
                               {"source", imp.source_name},
                               {"source_sha256", imp.source_sha256},
                               {"n_rows", static_cast<std::int64_t>(imp.rows.size())},
                               {"n_null", static_cast<std::int64_t>(imp.n_null)},
                               {"n_rounded", static_cast<std::int64_t>(imp.n_rounded)}});
      }
      (*index_note)["sources"] = std::move(sources);
      out.line("[INDEX]", "preflight OK covered=" + shown((*index_note)["n_races_covered"]) + "/" +
                              shown((*index_note)["n_races"]) + " race_date_range=" +
                              shown((*index_note)["race_date_range"]));
    } else if (provider) {
      provider.reset();
      out.line("[INDEX]", "ルールが指数列を参照していない＝取込は使わない（供給器を渡さない）");
    }
  }
  cancel_point(cb.cancel, "指数の接続・実行前検査");

  // 17. Gatekeeper.
  const bool gate = !flag(opts, "--no-gate");
  const std::int64_t gate_sample = opts.value("gate_sample", json(DEFAULT_SAMPLE_LIMIT)).get<std::int64_t>();
  std::optional<json> gate_report;
  if (gate) {
    gate_report = phases.run("gate", [&] {
      return build_gate_report(conn, compiled, meta, entry_source, *odds, race_ids, gate_sample);
    });
    std::set<std::string> codes;
    for (const json& w : (*gate_report)["warnings"]) codes.insert(w["code"].get<std::string>());
    std::string code_list = "[";
    for (const std::string& c : codes) code_list += (code_list.size() > 1 ? "," : "") + c;
    out.line("[GATE]", "n_races=" + shown((*gate_report)["n_races"]) + " sample=" + shown((*gate_report)["sample_races"]) +
                           " warnings=" + std::to_string((*gate_report)["warnings"].size()) + " codes=" + code_list + "]");
  }
  cancel_point(cb.cancel, "データの欠けのチェック");

  // 19. The back-test loop.
  std::optional<IndexValuesOf<ExternalIndexProvider>> index_values;
  if (provider) index_values.emplace(*provider);
  BacktestOptions bo;
  bo.master_identity = master_identity;
  bo.ts_identity = ts_identity;
  bo.period = period;
  bo.population_note = population_note;
  if (flag(opts, "--bootstrap")) bo.bootstrap_spec = frozen_spec();
  bo.index_provider = index_values ? &*index_values : nullptr;
  bo.index_note = index_note;
  bo.training_note = training_header_note(training_params.is_null() ? training_params_default() : training_params);
  bo.progress_cb = cb.progress;
  bo.cancel_cb = cb.cancel;
  BacktestResult result = phases.run("run_backtest", [&] {
    return run_backtest(compiled, race_ids, entry_source, *odds, meta, conn, bo);
  });

  // 20-21. The run digest over header and races, then the document.
  ResultsDocument document;
  document.run_digest = phases.run("digest", [&] { return result_digest(result.header, result.races); });
  document.header = std::move(result.header);
  document.races = std::move(result.races);
  document.confidence = std::move(result.confidence);
  document.gate_report = std::move(gate_report);

  // 22. Side outputs.
  if (flag(opts, "--axes-votes")) {
    phases.run("axes_votes", [&] {
      FinalOddsProvider final_odds(conn);
      document.side["race_axes"] = collect_race_axes(conn, race_ids);
      document.side["horse_axes"] = collect_horse_axes(conn, document.races);
      document.side["votes"] = collect_votes(conn, document.races);
      document.side["odds_final_ref"] = collect_final_odds(final_odds, document.races);
      const std::string bt = document.header.value("bet_type", json()).is_string() ? document.header["bet_type"].get<std::string>() : "";
      if (ts && (bt == "tansho" || bt == "umaren")) {
        document.side["odds_gap"] = collect_odds_gap(*odds, final_odds, document.races);
      }
    });
    const json& s = document.side;
    std::size_t horses = 0, combos = 0, ref_combos = 0;
    for (const auto& [rid, h] : s["horse_axes"].items()) horses += h.size();
    for (const auto& [rid, by_type] : s["votes"].items()) {
      for (const auto& [bt, cells] : by_type.items()) combos += cells.size() - (cells.contains(VOTES_POOL_KEY) ? 1 : 0);
    }
    for (const auto& [rid, cells] : s["odds_final_ref"].items()) ref_combos += cells.size();
    out.line("[AXES]", "race_axes=" + std::to_string(s["race_axes"].size()) + "（=対象レース数） horse_axes=" +
                           std::to_string(s["horse_axes"].size()) + "レース umaban=" + std::to_string(horses) +
                           " votes=" + std::to_string(s["votes"].size()) + "レース combos=" + std::to_string(combos) +
                           " odds_final_ref=" + std::to_string(s["odds_final_ref"].size()) + "/" +
                           std::to_string(ref_combos) + "（付帯キー＝run_digestの射程外・分子分母には入れない）");
    if (s.contains("odds_gap")) {
      std::size_t pairs = 0;
      for (const auto& [rid, cells] : s["odds_gap"].items()) pairs += cells.size();
      out.line("[GAP]", "odds_gap=" + std::to_string(s["odds_gap"].size()) + "レース pairs=" + std::to_string(pairs) +
                            " bet_type=" + std::to_string(code_of(compiled.construction.bet_type)) +
                            "（as-of=実行と同一供給器／確定=odds_final）",
               "  ");
    }
  }

  // 23. The run record.
  std::int64_t n_bets = 0, n_settlements = 0;
  for (const RaceRecord& r : document.races) {
    n_bets += static_cast<std::int64_t>(r.bets.size());
    n_settlements += static_cast<std::int64_t>(r.settlements.size());
  }
  document.cli = json{{"argv", opts.value("_argv", json::array())},
                      {"rule_file", rule_path.filename().string()},
                      {"rule_file_sha256", sha256_of(rule_path)},
                      {"rule_id", doc.value("rule_id", json())},
                      {"odds", ts ? "ts" : "final"},
                      {"warmup", !flag(opts, "--no-warmup")},
                      {"bootstrap", flag(opts, "--bootstrap")},
                      {"gate_sample_limit", gate ? json(gate_sample) : json(nullptr)},
                      {"race_list_file", races_file.empty() ? json(nullptr) : json(fs::path(races_file).filename().string())},
                      {"n_races", static_cast<std::int64_t>(document.races.size())},
                      {"n_bets", n_bets},
                      {"n_settlements", n_settlements},
                      {"phases_sec", rounded_phases(phases.all())}};

  // 24. The one write.
  const fs::path out_path = text_opt(opts, "--out");
  phases.run("write", [&] { canonical_write(document, out_path); });
  out.line("[OUT]", out_path.string() + " n_races=" + std::to_string(document.races.size()) + " n_bets=" +
                        std::to_string(n_bets) + " n_settlements=" + std::to_string(n_settlements) +
                        " run_digest=" + document.run_digest);
  if (document.confidence) {
    const json& c = *document.confidence;
    out.line("[CI]", "available=" + bool_text(c["available"].get<bool>()) + " n_units=" + shown(c["n_units"]) +
                         " decided=" + shown(c["n_decided_bets"]) + " point_bp=" + shown(c["point_bp"]) + " [" +
                         shown(c["low_bp"]) + "," + shown(c["high_bp"]) + "] significant=" + shown(c["significant"]));
  }
  return RunOutput{std::move(document), phases.all()};
}

}  // namespace trv::engine
