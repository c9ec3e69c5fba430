/*
 * Builds a series of odds boards for each JRA race and stores it in an SQLite archive while the
 * simulation runs. For each race day the sink forwards the call, then Impl::race computes the
 * boards with odds_series, lets recorder_plan choose the keys and gaps, and inserts the rows.
 * Random draws come from streams keyed by seed and race, so a race's series does not depend on
 * which races came before it. One transaction, opened at construction, covers all rows, and
 * finish() must be called last to commit it.
 */
#include "tools/jvsim/ts_archive.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

#include "common/dates.hpp"
#include "common/errors.hpp"
#include "common/sqlite.hpp"

namespace trv::jvsim {

namespace fs = std::filesystem;
namespace sq = trv::common::sqlite;

namespace {

// First tag of the archive's streams (the world's streams use small tags).
constexpr std::uint64_t kArchiveStream = 0x54534F44;  // "TSOD"
// Clock times here are minutes after midnight, Japan time.
constexpr int kRaceDayOpen = 9 * 60;                  // first race-day announcement
constexpr int kSaleOpen = 8 * 60;                     // race-day sale opens
constexpr int kPreDayFirst = 10 * 60, kPreDayLast = 17 * 60;
constexpr int kJstOffsetMin = 9 * 60;

// `part` separates the uses within a race: 1 draws the odds, 2 the recorder plan. A change in the
// number of draws in one leaves the other as it was.
Rng race_stream(std::uint64_t seed, const RaceSpec& s, std::uint64_t part) {
  return Rng(seed, {kArchiveStream, static_cast<std::uint64_t>(s.day), static_cast<std::uint64_t>(s.course),
                    static_cast<std::uint64_t>(s.race_no), part});
}

std::string mdhm_of(Day day, int minute) {
  const common::CivilDate d = common::civil_from_days(day);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02d%02d%02d%02d", d.month, d.day, minute / 60, minute % 60);
  return buf;
}

// x^-0.3 with the generator's own exp and log.
double inverse_power(double x) { return det_exp(-0.3 * det_log(x)); }

// How the recorder stored one race: under which keys, and the announcements
// it missed (minutes before the start, both ends included; none when
// miss_from is 0).
struct RecorderPlan {
  enum Keys { Short, Full, Switched } keys = Full;
  std::size_t switch_at = 0;  // Switched: announcements up to it under the short key, from it under the full one
  int miss_from = 0, miss_to = 0;
};

// The order of draws is part of the result. The switch position is drawn even when the plan does
// not use it, so the draw for the gaps comes at the same point for every kind of key. Short keys
// get 45% of races, full keys 47% and a switch 8%.
RecorderPlan recorder_plan(std::uint64_t seed, const RaceSpec& spec, std::size_t n_announcements) {
  Rng rng = race_stream(seed, spec, 2);
  RecorderPlan plan;
  const double k = rng.uniform();
  plan.keys = k < 0.45 ? RecorderPlan::Short : k < 0.92 ? RecorderPlan::Full : RecorderPlan::Switched;
  // The switch falls on race day, never on the last announcement.
  plan.switch_at = 4 + static_cast<std::size_t>(rng.below(n_announcements > 6 ? n_announcements - 5 : 1));
  // About 92.5% of races fall through all three cases and miss nothing.
  const double m = rng.uniform();
  if (m < 0.015) {
    plan.miss_from = 10, plan.miss_to = 45;  // nothing in the half hour before the purchase time
  } else if (m < 0.045) {
    plan.miss_from = 10, plan.miss_to = 17;  // stale at the purchase time
  } else if (m < 0.075) {
    plan.miss_from = plan.miss_to = 3 + static_cast<int>(rng.below(9));  // one minute lost
  }
  return plan;
}

}  // namespace

// For a 15:40 start this gives the four pre-day moments, then 9:00 to 14:00 hourly, 14:30, 14:40,
// 14:50, 15:00, 15:10 to 15:25 every five minutes, and 15:30 to 15:38 every minute. The close has
// two minutes left and so always qualifies, which makes it the last entry if it is not before
// 9:00. odds_series relies on that to place the final odds.
std::vector<Announcement> announcement_times(const RaceSpec& spec) {
  std::vector<Announcement> out;
  for (int t : {11 * 60, 13 * 60, 15 * 60}) out.push_back({spec.day - 1, t, '1'});
  out.push_back({spec.day - 1, kPreDayLast, '2'});
  const int close = spec.start - 2;
  for (int t = kRaceDayOpen; t <= close; ++t) {
    const int left = spec.start - t;
    if (left <= 10 || (left <= 30 && t % 5 == 0) || (left <= 60 && t % 10 == 0) || (left <= 120 && t % 30 == 0) ||
        t % 60 == 0)
      out.push_back({spec.day, t, '1'});
  }
  return out;
}

// Works backwards from the final votes: each earlier board is a scaled-down copy of them,
// distorted by an error that shrinks as the pool fills. The last board is copied from the race,
// not computed.
std::vector<Observation> odds_series(const Race& race, std::uint64_t seed) {
  const RaceSpec& spec = race.spec;
  Rng rng = race_stream(seed, spec, 1);
  const std::vector<Announcement> times = announcement_times(spec);
  const int close = spec.start - 2;
  // Share of the pool sold by the end of the pre-day sale.
  const double pre_share = std::clamp(0.08 * lognormal_factor(rng, 0.35), 0.03, 0.2);
  // The early public misjudges each horse a little; late money corrects it.
  std::array<double, kMaxRunners + 1> horse_z{};
  // Drawn for every possible horse number, not just the runners, so the draws that follow do not
  // shift with the field size.
  for (int i = 1; i <= kMaxRunners; ++i) horse_z[i] = rng.normal();
  std::vector<double> bracket_z(static_cast<std::size_t>(combo_count(3))), pair_z(static_cast<std::size_t>(combo_count(4)));
  for (double& z : bracket_z) z = rng.normal();
  for (double& z : pair_z) z = rng.normal();

  // Per bet type and combination: final votes, drift and spread.
  constexpr int kTypes = 4;  // win, place, bracket quinella, quinella
  constexpr double kFavouriteLag = -0.05;  // early money leans less on the favourites
  std::array<std::vector<double>, kTypes + 1> z, sigma, lean;
  for (int bt = 1; bt <= kTypes; ++bt) {
    const Pool& pool = race.pools[bt];
    // Pools not sold keep empty vectors here, and the loop over announcements skips them by the
    // same test.
    if (!pool.sold) continue;
    const int count = combo_count(bt);
    std::int64_t sum = 0;
    int n_voted = 0;
    for (int c = 0; c < count; ++c)
      if (pool.odds[c].state == OddsCell::Ok) sum += pool.votes[c], ++n_voted;
    z[bt].assign(count, 0.0);
    sigma[bt].assign(count, 0.0);
    lean[bt].assign(count, 0.0);
    for (int c = 0; c < count; ++c) {
      if (pool.odds[c].state != OddsCell::Ok || sum == 0) continue;
      const auto hs = combo_horses(bt, c);
      // Win and place share the horse's own error, so both boards misjudge it the same way. The
      // quinella mixes its two horses with a part of the pair's own; the weights 0.6 and 0.8 keep
      // the variance at one (0.36 + 0.64).
      z[bt][c] = bt <= 2   ? horse_z[hs[0]]
                 : bt == 3 ? bracket_z[c]
                           : 0.6 * (horse_z[hs[0]] + horse_z[hs[1]]) / std::sqrt(2.0) + 0.8 * pair_z[c];
      const double share = static_cast<double>(pool.votes[c]) / static_cast<double>(sum);
      // Thinly backed combinations swing more: a 1% share gives about 0.40, and the cap of 0.6
      // takes over below roughly 0.25%.
      sigma[bt][c] = std::min(0.6, 0.10 * inverse_power(share));
      // Zero for a combination with an average share. Four times the average gives about -0.07, or
      // some 7% fewer early votes, and a quarter of it gives the same amount upwards.
      lean[bt][c] = kFavouriteLag * det_log(share * n_voted);
    }
  }

  std::vector<Observation> out;
  out.reserve(times.size());
  for (std::size_t i = 0; i < times.size(); ++i) {
    const Announcement& at = times[i];
    Observation obs;
    obs.at = at;
    if (i + 1 == times.size()) {
      // The close: the final odds.
      for (int bt = 1; bt <= kTypes; ++bt) {
        obs.boards[bt] = race.pools[bt].odds;
        obs.totals[bt] = race.pools[bt].total;
      }
      out.push_back(std::move(obs));
      break;
    }
    double filled;
    int now = -1;  // before race day nobody has been scratched after the sale
    if (at.day < spec.day) {
      // Grows linearly from 10:00, so 11:00 has a seventh of the pre-day share and 17:00 all of
      // it.
      filled = pre_share * static_cast<double>(at.minute - kPreDayFirst) / (kPreDayLast - kPreDayFirst);
    } else {
      now = at.minute;
      const double left = close - at.minute;
      const double since_open = close - kSaleOpen;
      // A steady inflow plus a late rush with a 25-minute time constant; the bracket reaches 1 at
      // the close. With a pre-day share of 0.08 and the close at 15:38, about 47% is sold at
      // 15:00.
      filled = pre_share + (1.0 - pre_share) * (0.7 * det_exp(-left / 25.0) + 0.3 * std::max(0.0, 1.0 - left / since_open));
    }
    filled = std::clamp(filled, 0.002, 1.0);
    // Scales the whole error: 0.5 when three quarters are sold, 0 when the pool is full.
    const double unsettled = std::sqrt(1.0 - filled);
    // Indexed by bet type. Slot 5 stays empty, which tells odds_from_votes to leave that board
    // empty.
    std::array<std::vector<std::int64_t>, 6> votes;
    std::array<std::vector<bool>, 6> live;
    for (int bt = 1; bt <= kTypes; ++bt) {
      const Pool& pool = race.pools[bt];
      if (!pool.sold) continue;
      const int count = combo_count(bt);
      votes[bt].assign(count, 0);
      live[bt].assign(count, false);
      for (int c = 0; c < count; ++c) {
        const OddsCell& fin = pool.odds[c];
        if (fin.state == OddsCell::Blank || fin.state == OddsCell::CancelPre) continue;
        // Drawn before the scratch test, so a horse that drops out does not change the noise of
        // the other combinations.
        const double jitter = rng.normal();
        bool gone = false;
        // For type 3 combo_horses returns bracket numbers, which must not index the runners. A
        // zero is an unused place.
        if (bt != 3)
          for (int x : combo_horses(bt, c))
            if (x && race.runners[x - 1].refunded && race.runners[x - 1].scratch_time <= now) gone = true;
        if (gone) continue;
        live[bt][c] = true;
        // `z` is fixed for the race while the jitter is new each time, so the odds wander around a
        // lasting bias. With 1000 final votes, half the pool filled, sigma 0.2, z 1 and no jitter
        // or lean, e is 0.141 and the count is 576 instead of 500.
        const double e = unsettled * (sigma[bt][c] * (z[bt][c] + 0.3 * jitter) + lean[bt][c]);
        votes[bt][c] = static_cast<std::int64_t>(
            std::floor(static_cast<double>(pool.votes[c]) * filled * det_exp(e) + 0.5));
      }
    }
    obs.boards = odds_from_votes(race, now, votes, live, obs.totals);
    out.push_back(std::move(obs));
  }
  return out;
}

std::string race_id_of(const RaceSpec& s) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d%02d", s.date.year, s.date.month, s.date.day, s.course, s.kai,
                s.nichime, s.race_no);
  return buf;
}

