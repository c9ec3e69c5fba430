/*
 * Wires the board, the builder, the query worker and its task thread together and passes the calls
 * of the API on to them. A request notes its token on the board and is queued on `core_`, whose
 * thread runs the query in `worker_`. The builder can send requests back through the same entry.
 */
#include "bridge/factor_source.hpp"

#include <utility>

namespace trv::bridge {

// Members are made in the order of their declaration, so `builder_` and `worker_` are handed
// `core_` before it exists: their constructors may keep the reference but must not use it.
FactorStatsSource::FactorStatsSource(SourceLinks links, std::function<void(std::int64_t)> build_hook,
                                     std::function<void(std::int64_t)> trn_hook)
    : links_(links),
      builder_(links, core_, [this](const FactorRequest& request) { this->request(request); }, std::move(build_hook),
               std::move(trn_hook)),
      worker_(links, core_, builder_, board_),
      core_(std::string(FACTOR_THREAD), links, [this] { worker_.invalidate(); }) {
  try {
    remove_cache_leftovers();
  } catch (...) {
    // nothing to clean is no failure
  }
}

FactorStatsSource::~FactorStatsSource() { close(); }

bool FactorStatsSource::request(const FactorRequest& request) {
  if (board_.closed()) return false;
  const std::int64_t token = request.token;
  board_.note_token(token);
  // While a set-up or an update runs the busy answer is queued instead:
  // an answer follows either way.
  const bool blocked = blocking(links_.jobs);
  // Both tasks run later on another thread, so the second holds a copy of the request; the holder
  // is looked up when the busy task runs.
  const bool taken = core_.take([this, token] { core_.push(busy_event(token, holder_of(links_.jobs))); },
                                [this, request] { worker_.query(request); });
  return taken || blocked;
}

bool FactorStatsSource::cancel_apply(std::int64_t token) { return board_.cancel(token); }

std::shared_ptr<const screens::factor::Held> FactorStatsSource::held_for(std::int64_t token) const {
  return board_.held(token);
}

bool FactorStatsSource::schedule_build(const std::filesystem::path& db_path,
                                       std::optional<engine::TrainingParams> training) {
  return builder_.schedule(db_path, std::move(training));
}

bool FactorStatsSource::stop_build() { return builder_.stop(); }

// The board closes first, so request() refuses new work while the builder and then the task thread
// stop. When the board reports false, only `core_` is closed again.
bool FactorStatsSource::close() {
  if (!board_.close()) return core_.close();
  builder_.close();
  core_.close();
  return true;
}

// The board's tallies are loaded one by one, so during a running query the figures need not belong
// to one moment.
FactorStatsSource::Counters FactorStatsSource::counters() const {
  const FactorBuilder::Counters built = builder_.counters();
  const FactorBoard::Tallies& tallies = board_.tallies();
  Counters out;
  out.passes = built.passes;
  out.built = built.built;
  out.table_reads = tallies.table_reads.load();
  out.failures = core_.failures();
  out.trn_stages = built.trn_stages;
  out.trn_built = built.trn_built;
  out.trn_cache_reads = tallies.trn_cache_reads.load();
  out.trn_view_reads = tallies.trn_view_reads.load();
  out.trn_swaps = tallies.trn_swaps.load();
  return out;
}

std::vector<std::string> FactorStatsSource::failure_log() const { return core_.failure_log(); }

std::string FactorStatsSource::last_build() const { return builder_.last_build(); }

std::string FactorStatsSource::last_trn() const { return builder_.last_trn(); }

}  // namespace trv::bridge
