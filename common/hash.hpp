#pragma once
// Digests and random identifiers.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace trv::common {

std::string sha256_hex(std::string_view bytes);  // lower-case hex
std::string sha1_hex(std::string_view bytes);

// Incremental SHA-256 (for digests fed while writing).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  std::string hex_digest();  // finishes the digest; a later update or digest throws Error
 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Random UUID version 4 from the system's secure random source.
std::string uuid4_hyphenated();  // 8-4-4-4-12 lower-case hex
std::string uuid4_hex();         // 32 lower-case hex digits

}  // namespace trv::common
