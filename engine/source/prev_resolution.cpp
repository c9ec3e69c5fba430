#include "engine/source/prev_resolution.hpp"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <deque>

#include "common/dates.hpp"
#include "common/text.hpp"
#include "engine/source/derived_views.hpp"

namespace trv::engine {

using common::sqlite::Connection;
using common::sqlite::Statement;

namespace sq = trv::common::sqlite;

trv::common::json PrevStats::to_json() const {
  return {{"total", total},           {"prev_found", prev_found}, {"prev_none", prev_none},
          {"reason_init", reason_init}, {"reason_oow", reason_oow}, {"skipped_sum", skipped_sum}};
}

// The pass: one ordered read of every entry with its race (race id order,
// which is date order), during which the jockey and trainer figures are
// taken and the entries are kept in compact form; then each horse's entries
// are walked in race order; then the rows are inserted in key order.
namespace {

[[noreturn]] void fail(const std::string& identifier, const std::string& detail) {
  throw DerivationValidationError(identifier, detail);
}

std::string where(std::string_view race_id, std::string_view horse_id) {
  return "（" + std::string(race_id) + "/" + std::string(horse_id) + "）";
}

constexpr std::int32_t kNull = INT32_MIN;  // a null of the compact integer columns

// The 1-based position of a column of prev_resolution; a name that is not
// one of PREV_RESOLUTION_COLUMNS does not compile.
consteval int column(std::string_view name) {
  for (std::size_t i = 0; i < PREV_RESOLUTION_COLUMNS.size(); ++i) {
    if (PREV_RESOLUTION_COLUMNS[i] == name) return static_cast<int>(i) + 1;
  }
  throw "not a column of prev_resolution";
}

static_assert(std::equal(PREV_AGG_COLUMNS.begin(), PREV_AGG_COLUMNS.end(),
                         PREV_RESOLUTION_COLUMNS.end() - PREV_AGG_COLUMNS.size()));

// The form figures of a horse, the columns from the first to the last named
// here, kept side by side in Out::form.
constexpr int kFormFirst = column("prev_n3_avg_finish_x10");
constexpr int kFormLast = column("prev_career_place_rate_bp");
constexpr std::size_t kFormCount = kFormLast - kFormFirst + 1;
consteval std::size_t form_at(std::string_view name) {
  const int c = column(name);
  if (c < kFormFirst || c > kFormLast) throw "not a form column";
  return static_cast<std::size_t>(c - kFormFirst);
}

// Starts, win rate and place rate of one partition or agent.
struct Trio {
  std::size_t starts, win, place;
};
// Course, distance band, track kind and career, in the walk's order.
constexpr std::array<Trio, 4> kPartitionForm = {{
    {form_at("prev_course_starts"), form_at("prev_course_win_rate_bp"), form_at("prev_course_place_rate_bp")},
    {form_at("prev_distband_starts"), form_at("prev_distband_win_rate_bp"),
     form_at("prev_distband_place_rate_bp")},
    {form_at("prev_trackkind_starts"), form_at("prev_trackkind_win_rate_bp"),
     form_at("prev_trackkind_place_rate_bp")},
    {form_at("prev_career_starts"), form_at("prev_career_win_rate_bp"), form_at("prev_career_place_rate_bp")},
}};
// Jockey and trainer figures (bind positions).
constexpr std::array<std::array<int, 3>, 2> kAgentColumns = {{
    {column("prev_jockey_starts"), column("prev_jockey_win_rate_bp"), column("prev_jockey_place_rate_bp")},
    {column("prev_trainer_starts"), column("prev_trainer_win_rate_bp"), column("prev_trainer_place_rate_bp")},
}};
// The columns of the previous run, null when there is none.
constexpr int kPrevFirst = column("prev_race_id");
constexpr int kPrevLast = column("is_stable_change_first");

std::int32_t narrow(const std::optional<std::int64_t>& v) {
  if (!v) return kNull;
  if (*v <= INT32_MIN || *v > INT32_MAX) throw trv::common::ValueError("集計値が範囲外");
  return static_cast<std::int32_t>(*v);
}

// A stored value, compact: null, an integer of 32 bits, or (rarely) any
// other value kept aside with its storage class (a wider integer among
// them).
struct Cell {
  enum Kind : std::uint8_t { kIsNull, kIsInt, kIsWideInt, kIsOther };
  std::int32_t i = 0;  // the integer, or the index of the value kept aside
  Kind kind = kIsNull;
};

struct Cells {
  std::vector<Value> others;
  Cell read(const Statement& st, int col) {
    switch (st.column_type(col)) {
      case SQLITE_NULL:
        return {};
      case SQLITE_INTEGER: {
        const std::int64_t v = st.column_int64(col);
        if (v >= INT32_MIN && v <= INT32_MAX) return {static_cast<std::int32_t>(v), Cell::kIsInt};
        return aside(v, Cell::kIsWideInt);
      }
      default:
        return aside(st.column_value(col), Cell::kIsOther);
    }
  }
  static bool is_int(const Cell& c) { return c.kind == Cell::kIsInt || c.kind == Cell::kIsWideInt; }
  // The integer of a cell for which is_int holds.
  std::int64_t int_of(const Cell& c) const {
    if (c.kind == Cell::kIsInt) return c.i;
    return std::get<std::int64_t>(others[static_cast<std::size_t>(c.i)]);
  }
  Value value(const Cell& c) const {
    if (c.kind == Cell::kIsNull) return sq::Null{};
    if (c.kind == Cell::kIsInt) return static_cast<std::int64_t>(c.i);
    return others[static_cast<std::size_t>(c.i)];
  }
  bool equal(const Cell& a, const Cell& b) const {
    if (a.kind >= Cell::kIsWideInt || b.kind >= Cell::kIsWideInt) return value(a) == value(b);
    return a.kind == b.kind && (a.kind == Cell::kIsNull || a.i == b.i);
  }
  Cell aside(Value v, Cell::Kind kind) {
    if (others.size() >= static_cast<std::size_t>(INT32_MAX)) throw trv::common::ValueError("値が多すぎる");
    others.push_back(std::move(v));
    return {static_cast<std::int32_t>(others.size() - 1), kind};
  }
};

// Interns texts to ids: open addressing over (hash, index) slots, the
// texts kept in order of arrival; the stored hash settles almost every
// probe without touching the text.
class TextTable {
 public:
  // The id of `key`; a new key takes `fresh`.
  std::int32_t find_or_add(std::string_view key, std::int32_t fresh) {
    if ((keys_.size() + 1) * 2 > slots_.size()) grow();
    const std::size_t h = std::hash<std::string_view>{}(key);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.index < 0) {
        s = {h, static_cast<std::int32_t>(keys_.size())};
        keys_.emplace_back(key);
        ids_.push_back(fresh);
        return fresh;
      }
      if (s.hash == h && keys_[static_cast<std::size_t>(s.index)] == key)
        return ids_[static_cast<std::size_t>(s.index)];
    }
  }
  std::size_t size() const { return keys_.size(); }
  // The texts in order of arrival (the table is empty afterwards).
  std::vector<std::string> take_keys() {
    slots_.clear();
    ids_.clear();
    return std::move(keys_);
  }

