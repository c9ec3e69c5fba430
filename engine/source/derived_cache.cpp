/*
 * Keeps a prebuilt prev_resolution table in a side SQLite file and hands it to a connection as a
 * TEMP object of the same name. The writing path fills a temporary file attached as trv_prev_out,
 * adds a derived_meta table, commits, detaches and renames it into place. The reading path
 * attaches the file as trv_prev_cache, checks the meta against the database's identity and the
 * table against the meta, then lays a TEMP view over it. A run tries to read, then to build and
 * read back, and at last builds in TEMP; a separate entry does the build ahead of any run. Both
 * paths work on the caller's connection, so its transaction, its attached names and its TEMP
 * prev_resolution are shared state that each step must leave in order.
 */
#include "engine/source/derived_cache.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <system_error>
#include <vector>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "engine/source/db_facts.hpp"
#include "engine/source/db_identity.hpp"
#include "engine/source/derived_views.hpp"
#include "engine/source/prev_resolution.hpp"
#include "engine/base/values.hpp"

namespace trv::engine {

using common::json;
namespace sq = common::sqlite;
namespace fs = std::filesystem;

namespace {

// SQLite stores a table's definition without the TEMP word and without a schema name, so the
// stored text starts with this head wherever the table was made.
constexpr std::string_view kTableHead = "CREATE TABLE prev_resolution (";
constexpr std::string_view kTempHead = "CREATE TEMP TABLE prev_resolution (";

std::string meta_json(const json& v) { return cache_meta_json(v); }

// The definition text our own build gives the table, as SQLite stores it.
const std::string& own_definition() {
  // Built on the first call and kept. A throw leaves the static unset, so the next call tries
  // again.
  static const std::string text = [] {
    const std::string ddl(prev_resolution_create_sql());
    if (ddl.rfind(kTempHead, 0) != 0) throw common::ValueError("unexpected prev_resolution definition");
    return std::string(kTableHead) + ddl.substr(kTempHead.size());
  }();
  return text;
}

json table_info(sq::Connection& conn, const std::string& schema) { return cache_table_info(conn, schema, "prev_resolution"); }

std::int64_t count_rows(sq::Connection& conn, const std::string& relation) {
  // COUNT(*) gives one integer row even for an empty table, so there is a value to take. The
  // relation is spliced in as SQL text and must come from the code, not from data.
  return std::get<std::int64_t>(*sq::query_scalar(conn, "SELECT COUNT(*) FROM " + relation));
}

bool attached_schema(sq::Connection& conn, std::string_view name) {
  for (const auto& row : sq::query_all(conn, "PRAGMA database_list")) {
    if (std::holds_alternative<std::string>(row.at(1)) && std::get<std::string>(row.at(1)) == name) return true;
  }
  return false;
}

void commit_if_open(sq::Connection& conn) {
  // SQLite has no nested BEGIN and will not detach a database that a transaction still holds, so
  // work the caller left open is committed here, not rolled back.
  if (conn.in_transaction()) conn.exec("COMMIT");
}

std::optional<std::int64_t> whole(const std::string& text) {
  // The digits are checked by hand because stoll alone takes a leading space or plus and stops at
  // the first odd character: "12a" would read as 12. Here it gives nullopt, as do a lone "-" and a
  // number too large for 64 bits.
  if (text.empty()) return std::nullopt;
  std::size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  for (std::size_t k = i; k < text.size(); ++k) {
    if (text[k] < '0' || text[k] > '9') return std::nullopt;
  }
  try {
    return std::stoll(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool is_whole(const json& v) { return v.is_number_integer(); }

// The parsed derived_meta rows that take part in verification. The writer also stores source_name
// and created_at, which are not read back.
struct CacheMeta {
  json stats, columns, table_info;
  std::string source_sha256;
  std::int64_t format = 0, version = 0, source_size = 0, n_rows = 0;
};

// The derived_meta rows of an attached (or main) schema; nullopt when they do not read.
std::optional<CacheMeta> read_meta(sq::Connection& conn, const std::string& schema) {
  std::map<std::string, std::string> kv;
  // A file without a derived_meta table makes this throw rather than return nullopt; both callers
  // catch that and treat the file as unusable.
  sq::Statement st = conn.prepare("SELECT k, v FROM " + schema + ".derived_meta");
  while (st.step()) {
    if (st.column_type(0) != SQLITE_TEXT || st.column_type(1) != SQLITE_TEXT) return std::nullopt;
    kv[st.column_text(0)] = st.column_text(1);
  }
  const auto get = [&](const char* k) -> const std::string* {
    const auto it = kv.find(k);
    return it == kv.end() ? nullptr : &it->second;
  };
  CacheMeta m;
  try {
    // Presence of every key is settled first, so the dereferences of get() below cannot meet a
    // null pointer.
    for (const char* k : {"stats", "columns", "table_info", "source_sha256", "format", "version", "source_size", "n_rows"}) {
      if (get(k) == nullptr) return std::nullopt;
    }
    m.stats = common::parse_json(*get("stats"));
    m.columns = common::parse_json(*get("columns"));
    m.table_info = common::parse_json(*get("table_info"));
  } catch (const common::Error&) {
    return std::nullopt;
  }
  // Equal size together with each key being present means exactly the expected set: neither a
  // lacking nor an extra count passes.
  if (!m.stats.is_object() || m.stats.size() != std::size(PREV_STATS_KEYS)) return std::nullopt;
  for (const char* k : PREV_STATS_KEYS) {
    if (!m.stats.contains(k) || !is_whole(m.stats[k])) return std::nullopt;
  }
  if (!m.columns.is_array() || !std::all_of(m.columns.begin(), m.columns.end(), [](const json& c) { return c.is_string(); })) {
    return std::nullopt;
  }
  if (!m.table_info.is_array() ||
      !std::all_of(m.table_info.begin(), m.table_info.end(), [](const json& r) { return r.is_array(); })) {
    return std::nullopt;
  }
  m.source_sha256 = *get("source_sha256");
  const auto format = whole(*get("format")), version = whole(*get("version")), size = whole(*get("source_size")),
             n_rows = whole(*get("n_rows"));
  if (!format || !version || !size || !n_rows) return std::nullopt;
  m.format = *format;
  m.version = *version;
  m.source_size = *size;
  m.n_rows = *n_rows;
  return m;
}

// Step 4 of the read: format, version and source against the identity.
std::optional<std::string> meta_mismatch(const CacheMeta& m, const json& identity) {
  // The first difference names the reason. Format goes first, since the other fields mean what
  // this code expects only under the same format.
  if (m.format != DERIVED_CACHE_FORMAT) return "format";
  if (m.version != DERIVED_CACHE_VERSION) return "version";
  // The writer stores the hash through upper_hex too, so only the identity's side needs converting
  // before the plain comparison.
  if (m.source_sha256 != upper_hex(identity.value("sha256", ""))) return "source";
  if (!identity.contains("size") || !is_whole(identity["size"]) || identity["size"].get<std::int64_t>() != m.source_size) {
    return "source";
  }
  return std::nullopt;
}

// A leftover "<name>.tmp<pid>_<tid>[-journal]" whose writer may still be at work.
bool writer_running(std::string_view rest) {
  // Takes the name after ".tmp" apart: "4321_4330-journal" gives pid 4321 and tid 4330, and what
  // follows the second number is ignored. A name without that shape returns false, which lets the
  // caller delete the file.
  const std::size_t us = rest.find('_');
  if (us == std::string_view::npos || us == 0) return false;
  std::size_t end = us + 1;
  while (end < rest.size() && rest[end] >= '0' && rest[end] <= '9') ++end;
  const std::string_view pid_text = rest.substr(0, us), tid_text = rest.substr(us + 1, end - us - 1);
  if (tid_text.empty() || !std::all_of(pid_text.begin(), pid_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  return common::writer_alive(std::stol(std::string(pid_text)), std::stol(std::string(tid_text)));
}

}  // namespace

std::size_t remove_cache_leftovers(const fs::path& path) {
  std::size_t removed = 0;
  const std::string prefix = path.filename().string() + ".tmp";
  std::vector<fs::path> found;
  std::error_code ec;
  // A folder that is missing or cannot be listed sets ec, so the loop never starts and the result
  // is 0. Names are collected before anything is deleted, so the listing is not changed while it
  // is being walked.
  for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) == 0) found.push_back(it->path());
  }
  std::sort(found.begin(), found.end());
  for (const fs::path& p : found) {
    if (writer_running(p.filename().string().substr(prefix.size()))) continue;
    // A file that is already gone or cannot be removed is not counted, and the loop goes on to the
    // next.
    if (fs::remove(p, ec)) ++removed;
  }
  return removed;
}

namespace {

void remove_leftovers(const fs::path& path) { remove_cache_leftovers(path); }

double seconds_since(std::chrono::steady_clock::time_point start) {
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Rounded to milliseconds: 1.23456 becomes 1235 / 1000 = 1.235.
  return std::round(s * 1000.0) / 1000.0;
}

}  // namespace

std::string cache_meta_json(const json& v) {
  common::WriteOptions o;
  o.item_separator = ", ";
  o.key_separator = ": ";
  return common::write_json(v, o);
}

json cache_table_info(sq::Connection& conn, std::string_view schema, std::string_view table) {
  json out = json::array();
  sq::Statement st = conn.prepare("PRAGMA " + sq::quote_identifier(schema) + ".table_info(" +
                                  sq::quote_identifier(table) + ")");
  while (st.step()) {
    json row = json::array();
    // The six columns are cid, name, type, notnull, dflt_value and pk; callers take the name from
    // index 1.
    for (int i = 0; i < 6; ++i) row.push_back(value_json(st.column_value(i)));
    out.push_back(std::move(row));
  }
  return out;
}

fs::path derived_cache_path(const fs::path& master_path, const fs::path& derived_dir) {
  return derived_dir / (path_key(master_path) + "_" + master_path.filename().string() + DERIVED_CACHE_SUFFIX);
}

std::pair<std::optional<json>, std::optional<std::string>> read_prev_cache(sq::Connection& conn, const fs::path& path,
                                                                           const json& identity) {
  // From here on `reason` steers the method: each stage runs only while it is unset, so the first
  // failure is the one reported, and one block at the end undoes whatever was set up.
  std::error_code ec;
  if (!fs::exists(path, ec)) return {std::nullopt, "missing"};
  bool attached = false;
  std::optional<std::string> reason;
  json counts;
  const auto kind_of = [](const std::exception& e) {
    const auto* ours = dynamic_cast<const common::Error*>(&e);
    return std::string(ours != nullptr ? ours->kind() : "Error");
  };
  try {
    // A connection that read a cache file before lets go of it first.
    drop_prev_resolution(conn);
    // The view is dropped before this, as it reads from the attached file; the name must be free
    // for the ATTACH that follows.
    if (attached_schema(conn, "trv_prev_cache")) conn.exec("DETACH DATABASE trv_prev_cache");
    // Opening the file as unchanging fits the writer, which never edits a finished file but
    // renames a new one over it; a connection still attached to the old file goes on reading the
    // old content.
    conn.prepare("ATTACH DATABASE ? AS trv_prev_cache")
        .bind(1, sq::file_uri(path, sq::OpenMode::ReadOnlyImmutable))
        .run();
    attached = true;
    // Read through SQLite's page cache, as the race database is: pages of a
    // file laid out as it was built, mapped, bring their neighbours into the
    // resident memory (measured: 50 MB more on the ten years, no faster).
    conn.exec("PRAGMA trv_prev_cache.mmap_size = 0");
  } catch (const common::Error&) {
    reason = "unreadable";
  }
  std::optional<CacheMeta> meta;
  if (!reason) {
    try {
      meta = read_meta(conn, "trv_prev_cache");
    } catch (const common::Error&) {
      meta.reset();
    }
    if (!meta) reason = "unreadable";
  }
  try {
    // With no reason set, meta is known to hold a value.
    if (!reason) reason = meta_mismatch(*meta, identity);
    if (!reason) {
      // Only a definition equal to our own build's is accepted: the cached
      // text is outside input and is never executed as it stands.
      const auto defs = sq::query_all(
          conn, "SELECT sql FROM trv_prev_cache.sqlite_master WHERE type = 'table' AND name = 'prev_resolution'");
      if (defs.size() != 1 || !std::holds_alternative<std::string>(defs[0][0]) ||
          std::get<std::string>(defs[0][0]) != own_definition()) {
        reason = "ddl";
      }
    }
    if (!reason) {
      json names = json::array();
      for (const json& row : table_info(conn, "trv_prev_cache")) names.push_back(row[1]);
      // The names must equal the stored list and also end with PREV_AGG_COLUMNS in order. With 10
      // names and 4 such columns, i = 0 looks at names[6]. The size test comes first because the
      // unsigned subtraction would wrap on a shorter list.
      bool ok = names == meta->columns && names.size() >= PREV_AGG_COLUMNS.size();
      for (std::size_t i = 0; ok && i < PREV_AGG_COLUMNS.size(); ++i) {
        ok = names[names.size() - PREV_AGG_COLUMNS.size() + i] == json(std::string(PREV_AGG_COLUMNS[i]));
      }
      if (!ok) reason = "columns";
    }
    if (!reason) {
      const std::int64_t n = count_rows(conn, "trv_prev_cache.prev_resolution");
      // The rows really there must match both the count taken at writing and the build's own
      // total, so a table that lost rows is refused although its meta reads well.
      if (meta->n_rows != n || meta->stats["total"].get<std::int64_t>() != n) reason = "rows";
    }
  } catch (const common::Error&) {
    reason = "unreadable";
  }
  if (!reason) {
    try {
      // The run reads the verified file in place through a TEMP view of the
      // same name and columns: its rows, in key order, are those the build
      // wrote, and no copy of the table is made.
      drop_prev_resolution(conn);
      if (table_info(conn, "trv_prev_cache") != meta->table_info) {
        reason = "ddl";
      } else {
        // It has to be a TEMP view: SQLite lets only those refer to tables of another attached
        // database. The file must stay attached as long as the view is in use.
        conn.exec("CREATE TEMP VIEW prev_resolution AS SELECT * FROM trv_prev_cache.prev_resolution");
      }
    } catch (const std::exception& e) {
      reason = "copy:" + kind_of(e);
    }
  }
  if (reason) {
    // The order matters: the view goes first, then the open transaction ends, then the file can be
    // detached. Each step has its own try so that one failure does not keep the next from running,
    // and the caller gets the name prev_resolution free for a build.
    try {
      drop_prev_resolution(conn);
    } catch (const common::Error&) {
    }
    try {
      commit_if_open(conn);
    } catch (const common::Error&) {
    }
    if (attached) {
      try {
        conn.exec("DETACH DATABASE trv_prev_cache");
      } catch (const common::Error&) {
      }
    }
    return {std::nullopt, reason};
  }
  json out = json::object();
  for (const char* k : PREV_STATS_KEYS) out[k] = meta->stats[k];
  return {out, std::nullopt};
}

namespace {

using IdentityFn = std::function<const json&()>;

// Writes a cache file through a temporary one attached as trv_prev_out:
// `fill` makes and fills trv_prev_out.prev_resolution and gives its
// counts, then the meta table follows (the identity is asked for only
// then) and one replace puts the file in place.
std::pair<bool, std::optional<std::string>> write_cache_file(sq::Connection& conn, const fs::path& path,
                                                             const IdentityFn& identity,
                                                             const std::function<json()>& fill) {
  // The process and thread ids keep concurrent writers off each other's file, and writer_running
  // reads them back from the name. Being in the same folder as the target lets the rename replace
  // it in one step.
  const fs::path temp = path.string() + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(::gettid());
  std::error_code ec;
  remove_leftovers(path);
  try {
    commit_if_open(conn);
  } catch (const common::Error& e) {
    return {false, std::string("write_failed:") + e.kind()};
  }
  bool attached = false;
  const auto cleanup = [&] {
    try {
      // Rollback comes before the detach, which an open transaction would block, and the files are
      // deleted only once the connection has let go of them.
      if (conn.in_transaction()) conn.exec("ROLLBACK");
    } catch (const common::Error&) {
    }
    if (attached) {
      try {
        conn.exec("DETACH DATABASE trv_prev_out");
      } catch (const common::Error&) {
      }
    }
    fs::remove(temp, ec);
    fs::remove(temp.string() + "-journal", ec);
  };
  try {
    fs::create_directories(path.parent_path(), ec);
    if (ec) throw common::FileSystemError("cannot create folder " + path.parent_path().string() + ": " + ec.message());
    // A file left by an earlier attempt of this same thread names a writer that is still alive, so
    // the sweep above passes over it; it is removed here to start from an empty database.
    fs::remove(temp, ec);
    fs::remove(temp.string() + "-journal", ec);
    conn.prepare("ATTACH DATABASE ? AS trv_prev_out").bind(1, sq::file_uri(temp, sq::OpenMode::ReadWriteCreate)).run();
    attached = true;
    // Table and meta are written in one transaction. `fill` must not end it, or the COMMIT below
    // fails and the file is discarded.
    conn.exec("BEGIN");
    const json stats = fill();
    const json info = table_info(conn, "trv_prev_out");
    const std::int64_t n = count_rows(conn, "trv_prev_out.prev_resolution");
    json columns = json::array();
    for (const json& row : info) columns.push_back(row[1]);
    json sorted_stats = json::object();
    // A lacking count throws here and ends as a failed write; an extra one is left out, as
    // read_meta accepts exactly these keys.
    for (const char* k : PREV_STATS_KEYS) sorted_stats[k] = stats.at(k);
    // This may wait for a hash still being computed. If it throws, the filled table is rolled back
    // and thrown away with the temporary file.
    const json& id = identity();
    const std::string sha = upper_hex(id.at("sha256").get<std::string>());
    conn.exec("CREATE TABLE trv_prev_out.derived_meta (k TEXT PRIMARY KEY, v TEXT)");
    sq::Statement ins = conn.prepare("INSERT INTO trv_prev_out.derived_meta (k, v) VALUES (?, ?)");
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"format", std::to_string(DERIVED_CACHE_FORMAT)},
        {"version", std::to_string(DERIVED_CACHE_VERSION)},
        {"source_name", id.value("name", "")},
        {"source_sha256", sha},
        {"source_size", std::to_string(id.at("size").get<std::int64_t>())},
        {"stats", meta_json(sorted_stats)},
        {"columns", meta_json(columns)},
        {"table_info", meta_json(info)},
        {"n_rows", std::to_string(n)},
        {"created_at", utc_stamp_now()}};
    for (const auto& [k, v] : rows) {
      ins.bind_all(k, v);
      ins.run();
      // SQLite accepts new bindings only on a statement that has been reset.
      ins.reset();
    }
    // Commit and detach finish the file before it gets its final name, so a reader finds the old
    // file or a complete new one. If the rename fails, `attached` is already false and cleanup
    // only deletes the temporary file.
    conn.exec("COMMIT");
    conn.exec("DETACH DATABASE trv_prev_out");
    attached = false;
    fs::rename(temp, path, ec);
    if (ec) throw common::FileSystemError("cannot replace " + path.string() + ": " + ec.message());
    return {true, std::nullopt};
  } catch (const std::exception& e) {
    cleanup();
    const auto* ours = dynamic_cast<const common::Error*>(&e);
    return {false, std::string("write_failed:") + (ours != nullptr ? ours->kind() : "Error")};
  }
}

// The full pass straight into a new cache file (no TEMP table to copy
// from); (stats, null) or (null, the reason it was not written).
std::pair<json, std::optional<std::string>> build_prev_cache(sq::Connection& conn, const fs::path& path,
                                                             const IdentityFn& identity) {
  json stats;
  // write_cache_file reports only success or a reason, so the lambda also leaves the counts in the
  // outer `stats`. They are handed on only when the file was really put in place.
  const auto [written, why] = write_cache_file(conn, path, identity, [&] {
    stats = build_prev_resolution_in(conn, "trv_prev_out").to_json();
    return stats;
  });
  if (!written) return {nullptr, why};
  return {stats, std::nullopt};
}

}  // namespace

std::pair<bool, std::optional<std::string>> write_prev_cache(sq::Connection& conn, const fs::path& path,
                                                             const json& identity, const json& stats) {
  return write_cache_file(conn, path, [&]() -> const json& { return identity; }, [&] {
    // Only a real TEMP table will do. After a successful read_prev_cache the name belongs to a
    // view, this query finds nothing, and the result is a failed write.
    const auto defs =
        sq::query_all(conn, "SELECT sql FROM sqlite_temp_master WHERE type = 'table' AND name = 'prev_resolution'");
    if (defs.size() != 1 || !std::holds_alternative<std::string>(defs[0][0]) ||
        std::get<std::string>(defs[0][0]).rfind(kTableHead, 0) != 0) {
      throw common::ValueError("TEMP prev_resolution has no usable definition");
    }
    const std::string def = std::get<std::string>(defs[0][0]);
    // Only the head is exchanged, so the columns and constraints stay word for word. SQLite drops
    // the schema name again when it stores the text, which is what lets it equal own_definition()
    // on reading.
    conn.exec("CREATE TABLE trv_prev_out.prev_resolution (" + def.substr(kTableHead.size()));
    // Stored as built (records, rowids and index entries copied as they are).
    conn.exec("INSERT INTO trv_prev_out.prev_resolution SELECT * FROM temp.prev_resolution");
    return stats;
  });
}

std::pair<json, std::string> prepare_prev_resolution(sq::Connection& conn, const fs::path& master_path,
                                                     const IdentityFn& master_identity, const fs::path& derived_dir) {
  const fs::path path = derived_cache_path(master_path, derived_dir);
  std::error_code ec;
  if (fs::exists(path, ec)) {
    auto [counts, reason] = read_prev_cache(conn, path, master_identity());
    // An unusable file is no error: its reason is dropped and the table is built anew over the
    // same path.
    if (counts) return {*counts, "cache"};
  }
  // Built into the file, which is then read as any cache file is; a file
  // that could not be written or read back leaves the table to TEMP.
  auto [stats, why] = build_prev_cache(conn, path, master_identity);
  if (!why) {
    // The build's own counts are returned; the read serves to verify the new file and to set up
    // the view. If it fails, its exact reason is replaced by the one word "unreadable".
    if (auto [counts, reason] = read_prev_cache(conn, path, master_identity()); counts) return {stats, "built+written"};
    why = "unreadable";
  }
  // The last resort needs no file at all. The reason travels in the source word, as in
  // "built(write_failed:Error)".
  return {build_prev_resolution(conn).to_json(), "built(" + *why + ")"};
}

json prepare_derived_cache(const fs::path& master_path, const fs::path& derived_dir, const fs::path& identity_dir,
                           const std::function<bool()>& stop) {
  const auto start = std::chrono::steady_clock::now();
  // The returns pass through here, so that each result carries the elapsed time.
  const auto finish = [&](json r) {
    r["sec"] = seconds_since(start);
    return r;
  };
  const auto stopped = [&] { return stop && stop(); };
  std::error_code ec;
  if (!fs::exists(master_path, ec)) return finish({{"ok", false}, {"skipped", "no_db"}});
  const fs::path wal = master_path.string() + "-wal";
  // A write-ahead log with content holds changes not yet in the main file. The snapshot is opened
  // as immutable, which ignores the log, so a build now would miss them. An empty log is no
  // obstacle.
  if (fs::exists(wal, ec) && fs::file_size(wal, ec) > 0 && !ec) return finish({{"ok", false}, {"skipped", "wal_pending"}});
  // `stop` is polled only between stages; a pass that has begun runs to its end.
  if (stopped()) return finish({{"ok", false}, {"reason", "stopped"}});
  try {
    // The hash runs beside the checks and the build; only the writes need it.
    BackgroundIdentity hash([&](const HashProgress& progress) {
      if (auto archive = open_archive_ro(master_path)) {
        return chain_identity(master_path, *archive, progress, false, identity_dir);
      }
      return cached_file_identity(master_path, progress, false, identity_dir);
    });
    const fs::path cache = derived_cache_path(master_path, derived_dir);
    if (fs::exists(cache, ec)) {
      try {
        sq::Connection c(cache, sq::OpenMode::ReadOnly);
        const auto meta = read_meta(c, "main");
        // A file made from a database of another size is stale without the hash.
        const auto size = fs::file_size(master_path, ec);
        // The tests run from cheap to dear: hash.get(), which may have to wait, is reached only
        // when the meta reads and the sizes agree. Only the meta is judged here; definition,
        // columns and rows are verified by read_prev_cache when a run uses the file.
        if (meta && !ec && static_cast<std::uintmax_t>(meta->source_size) == size && !meta_mismatch(*meta, hash.get())) {
          return finish({{"ok", true}, {"skipped", "fresh"}});
        }
      } catch (const common::Error&) {
      }
    }
    if (stopped()) return finish({{"ok", false}, {"reason", "stopped"}});
    sq::Connection conn = open_snapshot_ro(master_path);
    // Must precede the validation, whose checks read the races_v view made here.
    create_condition_views(conn);
    // The verdict is kept for the first run over this database.
    const fs::path facts_file = db_facts_path(master_path, derived_dir);
    // With no facts file there is no kept verdict to look up, so while the hash is still running
    // the checks are done at once instead of waiting for it. Otherwise DbFacts is asked, which
    // needs the hash.
    const bool validated_early = !hash.ready() && !fs::exists(facts_file, ec);
    if (validated_early) {
      validate_derivations(conn);
    } else {
      DbFacts(master_path, hash.get(), derived_dir).validate_derivations(conn);
    }
    if (stopped()) return finish({{"ok", false}, {"reason", "stopped"}});
    auto [stats, why] = build_prev_cache(conn, cache, [&]() -> const json& { return hash.get(); });
    // A data fault of the pass is raised again by the TEMP build; a write fault is not.
    if (why) build_prev_resolution(conn);
    // Reached only if the validation and the build raised nothing, so a failed check never leaves
    // a kept verdict. By now the hash is needed and is waited for.
    if (validated_early) DbFacts(master_path, hash.get(), derived_dir).keep_validated();
    conn.close();
    // A pass that worked but could not be stored gives ok false with built true and the write's
    // reason; a stored one gives ok true and a null reason.
    return finish({{"ok", !why}, {"built", true}, {"reason", why ? json(*why) : json(nullptr)}});
  } catch (const common::Error& e) {
    return finish({{"ok", false}, {"reason", std::string("error:") + e.kind()}});
  }
}

}  // namespace trv::engine
