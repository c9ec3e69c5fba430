#include "engine/odds/final_odds.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <numeric>

#include "jvlink/bet_types.hpp"
#include "jvlink/records.hpp"

namespace trv::engine {

namespace sq = trv::common::sqlite;

// The rows of one race and bet type in key order; the preferred row of a
// combination is chosen in read().
const char* const FinalOddsReader::SQL =
    "SELECT combo, odds_low_x10, status, popularity, data_kubun, happyo_time FROM odds_final"
    " WHERE race_id = ? AND bet_type = ? ORDER BY combo";

// One combination's rows; two are enough to tell that there are several.
const char* const FinalOddsReader::ONE_SQL =
    "SELECT odds_low_x10, status, popularity FROM odds_final WHERE race_id = ? AND bet_type = ? AND combo = ? LIMIT 2";

namespace {

// The same rows handed to collect_step one by one; ?3 is the collector.
// The brief form leaves out the columns that only choose between rows of
// one combination: when its combinations strictly ascend there is nothing
// to choose, else the full form reads them again.
// A table stored WITHOUT ROWID has no rowid, and needs none: its key holds
// the announcement time, so two rows of one combination always differ
// before the rowid would decide.
const char* const COLLECT_SQL =
    "SELECT trv_final_odds_rows(?3, combo, odds_low_x10, status, popularity, data_kubun, happyo_time, rowid)"
    " FROM odds_final WHERE race_id = ?1 AND bet_type = ?2";
const char* const COLLECT_KEYED_SQL =
    "SELECT trv_final_odds_rows(?3, combo, odds_low_x10, status, popularity, data_kubun, happyo_time, 0)"
    " FROM odds_final WHERE race_id = ?1 AND bet_type = ?2";
const char* const COLLECT_BRIEF_SQL =
    "SELECT trv_final_odds_rows(?3, combo, odds_low_x10, status, popularity)"
    " FROM odds_final WHERE race_id = ?1 AND bet_type = ?2";
// Every pair with a doubtful row, in one pass over the table.
const char* const DOUBTFUL_SQL =
    "SELECT DISTINCT CAST(race_id AS TEXT), CAST(bet_type AS INTEGER) FROM odds_final"
    " WHERE typeof(combo) <> 'text' OR (status = 'ok' AND NOT (typeof(odds_low_x10) = 'integer' AND odds_low_x10 > 0))";
constexpr const char* kCollectFunction = "trv_final_odds_rows";
constexpr const char* kCollectPointer = "trv_final_odds_collector";

}  // namespace

namespace {

enum Col { kCombo, kOdds, kStatus, kPopularity, kKubun, kHappyo, kRowid, kCols };
constexpr int kBriefCols = kKubun;

// A stored value as ORDER BY compares it: NULL, then numbers by value, then
// text, then blobs (both bytewise).
struct Key {
  int type = SQLITE_NULL;
  std::int64_t i = 0;
  double d = 0;
  std::string bytes;

