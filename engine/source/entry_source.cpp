#include "engine/source/entry_source.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <numeric>

#include "common/text.hpp"
#include "engine/source/derived_cache.hpp"
#include "engine/source/derived_views.hpp"
#include "engine/source/row_cache.hpp"
#include "engine/source/row_reader.hpp"
#include "engine/odds/final_odds.hpp"
#include "jvlink/bet_types.hpp"
#include "jvlink/records.hpp"

namespace trv::engine {

using common::sqlite::Connection;
using common::sqlite::Statement;

namespace sq = trv::common::sqlite;

const Value* HorseRow::find(std::string_view column) const { return values.get(column); }

namespace {

enum Sql { kRace, kPopulation, kEntries, kEntriesOrdered, kPrev, kRefunds, kStarters, kSelling, kSqlCount };

// The race statement also answers, for a race it finds, the population,
// number-of-starters and on-sale questions: three columns after the race
// columns. The on-sale flag is that of the bet type bound as ?2 (none
// bound reads as not on sale).
constexpr int kRaceExtras = 3;

// The race statement when races_v carries the races table's n_starters
// column: the number of starters is then read from the race row itself
// instead of a second search of races.
const char* const kRaceWithStarters =
    "SELECT *, EXISTS (SELECT 1 FROM race_meta_hr WHERE race_id = ?1), \"n_starters\","
    " (SELECT hatsubai_flag FROM race_bet_status_h1 WHERE race_id = ?1 AND bet_type = ?2)"
    " FROM temp.races_v WHERE race_id = ?1";

const std::vector<std::string>& sql_texts() {
  static const std::vector<std::string> texts = {
      "SELECT *, EXISTS (SELECT 1 FROM race_meta_hr WHERE race_id = ?1), (SELECT n_starters FROM races WHERE race_id = ?1),"
      " (SELECT hatsubai_flag FROM race_bet_status_h1 WHERE race_id = ?1 AND bet_type = ?2)"
      " FROM temp.races_v WHERE race_id = ?1",
      "SELECT 1 FROM race_meta_hr WHERE race_id = ? LIMIT 1",
      // In index order; the rows are put in horse-number order here, and
      // only a race whose horse numbers are not distinct integers is read
      // again by the ordered statement below.
      "SELECT * FROM temp.entries_v WHERE race_id = ?",
      "SELECT * FROM temp.entries_v WHERE race_id = ? ORDER BY umaban, horse_id",
      "SELECT * FROM temp.prev_resolution WHERE race_id = ?",
      REFUND_UMA_SQL,
      "SELECT n_starters FROM races WHERE race_id = ?",
      "SELECT hatsubai_flag FROM race_bet_status_h1 WHERE race_id = ? AND bet_type = ?",
  };
  return texts;
}

// `sql` with its "*" narrowed to the listed columns of `all` (in the order of
// `all`), unless that would change which value a name reads.
std::string narrowed(const std::string& sql, const std::vector<std::string>& all, const std::vector<std::string>& wanted) {
  const std::set<std::string> names(all.begin(), all.end());
  if (names.size() != all.size()) return sql;
  const std::set<std::string> want(wanted.begin(), wanted.end());
  std::string list;
  for (const std::string& c : all) {
    if (want.count(c)) list += (list.empty() ? "" : ", ") + sq::quote_identifier(c);
  }
  if (list.empty()) return sql;
  const std::size_t star = sql.find('*');
  return sql.substr(0, star) + list + sql.substr(star + 1);
}

// Read-ahead values, packed one after another: a tag, then the value.
enum Tag : char { kNull, kSmall, kInt, kReal, kText, kBlob };

template <class T>
void append_raw(std::string& out, const T& v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}
template <class T>
T take_raw(const char*& p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  p += sizeof v;
  return v;
}

void pack_bytes(std::string& out, Tag tag, std::string_view bytes) {
  out += tag;
  append_raw(out, static_cast<std::uint32_t>(bytes.size()));
  out.append(bytes);
}

void pack_row(const Statement& st, std::string& out) {
  for (int i = 0, n = st.column_count(); i < n; ++i) {
    switch (st.column_type(i)) {
      case SQLITE_NULL:
        out += kNull;
        break;
      case SQLITE_INTEGER: {
        const std::int64_t v = st.column_int64(i);
        if (v >= INT8_MIN && v <= INT8_MAX) {
          out += kSmall;
          out += static_cast<char>(v);
        } else {
          out += kInt;
          append_raw(out, v);
        }
        break;
      }
      case SQLITE_FLOAT:
        out += kReal;
        append_raw(out, st.column_double(i));
        break;
      case SQLITE_TEXT:
        pack_bytes(out, kText, st.column_text_view(i));
        break;
      default:
        pack_bytes(out, kBlob, st.column_blob(i).bytes);
    }
  }
}

Value unpack_value(const char*& p) {
  switch (static_cast<Tag>(*p++)) {
    case kNull: return sq::Null{};
    case kSmall: return std::int64_t{static_cast<std::int8_t>(*p++)};
    case kInt: return take_raw<std::int64_t>(p);
    case kReal: return take_raw<double>(p);
    case kText: {
      const auto n = take_raw<std::uint32_t>(p);
      std::string text(p, n);
      p += n;
      return text;
    }
    default: {
      const auto n = take_raw<std::uint32_t>(p);
      sq::Blob blob{std::string(p, n)};
      p += n;
      return blob;
    }
  }
}

// One packed row of `width` values, by statement column.
void unpack_row(const char*& p, std::size_t width, std::vector<Value>& out) {
  out.clear();
  for (std::size_t i = 0; i < width; ++i) out.push_back(unpack_value(p));
}

// A final-odds row packed: the combination, which of the three others are
// there, then those.
void pack_odds_row(const FinalOddsRow& row, std::string& out) {
  append_raw(out, static_cast<std::uint32_t>(row.combo.size()));
  out += row.combo;
  out += static_cast<char>((row.odds_low_x10 ? 1 : 0) | (row.popularity ? 2 : 0));
  if (row.odds_low_x10) append_raw(out, *row.odds_low_x10);
  if (row.popularity) append_raw(out, *row.popularity);
  append_raw(out, static_cast<std::uint32_t>(row.status.size()));
  out += row.status;
}

void unpack_odds_row(const char*& p, FinalOddsRow& row) {
  const auto n = take_raw<std::uint32_t>(p);
  row.combo.assign(p, n);
  p += n;
  const char has = *p++;
  row.odds_low_x10.reset();
  row.popularity.reset();
  if (has & 1) row.odds_low_x10 = take_raw<std::int64_t>(p);
  if (has & 2) row.popularity = take_raw<std::int64_t>(p);
  const auto k = take_raw<std::uint32_t>(p);
  row.status.assign(p, k);
  p += k;
}

// A row of `columns` from values by statement column (each taken once).
Row row_of(std::vector<Value>& by_column, const RowColumns& columns) {
  std::vector<Value> cells;
  cells.reserve(columns.source.size());
  for (const int i : columns.source) cells.push_back(std::move(by_column[static_cast<std::size_t>(i)]));
  return Row(columns.schema, std::move(cells));
}

// A statement bound to a race id, reset again when the read is done.
struct Bound {
  Statement& st;
  Bound(Statement& s, const std::string& race_id) : st(s) {
    st.reset();
    st.bind(1, race_id);
  }
  ~Bound() { st.reset(); }
};

}  // namespace

std::set<int> read_refund_uma_set(Statement& st, const std::string& race_id) {
  std::set<int> out;
  Bound b(st, race_id);
  while (b.st.step()) {
    const Value v = b.st.column_value(0);
    if (std::holds_alternative<sq::Null>(v)) continue;
    const auto* n = std::get_if<std::int64_t>(&v);
    if (!n || *n < INT32_MIN || *n > INT32_MAX)
      throw trv::common::ValueError("race_refundsの馬番が整数でない（" + race_id + "）");
    out.insert(static_cast<int>(*n));
  }
  return out;
}

// A race's rows read ahead: from the statements into `own_*`, or mapped from the row cache.
// The views point into the mapped file or into `own_*`: never copied or moved.
struct BacktestEntrySource::Packed {
  Packed() = default;
  Packed(const Packed&) = delete;
  Packed& operator=(const Packed&) = delete;
  std::string_view entries, prev;
  std::size_t n_entries = 0, n_prev = 0;
  std::string own_entries, own_prev;
};

struct BacktestEntrySource::Statements {
  std::vector<Statement> st;
  FinalOddsReader odds;
  std::optional<RowColumns> race, entry, prev;
  int prev_key = 1;     // the horse id column of the previous-race rows
  int umaban_col = -1;  // the horse number column of the entry rows, or -1
  // Room kept between races.
  std::vector<std::int64_t> numbers;
  std::vector<std::size_t> order;
  std::vector<std::pair<std::string, Row>> prev_rows;

