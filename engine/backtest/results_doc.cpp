/*
 * Writes canonical JSON and takes SHA-256 digests of it, for whole values or for documents put
 * together from parts. The writers know only a CanonicalStream; its sink decides whether the bytes
 * reach a hash or a file, so both can be fed from the same writer. Small pieces are gathered on
 * the way, in front of the hash and in front of the file.
 */
#include "engine/backtest/results_doc.hpp"

#include <algorithm>

#include "common/files.hpp"
#include "common/hash.hpp"

namespace trv::engine {

using common::json;

std::string canonical_dump(const json& value) { return common::canonical_json(value); }

std::string dump_digest(const json& result) {
  if (!result.is_object()) return common::sha256_hex(canonical_dump(result));
  std::vector<StreamMember> members;
  for (const auto& [key, value] : result.items()) {
    if (std::find(DIGEST_EXCLUDED_KEYS.begin(), DIGEST_EXCLUDED_KEYS.end(), key) != DIGEST_EXCLUDED_KEYS.end()) continue;
    // The writers refer into `result`, which is fine because they run before this function
    // returns.
    members.push_back({key, [&v = value](CanonicalStream& out) { out.value(v); }});
  }
  return stream_digest([&](CanonicalStream& out) { stream_object(std::move(members), out); });
}

void CanonicalStream::value(const json& v) { common::write_json_to(v, common::WriteOptions{}, sink_); }

void stream_object(std::vector<StreamMember> members, CanonicalStream& out) {
  // std::string compares bytes as unsigned char: code-point order for UTF-8.
  std::sort(members.begin(), members.end(), [](const StreamMember& a, const StreamMember& b) { return a.key < b.key; });
  out.raw("{");
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out.raw(",");
    out.raw(common::quote_json_string(members[i].key));
    out.raw(":");
    members[i].write(out);
  }
  out.raw("}");
}

void stream_list(std::size_t count, const std::function<json(std::size_t)>& item, CanonicalStream& out) {
  out.raw("[");
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out.raw(",");
    out.value(item(i));
  }
  out.raw("]");
}

// Held bytes go to the hash before the new ones, which keeps their order. With 60000 bytes held
// and 10000 arriving, the 60000 are hashed and the 10000 held; a piece of 65536 or more is never
// copied.
void BlockedSha256::add(std::string_view bytes) {
  constexpr std::size_t kBlock = std::size_t{1} << 16;
  if (block_.size() + bytes.size() > kBlock) {
    sha_.update(block_);
    block_.clear();
    if (bytes.size() >= kBlock) {
      sha_.update(bytes);
      return;
    }
  }
  if (block_.capacity() < kBlock) block_.reserve(kBlock);
  block_.append(bytes);
}

std::string BlockedSha256::hex_digest() {
  sha_.update(block_);
  block_.clear();
  return sha_.hex_digest();
}

// The constructor, races() and finish() supply the fixed text around the two members, so the calls
// must come in that order with the members' bytes between them.
RunDigest::RunDigest() { sha_.add("{\"header\":"); }

void RunDigest::races() { sha_.add(",\"races\":"); }

std::string RunDigest::finish() {
  sha_.add("}");
  return sha_.hex_digest();
}

std::string stream_digest(const std::function<void(CanonicalStream&)>& write) {
  BlockedSha256 sha;
  // Named because CanonicalStream keeps a reference to its sink.
  const common::JsonSink sink = [&](std::string_view bytes) { sha.add(bytes); };
  CanonicalStream out(sink);
  write(out);
  return sha.hex_digest();
}

void stream_write_new(const std::filesystem::path& path, const std::function<void(CanonicalStream&)>& write) {
  // A bare file name has no parent, and there is no folder to create.
  if (const auto parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) throw common::FileSystemError("cannot create folder " + parent.string() + ": " + ec.message());
  }
  common::write_new_file_streamed(path, [&](const common::ByteSink& bytes) {
    // Pieces are gathered to about 1 MiB before each write.
    std::string buffer;
    buffer.reserve(1 << 20);
    const common::JsonSink sink = [&](std::string_view piece) {
      buffer.append(piece);
      if (buffer.size() >= (1 << 20)) {
        bytes(buffer);
        buffer.clear();
      }
    };
    CanonicalStream out(sink);
    write(out);
    // The rest that never filled the buffer.
    if (!buffer.empty()) bytes(buffer);
  });
}

}  // namespace trv::engine
