#pragma once
// Bet determination: given a compiled rule and one race, whether the race is
// a target, which horses survive the filter, how they score and rank, which
// combinations are bought and how much is staked on each. Returns the bet
// rows and a race ledger that accounts for every decision. Any inconsistency
// in the race data or in its own results stops with FailLoud.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/catalog/column_meta.hpp"
#include "engine/source/entry_source.hpp"
#include "engine/bets/ledger.hpp"
#include "engine/odds/odds_board.hpp"
#include "engine/rules/rule_compiler.hpp"

namespace trv::engine {

inline const std::set<std::int64_t> IJO_DOMAIN = {0, 1, 3, 4, 5, 7};

// What bet determination reads of the external indexes attached to a run:
// every attached column's values of one race (horse number to value, absent
// or nullopt for none) and each column's declared direction.
class IndexValues {
 public:
  using HorseValues = std::map<int, std::optional<std::int64_t>>;
  using RaceValues = std::map<std::string, HorseValues>;
  virtual ~IndexValues() = default;
  virtual const RaceValues& values_for_race(std::string_view race_id) = 0;
  virtual std::optional<std::string> direction_of(std::string_view col) const = 0;
};

// IndexValues over any reader with those two operations (the external
// index provider of a connection).
template <class Provider>
class IndexValuesOf final : public IndexValues {
 public:
  explicit IndexValuesOf(Provider& provider) : provider_(&provider) {}
  const RaceValues& values_for_race(std::string_view race_id) override {
    return provider_->values_for_race(race_id);
  }
  std::optional<std::string> direction_of(std::string_view col) const override {
    return provider_->direction_of(col);
  }

 private:
  Provider* provider_;
};

struct BetsOptions {
  IndexValues* index_provider = nullptr;
  // Race-condition leaves on these columns count as true in both race passes
  // (operate mode passes the race date).
  std::set<std::string, std::less<>> ignore_race_cond_cols;
};

struct BetsResult {
  std::vector<BetRow> bets;
  RaceLedger ledger;
};

// The outcome when determination stops after the horse filter.
struct FilterPass {
  std::string race_id;
  bool target = false;    // passed the race conditions
  std::vector<int> kept;  // horse numbers that passed the filter, ascending
};

// The columns of the entry source that bet determination and the gate
// report read for this rule.
EntryColumns columns_read(const CompiledRule& compiled, const ColumnMeta& meta);

// The rule reads the catalogue rows it was compiled against; `meta` is the
// run's catalogue, the same one.
BetsResult bets_for_race(const CompiledRule& compiled, const std::string& race_id, EntrySource& entry_source,
                         OddsProvider& odds_provider, const ColumnMeta& meta, const BetsOptions& options = {});

// The same steps up to the horse filter, with the same refusals; the score
// transforms are skipped and no ledger is made.
FilterPass filter_pass_for_race(const CompiledRule& compiled, const std::string& race_id, EntrySource& entry_source,
                                OddsProvider& odds_provider, const ColumnMeta& meta, const BetsOptions& options = {});

}  // namespace trv::engine
