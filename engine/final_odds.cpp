/*
 * Reads the final odds of one race and bet type, reduces them to the preferred row of a
 * combination and builds an odds board from the result. The reader steps through rows sorted by
 * combination, gathers equal combinations into a run, and emits the run in order of preference so
 * that the first row of a text wins. Results are kept by bet type for the current race; asking for
 * another race drops them. The provider, which owns a reader or borrows one, turns the rows into
 * cells, with odds only where the status is STATUS_OK.
 */
#include "engine/final_odds.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <numeric>

#include "jvlink/bet_types.hpp"
#include "jvlink/records.hpp"

namespace trv::engine {

namespace sq = trv::common::sqlite;

// Key order of the table, so the rows need no sort; the preferred row of a
// combination is chosen in read().
const char* const FinalOddsReader::SQL =
    "SELECT combo, odds_low_x10, status, popularity, data_kubun, happyo_time, rowid FROM odds_final"
    " WHERE race_id = ? AND bet_type = ? ORDER BY combo";

namespace {

enum Col { kCombo, kOdds, kStatus, kPopularity, kKubun, kHappyo, kRowid };

// A stored value as ORDER BY compares it: NULL, then numbers by value, then
// text, then blobs (both bytewise).
struct Key {
  // The type says which of i, d and bytes is current; load leaves the others with what an earlier
  // row put there.
  int type = SQLITE_NULL;
  std::int64_t i = 0;
  double d = 0;
  std::string bytes;

