/*
 * Packs each race's rows, one group per statement, into a single file and serves them back from a
 * read-only memory map. prepare_row_cache drives this: it tries open, and when nothing verifies it
 * collects the race ids, has write pack them through the source, removes files of other keys and
 * opens the new file. open checks the header and every offset once, which is why find can search
 * the index without range checks of its own. The ids must stay in ascending byte order, since both
 * that check and the binary search depend on it.
 */
#include "engine/source/row_cache.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/hash.hpp"
#include "engine/source/db_identity.hpp"
#include "engine/source/entry_source.hpp"

namespace trv::engine {

namespace fs = std::filesystem;
using common::json;

namespace {

// The file: the race ids one after another, the packed rows, the index (per
// race its id's place, then per group its rows' place and count) and last
// the header, so that the file is written front to back in one pass. Every
// number little-endian as the machine stores it; the file is read only by
// the machine that wrote it.
constexpr char kMagic[8] = {'T', 'R', 'V', 'R', 'O', 'W', 'S', '\0'};

// Written and read back as raw bytes, so a change to the members, their order or their widths
// changes the file layout and needs a new ROW_CACHE_FORMAT. The two digests are 64 hex characters
// without a terminator.
struct Header {
  char magic[8];
  std::uint32_t format;
  std::uint32_t groups;
  std::uint64_t source_size;
  char source_sha256[64];
  char key_sha256[64];
  std::uint64_t n_races;
  std::uint64_t index_offset;
  std::uint64_t file_size;
};

struct IdRef {
  std::uint64_t offset;
  std::uint32_t length;
  std::uint32_t unused;
};

struct GroupRef {
  std::uint64_t offset;
  std::uint32_t bytes;
  std::uint32_t rows;
};

// An index entry is one id reference followed by one reference per group, all of fixed size, so
// race i starts at i times this size. With 16-byte references and 3 groups an entry takes 64
// bytes.
std::size_t entry_size(std::uint32_t groups) { return sizeof(IdRef) + groups * sizeof(GroupRef); }

template <class T>
T read_at(const char* p) {
  // Copied rather than cast, because ids and rows of any length come before the index and the
  // header, which may therefore start at an unaligned address.
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The identity's hash and size; nullopt when it has none of the header's width.
std::optional<SourceStamp> source_of(const json& identity) {
  auto stamp = source_stamp(identity);
  // header_of copies exactly 64 characters of the hash, so a shorter one must not get past here.
  if (!stamp || stamp->sha256.size() != 64) return std::nullopt;
  return stamp;
}

// Fills only what is known before any row is packed; n_races, index_offset and file_size stay zero
// until write sets them. open compares the filled fields with the file's and checks the other
// three against the file's real size.
Header header_of(const SourceStamp& source, std::string_view key, std::uint32_t groups) {
  Header h{};
  std::memcpy(h.magic, kMagic, sizeof kMagic);
  h.format = ROW_CACHE_FORMAT;
  h.groups = groups;
  h.source_size = source.size;
  std::memcpy(h.source_sha256, source.sha256.data(), 64);
  const std::string k = common::sha256_hex(key);
  std::memcpy(h.key_sha256, k.data(), 64);
  return h;
}

}  // namespace

namespace {

std::string row_cache_stem(const fs::path& master_path) {
  return path_key(master_path) + "_" + master_path.filename().string() + ".";
}

// One packed file per database: a file of another key (another rule's
// columns) goes when a new one is written, so the folder does not grow with
// every edited rule. A run that still maps one keeps its pages.
void remove_other_row_caches(const fs::path& kept, const std::string& stem) {
  const std::string name = kept.filename().string();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(kept.parent_path(), ec)) {
    const std::string other = e.path().filename().string();
    // The digest part is always 16 characters, so files of one database differ only there and have
    // names of equal length. A longer or shorter name that merely shares the stem is left alone.
    if (other != name && other.size() == name.size() && other.starts_with(stem) && other.ends_with(ROW_CACHE_SUFFIX)) {
      fs::remove(e.path(), ec);
    }
  }
}

}  // namespace

fs::path row_cache_path(const fs::path& master_path, const fs::path& derived_dir, std::string_view key) {
  return derived_dir / (row_cache_stem(master_path) + common::sha256_hex(key).substr(0, 16) + ROW_CACHE_SUFFIX);
}

std::optional<RowCache> RowCache::open(const fs::path& path, const json& identity, std::string_view key,
                                       std::uint32_t groups) {
  const auto source = source_of(identity);
  if (!source) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // The size test also keeps the subtraction that finds the header, at the very end of the file,
  // from wrapping.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) < sizeof(Header)) {
    ::close(fd);
    return std::nullopt;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return std::nullopt;
  // From here `out` owns the mapping, so every refusal below unmaps it through the destructor.
  RowCache out;
  out.base_ = static_cast<const char*>(map);
  out.size_ = size;
  const std::size_t body = size - sizeof(Header);
  const Header h = read_at<Header>(out.base_ + body);
  const Header want = header_of(*source, key, groups);
  // The race count is bounded by division because a damaged count times the entry size could
  // overflow. With 3 groups and 128 bytes between index and header, at most 128 / 64 = 2 races
  // pass.
  if (std::memcmp(h.magic, want.magic, sizeof h.magic) != 0 || h.format != want.format || h.groups != groups ||
      h.source_size != want.source_size || std::memcmp(h.source_sha256, want.source_sha256, 64) != 0 ||
      std::memcmp(h.key_sha256, want.key_sha256, 64) != 0 || h.file_size != size || h.index_offset > body ||
      h.n_races > (body - h.index_offset) / entry_size(groups)) {
    return std::nullopt;
  }
  out.n_races_ = static_cast<std::size_t>(h.n_races);
  out.groups_ = groups;
  out.index_ = out.base_ + h.index_offset;
  // Every place inside the file and the ids ascending: a lookup trusts them.
  std::string_view last;
  for (std::size_t i = 0; i < out.n_races_; ++i) {
    const char* e = out.index_ + i * entry_size(groups);
    const auto id = read_at<IdRef>(e);
    // The offset is tested first so that size - offset cannot wrap; adding offset and length
    // instead could overflow.
    if (id.offset > size || id.length > size - id.offset) return std::nullopt;
    const std::string_view rid(out.base_ + id.offset, id.length);
    if (i > 0 && !(last < rid)) return std::nullopt;
    last = rid;
    for (std::uint32_t g = 0; g < groups; ++g) {
      const auto ref = read_at<GroupRef>(e + sizeof(IdRef) + g * sizeof(GroupRef));
      if (ref.offset > size || ref.bytes > size - ref.offset) return std::nullopt;
    }
  }
  return out;
}

void RowCache::write(const fs::path& path, const json& identity, std::string_view key, std::uint32_t groups,
                     const std::vector<std::string>& race_ids, const Packer& pack) {
  const auto source = source_of(identity);
  if (!source) throw common::ValueError("row cache: the database identity has no hash and size");
  Header h = header_of(*source, key, groups);
  h.n_races = race_ids.size();
  const std::size_t step = entry_size(groups);
  // The index is filled in memory while ids and rows stream out, since an entry is complete only
  // once its last group has been placed.
  std::string index(race_ids.size() * step, '\0');
  fs::create_directories(path.parent_path());
  // Only a file that did not verify is replaced; a run that maps it keeps its pages.
  std::error_code ec;
  fs::remove(path, ec);
  common::write_new_file_streamed(path, [&](const common::ByteSink& sink) {
    // The rows go out in large writes, never as one string of the whole file.
    std::string out;
    // Counts every byte put so far, including those still waiting in `out`, so it is the file
    // offset of the next byte. Each reference must take it before its own put.
    std::uint64_t at = 0;
    const auto put = [&](std::string_view bytes) {
      out += bytes;
      at += bytes.size();
      if (out.size() >= (std::size_t{1} << 20)) {
        sink(out);
        out.clear();
      }
    };
    for (std::size_t i = 0; i < race_ids.size(); ++i) {
      const IdRef id{at, static_cast<std::uint32_t>(race_ids[i].size()), 0};
      std::memcpy(index.data() + i * step, &id, sizeof id);
      put(race_ids[i]);
    }
    std::string rows;
    for (std::size_t i = 0; i < race_ids.size(); ++i) {
      for (std::uint32_t g = 0; g < groups; ++g) {
        rows.clear();
        // `rows` is emptied before each call because the packer appends. A group without rows
        // still gets a reference, with zero bytes and count zero.
        const std::uint32_t n = pack(race_ids[i], g, rows);
        if (rows.size() > UINT32_MAX) throw common::ValueError("row cache: a race's rows beyond 4 GiB");
        const GroupRef ref{at, static_cast<std::uint32_t>(rows.size()), n};
        std::memcpy(index.data() + i * step + sizeof(IdRef) + g * sizeof(GroupRef), &ref, sizeof ref);
        put(rows);
      }
    }
    h.index_offset = at;
    put(index);
    // The header counts itself: `at` is still the offset where it begins, so its size is added
    // before it is put.
    h.file_size = at + sizeof h;
    put(std::string_view(reinterpret_cast<const char*>(&h), sizeof h));
    sink(out);
  });
}

RowCache::RowCache(RowCache&& other) noexcept { *this = std::move(other); }

// Releases its own mapping before taking the other's. The source is left with no base and zero
// races, so its destructor unmaps nothing and its find gives nullopt.
RowCache& RowCache::operator=(RowCache&& other) noexcept {
  if (this != &other) {
    if (base_ != nullptr) ::munmap(const_cast<char*>(base_), size_);
    base_ = std::exchange(other.base_, nullptr);
    size_ = std::exchange(other.size_, 0);
    n_races_ = std::exchange(other.n_races_, 0);
    groups_ = other.groups_;
    index_ = std::exchange(other.index_, nullptr);
  }
  return *this;
}

RowCache::~RowCache() {
  if (base_ != nullptr) ::munmap(const_cast<char*>(base_), size_);
}

// A race that is present but has no rows gives a group with count zero, not nullopt. The bytes
// point into the mapping and are valid only while it is held by this cache or one it was moved to.
std::optional<PackedGroup> RowCache::find(std::string_view race_id, std::uint32_t group) const {
  if (group >= groups_) return std::nullopt;
  const std::size_t step = entry_size(groups_);
  const auto id_at = [&](std::size_t i) {
    const auto id = read_at<IdRef>(index_ + i * step);
    return std::string_view(base_ + id.offset, id.length);
  };
  // Finds the first id not below `race_id`. Among ids A, C, E a search for D ends at E, and the
  // comparison after the loop turns that into nullopt.
  std::size_t lo = 0, hi = n_races_;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (id_at(mid) < race_id) lo = mid + 1;
    else hi = mid;
  }
  if (lo == n_races_ || id_at(lo) != race_id) return std::nullopt;
  const auto ref = read_at<GroupRef>(index_ + lo * step + sizeof(IdRef) + group * sizeof(GroupRef));
  return PackedGroup{std::string_view(base_ + ref.offset, ref.bytes), ref.rows};
}

