/*
 * Builds the JSON of the statistics popup in its numeric and its category form, which share the
 * helpers for head, average, preview and disclosure. In the numeric form factor_held first turns
 * the table into a read-only Held with prefix sums, total, period and average rates;
 * factor_payload then needs that Held together with the same table, or averages and bins would
 * disagree. factor_row answers for a single position from the Held alone. The category form works
 * straight from its table and keeps nothing. Figures mostly travel twice, as integers and as
 * finished text.
 */
#include "screens/popup/factor_payload.hpp"

#include <set>

#include "screens/popup/factor_columns.hpp"
#include "screens/popup/factor_popup.hpp"
#include "screens/results/results_screen.hpp"
#include "screens/shared/builder_core.hpp"
#include "screens/shared/wording.hpp"

namespace trv::screens::factor {

using common::json;
using common::ordered_json;
namespace w = wording;

namespace {

using results_view::count_text;

std::string shown(std::int64_t value, std::int64_t scale) {
  // mpz_class has no constructor for long long, hence the cast to long, which loses nothing where
  // long has 64 bits.
  return builder_core::format_display_number(mpz_class(static_cast<long>(value)), scale);
}

// An absent rate becomes null, so the receiver can tell it from a true 0.
ordered_json bp_json(const Bp& bp) { return bp ? ordered_json(*bp) : ordered_json(nullptr); }

ordered_json rates_json(const Rates& rates) {
  ordered_json out = ordered_json::object();
  // Names and rates are paired by index, so Rates must stay in RATE_KEYS order.
  for (std::size_t k = 0; k < RATE_KEYS.size(); ++k) out[std::string(RATE_KEYS[k])] = bp_json(rates[k]);
  return out;
}

ordered_json texts_json(const Rates& rates) {
  ordered_json out = ordered_json::object();
  // Here an absent rate is an empty string, where rates_json has null under the same key.
  for (std::size_t k = 0; k < RATE_KEYS.size(); ++k) out[std::string(RATE_KEYS[k])] = pct_text(rates[k]);
  return out;
}

using Spread = std::optional<std::pair<std::int64_t, std::int64_t>>;

ordered_json spread_json(const Spread& s) {
  return s ? ordered_json::array({s->first, s->second}) : ordered_json(nullptr);
}

// A spread of 7012 and 8850 reads "70.1%〜88.5%"; an absent one gives empty text.
std::string spread_text(const Spread& s) { return s ? pct_text(s->first) + "〜" + pct_text(s->second) : ""; }

ordered_json years_json(const Spread& stake, const Spread& payout) {
  ordered_json out = ordered_json::object();
  out["stake_equal"] = spread_json(stake);
  out["payout_equal"] = spread_json(payout);
  return out;
}

ordered_json year_texts_json(const Spread& stake, const Spread& payout) {
  ordered_json out = ordered_json::object();
  out["stake_equal"] = spread_text(stake);
  out["payout_equal"] = spread_text(payout);
  return out;
}

// The "この条件" column of a cell: remain with per-year and share, then the
// five rates with their arrows against the whole.
ordered_json preview_column(const Cell& cell, std::int64_t total_n, std::optional<std::int64_t> days,
                            const Rates& avg) {
  ordered_json rows = ordered_json::array();
  const std::optional<std::int64_t> py = per_year(cell.n(), days);
  // Both callers pass a total that includes the horses with a missing value, so shares over all
  // bins need not reach 100%. A cell of 250 out of 2000 gives 1250, shown as "12.5%".
  const Bp share = rate_bp(cell.n(), total_n);
  // Each entry is a pair of text and arrow; the remain line is compared with nothing, so its arrow
  // is null.
  rows.push_back(ordered_json::array(
      {w::fill(w::FS_REMAIN_FMT, {{"n", count_text(cell.n())},
                                  {"per_year", py ? count_text(*py) : std::string("-")},
                                  {"share", share ? pct_text(share) : std::string("-")}}),
       nullptr}));
  const Rates rates = rates_of(cell);
  for (std::size_t k = 0; k < rates.size(); ++k) {
    const std::string arrow = arrow_of(rates[k], avg[k]);
    // arrow_of returns empty text when either rate is absent, and that is sent as null, the same
    // mark as on the remain line.
    rows.push_back(ordered_json::array({pct_text(rates[k]), arrow.empty() ? ordered_json(nullptr) : ordered_json(arrow)}));
  }
  return rows;
}

ordered_json num_json(const Cell& cell, std::optional<std::int64_t> days) {
  const Rates rates = rates_of(cell);
  ordered_json out = ordered_json::object();
  out["n"] = cell.n();
  // An unknown yearly count becomes 0 here, while preview_column shows "-" for the same case.
  out["per_year"] = per_year(cell.n(), days).value_or(0);
  // Positions 2 and 3 are stake_equal and payout_equal in RATE_KEYS order.
  out["stake_equal"] = bp_json(rates[2]);
  out["payout_equal"] = bp_json(rates[3]);
  return out;
}

// The common form of a threshold-graph row and a position row.
ordered_json state_row(const Held& held, const StateNumbers& s) {
  const std::string lo = shown(s.lo, held.scale);
  const std::string hi = shown(s.hi, held.scale);
  ordered_json out = ordered_json::object();
  out["i"] = s.i;
  out["j"] = s.j;
  out["lo_text"] = lo;
  out["hi_text"] = hi;
  // The mode must have an entry in FS_HEADING_FMT, since the result of find is used directly.
  // FS_WRITE_AUTO further down may lack the mode, and then nothing is appended to the write text.
  const std::string heading = w::fill(*w::FS_HEADING_FMT.find(s.mode), {{"lo", lo}, {"hi", hi}, {"unit", held.unit}});
  out["heading"] = heading;
  out["preview_head"] = w::fill(w::FS_PREVIEW_HEAD_FMT, {{"col", held.col_label}, {"cond", heading}});
  out["shade"] = ordered_json::array({s.shade.first, s.shade.second});
  // Total, period and averages come from the Held, so every row is measured against the same
  // whole, whichever way its cell was summed.
  out["preview"] = preview_column(s.cell, held.total_n, held.days, held.avg_rates);
  out["reference"] = s.cell.n() < REFERENCE_MIN_HEADS;
  const std::optional<std::string_view> autofill = w::FS_WRITE_AUTO.find(s.mode);
  out["write"] = w::fill(w::FS_WRITE_FMT, {{"lo", lo}, {"hi", hi}}) + std::string(autofill.value_or(""));
  out["num"] = num_json(s.cell, held.days);
  // The flags become keys of the row itself, beside "i" and "heading", so a new flag must not
  // reuse one of the names set above or it would overwrite it.
  for (const auto& [flag, on] : s.flags) out[flag] = on;
  return out;
}

ordered_json head(std::string_view type, const json& token, std::string_view nid, std::string_view col,
                  const std::string& title_text, const ordered_json& filters) {
  ordered_json out = ordered_json::object();
  out["type"] = type;
  out["token"] = token;
  out["nid"] = nid;
  out["col"] = col;
  out["title"] = title_text;
  out["filters"] = filters;
  return out;
}

ordered_json average_json(const Cell& whole) {
  const Rates rates = rates_of(whole);
  // The total comes first and the five rates follow, the same sequence as in preview_column, so
  // the two columns line up row by row.
  ordered_json texts = ordered_json::array({w::fill(w::FS_TOTAL_FMT, {{"n", count_text(whole.n())}})});
  for (const Bp& r : rates) texts.push_back(pct_text(r));
  ordered_json out = ordered_json::object();
  out["n"] = whole.n();
  out["texts"] = texts;
  out["rates"] = rates_json(rates);
  return out;
}

ordered_json preview_rows() {
  ordered_json rows = ordered_json::array();
  ordered_json rate_words = words(true).at("rate");
  // The entries of preview_column carry no key; only their position ties them to these labels.
  // PREVIEW_KEYS therefore has to run remain first, then the rates in RateKey order.
  for (const std::string& key : PREVIEW_KEYS) {
    ordered_json row = ordered_json::object();
    row["key"] = key;
    // Every key other than "remain" needs a word under "rate", because at() throws for a key that
    // is not there.
    row["label"] = key == "remain" ? ordered_json(w::FS_ROW_REMAIN) : rate_words.at(key);
    row["style"] = key == "remain" ? "count" : "rate";
    rows.push_back(std::move(row));
  }
  return rows;
}

ordered_json preview_cols() {
  return ordered_json(std::vector<std::string_view>(w::FS_PREVIEW_COLS.begin(), w::FS_PREVIEW_COLS.end()));
}

void missing_lines(ordered_json& out, const Cell& missing) {
  out["missing"] = missing.n();
  // The count is sent even when it is 0, but the text is then empty.
  out["missing_text"] = missing.n() > 0 ? w::fill(w::FS_MISSING_FMT, {{"n", count_text(missing.n())}}) : std::string();
}

ordered_json edit_json(const FieldEdit& edit) {
  ordered_json out = ordered_json::object();
  out["field"] = edit.field;
  out["text"] = edit.text;
  return out;
}

}  // namespace

std::shared_ptr<const Held> factor_held(std::int64_t token, std::string_view nid, std::string_view col,
                                        std::string_view col_label, const FreqTable& table, const Ticks& ticks,
                                        std::int64_t scale, std::string_view unit, const json& transform) {
  // The total takes in the missing values while ValueSums leaves them out, so the averages and
  // shares in the Held cover horses that no position can select.
  const Cell whole = table.total();
  // Held is filled by position, so these arguments must follow the order of its fields. Being
  // const, it can be shared by later calls without one changing what another reads.
  return std::make_shared<const Held>(Held{token, std::string(nid), std::string(col), std::string(col_label),
                                           std::string(unit), transform, ticks, scale, ValueSums(table), whole.n(),
                                           period_days(table.first_date, table.last_date), rates_of(whole)});
}

ordered_json factor_row(const Held& held, std::string_view mode, std::int64_t i, std::int64_t j) {
  // The figures come from the prefix sums, so a new position needs neither the frequency table nor
  // another query.
  const StateNumbers s = row_numbers(held.sums, held.ticks, mode, i, j);
  ordered_json out = state_row(held, s);
  out["mode"] = s.mode;
  out["span"] = ordered_json::array({s.span.first, s.span.second});
  return out;
}

ordered_json factor_payload(const NumericInputs& in, const FreqTable& table, const Held& held) {
  // The bins are taken from the held ticks, so the bars and the positions rest on the same cuts.
  const Bins& bins = held.ticks.bins();
  ordered_json out = head(TYPE_FACTOR, in.token, in.nid, in.col, title(in.col_label, in.transform),
                          filters_view(in.filters, table.first_date, table.last_date));
  if (in.notice) out["notice"] = *in.notice;
  missing_lines(out, table.missing_total());
  ordered_json steps_le = ordered_json::array();
  ordered_json steps_ge = ordered_json::array();
  for (std::size_t k = 0; k < bins.n; ++k) {
    // An "at or below" step ends at the top of its bin and an "at or above" step starts at the
    // bottom, hence uppers for one list and lowers for the other.
    steps_le.push_back(shown(bins.uppers[k], held.scale));
    steps_ge.push_back(shown(bins.lowers[k], held.scale));
  }
  out["steps"] = {{"le", steps_le}, {"ge", steps_ge}};
  out["unit"] = held.unit;
  ordered_json bin_rows = ordered_json::array();
  for (const BinNumbers& b : bin_numbers(table, bins)) {
    ordered_json row = ordered_json::object();
    row["label"] = shown(b.lo, held.scale) + "〜" + shown(b.hi, held.scale);
    row["n"] = b.cell.n();
    row["n_text"] = count_text(b.cell.n());
    row["rates"] = rates_json(b.rates);
    row["texts"] = texts_json(b.rates);
    row["years"] = years_json(b.years_stake, b.years_payout);
    row["year_texts"] = year_texts_json(b.years_stake, b.years_payout);
    row["reference"] = b.reference;
    bin_rows.push_back(std::move(row));
  }
  out["bins"] = bin_rows;
  const ThresholdRows states = state_numbers(table, bins);
  ordered_json le = ordered_json::array();
  ordered_json ge = ordered_json::array();
  for (const StateNumbers& s : states.le) le.push_back(state_row(held, s));
  for (const StateNumbers& s : states.ge) ge.push_back(state_row(held, s));
  out["states"] = {{"le", le}, {"ge", ge}};
  // The bounds written in the row decide the opening position; the same mode, i and j go to
  // factor_row below, so "row" always describes the position given in "initial".
  const InitialState initial = initial_state(in.lo_text, in.hi_text, held.ticks, held.scale);
  ordered_json init = ordered_json::object();
  init["mode"] = initial.mode;
  init["i"] = initial.i;
  init["j"] = initial.j;
  init["note"] = initial.note;
  init["snapped"] = initial.snapped;
  out["initial"] = init;
  ordered_json ticks = ordered_json::object();
  ticks["n"] = held.ticks.n();
  ticks["starts"] = held.ticks.starts();
  ticks["step_text"] = step_text(held.ticks.step(), held.scale);
  out["ticks"] = ticks;
  out["row"] = factor_row(held, initial.mode, initial.i, initial.j);
  out["average"] = average_json(table.total());
  out["preview"] = {{"cols", preview_cols()}, {"rows", preview_rows()}};
  // For a rate column a fixed wording replaces the step in the words only; "step_text" under
  // "ticks" still has the computed step.
  const std::string step_label =
      in.rate_column ? std::string(w::FS_STEP_RATE_TEXT) : step_text(held.ticks.step(), held.scale);
  out["words"] = words(true, step_label);
  // Settled once, so that the disclosure and the "others" entry speak of the same thing.
  const ordered_json others_shown = in.others ? *in.others : others_view();
  out["disclosure"] = disclosure(table.first_date, table.last_date, others_shown);
  out["others"] = others_shown;
  return out;
}

ordered_json category_payload(const CategoryInputs& in, const CatFreqTable& table,
                              const std::optional<ordered_json>& others, const std::optional<std::string>& notice,
                              const std::vector<std::string>& candidates, const Labeller& labels) {
  const std::string& col = in.col;
  const std::string& col_label = in.col_label;
  const std::string& cmp = in.cmp;
  ordered_json out = head(TYPE_FACTOR, in.token, in.nid, col, title(col_label),
                          filters_view(in.filters, table.first_date, table.last_date));
  if (notice) out["notice"] = *notice;
  out["form"] = FORM_CATEGORY;
  out["cmp"] = cmp;
  missing_lines(out, table.missing_total());

  // in.initial holds the codes that must stay listed, and in.pick the ones to show as chosen; a
  // code may be in one and not in the other.
  const std::vector<std::optional<std::string>> row_codes(in.initial.begin(), in.initial.end());
  const std::vector<std::string> codes = cat_codes(table, candidates, row_codes);
  // Without a labeller the codes serve as their own names. If it returns fewer names than codes,
  // the lookups below fall back to the code.
  const std::vector<std::string> names = labels ? labels(codes) : codes;
  const Cell whole = table.total();
  const std::optional<std::int64_t> days = period_days(table.first_date, table.last_date);
  const Rates avg = rates_of(whole);
  ordered_json cats = ordered_json::array();
  for (std::size_t k = 0; k < codes.size(); ++k) {
    // Each category is summed alone here, so its year spread uses only its own horses.
    const CatPreview one = cat_preview(table, {codes[k]});
    ordered_json c = ordered_json::object();
    c["code"] = codes[k];
    c["label"] = k < names.size() ? names[k] : codes[k];
    c["no"] = k + 1;
    c["n"] = one.cell.n();
    c["n_text"] = w::fill(w::FS_TOTAL_FMT, {{"n", count_text(one.cell.n())}});
    c["rates"] = rates_json(one.rates);
    c["texts"] = texts_json(one.rates);
    c["years"] = years_json(one.years_stake, one.years_payout);
    c["year_texts"] = year_texts_json(one.years_stake, one.years_payout);
    // A category without horses is marked "zero" and not "reference", so at most one of the two
    // marks is set.
    c["reference"] = one.cell.n() > 0 && one.cell.n() < REFERENCE_MIN_HEADS;
    c["zero"] = one.cell.n() == 0;
    cats.push_back(std::move(c));
  }
  out["cats"] = cats;
  out["numbered"] = codes.size() >= CAT_NUMBERED_MIN;

  const std::set<std::string> picked_set(in.pick.begin(), in.pick.end());
  std::vector<std::string> pick;
  std::vector<std::string> pick_names;
  // Walking the listed codes instead of in.pick puts the picks in display order and drops any that
  // are not listed: with A, B, C listed, picks C and A come out as A, C and join to "A・C".
  for (std::size_t k = 0; k < codes.size(); ++k) {
    if (!picked_set.count(codes[k])) continue;
    pick.push_back(codes[k]);
    pick_names.push_back(k < names.size() ? names[k] : codes[k]);
  }
  out["pick"] = pick;
  out["average"] = average_json(whole);
  std::string joined;
  for (const std::string& name : pick_names) joined += (joined.empty() ? "" : "・") + name;
  // All picks are summed as one cell, so the rates are those of the combined horses and not a mean
  // of the single rates.
  const CatPreview picked = cat_preview(table, std::vector<std::optional<std::string>>(pick.begin(), pick.end()));
  ordered_json preview = ordered_json::object();
  preview["cols"] = preview_cols();
  preview["rows"] = preview_rows();
  preview["head"] = pick.empty() ? std::string() : w::fill(w::FS_PREVIEW_HEAD_FMT, {{"col", col_label}, {"cond", joined}});
  if (pick.empty()) {
    ordered_json empty = ordered_json::array();
    // With nothing picked the column keeps its shape: one blank pair for each preview row, so it
    // still lines up with the average.
    for (std::size_t k = 0; k < PREVIEW_KEYS.size(); ++k) empty.push_back(ordered_json::array({"", nullptr}));
    preview["cond"] = empty;
  } else {
    preview["cond"] = preview_column(picked.cell, whole.n(), days, avg);
  }
  // An empty pick has a count of 0 and so is not marked as reference.
  preview["reference"] = picked.cell.n() > 0 && picked.cell.n() < REFERENCE_MIN_HEADS;
  ordered_json num = num_json(picked.cell, days);
  num["years"] = years_json(picked.years_stake, picked.years_payout);
  preview["num"] = num;
  out["preview"] = preview;
  if (pick.empty()) {
    out["write"] = w::FS_CAT_NONE_PICKED;
  } else if (cmp == "in") {
    out["write"] = w::fill(w::FS_WRITE_IN_FMT, {{"values", joined}});
  } else {
    out["write"] = w::fill(w::FS_WRITE_EQ_FMT, {{"value", joined}});
  }
  // An absent notice differs from any string, so it does not block; only a pick that is empty or
  // this one notice does.
  const bool can_apply = !pick.empty() && notice != std::string(w::FS_TRAINING_NO_TABLE);
  out["can_apply"] = can_apply;
  // The edit is null whenever applying is not possible or none was given, while the undo edit is
  // sent in every case.
  out["apply"] = can_apply && in.apply ? edit_json(*in.apply) : ordered_json(nullptr);
  out["undo"] = edit_json(in.undo);
  out["words"] = words(true, std::nullopt, true);
  const ordered_json others_shown = others ? *others : others_view();
  out["disclosure"] = disclosure(table.first_date, table.last_date, others_shown);
  out["others"] = others_shown;
  return out;
}

}  // namespace trv::screens::factor
