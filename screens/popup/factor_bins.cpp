/*
 * Turns a tab-separated table into integer bins per column and finds the bin a value falls in. The
 * text is split into raw cells, then the loader checks the header and each row and refuses the
 * whole table at the first fault. The resulting map is built on first use under a mutex and shared
 * by later lookups.
 */
#include "screens/popup/factor_bins.hpp"

#include <algorithm>
#include <charconv>

#include "common/text.hpp"
#include "screens/popup/factor_bins_table.hpp"

namespace trv::screens::factor {

namespace {

// Being noreturn, it lets read_int end in a refusal without a return value.
[[noreturn]] void refuse(const char* identifier, const std::string& detail) {
  throw FactorBinsError(identifier, detail);
}

std::string row_label(std::size_t row_no) { return "（" + std::to_string(row_no) + "行目）"; }

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? std::string(sep) : "") + items[i];
  return out;
}

std::string cuts_text(const std::vector<std::int64_t>& cuts) {
  std::string out;
  for (std::size_t i = 0; i < cuts.size(); ++i) out += (i ? ";" : "") + std::to_string(cuts[i]);
  return out;
}

// An optional leading minus and ASCII digits after trimming, within 64 bits.
std::int64_t read_int(std::string_view cell, const char* field, std::size_t row_no) {
  const std::string text = common::strip(cell);
  const std::string_view digits = !text.empty() && text[0] == '-' ? std::string_view(text).substr(1) : text;
  std::int64_t value = 0;
  if (common::is_ascii_digits(digits)) {
    // from_chars reports a value beyond 64 bits through ec, and the end test makes sure the whole
    // cell was consumed.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size()) return value;
  }
  refuse("FACTOR_BINS_VALUE", std::string(field) + " が整数ではありません: '" + std::string(cell) + "'" + row_label(row_no));
}

// Edges "10;20;30" with write_lo 0 and write_hi 50 give four bins, both ends inclusive: 0 to 9, 10
// to 19, 20 to 29 and 30 to 50. Each cut is the lowest value of the bin above it.
Bins build_row(const std::vector<std::string>& cells, std::size_t row_no) {
  Bins b;
  b.col = common::strip(cells[0]);
  std::string_view edges = cells[1];
  if (common::strip(edges).empty()) refuse("FACTOR_BINS_VALUE", "edges が空です" + row_label(row_no));
  while (true) {
    const std::size_t semi = edges.find(';');
    b.cuts.push_back(read_int(edges.substr(0, semi), "edges", row_no));
    if (semi == std::string_view::npos) break;
    edges.remove_prefix(semi + 1);
  }
  b.write_lo = read_int(cells[2], "write_lo", row_no);
  b.write_hi = read_int(cells[3], "write_hi", row_no);
  // greater_equal finds the first neighbour pair that is equal or falling; equal cuts would make
  // an empty bin.
  if (std::adjacent_find(b.cuts.begin(), b.cuts.end(), std::greater_equal<>()) != b.cuts.end()) {
    refuse("FACTOR_BINS_VALUE", "edges が狭義の昇順ではありません: " + cuts_text(b.cuts) + row_label(row_no));
  }
  // The lower test is strict and the upper is not, so the first and last bins each hold at least
  // one value. It also means cut - 1 below cannot overflow, as every cut is above write_lo.
  if (!(b.write_lo < b.cuts.front() && b.cuts.back() <= b.write_hi)) {
    refuse("FACTOR_BINS_VALUE", "端が edges を囲んでいません: write_lo=" + std::to_string(b.write_lo) +
                                    " write_hi=" + std::to_string(b.write_hi) + " edges=" + cuts_text(b.cuts) +
                                    row_label(row_no));
  }
  b.n = b.cuts.size() + 1;
  if (b.n > MAX_STEPS) {
    refuse("FACTOR_BINS_VALUE", "区間の数が上限を超えています: " + std::to_string(b.n) + " > " +
                                    std::to_string(MAX_STEPS) + row_label(row_no));
  }
  b.lowers.push_back(b.write_lo);
  for (std::int64_t cut : b.cuts) {
    b.lowers.push_back(cut);
    b.uppers.push_back(cut - 1);
  }
  b.uppers.push_back(b.write_hi);
  return b;
}

}  // namespace

