#include "engine/backtest/mt19937.hpp"

#include <algorithm>

namespace trv::engine {

namespace {
constexpr int kM = 397;
constexpr std::uint32_t kMatrixA = 0x9908b0dfU;
constexpr std::uint32_t kUpper = 0x80000000U;
constexpr std::uint32_t kLower = 0x7fffffffU;
}  // namespace

std::vector<std::uint32_t> Mt19937::key_of(std::uint64_t seed) {
  std::vector<std::uint32_t> key{static_cast<std::uint32_t>(seed)};
  if (seed >> 32) key.push_back(static_cast<std::uint32_t>(seed >> 32));
  return key;
}

Mt19937::Mt19937(std::uint64_t seed) : Mt19937(std::span<const std::uint32_t>(key_of(seed))) {}

Mt19937::Mt19937(std::span<const std::uint32_t> key) {
  static constexpr std::uint32_t kZero[1] = {0};
  if (key.empty()) key = kZero;
  init_genrand(19650218U);
  auto& mt = state_;
  std::size_t i = 1, j = 0;
  const std::size_t length = key.size();
  for (std::size_t k = std::max<std::size_t>(kN, length); k > 0; --k) {
    mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1664525U)) + key[j] + static_cast<std::uint32_t>(j);
    ++i;
    ++j;
    if (i >= kN) {
      mt[0] = mt[kN - 1];
      i = 1;
    }
    if (j >= length) j = 0;
  }
  for (std::size_t k = kN - 1; k > 0; --k) {
    mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1566083941U)) - static_cast<std::uint32_t>(i);
    ++i;
    if (i >= kN) {
      mt[0] = mt[kN - 1];
      i = 1;
    }
  }
  mt[0] = 0x80000000U;
  index_ = kN;
}

void Mt19937::init_genrand(std::uint32_t s) {
  state_[0] = s;
  for (std::size_t i = 1; i < kN; ++i) {
    state_[i] = 1812433253U * (state_[i - 1] ^ (state_[i - 1] >> 30)) + static_cast<std::uint32_t>(i);
  }
  index_ = kN;
}

// Built twice, the wider vectors chosen where the processor has them: the
// loops are the bootstrap's main cost and their values the same in both.
// Not under ThreadSanitizer: the clone's resolver runs before its runtime
// starts, and the instrumented resolver crashes the program at load.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define TRV_WIDE_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define TRV_WIDE_CLONES
#endif

// The whole state at once, then every output tempered: plain loops over
// arrays, no branch per output.
TRV_WIDE_CLONES void Mt19937::twist() {
  auto& mt = state_;
  const auto mix = [](std::uint32_t hi, std::uint32_t lo, std::uint32_t far) {
    const std::uint32_t y = (hi & kUpper) | (lo & kLower);
    return far ^ (y >> 1) ^ (-(y & 1U) & kMatrixA);
  };
  int k = 0;
  for (; k < kN - kM; ++k) mt[k] = mix(mt[k], mt[k + 1], mt[k + kM]);
  for (; k < kN - 1; ++k) mt[k] = mix(mt[k], mt[k + 1], mt[k + kM - kN]);
  mt[kN - 1] = mix(mt[kN - 1], mt[0], mt[kM - 1]);
  for (std::size_t i = 0; i < static_cast<std::size_t>(kN); ++i) {
    std::uint32_t y = mt[i];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680U;
    y ^= (y << 15) & 0xefc60000U;
    y ^= y >> 18;
    out_[i] = y;
  }
  index_ = 0;
}

TRV_WIDE_CLONES void Mt19937::fill_doubles(std::span<double> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (index_ >= kN) twist();
    if ((index_ & 1) != 0) {
      // After an odd count of words a double spans two blocks at their seam.
      out[done++] = next_double();
      continue;
    }
    const std::size_t pairs = std::min<std::size_t>(out.size() - done, static_cast<std::size_t>(kN - index_) / 2);
    const std::uint32_t* words = out_.data() + index_;
    double* dst = out.data() + done;
    for (std::size_t j = 0; j < pairs; ++j) dst[j] = double_of(words[2 * j], words[2 * j + 1]);
    index_ += static_cast<int>(2 * pairs);
    done += pairs;
  }
}

}  // namespace trv::engine