std::optional<RowCache> prepare_row_cache(BacktestEntrySource& source, common::sqlite::Connection& conn,
                                          const fs::path& master_path, const json& identity, const fs::path& derived_dir,
                                          std::string& how) {
  const std::string key = source.row_cache_key();
  const fs::path path = row_cache_path(master_path, derived_dir, key);
  constexpr std::uint32_t groups = BacktestEntrySource::kRowGroups;
  if (auto cache = RowCache::open(path, identity, key, groups)) {
    how = "cache";
    return cache;
  }
  std::vector<std::string> ids;
  {
    // The inner block ends this statement before any packing starts.
    auto st = conn.prepare("SELECT race_id FROM races");
    while (st.step()) {
      if (st.column_type(0) == SQLITE_TEXT) ids.push_back(st.column_text(0));
    }
  }
  // Byte order of the strings is what open checks and find searches by. Duplicates must go too, as
  // open refuses two equal neighbouring ids.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  try {
    RowCache::write(path, identity, key, groups, ids,
                    [&](const std::string& rid, std::uint32_t group, std::string& bytes) {
                      return source.pack_rows(rid, group, bytes);
                    });
  } catch (const std::exception&) {
    // A cache never fails a run: whatever the build met, the run's own reads meet again.
    how = "built(write_failed)";
    return std::nullopt;
  }
  how = "built+written";
  remove_other_row_caches(path, row_cache_stem(master_path));
  // The new file passes the same checks as an old one, so the result can be nullopt even though
  // `how` says it was written.
  return RowCache::open(path, identity, key, groups);
}

}  // namespace trv::engine