// Cuts out the four digits of kai and nichime: 2015010506010111 becomes 201501050611.
std::string short_key_of(const RaceSpec& s) {
  const std::string id = race_id_of(s);
  return id.substr(0, 10) + id.substr(14);
}

// Member order matters: destruction runs backwards, so the statements go before the transaction
// and the connection goes last.
struct ArchiveSink::Impl {
  sq::Connection conn;
  std::optional<sq::Transaction> tx;
  OddsRecords records;
  sq::Statement held, add_fetch, add_record;
  std::int64_t next_id = 1, next_seq = 1;
  ArchiveSummary sum;

  // The table check comes before any change, so a database with other tables is refused untouched.
  // A new, empty file passes.
  Impl(const fs::path& file, const jvlink::Layout& layout)
      : conn(file, sq::OpenMode::ReadWriteCreate), records(layout) {
    for (const auto& row : sq::query_all(conn, "SELECT name FROM sqlite_master WHERE type = 'table'")) {
      const auto* name = std::get_if<std::string>(&row[0]);
      if (!name || (*name != "fetch_log" && *name != "raw_records"))
        throw common::ValueError("not a time-series odds archive (it holds other tables): " + file.string());
    }
    // Large pages hold several of the 2 KB quinella records each.
    conn.exec("PRAGMA page_size = 16384");
    // The page size has to be set before this, as SQLite applies it when the database is first
    // built; an existing archive keeps its own. Table creation belongs to the transaction too.
    tx.emplace(conn);
    conn.exec(
        "CREATE TABLE IF NOT EXISTS fetch_log (id INTEGER PRIMARY KEY, dataspec TEXT NOT NULL, key16 TEXT NOT NULL,"
        " fetched_at_utc TEXT NOT NULL);"
        "CREATE TABLE IF NOT EXISTS raw_records (seq INTEGER PRIMARY KEY, rectype TEXT NOT NULL,"
        " data_kubun TEXT NOT NULL, happyo_mdhm TEXT NOT NULL, rec_len INTEGER NOT NULL, raw BLOB NOT NULL,"
        " dataspec TEXT NOT NULL, key16 TEXT NOT NULL);"
        "CREATE INDEX IF NOT EXISTS raw_records_by_key ON raw_records (dataspec, key16, happyo_mdhm, seq);"
        "CREATE INDEX IF NOT EXISTS fetch_log_by_key ON fetch_log (dataspec, key16)");
    // Numbering continues after the highest stored value and starts at 1 in an empty table.
    next_id = std::get<std::int64_t>(*sq::query_scalar(conn, "SELECT COALESCE(MAX(id), 0) + 1 FROM fetch_log"));
    next_seq = std::get<std::int64_t>(*sq::query_scalar(conn, "SELECT COALESCE(MAX(seq), 0) + 1 FROM raw_records"));
    // Prepared only now because the statements need the tables to exist.
    held = conn.prepare("SELECT 1 FROM fetch_log WHERE dataspec = ? AND key16 = ? LIMIT 1");
    add_fetch = conn.prepare("INSERT INTO fetch_log (id, dataspec, key16, fetched_at_utc) VALUES (?, ?, ?, ?)");
    add_record = conn.prepare(
        "INSERT INTO raw_records (seq, rectype, data_kubun, happyo_mdhm, rec_len, raw, dataspec, key16)"
        " VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  }

  void race(const Race& race, std::uint64_t seed) {
    const RaceSpec& s = race.spec;
    const std::vector<Observation> series = odds_series(race, seed);
    const RecorderPlan plan = recorder_plan(seed, s, series.size());
    const std::string full = race_id_of(s), shorter = short_key_of(s);
    // Fetched a quarter of an hour after the start.
    const std::int64_t fetched = s.day * 1440 + s.start + 15 - kJstOffsetMin;
    // `fetched` counts minutes in UTC, so a 15:40 start gives 06:55 on the same date.
    const common::CivilDate fd = common::civil_from_days(fetched / 1440);
    char fetched_at[64];
    std::snprintf(fetched_at, sizeof fetched_at, "%04d-%02d-%02dT%02d:%02d:00+00:00", fd.year, fd.month, fd.day,
                  static_cast<int>(fetched % 1440 / 60), static_cast<int>(fetched % 60));

    std::vector<std::pair<std::string, std::vector<std::size_t>>> groups;  // key, observations
    // Gaps apply to race day only, and the closing odds are always kept. With a gap of 10 to 17
    // minutes and a 15:40 start, the 15:25 and 15:30 announcements are dropped.
    auto kept = [&](std::size_t i) {
      const Announcement& a = series[i].at;
      const int left = s.start - a.minute;
      return a.day != s.day || i + 1 == series.size() || plan.miss_from == 0 || left < plan.miss_from ||
             left > plan.miss_to;
    };
    // Takes the half-open range [from, to).
    auto group = [&](const std::string& key, std::size_t from, std::size_t to) {
      std::vector<std::size_t> idx;
      for (std::size_t i = from; i < to; ++i)
        if (kept(i)) idx.push_back(i);
      groups.emplace_back(key, std::move(idx));
    };
    switch (plan.keys) {
      case RecorderPlan::Short: group(shorter, 0, series.size()); break;
      case RecorderPlan::Full: group(full, 0, series.size()); break;
      case RecorderPlan::Switched:
        // The ranges overlap by one: the announcement at `switch_at` is stored under both keys.
        group(shorter, 0, plan.switch_at + 1);
        group(full, plan.switch_at, series.size());
        break;
    }
    // Each key gets one fetch row per data kind, so a race adds two fetches, or four when the keys
    // switch.
    for (const bool win : {true, false}) {
      const char* dataspec = win ? kWinDataspec : kQuinellaDataspec;
      for (const auto& [key, idx] : groups) {
        held.reset();
        held.bind_all(dataspec, key);
        if (held.step())
          throw common::ValueError("the archive holds " + std::string(dataspec) + " " + key + " already");
        // Ends the lookup before the inserts, so no read stays open on the table being written.
        held.reset();
        add_fetch.bind_all(next_id++, dataspec, key, std::string(fetched_at)).run();
        ++sum.fetches;
        for (std::size_t i : idx) {
          const Observation& o = series[i];
          std::string raw;
          const char kubun[2] = {o.at.kubun, '\0'};
          records.put_one(raw, win ? 1 : 2, race, o.at.day, kubun, mdhm_of(o.at.day, o.at.minute), o.boards, o.totals);
          add_record
              .bind_all(next_seq++, win ? "O1" : "O2", std::string(kubun), mdhm_of(o.at.day, o.at.minute),
                        static_cast<std::int64_t>(raw.size()), sq::Blob{raw}, dataspec, key)
              .run();
          ++sum.records;
        }
      }
    }
    ++sum.races;
  }
};

ArchiveSink::ArchiveSink(const fs::path& file, const jvlink::Layout& layout, Sink& inner)
    : impl_(std::make_unique<Impl>(file, layout)), inner_(inner) {}

ArchiveSink::~ArchiveSink() = default;

// The series uses the world's own seed, so the same options reproduce the same odds.
void ArchiveSink::race_day(const World& world, const RaceDay& day) {
  inner_.race_day(world, day);
  for (const Race& race : day.races) impl_->race(race, world.options().seed);
}

void ArchiveSink::local_races(const World& world, Day day, const std::vector<Race>& races) {
  inner_.local_races(world, day, races);  // exchange races at local courses: no JRA odds
}

void ArchiveSink::workouts(const World& world, Day day, const std::vector<Workout>& list) {
  inner_.workouts(world, day, list);
}

// Releases the statements before the commit. No race may be passed in afterwards, since they are
// gone, but summary() stays readable.
void ArchiveSink::finish() {
  impl_->held = {};
  impl_->add_fetch = {};
  impl_->add_record = {};
  impl_->tx->commit();
}

const ArchiveSummary& ArchiveSink::summary() const { return impl_->sum; }

}  // namespace trv::jvsim
