// Database identity: chunked hashing, trusted sidecars, the chain fold and
// the archive chain, ingest dates, and databases that no -shm file can be
// made beside.
#include "engine/source/db_identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "common/files.hpp"
#include "common/hash.hpp"
#include "tests/common/vectors.hpp"
#include "tests/support/sealed_wal.hpp"
#include "tests/support/temp_dir.hpp"

namespace trv::engine {
namespace {

using common::json;
namespace sq = common::sqlite;
namespace fs = std::filesystem;

// Checks what identity a database gets and when it is worked out afresh. A plain database is known
// by the SHA-256 of its bytes, an archive by a chain that starts at such a hash and is folded on
// with each new fetch; both results are kept in a sidecar under the cache folder. Counted shows
// whether the bytes were hashed again, and fill_archive grows or rebuilds the archive between
// calls. Identities are in upper case and sha256_hex gives lower case, so this helper joins the
// two.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

void make_db(const fs::path& path, std::string_view sql) {
  sq::Connection c(path, sq::OpenMode::ReadWriteCreate);
  c.exec(sql);
}

// Sets the access and modification times to whole seconds and leaves the content alone, so a new
// hash afterwards can be due only to the time.
void set_mtime(const fs::path& path, long seconds) {
  struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

// Records the progress reports of one identity call. Even a small file reports once when hashed,
// so calls == 0 means that the sidecar was believed.
struct Counted {
  int calls = 0;
  std::vector<std::int64_t> done;
  // The returned function keeps a pointer to this object, so the object has to outlive the
  // identity call that uses it.
  HashProgress fn() {
    return [this](std::int64_t d, std::int64_t) {
      ++calls;
      done.push_back(d);
    };
  }
};

TEST(DbIdentity, HashesInChunksWithProgress) {
  trv::testing::TempDir dir;
  const fs::path file = dir / "big.bin";
  const std::string bytes(17 * 1024 * 1024, 'x');
  common::atomic_write(file, bytes);
  Counted c;
  const json id = file_identity(file, c.fn());
  EXPECT_EQ(id, (json{{"name", "big.bin"}, {"sha256", upper(common::sha256_hex(bytes))}, {"size", bytes.size()}}));
  // The reports are running totals at steps of 8 MiB: 8, 16, and then 17 MiB for the shorter last
  // step.
  EXPECT_EQ(c.done, (std::vector<std::int64_t>{8388608, 16777216, 17825792}));
  EXPECT_EQ(sha256_of(file), common::sha256_hex(bytes));
}

// The file is read in pieces into a ring of buffers beside the hash: sizes
// around a piece and past a turn of the ring hash as the bytes do.
TEST(DbIdentity, EverySizeHashesAsItsBytes) {
  trv::testing::TempDir dir;
  constexpr std::size_t piece = std::size_t{4} << 20;
  // Three and a half pieces, 14 MiB in all, so the longest size ends in the middle of a piece.
  std::string bytes(3 * piece + piece / 2, '\0');
  std::uint32_t x = 12345;
  for (char& b : bytes) {
    // A fixed pseudo-random sequence makes the pieces differ from one another. With one repeated
    // byte, buffers hashed in the wrong order or twice in place of a neighbour would give the same
    // digest. The unsigned arithmetic wraps by definition.
    x = x * 1103515245u + 12345u;
    b = static_cast<char>(x >> 24);
  }
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, piece - 1, piece, piece + 1, 3 * piece, 3 * piece + 7,
                                 bytes.size()}) {
    const std::string part = bytes.substr(0, size);
    const fs::path file = dir / ("f" + std::to_string(size));
    common::atomic_write(file, part);
    EXPECT_EQ(sha256_of(file), common::sha256_hex(part)) << size;
    EXPECT_EQ(file_identity(file)["size"], size);
  }
}

TEST(DbIdentity, MadeInTheBackground) {
  // What the making gives, its failure, and the bytes reported while the
  // caller waits, on the caller's own thread.
  BackgroundIdentity plain([](const HashProgress&) { return json{{"sha256", "AB"}}; });
  EXPECT_EQ(plain.get(), (json{{"sha256", "AB"}}));
  EXPECT_TRUE(plain.ready());
  // The result is kept, so a second get returns it again instead of finding it used up.
  EXPECT_EQ(plain.get(), (json{{"sha256", "AB"}}));

  BackgroundIdentity failing([](const HashProgress&) -> json { throw common::FileSystemError("cannot read x"); });
  EXPECT_THROW(failing.get(), common::FileSystemError);
  // A failure is kept in the same way and thrown again on each call.
  EXPECT_THROW(failing.get(), common::FileSystemError);

  // The maker does not finish until the caller's callback has set this. A get that passed on
  // reports only after the end would hang here, so the test shows that they arrive during the
  // wait.
  std::atomic<bool> seen{false};
  BackgroundIdentity slow([&](const HashProgress& progress) {
    progress(5, 10);
    while (!seen.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return json{{"sha256", "CD"}};
  });
  std::vector<std::pair<std::int64_t, std::int64_t>> reported;
  const auto caller = std::this_thread::get_id();
  EXPECT_EQ(slow.get([&](std::int64_t done, std::int64_t total) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    reported.emplace_back(done, total);
    seen = true;
  }),
            (json{{"sha256", "CD"}}));
  EXPECT_EQ(reported, (std::vector<std::pair<std::int64_t, std::int64_t>>{{5, 10}}));

  // An identity no longer wanted ends at its next report.
  std::atomic<int> reports{0};
  {
    // This maker has no way out of its own loop: it ends only when a call to progress does not
    // return normally. The scope is left after the first report, so the object is destroyed while
    // the work is under way.
    BackgroundIdentity endless([&](const HashProgress& progress) -> json {
      for (;;) {
        progress(++reports, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    while (reports.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GT(reports.load(), 0);
}

TEST(DbIdentity, SidecarTrustedOnlyForTheSameFile) {
  trv::testing::TempDir dir;
  const fs::path db = dir / "race.db";
  make_db(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1);");
  const fs::path cache = dir / "identity";
  Counted first;
  const json id = cached_file_identity(db, first.fn(), false, cache);
  // The file is far smaller than one reporting step, so one full hash makes exactly one report.
  EXPECT_EQ(first.calls, 1);
  const auto side_path = identity_sidecar_path(db, cache);
  ASSERT_TRUE(side_path);
  // The start of the name comes from the canonical path, so two files called race.db in different
  // folders have separate sidecars in one cache folder.
  EXPECT_EQ(side_path->filename().string(),
            common::sha1_hex(fs::canonical(db).string()).substr(0, 16) + "_race.db.identity.json");
  const json side = common::parse_json(common::read_file(*side_path));
  EXPECT_EQ(side["kind"], "file");
  EXPECT_EQ(side["sha256"], id["sha256"]);
  EXPECT_EQ(side["change_counter"], *sqlite_change_counter(db));
  EXPECT_TRUE(side["verified_at"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(trv::testing::names_in(cache).size(), 1u);  // no temporary file left

  // Unchanged: nothing hashed, nothing written.
  Counted second;
  EXPECT_EQ(cached_file_identity(db, second.fn(), false, cache), id);
  EXPECT_EQ(second.calls, 0);
  // An unchanged verification time shows that the sidecar was not written again.
  EXPECT_EQ(common::parse_json(common::read_file(*side_path))["verified_at"], side["verified_at"]);
  // --verify-db hashes anyway.
  Counted verified;
  EXPECT_EQ(cached_file_identity(db, verified.fn(), true, cache), id);
  EXPECT_EQ(verified.calls, 1);

  // A touched modification time alone forces a full hash.
  set_mtime(db, 1000000);
  Counted touched;
  EXPECT_EQ(cached_file_identity(db, touched.fn(), false, cache), id);
  EXPECT_EQ(touched.calls, 1);

  // Broken sidecars are not trusted.
  const json good = common::parse_json(common::read_file(*side_path));
  // In turn: a hash one digit short, the kind used for archives, a size given as text, and no
  // change counter at all, since null in a merge patch removes the key.
  for (const json& patch : {json{{"sha256", std::string(63, 'A')}}, json{{"kind", "chain"}}, json{{"size", "1"}},
                            json{{"change_counter", nullptr}}}) {
    json bad = good;
    bad.merge_patch(patch);
    // A well-formed but false hash goes in beside the other faults. If such a sidecar were
    // believed, the call would return the row of F digits and the comparison below would fail. The
    // short hash of the first case is left as it is.
    bad["sha256"] = patch.contains("sha256") ? patch["sha256"] : json(std::string(64, 'F'));
    common::atomic_write(*side_path, common::canonical_json(bad));
    Counted c;
    EXPECT_EQ(cached_file_identity(db, c.fn(), false, cache)["sha256"], id["sha256"]) << patch;
    EXPECT_EQ(c.calls, 1) << patch;
  }
  common::atomic_write(*side_path, "not json");
  EXPECT_FALSE(read_identity_sidecar(db, cache));
  // Without a folder nothing is stored.
  EXPECT_FALSE(identity_sidecar_path(db, std::nullopt));
  EXPECT_EQ(cached_file_identity(db, {}, false, std::nullopt), id);
}

// IF NOT EXISTS lets fill_archive run again on the same file. The columns rec_len and raw have no
// declared type, so SQLite keeps each value in the storage class it was bound with.
constexpr const char* kArchiveSchema =
    "CREATE TABLE IF NOT EXISTS fetch_log(id INTEGER PRIMARY KEY, dataspec TEXT, key16 TEXT, fetched_at_utc TEXT);"
    "CREATE TABLE IF NOT EXISTS raw_records(seq INTEGER PRIMARY KEY, rectype TEXT, data_kubun TEXT, happyo_mdhm TEXT,"
    " rec_len, raw, dataspec TEXT, key16 TEXT);";

// The archive of the python3 reference (ref/gen_runner_vectors.py), fetches up to `upto`.
void fill_archive(const fs::path& path, int upto) {
  sq::Connection c(path, sq::OpenMode::ReadWriteCreate);
  c.exec(kArchiveSchema);
  // Both tables are emptied and filled again, with the lower fetches identical each time. Going
  // from 1 to 4 therefore looks like growth, and going from 4 to 2 like a rebuilt archive.
  c.exec("DELETE FROM fetch_log; DELETE FROM raw_records;");
  const std::vector<std::tuple<int, const char*, const char*>> fetches = {
      {1, "0B41", "2020010506010101"}, {2, "0B42", "202001050601"}, {3, "0B41", "2020010506010102"},
      {4, "0B41", "2020010506010101"}};
  for (const auto& [id, ds, key] : fetches) {
    if (id > upto) continue;
    c.prepare("INSERT INTO fetch_log VALUES (?, ?, ?, ?)")
        .bind_all(id, ds, key, "2020-01-0" + std::to_string(id) + "T00:00:00Z")
        .run();
  }
  // The records are inserted whatever `upto` is; only the fetch rows are limited. Between them
  // they cover a null, a real number, an empty blob and text where the others have blobs.
  auto ins = c.prepare("INSERT INTO raw_records VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  // The length is given because the first byte is zero and would end a plain C string. The literal
  // is split because a, b and c would otherwise be read as further hex digits of the escape before
  // them.
  ins.bind_all(1, "O1", "1", "01051230", 10, sq::Blob{std::string("\x00\x01" "abc", 5)}, "0B41", "2020010506010101").run();
  // A statement that has run must be reset before it takes new values.
  ins.reset();
  ins.bind_all(2, "O1", "2", "01051235", 12, sq::Blob{""}, "0B41", "2020010506010101").run();
  ins.reset();
  ins.bind_all(3, "O2", "1", nullptr, 1.5, sq::Blob{"\xff"}, "0B42", "202001050601").run();
  ins.reset();
  ins.bind_all(4, "O1", "1", "01051240", 7, "text raw", "0B41", "2020010506010102").run();
}

TEST(DbIdentity, ChainFoldMatchesReference) {
  trv::testing::TempDir dir;
  const fs::path db = dir / "ts.db";
  fill_archive(db, 4);
  sq::Connection conn(db, sq::OpenMode::ReadOnly);
  const auto rows = trv::test::read_vectors("chain_fold.tsv");
  int folds = 0, fields = 0;
  for (const auto& row : rows) {
    if (row.size() == 4) {
      // A row holds the starting head, the last fetch id already folded, the last id to fold, and
      // the head expected after that.
      EXPECT_EQ(fold_chain(conn, row[0], std::stoll(row[1]), std::stoll(row[2])), row[3]) << row[1] << ".." << row[2];
      ++folds;
    }
  }
  // Field serialisation by tag.
  const std::vector<std::pair<sq::Value, std::string>> values = {
      {sq::Null{}, "4effffffff"},   {std::int64_t{12}, "49000000023132"}, {std::int64_t{-3}, "49000000022d33"},
      {std::string("12"), "54000000023132"}, {1.5, "4600000003312e35"}, {1e16, "460000000531652b3136"},
      {sq::Blob{std::string("\0a", 2)}, "42000000020061"}, {std::string("値"), "5400000003e580a4"}};
  // Each field is a tag byte, a four-byte length with the high byte first, and the value as text
  // or raw bytes. The integer 12 gives 49, 00000002, 3132; the text "12" differs only in its tag,
  // 54. Null has the length ffffffff and no bytes after it. Lengths count bytes, so one Japanese
  // character has length 3.
  for (const auto& [v, hex] : values) {
    std::string out;
    put_chain_field(out, v);
    EXPECT_EQ(out, trv::test::from_hex(hex)) << hex;
    ++fields;
  }
  // Guards against a vector file that is empty or split wrongly, for which the loop above would
  // check nothing and still pass.
  EXPECT_EQ(folds, 4);
  EXPECT_EQ(fields, 8);
}

TEST(DbIdentity, ArchiveChainGrowsWithItsFetches) {
  trv::testing::TempDir dir;
  const fs::path db = dir / "ts.db";
  const fs::path cache = dir / "identity";
  fill_archive(db, 1);
  const json first = db_identity(db, {}, false, cache);
  // The first identity of an archive is the hash of the whole file, which the sidecar also keeps
  // as the genesis of the chain.
  EXPECT_EQ(first["sha256"], upper(common::sha256_hex(common::read_file(db))));
  EXPECT_EQ(first["ingested_at"], "2020-01-01T00:00:00Z");
  const auto side_path = *identity_sidecar_path(db, cache);
  const json side1 = common::parse_json(common::read_file(side_path));
  EXPECT_EQ(side1["kind"], "chain");
  EXPECT_EQ(side1["genesis_sha256"], first["sha256"]);
  EXPECT_EQ(side1["last_fetch_id"], 1);
  // Unchanged: the same head, nothing hashed.
  Counted none;
  EXPECT_EQ(db_identity(db, none.fn(), false, cache), first);
  EXPECT_EQ(none.calls, 0);

  // Three new fetches: only those are folded onto the recorded head.
  fill_archive(db, 4);
  Counted grown;
  const json second = db_identity(db, grown.fn(), false, cache);
  // The file's bytes have changed, yet no hashing is reported: the new head comes from the added
  // fetch rows and their records.
  EXPECT_EQ(grown.calls, 0);
  sq::Connection conn(db, sq::OpenMode::ReadOnly);
  // The lower bound is excluded: starting from the first head with 1 already folded, fetches 2, 3
  // and 4 are added.
  EXPECT_EQ(second["sha256"], fold_chain(conn, first["sha256"].get<std::string>(), 1, 4));
  EXPECT_NE(second["sha256"], first["sha256"]);
  const json side2 = common::parse_json(common::read_file(side_path));
  // Growth moves the head and the last id, but the genesis stays that of the first run.
  EXPECT_EQ(side2["genesis_sha256"], side1["genesis_sha256"]);
  EXPECT_EQ(side2["last_fetch_id"], 4);

  // A rebuilt archive (its largest id went down) starts a new chain.
  fill_archive(db, 2);
  const json rebuilt = db_identity(db, {}, false, cache);
  EXPECT_EQ(rebuilt["sha256"], upper(common::sha256_hex(common::read_file(db))));
  EXPECT_EQ(common::parse_json(common::read_file(side_path))["genesis_sha256"], rebuilt["sha256"]);
}

TEST(DbIdentity, IngestDate) {
  trv::testing::TempDir dir;
  make_db(dir / "a.db", "CREATE TABLE db_meta(key TEXT PRIMARY KEY, value TEXT);"
                        "INSERT INTO db_meta VALUES ('created_at', '2024-05-01T00:00:00Z');");
  make_db(dir / "b.db", "CREATE TABLE db_meta(key TEXT PRIMARY KEY, value TEXT);");
  make_db(dir / "c.db", "CREATE TABLE t(x);");
  EXPECT_EQ(ingest_date_of(dir / "a.db"), "2024-05-01T00:00:00Z");
  // A missing created_at row and a missing db_meta table both give null instead of an error.
  EXPECT_EQ(ingest_date_of(dir / "b.db"), nullptr);
  EXPECT_EQ(ingest_date_of(dir / "c.db"), nullptr);
  EXPECT_FALSE(open_archive_ro(dir / "c.db"));
  // A file that does not exist is simply no archive here, whereas ingest_date_of throws for the
  // same path.
  EXPECT_FALSE(open_archive_ro(dir / "missing.db"));
  EXPECT_THROW(ingest_date_of(dir / "missing.db"), common::DatabaseError);
}

TEST(DbIdentity, AWalDatabaseThatNoSharedMemoryFileCanBeMadeBeside) {
  trv::testing::TempDir dir;
  make_db(dir / "race.db", "CREATE TABLE db_meta(key TEXT PRIMARY KEY, value TEXT);"
                           "INSERT INTO db_meta VALUES ('created_at', '2024-05-01T00:00:00Z');");
  fill_archive(dir / "ts.db", 4);
  const fs::path race = trv::testing::sealed_wal_copy(dir / "race.db", dir / "race", 'r');
  const fs::path archive = trv::testing::sealed_wal_copy(dir / "ts.db", dir / "ts", 't');
  const json race_id = db_identity(race, {}, false, std::nullopt);
  EXPECT_EQ(race_id["ingested_at"], "2024-05-01T00:00:00Z");
  // The hash is that of the database file as it stands on disk.
  EXPECT_EQ(race_id["sha256"], upper(common::sha256_hex(common::read_file(race))));
  EXPECT_FALSE(open_archive_ro(race));
  // An archive is still known as one (its identity is a chain).
  EXPECT_TRUE(open_archive_ro(archive));
  // For an archive the ingest date is the time of its latest fetch, here the fourth.
  EXPECT_EQ(db_identity(archive, {}, false, std::nullopt)["ingested_at"], "2020-01-04T00:00:00Z");
  // Reading left no extra file beside the database.
  EXPECT_EQ(trv::testing::names_in(dir / "race"), std::set<std::string>{race.filename().string()});
}

}  // namespace
}  // namespace trv::engine
