/*
 * Keeps the workout views of one connection in step with the parameters asked for, and decides
 * whether their rows come from the cache file or from the views themselves. valid_cache is the
 * gate: it checks the file against the database identity, the parameters and the template digest,
 * and remembers the last combination that agreed. swap_in builds on it, copying the cached tables
 * into temp tables and putting temp views of the usual names over them. match has to come before
 * either when the parameters may differ, as both work with what the reader holds now.
 */
#include "bridge/factor_trn_views.hpp"

#include <filesystem>

#include "bridge/factor_build.hpp"
#include "bridge/factor_cache.hpp"
#include "engine/source/derived_views.hpp"
#include "screens/popup/factor_sql.hpp"

namespace trv::bridge {

namespace fs = std::filesystem;
namespace sq = common::sqlite;
namespace factor = screens::factor;
using common::json;

WorkoutViews::WorkoutViews(MasterReader& reader, FactorBuilder& builder, FactorBoard::Tallies& tallies)
    : reader_(reader), builder_(builder), tallies_(tallies) {}

engine::TrainingParams WorkoutViews::params() const { return reader_.training().value_or(engine::TrainingParams{}); }

bool WorkoutViews::match(const engine::TrainingParams& wanted) {
  if (wanted == params()) return false;
  reader_.use_training(wanted);
  // The views are new: so is their digest, and no swap stands.
  if (swap_) {
    for (const std::string& source : factor::TRN_SOURCES) {
      reader_.open().exec("DROP TABLE IF EXISTS temp." + sq::quote_identifier(std::string(TRN_SWAP_PREFIX) + source));
    }
  }
  template_taken_ = false;
  template_.reset();
  swap_.reset();
  verified_.clear();
  return true;
}

void WorkoutViews::reset() {
  verified_.clear();
  template_taken_ = false;
  template_.reset();
  swap_.reset();
}

// A digest that came out empty is remembered too, so template_taken_, not template_, tells whether
// the work was done.
const std::optional<std::string>& WorkoutViews::template_digest() {
  if (!template_taken_) {
    template_ = trn_template_digest(reader_.open());
    template_taken_ = true;
  }
  return template_;
}

// The stamp goes back to the caller, which compares it again after attaching the file, since the
// file can be replaced in between.
std::optional<std::string> WorkoutViews::valid_cache(const json& identity) {
  const fs::path cache = trn_cache_path(active_master());
  const std::optional<DbStamp> stamp = read_stamp(cache);
  const std::optional<std::string>& digest = template_digest();
  if (!stamp || !digest) return std::nullopt;
  const engine::TrainingParams training = params();
  const std::string stamped = stamp_text(stamp);
  // A file found valid once is not checked again while it, the database,
  // the parameters and the views stay.
  const std::string verified =
      stamped + "\n" + identity.value("sha256", "") + "\n" + engine::canonical_text(training) + "\n" + *digest;
  if (verified == verified_) return stamped;
  if (trn_verdict(cache, identity, training, *digest)) return std::nullopt;
  verified_ = verified;
  return stamped;
}

std::string_view WorkoutViews::swap_in(const json& identity) {
  sq::Connection& conn = reader_.open();
  if (!engine::training_views_ready(conn)) return TRN_READ_VIEW;
  const engine::TrainingParams training = params();
  const std::optional<std::string> stamp = valid_cache(identity);
  if (!stamp) {
    builder_.refresh_workouts(training);
    ++tallies_.trn_view_reads;
    return TRN_READ_VIEW;
  }
  if (swap_ && swap_->params == training && swap_->stamp == *stamp) return TRN_READ_SWAP;
  const fs::path cache = trn_cache_path(active_master());
  const std::string alias = sq::quote_identifier(FACTOR_TRN_ALIAS);
  bool attached = false;
  try {
    conn.prepare("ATTACH DATABASE ? AS " + alias).bind(1, sq::file_uri(cache, sq::OpenMode::ReadOnlyImmutable)).run();
    attached = true;
    // Replaced since it was found valid: the views are read as they are.
    if (stamp_text(read_stamp(cache)) != *stamp) {
      conn.exec("DETACH DATABASE " + alias);
      ++tallies_.trn_view_reads;
      return TRN_READ_VIEW;
    }
    {
      // The block ends this transaction before the DETACH, because SQLite will not detach a
      // database that an open transaction has read.
      sq::Transaction tx(conn);
      for (const std::string& source : factor::TRN_SOURCES) {
        const std::string copy = "temp." + sq::quote_identifier(std::string(TRN_SWAP_PREFIX) + source);
        conn.exec("DROP TABLE IF EXISTS " + copy);
        conn.exec(factor::trn_table_sql(copy, source));
        conn.exec("INSERT INTO " + copy + " SELECT * FROM " + alias + "." + sq::quote_identifier(trn_table(source)));
      }
      tx.commit();
    }
    conn.exec("DETACH DATABASE " + alias);
    attached = false;
    // The back-test code reads the views by their names.
    sq::Transaction tx(conn);
    // SQLite looks in temp before main for a bare name, so these views answer in place of the
    // originals.
    for (const std::string& source : factor::TRN_SOURCES) {
      const std::string view = sq::quote_identifier(trn_table(source));
      conn.exec("DROP VIEW IF EXISTS temp." + view);
      conn.exec("CREATE TEMP VIEW " + view + " AS SELECT * FROM temp." +
                sq::quote_identifier(std::string(TRN_SWAP_PREFIX) + source));
    }
    tx.commit();
  } catch (...) {
    try {
      // The rollback comes first so that the attached file can be detached; a database error in
      // this clean-up is dropped in favour of the first one.
      if (conn.in_transaction()) conn.exec("ROLLBACK");
      if (attached) conn.exec("DETACH DATABASE " + alias);
    } catch (const common::Error&) {
    }
    throw;
  }
  // Recorded after both commits, so a swap that failed halfway is not reused for this stamp.
  swap_ = Swap{training, *stamp};
  ++tallies_.trn_swaps;
  return TRN_READ_SWAP;
}

}  // namespace trv::bridge
