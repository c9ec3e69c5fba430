/*
 * Prices a race from time-series records: the race's date and start time give an as-of minute, the
 * latest record in the window ending there is looked up, and its raw bytes are decoded into a
 * board. race_board drives this, calling anchor() first, which drops the previous race's
 * observations, and then observation(), which answers from the kept ones or queries. Win and place
 * share a record kind, so the second of them costs no query. An unreadable start time throws,
 * while a missing or too old record gives an empty board.
 */
#include "engine/odds/ts_odds.hpp"

#include <array>
#include <cstdio>
#include <memory>

#include "common/dates.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"
#include "engine/odds/final_odds.hpp"
#include "engine/base/value_text.hpp"
#include "jvlink/bet_types.hpp"
#include "jvlink/decoder.hpp"

namespace trv::engine {

namespace sq = trv::common::sqlite;
using trv::common::floor_div;
using trv::common::floor_mod;

namespace {

constexpr std::int64_t kMinutesPerDay = 1440;

// A moment as whole minutes since 1970-01-01 00:00.
struct Moment {
  std::int64_t minutes;
  // Floor division keeps moments before 1970 on the right day: minute -1 is day -1 at 23:59, where
  // truncation would give day 0.
  trv::common::CivilDate date() const { return trv::common::civil_from_days(floor_div(minutes, kMinutesPerDay)); }
  int hour() const { return static_cast<int>(floor_mod(minutes, kMinutesPerDay) / 60); }
  int minute() const { return static_cast<int>(floor_mod(minutes, kMinutesPerDay) % 60); }
  // Fixed width with zero padding makes text order equal time order within one year, which the
  // BETWEEN in SQL relies on.
  std::string mdhm() const {
    const auto d = date();
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d%02d%02d%02d", d.month, d.day, hour(), minute());
    return buf;
  }
  std::string ymdhm() const { return std::to_string(date().year) + mdhm(); }
  std::string text() const {  // YYYY-MM-DD hh:mm:ss
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s %02d:%02d:00", trv::common::format_iso_date(date()).c_str(), hour(), minute());
    return buf;
  }
};

int two(std::string_view s, std::size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }

// The moment of MMDDhhmm in a year, when it is a valid calendar moment.
std::optional<Moment> moment_in(int year, std::string_view mdhm) {
  // Length and digits come first because two() indexes without a bounds check. The same text can
  // be valid in one year only: 02290930 is a moment in 2024 but not in 2023.
  if (mdhm.size() != 8 || !trv::common::is_ascii_digits(mdhm)) return std::nullopt;
  const trv::common::CivilDate d{year, two(mdhm, 0), two(mdhm, 2)};
  const int hh = two(mdhm, 4), mm = two(mdhm, 6);
  if (!trv::common::is_valid_civil(d) || hh > 23 || mm > 59) return std::nullopt;
  return Moment{trv::common::days_from_civil(d) * kMinutesPerDay + hh * 60 + mm};
}

std::string literal_opt(const std::optional<std::string>& v) {
  return v ? literal_text(*v) : std::string("None");
}

OddsBoard empty_board(const std::string& race_id, int bet_type, std::string value_kind) {
  return OddsBoard(race_id, bet_type, {}, std::string(PROVENANCE_TS), std::nullopt, std::move(value_kind));
}

}  // namespace

// Copies of the returned function share one prepared statement, so calls must not overlap. A race
// without a row yields an anchor with nothing filled in, which race_board refuses.
RaceDateFn race_anchor_reader(sq::Connection& race_conn) {
  auto st = std::make_shared<sq::Statement>(race_conn.prepare("SELECT date, start_time FROM races WHERE race_id = ?"));
  return [st](const std::string& race_id) {
    st->reset();
    st->bind(1, race_id);
    RaceAnchor a;
    if (st->step()) {
      a.date = st->column_optional_text(0);
      a.start_time = st->column_optional_text(1);
    }
    st->reset();
    return a;
  };
}

// For another dataspec the result is nullopt, which race_board turns into a board without cells
// that still carries the observation's time.
OddsRecordDecoder default_odds_decoder() {
  auto decoder = std::make_shared<const trv::jvlink::Decoder>();
  return [decoder](std::string_view dataspec, int bet_type,
                   std::string_view raw) -> std::optional<std::vector<trv::jvlink::OddsEntry>> {
    if (dataspec == "0B41") return decoder->decode_odds("O1", bet_type, raw);
    if (dataspec == "0B42") return decoder->decode_odds("O2", bet_type, raw);
    return std::nullopt;
  };
}

// The times compared hold no year, so one range must stay within a calendar year; observation()
// splits a window that crosses New Year. At equal times the higher seq wins.
const char* const RawOnTheFlyOddsProvider::SQL =
    "SELECT happyo_mdhm, seq, raw FROM raw_records"
    " WHERE dataspec = ? AND key16 = ? AND data_kubun IN ('1', '2') AND happyo_mdhm BETWEEN ? AND ?"
    " ORDER BY happyo_mdhm DESC, seq DESC LIMIT 1";

RawOnTheFlyOddsProvider::RawOnTheFlyOddsProvider(sq::Connection& raw_conn, RaceDateFn race_date_fn,
                                                 std::int64_t t_asof_min, OddsRecordDecoder decoder)
    : stmt_(raw_conn.prepare(SQL)),
      race_date_fn_(std::move(race_date_fn)),
      t_asof_min_(t_asof_min),
      decoder_(decoder ? std::move(decoder) : default_odds_decoder()) {}

std::optional<std::string_view> RawOnTheFlyOddsProvider::dataspec_of(int bet_type) {
  if (bet_type == trv::jvlink::TANSHO || bet_type == trv::jvlink::FUKUSHO) return "0B41";
  if (bet_type == trv::jvlink::UMAREN) return "0B42";
  return std::nullopt;
}

const RaceAnchor& RawOnTheFlyOddsProvider::anchor(const std::string& race_id) {
  // The id is stored last, so when race_date_fn_ throws, the next call for the new race asks again
  // instead of answering with the old anchor.
  if (race_id != race_id_) {
    observed_.clear();
    anchor_ = race_date_fn_(race_id);
    race_id_ = race_id;
  }
  return anchor_;
}

const std::optional<RawOnTheFlyOddsProvider::Observation>& RawOnTheFlyOddsProvider::observation(
    const std::string& race_id, std::string_view dataspec, std::int64_t asof_minutes, std::int64_t lower_minutes) {
  // Observations are kept under the record kind alone, so anchor() must have run for this race
  // beforehand. A lookup that found nothing is kept too and not repeated.
  for (const auto& [kind, seen] : observed_) {
    if (kind == dataspec) return seen;
  }
  const Moment asof{asof_minutes}, lower{lower_minutes};
  const int year = asof.date().year;
  // An as-of of 2 January 10:00 with a lower bound of 30 December 10:00 gives two ranges, 01010000
  // to 01021000 and 12301000 to 12312359.
  std::vector<std::pair<std::string, std::string>> probes;
  if (lower.date().year == year) {
    probes.emplace_back(lower.mdhm(), asof.mdhm());
  } else {
    probes.emplace_back("01010000", asof.mdhm());
    probes.emplace_back(lower.mdhm(), "12312359");
  }
  // Rank 0: date, course and race number; rank 1: the full race id.
  const std::array<std::string, 2> keys = {
      race_id.substr(0, 10) + (race_id.size() >= 2 ? race_id.substr(race_id.size() - 2) : race_id), race_id};

  // Pairs compare by minute first, so the later observation wins whichever key found it, and at
  // the same minute the full race id beats the shorter key. Full minutes are needed here, since as
  // bare text 12312350 would sort after 01010010 of the following year.
  std::optional<std::pair<std::int64_t, int>> best_rank;
  std::optional<Observation> best;
  for (int rank = 0; rank < 2; ++rank) {
    for (const auto& [from, to] : probes) {
      stmt_.reset();
      stmt_.bind(1, dataspec).bind(2, keys[static_cast<std::size_t>(rank)]).bind(3, from).bind(4, to);
      if (!stmt_.step()) continue;
      const std::string mdhm = stmt_.column_text(0);
      std::optional<Moment> seen;
      // The year is recovered by fitting the window: for an as-of in early January 2024, 12312350
      // lies past it when read as 2024, so 2023 is taken.
      for (int y : {year, year - 1}) {
        auto m = moment_in(y, mdhm);
        if (m && m->minutes >= lower.minutes && m->minutes <= asof.minutes) {
          seen = m;
          break;
        }
      }
      // Text order can admit what is no real moment: 01020975 lies between 01010000 and 01021000
      // but has no minute 75. The lookup then fails rather than falling back to an older record.
      if (!seen)
        throw SupplyContractError("SUPPLY_YEAR_SYNTH: 観測" + mdhm + "が3日窓に収まらない（" + race_id + "・asof=" +
                                  asof.text() + "）");
      const std::pair<std::int64_t, int> ranked{seen->minutes, rank};
      if (!best_rank || ranked > *best_rank) {
        best_rank = ranked;
        best = Observation{seen->minutes, stmt_.column_blob(2).bytes};
      }
    }
  }
  stmt_.reset();
  return observed_.emplace_back(std::string(dataspec), std::move(best)).second;
}

OddsBoard RawOnTheFlyOddsProvider::race_board(const std::string& race_id, int bet_type) {
  const auto dataspec = dataspec_of(bet_type);
  // Returning before the anchor is read means a bet type without a record kind gives an empty
  // board even when the race has no start time.
  if (!dataspec) return empty_board(race_id, bet_type, final_value_kind(bet_type));

  const RaceAnchor& anchor = this->anchor(race_id);
  // "0000" counts as no start time, although the range check below would accept it as midnight.
  if (!anchor.start_time || anchor.start_time->empty() || *anchor.start_time == "0000")
    throw SupplyContractError("SUPPLY_ANCHOR_ZERO: start_time=" + literal_opt(anchor.start_time) + "（" + race_id + "）");
  const auto date = anchor.date ? trv::common::parse_iso_date(*anchor.date) : std::nullopt;
  const std::string& start = *anchor.start_time;
  // The order of these tests matters, as two() may index the text only once its length is known to
  // be four.
  if (!date || start.size() != 4 || !trv::common::is_ascii_digits(start) || two(start, 0) > 23 || two(start, 2) > 59)
    throw trv::common::ValueError("発走時刻を読めない: date=" + literal_opt(anchor.date) + " start_time=" +
                                  literal_text(start) + "（" + race_id + "）");
  // Working in whole minutes lets the offset cross midnight: a start of 0005 with t_asof_min_ at
  // 10 gives 23:55 of the day before.
  const std::int64_t asof = trv::common::days_from_civil(*date) * kMinutesPerDay + two(start, 0) * 60 +
                            two(start, 2) - t_asof_min_;
  const std::optional<Observation>& seen = observation(race_id, *dataspec, asof, asof - WINDOW_DAYS * kMinutesPerDay);

  const std::string value_kind(bet_type == trv::jvlink::FUKUSHO ? VALUE_KIND_RANGE_LOW : VALUE_KIND_POINT);
  if (!seen) return empty_board(race_id, bet_type, value_kind);
  // The gap is not negative, because observation() accepts nothing later than the as-of. Both
  // limits are inclusive: a gap equal to LOOKBACK_HARD_MIN still gives a board, and one equal to
  // STALE_MIN sets no flag.
  const std::int64_t gap = asof - seen->minutes;
  if (gap > LOOKBACK_HARD_MIN) return empty_board(race_id, bet_type, value_kind);
  std::vector<std::string> flags;
  if (gap > STALE_MIN) flags.push_back("stale_odds:" + std::to_string(gap));

  OddsCells cells;
  Popularity ninki;
  if (auto rows = decoder_(*dataspec, bet_type, seen->raw)) {
    cells.reserve(rows->size());
    for (const trv::jvlink::OddsEntry& row : *rows) {
      const auto* status = std::get_if<std::string>(&row.status);
      if (status && *status == trv::jvlink::STATUS_OK) {
        // An "ok" row whose odds are not an integer keeps its status without a value, so the
        // OddsBoard constructor throws SUPPLY_OK_NONPOS instead of the cell passing as unpriced.
        const auto* odds = std::get_if<std::int64_t>(&row.odds_low_x10);
        cells[row.combo] = {odds ? std::optional<std::int64_t>(*odds) : std::nullopt, *status};
        const auto* pop = std::get_if<std::int64_t>(&row.popularity);
        if (bet_type == trv::jvlink::TANSHO && pop && *pop > 0) ninki[row.combo] = *pop;
      } else {
        // Odds of a row that is not "ok" are dropped, and a status that is empty or not text reads
        // "none".
        cells[row.combo] = {std::nullopt, status && !status->empty() ? *status : std::string(ODDS_STATUS_NONE)};
      }
    }
  }
  return OddsBoard(race_id, bet_type, std::move(cells), std::string(PROVENANCE_TS), Moment{seen->minutes}.ymdhm(),
                   value_kind, std::move(flags), std::move(ninki));
}

}  // namespace trv::engine