  void load(sqlite3_value* v) {
    type = sqlite3_value_type(v);
    if (type == SQLITE_INTEGER) {
      i = sqlite3_value_int64(v);
    } else if (type == SQLITE_FLOAT) {
      d = sqlite3_value_double(v);
    } else if (type == SQLITE_TEXT || type == SQLITE_BLOB) {
      const void* p = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_value_text(v)) : sqlite3_value_blob(v);
      const int n = sqlite3_value_bytes(v);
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
  return a.rowid < b.rowid;
}

std::optional<std::int64_t> integer_of(sqlite3_value* v) {
  if (sqlite3_value_type(v) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_value_int64(v);
}

}  // namespace

struct FinalOddsReader::Scratch {
  std::vector<Pending> rows;  // buffers kept between reads
  std::size_t n = 0;          // rows of the current read
  std::vector<std::size_t> order;
};

namespace {

// One row into the collector (NULL combinations left out). Runs inside
// sqlite3_step: nothing may throw out of it.
void collect_step(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  auto* scratch = static_cast<FinalOddsReader::Scratch*>(sqlite3_value_pointer(argv[0], kCollectPointer));
  if (scratch == nullptr || (argc != 1 + kCols && argc != 1 + kBriefCols)) {
    sqlite3_result_error(ctx, "trv_final_odds_rows: no collector", -1);
    return;
  }
  sqlite3_value** v = argv + 1;
  if (sqlite3_value_type(v[kCombo]) == SQLITE_NULL) return;
  try {
    std::vector<Pending>& rows = scratch->rows;
    if (scratch->n == rows.size()) rows.emplace_back();
    Pending& p = rows[scratch->n++];
    p.combo.load(v[kCombo]);
    if (p.combo.type == SQLITE_TEXT || p.combo.type == SQLITE_BLOB) {
      p.combo_text = p.combo.bytes;
    } else {
      const unsigned char* text = sqlite3_value_text(v[kCombo]);
      p.combo_text.assign(text ? reinterpret_cast<const char*>(text) : "",
                          text ? static_cast<std::size_t>(sqlite3_value_bytes(v[kCombo])) : 0);
    }
    p.odds = integer_of(v[kOdds]);
    if (sqlite3_value_type(v[kStatus]) == SQLITE_TEXT) {
      const unsigned char* text = sqlite3_value_text(v[kStatus]);
      p.status.assign(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_value_bytes(v[kStatus])));
    } else {
      p.status.clear();
    }
    p.popularity = integer_of(v[kPopularity]);
    if (argc != 1 + kCols) return;
    p.kubun.load(v[kKubun]);
    p.happyo.load(v[kHappyo]);
    p.rowid = sqlite3_value_int64(v[kRowid]);
  } catch (...) {
    sqlite3_result_error_nomem(ctx);
  }
}

void collect_final(sqlite3_context* ctx) { sqlite3_result_null(ctx); }

// The collecting function, registered once per connection: registering it
// again would expire the connection's statements (and fails while one runs).
void register_collect(sq::Connection& conn) {
  if (conn.compiles(std::string("SELECT ") + kCollectFunction + "(NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)")) return;
  conn.create_aggregate(kCollectFunction, collect_step, collect_final);
}

sq::Statement prepare_collect(sq::Connection& conn, const char* sql) {
  register_collect(conn);
  return conn.prepare(sql);
}

bool has_rowid(sq::Connection& conn) { return conn.compiles("SELECT rowid FROM odds_final"); }

}  // namespace

FinalOddsReader::FinalOddsReader(sq::Connection& conn)
    : stmt_(prepare_collect(conn, has_rowid(conn) ? COLLECT_SQL : COLLECT_KEYED_SQL)),
      brief_(prepare_collect(conn, COLLECT_BRIEF_SQL)),
      one_(conn.prepare(ONE_SQL)),
      scratch_(std::make_unique<Scratch>()) {}

FinalOddsReader::Stored FinalOddsReader::read_one(const std::string& race_id, int bet_type, const std::string& combo,
                                                  FinalOddsRow& row) {
  one_.reset();
  one_.bind(1, race_id).bind(2, bet_type).bind(3, combo);
  Stored out = Stored::none;
  while (one_.step()) {
    if (out == Stored::one) {
      out = Stored::several;
      break;
    }
    out = Stored::one;
    sqlite3_stmt* h = one_.handle();
    row.combo = combo;
    row.odds_low_x10 = integer_of(sqlite3_column_value(h, 0));
    if (sqlite3_column_type(h, 1) == SQLITE_TEXT) {
      row.status.assign(reinterpret_cast<const char*>(sqlite3_column_text(h, 1)),
                        static_cast<std::size_t>(sqlite3_column_bytes(h, 1)));
    } else {
      row.status.clear();
    }
    row.popularity = integer_of(sqlite3_column_value(h, 2));
  }
  one_.reset();
  return out;
}

DoubtfulBoards doubtful_final_boards(sq::Connection& conn) {
  DoubtfulBoards out;
  sq::Statement st = conn.prepare(DOUBTFUL_SQL);
  while (st.step()) {
    if (st.is_null(0) || st.is_null(1)) continue;
    const std::int64_t bt = st.column_int64(1);
    if (bt < INT32_MIN || bt > INT32_MAX) continue;  // no bound bet type reads it
    out.emplace(st.column_text(0), static_cast<int>(bt));
  }
  return out;
}

FinalOddsReader::~FinalOddsReader() = default;

FinalOddsReader::Kept& FinalOddsReader::slot_for(const std::string& race_id, int bet_type) {
  if (race_id != race_id_) {
    for (Kept& k : kept_) k.filled = false;
    race_id_ = race_id;
  }
  if (bet_type < 0 || bet_type >= 64) return other_;
  if (static_cast<std::size_t>(bet_type) >= kept_.size()) kept_.resize(static_cast<std::size_t>(bet_type) + 1);
  return kept_[static_cast<std::size_t>(bet_type)];
}

const std::vector<FinalOddsRow>& FinalOddsReader::read(const std::string& race_id, int bet_type) {
  const bool keep = bet_type >= 0 && bet_type < 64;
  Kept& slot = slot_for(race_id, bet_type);
  if (keep && slot.filled) return slot.rows;

  std::vector<Pending>& rows = scratch_->rows;
  auto collect = [&](sq::Statement& st) {
    scratch_->n = 0;
    st.reset();
    st.bind(1, race_id).bind(2, bet_type).bind_pointer(3, scratch_.get(), kCollectPointer);
    st.step();
    st.reset();
    bool ascending = true;
    for (std::size_t i = 1; i < scratch_->n && ascending; ++i) ascending = compare(rows[i - 1].combo, rows[i].combo) < 0;
    return ascending;
  };
  const bool sorted = collect(brief_) || collect(stmt_);
  const std::size_t n = scratch_->n;

  // Combination order, of equal combinations the preferred row first; a
  // combination whose text repeats that of the row before is a less
  // preferred row.
  std::vector<FinalOddsRow>& out = slot.rows;
  out.clear();
  auto emit = [&out](const Pending& p) {
    if (!out.empty() && out.back().combo == p.combo_text) return;
    out.push_back({p.combo_text, p.odds, p.status, p.popularity});
  };
  if (sorted) {
    for (std::size_t i = 0; i < n; ++i) emit(rows[i]);
  } else {
    std::vector<std::size_t>& order = scratch_->order;
    order.resize(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&rows](std::size_t a, std::size_t b) {
      if (const int c = compare(rows[a].combo, rows[b].combo); c != 0) return c < 0;
      return preferred(rows[a], rows[b]);
    });
    for (std::size_t i : order) emit(rows[i]);
  }
  slot.filled = keep;
  return out;
}

std::vector<FinalOddsRow>& FinalOddsReader::keep(const std::string& race_id, int bet_type) {
  if (bet_type < 0 || bet_type >= 64) throw trv::common::ValueError("final odds: no kept rows for bet type " + std::to_string(bet_type));
  Kept& slot = slot_for(race_id, bet_type);
  slot.rows.clear();
  slot.filled = true;
  return slot.rows;
}

std::string final_value_kind(int bet_type) {
  return std::string(bet_type == trv::jvlink::FUKUSHO || bet_type == trv::jvlink::WIDE ? VALUE_KIND_RANGE_LOW : VALUE_KIND_POINT);
}

FinalOddsProvider::FinalOddsProvider(sq::Connection& conn)
    : own_(std::make_unique<FinalOddsReader>(conn)), reader_(own_.get()) {
  spare_.reserve(kSpare);
}

FinalOddsProvider::FinalOddsProvider(FinalOddsReader& reader) : reader_(&reader) { spare_.reserve(kSpare); }

void FinalOddsProvider::recycle(OddsBoard&& board) noexcept {
  // The reserved room takes it without allocating.
  if (spare_.size() < kSpare) spare_.push_back(std::move(board).release_cells());
}

OddsCells FinalOddsProvider::spare_cells() {
  OddsCells cells;
  if (!spare_.empty()) {
    cells = std::move(spare_.back());
    spare_.pop_back();
    cells.clear();
  }
  return cells;
}

std::optional<OddsBoard> FinalOddsProvider::race_cells(const std::string& race_id, int bet_type,
                                                       const std::vector<std::string>& combos) {
  if (doubtful_ == nullptr || bet_type == trv::jvlink::TANSHO || doubtful_->count({race_id, bet_type})) return std::nullopt;
  std::vector<std::string> sorted = combos;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  OddsCells cells = spare_cells();
  FinalOddsRow row;
  for (const std::string& combo : sorted) {
    switch (reader_->read_one(race_id, bet_type, combo, row)) {
      case FinalOddsReader::Stored::none: continue;
      case FinalOddsReader::Stored::several: return std::nullopt;
      case FinalOddsReader::Stored::one: break;
    }
    if (row.status == trv::jvlink::STATUS_OK) {
      // Not in the doubtful pairs, so the value is a positive integer.
      if (!row.odds_low_x10 || *row.odds_low_x10 <= 0) return std::nullopt;
      cells.insert_or_assign(combo, OddsCell{row.odds_low_x10, row.status});
    } else {
      cells.insert_or_assign(combo, OddsCell{std::nullopt, row.status.empty() ? std::string(ODDS_STATUS_NONE) : row.status});
    }
  }
  return OddsBoard(race_id, bet_type, std::move(cells), std::string(PROVENANCE_FINAL_REF), std::nullopt,
                   final_value_kind(bet_type));
}

OddsBoard FinalOddsProvider::race_board(const std::string& race_id, int bet_type) {
  const std::vector<FinalOddsRow>& rows = reader_->read(race_id, bet_type);
  // A board's worth of cells is a large block: its storage is reused.
  OddsCells cells = spare_cells();
  cells.reserve(rows.size());
  Popularity ninki;
  // The rows come one per combination in combination order: each cell goes
  // in at the end.
  for (const FinalOddsRow& row : rows) {
    if (row.status == trv::jvlink::STATUS_OK) {
      if (bet_type == trv::jvlink::TANSHO && row.popularity && *row.popularity > 0) ninki.insert_or_assign(row.combo, *row.popularity);
      cells.insert_or_assign(row.combo, OddsCell{row.odds_low_x10, row.status});
    } else {
      cells.insert_or_assign(row.combo, OddsCell{std::nullopt, row.status.empty() ? std::string(ODDS_STATUS_NONE) : row.status});
    }
  }
  return OddsBoard(race_id, bet_type, std::move(cells), std::string(PROVENANCE_FINAL_REF), std::nullopt,
                   final_value_kind(bet_type), {}, std::move(ninki));
}

FinalOddsHandle::FinalOddsHandle(trv::common::sqlite::Connection conn) : conn_(std::move(conn)) {
  if (!conn_.is_open()) throw trv::common::ValueError("確定オッズの接続を開けませんでした");
  provider_ = std::make_unique<FinalOddsProvider>(conn_);
}

FinalOddsHandle::~FinalOddsHandle() { close(); }

OddsBoard FinalOddsHandle::race_board(const std::string& race_id, int bet_type) {
  if (!provider_) throw trv::common::ValueError("確定オッズの接続を開けませんでした");
  return provider_->race_board(race_id, bet_type);
}

void FinalOddsHandle::close() {
  provider_.reset();
  if (conn_.is_open()) conn_.close();
}

}  // namespace trv::engine