 private:
  struct Slot {
    std::size_t hash = 0;
    std::int32_t index = -1;
  };
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(std::max<std::size_t>(64, old.size() * 2), Slot{});
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.index < 0) continue;
      std::size_t i = s.hash & mask;
      while (slots_[i].index >= 0) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }
  std::vector<Slot> slots_;
  std::vector<std::string> keys_;
  std::vector<std::int32_t> ids_;
};

// One column of the current row, read once.
struct Col {
  const Statement* st;
  int col;
  int type;
  std::string_view text;  // for TEXT
};
Col col_of(const Statement& st, int col) {
  const int type = st.column_type(col);
  return {&st, col, type, type == SQLITE_TEXT ? st.column_text_view(col) : std::string_view()};
}

// Interns values (ids, track kinds) to small integers; values of different
// storage classes stay distinct, null is one value of its own.
class Interner {
 public:
  std::int32_t id(const Statement& st, int col) { return id(col_of(st, col)); }
  std::int32_t id(const Col& c) {
    const int type = c.type;
    const Statement& st = *c.st;
    const int col = c.col;
    if (type == SQLITE_NULL) return 0;
    if (type == SQLITE_TEXT) return lookup(text_, c.text);
    std::string key = std::to_string(type) + ":";
    if (type == SQLITE_INTEGER) {
      key += std::to_string(st.column_int64(col));
    } else if (type == SQLITE_FLOAT) {
      key += trv::common::float_repr(st.column_double(col));
    } else {
      key += st.column_text_view(col);
    }
    return lookup(other_, key);
  }

