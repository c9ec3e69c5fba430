/*
 * Groups the decided bets of one mode into the cells of one axis and sums races, hits, stakes and
 * returns per cell. axes_table drives it: it rejects an unknown axis, asks axis_gate whether the
 * document holds the material, then turns rows into buckets through axis_key and finds the cell by
 * the bucket's key. Axes with a fixed grid are filled up with empty cells before the final sort.
 * The composition functions share the code and distance bucketing and add colour positions to the
 * cross key. Cells keep views of race ids, so the document must outlive them.
 */
#include "screens/results/results_axes.hpp"

#include <algorithm>
#include <unordered_map>

#include "common/numeric.hpp"
#include "common/text.hpp"
#include "screens/results/results_lines.hpp"
#include "screens/results/results_rows.hpp"
#include "screens/shared/builder_core.hpp"
#include "screens/shared/wording.hpp"

namespace trv::screens::results_model {

using common::json;
using common::ordered_json;
using results_doc::AxisState;
using results_doc::AxisValue;
using results_doc::NO_TEXT;

namespace {

// A function-local static, so the reference stays valid for as long as an AxisContext holds it.
const engine::LabelList& no_labels() {
  static const engine::LabelList kEmpty;
  return kEmpty;
}

// The code without leading zeros ("003" → "3", "000" → "0").
std::string unpadded(std::string_view code) {
  // npos means the code is empty or all zeros; both come back as a single "0".
  const std::size_t first = code.find_first_not_of('0');
  return first == std::string_view::npos ? std::string("0") : std::string(code.substr(first));
}

// Position of a code in the table: exact, then without leading zeros; -1 when absent.
std::int64_t table_index(std::string_view code, const engine::LabelList& labels) {
  // The exact pass covers the whole table first, so a listed "003" wins over a listed "3" whatever
  // their order.
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (labels[i].code_value == code) return static_cast<std::int64_t>(i);
  }
  // Only all-digit codes get a second pass: "003" is retried as "3". The table's own codes are not
  // stripped, so "3" does not find a listed "003".
  if (common::is_ascii_digits(code)) {
    const std::string bare = unpadded(code);
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (labels[i].code_value == bare) return static_cast<std::int64_t>(i);
    }
  }
  return -1;
}

// 199 becomes "19.9".
std::string tenths(std::int64_t x10) { return common::format_decimal(common::rational(x10, 10), 1); }

// The field's text when it holds a value that is not the empty text.
std::optional<std::string_view> present_text(const ResultsDoc& doc, const RaceAxes* axes, AxisField f) {
  // A race without an axes record counts the same as a field without a value, so callers may pass
  // null.
  if (axes == nullptr) return std::nullopt;
  const AxisValue& v = (*axes)[f];
  if (v.state != AxisState::value) return std::nullopt;
  const std::string& text = doc.text(v.text);
  if (text.empty()) return std::nullopt;
  return std::string_view(text);
}

// May be null, which present_text accepts; direct field reads have to check first.
const RaceAxes* axes_of_row(const ResultsDoc& doc, const DecidedBetRow& row) {
  return doc.axes_of(doc.races[row.race]);
}

// The final odds of a combination in one of the race's odds tables.
std::optional<std::int64_t> combo_odds(const std::vector<results_doc::ComboOdds>& table, std::uint32_t begin,
                                       std::uint32_t end, std::string_view combo, const ResultsDoc& doc) {
  // The first entry of the race's slice with the same combination text decides; end is excluded,
  // and an empty slice gives nullopt.
  for (std::uint32_t i = begin; i < end; ++i) {
    if (doc.text(table[i].combo) == combo) return table[i].final_x10;
  }
  return std::nullopt;
}

// The part of a bet row's odds provenance before the first "+".
std::string_view provenance(const ResultsDoc& doc, const results_doc::Bet& bet) {
  std::string_view p = doc.text(bet.odds_provenance);
  // Without a "+", find returns npos and substr yields the whole text.
  return p.substr(0, p.find('+'));
}

// substr clamps its length, so a text shorter than two characters simply compares unequal.
bool starts_with_ts(std::string_view p) { return p.substr(0, 2) == "ts"; }

