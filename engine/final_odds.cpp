#include "engine/final_odds.hpp"

#include <algorithm>
#include <iterator>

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
  // Sized from the last board of the same bet type, so rows are not moved.
  std::size_t& hint = size_hint_[bet_type];
  out.reserve(hint);
  stmt_.reset();
  stmt_.bind(1, race_id).bind(2, bet_type);
  while (stmt_.step()) {
    if (stmt_.is_null(0)) continue;
    std::string combo = stmt_.column_text(0);
    if (!out.empty() && out.back().combo == combo) continue;  // a less preferred row
    out.push_back({std::move(combo), stmt_.column_value(1), stmt_.column_value(2), stmt_.column_value(3)});
  }
  stmt_.reset();
  hint = std::max(hint, out.size());
  return out;
}

std::string final_value_kind(int bet_type) {
  return std::string(bet_type == trv::jvlink::FUKUSHO || bet_type == trv::jvlink::WIDE ? VALUE_KIND_RANGE_LOW : VALUE_KIND_POINT);
}

namespace {

// Sets an entry, cheaply when the combination sorts after every one present.
template <class Map, class T>
void put_last(Map& map, std::string combo, T value) {
  if (map.empty() || std::prev(map.end())->first < combo) {
    map.emplace_hint(map.end(), std::move(combo), std::move(value));
  } else {
    map.insert_or_assign(std::move(combo), std::move(value));
  }
}

}  // namespace

FinalOddsProvider::FinalOddsProvider(sq::Connection& conn) : reader_(conn) {}

OddsBoard FinalOddsProvider::race_board(const std::string& race_id, int bet_type) {
  OddsCells cells;
  Popularity ninki;
  // The rows come one per combination in combination order: each cell goes
  // in at the end.
  for (FinalOddsRow& row : reader_.read(race_id, bet_type)) {
    const auto* status = std::get_if<std::string>(&row.status);
    if (status && *status == trv::jvlink::STATUS_OK) {
      const auto* odds = std::get_if<std::int64_t>(&row.odds_low_x10);
      const auto* pop = std::get_if<std::int64_t>(&row.popularity);
      if (bet_type == trv::jvlink::TANSHO && pop && *pop > 0) put_last(ninki, row.combo, *pop);
      put_last(cells, std::move(row.combo), OddsCell{odds ? std::optional<std::int64_t>(*odds) : std::nullopt, std::move(*status)});
    } else {
      put_last(cells, std::move(row.combo),
               OddsCell{std::nullopt, status && !status->empty() ? std::move(*status) : std::string(ODDS_STATUS_NONE)});
    }
  }
  return OddsBoard(race_id, bet_type, std::move(cells), std::string(PROVENANCE_FINAL_REF), std::nullopt,
                   final_value_kind(bet_type), {}, std::move(ninki));
}

}  // namespace trv::engine
