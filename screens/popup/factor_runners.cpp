/*
 * Counts the popup's statistics from arrays in memory. RunnerTable reads the runners, and a
 * runner's position in row order is its index in the other steps, so a ColumnValues or a pass mask
 * fits only the table it was built from. ColumnValues turns a column into small codes, and
 * count_rows adds up the runners of the given races per code and year.
 */
#include "screens/popup/factor_runners.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <unordered_map>

namespace trv::screens::factor {

namespace sq = common::sqlite;

namespace {

// The type is checked before reading because SQLite's own conversion would turn a null or a text
// without digits into 0 with no error.
std::int64_t integer_at(const sq::Statement& st, int col) {
  if (st.column_type(col) != SQLITE_INTEGER) {
    throw FactorStatsError("FACTOR_NOT_INTEGER", "factor_perf の列 " + std::to_string(col) + " が整数でない");
  }
  return st.column_int64(col);
}

[[noreturn]] void cache_changed(const std::string& detail) { throw FactorStatsError("FACTOR_CACHE_CHANGED", detail); }

// Distinct texts numbered in ascending order; `ids` renumbered to match.
std::vector<std::string> sorted_names(const std::unordered_map<std::string, std::uint32_t>& seen,
                                      std::vector<std::uint32_t>& renumber) {
  // The ids must run from 0 without gaps, as number_of gives them, since they index `names`. With
  // b numbered 0 and a numbered 1, order becomes 1, 0, the result is a, b, and renumber is 1, 0:
  // old number 0 is now 1.
  std::vector<std::string> names(seen.size());
  for (const auto& [name, id] : seen) names[id] = name;
  std::vector<std::uint32_t> order(names.size());
  for (std::uint32_t k = 0; k < order.size(); ++k) order[k] = k;
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return names[a] < names[b]; });
  renumber.assign(names.size(), 0);
  std::vector<std::string> out(names.size());
  for (std::uint32_t k = 0; k < order.size(); ++k) {
    renumber[order[k]] = k;
    out[k] = std::move(names[order[k]]);
  }
  return out;
}

std::uint32_t number_of(std::unordered_map<std::string, std::uint32_t>& seen, std::string_view name) {
  const auto [it, added] = seen.try_emplace(std::string(name), static_cast<std::uint32_t>(seen.size()));
  return it->second;
}

// A value other than an integer by its kind and bytes: equal keys for
// equal values of one kind only, as the frequency query groups them.
std::string key_of(const sq::Value& v) {
  std::string key;
  if (const auto* d = std::get_if<double>(&v)) {
    key.resize(1 + sizeof *d);
    key[0] = 'r';
    std::memcpy(key.data() + 1, d, sizeof *d);
  } else if (const auto* s = std::get_if<std::string>(&v)) {
    key = "t" + *s;
  } else if (const auto* b = std::get_if<sq::Blob>(&v)) {
    key = "b" + b->bytes;
  }
  return key;
}

void add_checked(std::int64_t& sum, std::int64_t v) {
  // The builtin stores the wrapped sum even on overflow, so the sum must not be used after the
  // throw.
  if (__builtin_add_overflow(sum, v, &sum)) throw FactorStatsError("FACTOR_NOT_INTEGER", "integer overflow");
}

}  // namespace

