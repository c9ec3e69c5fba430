#pragma once
// The workout views of the query worker's connection and the workout-last
// cache behind them: the views are made for the workout parameters a
// request asks for, a workout column is read from the cache when it is
// valid for the database, the parameters and the views' definitions (else
// from the views, which are slow, while the cache is asked for), and the
// views are redefined over copies of the cache's tables when the other
// conditions read workout columns.
//
// Belongs to the worker's thread, as the connection does.

#include <optional>
#include <string>
#include <string_view>

#include "bridge/factor_board.hpp"
#include "bridge/master_reader.hpp"
#include "common/json.hpp"
#include "engine/source/training_params.hpp"

namespace trv::bridge {

class FactorBuilder;

// How a workout column was read: the workout cache, the views, or (for the
// other conditions) the views redefined over copies of the cache's tables.
inline constexpr std::string_view TRN_READ_CACHE = "cache";
inline constexpr std::string_view TRN_READ_VIEW = "view";
inline constexpr std::string_view TRN_READ_SWAP = "swap";

class WorkoutViews {
 public:
  WorkoutViews(MasterReader& reader, FactorBuilder& builder, FactorBoard::Tallies& tallies);

  // The parameters the connection's workout views have (the defaults until
  // others were asked for).
  engine::TrainingParams params() const;
  // Makes the views those of `wanted`; whether they changed, and with them
  // every value read through the old ones. A change removes the swap and
  // the template digest.
  bool match(const engine::TrainingParams& wanted);
  // The workout cache's file stamp when the cache is valid for this
  // database, the views' parameters and their definitions; else none.
  std::optional<std::string> valid_cache(const common::json& identity);
  // The views redefined over copies of the workout cache's tables when the
  // cache is valid (TRN_READ_SWAP), else left to be read (TRN_READ_VIEW,
  // the cache asked for).
  std::string_view swap_in(const common::json& identity);
  // Everything forgotten, as for a new connection.
  void reset();

 private:
  // The template digest of the connection's workout views, taken once.
  const std::optional<std::string>& template_digest();

  MasterReader& reader_;
  FactorBuilder& builder_;
  FactorBoard::Tallies& tallies_;
  std::string verified_;  // the cache file, database, parameters and views last found to agree
  bool template_taken_ = false;
  std::optional<std::string> template_;
  // The swap in place: the parameters and the cache file's stamp.
  struct Swap {
    engine::TrainingParams params;
    std::string stamp;
  };
  std::optional<Swap> swap_;
};

}  // namespace trv::bridge