// The track-and-going key from the two part buckets.
Bucket cross_pair(const Bucket& track, const Bucket& baba) {
  Bucket b;
  b.key = track.key + std::string(COMPOSITION_CROSS_KEY_SEP) + baba.key;
  b.label = track.label + std::string(COMPOSITION_CROSS_LABEL_SEP) + baba.label;
  // Both parts need an integer as their first position, as code_bucket gives them; std::get would
  // throw on a string.
  const std::int64_t track_rank = std::get<std::int64_t>(track.pos.front());
  const std::int64_t baba_rank = std::get<std::int64_t>(baba.pos.front());
  // The leading 0 or 1 puts pairs with a muted going behind the others. Unmuted ranks 1 and 2 give
  // {0, 1, 2}.
  b.pos = {std::int64_t{baba.mute ? 1 : 0}, track_rank, baba_rank};
  // Only the going mutes the pair. none stays false even when both parts are missing, so such a
  // pair is sorted by position.
  b.mute = baba.mute;
  // Track sets the hue and going the step: ranks 1 and 2 give hue 2 and step 3, while a muted part
  // gives 0.
  b.hue = detail::composition_series_pos(track_rank, track.mute, COMPOSITION_HUE_MAX);
  b.step = detail::composition_series_pos(baba_rank, baba.mute, COMPOSITION_STEP_MAX);
  return b;
}

// A code column's composition bucket from its labels.
Bucket code_bucket(std::optional<std::string_view> code, const engine::LabelList& labels) {
  // One past the last table position, shared by missing and unlisted codes so that both rank after
  // the listed ones.
  const auto rows = static_cast<std::int64_t>(labels.size());
  if (!code) {
    Bucket b = none_bucket({rows});
    b.mute = true;
    return b;
  }
  const std::int64_t at = table_index(*code, labels);
  Bucket b;
  if (at >= 0) {
    // The key takes the table's spelling: with only "3" listed, "003" and "3" share one bucket.
    b.key = labels[static_cast<std::size_t>(at)].code_value;
    b.label = wording::code_label(json(b.key), labels[static_cast<std::size_t>(at)].label_ja);
    b.pos = {at};
  } else {
    b.key = std::string(*code);
    b.label = b.key;
    b.pos = {rows};
    b.mute = true;
  }
  return b;
}

}  // namespace

// --- Constants by axis ------------------------------------------------------

std::vector<AxisField> axis_axes_keys(std::string_view axis) {
  if (axis == "class") return {AxisField::class_code};
  // The bucket joins going and track kind, so axis_gate has to find both fields.
  if (axis == "baba") return {AxisField::baba_code, AxisField::track_kind};
  if (axis == "headcount") return {AxisField::headcount};
  if (axis == "class_distance") return {AxisField::class_code, AxisField::distance};
  // An empty list makes axis_gate skip the race axes check; odds and ninki have checks of their
  // own there.
  return {};
}

std::string_view axis_category_column(std::string_view axis) {
  if (axis == "course") return "course_code";
  // class_distance needs only the class names, since dist_band labels its other half.
  if (axis == "class" || axis == "class_distance") return "class_code";
  if (axis == "baba") return "baba_code";
  return "";
}

std::string_view composition_column(std::string_view axis) {
  if (axis == "class") return "class_code";
  if (axis == "track") return "track_kind";
  if (axis == "baba") return "baba_code";
  return "";
}

// --- Bands ------------------------------------------------------------------

Bucket none_bucket(SortPos pos) {
  // sort_less looks at the none flag before the position, so the position matters mainly to code
  // that reads pos itself, such as cross_pair. Muting is left to the caller.
  Bucket b;
  b.key = std::string(VALUE_NONE_KEY);
  b.label = std::string(VALUE_NONE_LABEL);
  b.pos = std::move(pos);
  b.none = true;
  return b;
}

