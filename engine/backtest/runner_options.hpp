#pragma once
// The options of one back-test run, typed. A caller builds them in its own
// terms (the console entry from its argument list, the desktop from the
// page's run settings) and words the faults that the run finds in them. The
// console entry's terms live here too: the argument list that asks for a
// set of options, which the run record keeps, and the words that name the
// options by their flags.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "engine/backtest/gatekeeper.hpp"
#include "engine/source/training_params.hpp"

namespace trv::engine {

// The odds the bets are sized and checked with: the final odds of the race
// database, or the time-series archive read at the rule's purchase time.
enum class OddsKind { final, ts };

// A fault that the run finds in its options at its own step of the
// pipeline. The facts, in order:
//   mode_mismatch          the declared mode, the rule's mode as shown
//   segment_unknown        the hold-out segment as given
//   segment_with_race_list none
//   index_column_twice     the column name
//   registry_unreadable    the copy's path, the failure's kind, its message
struct OptionFault {
  enum class Kind { mode_mismatch, segment_unknown, segment_with_race_list, index_column_twice, registry_unreadable };
  Kind kind;
  std::vector<std::string> facts;
};

// The detail of a fault's refusal in the terms of whoever built the options.
using OptionWords = std::function<std::string(const OptionFault&)>;

struct RunOptions {
  std::filesystem::path rule;                  // the rule file
  std::pair<std::string, std::string> period;  // start and end, "YYYY-MM-DD"
  std::string mode;                            // the allocation mode declared for the rule; never applied
  std::filesystem::path out;                   // the results document, a name not used before
  std::filesystem::path master_db;             // the race database
  OddsKind odds = OddsKind::final;
  std::optional<std::filesystem::path> ts_db;  // the archive of OddsKind::ts (default_ts_db() when absent)
  std::optional<std::filesystem::path> index_csv;
  std::optional<std::filesystem::path> index_meta;  // the meta file of index_csv
  std::optional<std::filesystem::path> index_registry;
  std::optional<std::filesystem::path> races;  // a fixed race list in place of the population
  // The side of the rule's hold-out split to run, "in" or "out"; any other
  // text is refused when the run reaches the population.
  std::optional<std::string> oos_segment;
  std::optional<std::filesystem::path> identity_cache_dir;
  std::optional<std::filesystem::path> derived_cache_dir;
  TrainingParams training_params;  // the workout parameters; the engine's defaults unless given
  std::optional<std::int64_t> gate_sample = DEFAULT_SAMPLE_LIMIT;  // the gatekeeper's sample; none: no report
  bool warmup = true;
  bool bootstrap = true;
  bool verify_db = false;  // hash every database in full and rewrite its sidecar
  bool axes_votes = false;
  // The argument list the options came from, for the run record; empty when
  // they were built in other terms (the record then keeps argument_list's).
  std::vector<std::string> argv;
  OptionWords words;  // without them a refusal's detail is its facts joined by ", "
};

// The console entry's argument list that asks for the same run as
// `options`, `--quiet` included when the run prints no console lines.
// Optional arguments only where the options differ from what the console
// entry takes when they are left out; the race database always.
std::vector<std::string> argument_list(const RunOptions& options, bool quiet);

// The detail of a fault in the run's options, naming them by their flags.
std::string option_words(const OptionFault& fault);

}  // namespace trv::engine
