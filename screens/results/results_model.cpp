/*
 * Turns a parsed results document into the figures and JSON of the results screen. The profit
 * series share one path: _races_in_mode picks the races, walk_decided drops layer-1 races and
 * refunded rows, _display_seq folds what is left into one record per race, and the curve, streak,
 * monthly and histogram code reads those records. Detail rows, badge counts and skip counts walk
 * the bets or the race ledgers instead, so their race sets differ from the profit figures.
 * overview_model gathers the figures for the document's own mode. The document is only read and
 * nothing is cached, so each figure walks the races again.
 */
#include "screens/results/results_model.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "common/numeric.hpp"
#include "engine/catalog/takeout.hpp"
#include "screens/shared/builder_core.hpp"
#include "screens/shared/rules_store.hpp"

namespace trv::screens::results_model {

using common::json;
using common::ordered_json;
using results_doc::NO_TEXT;
using results_doc::Race;
using results_doc::SettleStatus;
using results_doc::TextId;
using results_lines::check_status;
using results_lines::format_bp;
using results_lines::format_percent_ratio;
using results_lines::grouped;
using results_lines::is_layer1;
using results_lines::summarize_settlements;

namespace {

// An absent value becomes JSON null, so the key stays in the output and a missing number can be
// told from 0 and a missing text from "".
template <class T>
ordered_json opt_json(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

using common::member;
using common::to_ordered_json;
using common::truthy;

// Tests presence only: a key whose value is null still counts, unlike a test with truthy.
bool has_member(const json& obj, const char* key) { return obj.is_object() && obj.contains(key); }

// Holds for signed and unsigned JSON integers but not for 3.0 or true. Callers that need a signed
// value look at is_number_unsigned first, because a large unsigned one would wrap in the
// conversion.
bool whole_number(const json& value) { return value.is_number_integer(); }

// The mode's text id; NO_TEXT when no row of the document carries it.
TextId mode_id(const ResultsDoc& doc, std::string_view mode) { return doc.find_text(mode); }

// The NO_TEXT test is needed because a mode that is absent from the document also resolves to
// NO_TEXT; without it such a mode would match the rows that carry no mode at all.
bool bet_in_mode(const results_doc::Bet& b, TextId mode) { return mode != NO_TEXT && b.mode == mode; }
bool row_in_mode(const results_doc::Settlement& s, TextId mode) { return mode != NO_TEXT && s.mode == mode; }

// The race's bet row of the mode with this bet type and combination (the
// last such row), or null.
const results_doc::Bet* bet_for(const ResultsDoc& doc, const Race& race, TextId mode, std::int32_t bet_type,
                                TextId combo) {
  const results_doc::Bet* found = nullptr;
  for (std::uint32_t b = race.bets_begin; b < race.bets_end; ++b) {
    const results_doc::Bet& bet = doc.bets[b];
    if (bet_in_mode(bet, mode) && bet.bet_type == bet_type && bet.combo == combo) found = &bet;
  }
  return found;
}

// The equity order: by (day, start time, race id) when every race has a
// start time, else by race id.
bool time_order(std::vector<DecidedRace>& seq) {
  // An empty start time counts as missing, and one race without a time is enough to give up time
  // order for the whole sequence. An empty sequence counts as timed.
  const bool timed = std::all_of(seq.begin(), seq.end(), [](const DecidedRace& r) {
    return r.start_time.has_value() && !r.start_time->empty();
  });
  if (timed) {
    // Dereferencing start_time is valid only because of the check above. Times compare as text, so
    // they sort by clock only when written at equal width: "09:50" comes before "10:05", but
    // "9:50" would come after it. The race id settles equal times.
    std::stable_sort(seq.begin(), seq.end(), [](const DecidedRace& a, const DecidedRace& b) {
      return std::make_tuple(a.race_id.substr(0, 8), *a.start_time, a.race_id) <
             std::make_tuple(b.race_id.substr(0, 8), *b.start_time, b.race_id);
    });
  }
  // Without times the sequence stays as it came, so the race-id order rests on the document's
  // races already standing in that order.
  return timed;
}

std::string_view result_of(const ResultsDoc& doc, const Race& race) { return doc.text(race.ledger.result); }

std::pair<std::string, std::string> recovery_pair(const Summary& s) { return results_lines::format_recovery(s); }

ordered_json pair_json(const std::pair<std::string, std::string>& p) { return ordered_json::array({p.first, p.second}); }

// Nested objects are opened into dotted names, so {"population": {"oos": {"segment": 1}}} gives
// one entry named population.oos.segment. An empty object leaves no entry, while an empty array
// leaves one with an empty text. Objects inside an array are not opened but written as one piece
// of text.
void flatten_into(const json& value, const std::string& prefix, FlatHeader& out) {
  for (const auto& [key, item] : value.items()) {
    const std::string name = prefix + key;
    if (item.is_object()) {
      flatten_into(item, name + ".", out);
    } else if (item.is_array()) {
      std::string text;
      for (std::size_t i = 0; i < item.size(); ++i) {
        if (i > 0) text += ", ";
        text += wording::text_form(item[i]);
      }
      out.emplace_back(name, std::move(text));
    } else {
      out.emplace_back(name, wording::text_form(item));
    }
  }
}

}  // namespace

// --- Row helpers ---------------------------------------------------------------

std::string iso_date(std::string_view race_id) {
  // Reads the day from the first eight characters, so an id starting with 20240105 gives
  // 2024-01-05. Digits are checked but not the calendar. The "" for an unreadable id sorts before
  // any date, which decides the side such a race takes in sim_period_split.
  if (race_id.size() < 8) return "";
  for (char c : race_id.substr(0, 8)) {
    if (c < '0' || c > '9') return "";
  }
  return std::string(race_id.substr(0, 4)) + "-" + std::string(race_id.substr(4, 2)) + "-" +
         std::string(race_id.substr(6, 2));
}

// Cuts the combination into two-character pieces, so 010203 reads 01-02-03. With an odd length the
// last piece has one character.
std::string combo_display(std::string_view combo) {
  std::string out;
  for (std::size_t i = 0; i < combo.size(); i += 2) {
    if (i > 0) out += '-';
    out += combo.substr(i, 2);
  }
  return out;
}

std::string yen(std::optional<std::int64_t> value) {
  if (!value) return std::string(DASH);
  return grouped(*value) + "円";
}

// The constant counts tenths of a percent; a value of 25 would read 2.5%.
std::string self_vote_threshold_text() {
  return common::format_decimal(mpq_class(SELF_VOTE_T_PERCENT_X10, 10), 1) + "%";
}

// Ratio in basis points, rounded down, whereas format_percent_ratio rounds half up: 2 of 3 gives
// 6666. An absent or zero denominator gives no value, which the divergence judgment treats as too
// little data.
std::optional<std::int64_t> _bp(std::int64_t numer, std::optional<std::int64_t> denom) {
  if (!denom || *denom == 0) return std::nullopt;
  // The product is taken in 128 bits because numer × 10000 can exceed 64 bits for large sums.
  const __int128 scaled = static_cast<__int128>(numer) * 10000;
  __int128 q = scaled / *denom;
  // Integer division cuts toward zero, so an inexact negative quotient is lowered by one to round
  // down: -1 of 3 gives -3333 and then -3334.
  if ((scaled % *denom != 0) && ((scaled < 0) != (*denom < 0))) --q;
  return static_cast<std::int64_t>(q);
}

// Splits the comma-separated flags and drops empty pieces, so "a,,b" gives a and b. The words are
// views and not copies, so they must not outlive the document.
std::vector<std::string_view> _flags(const ResultsDoc& doc, const Race& race) {
  std::vector<std::string_view> words;
  std::string_view flags = doc.text(race.ledger.degrade_flags);
  while (true) {
    const std::size_t comma = flags.find(',');
    const std::string_view piece = flags.substr(0, comma);
    if (!piece.empty()) words.push_back(piece);
    // Leaving the loop here, after the last piece is stored, is essential: npos + 1 is 0, so
    // remove_prefix would cut nothing and the loop would not end.
    if (comma == std::string_view::npos) break;
    flags.remove_prefix(comma + 1);
  }
  return words;
}

// --- Decided races and bets -----------------------------------------------------

std::vector<std::uint32_t> _races_in_mode(const ResultsDoc& doc, std::string_view mode) {
  // A blank mode is refused here, so the functions that start from this list share that refusal.
  results_lines::require_mode(mode);
  const TextId mode_text = mode_id(doc, mode);
  std::vector<std::uint32_t> out;
  out.reserve(doc.races.size());
  for (std::uint32_t i = 0; i < doc.races.size(); ++i) {
    const TextId ledger_mode = doc.races[i].ledger.mode;
    // A race whose ledger names no mode belongs to every mode. For a mode unknown to the document
    // only such races remain. The result holds indices into doc.races, in document order.
    if (ledger_mode == NO_TEXT || ledger_mode == mode_text) out.push_back(i);
  }
  return out;
}

namespace {

// Calls `row` for every decided settlement row of the mode, race by race in
// ascending race id (layer-1 races and refunded rows left out), after the
// status check; then `race_done` with the race's index.
template <class Row, class RaceDone>
void walk_decided(const ResultsDoc& doc, std::string_view mode, Row&& row, RaceDone&& race_done) {
  const TextId mode_text = mode_id(doc, mode);
  for (std::uint32_t i : _races_in_mode(doc, mode)) {
    const Race& race = doc.races[i];
    // Leaving the race here skips its status check and its race_done call too, so a layer-1 race
    // is invisible to both callbacks.
    if (is_layer1(doc, race)) continue;
    for (std::uint32_t k = race.settle_begin; k < race.settle_end; ++k) {
      const results_doc::Settlement& s = doc.settlements[k];
      if (!row_in_mode(s, mode_text)) continue;
      // The check must come before the refund test: whatever is not refunded counts as decided, so
      // an unknown status would otherwise slip into the sums.
      check_status(doc, s, race);
      if (s.status != SettleStatus::refunded) row(i, race, s, mode_text);
    }
    // Called even when the race had no decided row, so the receiver has to tell an empty race
    // apart itself.
    race_done(i, race);
  }
}

}  // namespace

// Adds up one race at a time: the row callback fills rec, and the race callback completes it and
// stores it.
std::vector<DecidedRace> _display_seq(const ResultsDoc& doc, std::string_view mode) {
  std::vector<DecidedRace> seq;
  DecidedRace rec;
  bool decided = false;
  walk_decided(
      doc, mode,
      [&](std::uint32_t, const Race&, const results_doc::Settlement& s, TextId) {
        decided = true;
        rec.sum_stake += s.stake_yen;
        rec.sum_return += s.return_yen;
        if (s.status == SettleStatus::hit) ++rec.n_hit;
      },
      [&](std::uint32_t i, const Race& race) {
        // A race with only refunded rows or no rows gets no record, so it neither adds a flat
        // point to the curve nor lengthens or breaks a losing streak.
        if (decided) {
          rec.race = i;
          rec.race_id = doc.text(race.race_id);
          if (race.ledger.start_time != NO_TEXT) rec.start_time = doc.text(race.ledger.start_time);
          rec.profit = rec.sum_return - rec.sum_stake;
          seq.push_back(rec);
        }
        // The reset keeps sums from running on into the next race and keeps a race without a start
        // time from inheriting the one before it.
        rec = DecidedRace{};
        decided = false;
      });
  return seq;
}

// One row per settled bet rather than per race. The last field points into doc.bets and is null
// when no bet row matches the settlement, so callers must test it and must keep the document
// alive.
std::vector<DecidedBetRow> _decided_bet_rows(const ResultsDoc& doc, std::string_view mode) {
  std::vector<DecidedBetRow> rows;
  walk_decided(
      doc, mode,
      [&](std::uint32_t i, const Race& race, const results_doc::Settlement& s, TextId mode_text) {
        rows.push_back({i, s.bet_type, doc.text(s.combo), s.stake_yen, s.return_yen,
                        s.status == SettleStatus::hit ? 1 : 0, bet_for(doc, race, mode_text, s.bet_type, s.combo)});
      },
      [](std::uint32_t, const Race&) {});
  return rows;
}

// --- Series -----------------------------------------------------------------------

ordered_json points_json(const std::vector<EquityPoint>& points) {
  // A point is written as a bare triple of sequence number, running sum and date, such as [3, -50,
  // "2024-01-05"].
  ordered_json out = ordered_json::array();
  for (const EquityPoint& p : points) out.push_back(ordered_json::array({p.seq, p.cum, p.date}));
  return out;
}

// dd_at is null when the curve never fell below its earlier peak; max_drawdown is then 0.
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
  std::vector<DecidedRace> seq = _display_seq(doc, mode);
  Equity eq;
  // Sorting must come before the running sum, since both the drawdown and the shape of the curve
  // depend on the order. The label records which order was used.
  eq.order = time_order(seq) ? "time" : "race_id_fallback";
  // The peak starts at 0 and not at the first point, so a loss in the first race already counts as
  // drawdown. Profits of -100, +300 and -250 give sums -100, 200 and -50, drawdowns of 100 at
  // point 1 and then 250 at point 3, and a final value of -50.
  std::int64_t cum = 0, peak = 0, n = 0;
  eq.points.reserve(seq.size());
  for (const DecidedRace& r : seq) {
    ++n;
    cum += r.profit;
    peak = std::max(peak, cum);
    // The strict comparison keeps the earliest point when the same depth is reached again. dd_at
    // counts points from 1.
    if (peak - cum > eq.max_drawdown) {
      eq.max_drawdown = peak - cum;
      eq.dd_at = n;
    }
    eq.points.push_back({n, cum, iso_date(r.race_id)});
  }
  eq.final = cum;
  return eq;
}

// The streak counts races and not bets. A race with at least one hit ends it, even when its payout
// was below its stake. The sequence is sorted as for the equity curve, so the two agree on which
// races are neighbours.
std::int64_t max_losing_streak(const ResultsDoc& doc, std::string_view mode) {
  std::vector<DecidedRace> seq = _display_seq(doc, mode);
  time_order(seq);
  std::int64_t best = 0, run = 0;
  for (const DecidedRace& r : seq) {
    run = r.n_hit == 0 ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

// Thins a curve for drawing by cutting it into `width` slices and keeping the lowest and highest
// point of each, so peaks and dips survive. The result can hold up to twice `width` points, and
// the first and last points of the curve are not sure to be among them.
std::vector<EquityPoint> envelope(const std::vector<EquityPoint>& points, std::int64_t width) {
  if (width < 1) throw UIReject("UI_ENVELOPE_WIDTH", "間引き幅は1以上の整数です: " + std::to_string(width));
  const auto n = static_cast<std::int64_t>(points.size());
  if (n <= width) return points;
  std::vector<EquityPoint> kept;
  const auto keep = [&](std::size_t at) {
    if (kept.empty() || !(kept.back() == points[at])) kept.push_back(points[at]);
  };
  for (std::int64_t i = 0; i < width; ++i) {
    // Slice borders come from multiplying before dividing, which spreads the remainder: 10 points
    // in 4 slices give borders 0, 2, 5, 7 and 10. Each slice starts where the one before ended, so
    // no point is skipped or used twice.
    const auto from = static_cast<std::size_t>(static_cast<__int128>(i) * n / width);
    const auto to = static_cast<std::size_t>(static_cast<__int128>(i + 1) * n / width);
    if (from >= to) continue;
    std::size_t lo = from, hi = from;
    for (std::size_t k = from + 1; k < to; ++k) {
      if (points[k].cum < points[lo].cum) lo = k;
      if (points[k].cum > points[hi].cum) hi = k;
    }
    // In a flat slice the strict comparisons leave lo and hi on its first point, so one point is
    // kept.
    if (lo == hi || points[lo].cum == points[hi].cum) {
      keep(std::min(lo, hi));
    } else {
      // The earlier of the two goes first whichever is the low one. This keeps seq ascending,
      // which the search in envelope_dd depends on.
      keep(std::min(lo, hi));
      keep(std::max(lo, hi));
    }
  }
  return kept;
}

// Thins the curve and returns the place of the maximum drawdown within the thinned points, putting
// the point back if thinning dropped it. The place is empty when dd_at is null, not a whole number
// or outside 1 to the number of points.
std::pair<std::vector<EquityPoint>, std::optional<std::size_t>> envelope_dd(const std::vector<EquityPoint>& points,
                                                                            std::int64_t width, const json& dd_at) {
  std::vector<EquityPoint> thinned = envelope(points, width);
  // An unsigned value is compared with the size before it is made signed, so a huge number is
  // turned away rather than wrapped.
  if (!whole_number(dd_at) || (dd_at.is_number_unsigned() && dd_at.get<std::uint64_t>() > points.size())) {
    return {std::move(thinned), std::nullopt};
  }
  const std::int64_t at = dd_at.get<std::int64_t>();
  if (at < 1 || at > static_cast<std::int64_t>(points.size())) return {std::move(thinned), std::nullopt};
  for (std::size_t i = 0; i < thinned.size(); ++i) {
    if (thinned[i].seq == at) return {std::move(thinned), i};
  }
  const auto place = std::find_if(thinned.begin(), thinned.end(), [&](const EquityPoint& p) { return p.seq > at; });
  // The place must be taken as a number before the insertion, which invalidates the iterator.
  const std::size_t index = static_cast<std::size_t>(place - thinned.begin());
  // Relies on the numbering of equity_curve, where the point with seq n sits at index n - 1. A
  // list already cut or numbered otherwise would yield the wrong point here.
  thinned.insert(place, points[static_cast<std::size_t>(at - 1)]);
  return {std::move(thinned), index};
}

// Groups races by the first six characters of the id, year and month. The map returns the months
// in ascending order whatever the order of the races, so no time sort is needed. A month without a
// decided race has no row, not a row of 0.
std::vector<MonthlyRow> monthly_profit(const ResultsDoc& doc, std::string_view mode) {
  std::map<std::string, MonthlyRow> months;
  for (const DecidedRace& r : _display_seq(doc, mode)) {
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

Histogram histogram_of(const std::vector<std::int64_t>& profits) {
  Histogram h;
  // No profits give a histogram without bins, which also keeps minmax_element from being
  // dereferenced on an empty range.
  if (profits.empty()) return h;
  const auto [lo_it, hi_it] = std::minmax_element(profits.begin(), profits.end());
  const std::int64_t lo = *lo_it, hi = *hi_it;
  const std::int64_t span = hi - lo;
  // The width is the span divided by the number of bins, rounded up, and then raised to a multiple
  // of HIST_BIN_UNIT. With 10 bins and a unit of 100, profits from -250 to 1000 span 1250, which
  // gives 125 and then 200.
  std::int64_t width = (span + HIST_BINS - 1) / HIST_BINS;
  width = (width + HIST_BIN_UNIT - 1) / HIST_BIN_UNIT * HIST_BIN_UNIT;
  // When all profits are equal the span is 0, and this minimum prevents a division by zero below.
  width = std::max(width, HIST_BIN_UNIT);
  // Starting at a multiple of the width puts a bin edge on 0 when the bins reach it, so losses and
  // gains do not share a bin. It must round down for negative values: -250 with width 200 starts
  // at -400, not -200.
  std::int64_t lower = common::floor_div(lo, width) * width;
  // Moving the start down can leave the highest profit beyond the last bin. With 10 bins and a
  // unit of 100, profits from -50 to 950 give width 100 and bins from -100 to 900, so the width
  // grows to 200 and the start moves to -200. The start must be recomputed for each width.
  while (lower + HIST_BINS * width < hi) {
    width += HIST_BIN_UNIT;
    lower = common::floor_div(lo, width) * width;
  }
  h.bins.resize(HIST_BINS);
  for (std::int64_t i = 0; i < HIST_BINS; ++i) {
    h.bins[static_cast<std::size_t>(i)] = {lower + i * width, lower + (i + 1) * width, 0};
  }
  for (std::int64_t v : profits) {
    // Bins include their lower edge and exclude the upper one, except that a profit exactly on the
    // topmost edge is put in the last bin.
    const std::int64_t bin = std::min(common::floor_div(v - lower, width), HIST_BINS - 1);
    ++h.bins[static_cast<std::size_t>(bin)].count;
  }
  h.n = static_cast<std::int64_t>(profits.size());
  h.bin_width = width;
  return h;
}

// Counts profit per race, not per bet. The order of the races has no effect here, so they are not
// sorted.
Histogram profit_histogram(const ResultsDoc& doc, std::string_view mode) {
  std::vector<std::int64_t> profits;
  for (const DecidedRace& r : _display_seq(doc, mode)) profits.push_back(r.profit);
  return histogram_of(profits);
}

// --- Detail rows ---------------------------------------------------------------------

bool self_vote_badge(std::int64_t stake_yen, std::optional<std::int64_t> votes_x100) {
  // The votes stand for 100 yen each, so a stake above votes_x100 is more than 1% of the money on
  // the combination. With 5000 votes a stake of 5000 is exactly 1% and gets no badge, while 5100
  // does. The limit is built into this comparison and does not come from SELF_VOTE_T_PERCENT_X10,
  // so a change to either calls for a look at the other.
  return votes_x100 && *votes_x100 > 0 && stake_yen > *votes_x100;
}

std::optional<SelfVote> _self_vote(const ResultsDoc& doc, const Race& race, std::int32_t bet_type,
                                   std::string_view combo, std::int64_t stake_yen) {
  // No value at all means that the document has no votes or that none are listed for this
  // combination. A listed entry with null or zero votes still gives a value, with a dash as its
  // ratio and no badge.
  if (!doc.has_votes) return std::nullopt;
  const results_doc::Vote* entry = nullptr;
  for (std::uint32_t v = race.votes_begin; v < race.votes_end; ++v) {
    const results_doc::Vote& vote = doc.votes[v];
    if (vote.bet_type == bet_type && doc.text(vote.combo) == combo) entry = &vote;
  }
  if (entry == nullptr) return std::nullopt;
  SelfVote sv;
  // Votes are multiplied by 100 to reach yen before the stake is divided by them: a stake of 5100
  // on 5000 votes is 5100 of 500000, or 1.02%.
  sv.ratio_str = entry->votes_x100 && *entry->votes_x100 != 0
                     ? format_percent_ratio(stake_yen, *entry->votes_x100 * 100)
                     : std::string(DASH);
  sv.badge = self_vote_badge(stake_yen, entry->votes_x100);
  const results_doc::Pool* pool = nullptr;
  for (std::uint32_t p = race.pools_begin; p < race.pools_end; ++p) {
    if (doc.pools[p].bet_type == bet_type) pool = &doc.pools[p];
  }
  // The pool covers the whole bet type, less its refunded votes, and is shown in yen: 120000 votes
  // with 20000 refunded give 10000000 yen. An absent refund count is taken as 0, but an absent
  // total gives the dash.
  sv.pool_str = pool != nullptr && pool->total_votes_x100
                    ? yen((*pool->total_votes_x100 - pool->refund_votes_x100.value_or(0)) * 100)
                    : std::string(DASH);
  return sv;
}

// Bet rows and skip rows write the same keys, with null where a field does not apply, so a reader
// can treat both alike.
ordered_json DetailRow::to_json() const {
  ordered_json out = ordered_json::object();
  out["kind"] = kind;
  out["race_id"] = race_id;
  out["date"] = date;
  out["bet_type"] = opt_json(bet_type);
  out["combo_disp"] = opt_json(combo_disp);
  out["bet_priority"] = opt_json(bet_priority);
  out["stake_yen"] = opt_json(stake_yen);
  out["settle_status"] = opt_json(settle_status);
  out["return_yen"] = opt_json(return_yen);
  out["odds_used_x10"] = opt_json(odds_used_x10);
  out["degrade_flags"] = opt_json(degrade_flags);
  if (self_vote) {
    out["self_vote"] = {{"ratio_str", self_vote->ratio_str}, {"badge", self_vote->badge},
                        {"pool_str", self_vote->pool_str}};
  } else {
    out["self_vote"] = nullptr;
  }
  out["result"] = opt_json(result);
  out["no_candidates_stage"] = opt_json(no_candidates_stage);
  return out;
}

// Gives one row per bet and a single skip row for a race without bets in the mode. Unlike the
// profit series it keeps layer-1 races and refunded bets, so adding up these rows need not give
// the summary's totals.
std::vector<DetailRow> detail_rows(const ResultsDoc& doc, std::string_view mode) {
  const TextId mode_text = mode_id(doc, mode);
  std::vector<DetailRow> rows;
  std::vector<const results_doc::Bet*> bets;
  for (std::uint32_t i : _races_in_mode(doc, mode)) {
    const Race& race = doc.races[i];
    const std::optional<std::string> ledger_flags =
        race.ledger.degrade_flags == NO_TEXT ? std::nullopt : std::optional(doc.text(race.ledger.degrade_flags));
    // The list is reused from race to race, so it must be emptied or the bets of the previous race
    // would appear again.
    bets.clear();
    for (std::uint32_t b = race.bets_begin; b < race.bets_end; ++b) {
      if (bet_in_mode(doc.bets[b], mode_text)) bets.push_back(&doc.bets[b]);
    }
    if (bets.empty()) {
      DetailRow row;
      row.kind = ROW_KIND_SKIP;
      row.race_id = doc.text(race.race_id);
      row.date = iso_date(row.race_id);
      row.degrade_flags = ledger_flags;
      if (race.ledger.result != NO_TEXT) row.result = doc.text(race.ledger.result);
      // The stage is shown only when the ledger holds it as text; in the other cases the field
      // stays null.
      if (race.ledger.stage_key == results_doc::StageKey::text) row.no_candidates_stage = doc.text(race.ledger.stage);
      rows.push_back(std::move(row));
      continue;
    }
    // A bet without a priority sorts as 0, and equal priorities keep their document order because
    // the sort is stable.
    std::stable_sort(bets.begin(), bets.end(), [](const results_doc::Bet* a, const results_doc::Bet* b) {
      return a->bet_priority.value_or(0) < b->bet_priority.value_or(0);
    });
    for (const results_doc::Bet* bet : bets) {
      // Finds the settlement by bet type and combination, the last match winning as in bet_for. If
      // none matches, status and return stay null, which marks the bet as unsettled rather than
      // lost.
      const results_doc::Settlement* settled = nullptr;
      for (std::uint32_t k = race.settle_begin; k < race.settle_end; ++k) {
        const results_doc::Settlement& s = doc.settlements[k];
        if (row_in_mode(s, mode_text) && s.bet_type == bet->bet_type && s.combo == bet->combo) settled = &s;
      }
      DetailRow row;
      row.kind = ROW_KIND_BET;
      row.race_id = doc.text(race.race_id);
      row.date = iso_date(row.race_id);
      row.bet_type = bet->bet_type;
      row.combo_disp = combo_display(doc.text(bet->combo));
      row.bet_priority = bet->bet_priority;
      row.stake_yen = bet->stake_yen;
      if (settled != nullptr) {
        row.settle_status = doc.text(settled->status_text);
        row.return_yen = settled->return_yen;
      }
      row.odds_used_x10 = bet->odds_used_x10;
      // Flags of the race take precedence over those of the bet. An empty race text does not hide
      // the bet's own flags, and when neither has any the field stays null.
      if (ledger_flags && !ledger_flags->empty()) {
        row.degrade_flags = ledger_flags;
      } else if (bet->degrade_flags != NO_TEXT) {
        row.degrade_flags = doc.text(bet->degrade_flags);
      }
      row.self_vote = _self_vote(doc, race, bet->bet_type, doc.text(bet->combo), bet->stake_yen.value_or(0));
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

// Pages count from 1 and a number out of range is moved to the nearest page, so no request fails.
// With a page size of 50, 120 rows make 3 pages, and page 9 gives the last 20 rows. No rows still
// count as one empty page.
std::pair<std::vector<DetailRow>, std::int64_t> page(const std::vector<DetailRow>& rows, std::int64_t page_no) {
  const auto n = static_cast<std::int64_t>(rows.size());
  const std::int64_t total = std::max<std::int64_t>(1, (n + PAGE_SIZE - 1) / PAGE_SIZE);
  const std::int64_t at = std::clamp<std::int64_t>(page_no, 1, total);
  const std::int64_t from = (at - 1) * PAGE_SIZE;
  const std::int64_t to = std::min(n, from + PAGE_SIZE);
  return {std::vector<DetailRow>(rows.begin() + from, rows.begin() + std::max(from, to)), total};
}

FlatHeader _flatten_header(const json& header) {
  FlatHeader out;
  if (header.is_object()) flatten_into(header, "", out);
  return out;
}

// Compares two headers by their flattened texts, keyed by dotted name. A key found in one header
// only has no value on the other side, so an added or removed key is reported too. The map puts
// the changes in order of name.
std::vector<HeaderChange> header_diff(const json& header, const json& prev_header) {
  std::map<std::string, std::pair<std::optional<std::string>, std::optional<std::string>>> keys;
  for (auto& [k, v] : _flatten_header(prev_header)) keys[k].first = v;
  for (auto& [k, v] : _flatten_header(header)) keys[k].second = v;
  std::vector<HeaderChange> out;
  for (auto& [k, sides] : keys) {
    if (sides.first != sides.second) out.push_back({k, sides.first, sides.second});
  }
  return out;
}

// --- Counts of the summary tab ------------------------------------------------------------

std::vector<std::pair<std::string, std::int64_t>> _skip_breakdown(const ResultsDoc& doc, std::string_view mode) {
  // Counts races by ledger result, leaving out those that placed bets. A vector is used so that
  // results keep the order in which they first appear. A race without a result is counted under
  // the word None.
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (std::uint32_t i : _races_in_mode(doc, mode)) {
    const Race& race = doc.races[i];
    const std::string result = race.ledger.result == NO_TEXT ? "None" : doc.text(race.ledger.result);
    if (result == "bets") continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == result; });
    if (it == out.end()) {
      out.emplace_back(result, 1);
    } else {
      ++it->second;
    }
  }
  return out;
}

// Divides skipped races between those the rule passed over and those lost to missing data. Results
// outside SKIP_RESULTS count on neither side, so the two numbers need not add up to the total of
// _skip_breakdown.
SkipSplit _skip_split(const ResultsDoc& doc, std::string_view mode) {
  SkipSplit split;
  for (std::uint32_t i : _races_in_mode(doc, mode)) {
    const Race& race = doc.races[i];
    const std::string_view result = result_of(doc, race);
    if (race.ledger.result == NO_TEXT ||
        std::find(SKIP_RESULTS.begin(), SKIP_RESULTS.end(), result) == SKIP_RESULTS.end()) {
      continue;
    }
    const bool odds_failed = race.ledger.odds_status_end > race.ledger.odds_status_begin;
    // All four conditions must hold to blame the data: no candidates, a stage given as text, at
    // least one odds status entry, and a stage other than "filter". A no_candidates race stopped
    // at "filter" therefore counts for the rule even when it has odds status entries.
    const bool data = result == "no_candidates" && race.ledger.stage_key == results_doc::StageKey::text &&
                      odds_failed && doc.text(race.ledger.stage) != "filter";
    ++(data ? split.data : split.rule);
  }
  return split;
}

// Adds the counts of the matching status entries, not the number of races, so one race can
// contribute more than 1.
std::int64_t _cancel_post(const ResultsDoc& doc, std::string_view mode) {
  std::int64_t sum = 0;
  for (std::uint32_t i : _races_in_mode(doc, mode)) {
    const results_doc::Ledger& l = doc.races[i].ledger;
    for (std::uint32_t k = l.odds_status_begin; k < l.odds_status_end; ++k) {
      if (doc.text(doc.odds_status[k].key) == "cancel_post") sum += doc.odds_status[k].count;
    }
  }
  return sum;
}

std::int64_t _zero_filled(const ResultsDoc& doc, std::string_view mode) {
  std::int64_t sum = 0;
  for (std::uint32_t i : _races_in_mode(doc, mode)) sum += doc.races[i].ledger.zero_filled_count;
  return sum;
}

// The position in sums is tied to the position in CUT_KEYS. Reordering or extending either one
// means changing the other, or the counts appear under the wrong key.
std::vector<std::pair<std::string_view, std::int64_t>> _cut_breakdown(const ResultsDoc& doc, std::string_view mode) {
  std::array<std::int64_t, 4> sums{};
  for (std::uint32_t i : _races_in_mode(doc, mode)) {
    const results_doc::Ledger& l = doc.races[i].ledger;
    sums[0] += l.dropped_by_U;
    sums[1] += l.dropped_by_budget;
    sums[2] += l.short_picks;
    sums[3] += l.short_partners;
  }
  std::vector<std::pair<std::string_view, std::int64_t>> out;
  for (std::size_t k = 0; k < CUT_KEYS.size(); ++k) out.emplace_back(CUT_KEYS[k], sums[k]);
  return out;
}

// No value means that there is no usable gate report; 0 means that a report exists but holds no
// list of warnings or an empty one.
std::optional<std::int64_t> _gate_warning_count(const ResultsDoc& doc) {
  if (!doc.has_gate_report || !truthy(doc.gate_report)) return std::nullopt;
  const json& warnings = member(doc.gate_report, "warnings");
  return warnings.is_array() ? static_cast<std::int64_t>(warnings.size()) : 0;
}

// Without vote data there is no value, which differs from 0 badges. The count goes by placed bets,
// so a refunded bet can be in it, while layer-1 races are left out.
std::optional<std::int64_t> _badge_count(const ResultsDoc& doc, std::string_view mode) {
  if (!doc.has_votes) return std::nullopt;
  const TextId mode_text = mode_id(doc, mode);
  std::int64_t n = 0;
  for (std::uint32_t i : _races_in_mode(doc, mode)) {
    const Race& race = doc.races[i];
    if (is_layer1(doc, race)) continue;
    for (std::uint32_t b = race.bets_begin; b < race.bets_end; ++b) {
      const results_doc::Bet& bet = doc.bets[b];
      if (!bet_in_mode(bet, mode_text)) continue;
      const auto sv = _self_vote(doc, race, bet.bet_type, doc.text(bet.combo), bet.stake_yen.value_or(0));
      if (sv && sv->badge) ++n;
    }
  }
  return n;
}

// Returns the warm-up note only when the header says with a real boolean that a warm-up was
// applied and gives the excluded races as a whole number. A hold-out segment in the header
// suppresses it, even one whose value is null.
std::optional<std::string> _warmup_note(const json& header) {
  const json& population = member(header, "population");
  if (!population.is_object()) return std::nullopt;
  const json& applied = member(population, "warmup_applied");
  if (!applied.is_boolean() || !applied.get<bool>()) return std::nullopt;
  if (has_member(member(population, "oos"), "segment")) return std::nullopt;
  const json& excluded = member(population, "excluded_races");
  if (!whole_number(excluded) || (!excluded.is_number_unsigned() && excluded.get<std::int64_t>() <= 0)) {
    return std::nullopt;
  }
  // grouped takes a signed 64-bit number, so a larger unsigned count is written without digit
  // grouping instead of wrapping to a negative one.
  const std::string count = excluded.is_number_unsigned() && excluded.get<std::uint64_t>() > INT64_MAX
                                ? std::to_string(excluded.get<std::uint64_t>())
                                : grouped(excluded.get<std::int64_t>());
  return wording::fill(wording::POPULATION_WARMUP_NOTE_FMT,
                       {{"months", wording::text_form(member(population, "warmup_months"))}, {"n", count}});
}

// --- Hold-out split -------------------------------------------------------------------------

ordered_json Divergence::to_json() const {
  ordered_json out = ordered_json::object();
  out["code"] = code;
  out["message"] = message;
  out["mask_values"] = mask_values;
  return out;
}

// Compares the recovery rates of the two periods. The test for too little data comes first because
// the subtraction below needs both rates, and a period without decided stake has none. The minimum
// applies to the later period's decided bets only.
Divergence _divergence_from_summaries(const Summary& in, const Summary& out) {
  const auto in_bp = _bp(in.sum_return_decided, in.sum_stake_decided);
  const auto out_bp = _bp(out.sum_return_decided, out.sum_stake_decided);
  if (out.n_decided < OOS_MIN_OUT_DECIDED || !in_bp || !out_bp) {
    return {"insufficient", "シミュレーション期間の標本が少なく判定できません（n=" + std::to_string(out.n_decided) + "）", {}};
  }
  // The test is one-sided: a later period that does better than the analysis period is never
  // reported. Rates of 9500 and 7000 basis points differ by 2500, that is 25 points. The two rate
  // texts are returned beside the message, exactly as they appear in it.
  if (*in_bp - *out_bp >= OOS_DIVERGENCE_PT_BP) {
    const std::string in_text = format_bp(in_bp), out_text = format_bp(out_bp);
    return {"divergence",
            "分析期間とシミュレーション期間の乖離が大きく、過剰適合（分析期間への合わせ込み）の可能性があります（分析期間 " +
                in_text + " n=" + std::to_string(in.n_decided) + "／シミュレーション期間 " + out_text +
                " n=" + std::to_string(out.n_decided) + "）",
            {in_text, out_text}};
  }
  return {"consistent", "大きな乖離は見られません（将来の成績を保証しません）", {}};
}

// Each document is summed under its own mode, so the two modes may differ.
Divergence divergence_judgment(const ResultsDoc& in_doc, const ResultsDoc& out_doc) {
  return _divergence_from_summaries(summarize_settlements(in_doc, in_doc.mode()),
                                    summarize_settlements(out_doc, out_doc.mode()));
}

// Decides whether overview_model splits this one document at a boundary date. A header with a
// segment key is left out, even when the other two fields are filled.
bool is_sim_period_note(const json& oos) {
  return oos.is_object() && !oos.contains("segment") && truthy(member(oos, "exclude")) &&
         truthy(member(oos, "boundary_date"));
}

std::pair<Summary, Summary> sim_period_split(const ResultsDoc& doc, std::string_view mode,
                                             std::string_view boundary_date) {
  // The sides are worked out once and the two summaries use opposite tests on them, so each race
  // falls in exactly one period.
  std::vector<char> before(doc.races.size());
  for (std::size_t i = 0; i < doc.races.size(); ++i) {
    // ISO dates compare correctly as text. A race on the boundary date belongs to the later
    // period, and one with an unreadable date falls in the earlier one, since "" sorts before any
    // boundary that is not empty.
    before[i] = iso_date(doc.text(doc.races[i].race_id)) < boundary_date;
  }
  return {summarize_settlements(doc, mode, results_lines::LAYER_ASOF, [&](std::size_t i) { return before[i] != 0; }),
          summarize_settlements(doc, mode, results_lines::LAYER_ASOF, [&](std::size_t i) { return before[i] == 0; })};
}

ordered_json SimPeriod::to_json() const {
  ordered_json out = ordered_json::object();
  out["boundary_index"] = boundary_index;
  out["boundary_date"] = boundary_date;
  out["exclude"] = to_ordered_json(exclude);
  out["recovery_in"] = {{"main", recovery_in.first}, {"ref", recovery_in.second}};
  out["recovery_out"] = {{"main", recovery_out.first}, {"ref", recovery_out.second}};
  out["n_in"] = n_in;
  out["n_out"] = n_out;
  out["in_races"] = to_ordered_json(in_races);
  out["out_races"] = to_ordered_json(out_races);
  out["basis"] = to_ordered_json(basis);
  out["divergence"] = divergence.to_json();
  return out;
}

SimPeriod sim_period_model(const ResultsDoc& doc, std::string_view mode, const json& oos) {
  SimPeriod sp;
  const json& boundary = member(oos, "boundary_date");
  sp.boundary_date = boundary.is_null() ? "" : wording::text_form(boundary);
  // Counts decided races and not bets, so in a curve sorted by day the points up to boundary_index
  // lie before the boundary. n_in and n_out below count decided bets instead.
  for (const DecidedRace& r : _display_seq(doc, mode)) {
    if (iso_date(r.race_id) < sp.boundary_date) ++sp.boundary_index;
  }
  const auto [in, out] = sim_period_split(doc, mode, sp.boundary_date);
  // The exclude, race count and basis fields are copied from the header as they stand, while the
  // recovery rates and bet counts are computed from the rows.
  sp.exclude = member(oos, "exclude");
  sp.recovery_in = recovery_pair(in);
  sp.recovery_out = recovery_pair(out);
  sp.n_in = in.n_decided;
  sp.n_out = out.n_decided;
  sp.in_races = member(oos, "in_races");
  sp.out_races = member(oos, "out_races");
  sp.basis = member(oos, "basis");
  sp.divergence = _divergence_from_summaries(in, out);
  return sp;
}

// --- Takeout reference and overview ------------------------------------------------------------

ordered_json Takeout::to_json() const {
  ordered_json out = ordered_json::object();
  out["available"] = available;
  out["reason"] = opt_json(reason);
  out["text"] = opt_json(text);
  out["rate_bp_from"] = opt_json(rate_bp_from);
  out["rate_bp_to"] = opt_json(rate_bp_to);
  out["uniform"] = uniform;
  out["version_mismatch"] = version_mismatch;
  return out;
}

// Looks up the theoretical takeout for the header's bet type at both ends of its period. When
// something is missing it returns a reason code instead of a text.
Takeout takeout_reference(const json& header) {
  Takeout t;
  const json& stored_version = member(header, "takeout_table_version");
  // Set before the early returns, so a mismatch is reported even when no rate can be given. A
  // missing version or one that is not text is compared as "".
  t.version_mismatch = (stored_version.is_string() ? stored_version.get<std::string>() : std::string()) !=
                       engine::takeout::version();
  const json& bet_type = member(header, "bet_type");
  if (!truthy(bet_type)) {
    t.reason = "no_bet_type";
    return t;
  }
  const json& period = member(header, "period");
  const bool has_period = period.is_array() && period.size() >= 2 && truthy(period[0]) && truthy(period[1]) &&
                          period[0].is_string() && period[1].is_string();
  if (!has_period) {
    t.reason = "no_period";
    return t;
  }
  const std::string name = wording::text_form(bet_type);
  std::int64_t pay_from = 0, pay_to = 0;
  try {
    pay_from = engine::takeout::rate_for(period[0].get<std::string>(), name);
    pay_to = engine::takeout::rate_for(period[1].get<std::string>(), name);
  } catch (const engine::takeout::TakeoutError& e) {
    // Only a gap in the rate table becomes a reason for the screen; other errors from the lookup
    // are passed on to the caller.
    if (e.identifier() != "TAKEOUT_NO_RATE") throw;
    t.reason = "rate_not_covered";
    return t;
  }
  t.available = true;
  // The table gives the share paid back, and the takeout is the rest of 10000: a rate of 8000
  // gives 2000, shown as 20.00% takeout beside a reference recovery of 80.00%.
  t.rate_bp_from = 10000 - pay_from;
  t.rate_bp_to = 10000 - pay_to;
  // Compares the first and last day only, so uniform says nothing about rates in between.
  t.uniform = *t.rate_bp_from == *t.rate_bp_to;
  std::string text = "この期間・この券種（" + name + "）の理論的な控除率は";
  if (t.uniform) {
    text += " " + format_bp(t.rate_bp_from) + "（回収率の理論参照値＝" + format_bp(pay_from) + "）。実測回収率の補正には使いません。";
  } else {
    text += "期間内に改定されています＝開始時 " + format_bp(t.rate_bp_from) + " → 終了時 " + format_bp(t.rate_bp_to) +
            "（回収率の理論参照値＝開始時 " + format_bp(pay_from) + " → 終了時 " + format_bp(pay_to) +
            "）。実測回収率の補正には使いません。";
  }
  if (t.version_mismatch) text += wording::TAKEOUT_VERSION_MISMATCH_NOTE;
  t.text = std::move(text);
  return t;
}

std::string takeout_line(const Takeout& t) {
  const std::string head = std::string(wording::TAKEOUT_HEADING) + "： ";
  if (t.available) return head + t.text.value_or("");
  const std::string reason = t.reason.value_or("");
  // A reason code without a wording is shown as it is, so a new code still leaves a visible trace.
  return head + std::string(DASH) + "（" + std::string(wording::TAKEOUT_REASON_TEXT.find(reason).value_or(reason)) +
         "）";
}

// Collects the odds sources of the decided bets; the set removes repeats and fixes their order.
// Settlements without a matching bet and empty sources are passed over, and if nothing remains the
// dash is shown.
std::string _odds_condition_text(const ResultsDoc& doc, std::string_view mode) {
  std::set<std::string> provenances;
  for (const DecidedBetRow& row : _decided_bet_rows(doc, mode)) {
    if (row.bet == nullptr) continue;
    const std::string& p = doc.text(row.bet->odds_provenance);
    if (!p.empty()) provenances.insert(p);
  }
  const std::string head = std::string(wording::TS_OFF_ODDS_FIXED) + "／オッズ出所 ";
  if (provenances.empty()) return head + std::string(DASH);
  // The explanation for rules without odds applies only when "none" is the sole source; mixed with
  // others it is simply listed among them.
  if (provenances.size() == 1 && *provenances.begin() == "none") return head + "none（オッズ不使用のルール）";
  std::string joined;
  for (const std::string& p : provenances) joined += (joined.empty() ? "" : "・") + p;
  return head + joined;
}

// Every figure uses the mode of the document, and a blank one is refused by the first summary. The
// previous run and the rule may be absent: a null prev gives a null header_diff, which differs
// from the empty list of two equal headers, and a null rule_doc gives null for trial_count and the
// bet type.
ordered_json overview_model(const ResultsDoc& doc, const ResultsDoc* prev, const json& rule_doc) {
  const std::string mode = doc.mode();
  const Summary summary = summarize_settlements(doc, mode);
  ordered_json out = ordered_json::object();
  out["mode"] = to_ordered_json(member(doc.header, "mode"));
  out["judgment"] = pair_json(results_lines::judgment_line(doc.confidence));
  out["summary"] = summary.to_json();
  // Layer-1 races are left out of the main summary's figures and get their own one, or null when
  // there are none.
  out["layer1_summary"] =
      summary.n_layer1_races > 0 ? summarize_settlements(doc, mode, results_lines::LAYER_LAYER1).to_json() : nullptr;
  out["recovery"] = pair_json(recovery_pair(summary));
  out["hit_rate_bets"] = format_percent_ratio(summary.n_hit, summary.n_decided);
  out["hit_rate_races"] = format_percent_ratio(summary.n_hit_races, summary.n_races_with_decided);
  out["profit"] = summary.profit_decided;
  out["streak"] = max_losing_streak(doc, mode);
  ordered_json skips = ordered_json::object();
  for (const auto& [result, n] : _skip_breakdown(doc, mode)) skips[result] = n;
  out["skip_breakdown"] = skips;
  const SkipSplit split = _skip_split(doc, mode);
  out["skip_split"] = {{"rule", split.rule}, {"data", split.data}};
  out["cancel_post"] = _cancel_post(doc, mode);
  out["zero_filled"] = _zero_filled(doc, mode);
  ordered_json cuts = ordered_json::object();
  for (const auto& [key, n] : _cut_breakdown(doc, mode)) cuts[std::string(key)] = n;
  out["cuts"] = cuts;
  out["gate_warning_count"] = opt_json(_gate_warning_count(doc));
  out["self_vote_badge_count"] = opt_json(_badge_count(doc, mode));
  out["refund"] = {{"count", summary.n_refunded}, {"amount", summary.sum_stake_refunded}};
  out["layers"] = {{"n_layer1", summary.n_layer1_races}, {"n_layer2", summary.n_layer2_races}};
  const json& oos = member(member(doc.header, "population"), "oos");
  // Tests for the key and not for its value, and then copies the header's hold-out data unchanged.
  out["oos"] = has_member(member(doc.header, "population"), "oos") ? to_ordered_json(oos) : ordered_json(nullptr);
  out["oos_status"] = nullptr;
  out["sim_period"] = is_sim_period_note(oos) ? sim_period_model(doc, mode, oos).to_json() : ordered_json(nullptr);
  out["monthly"] = monthly_json(monthly_profit(doc, mode));
  out["trial_count"] = rule_doc.is_null() ? ordered_json(nullptr) : ordered_json(rules_store::trial_run_count(member(rule_doc, "trial_ledger")));
  const auto period = doc.period();
  ordered_json conditions = ordered_json::object();
  // Without a period the text is the bare wave dash, so the field remains a string.
  conditions["period"] = period ? period->first + "〜" + period->last : std::string("〜");
  conditions["n_races"] = to_ordered_json(member(doc.header, "n_races"));
  conditions["bet_type"] =
      rule_doc.is_null() ? ordered_json(nullptr) : to_ordered_json(member(member(member(rule_doc, "elements"), "construction"), "bet_type"));
  conditions["odds"] = _odds_condition_text(doc, mode);
  out["conditions"] = conditions;
  out["takeout"] = takeout_reference(doc.header).to_json();
  ordered_json flat = ordered_json::array();
  for (const auto& [key, text] : _flatten_header(doc.header)) flat.push_back(ordered_json::array({key, text}));
  out["header"] = flat;
  if (prev != nullptr) {
    ordered_json diff = ordered_json::array();
    for (const HeaderChange& c : header_diff(doc.header, prev->header)) {
      diff.push_back(ordered_json::array({c.key, opt_json(c.before), opt_json(c.after)}));
    }
    out["header_diff"] = diff;
  } else {
    out["header_diff"] = nullptr;
  }
  return out;
}

}  // namespace trv::screens::results_model