  void load(sqlite3_stmt* st, int col) {
    type = sqlite3_column_type(st, col);
    if (type == SQLITE_INTEGER) {
      i = sqlite3_column_int64(st, col);
    } else if (type == SQLITE_FLOAT) {
      d = sqlite3_column_double(st, col);
    } else if (type == SQLITE_TEXT || type == SQLITE_BLOB) {
      const void* p = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(st, col)) : sqlite3_column_blob(st, col);
      const int n = sqlite3_column_bytes(st, col);
      bytes.assign(p ? static_cast<const char*>(p) : "", p ? static_cast<std::size_t>(n) : 0);
    }
  }
};

int class_rank(int type) {
  switch (type) {
    case SQLITE_NULL: return 0;
    case SQLITE_INTEGER:
    case SQLITE_FLOAT: return 1;
    case SQLITE_TEXT: return 2;
    default: return 3;
  }
}

template <class T>
int three_way(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// An integer against a real by exact value.
int int_real(std::int64_t i, double r) {
  if (r < -9223372036854775808.0) return 1;
  if (r >= 9223372036854775808.0) return -1;
  // Whole parts are compared as integers first, because casting i to double can round:
  // 9007199254740993 against 9007199254740992.0 is greater here but would be equal as doubles.
  // With equal whole parts the fraction decides: 5 against 5.5 gives -1.
  const auto y = static_cast<std::int64_t>(r);
  if (i != y) return three_way(i, y);
  return three_way(static_cast<double>(i), r);
}

int compare(const Key& a, const Key& b) {
  const int ra = class_rank(a.type), rb = class_rank(b.type);
  if (ra != rb) return three_way(ra, rb);
  if (ra == 0) return 0;
  if (ra == 1) {
    if (a.type == SQLITE_INTEGER && b.type == SQLITE_INTEGER) return three_way(a.i, b.i);
    if (a.type == SQLITE_FLOAT && b.type == SQLITE_FLOAT) return three_way(a.d, b.d);
    if (a.type == SQLITE_INTEGER) return int_real(a.i, b.d);
    return -int_real(b.i, a.d);
  }
  // Of two values with a common prefix the shorter sorts first: 0102 before 01020.
  const std::size_t n = std::min(a.bytes.size(), b.bytes.size());
  if (const int c = n ? std::memcmp(a.bytes.data(), b.bytes.data(), n) : 0; c != 0) return c < 0 ? -1 : 1;
  return three_way(a.bytes.size(), b.bytes.size());
}

// One stored row with what its order depends on.
struct Pending {
  Key combo, kubun, happyo;
  std::int64_t rowid = 0;
  std::string combo_text, status;
  std::optional<std::int64_t> odds, popularity;

  // COALESCE(happyo_time, '') <> ''
  bool timed() const { return !(happyo.type == SQLITE_NULL || (happyo.type == SQLITE_TEXT && happyo.bytes.empty())); }
};

// Of equal combinations: data division descending, the empty announcement
// time first, then announcement time descending, then rowid.
bool preferred(const Pending& a, const Pending& b) {
  if (const int c = compare(a.kubun, b.kubun); c != 0) return c > 0;
  if (a.timed() != b.timed()) return !a.timed();
  if (const int c = compare(a.happyo, b.happyo); c != 0) return c > 0;
  // The rowid settles what is still tied, so std::sort gives one definite order.
  return a.rowid < b.rowid;
}

std::optional<std::int64_t> integer_of(sqlite3_stmt* st, int col) {
  if (sqlite3_column_type(st, col) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(st, col);
}

}  // namespace

struct FinalOddsReader::Scratch {
  std::vector<Pending> run;  // rows of one combination; buffers kept between reads
  std::vector<std::size_t> order;
};

FinalOddsReader::FinalOddsReader(sq::Connection& conn)
    : stmt_(conn.prepare(SQL)), scratch_(std::make_unique<Scratch>()) {}

FinalOddsReader::~FinalOddsReader() = default;

// Returns a reference into storage of the reader. Bet types outside 0 to 63 share the slot other_,
// which the next such call overwrites, and are queried afresh every time.
const std::vector<FinalOddsRow>& FinalOddsReader::read(const std::string& race_id, int bet_type) {
  if (race_id != race_id_) {
    for (Kept& k : kept_) k.filled = false;
    race_id_ = race_id;
  }
  const bool keep = bet_type >= 0 && bet_type < 64;
  if (keep && static_cast<std::size_t>(bet_type) >= kept_.size()) kept_.resize(static_cast<std::size_t>(bet_type) + 1);
  Kept& slot = keep ? kept_[static_cast<std::size_t>(bet_type)] : other_;
  if (keep && slot.filled) return slot.rows;

  std::vector<FinalOddsRow>& out = slot.rows;
  out.clear();
  // The rows in ORDER BY order; a combination whose text repeats that of the
  // row before is a less preferred row.
  auto emit = [&out](Pending& p) {
    if (!out.empty() && out.back().combo == p.combo_text) return;
    out.push_back({p.combo_text, p.odds, p.status, p.popularity});
  };
  std::vector<Pending>& run = scratch_->run;
  std::size_t n = 0;
  auto flush = [&] {
    if (n == 1) {
      emit(run[0]);
    } else if (n > 1) {
      std::vector<std::size_t>& order = scratch_->order;
      order.resize(n);
      std::iota(order.begin(), order.end(), std::size_t{0});
      // Indexes are sorted, not rows, so the strings stay in their buffers and the new row waiting
      // behind the run is undisturbed.
      std::sort(order.begin(), order.end(), [&run](std::size_t a, std::size_t b) { return preferred(run[a], run[b]); });
      for (std::size_t i : order) emit(run[i]);
    }
    n = 0;
  };

  // SQLite refuses to bind on a statement that is still stepping, as one left by an exception
  // would be.
  stmt_.reset();
  stmt_.bind(1, race_id).bind(2, bet_type);
  sqlite3_stmt* st = stmt_.handle();
  while (stmt_.step()) {
    if (sqlite3_column_type(st, kCombo) == SQLITE_NULL) continue;
    // The vector only grows; n counts the entries in use, the rest being spare buffers. The
    // reference is taken after growth, which may move the elements.
    if (n == run.size()) run.emplace_back();
    Pending& p = run[n];
    p.combo.load(st, kCombo);
    if (p.combo.type == SQLITE_TEXT || p.combo.type == SQLITE_BLOB) {
      p.combo_text = p.combo.bytes;
    } else {
      // The key was loaded first because sqlite3_column_type is undefined once a conversion has
      // taken place.
      const unsigned char* text = sqlite3_column_text(st, kCombo);
      p.combo_text.assign(text ? reinterpret_cast<const char*>(text) : "", text ? static_cast<std::size_t>(sqlite3_column_bytes(st, kCombo)) : 0);
    }
    p.odds = integer_of(st, kOdds);
    if (sqlite3_column_type(st, kStatus) == SQLITE_TEXT) {
      const unsigned char* text = sqlite3_column_text(st, kStatus);
      p.status.assign(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(st, kStatus)));
    } else {
      p.status.clear();
    }
    p.popularity = integer_of(st, kPopularity);
    p.kubun.load(st, kKubun);
    p.happyo.load(st, kHappyo);
    p.rowid = sqlite3_column_int64(st, kRowid);
    if (n > 0 && compare(p.combo, run[0].combo) != 0) {
      // A new combination: the rows before it are done, it starts the next run.
      const std::size_t at = n;
      flush();
      // flush has set n to 0, so the new row goes to the front and the increment below makes it
      // the only one. After a run of three it sat at index 3.
      std::swap(run[0], run[at]);
    }
    ++n;
  }
  stmt_.reset();
  // The last run has no successor to trigger its flush; with no rows n is 0 and nothing is
  // emitted.
  flush();
  // Marked only after the last row, so an exception midway does not mark a partial result as
  // complete.
  slot.filled = keep;
  return out;
}

std::string final_value_kind(int bet_type) {
  return std::string(bet_type == trv::jvlink::FUKUSHO || bet_type == trv::jvlink::WIDE ? VALUE_KIND_RANGE_LOW : VALUE_KIND_POINT);
}

FinalOddsProvider::FinalOddsProvider(sq::Connection& conn)
    : own_(std::make_unique<FinalOddsReader>(conn)), reader_(own_.get()) {}

// The borrowed reader must outlive the provider; sharing one lets several providers use its kept
// rows.
FinalOddsProvider::FinalOddsProvider(FinalOddsReader& reader) : reader_(&reader) {}

OddsBoard FinalOddsProvider::race_board(const std::string& race_id, int bet_type) {
  const std::vector<FinalOddsRow>& rows = reader_->read(race_id, bet_type);
  OddsCells cells;
  cells.reserve(rows.size());
  Popularity ninki;
  // The rows come one per combination in combination order: each cell goes
  // in at the end.
  for (const FinalOddsRow& row : rows) {
    if (row.status == trv::jvlink::STATUS_OK) {
      // Popularity is taken from TANSHO alone, and a missing, zero or negative value leaves the
      // combination out of ninki.
      if (bet_type == trv::jvlink::TANSHO && row.popularity && *row.popularity > 0) ninki.insert_or_assign(row.combo, *row.popularity);
      cells.insert_or_assign(row.combo, OddsCell{row.odds_low_x10, row.status});
    } else {
      // Odds stored beside another status are dropped, and a status that was empty or not text
      // becomes ODDS_STATUS_NONE.
      cells.insert_or_assign(row.combo, OddsCell{std::nullopt, row.status.empty() ? std::string(ODDS_STATUS_NONE) : row.status});
    }
  }
  return OddsBoard(race_id, bet_type, std::move(cells), std::string(PROVENANCE_FINAL_REF), std::nullopt,
                   final_value_kind(bet_type), {}, std::move(ninki));
}

}  // namespace trv::engine