namespace detail {

// A band includes its lower edge and excludes the upper. 153 reaches 100 but not 200, so i is 4,
// the key "100-200" and the label "10.0〜19.9倍". A value below 10 stays in the first band.
Bucket odds_band(std::int64_t v) {
  std::size_t i = 0;
  while (i + 1 < ODDS_BANDS_X10.size() && v >= ODDS_BANDS_X10[i + 1]) ++i;
  const std::int64_t lo = ODDS_BANDS_X10[i];
  Bucket b;
  b.pos = {static_cast<std::int64_t>(i)};
  // The last edge has no upper neighbour, so its band is open, with key "500-".
  if (i + 1 == ODDS_BANDS_X10.size()) {
    b.key = std::to_string(lo) + "-";
    b.label = tenths(lo) + "倍以上";
  } else {
    const std::int64_t hi = ODDS_BANDS_X10[i + 1];
    b.key = std::to_string(lo) + "-" + std::to_string(hi);
    // The label shows the last tenth inside the band, hence hi - 1, while the key keeps the edge
    // itself.
    b.label = tenths(lo) + "〜" + tenths(hi - 1) + "倍";
  }
  return b;
}

// Climbs while the next band's lowest rank is reached: 5 stops at {4, 6} and gets key "4-6". hi
// plays no part in the choice, so the bands must be ascending and without gaps.
Bucket ninki_band(std::int64_t p) {
  std::size_t i = 0;
  while (i + 1 < NINKI_BANDS.size() && p >= NINKI_BANDS[i + 1].lo) ++i;
  const NinkiBand band = NINKI_BANDS[i];
  Bucket b;
  b.pos = {static_cast<std::int64_t>(i)};
  // hi is 0 only for the open band; rank 12 gets key "10-".
  if (band.hi == 0) {
    b.key = std::to_string(band.lo) + "-";
    b.label = std::to_string(band.lo) + "番人気以下";
  } else {
    b.key = std::to_string(band.lo) + "-" + std::to_string(band.hi);
    // A band of one rank shows a single number, though its key still has both ends, as in "1-1".
    b.label = band.lo == band.hi ? std::to_string(band.lo) + "番人気"
                                 : std::to_string(band.lo) + "〜" + std::to_string(band.hi) + "番人気";
  }
  return b;
}

Bucket headcount_cell(const AxisValue& value) {
  // A head count outside 5 to 18 is treated as missing, which keeps the cells within the grid that
  // band_grid lays out.
  if (value.state != AxisState::value || !value.number || *value.number < HEADCOUNT_MIN ||
      *value.number > HEADCOUNT_MAX) {
    return none_bucket({HEADCOUNT_MAX + 1});
  }
  Bucket b;
  b.key = std::to_string(*value.number);
  b.label = b.key + "頭";
  b.pos = {*value.number};
  return b;
}

// i counts the edges at or below m: 1400 reaches none and gives "-1400", 1800 reaches only 1401
// and gives "1401-1800". Both text arrays therefore need one entry more than DIST_BANDS.
Bucket dist_band(std::int64_t m) {
  static constexpr std::array<std::string_view, 4> kKeys{"-1400", "1401-1800", "1801-2200", "2201-"};
  static constexpr std::array<std::string_view, 4> kLabels{"〜1400m", "1401〜1800m", "1801〜2200m", "2201m〜"};
  std::size_t i = 0;
  while (i < DIST_BANDS.size() && m >= DIST_BANDS[i]) ++i;
  Bucket b;
  b.key = std::string(kKeys[i]);
  b.label = std::string(kLabels[i]);
  b.pos = {static_cast<std::int64_t>(i)};
  return b;
}

// Sends each band's lowest value through the function that buckets the bets, so the grid keys
// match theirs exactly and axes_table can tell which cells already exist.
std::vector<Bucket> band_grid(std::string_view axis) {
  std::vector<Bucket> grid;
  if (axis == "odds") {
    for (std::int64_t edge : ODDS_BANDS_X10) grid.push_back(odds_band(edge));
  } else if (axis == "ninki") {
    for (const NinkiBand& band : NINKI_BANDS) grid.push_back(ninki_band(band.lo));
  } else if (axis == "headcount") {
    for (std::int64_t n = HEADCOUNT_MIN; n <= HEADCOUNT_MAX; ++n) {
      AxisValue v;
      // headcount_cell tests the state as well as the number, so both have to be set.
      v.state = AxisState::value;
      v.number = n;
      grid.push_back(headcount_cell(v));
    }
  }
  return grid;
}

// --- Category labels ----------------------------------------------------------

const engine::LabelList& category_labels(std::string_view axis) {
  const std::string_view column = axis_category_column(axis);
  return column.empty() ? no_labels() : engine::labels_for(column);
}

const engine::LabelList& composition_labels(std::string_view column) { return engine::labels_for(column); }

std::string code_label(std::string_view code, const engine::LabelList& labels) {
  const std::int64_t at = table_index(code, labels);
  const std::optional<std::string_view> name =
      at >= 0 ? std::optional<std::string_view>(labels[static_cast<std::size_t>(at)].label_ja) : std::nullopt;
  // The name may come from the row of the bare code, but the code is handed on as recorded: "003",
  // not "3".
  return wording::code_label(json(std::string(code)), name);
}

// Turns the -1 of table_index into a place after the listed codes. Unlisted codes all tie there,
// so an order between them needs a further criterion.
std::int64_t category_rank(std::string_view code, const engine::LabelList& labels) {
  const std::int64_t at = table_index(code, labels);
  return at >= 0 ? at : static_cast<std::int64_t>(labels.size());
}

// --- Composition keys -----------------------------------------------------------

std::int64_t composition_series_pos(std::int64_t rank, bool mute, std::int64_t limit) {
  // With limit 3, ranks 0, 1 and 2 become 1, 2 and 3; rank 3 becomes 0 instead of wrapping round
  // to a colour already taken.
  if (mute || rank < 0 || rank >= limit) return 0;
  return rank + 1;
}

Bucket composition_key(const ResultsDoc& doc, std::string_view axis, const RaceAxes* axes_row) {
  if (axis == "distance") {
    const AxisValue* v = axes_row != nullptr ? &(*axes_row)[AxisField::distance] : nullptr;
    // Distance is banded by its number, so the number is required here, where the code columns go
    // by their text.
    if (v == nullptr || v->state != AxisState::value || !v->number) {
      // The four bands hold positions 0 to 3, so 4 follows them.
      Bucket b = none_bucket({std::int64_t{4}});
      b.mute = true;
      return b;
    }
    return dist_band(*v->number);
  }
  const std::string_view column = composition_column(axis);
  // distance has already returned, so an empty column can only mean an unknown axis.
  if (column.empty()) {
    throw UIReject("UI_COMPOSITION_AXIS_UNKNOWN", "母集団の構成に未知の軸: " +
                                                      common::literal_text(axis, common::Quote::kBare) +
                                                      "（枝=" + quoted_list(COMPOSITION_KEY_AXES) + "）");
  }
  // composition_column has let through only class, track and baba, which leaves baba for the last
  // branch.
  const AxisField field = axis == "class"   ? AxisField::class_code
                          : axis == "track" ? AxisField::track_kind
                                            : AxisField::baba_code;
  return code_bucket(present_text(doc, axes_row, field), composition_labels(column));
}

Bucket composition_cross_key(const ResultsDoc& doc, std::string_view axis, const RaceAxes* axes_row) {
  if (axis != "track_baba") {
    throw UIReject("UI_COMPOSITION_AXIS_UNKNOWN", "母集団の構成に未知の交差軸: " +
                                                      common::literal_text(axis, common::Quote::kBare) +
                                                      "（値域=" + quoted_list(COMPOSITION_CROSS_AXES) + "）");
  }
  return cross_pair(composition_key(doc, "track", axes_row), composition_key(doc, "baba", axes_row));
}

}  // namespace detail

