#pragma once
// As-of odds from a time-series archive of raw odds records: for each race
// and bet type, the latest observation before the purchase time, decoded on
// the spot. The archive is written outside the system; only raw_records'
// columns dataspec, key16, data_kubun, happyo_mdhm, seq and raw are read.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite.hpp"
#include "engine/odds/odds_board.hpp"
#include "jvlink/decoder.hpp"

namespace trv::engine {

// The race date ("YYYY-MM-DD") and start time ("hhmm") of a race; either is
// nullopt when unknown.
struct RaceAnchor {
  std::optional<std::string> date;
  std::optional<std::string> start_time;
};
using RaceDateFn = std::function<RaceAnchor(const std::string& race_id)>;

// Reads the anchor of a race from the races table of the race database,
// with one prepared statement (the connection must outlive the function).
RaceDateFn race_anchor_reader(trv::common::sqlite::Connection& race_conn);

// Decodes one bet type's odds rows of an archived record of a data kind
// ("0B41": O1, "0B42": O2).
using OddsRecordDecoder = std::function<std::optional<std::vector<trv::jvlink::OddsEntry>>(
    std::string_view dataspec, int bet_type, std::string_view raw)>;
// The race data layer's decoder over the record-layout file.
OddsRecordDecoder default_odds_decoder();

class RawOnTheFlyOddsProvider : public OddsProvider {
 public:
  static constexpr std::int64_t LOOKBACK_HARD_MIN = 30;  // older odds are no odds
  static constexpr std::int64_t STALE_MIN = 5;           // older odds are flagged stale
  static constexpr std::int64_t WINDOW_DAYS = 3;         // the search window before the as-of moment

  // `raw_conn` is a read-only connection to the archive; `t_asof_min` the
  // purchase time in minutes before the start. An empty decoder means
  // default_odds_decoder().
  RawOnTheFlyOddsProvider(trv::common::sqlite::Connection& raw_conn, RaceDateFn race_date_fn,
                          std::int64_t t_asof_min, OddsRecordDecoder decoder = {});

  // Raises SupplyContractError SUPPLY_ANCHOR_ZERO for a start time that is
  // empty or "0000", SUPPLY_YEAR_SYNTH for an observation that fits the
  // window in neither year.
  OddsBoard race_board(const std::string& race_id, int bet_type) override;

  // The data kind of a bet type's series; nullopt for types without one.
  static std::optional<std::string_view> dataspec_of(int bet_type);
  static const char* const SQL;

 private:
  // The latest observation of a data kind in the window, for the race the
  // boards are asked of: the win and the place board share one.
  struct Observation {
    std::int64_t minutes = 0;  // the moment, minutes since 1970
    std::string raw;
  };
  const std::optional<Observation>& observation(const std::string& race_id, std::string_view dataspec,
                                                std::int64_t asof, std::int64_t lower);
  const RaceAnchor& anchor(const std::string& race_id);

  trv::common::sqlite::Statement stmt_;
  RaceDateFn race_date_fn_;
  std::int64_t t_asof_min_;
  OddsRecordDecoder decoder_;
  std::string race_id_;  // the race of the kept anchor and observations
  RaceAnchor anchor_;
  std::vector<std::pair<std::string, std::optional<Observation>>> observed_;  // by data kind
};

}  // namespace trv::engine
