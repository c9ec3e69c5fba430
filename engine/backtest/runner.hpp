#pragma once
// The back-test runner: the options of one run in, one results document
// out. It loads and checks the rule, loads the external indexes, compiles,
// identifies and opens the race database read-only, builds the derived
// views and the previous-race resolution, selects the population, attaches
// and checks the indexes, builds the gatekeeper report, runs the back-test
// loop, computes the run digest, adds the side outputs and writes the
// document once. Everything runs on the caller's thread; what the run has to
// say reaches the caller through its callbacks only.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "engine/backtest/backtest.hpp"
#include "engine/backtest/results_doc.hpp"
#include "engine/backtest/runner_options.hpp"

namespace trv::engine {

// The results document. `races` are kept as records and serialised one at a
// time when the document is written or digested.
struct ResultsDocument {
  common::json header;
  std::vector<RaceRecord> races;
  std::optional<common::json> confidence;
  std::optional<common::json> gate_report;
  std::string run_digest;
  common::json side = common::json::object();  // race_axes, horse_axes, votes, odds_final_ref, odds_gap
  common::json cli = common::json::object();

  // The canonical JSON text of the document, streamed.
  void stream(CanonicalStream& out) const;
  // The same text, the run digest taken from the header's and the races'
  // bytes as they are written (the races are serialised once) and written
  // as run_digest.
  void stream_digested(CanonicalStream& out);
  // The document as one value (for callers that want the mapping).
  common::json to_json() const;
};

// (phase key, info): at the start of each phase with an empty object, and
// while a database is hashed with {done_bytes, total_bytes}.
using StatusCallback = std::function<void(const std::string& phase, const common::json& info)>;

// One console line of the run ("[TAG] content"), for people to read.
using ConsoleCallback = std::function<void(const std::string& line)>;

struct RunCallbacks {
  ProgressCallback progress;
  CancelCallback cancel;
  StatusCallback status;
  ConsoleCallback console;  // none: no console lines
};

struct RunOutput {
  ResultsDocument document;
  // Phase key to unrounded seconds, in the order the phases first ran; write included.
  std::vector<std::pair<std::string, double>> phases;
};

// A race list file whose bytes are not UTF-8 (a reading failure, no identifier).
class RaceListDecodeError : public common::ValueError {
 public:
  explicit RaceListDecodeError(std::string message) : Error(std::move(message)) {}
  const char* kind() const noexcept override { return "RaceListDecodeError"; }
};

RunOutput run(const RunOptions& options, const RunCallbacks& callbacks = {});

// Serialises `doc` and creates `path` with it (parent folders made): one
// write to a name never used before, through a synced temporary file.
void canonical_write(const ResultsDocument& doc, const std::filesystem::path& path);
// The same with the run digest computed while writing (stream_digested).
void canonical_write_digested(ResultsDocument& doc, const std::filesystem::path& path);

}  // namespace trv::engine