 private:
  std::int32_t lookup(TextTable& ids, std::string_view key) {
    return ids.find_or_add(key, static_cast<std::int32_t>(text_.size() + other_.size() + 1));
  }
  TextTable text_, other_;
};

struct Race {
  std::string race_id;
  bool hr = false;        // the race has official results
  bool has_race = false;  // the race has a races_v row
  std::string date;
  std::optional<std::int64_t> day;
  Cell distance, course;
  std::int32_t track = 0;   // interned track kind
  std::optional<int> band;  // distance band, none without a distance
};

struct Figures {
  std::int32_t starts = kNull, win_bp = kNull, place_bp = kNull;
};

struct Entry {
  std::int32_t race = 0;   // index into races
  std::int32_t horse = 0;  // index into horse ids
  Cell finish, popularity;
  std::int32_t trainer = 0;  // interned
  Figures jockey, trainer_figs;
  bool ran = false;        // abnormality code not 1, 2 or 3
  bool has_figures = false;
  std::int8_t age = 0;     // 0: absent or not a number, 1: up to 3, 2: older
};

struct AgentState {
  struct Run {
    std::int64_t day;
    bool win, place;
  };
  std::deque<Run> runs;
  std::int64_t wins = 0, places = 0;

  Figures read(std::int64_t day) {
    while (!runs.empty() && runs.front().day < day - 365) {
      wins -= runs.front().win;
      places -= runs.front().place;
      runs.pop_front();
    }
    const auto n = static_cast<std::int64_t>(runs.size());
    return {narrow(n), narrow(agg_rate_bp(wins, n)), narrow(agg_rate_bp(places, n))};
  }
};

bool is_agent_sentinel(const Col& c) {
  if (c.type == SQLITE_NULL) return true;
  if (c.type != SQLITE_TEXT) return false;
  return std::find(AGENT_ID_SENTINEL.begin(), AGENT_ID_SENTINEL.end(), c.text) != AGENT_ID_SENTINEL.end();
}

std::optional<std::int64_t> day_of(std::string_view date) {
  auto d = trv::common::parse_iso_date(date);
  if (!d) return std::nullopt;
  return trv::common::days_from_civil(*d);
}

std::optional<std::int64_t> age_of(const Statement& st, int col) {
  const int type = st.column_type(col);
  if (type == SQLITE_INTEGER) return st.column_int64(col);
  if (type != SQLITE_TEXT) return std::nullopt;
  const std::string t = trv::common::strip_ascii(st.column_text_view(col));
  if (!trv::common::is_ascii_digits(t) || t.size() > 9) return std::nullopt;
  return std::stoll(t);
}

std::optional<int> dist_band(const Cells& cells, const Cell& distance) {
  if (!Cells::is_int(distance)) return std::nullopt;
  const std::int64_t d = cells.int_of(distance);
  int band = 0;
  for (int edge : DIST_BAND_EDGES)
    if (d >= edge) ++band;
  return band;
}

struct Count {
  std::int64_t starts = 0, wins = 0, places = 0;
  void add(std::int64_t pos) {
    ++starts;
    if (pos == 1) ++wins;
    if (pos >= 1 && pos <= 3) ++places;
  }
};

// Counters keyed by this race's course, band or track kind; a horse has few
// keys, so a linear search suffices.
template <class Key>
struct Partition {
  std::vector<std::pair<Key, Count>> items;
  Count get(const Key& k) const {
    for (const auto& [key, c] : items)
      if (key == k) return c;
    return {};
  }
  void add(const Key& k, std::int64_t pos) {
    for (auto& [key, c] : items)
      if (key == k) return c.add(pos);
    items.emplace_back(k, Count{}).second.add(pos);
  }
};

// A course code as a partition key: its storage class and value.
struct CourseKey {
  Cell cell;
  const Cells* cells;
  friend bool operator==(const CourseKey& a, const CourseKey& b) {
    return a.cells->equal(a.cell, b.cell);
  }
};

// The row of one entry of a race with results, computed by the walk.
struct Out {
  std::int32_t prev = -1;  // entry index of the previous run
  std::int32_t gap = kNull;
  std::int8_t change = 0;
  std::int8_t reason = 0;  // 0 found, 1 init, 2 out of window
  std::int32_t skipped = 0;
  std::array<std::int32_t, kFormCount> form;  // the form columns
  bool written = false;
};