RunnerTable::RunnerTable(sq::Statement& rows) {
  std::unordered_map<std::string, std::uint32_t> races, dates;
  std::vector<std::uint32_t> race_of;
  // The rows of one race come together: its number is looked up once.
  std::string last_race;
  std::uint32_t last_number = 0;
  while (rows.step()) {
    const std::string_view race = rows.column_text_view(1);
    // The empty test is needed for the first row: a race id of empty text would equal the initial
    // last_race and never be entered in `races`.
    if (race_of.empty() || race != last_race) {
      last_race = race;
      last_number = number_of(races, race);
    }
    race_of.push_back(last_number);
    horse_ids_.emplace_back(rows.column_text_view(2));
    Runner r;
    r.umaban = integer_at(rows, 3);
    r.year = integer_at(rows, 4);
    r.date = number_of(dates, rows.column_text_view(5));
    r.win_pay = integer_at(rows, 6);
    r.place_pay = integer_at(rows, 7);
    r.w = integer_at(rows, 8);
    r.wpay = integer_at(rows, 9);
    runners_.push_back(r);
  }
  std::vector<std::uint32_t> renumber;
  dates_ = sorted_names(dates, renumber);
  // Numbers now follow the order of the date texts, which lets count_rows find the least and
  // greatest date by comparing numbers.
  for (Runner& r : runners_) r.date = renumber[r.date];
  races_ = sorted_names(races, renumber);
  // A counting sort by race. Runners of races 1, 0, 1 give the counts 0, 1, 2, summed to the
  // offsets 0, 1, 3, and by_race_ becomes 1, 0, 2. Race 1 thus owns positions 1 and 2, its runners
  // still ascending. `next` is a copy because the offsets must survive the filling.
  race_at_.assign(races_.size() + 1, 0);
  for (std::uint32_t& race : race_of) {
    race = renumber[race];
    ++race_at_[race + 1];
  }
  for (std::size_t k = 1; k < race_at_.size(); ++k) race_at_[k] += race_at_[k - 1];
  by_race_.resize(runners_.size());
  std::vector<std::uint32_t> next(race_at_.begin(), race_at_.end() - 1);
  for (std::uint32_t k = 0; k < race_of.size(); ++k) by_race_[next[race_of[k]]++] = k;
}

std::span<const std::uint32_t> RunnerTable::race(std::string_view race_id) const {
  // The binary search relies on races_ being ascending; an unknown race gives an empty span.
  const auto it = std::lower_bound(races_.begin(), races_.end(), race_id);
  if (it == races_.end() || *it != race_id) return {};
  const auto k = static_cast<std::size_t>(it - races_.begin());
  return std::span<const std::uint32_t>(by_race_).subspan(race_at_[k], race_at_[k + 1] - race_at_[k]);
}

ColumnValues::ColumnValues(const RunnerTable& runners, sq::Statement& rows, bool by_umaban,
                           const sq::Value& unmatched)
    : codes_(runners.size(), NONE) {
  // Kept apart from codes_, because a matched runner whose value is null also has the code NONE
  // and must not take `unmatched` later.
  std::vector<bool> matched(runners.size(), false);
  std::optional<std::string> last_race;
  std::span<const std::uint32_t> race;
  std::size_t next = 0;
  while (rows.step()) {
    // The join's equalities: a null or a value of another kind matches nothing.
    if (rows.column_type(0) != SQLITE_TEXT) continue;
    if (rows.column_type(1) != (by_umaban ? SQLITE_INTEGER : SQLITE_TEXT)) continue;
    const std::string_view race_id = rows.column_text_view(0);
    if (race_id != last_race) {
      last_race = race_id;
      race = runners.race(race_id);
      next = 0;
    }
    if (race.empty()) continue;
    const std::int64_t umaban = by_umaban ? rows.column_int64(1) : 0;
    const std::string_view horse = by_umaban ? std::string_view() : rows.column_text_view(1);
    std::optional<std::uint32_t> code;
    // Sources list a race's runners mostly in the cache's order: the search
    // starts after the runner matched last.
    const std::size_t start = next;
    // The loop goes round the whole race without stopping at a match, so one row can serve several
    // runners with the same key. With three runners and next at 2, positions 2, 0, 1 are tried; a
    // next of 3 wraps to 0.
    for (std::size_t k = 0; k < race.size(); ++k) {
      const std::size_t at = (start + k) % race.size();
      const std::uint32_t r = race[at];
      if (by_umaban ? runners.umaban(r) != umaban : runners.horse_id(r) != horse) continue;
      if (matched[r]) cache_changed("一頭に二つの値");
      matched[r] = true;
      // Coded at the first match only, so a row that matches no runner adds nothing to distinct_.
      if (!code) code = code_of(rows.column_value(2));
      codes_[r] = *code;
      next = at + 1;
    }
  }
  const std::uint32_t rest = code_of(unmatched);
  for (std::size_t r = 0; r < codes_.size(); ++r) {
    if (!matched[r]) codes_[r] = rest;
  }
}