// Counts the cuts at or below the value: with cuts 10, 20, 30, a 9 gives 0, a 10 gives 1 and a 35
// gives 3. The write bounds are not consulted, so values outside them fall into the first or last
// bin.
std::size_t Bins::index_of(std::int64_t value) const {
  return static_cast<std::size_t>(std::upper_bound(cuts.begin(), cuts.end(), value) - cuts.begin());
}

BinsMap load_bins_from(const engine::FixedTableSource& source) {
  engine::FixedTable table;
  try {
    table = source();
  } catch (const std::exception& e) {
    refuse("FACTOR_BINS_TABLE_MISSING", std::string(BINS_TABLE_NAME) + " を読めません: " + e.what());
  }
  // A wholly empty table is reported as missing, before the header comparison could call it a
  // wrong header.
  if (table.fields.empty() && table.rows.empty()) {
    refuse("FACTOR_BINS_TABLE_MISSING", std::string(BINS_TABLE_NAME) + " が空です");
  }
  if (table.fields != BINS_FIELDS) {
    refuse("FACTOR_BINS_ROW_ARITY", "列名が違います: [" + joined(table.fields, ", ") + "]（期待: [" +
                                        joined(BINS_FIELDS, ", ") + "]）");
  }
  BinsMap out;
  for (std::size_t i = 0; i < table.rows.size(); ++i) {
    const std::size_t row_no = i + 2;
    const std::vector<std::string>& cells = table.rows[i];
    // Must precede the reads by index here and in build_row.
    if (cells.size() != BINS_FIELDS.size()) {
      refuse("FACTOR_BINS_ROW_ARITY", "列数が " + std::to_string(cells.size()) + "（期待: " +
                                          std::to_string(BINS_FIELDS.size()) + "）" + row_label(row_no));
    }
    const std::string col = common::strip(cells[0]);
    if (col.empty()) refuse("FACTOR_BINS_VALUE", "col が空です" + row_label(row_no));
    // Compared after trimming, so names that differ only in outer blanks count as duplicates.
    if (out.count(col)) refuse("FACTOR_BINS_VALUE", "col が重複しています: '" + col + "'" + row_label(row_no));
    out.emplace(col, build_row(cells, row_no));
  }
  return out;
}

// The first line becomes the header. A final newline adds no row, but a blank line in between
// gives a row with one empty cell, which the loader refuses for its width.
engine::FixedTable bins_table_from_text(std::string_view text) {
  engine::FixedTable table;
  bool header = true;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    std::vector<std::string> cells;
    while (true) {
      const std::size_t tab = line.find('\t');
      cells.emplace_back(line.substr(0, tab));
      if (tab == std::string_view::npos) break;
      line.remove_prefix(tab + 1);
    }
    if (header) {
      table.fields = std::move(cells);
      header = false;
    } else {
      table.rows.push_back(std::move(cells));
    }
  }
  return table;
}

engine::FixedTable factor_bins_table() { return bins_table_from_text(detail::FACTOR_BINS_TSV); }

// The lock covers the load, so concurrent first callers build the map once. If the load throws,
// map_ stays empty and the next call tries again.
const BinsMap& BinsCache::get() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!map_) map_ = std::make_shared<const BinsMap>(load_bins_from(source_));
  return *map_;
}

const BinsMap& load_bins() {
  static BinsCache cache(factor_bins_table);
  return cache.get();
}

// The pointer leads into the cached map and must not be freed. A table that fails to load throws
// here and does not look like a column without bins.
const Bins* bins_for(std::optional<std::string_view> col) {
  const BinsMap& all = load_bins();
  const auto it = all.find(col.value_or(""));
  return it == all.end() ? nullptr : &it->second;
}

}  // namespace trv::screens::factor