  std::vector<Value> scratch;  // one unpacked row by statement column

  // The entries of a race in index order, put in horse-number order when
  // every horse number is a stored integer and no two are equal (the order
  // by horse number and horse id is then the order by horse number alone).
  // False, with `out` partly filled, when they are not. From the statement,
  // or from the race's read-ahead rows.
  bool entries_by_number(const std::string& race_id, std::vector<HorseRow>& out);
  bool entries_by_number(const Packed& packed, std::vector<HorseRow>& out);
  bool by_number(std::vector<HorseRow>& out);
  // The race's previous-race rows by horse id into prev_rows; false when a
  // read-ahead horse id is not text (the statement then reads them).
  void prev_by_id(const std::string& race_id);
  bool prev_by_id(const Packed& packed);
  Statements(Connection& conn, const std::optional<EntryColumns>& only) : odds(conn) {
    std::vector<std::string> texts = sql_texts();
    for (const auto& sql : texts) st.push_back(conn.prepare(sql));
    // races_v is the races row and its derived columns: a single column of
    // that name is the table's own.
    const std::vector<std::string> race_all = names_of(st[kRace], kRaceExtras);
    if (std::count(race_all.begin(), race_all.end(), "n_starters") == 1) {
      texts[kRace] = kRaceWithStarters;
      st[kRace] = conn.prepare(texts[kRace]);
    }
    if (!only) return;
    auto narrow = [&](Sql which, std::vector<std::string> wanted, std::initializer_list<const char*> always) {
      for (const char* c : always) wanted.emplace_back(c);
      const std::string sql = narrowed(texts[which], names_of(st[which], which == kRace ? kRaceExtras : 0), wanted);
      if (sql != texts[which]) st[which] = conn.prepare(sql);
    };
    narrow(kRace, only->race, {});
    for (Sql which : {kEntries, kEntriesOrdered}) narrow(which, only->entry, {"umaban", "horse_id", "ijo_kubun"});
    const std::vector<std::string> prev_all = names_of(st[kPrev]);
    if (prev_all.size() > 1 && prev_all[1] == "horse_id") {
      narrow(kPrev, only->prev, {"horse_id"});
      const std::vector<std::string> now = names_of(st[kPrev]);
      prev_key = static_cast<int>(std::find(now.begin(), now.end(), "horse_id") - now.begin());
    }
  }
};

const std::vector<std::string>& BacktestEntrySource::per_race_sql() {
  static const std::vector<std::string> all = [] {
    auto v = sql_texts();
    v.push_back(kRaceWithStarters);
    v.push_back(FinalOddsReader::SQL);
    v.push_back(FinalOddsReader::ONE_SQL);
    return v;
  }();
  return all;
}

BacktestEntrySource::BacktestEntrySource(Connection& conn, bool with_training, const std::optional<EntryColumns>& only)
    : on_sale_type_(only ? only->on_sale_bet_type : std::nullopt), st_(std::make_unique<Statements>(conn, only)) {
  race_columns_ = names_of(st_->st[kRace], kRaceExtras);
  entry_columns_ = names_of(st_->st[kEntries]);
  prev_columns_ = names_of(st_->st[kPrev]);
  st_->race.emplace(race_columns_);
  st_->entry.emplace(entry_columns_);
  if (const std::size_t at = st_->entry->schema->position("umaban"); at != RowSchema::npos) {
    st_->umaban_col = st_->entry->source[at];
  }
  st_->prev.emplace(prev_columns_);
  if (with_training && training_views_ready(conn)) training_ = std::make_unique<TrainingLastReader>(conn);
}

BacktestEntrySource::~BacktestEntrySource() = default;

std::optional<RaceRow> BacktestEntrySource::race_row(const std::string& race_id) {
  known_.reset();
  if (row_cache_ != nullptr) {
    if (const auto race = row_cache_->find(race_id, kGroupRace)) return race_row_of(race_id, race->bytes, race->rows);
  }
  Bound b(st_->st[kRace], race_id);
  if (on_sale_type_) b.st.bind(2, *on_sale_type_);
  if (!b.st.step()) return std::nullopt;
  const int at = b.st.column_count() - kRaceExtras;
  const bool on_sale = b.st.column_type(at + 2) == SQLITE_TEXT && b.st.column_text_view(at + 2) == "7";
  known_ = Known{race_id, b.st.column_int64(at) != 0,
                 b.st.column_type(at + 1) == SQLITE_INTEGER ? std::optional<std::int64_t>(b.st.column_int64(at + 1))
                                                           : std::nullopt,
                 on_sale};
  return read_row(b.st, *st_->race);
}

std::optional<RaceRow> BacktestEntrySource::race_row_of(const std::string& race_id, std::string_view packed,
                                                        std::uint32_t rows) {
  if (rows == 0) return std::nullopt;
  const char* p = packed.data();
  std::vector<Value>& values = st_->scratch;
  unpack_row(p, static_cast<std::size_t>(st_->st[kRace].column_count()), values);
  const std::size_t at = values.size() - kRaceExtras;
  const auto* exists = std::get_if<std::int64_t>(&values[at]);
  const auto* starters = std::get_if<std::int64_t>(&values[at + 1]);
  const auto* flag = std::get_if<std::string>(&values[at + 2]);
  known_ = Known{race_id, exists != nullptr && *exists != 0,
                 starters ? std::optional<std::int64_t>(*starters) : std::nullopt, flag != nullptr && *flag == "7"};
  return row_of(values, *st_->race);
}

bool BacktestEntrySource::in_population(const std::string& race_id) {
  if (known_ && known_->race_id == race_id) return known_->in_population;
  Bound b(st_->st[kPopulation], race_id);
  return b.st.step();
}

bool BacktestEntrySource::Statements::entries_by_number(const std::string& race_id, std::vector<HorseRow>& out) {
  numbers.clear();
  {
    Bound b(st[kEntries], race_id);
    while (b.st.step()) {
      if (umaban_col < 0 || b.st.column_type(umaban_col) != SQLITE_INTEGER) return false;
      numbers.push_back(b.st.column_int64(umaban_col));
      out.push_back(HorseRow{read_row(b.st, *entry), std::nullopt, {}});
    }
  }
  return by_number(out);
}

bool BacktestEntrySource::Statements::entries_by_number(const Packed& packed, std::vector<HorseRow>& out) {
  numbers.clear();
  const char* p = packed.entries.data();
  const std::size_t width = static_cast<std::size_t>(st[kEntries].column_count());
  for (std::size_t r = 0; r < packed.n_entries; ++r) {
    unpack_row(p, width, scratch);
    const auto* number = umaban_col < 0 ? nullptr : std::get_if<std::int64_t>(&scratch[static_cast<std::size_t>(umaban_col)]);
    if (number == nullptr) return false;
    numbers.push_back(*number);
    out.push_back(HorseRow{row_of(scratch, *entry), std::nullopt, {}});
  }
  return by_number(out);
}

void BacktestEntrySource::Statements::prev_by_id(const std::string& race_id) {
  prev_rows.clear();
  Bound b(st[kPrev], race_id);
  while (b.st.step()) prev_rows.emplace_back(b.st.column_text(prev_key), read_row(b.st, *prev));
}

bool BacktestEntrySource::Statements::prev_by_id(const Packed& packed) {
  prev_rows.clear();
  const char* p = packed.prev.data();
  const std::size_t width = static_cast<std::size_t>(st[kPrev].column_count());
  for (std::size_t r = 0; r < packed.n_prev; ++r) {
    unpack_row(p, width, scratch);
    auto* id = std::get_if<std::string>(&scratch[static_cast<std::size_t>(prev_key)]);
    if (id == nullptr) return false;
    std::string key = *id;
    prev_rows.emplace_back(std::move(key), row_of(scratch, *prev));
  }
  return true;
}

bool BacktestEntrySource::Statements::by_number(std::vector<HorseRow>& out) {
  // Stored in horse-number order, as the loader writes a race, nothing moves.
  if (std::adjacent_find(numbers.begin(), numbers.end(), std::greater_equal<>()) == numbers.end()) return true;
  order.resize(numbers.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) { return numbers[a] < numbers[b]; });
  for (std::size_t i = 1; i < order.size(); ++i) {
    if (numbers[order[i - 1]] == numbers[order[i]]) return false;
  }
  std::vector<HorseRow> sorted;
  sorted.reserve(out.capacity());
  for (const std::size_t i : order) sorted.push_back(std::move(out[i]));
  out = std::move(sorted);
  return true;
}

