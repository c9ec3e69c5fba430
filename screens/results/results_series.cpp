/*
 * Takes the decided races of a result and turns them into running profit, longest losing run,
 * monthly sums and a histogram of profits. The document-level functions each fetch the races anew
 * through decided_races, and no state is kept between calls. The curve and the losing run depend
 * on race order and so pass through time_order first, while months and histogram give the same
 * answer in any order. Thinning works afterwards on a finished curve and relies on its points
 * being numbered from 1 without gaps.
 */
#include "screens/results/results_series.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include "common/numeric.hpp"
#include "screens/results/model_common.hpp"
#include "screens/results/results_rows.hpp"
#include "screens/shared/builder_core.hpp"

namespace trv::screens::results_model {

using namespace detail;
using common::json;
using common::ordered_json;

namespace {

// The equity order: by (day, start time, race id) when every race has a
// start time, else by race id.
bool time_order(std::vector<DecidedRace>& seq) {
  // One race without a start time switches the whole list to the fallback, because a sort mixing
  // timed and untimed races would have no consistent key. An empty list counts as timed.
  const bool timed = std::all_of(seq.begin(), seq.end(), [](const DecidedRace& r) {
    return r.start_time.has_value() && !r.start_time->empty();
  });
  if (timed) {
    // The first eight characters of the race id are the day. Start times compare as text, so they
    // need a fixed width to fall in clock order, and the race id settles equal times.
    std::stable_sort(seq.begin(), seq.end(), [](const DecidedRace& a, const DecidedRace& b) {
      return std::make_tuple(a.race_id.substr(0, 8), *a.start_time, a.race_id) <
             std::make_tuple(b.race_id.substr(0, 8), *b.start_time, b.race_id);
    });
  }
  return timed;
}

}  // namespace


// Each point becomes a three-element array, so a reader depends on the order seq, cum, date.
ordered_json points_json(const std::vector<EquityPoint>& points) {
  ordered_json out = ordered_json::array();
  for (const EquityPoint& p : points) out.push_back(ordered_json::array({p.seq, p.cum, p.date}));
  return out;
}

ordered_json Equity::to_json() const {
  ordered_json out = ordered_json::object();
  out["points"] = points_json(points);
  out["final"] = final;
  out["max_drawdown"] = max_drawdown;
  out["dd_at"] = opt_json(dd_at);
  out["order"] = order;
  return out;
}

Equity equity_curve(const ResultsDoc& doc, std::string_view mode) {
  std::vector<DecidedRace> seq = detail::decided_races(doc, mode);
  Equity eq;
  eq.order = time_order(seq) ? "time" : "race_id_fallback";
  // The peak starts at 0, not at the first total, so a loss from the very first race already
  // counts as drawdown. Profits -300, +500, -400 give totals -300, 200, -200 and a largest
  // drawdown of 400 at race 3.
  std::int64_t cum = 0, peak = 0, n = 0;
  eq.points.reserve(seq.size());
  for (const DecidedRace& r : seq) {
    ++n;
    cum += r.profit;
    peak = std::max(peak, cum);
    // The strict comparison keeps the first race that reaches the deepest drawdown. If the total
    // never falls below its peak, dd_at stays null.
    if (peak - cum > eq.max_drawdown) {
      eq.max_drawdown = peak - cum;
      eq.dd_at = n;
    }
    eq.points.push_back({n, cum, iso_date(r.race_id)});
  }
  eq.final = cum;
  return eq;
}

std::int64_t max_losing_streak(const ResultsDoc& doc, std::string_view mode) {
  std::vector<DecidedRace> seq = detail::decided_races(doc, mode);
  // A streak means something only in the order the curve uses, so the same sort runs here; which
  // of the two orders applied is not reported.
  time_order(seq);
  std::int64_t best = 0, run = 0;
  for (const DecidedRace& r : seq) {
    run = r.n_hit == 0 ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

std::vector<EquityPoint> envelope(const std::vector<EquityPoint>& points, std::int64_t width) {
  if (width < 1) throw UIReject("UI_ENVELOPE_WIDTH", "間引き幅は1以上の整数です: " + std::to_string(width));
  const auto n = static_cast<std::int64_t>(points.size());
  // A short curve comes back whole. Past this line there are more points than slices, so the
  // result holds at most two points per slice.
  if (n <= width) return points;
  std::vector<EquityPoint> kept;
  const auto keep = [&](std::size_t at) {
    if (kept.empty() || !(kept.back() == points[at])) kept.push_back(points[at]);
  };
  for (std::int64_t i = 0; i < width; ++i) {
    // The slice bounds come from multiplying before dividing, in 128 bits so the product cannot
    // overflow. The slices meet without gap or overlap: 10 points in 3 slices give 0-3, 3-6 and
    // 6-10, upper bound excluded.
    const auto from = static_cast<std::size_t>(static_cast<__int128>(i) * n / width);
    const auto to = static_cast<std::size_t>(static_cast<__int128>(i + 1) * n / width);
    if (from >= to) continue;
    std::size_t lo = from, hi = from;
    for (std::size_t k = from + 1; k < to; ++k) {
      // Strict comparisons leave the earliest point in place when several share the lowest or
      // highest total.
      if (points[k].cum < points[lo].cum) lo = k;
      if (points[k].cum > points[hi].cum) hi = k;
    }
    // In a flat slice both searches stay on the first point, which is then kept once.
    if (lo == hi || points[lo].cum == points[hi].cum) {
      keep(std::min(lo, hi));
    } else {
      // The earlier of the two goes first, whichever is the low one, so seq keeps rising;
      // envelope_dd needs that to find its insertion place.
      keep(std::min(lo, hi));
      keep(std::max(lo, hi));
    }
  }
  return kept;
}

std::pair<std::vector<EquityPoint>, std::optional<std::size_t>> envelope_dd(const std::vector<EquityPoint>& points,
                                                                            std::int64_t width, const json& dd_at) {
  std::vector<EquityPoint> thinned = envelope(points, width);
  // The unsigned comparison comes before the signed read below, since a value above the signed
  // 64-bit range would change when converted.
  if (!dd_at.is_number_integer() || (dd_at.is_number_unsigned() && dd_at.get<std::uint64_t>() > points.size())) {
    return {std::move(thinned), std::nullopt};
  }
  const std::int64_t at = dd_at.get<std::int64_t>();
  if (at < 1 || at > static_cast<std::int64_t>(points.size())) return {std::move(thinned), std::nullopt};
  for (std::size_t i = 0; i < thinned.size(); ++i) {
    if (thinned[i].seq == at) return {std::move(thinned), i};
  }
  const auto place = std::find_if(thinned.begin(), thinned.end(), [&](const EquityPoint& p) { return p.seq > at; });
  // The index is taken before the insertion, which may invalidate the iterator. It is also where
  // the inserted point ends up.
  const std::size_t index = static_cast<std::size_t>(place - thinned.begin());
  // Reading the point at position at - 1 holds only while seq equals position plus one, as
  // equity_curve numbers them.
  thinned.insert(place, points[static_cast<std::size_t>(at - 1)]);
  return {std::move(thinned), index};
}

std::vector<MonthlyRow> monthly_profit(const ResultsDoc& doc, std::string_view mode) {
  // The map keeps its keys sorted, so rows come out by month whatever the race order. A month
  // without a decided race gets no row.
  std::map<std::string, MonthlyRow> months;
  for (const DecidedRace& r : detail::decided_races(doc, mode)) {
    const std::string month(r.race_id.substr(0, 6));
    MonthlyRow& row = months[month];
    row.month = month;
    row.profit += r.profit;
    ++row.n;
  }
  std::vector<MonthlyRow> rows;
  for (auto& [month, row] : months) rows.push_back(std::move(row));
  return rows;
}

ordered_json monthly_json(const std::vector<MonthlyRow>& rows) {
  ordered_json out = ordered_json::array();
  for (const MonthlyRow& r : rows) out.push_back({{"month", r.month}, {"profit", r.profit}, {"n", r.n}});
  return out;
}

ordered_json Histogram::to_json() const {
  ordered_json out = ordered_json::object();
  out["bins"] = ordered_json::array();
  for (const HistBin& b : bins) out["bins"].push_back(ordered_json::array({b.lo, b.hi, b.count}));
  out["n"] = n;
  out["bin_width"] = bin_width;
  return out;
}

// Lays HIST_BINS equal bins over the profits, with edges on multiples of the width so that zero
// never falls inside a bin. An empty list returns no bins and a width of 0.
Histogram histogram_of(const std::vector<std::int64_t>& profits) {
  Histogram h;
  if (profits.empty()) return h;
  const auto [lo_it, hi_it] = std::minmax_element(profits.begin(), profits.end());
  const std::int64_t lo = *lo_it, hi = *hi_it;
  const std::int64_t span = hi - lo;
  // Both divisions round up, first to cover the span and then to a multiple of HIST_BIN_UNIT.
  // Profits from -250 to 4000 span 4250, which gives 203, then 300.
  std::int64_t width = (span + HIST_BINS - 1) / HIST_BINS;
  width = (width + HIST_BIN_UNIT - 1) / HIST_BIN_UNIT * HIST_BIN_UNIT;
  // Equal profits have a span of 0 and would otherwise give a width of 0, which the divisions
  // below cannot take.
  width = std::max(width, HIST_BIN_UNIT);
  std::int64_t lower = common::floor_div(lo, width) * width;
  // Rounding the lower edge down can leave the top short of the largest profit. With -50 to 2050
  // the width is 100 and the bins run from -100 to 2000, so the width grows to 200 and they run
  // from -200 to 4000.
  while (lower + HIST_BINS * width < hi) {
    width += HIST_BIN_UNIT;
    lower = common::floor_div(lo, width) * width;
  }
  h.bins.resize(HIST_BINS);
  for (std::int64_t i = 0; i < HIST_BINS; ++i) {
    h.bins[static_cast<std::size_t>(i)] = {lower + i * width, lower + (i + 1) * width, 0};
  }
  for (std::int64_t v : profits) {
    // Bins exclude their upper edge, except that a profit exactly on the topmost edge is counted
    // in the last bin. With 0 to 2100 and width 100, the value 2100 would index bin 21 and is
    // moved to 20.
    const std::int64_t bin = std::min(common::floor_div(v - lower, width), HIST_BINS - 1);
    ++h.bins[static_cast<std::size_t>(bin)].count;
  }
  h.n = static_cast<std::int64_t>(profits.size());
  h.bin_width = width;
  h.least = lo;
  h.most = hi;
  return h;
}

Histogram profit_histogram(const ResultsDoc& doc, std::string_view mode) {
  std::vector<std::int64_t> profits;
  for (const DecidedRace& r : detail::decided_races(doc, mode)) profits.push_back(r.profit);
  return histogram_of(profits);
}

}  // namespace trv::screens::results_model
