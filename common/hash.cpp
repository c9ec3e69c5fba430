/*
 * Turns bytes into lower-case hex digests and draws random version 4 UUIDs. The one-shot functions
 * and the incremental Sha256 class go through the same three steps on an OpenSSL context:
 * new_digest, then feed, then finish, which also does the hex conversion. A step that OpenSSL
 * reports as failed is raised as Error, so a caller gets a complete digest or an exception.
 */
#include "common/hash.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include <openssl/evp.h>

#include "common/errors.hpp"

namespace trv::common {
namespace {

// The high half of each byte comes first: 0x4F gives "4f".
std::string to_hex(const unsigned char* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * n, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0F];
  }
  return out;
}

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_MD_CTX, CtxFree>;

CtxPtr new_digest(const EVP_MD* md) {
  CtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) throw Error("digest initialisation failed");
  return ctx;
}

void feed(EVP_MD_CTX* ctx, std::string_view bytes) {
  if (EVP_DigestUpdate(ctx, bytes.data(), bytes.size()) != 1) throw Error("digest update failed");
}

std::string finish(EVP_MD_CTX* ctx) {
  // The buffer fits the largest digest OpenSSL knows; len then says how much was filled, 32 bytes
  // for SHA-256, hence 64 hex digits.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, out, &len) != 1) throw Error("digest finalisation failed");
  return to_hex(out, len);
}

std::string digest_hex(const EVP_MD* md, std::string_view bytes) {
  CtxPtr ctx = new_digest(md);
  feed(ctx.get(), bytes);
  return finish(ctx.get());
}

void secure_random(unsigned char* out, std::size_t n) {
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on from what it already has.
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw Error(std::string("getrandom failed: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(r);
  }
}

}  // namespace

std::string sha256_hex(std::string_view bytes) { return digest_hex(EVP_sha256(), bytes); }

std::string sha1_hex(std::string_view bytes) { return digest_hex(EVP_sha1(), bytes); }

struct Sha256::Impl {
  CtxPtr ctx = new_digest(EVP_sha256());
  bool finished = false;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  if (impl_->finished) throw Error("Sha256::update after hex_digest");
  feed(impl_->ctx.get(), bytes);
}

std::string Sha256::hex_digest() {
  if (impl_->finished) throw Error("Sha256::hex_digest called twice");
  // Set before finishing, so a failed finalisation also leaves the object closed.
  impl_->finished = true;
  return finish(impl_->ctx.get());
}

std::string uuid4_hex() {
  unsigned char b[16];
  secure_random(b, sizeof b);
  // The masks overwrite six of the 128 random bits: 0xFF becomes 0x4F here and 0xBF below.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return to_hex(b, sizeof b);
}

std::string uuid4_hyphenated() {
  const std::string h = uuid4_hex();
  return h.substr(0, 8) + '-' + h.substr(8, 4) + '-' + h.substr(12, 4) + '-' + h.substr(16, 4) + '-' +
         h.substr(20);
}

}  // namespace trv::common