std::vector<HorseRow> BacktestEntrySource::entries(const std::string& race_id) {
  std::vector<HorseRow> out;
  out.reserve(18);  // a full field: one allocation for nearly every race
  const Packed* packed = ahead(race_id);
  Packed mapped;
  if (packed == nullptr && map_rows(race_id, mapped)) packed = &mapped;
  if (!(packed ? st_->entries_by_number(*packed, out) : st_->entries_by_number(race_id, out))) {
    out.clear();
    Bound b(st_->st[kEntriesOrdered], race_id);
    while (b.st.step()) out.push_back(HorseRow{read_row(b.st, *st_->entry), std::nullopt, {}});
  }
  // The previous-race rows by horse id; of rows with equal ids the first read.
  auto& prev = st_->prev_rows;
  if (!(packed && st_->prev_by_id(*packed))) st_->prev_by_id(race_id);
  const auto by_id = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (!std::is_sorted(prev.begin(), prev.end(), by_id)) std::stable_sort(prev.begin(), prev.end(), by_id);
  auto prev_of = [&prev](const std::string& id) -> Row* {
    const auto it = std::lower_bound(prev.begin(), prev.end(), id,
                                     [](const auto& e, const std::string& key) { return e.first < key; });
    return it != prev.end() && it->first == id ? &it->second : nullptr;
  };
  std::map<std::string, Row, std::less<>> training;
  if (training_) training = training_->read(race_id);
  std::vector<const std::string*> ids;
  ids.reserve(out.size());
  for (const HorseRow& h : out) {
    const Value* id = h.find("horse_id");
    ids.push_back(id ? std::get_if<std::string>(id) : nullptr);
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::string* text = ids[i];
    if (!text) continue;
    // A row that no later horse takes is moved rather than copied.
    bool again = false;
    for (std::size_t j = i + 1; j < out.size() && !again; ++j) again = ids[j] && *ids[j] == *text;
    if (Row* p = prev_of(*text)) out[i].prev = again ? *p : std::move(*p);
    if (auto t = training.find(*text); t != training.end()) out[i].training = again ? t->second : std::move(t->second);
  }
  return out;
}

