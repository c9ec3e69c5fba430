/*
 * Turns typed run options back into the console entry's argument list and words an option fault by
 * its flags. The two functions share no state. argument_list appends in a fixed order, so equal
 * options always give equal lists, and option_words picks one sentence by the fault's kind and
 * fills in its facts by position.
 */
#include "engine/backtest/runner_options.hpp"

namespace trv::engine {

namespace {

std::string in_quotes(std::string_view s) { return "'" + std::string(s) + "'"; }

}  // namespace

std::vector<std::string> argument_list(const RunOptions& o, bool quiet) {
  // These arguments are written even at their defaults. The period is one element joined by a
  // colon: 2020-01-01 and 2020-12-31 become "2020-01-01:2020-12-31".
  std::vector<std::string> argv = {"--rule", o.rule.string(), "--period", o.period.first + ":" + o.period.second,
                                   "--mode", o.mode,          "--odds",   o.odds == OddsKind::ts ? "ts" : "final"};
  // Flag and value go in together or not at all, so an absent path never leaves a flag that would
  // take the next argument as its value.
  const auto add = [&](const char* option, const std::optional<std::filesystem::path>& path) {
    if (path) argv.insert(argv.end(), {option, path->string()});
  };
  add("--ts-db", o.ts_db);
  argv.insert(argv.end(), {"--out", o.out.string()});
  if (quiet) argv.push_back("--quiet");
  if (!o.warmup) argv.push_back("--no-warmup");
  if (!o.bootstrap) argv.push_back("--no-bootstrap");
  // Three outcomes: no sample gives --no-gate, the default limit gives nothing, and any other
  // number is written after --gate-sample.
  if (!o.gate_sample) {
    argv.push_back("--no-gate");
  } else if (*o.gate_sample != DEFAULT_SAMPLE_LIMIT) {
    argv.insert(argv.end(), {"--gate-sample", std::to_string(*o.gate_sample)});
  }
  if (o.axes_votes) argv.push_back("--axes-votes");
  if (o.verify_db) argv.push_back("--verify-db");
  if (o.oos_segment) argv.insert(argv.end(), {"--oos", *o.oos_segment});
  add("--races", o.races);
  add("--index-csv", o.index_csv);
  add("--index-meta", o.index_meta);
  add("--index-registry", o.index_registry);
  argv.insert(argv.end(), {"--master-db", o.master_db.string()});
  add("--identity-cache-dir", o.identity_cache_dir);
  add("--derived-cache-dir", o.derived_cache_dir);
  // Both courses once either differs from the defaults.
  if (!o.training_params.is_default()) {
    argv.insert(argv.end(), {"--training-hanro", window_argument_text(o.training_params.hanro), "--training-wood",
                             window_argument_text(o.training_params.wood)});
  }
  return argv;
}

std::string option_words(const OptionFault& fault) {
  // A fact the fault does not carry reads as empty text, so a short facts list still yields a
  // sentence instead of an access past its end.
  const auto fact = [&](std::size_t i) { return i < fault.facts.size() ? fault.facts[i] : std::string(); };
  using Kind = OptionFault::Kind;
  switch (fault.kind) {
    case Kind::mode_mismatch:
      return "--mode=" + in_quotes(fact(0)) + " だがルールの⑥資金配分は " + in_quotes(fact(1)) +
             "（modeはelementsの一部＝rule_hashに効く。CLIは**申告の照合だけ**を行い、"
             "ルールを書き換えて別のrule_hashで走らせることはしない）";
    case Kind::segment_unknown:
      return "--oosはin|out: " + in_quotes(fact(0));
    case Kind::segment_with_race_list:
      return "--races（ゴールデン経路）とOOS分割は併用できない";
    case Kind::index_column_twice:
      return "取り込む指数の列名が重なっている: " + fact(0) + "（--index-csv と --index-registry の同時指定）";
    case Kind::registry_unreadable:
      return "--index-registry の写しが読めない: " + fact(0) + "（" + fact(1) + ": " + fact(2) + "）";
  }
  return {};
}

}  // namespace trv::engine
