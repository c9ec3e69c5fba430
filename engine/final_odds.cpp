#include "engine/final_odds.hpp"

#include "jvlink/bet_types.hpp"
#include "jvlink/records.hpp"

namespace trv::engine {

namespace sq = trv::common::sqlite;

const char* const FinalOddsReader::SQL =
    "SELECT combo, odds_low_x10, status, popularity FROM odds_final"
    " WHERE race_id = ? AND bet_type = ?"
    " ORDER BY combo, data_kubun DESC, COALESCE(happyo_time, '') <> '', happyo_time DESC, rowid";

FinalOddsReader::FinalOddsReader(sq::Connection& conn) : stmt_(conn.prepare(SQL)) {}

std::vector<FinalOddsRow> FinalOddsReader::read(const std::string& race_id, int bet_type) {
  std::vector<FinalOddsRow> out;
  stmt_.reset();
  stmt_.bind(1, race_id).bind(2, bet_type);
  while (stmt_.step()) {
    if (stmt_.is_null(0)) continue;
    std::string combo = stmt_.column_text(0);
    if (!out.empty() && out.back().combo == combo) continue;  // a less preferred row
    out.push_back({std::move(combo), stmt_.column_value(1), stmt_.column_value(2), stmt_.column_value(3)});
  }
  stmt_.reset();
  return out;
}

std::string final_value_kind(int bet_type) {
  return std::string(bet_type == trv::jvlink::FUKUSHO || bet_type == trv::jvlink::WIDE ? VALUE_KIND_RANGE_LOW : VALUE_KIND_POINT);
}

FinalOddsProvider::FinalOddsProvider(sq::Connection& conn) : reader_(conn) {}

OddsBoard FinalOddsProvider::race_board(const std::string& race_id, int bet_type) {
  OddsCells cells;
  Popularity ninki;
  for (FinalOddsRow& row : reader_.read(race_id, bet_type)) {
    const auto* status = std::get_if<std::string>(&row.status);
    if (status && *status == trv::jvlink::STATUS_OK) {
      const auto* odds = std::get_if<std::int64_t>(&row.odds_low_x10);
      cells[row.combo] = {odds ? std::optional<std::int64_t>(*odds) : std::nullopt, *status};
      const auto* pop = std::get_if<std::int64_t>(&row.popularity);
      if (bet_type == trv::jvlink::TANSHO && pop && *pop > 0) ninki[row.combo] = *pop;
    } else {
      cells[row.combo] = {std::nullopt, status && !status->empty() ? *status : std::string(ODDS_STATUS_NONE)};
    }
  }
  return OddsBoard(race_id, bet_type, std::move(cells), std::string(PROVENANCE_FINAL_REF), std::nullopt,
                   final_value_kind(bet_type), {}, std::move(ninki));
}

}  // namespace trv::engine
