#pragma once
// The back-test loop: a compiled rule over a fixed list of races, race by
// race in ascending race id, with bet determination and settlement; then the
// run header and, when asked, the bootstrap interval. Nothing in `header`,
// `races` or `confidence` depends on time, progress or cancellation.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "engine/bets/bets.hpp"
#include "engine/backtest/bootstrap.hpp"
#include "engine/catalog/column_meta.hpp"
#include "engine/bets/ledger.hpp"
#include "engine/rules/rule_compiler.hpp"

namespace trv::engine {

class CanonicalStream;

inline constexpr const char* ENGINE_VERSION = "0.1.0";

// The cooperative stop of a run: identifier BACKTEST_CANCELLED always.
class BacktestCancelled : public common::IdentifierError {
 public:
  explicit BacktestCancelled(std::string detail = "")
      : Error(common::identifier_message("BACKTEST_CANCELLED", detail)),
        IdentifierError("BACKTEST_CANCELLED", std::move(detail), nullptr) {}
  const char* kind() const noexcept override { return "BacktestCancelled"; }
};

// One processed race.
struct RaceRecord {
  std::string race_id;
  RaceLedger ledger;
  std::vector<BetRow> bets;
  std::vector<SettlementRow> settlements;  // one per bet, same order
};
common::json to_json(const RaceRecord& record);
// Appends canonical_json(to_json(record)) to `out`, without building the value.
void append_canonical(const RaceRecord& record, std::string& out);
// The races as one canonical list, record by record.
void stream_races(const std::vector<RaceRecord>& races, CanonicalStream& out);
// What the interval reads of a record.
RaceOutcome outcome_of(const RaceRecord& record);

struct BacktestResult {
  common::json header;
  std::vector<RaceRecord> races;
  std::optional<common::json> confidence;
};

using ProgressCallback = std::function<void(std::int64_t done, std::int64_t total)>;
using CancelCallback = std::function<bool()>;

struct BacktestOptions {
  common::json master_identity = common::json::object();
  common::json ts_identity = common::json{{"kind", "none"}};
  std::pair<std::string, std::string> period{"", ""};
  std::optional<common::json> population_note;
  std::optional<common::json> bootstrap_spec;
  IndexValues* index_provider = nullptr;
  std::optional<common::json> index_note;
  std::optional<common::json> training_note;
  ProgressCallback progress_cb;
  CancelCallback cancel_cb;
  // The entry source reads the race database of `conn`: settlement takes
  // the refunded horses from it instead of reading them again.
  bool entry_source_reads_conn = false;
};

struct HeaderInputs {
  common::json master_identity;
  common::json ts_identity;
  const CompiledRule* compiled = nullptr;
  std::pair<std::string, std::string> period{"", ""};
  std::int64_t n_races = 0;
  std::string notes;
  const ColumnMeta* meta = nullptr;  // without it asof_approx_columns is empty
  std::optional<common::json> population_note;
  std::optional<common::json> index_note;
  std::optional<common::json> training_note;
};
common::json build_header(const HeaderInputs& in);

BacktestResult run_backtest(const CompiledRule& compiled, const std::vector<std::string>& race_ids,
                            EntrySource& entry_source, OddsProvider& odds_provider, const ColumnMeta& meta,
                            common::sqlite::Connection& conn, const BacktestOptions& options = {});

// The run digest of a result: SHA-256 of the canonical JSON of {header, races},
// streamed race by race.
std::string result_digest(const common::json& header, const std::vector<RaceRecord>& races);

}  // namespace trv::engine