struct Pass {
  std::vector<Race> races;
  std::vector<Entry> entries;
  std::vector<std::string> horse_ids;
  Cells cells;
};

// Reads every entry in race id order and takes the jockey and trainer
// figures of the entries of races with results.
Pass read_entries(Connection& conn) {
  Pass pass;
  // The largest rowid is found in one descent (a count would read the
  // whole of an index) and bounds the number of entries unless rowids were
  // chosen by hand; it only sizes the vector, so a relation without rowids
  // just goes without.
  try {
    if (auto n = sq::query_scalar(conn, "SELECT max(rowid) FROM entries"); n && std::holds_alternative<std::int64_t>(*n))
      pass.entries.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(std::get<std::int64_t>(*n), 0, 1 << 23)));
  } catch (const sq::SqliteError&) {
  }
  // Races and the ids of races with results, both in race id order, are
  // merged with the entries as they come (no per-entry lookups).
  std::vector<std::string> hr_ids;
  {
    Statement st = conn.prepare("SELECT race_id FROM race_meta_hr WHERE race_id IS NOT NULL ORDER BY race_id");
    while (st.step()) hr_ids.emplace_back(st.column_text_view(0));
  }
  Statement races = conn.prepare(
      "SELECT race_id, date, distance, course_code, track_kind FROM races_v WHERE race_id IS NOT NULL"
      " ORDER BY race_id");
  const Statement& rs = races;
  bool races_left = races.step();
  std::size_t hr_at = 0;

  Statement stmt = conn.prepare(
      "SELECT race_id, horse_id, jockey_id, trainer_id, ijo_kubun, finish_pos, popularity, barei"
      " FROM entries WHERE race_id IS NOT NULL ORDER BY race_id, horse_id");
  const Statement& st = stmt;
  Interner agent_ids, tracks;
  TextTable horses;
  // By interned id; a deque keeps the states in place as it grows.
  std::deque<AgentState> jockeys, trainers;
  auto state_of = [](std::deque<AgentState>& states, std::int32_t id) {
    if (states.size() <= static_cast<std::size_t>(id)) states.resize(static_cast<std::size_t>(id) + 1);
    return &states[static_cast<std::size_t>(id)];
  };
  struct Pending {
    AgentState* state;
    AgentState::Run run;
  };
  std::vector<Pending> pending;
  std::string last_date;
  bool have_date = false;
  std::int64_t today = 0;
  while (stmt.step()) {
    const std::string_view race_id = st.column_text_view(0);
    if (pass.races.empty() || pass.races.back().race_id != race_id) {
      Race r;
      r.race_id = race_id;
      while (hr_at < hr_ids.size() && hr_ids[hr_at] < race_id) ++hr_at;
      // A race with official results but no race row keeps hr: its
      // entries have no figures, and the walk stops on them.
      r.hr = hr_at < hr_ids.size() && hr_ids[hr_at] == race_id;
      while (races_left && rs.column_text_view(0) < race_id) races_left = races.step();
      if (races_left && rs.column_text_view(0) == race_id) {
        r.has_race = true;
        if (rs.column_type(1) == SQLITE_TEXT) {
          r.date = rs.column_text_view(1);
          r.day = day_of(r.date);
        }
        r.distance = pass.cells.read(rs, 2);
        r.course = pass.cells.read(rs, 3);
        r.track = tracks.id(rs, 4);
        r.band = dist_band(pass.cells, r.distance);
      }
      pass.races.push_back(std::move(r));
    }
    const auto race_index = static_cast<std::int32_t>(pass.races.size() - 1);
    const Race& race = pass.races.back();
    const int ijo_type = st.column_type(4);
    const std::int64_t ijo = ijo_type == SQLITE_INTEGER ? st.column_int64(4) : 0;
    const bool ran = !(ijo_type == SQLITE_INTEGER &&
                       std::find(IJO_NOT_RUN.begin(), IJO_NOT_RUN.end(), ijo) != IJO_NOT_RUN.end());
    const Cell finish = pass.cells.read(st, 5);
    const std::string_view horse_id = st.column_text_view(1);
    if (ran && race.hr && !Cells::is_int(finish))
      throw trv::common::ValueError("finish_posが整数でない" + where(race_id, horse_id));

    Figures jf, tf;
    const Col jockey = col_of(st, 2);
    const Col trainer = col_of(st, 3);
    const std::int32_t trainer_id = agent_ids.id(trainer);
    const bool figures = race.hr && race.has_race;
    if (figures) {
      const std::string_view date = race.date;
      if (!race.day)
        fail("CM_PREV_DATE_NULL", "開催日NULL" + where(race_id, horse_id));
      if (have_date && date < last_date) fail("CM_AGG_DATE_ORDER", "race_id順が日付順でない（" + std::string(race_id) + "）");
      if (!have_date || date != last_date) {
        for (const Pending& p : pending) {
          p.state->runs.push_back(p.run);
          p.state->wins += p.run.win;
          p.state->places += p.run.place;
        }
        pending.clear();
        last_date = date;
        have_date = true;
        today = *race.day;
      }
      AgentState* js = is_agent_sentinel(jockey) ? nullptr : state_of(jockeys, agent_ids.id(jockey));
      AgentState* ts = is_agent_sentinel(trainer) ? nullptr : state_of(trainers, trainer_id);
      if (js) jf = js->read(today);
      if (ts) tf = ts->read(today);
      if (ran) {
        const std::int64_t pos = pass.cells.int_of(finish);
        const AgentState::Run run{today, pos == 1, pos >= 1 && pos <= 3};
        if (js) pending.push_back({js, run});
        if (ts) pending.push_back({ts, run});
      }
    }

    if (st.is_null(1) || horse_id == HORSE_ID_SENTINEL) continue;
    Entry e;
    e.race = race_index;
    e.horse = horses.find_or_add(horse_id, static_cast<std::int32_t>(horses.size()));
    e.ran = ran;
    e.finish = finish;
    e.popularity = pass.cells.read(st, 6);
    e.trainer = trainer_id;
    const std::optional<std::int64_t> age = age_of(st, 7);
    e.age = !age ? 0 : *age <= 3 ? 1 : 2;
    e.jockey = jf;
    e.trainer_figs = tf;
    e.has_figures = figures;
    pass.entries.push_back(e);
  }
  pass.horse_ids = horses.take_keys();
  return pass;
}