// --- Cells ------------------------------------------------------------------------

void CellSums::add(const DecidedBetRow& row, std::string_view race_id) {
  // Only the last id is compared, so a race's rows must arrive one after another. Otherwise the
  // race would be listed twice and n_races, taken from this list, would be too high.
  if (race_ids.empty() || race_ids.back() != race_id) race_ids.push_back(race_id);
  ++n_bets;
  n_hit += row.hit;
  sum_stake += row.stake;
  sum_return += row.ret;
}

// A ratio of the cell's totals, not a mean over its bets. Empty grid cells come here with a stake
// of 0.
std::string CellSums::recovery() const { return results_lines::format_percent_ratio(sum_return, sum_stake); }

ordered_json AxisCell::to_json() const {
  ordered_json out = ordered_json::object();
  out["key"] = bucket.key;
  out["label"] = bucket.label;
  out["n_races"] = sums.race_ids.size();
  out["n_bets"] = sums.n_bets;
  out["n_hit"] = sums.n_hit;
  out["sum_stake"] = sums.sum_stake;
  out["sum_return"] = sums.sum_return;
  ordered_json ids = ordered_json::array();
  // Copies each view into a string, so the JSON no longer depends on the document.
  for (std::string_view id : sums.race_ids) ids.push_back(std::string(id));
  out["race_ids"] = std::move(ids);
  out["recovery"] = sums.recovery();
  return out;
}

