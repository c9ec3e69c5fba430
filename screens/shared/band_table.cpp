/*
 * Turns typed band rows into parsed bounds, overlap pairs, row state codes, screen findings and
 * the JSON table element. The typed text is the only state kept. Each of these results reads it
 * again through parsed, so a changed cell, column type or unit scale takes effect at the next call
 * with no refresh step. Findings flow from overlap_pairs through row_codes into table_findings,
 * which puts the table-level entries before the row entries. Unreadable input becomes a finding or
 * a null in the element, while an unknown row id or field name is refused with UIReject.
 */
#include "screens/shared/band_table.hpp"

#include <algorithm>
#include <set>

#include "engine/base/value_text.hpp"

namespace trv::screens::builder_core {

void no_such_band(std::string_view rid) {
  throw UIReject("UI_NO_SUCH_BAND", "帯がありません: " + engine::literal_text(rid));
}

std::set<std::string> rows_in(const RowPairs& pairs) {
  std::set<std::string> out;
  for (const auto& [a, b] : pairs) {
    out.insert(a);
    out.insert(b);
  }
  return out;
}

json points_json(std::string_view text) {
  const auto v = parse_int_text(text);
  return v ? integer_json(*v) : json(nullptr);
}

std::vector<Issue> table_findings(std::string_view else_points, std::size_t rows, const RowCodes& codes,
                                  std::string_view (*message)(std::string_view code)) {
  std::vector<Issue> out;
  if (!parse_int_text(else_points)) {
    out.push_back({std::nullopt, "UI_ELSE_MISSING", "else帯（どの帯にも入らないときの点）が数値ではありません"});
  }
  if (rows == 0) out.push_back({std::nullopt, "UI_NO_BANDS", "帯が1つもありません"});
  if (rows > MAX_BANDS) {
    out.push_back({std::nullopt, "UI_LIMIT_BANDS",
                   "帯が" + std::to_string(rows) + "行です（上限" + std::to_string(MAX_BANDS) + "）"});
  }
  for (const auto& [rid, row_codes] : codes) {
    // The finding code is the row code with a prefix, so OVERLAP on row b2 is listed as
    // UI_BAND_OVERLAP with nid b2.
    for (const std::string& code : row_codes) out.push_back({rid, "UI_BAND_" + code, std::string(message(code))});
  }
  return out;
}

BandTable::BandTable(std::string col_, std::string col_type_, std::string else_points_, bool missing_as_zero_,
                     std::optional<std::int64_t> unit_scale_, json transform_)
    : col(std::move(col_)),
      col_type(std::move(col_type_)),
      else_points(std::move(else_points_)),
      missing_as_zero(missing_as_zero_),
      unit_scale(unit_scale_ && *unit_scale_ != 0 ? *unit_scale_ : 1),
      transform(std::move(transform_)) {}

std::string BandTable::add_row(std::string lo, std::string hi, std::string points, InsertAt index) {
  return rows_.insert(BandRow{"", std::move(lo), std::move(hi), std::move(points)}, index);
}

bool BandTable::remove_row(const std::string& rid) {
  // An id that matches no row is ignored and the answer is still true, whereas row, move_row and
  // set_text refuse it.
  rows_.remove(rid);
  return true;
}

bool BandTable::move_row(const std::string& rid, std::ptrdiff_t delta) { return rows_.move(rid, delta); }

const BandRow& BandTable::row(const std::string& rid) const { return rows_.at(rid); }

void BandTable::set_text(const std::string& rid, const std::string& field, std::string text) {
  BandRow& r = rows_.at(rid);
  std::string* slot = field == "lo" ? &r.lo : field == "hi" ? &r.hi : field == "points" ? &r.points : nullptr;
  if (!slot) throw UIReject("UI_BAD_FIELD", "未知の入力欄: " + engine::literal_text(field));
  *slot = std::move(text);
}

std::tuple<json, json, std::optional<mpz_class>> BandTable::parsed(const std::string& rid) const {
  const BandRow& r = row(rid);
  // Only the bounds are scaled: at scale 10 a bound typed "5.5" reads as 55, while points "5" stay
  // 5.
  return {parse_scaled_operand(col_type, r.lo, unit_scale), parse_scaled_operand(col_type, r.hi, unit_scale),
          parse_int_text(r.points)};
}

RowPairs BandTable::overlap_pairs() const {
  struct Span {
    std::string rid;
    mpz_class lo, hi;
  };
  std::vector<Span> spans;
  for (const BandRow& r : rows_.rows()) {
    const auto [lo, hi, points] = parsed(r.rid);
    const auto a = engine::int_value(lo);
    const auto b = engine::int_value(hi);
    // Unreadable and empty ranges stay out of the comparison. A reversed row such as [5,3) would
    // otherwise pass the test below against [1,10) and be marked as overlapping it.
    if (a && b && *a < *b) spans.push_back({r.rid, *a, *b});
  }
  RowPairs out;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    for (std::size_t j = i + 1; j < spans.size(); ++j) {
      // Both comparisons are strict because the upper bound is excluded: [1,3) and [3,5) only
      // touch and give no pair, while [1,4) and [3,5) do.
      if (spans[i].lo < spans[j].hi && spans[j].lo < spans[i].hi) out.emplace_back(spans[i].rid, spans[j].rid);
    }
  }
  return out;
}

RowCodes BandTable::row_codes() const {
  const std::set<std::string> overlapping = rows_in(overlap_pairs());
  RowCodes out;
  for (const BandRow& r : rows_.rows()) {
    const auto [lo, hi, points] = parsed(r.rid);
    const auto a = engine::int_value(lo);
    const auto b = engine::int_value(hi);
    std::vector<std::string> codes;
    if (!a || !b) {
      codes.push_back("BAD_NUMBER");
    } else if (*a >= *b) {
      codes.push_back("EMPTY_RANGE");
    }
    if (!points) codes.push_back("BAD_POINTS");
    if (overlapping.contains(r.rid)) codes.push_back("OVERLAP");
    // Codes are pushed in the order of the checks, so EMPTY_RANGE can come before BAD_POINTS;
    // sorting gives the alphabetical order that RowCodes promises.
    std::sort(codes.begin(), codes.end());
    // A row without faults still gets an entry, with an empty code list.
    out.emplace_back(r.rid, std::move(codes));
  }
  return out;
}

std::vector<Issue> BandTable::table_issues() const {
  return table_findings(else_points, rows_.rows().size(), row_codes(),
                        [](std::string_view code) { return BAND_CODE_MESSAGE.at(code); });
}

json BandTable::to_element() const {
  json bands = json::array();
  for (const BandRow& r : rows_.rows()) {
    const auto [lo, hi, points] = parsed(r.rid);
    // A half-filled row is written with nulls rather than dropped, so the element keeps one band
    // per row in row order.
    bands.push_back(json{{"lo", lo}, {"hi", hi}, {"points", points ? integer_json(*points) : json(nullptr)}});
  }
  json out{{"col", col}, {"bands", std::move(bands)}, {"else_points", points_json(else_points)},
           {"missing_as_zero", missing_as_zero}};
  if (!transform.is_null()) out["transform"] = transform;
  return out;
}

}  // namespace trv::screens::builder_core
