#pragma once
// Canonical JSON of the results document, written as a stream: the run
// digest and the document file are fed piece by piece, so that a long run
// never holds its document as one text.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/hash.hpp"
#include "common/json.hpp"

namespace trv::engine {

// Top-level keys left out of the run digest.
inline const std::vector<std::string> DIGEST_EXCLUDED_KEYS = {"confidence"};

// The canonical JSON text (keys sorted by code point, "," and ":" without
// blanks, non-ASCII as is).
std::string canonical_dump(const common::json& value);

// Run digest of a whole value: lower-case hex SHA-256 of the canonical JSON
// of the value without the DIGEST_EXCLUDED_KEYS (a value that is not an
// object is digested whole).
std::string dump_digest(const common::json& result);

// Canonical JSON written into a sink.
class CanonicalStream {
 public:
  explicit CanonicalStream(const common::JsonSink& sink) : sink_(sink) {}
  void raw(std::string_view bytes) { sink_(bytes); }
  void value(const common::json& v);

 private:
  const common::JsonSink& sink_;
};

// One member of an object written by parts, with the writer of its value.
struct StreamMember {
  std::string key;
  std::function<void(CanonicalStream&)> write;
};

// An object of the given members, keys in code-point order (each key once).
void stream_object(std::vector<StreamMember> members, CanonicalStream& out);

// A list of `count` values, each made when it is written.
void stream_list(std::size_t count, const std::function<common::json(std::size_t)>& item, CanonicalStream& out);

// SHA-256 fed many small pieces, which reach the hash in blocks.
class BlockedSha256 {
 public:
  void add(std::string_view bytes);
  std::string hex_digest();  // finishes the digest

 private:
  common::Sha256 sha_;
  std::string block_;
};

// The run digest of a results document: lower-case hex SHA-256 of
// {"header":H,"races":R}, H and R the canonical JSON of its header and its
// races. The runner feeds the bytes of the two members as it writes them, a
// reader of the document the same bytes as it finds them.
class RunDigest {
 public:
  RunDigest();
  // Bytes of the header, or of the races after races().
  void add(std::string_view bytes) { sha_.add(bytes); }
  // The header is whole; the races follow.
  void races();
  std::string finish();

 private:
  BlockedSha256 sha_;
};

// Lower-case hex SHA-256 of what `write` streams.
std::string stream_digest(const std::function<void(CanonicalStream&)>& write);

// Writes what `write` streams to `path`, creating missing parent folders:
// to a temporary file in the same folder, synced, then moved under a name
// that must not exist yet (FileExistsError otherwise). No partial file is
// ever left under `path`.
void stream_write_new(const std::filesystem::path& path, const std::function<void(CanonicalStream&)>& write);

}  // namespace trv::engine