ordered_json AxisTable::to_json() const {
  ordered_json out = ordered_json::object();
  out["available"] = available;
  // The field is written even without a reason, as null, so the object has the same shape either
  // way.
  out["reason"] = reason ? ordered_json(*reason) : ordered_json(nullptr);
  out["cells"] = ordered_json::array();
  for (const AxisCell& c : cells) out["cells"].push_back(c.to_json());
  out["warning"] = AXES_BIAS_WARNING;
  return out;
}

std::string quoted_list(const std::vector<std::string_view>& items) {
  std::string out = "(";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += common::literal_text(items[i], common::Quote::kBare);
  }
  return out + ")";
}

void require_axis(std::string_view axis) {
  if (std::find(AXES.begin(), AXES.end(), axis) == AXES.end()) {
    throw UIReject("UI_AXIS_UNKNOWN", "未知の軸: " + common::literal_text(axis, common::Quote::kBare) +
                                          "（値域=" + quoted_list(AXES) + "）");
  }
}

// Binds references, so the document and the label tables must outlive the context. code_labels is
// the empty table for an axis without a category column, such as odds.
AxisContext::AxisContext(const ResultsDoc& d, std::string_view axis)
    : doc(d),
      code_labels(detail::category_labels(axis)),
      track_labels(detail::composition_labels("track_kind")),
      baba_labels(detail::composition_labels("baba_code")),
      class_labels(detail::composition_labels("class_code")) {}