void BacktestEntrySource::read_ahead(const std::vector<std::string>& race_ids) {
  std::vector<std::string> ids = race_ids;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  ahead_.clear();
  ahead_.reserve(ids.size());
  for (const std::string& id : ids) {
    auto packed = std::make_unique<Packed>();
    if (!map_rows(id, *packed)) {
      packed->n_entries = pack_rows(id, kGroupEntries, packed->own_entries);
      packed->n_prev = pack_rows(id, kGroupPrev, packed->own_prev);
      packed->own_entries.shrink_to_fit();
      packed->own_prev.shrink_to_fit();
      packed->entries = packed->own_entries;
      packed->prev = packed->own_prev;
    }
    ahead_.emplace_back(id, std::move(packed));
  }
}

bool BacktestEntrySource::map_rows(const std::string& race_id, Packed& out) const {
  if (row_cache_ == nullptr) return false;
  const auto entries = row_cache_->find(race_id, kGroupEntries);
  const auto prev = entries ? row_cache_->find(race_id, kGroupPrev) : std::nullopt;
  if (!prev) return false;
  out.entries = entries->bytes;
  out.n_entries = entries->rows;
  out.prev = prev->bytes;
  out.n_prev = prev->rows;
  return true;
}

std::uint32_t BacktestEntrySource::pack_rows(const std::string& race_id, std::uint32_t group, std::string& out) {
  if (group >= kRowGroups) throw trv::common::ValueError("entry source: no row group " + std::to_string(group));
  if (group == kGroupRace) {
    // The one row race_row reads.
    Bound b(st_->st[kRace], race_id);
    if (on_sale_type_) b.st.bind(2, *on_sale_type_);
    if (!b.st.step()) return 0;
    pack_row(b.st, out);
    return 1;
  }
  if (group == kGroupWin) {
    const auto& rows = st_->odds.read(race_id, trv::jvlink::TANSHO);
    for (const FinalOddsRow& row : rows) pack_odds_row(row, out);
    return static_cast<std::uint32_t>(rows.size());
  }
  Bound b(st_->st[group == kGroupEntries ? kEntries : kPrev], race_id);
  std::uint32_t n = 0;
  for (; b.st.step(); ++n) pack_row(b.st, out);
  return n;
}