struct HorseState {
  std::int32_t prev = -1;
  std::int32_t skipped = 0;
  std::array<std::int64_t, 5> last5{};
  std::size_t n_last = 0;  // runs in last5 (oldest first)
  Partition<CourseKey> course;
  Partition<std::optional<int>> band;
  Partition<std::int32_t> track;
  Count career;
  void reset() {
    prev = -1;
    skipped = 0;
    n_last = 0;
    course.items.clear();
    band.items.clear();
    track.items.clear();
    career = {};
  }
  void push(std::int64_t pos) {
    if (n_last == 5) {
      std::rotate(last5.begin(), last5.begin() + 1, last5.end());
      last5[4] = pos;
    } else {
      last5[n_last++] = pos;
    }
  }
};

// Walks one horse's entries (indices in race order) and fills their rows.
void walk_horse(const Pass& pass, const std::vector<std::int32_t>& order, std::size_t from, std::size_t to,
                HorseState& h, std::vector<Out>& out) {
  h.reset();
  for (std::size_t n = from; n < to; ++n) {
    const std::int32_t index = order[n];
    const Entry& e = pass.entries[static_cast<std::size_t>(index)];
    const Race& race = pass.races[static_cast<std::size_t>(e.race)];
    const CourseKey course{race.course, &pass.cells};
    const bool candidate = race.hr && e.ran;
    if (race.hr) {
      const std::string_view race_id = race.race_id;
      const std::string& horse_id = pass.horse_ids[static_cast<std::size_t>(e.horse)];
      Out& o = out[static_cast<std::size_t>(index)];
      o.written = true;
      o.form.fill(kNull);
      if (h.career.starts > 0) {
        const auto k = static_cast<std::int64_t>(h.n_last);
        if (k < 1 || k > 5)
          fail("CM_AGG_N5_STARTS", "実効走数" + std::to_string(k) + "が1..5の外" + where(race_id, horse_id));
        Count n5;
        std::int64_t sum5 = 0, fin5 = 0, sum3 = 0, fin3 = 0;
        for (std::size_t i = 0; i < h.n_last; ++i) {
          const std::int64_t pos = h.last5[i];
          n5.add(pos);
          if (pos == 0) continue;
          sum5 += pos;
          ++fin5;
          if (i + 3 >= h.n_last) {
            sum3 += pos;
            ++fin3;
          }
        }
        const auto avg3 = agg_avg_tenths(sum3, fin3);
        const auto avg5 = agg_avg_tenths(sum5, fin5);
        if (avg5.has_value() != (fin5 > 0) || avg3.has_value() != (fin3 > 0))
          fail("CM_AGG_AVG_EFFECTIVE", "avgの有無が実効走数と不整合" + where(race_id, horse_id));
        o.form[form_at("prev_n3_avg_finish_x10")] = narrow(avg3);
        o.form[form_at("prev_n5_avg_finish_x10")] = narrow(avg5);
        o.form[form_at("prev_n5_win_rate_bp")] = narrow(agg_rate_bp(n5.wins, k));
        o.form[form_at("prev_n5_place_rate_bp")] = narrow(agg_rate_bp(n5.places, k));
        o.form[form_at("prev_n5_starts")] = narrow(k);
        const Count parts[4] = {h.course.get(course), h.band.get(race.band), h.track.get(race.track), h.career};
        for (int p = 0; p < 4; ++p) {
          const Count& c = parts[p];
          if (c.starts > h.career.starts)
            fail("CM_AGG_CAREER_LE", "パーティションstarts " + std::to_string(c.starts) + " > 通算" +
                                         std::to_string(h.career.starts) + where(race_id, horse_id));
          const Trio& at = kPartitionForm[static_cast<std::size_t>(p)];
          o.form[at.starts] = narrow(c.starts);
          o.form[at.win] = narrow(agg_rate_bp(c.wins, c.starts));
          o.form[at.place] = narrow(agg_rate_bp(c.places, c.starts));
        }
      }
      if (!e.has_figures) fail("CM_AGG_AGENT_MISSING", "騎手/調教師の集計行が無い" + where(race_id, horse_id));
      if (h.prev >= 0) {
        const Entry& p = pass.entries[static_cast<std::size_t>(h.prev)];
        const Race& prace = pass.races[static_cast<std::size_t>(p.race)];
        if (!race.day || !prace.day) fail("CM_PREV_DATE_NULL", "開催日NULL" + where(race_id, horse_id));
        const std::int64_t gap = *race.day - *prace.day;
        if (gap <= 0)
          fail("CM_PREV_GAP_NONPOS", "日数差" + std::to_string(gap) + where(race_id, horse_id) + "＝順序矛盾");
        o.prev = h.prev;
        o.gap = narrow(gap);
        o.change = p.trainer == e.trainer ? 0 : 1;
        o.reason = 0;
        o.skipped = h.skipped;
      } else {
        if (e.age == 0) throw trv::common::ValueError("bareiが整数でない" + where(race_id, horse_id));
        o.reason = e.age;
        o.skipped = 0;
      }
    }
    if (candidate) {
      const std::int64_t pos = pass.cells.int_of(e.finish);
      h.push(pos);
      h.course.add(course, pos);
      h.band.add(race.band, pos);
      h.track.add(race.track, pos);
      h.career.add(pos);
      h.prev = index;
      h.skipped = 0;
    } else {
      ++h.skipped;
    }
  }
}