namespace detail {

// The year, course, head count, class and going branches read the race alone; odds and ninki also
// read the row's own bet data. race_level has to reflect that split.
Bucket axis_key(std::string_view axis, const DecidedBetRow& row, const AxisContext& ctx) {
  const ResultsDoc& doc = ctx.doc;
  const results_doc::Race& race = doc.races[row.race];
  const std::string& race_id = doc.text(race.race_id);
  if (axis == "year") {
    if (race_id.empty()) return none_bucket({std::int64_t{1}});
    Bucket b;
    b.key = race_id.substr(0, 4);
    b.label = b.key;
    // Every year has position 0, so the key settles the order.
    b.pos = {std::int64_t{0}};
    return b;
  }
  if (axis == "course") {
    // The course code is the ninth and tenth characters of the race id. The length test keeps
    // substr from throwing on a short id, which then goes to the missing bucket.
    const std::string code = race_id.size() > 8 ? race_id.substr(8, 2) : "";
    if (code.empty()) return none_bucket({std::int64_t{1}});
    Bucket b;
    b.key = code;
    b.label = code_label(code, ctx.code_labels);
    b.pos = {std::int64_t{0}};
    return b;
  }
  const RaceAxes* axes = axes_of_row(doc, row);
  if (axis == "headcount") {
    return headcount_cell(axes != nullptr ? (*axes)[AxisField::headcount] : AxisValue{});
  }
  if (axis == "class_distance") {
    const auto code = present_text(doc, axes, AxisField::class_code);
    const auto dist = present_text(doc, axes, AxisField::distance);
    const AxisValue* d = axes != nullptr ? &(*axes)[AxisField::distance] : nullptr;
    // dist is set only when axes is not null, so d can be read by then. The text and the number
    // are separate fields, and both are required.
    if (!code || !dist || !d->number) return none_bucket({std::int64_t{0}});
    const Bucket band = dist_band(*d->number);
    Bucket b;
    b.key = std::string(*code) + std::string(COMPOSITION_CROSS_KEY_SEP) + band.key;
    b.label = code_label(*code, ctx.code_labels) + "×" + band.label;
    // Unlisted codes share one rank, so the code itself stands between rank and band; without it
    // their distance bands would interleave.
    b.pos = {category_rank(*code, ctx.code_labels), std::string(*code), std::get<std::int64_t>(band.pos.front())};
    return b;
  }
  if (axis == "baba") {
    // Builds the same pair as composition_cross_key, but with the label tables already held in
    // ctx.
    return cross_pair(code_bucket(present_text(doc, axes, AxisField::track_kind), ctx.track_labels),
                      code_bucket(present_text(doc, axes, AxisField::baba_code), ctx.baba_labels));
  }
  if (axis == "class") {
    const auto code = present_text(doc, axes, AxisField::class_code);
    if (!code) return none_bucket({std::int64_t{0}});
    Bucket b;
    // The key is the code as recorded, whereas the baba axis takes the table's spelling.
    b.key = std::string(*code);
    b.label = code_label(*code, ctx.code_labels);
    b.pos = {category_rank(*code, ctx.code_labels)};
    return b;
  }
  if (axis == "odds") {
    std::optional<std::int64_t> odds;
    // A "ts" provenance looks in the race's odds_gap slice, and another provenance takes the odds
    // stored with the bet. Whatever is still empty, including a row without a bet, falls back to
    // final_ref.
    if (row.bet != nullptr) {
      if (starts_with_ts(provenance(doc, *row.bet))) {
        odds = combo_odds(doc.odds_gap, race.gap_begin, race.gap_end, row.combo, doc);
      } else {
        odds = row.bet->odds_used_x10;
      }
    }
    if (!odds) odds = combo_odds(doc.final_ref, race.final_ref_begin, race.final_ref_end, row.combo, doc);
    if (!odds) return none_bucket({std::int64_t{7}});
    return odds_band(*odds);
  }
  if (axis == "ninki") {
    for (std::uint32_t v = race.votes_begin; v < race.votes_end; ++v) {
      const results_doc::Vote& vote = doc.votes[v];
      if (vote.bet_type == row.bet_type && doc.text(vote.combo) == row.combo) {
        // The first matching vote decides: without a popularity the search stops and the row goes
        // to the missing bucket.
        if (!vote.popularity) break;
        return ninki_band(*vote.popularity);
      }
    }
    return none_bucket({std::int64_t{6}});
  }
  // An unknown name throws here, with the list of valid axes. The throw below is left for a name
  // in AXES that has no branch above.
  require_axis(axis);
  throw UIReject("UI_AXIS_UNKNOWN", "未知の軸: " + common::literal_text(axis, common::Quote::kBare));
}

std::optional<std::string> axis_gate(const ResultsDoc& doc, std::string_view axis, std::string_view mode,
                                     std::optional<std::vector<DecidedBetRow>>& rows) {
  const std::vector<AxisField> needed = axis_axes_keys(axis);
  if (!needed.empty()) {
    if (!doc.race_axes_table.present) return "no_race_axes";
    if (doc.race_axes_table.entries == 0) return "no_axis_material";
    for (AxisField f : needed) {
      // One lacking entry in a needed field closes the whole axis.
      if (doc.race_axes_lacking[static_cast<std::size_t>(f)] > 0) return "no_axis_material";
    }
  }
  if (axis == "ninki" && (!doc.votes_table.present || doc.votes_table.entries == 0)) return "no_votes";
  if (axis == "odds") {
    // The rows stay with the caller, so axes_table does not build them a second time.
    if (!rows) rows = decided_bet_rows(doc, mode);
    bool any = false, all_none = true, any_ts = false, missing_used = false;
    for (const DecidedBetRow& r : *rows) {
      if (r.bet == nullptr) continue;
      any = true;
      const std::string_view p = provenance(doc, *r.bet);
      // Starts true and so means nothing until a bet has been seen, which is why it is tested
      // together with any.
      all_none = all_none && p == "none";
      if (starts_with_ts(p)) {
        any_ts = true;
      } else if (!r.bet->odds_used_x10) {
        // Such a bet can be given a band only through final_ref.
        missing_used = true;
      }
    }
    const bool final_ref_record = doc.final_ref_table.present;
    // Final reference entries lift this reason, since axis_key can fall back on them. It is tested
    // first and so wins over no_final_odds when both hold.
    if (any && all_none && !(final_ref_record && doc.final_ref_table.entries > 0)) return "odds_unused";
    // Only a missing odds_gap table closes the axis; a single combination absent from it falls
    // through to final_ref in axis_key.
    if (any_ts && !doc.odds_gap_table.present) return "no_axis_material";
    if (!final_ref_record && missing_used) return "no_final_odds";
  }
  return std::nullopt;
}

}  // namespace detail