std::string BacktestEntrySource::row_cache_key() const {
  // What the packed rows follow from: their packing, the two statements,
  // the views they read and the previous-race table's version.
  std::string key = "packed-rows 1\n";
  key += st_->st[kEntries].sql();
  key += '\n';
  key += st_->st[kPrev].sql();
  key += '\n';
  key += derivation_checks_text();
  key += "prev_resolution " + std::to_string(DERIVED_CACHE_VERSION) + "\n";
  key += st_->st[kRace].sql();
  key += "\non sale " + (on_sale_type_ ? std::to_string(*on_sale_type_) : std::string("none")) + "\n";
  key += "win odds rows 1\n";
  key += FinalOddsReader::SQL;
  key += '\n';
  return key;
}

void BacktestEntrySource::use_row_cache(const RowCache* cache) { row_cache_ = cache; }

const BacktestEntrySource::Packed* BacktestEntrySource::ahead(const std::string& race_id) const {
  const auto it = std::lower_bound(ahead_.begin(), ahead_.end(), race_id,
                                   [](const auto& e, const std::string& id) { return e.first < id; });
  return it != ahead_.end() && it->first == race_id ? it->second.get() : nullptr;
}

void BacktestEntrySource::finished(const std::string& race_id) {
  const auto it = std::lower_bound(ahead_.begin(), ahead_.end(), race_id,
                                   [](const auto& e, const std::string& id) { return e.first < id; });
  if (it != ahead_.end() && it->first == race_id) it->second.reset();
}