// Texts are bound without a copy (the pass outlives every insert), and
// plain integers and nulls without building a Value.
void bind_int(Statement& ins, int col, std::int32_t v) {
  if (v == kNull) {
    ins.bind(col, nullptr);
  } else {
    ins.bind(col, static_cast<std::int64_t>(v));
  }
}

void bind_cell(Statement& ins, int col, const Cells& cells, const Cell& c) {
  switch (c.kind) {
    case Cell::kIsNull:
      ins.bind(col, nullptr);
      break;
    case Cell::kIsInt:
      ins.bind(col, static_cast<std::int64_t>(c.i));
      break;
    default:
      ins.bind(col, cells.value(c));
  }
}

}  // namespace

std::string_view prev_resolution_create_sql() {
  return
      "CREATE TEMP TABLE prev_resolution ("
      "race_id TEXT NOT NULL, horse_id TEXT NOT NULL, prev_race_id TEXT, prev_gap_days INTEGER,"
      " prev_finish_pos INTEGER, prev_popularity INTEGER, prev_distance INTEGER, prev_course_code INTEGER,"
      " is_stable_change_first INTEGER, prev_missing_reason TEXT, prev_skipped_noncentral INTEGER NOT NULL,"
      " prev_n3_avg_finish_x10 INTEGER, prev_n5_avg_finish_x10 INTEGER, prev_n5_win_rate_bp INTEGER,"
      " prev_n5_place_rate_bp INTEGER, prev_n5_starts INTEGER,"
      " prev_course_starts INTEGER, prev_course_win_rate_bp INTEGER, prev_course_place_rate_bp INTEGER,"
      " prev_distband_starts INTEGER, prev_distband_win_rate_bp INTEGER, prev_distband_place_rate_bp INTEGER,"
      " prev_trackkind_starts INTEGER, prev_trackkind_win_rate_bp INTEGER, prev_trackkind_place_rate_bp INTEGER,"
      " prev_career_starts INTEGER, prev_career_win_rate_bp INTEGER, prev_career_place_rate_bp INTEGER,"
      " prev_jockey_starts INTEGER, prev_jockey_win_rate_bp INTEGER, prev_jockey_place_rate_bp INTEGER,"
      " prev_trainer_starts INTEGER, prev_trainer_win_rate_bp INTEGER, prev_trainer_place_rate_bp INTEGER,"
      " PRIMARY KEY (race_id, horse_id))";
}

