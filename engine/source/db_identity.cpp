/*
 * Computes the identity of a database file and caches it in a sidecar, so that an unchanged file
 * need not be hashed again. db_identity picks the way: an archive goes through chain_identity,
 * which folds new fetches into a stored head, and other files go through cached_file_identity.
 * Both fall back to hashing the whole file, where a reader thread fills buffers while the caller
 * hashes them. File state and the highest fetch id are taken before that hash, so that a change
 * made during it shows up at the next look. BackgroundIdentity runs such a computation on its own
 * thread and hands over the result or the exception.
 */
#include "engine/source/db_identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#include "common/dates.hpp"
#include "common/files.hpp"
#include "common/hash.hpp"
#include "engine/base/values.hpp"

namespace trv::engine {

using common::json;
namespace sq = common::sqlite;
namespace fs = std::filesystem;

namespace {

bool is_hex64(const json& v) { return v.is_string() && v.get_ref<const std::string&>().size() == 64; }

bool is_int(const json& v) { return v.is_number_integer(); }

// Owns one descriptor and closes it on every way out, exceptions included. A failed open leaves it
// negative, so callers test get() before use; a copy would close the same descriptor twice.
class ReadFd {
 public:
  explicit ReadFd(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~ReadFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReadFd(const ReadFd&) = delete;
  ReadFd& operator=(const ReadFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads a file in order into a ring of buffers on a thread of its own, so
// that the copy out of the file cache overlaps the hash of the buffer before.
class FileReader {
 public:
  // Three slots let the caller hash one piece while another lies ready and a third is being read.
  static constexpr std::size_t kBuffers = 3;
  // 4 << 20 is 4194304 bytes, so two full pieces make up one IDENTITY_CHUNK_BYTES of 8388608.
  static constexpr std::size_t kBytes = std::size_t{4} << 20;

  FileReader(int fd, const fs::path& path) : fd_(fd), path_(path) {
    for (auto& b : buffers_) b.resize(kBytes);
    // Started only once the buffers have their size, because fill() uses them at once.
    thread_ = std::thread([this] { fill(); });
  }
  ~FileReader() {
    {
      // Set under the mutex so that fill() cannot test quit_, miss the change and then sleep
      // through the notification. This path also serves when a progress callback throws in the
      // middle of the file; a read under way finishes before the join returns.
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // The next piece of the file, empty at its end; throws FileSystemError
  // when a read failed. The piece stays valid until the next call.
  std::string_view next() {
    std::unique_lock lock(mutex_);
    // Asking for the next piece gives back the one before, whose slot may then be overwritten. The
    // first call has nothing to give back.
    if (taken_ > 0) {
      ++released_;
      cv_.notify_all();
    }
    cv_.wait(lock, [this] { return filled_ > taken_ || ended_; });
    // Pieces read before the end or an error are handed out first; only when none is left does the
    // caller see the error or the empty piece.
    if (filled_ == taken_) {
      if (error_ != 0) {
        throw common::FileSystemError("cannot read " + path_.string() + ": " + std::strerror(error_));
      }
      return {};
    }
    // Counters keep growing and only the remainder picks the slot: piece 3 is in slot 0 again,
    // piece 4 in slot 1.
    const std::size_t at = taken_++ % kBuffers;
    return {buffers_[at].data(), sizes_[at]};
  }

 private:
  void fill() {
    for (std::size_t i = 0;; ++i) {
      {
        std::unique_lock lock(mutex_);
        // Waits while all slots are in use. For i = 3 with nothing released, 3 - 0 is not below 3;
        // after one release 3 - 1 = 2 is, and slot 0 can be filled again.
        cv_.wait(lock, [&] { return quit_ || i - released_ < kBuffers; });
        if (quit_) return;
      }
      // The read runs without the lock, so the caller can take other pieces meanwhile. Nobody else
      // touches this slot: its old piece was released and the new one is not announced until
      // filled_ grows.
      std::vector<char>& buffer = buffers_[i % kBuffers];
      ssize_t n;
      do {
        n = ::read(fd_, buffer.data(), buffer.size());
      } while (n < 0 && errno == EINTR);
      // Saved before locking, as later calls may change errno. End of file gives 0, which next()
      // tells apart from a failure.
      const int error = n < 0 ? errno : 0;
      std::lock_guard lock(mutex_);
      if (n <= 0) {
        error_ = error;
        ended_ = true;
        cv_.notify_all();
        return;
      }
      // A read may return less than a full buffer, so each slot carries its own length, set before
      // filled_ announces it.
      sizes_[i % kBuffers] = static_cast<std::size_t>(n);
      filled_ = i + 1;
      cv_.notify_all();
    }
  }

  const int fd_;
  // A reference, so the path passed in must outlive the reader.
  const fs::path& path_;
  std::array<std::vector<char>, kBuffers> buffers_;
  std::array<std::size_t, kBuffers> sizes_{};
  std::mutex mutex_;
  std::condition_variable cv_;
  // Counts of pieces, guarded by mutex_. While the caller holds a piece, released_ is one behind
  // taken_, and filled_ is at most kBuffers ahead of released_.
  std::size_t filled_ = 0, taken_ = 0, released_ = 0;
  bool ended_ = false, quit_ = false;
  int error_ = 0;
  std::thread thread_;
};

// Whole-file SHA-256 (OpenSSL's, with the processor's SHA instructions
// where it has them) over large sequential reads: (lower-case hex, bytes
// read); progress after each whole chunk.
std::pair<std::string, std::int64_t> hash_file(const fs::path& path, const HashProgress& progress) {
  ReadFd fd(path);
  if (fd.get() < 0) throw common::FileSystemError("cannot open " + path.string() + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw common::FileSystemError("cannot stat " + path.string());
  const auto total = static_cast<std::int64_t>(st.st_size);
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  common::Sha256 sha;
  // Declared after fd, so it is destroyed first: the thread is joined before its descriptor is
  // closed.
  FileReader reader(fd.get(), path);
  std::int64_t done = 0, reported = 0;
  for (;;) {
    const std::string_view piece = reader.next();
    sha.update(piece);
    done += static_cast<std::int64_t>(piece.size());
    // Reports after each further 8 MiB and once more at the end for the rest. With full reads a 20
    // MiB file reports at 8, 16 and 20 MiB; an empty file reports nothing.
    if (progress && done > reported && (piece.empty() || done - reported >= IDENTITY_CHUNK_BYTES)) {
      reported = done;
      // A file that grew since fstat would give more bytes done than total, so the total is raised
      // to match.
      progress(done, std::max(total, done));
    }
    if (piece.empty()) break;
  }
  // The size is the count of bytes hashed, not the one from fstat, so hash and size describe the
  // same bytes.
  return {sha.hex_digest(), done};
}

std::string name_of(const fs::path& path) { return path.filename().string(); }

// Follows symbolic links and removes dots, so that different spellings of one path give the same
// path_key. If that fails, the plain absolute path serves.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(path), ec);
  return ec ? fs::absolute(path) : p;
}

}  // namespace

// Tag and length keep joined fields apart: integer 12 becomes I, 00 00 00 02, "12", while text
// "12" differs in its tag. Null carries FF FF FF FF and so differs from empty text with length 0.
// Any change to this encoding changes the chain heads computed from then on, which no longer agree
// with stored ones.
void put_chain_field(std::string& out, const sq::Value& v) {
  const auto put = [&](char tag, std::string_view body) {
    out += tag;
    const auto n = static_cast<std::uint32_t>(body.size());
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
    out.append(body);
  };
  if (std::holds_alternative<sq::Null>(v)) {
    out += 'N';
    out.append(4, '\xFF');
  } else if (const auto* b = std::get_if<sq::Blob>(&v)) {
    put('B', b->bytes);
  } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
    put('I', std::to_string(*i));
  } else if (const auto* d = std::get_if<double>(&v)) {
    put('F', common::float_repr(*d));
  } else {
    put('T', std::get<std::string>(v));
  }
}

namespace {

// An empty fetch_log gives 0 through COALESCE, so an archive without fetches still has a starting
// point for its chain.
std::int64_t max_fetch_id(sq::Connection& conn) {
  const auto v = sq::query_scalar(conn, "SELECT COALESCE(MAX(id), 0) FROM fetch_log");
  if (!v || !std::holds_alternative<std::int64_t>(*v)) throw common::DatabaseError("fetch_log.id is not an integer key");
  return std::get<std::int64_t>(*v);
}

bool has_table(sq::Connection& conn, std::string_view name) {
  return sq::query_scalar(conn, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?",
                          {sq::Value(std::string(name))})
      .has_value();
}

// A missing counter is written as an explicit null, because triplet_matches refuses a record that
// lacks the key.
json triplet_record(const StatTriplet& t) {
  return json{{"size", t.size}, {"mtime_ns", t.mtime_ns},
              {"change_counter", t.change_counter ? json(*t.change_counter) : json(nullptr)}};
}

}  // namespace

std::string utc_stamp_now() {
  const common::CivilTime t = common::utc_now();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.date.year, t.date.month, t.date.day, t.hour,
                t.minute, t.second);
  std::string out = buf;
  // Cut down to whole microseconds: 4500000 ns becomes 4500 and prints as ".004500". Below 1000 ns
  // the result is 0 and the fraction is left out.
  const auto micro = static_cast<long>(t.nanosecond / 1000);
  if (micro != 0) {
    std::snprintf(buf, sizeof buf, ".%06ld", micro);
    out += buf;
  }
  return out + "+00:00";
}

// The key depends on the location and not on the content, so a database that is moved gets new
// cache files.
std::string path_key(const fs::path& path) { return common::sha1_hex(resolved(path).string()).substr(0, 16); }

json file_identity(const fs::path& path, const HashProgress& progress) {
  const auto [hex, size] = hash_file(path, progress);
  return json{{"name", name_of(path)}, {"sha256", upper_hex(hex)}, {"size", size}};
}

std::optional<std::int64_t> sqlite_change_counter(const fs::path& path) {
  ReadFd fd(path);
  if (fd.get() < 0) return std::nullopt;
  unsigned char head[28];
  std::size_t got = 0;
  // A read may deliver fewer bytes than asked for, so it goes on until all 28 are there. A shorter
  // file ends the loop with n = 0.
  while (got < sizeof head) {
    const ssize_t n = ::read(fd.get(), head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  // Each byte is widened to 64 bits before its shift, so a top byte of 0x80 or more cannot turn
  // the value negative. Bytes 00 00 01 02 give 256 + 2 = 258.
  return (std::int64_t{head[24]} << 24) | (std::int64_t{head[25]} << 16) | (std::int64_t{head[26]} << 8) |
         std::int64_t{head[27]};
}

StatTriplet stat_triplet(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw common::FileSystemError("cannot stat " + path.string() + ": " + std::strerror(errno));
  }
  return StatTriplet{static_cast<std::int64_t>(st.st_size), common::mtime_ns(path), sqlite_change_counter(path)};
}

bool triplet_matches(const json& record, const StatTriplet& t) {
  if (!record.is_object()) return false;
  const auto get = [&](const char* key) -> const json* {
    const auto it = record.find(key);
    return it == record.end() ? nullptr : &*it;
  };
  const json* size = get("size");
  const json* mtime = get("mtime_ns");
  const json* counter = get("change_counter");
  if (size == nullptr || mtime == nullptr || counter == nullptr) return false;
  if (!is_int(*size) || size->get<std::int64_t>() != t.size) return false;
  if (!is_int(*mtime) || mtime->get<std::int64_t>() != t.mtime_ns) return false;
  // A counter must equal a counter and a missing one must meet a recorded null; a mix of the two
  // is a mismatch.
  if (t.change_counter) return is_int(*counter) && counter->get<std::int64_t>() == *t.change_counter;
  return counter->is_null();
}

std::optional<fs::path> identity_sidecar_path(const fs::path& path, const std::optional<fs::path>& cache_dir) {
  // An empty folder path counts as no folder, else the sidecar would land in the working
  // directory.
  if (!cache_dir || cache_dir->empty()) return std::nullopt;
  return *cache_dir / (path_key(path) + "_" + name_of(path) + IDENTITY_SIDECAR_SUFFIX);
}

std::optional<json> read_identity_sidecar(const fs::path& path, const std::optional<fs::path>& cache_dir) {
  const auto sidecar = identity_sidecar_path(path, cache_dir);
  if (!sidecar) return std::nullopt;
  try {
    json v = common::parse_json(common::read_file(*sidecar, common::read_cap::small_document));
    if (!v.is_object()) return std::nullopt;
    return v;
  } catch (const common::Error&) {
    return std::nullopt;
  }
}

void write_identity_sidecar(const fs::path& path, json record, const std::optional<fs::path>& cache_dir) {
  const auto sidecar = identity_sidecar_path(path, cache_dir);
  if (!sidecar) return;
  record["verified_at"] = utc_stamp_now();
  // Process and thread id in the name keep two writers of the same sidecar from sharing a
  // temporary file.
  const fs::path temp = sidecar->string() + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(::gettid());
  try {
    std::error_code ec;
    fs::create_directories(*cache_dir, ec);
    if (ec) return;
    {
      ::unlink(temp.c_str());
      // The unlink above clears a leftover that an earlier process with the same ids may have left
      // behind.
      common::write_new_file(temp, common::canonical_json(record));
    }
    // The temporary file lies in the same folder, so the rename replaces the sidecar in one step
    // and a reader sees either the old or the new document.
    if (::rename(temp.c_str(), sidecar->c_str()) != 0) ::unlink(temp.c_str());
  } catch (const common::Error&) {
    ::unlink(temp.c_str());
  }
}

json cached_file_identity(const fs::path& path, const HashProgress& progress, bool verify,
                          const std::optional<fs::path>& cache_dir) {
  // Taken before hashing: if the file changes during the hash, the record keeps the earlier state
  // and the next run's comparison fails instead of accepting a mixed hash.
  const StatTriplet triplet = stat_triplet(path);
  // With verify the sidecar is not consulted, but the fresh hash still replaces it below.
  if (!verify) {
    if (const auto side = read_identity_sidecar(path, cache_dir)) {
      const auto kind = side->find("kind");
      // A record without a kind counts as a file's. One of kind "chain" is refused, since a chain
      // head is not the hash of the file's bytes.
      const bool file_kind = kind == side->end() || (kind->is_string() && kind->get<std::string>() == "file");
      const auto sha = side->find("sha256");
      if (file_kind && sha != side->end() && is_hex64(*sha) && triplet_matches(*side, triplet)) {
        return json{{"name", name_of(path)}, {"sha256", upper_hex(sha->get<std::string>())}, {"size", triplet.size}};
      }
    }
  }
  json identity = file_identity(path, progress);
  json record = triplet_record(triplet);
  record["kind"] = "file";
  record["sha256"] = identity["sha256"];
  write_identity_sidecar(path, std::move(record), cache_dir);
  return identity;
}

// Any common::Error while opening or looking for the tables gives nullopt, after which db_identity
// treats the path as an ordinary file.
std::optional<sq::Connection> open_archive_ro(const fs::path& path) {
  try {
    sq::Connection conn = open_ro(path);
    if (has_table(conn, "fetch_log") && has_table(conn, "raw_records")) return conn;
  } catch (const common::Error&) {
  }
  return std::nullopt;
}

// Compares the highest fetch id with the one recorded. With 40 recorded, 40 and an unchanged file
// return the stored head, 43 folds fetches 41 to 43, and 38, or 40 with a changed file, starts a
// new chain from a whole-file hash. Folding does not read the fetches up to 40 again, so it relies
// on the archive only being appended to.
json chain_identity(const fs::path& path, sq::Connection& conn, const HashProgress& progress, bool verify,
                    const std::optional<fs::path>& cache_dir) {
  const auto chain_record = [](const StatTriplet& t, const std::string& genesis, const std::string& head,
                               std::int64_t last_id) {
    json r = triplet_record(t);
    r["kind"] = "chain";
    r["genesis_sha256"] = genesis;
    r["head_sha256"] = head;
    r["last_fetch_id"] = last_id;
    return r;
  };
  if (!verify) {
    const auto side = read_identity_sidecar(path, cache_dir);
    if (side && side->value("kind", json()) == json("chain") && is_hex64(side->value("head_sha256", json())) &&
        is_int(side->value("last_fetch_id", json()))) {
      StatTriplet triplet = stat_triplet(path);
      const std::int64_t max_id = max_fetch_id(conn);
      const std::int64_t last_id = side->at("last_fetch_id").get<std::int64_t>();
      // Brought to upper case because fold_chain hashes the head as text, where the case of the
      // digits matters.
      std::string head = upper_hex(side->at("head_sha256").get<std::string>());
      if (max_id == last_id && triplet_matches(*side, triplet)) {
        return json{{"name", name_of(path)}, {"sha256", head}, {"size", triplet.size}};
      }
      if (max_id > last_id) {
        // Fold only the fetches that existed when we looked: one appended
        // meanwhile is left for the next identity, which starts at max_id.
        const std::string before = head;
        head = fold_chain(conn, head, last_id, max_id);
        const bool folded = head != before;
        if (folded) triplet = stat_triplet(path);
        // The genesis hash is carried along unchanged; folding does not use it, and a record
        // without one gets an empty string.
        const json genesis = side->value("genesis_sha256", json(""));
        write_identity_sidecar(path,
                               chain_record(triplet, genesis.is_string() ? genesis.get<std::string>() : "", head, max_id),
                               cache_dir);
        return json{{"name", name_of(path)}, {"sha256", head}, {"size", triplet.size}};
      }
    }
  }
  // Read before the hash: a fetch appended while the file is being hashed has a higher id and is
  // folded next time.
  const std::int64_t max_id = max_fetch_id(conn);
  const StatTriplet triplet = stat_triplet(path);
  json identity = file_identity(path, progress);
  const std::string hash = identity["sha256"].get<std::string>();
  // A new chain starts with the whole-file hash as both its genesis and its head.
  write_identity_sidecar(path, chain_record(triplet, hash, hash, max_id), cache_dir);
  // The cached ways above return the size from the file's state, so this one does as well.
  identity["size"] = triplet.size;
  return identity;
}

// Each new head is the hash of the old head, the fetch's id, dataspec and key16, and the hash of
// its raw records, so it depends on every fetch before it and on their order. An empty range
// returns the head unchanged.
std::string fold_chain(sq::Connection& conn, std::string head, std::int64_t after_id, std::int64_t upto_id) {
  sq::Statement fetches = conn.prepare("SELECT id, dataspec, key16 FROM fetch_log WHERE id > ? AND id <= ? ORDER BY id");
  sq::Statement group = conn.prepare(
      "SELECT seq, rectype, data_kubun, happyo_mdhm, rec_len, raw FROM raw_records "
      "WHERE dataspec = ? AND key16 = ? ORDER BY seq");
  fetches.bind_all(after_id, upto_id);
  std::string fields;
  while (fetches.step()) {
    const sq::Value id = fetches.column_value(0), dataspec = fetches.column_value(1), key16 = fetches.column_value(2);
    common::Sha256 gsha;
    // The statement is used again for each fetch and must be reset before new values are bound.
    group.reset();
    group.bind(1, dataspec).bind(2, key16);
    while (group.step()) {
      fields.clear();
      // The six columns in the order of the SELECT above; adding or reordering one changes the
      // heads. A fetch without records still adds a link, with the hash of empty input.
      for (int c = 0; c < 6; ++c) put_chain_field(fields, group.column_value(c));
      gsha.update(fields);
    }
    std::string link = head;
    put_chain_field(link, id);
    put_chain_field(link, dataspec);
    put_chain_field(link, key16);
    put_chain_field(link, sq::Value(upper_hex(gsha.hex_digest())));
    head = upper_hex(common::sha256_hex(link));
  }
  return head;
}

// The tables present decide the source: where db_meta exists but has no created_at row, the result
// is null and fetch_log is not asked.
json ingest_date_of(const fs::path& path) {
  sq::Connection conn = open_ro(path);
  if (has_table(conn, "db_meta")) {
    const auto v = sq::query_scalar(conn, "SELECT value FROM db_meta WHERE key = 'created_at'");
    return v ? value_json(*v) : json(nullptr);
  }
  if (has_table(conn, "fetch_log")) {
    const auto v = sq::query_scalar(conn, "SELECT MAX(fetched_at_utc) FROM fetch_log");
    return v ? value_json(*v) : json(nullptr);
  }
  return nullptr;
}

json db_identity(const fs::path& path, const HashProgress& progress, bool verify,
                 const std::optional<fs::path>& cache_dir) {
  json identity;
  if (auto archive = open_archive_ro(path)) {
    identity = chain_identity(path, *archive, progress, verify, cache_dir);
  } else {
    identity = cached_file_identity(path, progress, verify, cache_dir);
  }
  // Read from the database on each call and not kept in the sidecar, whichever way the identity
  // was found.
  identity["ingested_at"] = ingest_date_of(path);
  return identity;
}

BackgroundIdentity::BackgroundIdentity(Make make) {
  thread_ = std::thread([this, make = std::move(make)] {
    const auto start = std::chrono::steady_clock::now();
    json identity;
    std::exception_ptr error;
    try {
      identity = make([this](std::int64_t done, std::int64_t total) {
        // Stopping works only through this callback: a making that has stopped reporting progress
        // runs to its end.
        if (stop_.load()) throw common::Error("identity no longer wanted");
        done_bytes_.store(done);
        total_bytes_.store(total);
      });
    } catch (...) {
      // Any exception is kept for get(), since one that left the thread's function would end the
      // process.
      error = std::current_exception();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    {
      // Result, error and time are set under the same lock as done_, so whoever sees done_ true
      // sees them complete.
      std::lock_guard lock(mutex_);
      identity_ = std::move(identity);
      error_ = error;
      seconds_ = seconds;
      done_ = true;
    }
    done_cv_.notify_all();
  });
}

BackgroundIdentity::~BackgroundIdentity() {
  // The flag comes before the join so that the wait is short. The join is needed because the
  // thread works on this object's members.
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

bool BackgroundIdentity::ready() const {
  std::lock_guard lock(mutex_);
  return done_;
}

const json& BackgroundIdentity::get(const HashProgress& waiting) {
  std::unique_lock lock(mutex_);
  std::int64_t reported = 0;
  while (!done_cv_.wait_for(lock, std::chrono::milliseconds(200), [this] { return done_; })) {
    const std::int64_t done = done_bytes_.load();
    // Without a callback, or with no new bytes since the last report, it just goes on waiting.
    if (!waiting || done == reported) continue;
    reported = done;
    // The callback runs unlocked, so the thread can publish its result meanwhile and the callback
    // may call ready() without a deadlock.
    lock.unlock();
    // The two counts are stored one after the other, so the first can be ahead: 8388608 done with
    // a total still at 0 is reported as 8388608 of 8388608.
    waiting(done, std::max(done, total_bytes_.load()));
    lock.lock();
  }
  // The error stays stored, so every later call throws it again. The reference returned otherwise
  // is valid as long as this object lives.
  if (error_) std::rethrow_exception(error_);
  return identity_;
}

double BackgroundIdentity::seconds() const {
  std::lock_guard lock(mutex_);
  return seconds_;
}

std::string sha256_of(const fs::path& path) { return hash_file(path, {}).first; }

sq::Connection open_ro(const fs::path& path) {
  return sq::Connection(resolved(path), sq::OpenMode::ReadOnlyImmutable);
}

std::string upper_hex(std::string hex) {
  // The unsigned char parameter matters: toupper is undefined for negative values other than EOF.
  std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return hex;
}

std::optional<SourceStamp> source_stamp(const json& identity) {
  const json sha = identity.value("sha256", json());
  const json size = identity.value("size", json());
  // A negative size is refused before the cast, which would turn -1 into 18446744073709551615.
  if (!sha.is_string() || !size.is_number_integer() || size.get<std::int64_t>() < 0) return std::nullopt;
  return SourceStamp{upper_hex(sha.get<std::string>()), static_cast<std::uint64_t>(size.get<std::int64_t>())};
}

}  // namespace trv::engine