bool BacktestEntrySource::visit(std::string_view view, const std::vector<std::string>& columns,
                                const std::function<void(const std::vector<const Value*>&)>& fn) const {
  const bool entries = view == "entries_v";
  if (!entries && view != "prev_resolution") return false;
  const std::vector<std::string>& names = entries ? entry_columns_ : prev_columns_;
  // A name read twice by the statement is no one column.
  if (std::set<std::string>(names.begin(), names.end()).size() != names.size()) return false;
  std::vector<std::size_t> at;
  for (const std::string& c : columns) {
    const auto it = std::find(names.begin(), names.end(), c);
    if (it == names.end()) return false;
    at.push_back(static_cast<std::size_t>(it - names.begin()));
  }
  for (const auto& [id, packed] : ahead_) {
    if (!packed) return false;  // already let go
  }
  std::vector<Value> row;
  std::vector<const Value*> values(at.size());
  for (const auto& [id, packed] : ahead_) {
    const char* p = entries ? packed->entries.data() : packed->prev.data();
    for (std::size_t r = 0, n = entries ? packed->n_entries : packed->n_prev; r < n; ++r) {
      unpack_row(p, names.size(), row);
      for (std::size_t k = 0; k < at.size(); ++k) values[k] = &row[at[k]];
      fn(values);
    }
  }
  return true;
}