std::size_t prev_restriction_limit() {
  // sqlite3_libversion_number: 32000 parameters from 3.32.0 on, 900 before.
  return sqlite3_libversion_number() >= 3032000 ? 32000 : 900;
}

void drop_prev_resolution(Connection& conn) {
  if (temp_object_exists(conn, "view", "prev_resolution")) conn.exec("DROP VIEW temp.prev_resolution");
  conn.exec("DROP TABLE IF EXISTS temp.prev_resolution");
}

namespace {

// Fills <schema>.prev_resolution, an empty table of our definition.
PrevStats fill_prev_resolution(Connection& conn, const std::string& schema,
                               const std::optional<std::vector<std::string>>& horse_ids) {
  const Pass pass = read_entries(conn);

  // Horses to walk, in horse id order; a restriction keeps only those given.
  std::vector<std::int32_t> horses(pass.horse_ids.size());
  for (std::size_t i = 0; i < horses.size(); ++i) horses[i] = static_cast<std::int32_t>(i);
  std::sort(horses.begin(), horses.end(), [&](std::int32_t a, std::int32_t b) {
    return pass.horse_ids[static_cast<std::size_t>(a)] < pass.horse_ids[static_cast<std::size_t>(b)];
  });
  if (horse_ids && !horse_ids->empty() && horse_ids->size() <= prev_restriction_limit()) {
    std::vector<std::string> wanted = *horse_ids;
    std::sort(wanted.begin(), wanted.end());
    std::erase_if(horses, [&](std::int32_t h) {
      return !std::binary_search(wanted.begin(), wanted.end(), pass.horse_ids[static_cast<std::size_t>(h)]);
    });
  }

  // Each horse's entries in race order (a counting sort keeps read order).
  std::vector<std::int32_t> start(pass.horse_ids.size() + 1, 0);
  for (const Entry& e : pass.entries) ++start[static_cast<std::size_t>(e.horse) + 1];
  for (std::size_t i = 1; i < start.size(); ++i) start[i] += start[i - 1];
  std::vector<std::int32_t> order(pass.entries.size());
  {
    std::vector<std::int32_t> fill(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < pass.entries.size(); ++i)
      order[static_cast<std::size_t>(fill[static_cast<std::size_t>(pass.entries[i].horse)]++)] =
          static_cast<std::int32_t>(i);
  }

  std::vector<Out> out(pass.entries.size());
  HorseState state;
  for (std::int32_t h : horses)
    walk_horse(pass, order, static_cast<std::size_t>(start[static_cast<std::size_t>(h)]),
               static_cast<std::size_t>(start[static_cast<std::size_t>(h) + 1]), state, out);

  // Insert in key order (the entries were read in (race id, horse id)
  // order), many rows per statement: the cost of a row is then its values.
  constexpr int kCols = static_cast<int>(PREV_RESOLUTION_COLUMNS.size());
  // Within the library's limit of bound parameters per statement.
  const auto max_vars = static_cast<std::size_t>(conn.variable_limit());
  const std::size_t batch = std::max<std::size_t>(1, std::min<std::size_t>(64, max_vars / kCols));
  auto insert_sql = [&](std::size_t rows) {
    std::string row = "(?";
    for (int i = 1; i < kCols; ++i) row += ", ?";
    row += ")";
    std::string sql = "INSERT INTO " + schema + ".prev_resolution VALUES " + row;
    for (std::size_t r = 1; r < rows; ++r) sql += ", " + row;
    return sql;
  };
  PrevStats stats;
  auto bind_row = [&](Statement& ins, int base, std::size_t i) {
    const Out& o = out[i];
    const Entry& e = pass.entries[i];
    const Race& race = pass.races[static_cast<std::size_t>(e.race)];
    ins.bind_static(base + column("race_id"), race.race_id);
    ins.bind_static(base + column("horse_id"), pass.horse_ids[static_cast<std::size_t>(e.horse)]);
    if (o.prev >= 0) {
      const Entry& p = pass.entries[static_cast<std::size_t>(o.prev)];
      const Race& prace = pass.races[static_cast<std::size_t>(p.race)];
      ins.bind_static(base + column("prev_race_id"), prace.race_id);
      bind_int(ins, base + column("prev_gap_days"), o.gap);
      bind_cell(ins, base + column("prev_finish_pos"), pass.cells, p.finish);
      bind_cell(ins, base + column("prev_popularity"), pass.cells, p.popularity);
      bind_cell(ins, base + column("prev_distance"), pass.cells, prace.distance);
      bind_cell(ins, base + column("prev_course_code"), pass.cells, prace.course);
      bind_int(ins, base + column("is_stable_change_first"), o.change);
      ins.bind(base + column("prev_missing_reason"), nullptr);
      ++stats.prev_found;
      stats.skipped_sum += o.skipped;
    } else {
      for (int c = kPrevFirst; c <= kPrevLast; ++c) ins.bind(base + c, nullptr);
      ins.bind_static(base + column("prev_missing_reason"),
                      o.reason == 1 ? PREV_REASON_INIT : PREV_REASON_OUT_OF_WINDOW);
      ++stats.prev_none;
      ++(o.reason == 1 ? stats.reason_init : stats.reason_oow);
    }
    bind_int(ins, base + column("prev_skipped_noncentral"), o.skipped);
    for (std::size_t f = 0; f < o.form.size(); ++f) bind_int(ins, base + kFormFirst + static_cast<int>(f), o.form[f]);
    const Figures* figs[2] = {&e.jockey, &e.trainer_figs};
    for (std::size_t g = 0; g < 2; ++g) {
      bind_int(ins, base + kAgentColumns[g][0], figs[g]->starts);
      bind_int(ins, base + kAgentColumns[g][1], figs[g]->win_bp);
      bind_int(ins, base + kAgentColumns[g][2], figs[g]->place_bp);
    }
    ++stats.total;
  };
  std::vector<std::size_t> rows;
  for (std::size_t i = 0; i < pass.entries.size(); ++i)
    if (out[i].written) rows.push_back(i);
  // Within the caller's transaction when there is one.
  std::optional<sq::Transaction> tx;
  if (!conn.in_transaction()) tx.emplace(conn);
  {
    Statement many = conn.prepare(insert_sql(batch));
    Statement one = conn.prepare(insert_sql(1));
    std::size_t at = 0;
    for (; at + batch <= rows.size(); at += batch) {
      for (std::size_t r = 0; r < batch; ++r) bind_row(many, static_cast<int>(r) * kCols, rows[at + r]);
      many.run();
    }
    for (; at < rows.size(); ++at) {
      bind_row(one, 0, rows[at]);
      one.run();
    }
  }
  if (tx) tx->commit();
  return stats;
}

}  // namespace

PrevStats build_prev_resolution(Connection& conn, const std::optional<std::vector<std::string>>& horse_ids) {
  drop_prev_resolution(conn);
  conn.exec(std::string(prev_resolution_create_sql()));
  return fill_prev_resolution(conn, "temp", horse_ids);
}

PrevStats build_prev_resolution_in(Connection& conn, const std::string& schema) {
  std::string ddl(prev_resolution_create_sql());
  constexpr std::string_view head = "CREATE TEMP TABLE prev_resolution";
  ddl.replace(0, head.size(), "CREATE TABLE " + sq::quote_identifier(schema) + ".prev_resolution");
  conn.exec(ddl);
  return fill_prev_resolution(conn, sq::quote_identifier(schema), std::nullopt);
}

}  // namespace trv::engine
