#pragma once
// The identity of a database file (name, SHA-256, size, ingest date) with its
// sidecar cache, the hash chain of an append-only archive, and the small
// database helpers of the runner (read-only opens).
//
// Caches never change a result: a sidecar is trusted only when the file's
// size, modification time and SQLite change counter are those it recorded,
// and every failure to read or write one costs time only.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/json.hpp"
#include "common/sqlite.hpp"

namespace trv::engine {

inline constexpr std::int64_t IDENTITY_CHUNK_BYTES = 8388608;
inline constexpr const char* IDENTITY_SIDECAR_SUFFIX = ".identity.json";

// (done_bytes, total_bytes), after each hashed chunk.
using HashProgress = std::function<void(std::int64_t, std::int64_t)>;

// {name, sha256 (upper-case hex), size} by hashing the whole file in chunks.
// Throws FileSystemError when the file cannot be read.
common::json file_identity(const std::filesystem::path& path, const HashProgress& progress = {});

// The SQLite file change counter (bytes 24..27 of the header, big-endian);
// nullopt when the file cannot be read or is shorter than 28 bytes.
std::optional<std::int64_t> sqlite_change_counter(const std::filesystem::path& path);

struct StatTriplet {
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::optional<std::int64_t> change_counter;
  friend bool operator==(const StatTriplet&, const StatTriplet&) = default;
};
// Throws FileSystemError when the file cannot be looked at.
StatTriplet stat_triplet(const std::filesystem::path& path);
// True when the record holds the triplet's three values (type-strict).
bool triplet_matches(const common::json& record, const StatTriplet& triplet);

// "<path key>_<file name>.identity.json" in the folder; the path key is the
// first 16 hex digits of the SHA-1 of the resolved absolute path. nullopt
// without a folder; creates nothing.
std::optional<std::filesystem::path> identity_sidecar_path(const std::filesystem::path& path,
                                                           const std::optional<std::filesystem::path>& cache_dir);
// The sidecar's object; nullopt without a folder or a readable JSON object.
std::optional<common::json> read_identity_sidecar(const std::filesystem::path& path,
                                                  const std::optional<std::filesystem::path>& cache_dir);
// Adds verified_at and writes the sidecar through a temporary file; does
// nothing without a folder and swallows file-system failures.
void write_identity_sidecar(const std::filesystem::path& path, common::json record,
                            const std::optional<std::filesystem::path>& cache_dir);

// The identity of an ordinary database, from a trusted sidecar or hashed.
common::json cached_file_identity(const std::filesystem::path& path, const HashProgress& progress, bool verify,
                                  const std::optional<std::filesystem::path>& cache_dir);

// An open_ro connection when the file is an archive database (it holds
// fetch_log and raw_records), else nullopt (also when it cannot be opened).
std::optional<common::sqlite::Connection> open_archive_ro(const std::filesystem::path& path);

// The identity of an archive database: the head of a hash chain folded over
// its fetches, continued from the sidecar when the archive only grew.
common::json chain_identity(const std::filesystem::path& path, common::sqlite::Connection& conn,
                            const HashProgress& progress, bool verify,
                            const std::optional<std::filesystem::path>& cache_dir);

// Serialisation of one chain field: a tag byte (N null, B bytes, I integer,
// F real, T text), a 4-byte big-endian length (FF FF FF FF for null) and the
// body (decimal digits, shortest round-trip text, UTF-8).
void put_chain_field(std::string& out, const common::sqlite::Value& v);
// The head after folding the fetches with after_id < id <= upto_id, in id order.
std::string fold_chain(common::sqlite::Connection& conn, std::string head, std::int64_t after_id,
                       std::int64_t upto_id);

// db_meta's created_at, else the largest fetch_log.fetched_at_utc, else
// null. Failures are not caught.
common::json ingest_date_of(const std::filesystem::path& path);

// {name, sha256, size, ingested_at} of any database.
common::json db_identity(const std::filesystem::path& path, const HashProgress& progress, bool verify,
                         const std::optional<std::filesystem::path>& cache_dir);

// An identity made on a thread of its own, beside work that needs it only
// later: `make` gets the progress to report to (which ends the hash early,
// by throwing, once the object is going away). Destruction waits for the
// thread.
class BackgroundIdentity {
 public:
  using Make = std::function<common::json(const HashProgress&)>;
  explicit BackgroundIdentity(Make make);
  ~BackgroundIdentity();
  BackgroundIdentity(const BackgroundIdentity&) = delete;
  BackgroundIdentity& operator=(const BackgroundIdentity&) = delete;

  bool ready() const;
  // Waits for the identity and gives it, or rethrows what ended its making;
  // while it waits, `waiting` gets the bytes hashed so far about five
  // times a second (on the caller's thread).
  const common::json& get(const HashProgress& waiting = {});
  // The seconds the making took (0 until ready).
  double seconds() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  common::json identity_;
  std::exception_ptr error_;
  double seconds_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> done_bytes_{0}, total_bytes_{0};
  std::thread thread_;
};

// Lower-case hex SHA-256 of a file's bytes.
std::string sha256_of(const std::filesystem::path& path);

// Read-only and immutable connection on the resolved absolute path, for a
// file with no write under way (see require_settled): it needs no "-shm" file
// beside the database, so a read-only folder or mount serves too.
common::sqlite::Connection open_ro(const std::filesystem::path& path);

// Shared by the cache writers: the UTC time of writing ("...+00:00") and
// the path key of a database.
std::string utc_stamp_now();
std::string path_key(const std::filesystem::path& path);

// What a derived file records of the database it was made from: the
// identity's hash in upper case and its size; nullopt when either is
// missing or not of its kind.
struct SourceStamp {
  std::string sha256;
  std::uint64_t size = 0;
};
std::optional<SourceStamp> source_stamp(const common::json& identity);
// A hash as the identities write it (upper case).
std::string upper_hex(std::string hex);

}  // namespace trv::engine
