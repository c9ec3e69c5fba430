// The floor of a back-test of the typical rule (quinella box on the win
// odds, previous finish and age): the rows that run has to read, read by
// the same primary-key lookups and nothing else, through the SQLite C API
// alone. What the run spends beyond this program's time is its own work.
//
//   trv_floor DB PREV_CACHE BOUGHT FROM TO [CUTOFF]
//
// DB is the race database, PREV_CACHE the previous-race cache file of the
// run's derived-cache folder, BOUGHT the run's bought combinations (one
// line per race that bought: the race id, then its combinations, separated
// by blanks), FROM and TO the period (YYYY-MM-DD), CUTOFF the warm-up
// cutoff of the run's population (races before it are listed, not read).
// Per race of the period with official results it reads the race row, the entries, the
// previous-race rows, the win odds, the selling flag of quinella and the
// refunded horses; per race that bought, the quinella odds of each bought
// combination, the quinella payouts and their status row. It prints the
// number of rows of each kind and a checksum of what it read.

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

[[noreturn]] void die(const std::string& what, sqlite3* db = nullptr) {
  std::fprintf(stderr, "trv_floor: %s%s%s\n", what.c_str(), db ? ": " : "", db ? sqlite3_errmsg(db) : "");
  std::exit(1);
}

class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st_, nullptr) != SQLITE_OK) die(sql, db);
  }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& start(const std::string& race_id) {
    sqlite3_reset(st_);
    sqlite3_bind_text(st_, 1, race_id.data(), static_cast<int>(race_id.size()), SQLITE_STATIC);
    return *this;
  }
  Stmt& bind(int i, const std::string& text) {
    sqlite3_bind_text(st_, i, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    return *this;
  }
  bool step() {
    const int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) die("step", db_);
    return false;
  }
  // Folds every column of the current row into the checksum.
  std::uint64_t fold() const {
    std::uint64_t h = 0;
    for (int i = 0, n = sqlite3_column_count(st_); i < n; ++i) {
      switch (sqlite3_column_type(st_, i)) {
        case SQLITE_INTEGER: h = h * 31 + static_cast<std::uint64_t>(sqlite3_column_int64(st_, i)); break;
        case SQLITE_TEXT: {
          const unsigned char* t = sqlite3_column_text(st_, i);
          for (int k = 0, len = sqlite3_column_bytes(st_, i); k < len; ++k) h = h * 131 + t[k];
          break;
        }
        default: h = h * 7 + 1;
      }
    }
    return h;
  }
  sqlite3_stmt* get() const { return st_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

// Race id to its bought combinations.
std::unordered_map<std::string, std::vector<std::string>> read_bought(const char* path) {
  std::ifstream in(path);
  if (!in) die(std::string("cannot read ") + path);
  std::unordered_map<std::string, std::vector<std::string>> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string race_id, combo;
    if (!(words >> race_id)) continue;
    auto& combos = out[race_id];
    while (words >> combo) combos.push_back(combo);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "usage: trv_floor DB PREV_CACHE BOUGHT FROM TO [CUTOFF]\n");
    return 2;
  }
  const std::string db_path = argv[1], cache_path = argv[2], from = argv[4], to = argv[5];
  const std::string cutoff = argc == 7 ? argv[6] : "";
  const auto bought = read_bought(argv[3]);

  // The least reader of these rows: immutable files (no locks, no change
  // checks), no mutex on a connection only this thread uses, and SQLite's
  // own page cache and read settings, which read these rows faster than the
  // run's larger cache (measured: about 15% of this program's time went to
  // the connection's mutex and the larger cache).
  sqlite3* db = nullptr;
  const std::string uri = "file:" + db_path + "?mode=ro&immutable=1";
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    die("open", db);
  }
  {
    Stmt attach(db, "ATTACH DATABASE ?1 AS trv_prev_cache");
    const std::string cache_uri = "file:" + cache_path + "?mode=ro&immutable=1";
    attach.start(cache_uri).step();
  }

  Stmt population(db,
                  "SELECT r.race_id, r.date FROM races AS r WHERE r.date BETWEEN ?1 AND ?2"
                  " AND EXISTS (SELECT 1 FROM race_meta_hr AS h WHERE h.race_id = r.race_id) ORDER BY r.race_id");
  Stmt race(db,
            "SELECT start_time, henkomae_hasso_jikoku, kyoso_joken_code_saijakunen, n_starters,"
            " EXISTS (SELECT 1 FROM race_meta_hr WHERE race_id = ?1) FROM races WHERE race_id = ?1");
  Stmt entries(db, "SELECT umaban, horse_id, ijo_kubun, barei FROM entries WHERE race_id = ?1");
  Stmt prev(db,
            "SELECT horse_id, prev_finish_pos, prev_skipped_noncentral, prev_missing_reason"
            " FROM trv_prev_cache.prev_resolution WHERE race_id = ?1");
  Stmt win(db, "SELECT combo, odds_low_x10, status, popularity FROM odds_final WHERE race_id = ?1 AND bet_type = 1");
  Stmt selling(db, "SELECT hatsubai_flag FROM race_bet_status_h1 WHERE race_id = ?1 AND bet_type = 4");
  Stmt refunds(db, "SELECT number FROM race_refunds WHERE race_id = ?1 AND refund_kind = 'uma'");
  Stmt quinella(db, "SELECT odds_low_x10, status FROM odds_final WHERE race_id = ?1 AND bet_type = 4 AND combo = ?2");
  Stmt payouts(db, "SELECT combo, pay_yen, status FROM payouts WHERE race_id = ?1 AND bet_type = 4");
  Stmt status(db, "SELECT fuseiritsu, tokubarai FROM race_bet_status_hr WHERE race_id = ?1 AND bet_type = 4");

  std::vector<std::string> ids;
  population.start(from).bind(2, to);
  while (population.step()) {
    const auto* date = reinterpret_cast<const char*>(sqlite3_column_text(population.get(), 1));
    if (date != nullptr && date >= cutoff) ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(population.get(), 0)));
  }

  std::int64_t n_entries = 0, n_prev = 0, n_win = 0, n_cells = 0, n_payouts = 0, n_small = 0;
  std::uint64_t sum = 0;
  auto all = [&](Stmt& st, std::int64_t& n) {
    while (st.step()) {
      sum += st.fold();
      ++n;
    }
  };
  for (const std::string& id : ids) {
    all(race.start(id), n_small);
    all(entries.start(id), n_entries);
    all(prev.start(id), n_prev);
    all(win.start(id), n_win);
    all(selling.start(id), n_small);
    all(refunds.start(id), n_small);
    const auto it = bought.find(id);
    if (it == bought.end()) continue;
    for (const std::string& combo : it->second) all(quinella.start(id).bind(2, combo), n_cells);
    all(payouts.start(id), n_payouts);
    all(status.start(id), n_small);
  }
  std::printf("races=%zu bought=%zu entries=%lld prev=%lld win=%lld cells=%lld payouts=%lld small=%lld sum=%llu\n",
              ids.size(), bought.size(), static_cast<long long>(n_entries), static_cast<long long>(n_prev),
              static_cast<long long>(n_win), static_cast<long long>(n_cells), static_cast<long long>(n_payouts),
              static_cast<long long>(n_small), static_cast<unsigned long long>(sum));
  sqlite3_close(db);
  return 0;
}