// Both maps number from distinct_.size(), so a code is unique across integers and other kinds and
// is also the index into distinct_. Null gets no entry there.
std::uint32_t ColumnValues::code_of(sq::Value v) {
  if (std::holds_alternative<sq::Null>(v)) return NONE;
  if (const auto* i = std::get_if<std::int64_t>(&v)) {
    const auto [it, added] = ints_.try_emplace(*i, static_cast<std::uint32_t>(distinct_.size()));
    if (added) distinct_.push_back(std::move(v));
    return it->second;
  }
  const auto [it, added] = seen_.try_emplace(key_of(v), static_cast<std::uint32_t>(distinct_.size()));
  if (added) distinct_.push_back(std::move(v));
  return it->second;
}

std::vector<bool> pass_mask(const RunnerTable& runners, sq::Statement& rows) {
  std::vector<bool> out(runners.size(), false);
  while (rows.step()) {
    if (rows.column_type(1) != SQLITE_INTEGER) continue;
    const std::int64_t umaban = rows.column_int64(1);
    for (const std::uint32_t r : runners.race(rows.column_text_view(0))) {
      if (runners.umaban(r) == umaban) out[r] = true;
    }
  }
  return out;
}

std::vector<QueryRow> count_rows(const RunnerTable& runners, const ColumnValues& values,
                                 const std::vector<std::string>& race_rows, const std::vector<bool>* pass) {
  struct Group {
    Cell cell;
    // Starting values that the first runner's date replaces; a group is created only when a runner
    // is about to be added.
    std::uint32_t first = UINT32_MAX, last = 0;
  };
  struct KeyHash {
    std::size_t operator()(const std::pair<std::uint32_t, std::int64_t>& k) const {
      return std::hash<std::uint64_t>{}((static_cast<std::uint64_t>(k.first) << 32) ^ static_cast<std::uint64_t>(k.second));
    }
  };
  std::unordered_map<std::pair<std::uint32_t, std::int64_t>, Group, KeyHash> groups;
  // A race listed twice counts twice: a lone runner with win_pay 300 then gives a count of 2 and a
  // win_pay sum of 600. An unknown race adds nothing.
  for (const std::string& race : race_rows) {
    for (const std::uint32_t r : runners.race(race)) {
      if (pass != nullptr && !(*pass)[r]) continue;
      const RunnerTable::Runner& runner = runners.at(r);
      Group& g = groups[{values.code(r), runner.year}];
      std::array<std::int64_t, 7>& v = g.cell.v;
      add_checked(v[0], 1);
      add_checked(v[1], runner.win_pay > 0 ? 1 : 0);
      add_checked(v[2], runner.place_pay > 0 ? 1 : 0);
      add_checked(v[3], runner.win_pay);
      add_checked(v[4], runner.place_pay);
      add_checked(v[5], runner.w);
      add_checked(v[6], runner.wpay);
      g.first = std::min(g.first, runner.date);
      g.last = std::max(g.last, runner.date);
    }
  }
  std::vector<QueryRow> out;
  out.reserve(groups.size());
  for (const auto& [key, g] : groups) {
    QueryRow row;
    row.reserve(11);
    // NONE is no index into distinct_, so it has to become null before value() is called.
    row.push_back(key.first == ColumnValues::NONE ? sq::Value(sq::Null{}) : values.value(key.first));
    row.emplace_back(key.second);
    for (const std::int64_t s : g.cell.v) row.emplace_back(s);
    row.emplace_back(runners.dates()[g.first]);
    row.emplace_back(runners.dates()[g.last]);
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace trv::screens::factor