std::set<int> BacktestEntrySource::cancel_pre_umaban(const std::string& race_id) {
  // The win rows from the row cache when it holds them: the board of the
  // same reader then takes them too.
  if (row_cache_ != nullptr) {
    if (const auto win = row_cache_->find(race_id, kGroupWin)) {
      std::vector<FinalOddsRow>& rows = st_->odds.keep(race_id, trv::jvlink::TANSHO);
      rows.resize(win->rows);
      const char* p = win->bytes.data();
      for (FinalOddsRow& row : rows) unpack_odds_row(p, row);
    }
  }
  // Horse numbers 1 to 18 written as two digits ("01" to "18").
  std::set<int> out;
  for (const FinalOddsRow& row : st_->odds.read(race_id, trv::jvlink::TANSHO)) {
    if (row.status != trv::jvlink::STATUS_CANCEL_PRE) continue;
    const std::string& c = row.combo;
    if (c.size() != 2 || !trv::common::is_ascii_digits(c)) continue;
    const int n = (c[0] - '0') * 10 + (c[1] - '0');
    if (n >= 1 && n <= 18) out.insert(n);
  }
  return out;
}

FinalOddsReader& BacktestEntrySource::final_odds() { return st_->odds; }

std::set<int> BacktestEntrySource::refund_uma_set(const std::string& race_id) {
  // Asked again for the same race (the settlement), the set read last.
  if (refunds_known_ && refunds_race_ == race_id) return refunds_;
  refunds_known_ = false;
  std::set<int> out = read_refund_uma_set(st_->st[kRefunds], race_id);
  refunds_race_ = race_id;
  refunds_ = out;
  refunds_known_ = true;
  return out;
}

std::optional<std::int64_t> BacktestEntrySource::n_starters(const std::string& race_id) {
  if (known_ && known_->race_id == race_id) return known_->n_starters;
  Bound b(st_->st[kStarters], race_id);
  if (!b.st.step()) return std::nullopt;
  const Value v = b.st.column_value(0);
  if (const auto* n = std::get_if<std::int64_t>(&v)) return *n;
  return std::nullopt;
}

bool BacktestEntrySource::selling(const std::string& race_id, int bet_type) {
  if (known_ && known_->race_id == race_id && on_sale_type_ == bet_type) return known_->on_sale;
  Statement& st = st_->st[kSelling];
  st.reset();
  st.bind(1, race_id).bind(2, bet_type);
  bool on_sale = false;
  if (st.step()) {
    const Value v = st.column_value(0);
    const auto* flag = std::get_if<std::string>(&v);
    on_sale = flag && *flag == "7";
  }
  st.reset();
  return on_sale;
}

}  // namespace trv::engine