namespace {

bool sort_less(const AxisCell& a, const AxisCell& b) {
  // When just one of the two is the missing-value cell, a comes first exactly if b is that cell.
  if (a.bucket.none != b.bucket.none) return b.bucket.none;
  // Variants compare by type before value, so the cells of an axis should hold the same type at
  // each place.
  if (a.bucket.pos != b.bucket.pos) return a.bucket.pos < b.bucket.pos;
  return a.bucket.key < b.bucket.key;
}

bool key_less(const AxisCell& a, const AxisCell& b) {
  if (a.bucket.none != b.bucket.none) return b.bucket.none;
  return a.bucket.key < b.bucket.key;
}

// Whether the axis's bucket depends on the race alone.
bool race_level(std::string_view axis) { return axis != "odds" && axis != "ninki"; }

}  // namespace

namespace detail {

void sort_by_rank(std::vector<AxisCell>& cells) { std::stable_sort(cells.begin(), cells.end(), sort_less); }

}  // namespace detail

AxisTable axes_table(const ResultsDoc& doc, std::string_view axis, std::string_view mode) {
  // Has to come first: axis_gate gives no reason for an unknown name, and without rows axis_key
  // would never run to reject it.
  require_axis(axis);
  AxisTable table;
  std::optional<std::vector<DecidedBetRow>> rows;
  if (auto reason = detail::axis_gate(doc, axis, mode, rows)) {
    table.reason = std::move(reason);
    return table;
  }
  if (!rows) rows = detail::decided_bet_rows(doc, mode);
  const AxisContext ctx(doc, axis);
  std::unordered_map<std::string, std::size_t> at;
  const bool per_race = race_level(axis);
  // Not a usable race index, so the first row is certain to compute its bucket.
  std::uint32_t last_race = 0xFFFFFFFFu;
  std::size_t last_cell = 0;
  for (const DecidedBetRow& row : *rows) {
    std::size_t cell = last_cell;
    if (!per_race || row.race != last_race) {
      Bucket b = detail::axis_key(axis, row, ctx);
      // cells.size() is read before the push and so is the index of the cell about to be added.
      // The key is copied into the map, leaving b whole for the move.
      auto [it, fresh] = at.try_emplace(b.key, table.cells.size());
      if (fresh) table.cells.push_back({std::move(b), {}});
      cell = it->second;
      last_race = row.race;
      last_cell = cell;
    }
    table.cells[cell].sums.add(row, doc.text(doc.races[row.race].race_id));
  }
  // Adds a zero cell for each grid band that no bet fell into, so odds always shows its seven
  // bands.
  for (Bucket& b : detail::band_grid(axis)) {
    if (at.try_emplace(b.key, table.cells.size()).second) table.cells.push_back({std::move(b), {}});
  }
  // Sorting must follow the last lookup, because the map holds indexes into the unsorted cells.
  if (axis == "year" || axis == "course") {
    std::stable_sort(table.cells.begin(), table.cells.end(), key_less);
  } else {
    detail::sort_by_rank(table.cells);
  }
  table.available = true;
  return table;
}

}  // namespace trv::screens::results_model
