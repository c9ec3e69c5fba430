/*
 * Names, checks and writes the cache files derived from a master database. Each file carries its
 * own description in a table of marks, such as its format, the hash and size of its source and the
 * shape of its tables. The verdict functions open a file and compare those marks with the expected
 * values and the real tables, giving nothing for a whole file or a word for the first difference.
 * CacheWrite keeps an unfinished file under a temporary name; its order is attach, fill,
 * write_marks, detach, after which the caller renames the file, or discard when something goes
 * wrong.
 */
#include "bridge/factor_cache.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>

#include "common/files.hpp"
#include "common/hash.hpp"
#include "engine/source/db_identity.hpp"
#include "engine/source/derived_cache.hpp"
#include "engine/source/derived_views.hpp"
#include "screens/popup/factor_sql.hpp"
#include "screens/shared/db_facts.hpp"
#include "screens/shared/workdir.hpp"

namespace trv::bridge {

namespace fs = std::filesystem;
namespace sq = common::sqlite;
namespace factor = screens::factor;
using common::json;

namespace {

constexpr std::string_view PREV_SUFFIX = ".prev_resolution.sqlite";

std::string upper(std::string text) {
  // The unsigned char matters: toupper is undefined for negative values, which a plain char can
  // hold.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

std::string temp_name(const fs::path& cache) {
  // Process and thread number keep two writers of the same cache apart. The name only extends the
  // cache's own path, so the later rename stays within one directory.
  return cache.string() + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(::gettid());
}

// The marks of a cache file's derived_meta; a missing one raises.
class Marks {
 public:
  explicit Marks(sq::Connection& conn) {
    for (const auto& row : sq::query_all(conn, "SELECT k, v FROM " + sq::quote_identifier(factor::META_TABLE))) {
      const auto* k = std::get_if<std::string>(&row.at(0));
      const auto* v = std::get_if<std::string>(&row.at(1));
      // A row whose key or value is not text is passed over, so it counts as missing when asked
      // for.
      if (k && v) marks_[*k] = *v;
    }
  }
  const std::string& operator()(const char* key) const {
    const auto it = marks_.find(key);
    // The verdict functions catch this and call the file unreadable.
    if (it == marks_.end()) throw common::ValueError(std::string("no mark ") + key);
    return it->second;
  }
  // Whether the file was made from the database of this identity.
  bool same_source(const json& identity) const {
    const std::string size = std::to_string(identity.at("size").get<std::int64_t>());
    // Both digests are put in upper case, so the case of the hex digits does not count as a
    // difference.
    return upper((*this)("source_sha256")) == upper(identity.at("sha256").get<std::string>()) &&
           (*this)("source_size") == size;
  }

 private:
  std::map<std::string, std::string> marks_;
};

}  // namespace

fs::path factor_cache_path(const fs::path& master) {
  std::string name = engine::derived_cache_path(master, screens::workdir::cache_derived_dir()).string();
  // Takes off the ending of the engine's own cache name, so that x.prev_resolution.sqlite becomes
  // x plus this cache's suffix. A name with another ending is kept whole and only extended.
  if (name.ends_with(PREV_SUFFIX)) name.resize(name.size() - PREV_SUFFIX.size());
  return name + std::string(FACTOR_CACHE_SUFFIX);
}

// The plain marks come first and the row count, which may have to walk the whole table, comes
// last.
std::optional<std::string> cache_verdict(const fs::path& path, const json& identity) {
  try {
    // Immutable mode takes no locks and expects a file that does not change. This fits a cache
    // that is replaced by a rename and not edited in place.
    sq::Connection conn(path, sq::OpenMode::ReadOnlyImmutable);
    const Marks mark(conn);
    if (mark("format") != std::to_string(FACTOR_CACHE_FORMAT)) return "format";
    if (mark("version") != std::to_string(FACTOR_CACHE_VERSION)) return "version";
    if (mark("k") != std::to_string(factor::K_WEIGHT)) return "k";
    if (!mark.same_source(identity)) return "source";
    const json marked = common::parse_json(mark("columns"));
    std::vector<std::string> actual;
    for (const json& row : engine::cache_table_info(conn, "main", factor::PERF_TABLE)) actual.push_back(row.at(1).get<std::string>());
    // Two tests: the marks must agree with the table in the file, and the table with the columns
    // this code expects, order included.
    if (marked != json(actual) || actual != factor::PERF_COLUMNS) return "columns";
    const std::string& n_rows = mark("n_rows");
    const auto count = sq::query_scalar(conn, "SELECT COUNT(*) FROM " + sq::quote_identifier(factor::PERF_TABLE));
    if (!count || std::to_string(std::get<std::int64_t>(*count)) != n_rows) return "rows";
    return std::nullopt;
  } catch (const std::exception&) {
    return "unreadable";
  }
}

fs::path trn_cache_path(const fs::path& master) {
  std::string name = factor_cache_path(master).string();
  // The resize cannot run below zero, because factor_cache_path ends every name with this suffix.
  name.resize(name.size() - FACTOR_CACHE_SUFFIX.size());
  return name + std::string(FACTOR_TRN_SUFFIX);
}

std::optional<std::string> trn_verdict(const fs::path& path, const json& identity, const engine::TrainingParams& params,
                                       const std::string& template_sha256) {
  try {
    sq::Connection conn(path, sq::OpenMode::ReadOnlyImmutable);
    const Marks mark(conn);
    if (mark("format") != std::to_string(FACTOR_TRN_FORMAT)) return "format";
    if (mark("version") != std::to_string(FACTOR_TRN_VERSION)) return "version";
    if (mark("template_sha256") != template_sha256) return "template";
    if (mark("training_params") != engine::canonical_text(params)) return "training_params";
    if (!mark.same_source(identity)) return "source";
    // A missing table makes its row count fail, so the verdict is unreadable and not columns.
    const TrnShape shape = trn_shape(conn, "main");
    // Marks that do not parse make the file unreadable, not different.
    for (const char* key : {"columns", "table_info", "n_rows"}) (void)common::parse_json(mark(key));
    if (engine::cache_meta_json(shape.columns) != mark("columns") ||
        engine::cache_meta_json(shape.table_info) != mark("table_info")) {
      return "columns";
    }
    if (engine::cache_meta_json(shape.n_rows) != mark("n_rows")) return "rows";
    return std::nullopt;
  } catch (const std::exception&) {
    return "unreadable";
  }
}

std::optional<std::string> trn_template_digest(sq::Connection& conn) {
  std::vector<std::string> names(engine::TRAINING_VIEWS.begin(), engine::TRAINING_VIEWS.end());
  // Sorted so that the digest depends on the views alone and not on the order in which the list
  // names them.
  std::sort(names.begin(), names.end());
  std::string text;
  for (const std::string& name : names) {
    const std::optional<sq::Value> sql =
        sq::query_scalar(conn, "SELECT sql FROM temp.sqlite_master WHERE type = 'view' AND name = ?", {name});
    // One missing view gives no digest at all, since a digest of the rest could pass for a
    // complete one.
    if (!sql || !std::holds_alternative<std::string>(*sql)) return std::nullopt;
    // For views a and b the text is a, its SQL, b, its SQL, each on a new line, so a renamed view
    // changes the digest as much as changed SQL does.
    text += (text.empty() ? "" : "\n") + name + "\n" + std::get<std::string>(*sql);
  }
  return common::sha256_hex(text);
}

// --- What the builds and the query worker share -----------------------------------

fs::path active_master() { return screens::db_facts::active_master_db().path; }

json master_identity(const fs::path& path) {
  const fs::path folder = screens::workdir::cache_identity_dir();
  // With an archive present the identity covers the master and the archive together, otherwise the
  // master file alone.
  if (std::optional<sq::Connection> archive = engine::open_archive_ro(path)) {
    return engine::chain_identity(path, *archive, {}, false, folder);
  }
  return engine::cached_file_identity(path, {}, false, folder);
}

std::string stamp_text(const std::optional<DbStamp>& s) {
  // Size and time stand as plain numbers, as in /d/m.db|4096|17, and a lone dash means that there
  // is no stamp.
  return s ? s->path + "|" + std::to_string(s->size) + "|" + std::to_string(s->mtime_ns) : "-";
}

std::string trn_table(const std::string& source) { return source + "_last"; }

std::size_t remove_cache_leftovers() {
  std::error_code ec;
  const fs::path master = active_master();
  const fs::path cache = factor_cache_path(master);
  // Without the folder there is nothing to remove, and the zero is returned before either cleanup
  // looks into it.
  if (!fs::is_directory(cache.parent_path(), ec)) return 0;
  return engine::remove_cache_leftovers(cache) + engine::remove_cache_leftovers(trn_cache_path(master));
}

sq::Connection builder_connection(const fs::path& master) {
  sq::Connection conn = engine::open_snapshot_ro(master);
  engine::apply_read_pragmas(conn);
  // These two come after the general read settings so that they win. A negative cache_size is in
  // KiB, so this one is 32 MiB; memory mapping is off.
  conn.exec("PRAGMA mmap_size = 0");
  conn.exec("PRAGMA cache_size = -32768");
  return conn;
}

// Reads the file through and drops the bytes, leaving the pages in the system's file cache for the
// queries that follow. False means halted; the end of the file or a failed read just ends the loop
// with true.
bool warm_file(const fs::path& path, const std::function<bool()>& halted) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> piece(FACTOR_WARM_CHUNK_BYTES);
  while (in) {
    if (halted()) return false;
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
  }
  return true;
}

bool has_workout_tables(sq::Connection& conn) {
  for (const std::string_view table : engine::TRAINING_SOURCE_TABLES) {
    // Looks in main only, so a temporary view or table of the same name does not count.
    if (!sq::query_scalar(conn, "SELECT 1 FROM main.sqlite_master WHERE type = 'table' AND name = ?",
                          {std::string(table)})) {
      return false;
    }
  }
  return true;
}

std::vector<std::pair<std::string, std::string>> source_marks(const json& identity) {
  // A missing name becomes an empty text, but a missing digest or size throws, because same_source
  // needs both.
  return {{"source_name", identity.value("name", "")},
          {"source_sha256", upper(identity.at("sha256").get<std::string>())},
          {"source_size", std::to_string(identity.at("size").get<std::int64_t>())}};
}

TrnShape trn_shape(sq::Connection& conn, std::string_view schema) {
  TrnShape out;
  for (const std::string& source : factor::TRN_SOURCES) {
    const json info = engine::cache_table_info(conn, schema, trn_table(source));
    json names = json::array();
    for (const json& row : info) names.push_back(row.at(1));
    out.columns[source] = names;
    out.table_info[source] = info;
    // Keyed by the source's name, although the rows counted are those of the table derived from
    // it.
    out.n_rows[source] = std::get<std::int64_t>(*sq::query_scalar(
        conn, "SELECT COUNT(*) FROM " + sq::quote_identifier(schema) + "." + sq::quote_identifier(trn_table(source))));
  }
  return out;
}

// Only works out names; nothing on disk changes before attach().
CacheWrite::CacheWrite(sq::Connection& conn, std::string_view alias, const fs::path& cache)
    : conn_(conn), schema_(sq::quote_identifier(alias)), temp_(temp_name(cache)) {}

void CacheWrite::attach() {
  fs::create_directories(temp_.parent_path());
  std::error_code ec;
  // A leftover of the same name would be opened by ATTACH with its old tables, and creating them
  // again would fail.
  fs::remove(temp_, ec);
  conn_.prepare("ATTACH DATABASE ? AS " + schema_).bind(1, sq::file_uri(temp_, sq::OpenMode::ReadWriteCreate)).run();
  attached_ = true;
  // No journal and no flushing make the bulk insert fast. The price is that a failed write cannot
  // be rolled back reliably, so the file must be thrown away, as discard() does.
  conn_.exec("PRAGMA " + schema_ + ".journal_mode = OFF");
  conn_.exec("PRAGMA " + schema_ + ".synchronous = OFF");
}

void CacheWrite::write_marks(const std::vector<std::pair<std::string, std::string>>& marks) {
  // Flushing is turned on again so that the commit below forces the file to disk, earlier chunks
  // included, before the caller renames it. SQLite refuses this change inside a transaction, so it
  // comes first.
  conn_.exec("PRAGMA " + schema_ + ".synchronous = FULL");
  const std::string meta = schema_ + "." + sq::quote_identifier(factor::META_TABLE);
  sq::Transaction tx(conn_);
  conn_.exec("CREATE TABLE " + meta + " (k TEXT PRIMARY KEY, v TEXT)");
  sq::Statement put = conn_.prepare("INSERT INTO " + meta + " (k, v) VALUES (?, ?)");
  for (const auto& [k, v] : marks) {
    put.reset();
    put.bind(1, k).bind(2, v);
    put.run();
  }
  tx.commit();
}

void CacheWrite::detach() {
  conn_.exec("DETACH DATABASE " + schema_);
  // Reached only when the DETACH succeeded; after a failure the flag stays set and discard() tries
  // once more.
  attached_ = false;
}

void CacheWrite::discard() noexcept {
  try {
    // Comes before the detach, because SQLite will not detach a database inside an open
    // transaction.
    if (conn_.in_transaction()) conn_.exec("ROLLBACK");
  } catch (const common::Error&) {
  }
  if (attached_) {
    try {
      detach();
    } catch (const common::Error&) {
    }
    attached_ = false;
  }
  std::error_code rm;
  // Works after a successful detach as well, as when the rename failed. A file that is not there
  // is no error.
  fs::remove(temp_, rm);
  fs::remove(temp_.string() + "-journal", rm);
}

}  // namespace trv::bridge
