#pragma once
// MT19937 of Matsumoto and Nishimura (2002 reference code): seeding by key
// array and 53-bit doubles. Its output equals python3's random.Random for the
// same key; the standard library's seeding is a different algorithm.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace trv::engine {

class Mt19937 {
 public:
  static constexpr int kN = 624;

  // init_by_array of the reference code; an empty key counts as {0}.
  explicit Mt19937(std::span<const std::uint32_t> key);
  // Seeded by the 32-bit words of `seed` from the least significant up, as
  // many as its bit length needs (at least one).
  explicit Mt19937(std::uint64_t seed);

  std::uint32_t next_u32() {
    if (index_ >= kN) twist();
    return out_[static_cast<std::size_t>(index_++)];
  }

  // genrand_res53: (a * 2^26 + b) / 2^53 with a = next >> 5, b = next >> 6.
  double next_double() {
    const std::uint32_t first = next_u32();
    return double_of(first, next_u32());
  }
  // The double of two consecutive outputs. a < 2^27 and b < 2^26: as int32
  // they convert exactly, and faster.
  static double double_of(std::uint32_t first, std::uint32_t second) {
    const auto a = static_cast<std::int32_t>(first >> 5);
    const auto b = static_cast<std::int32_t>(second >> 6);
    return (a * 67108864.0 + b) * (1.0 / 9007199254740992.0);
  }

  // Fills `out` with the next out.size() values of next_double, in order;
  // whole blocks of outputs at a time.
  void fill_doubles(std::span<double> out);

  // The key words of a 64-bit seed.
  static std::vector<std::uint32_t> key_of(std::uint64_t seed);

 private:
  void init_genrand(std::uint32_t s);
  void twist();

  std::array<std::uint32_t, kN> state_{};
  std::array<std::uint32_t, kN> out_{};  // the tempered outputs of the state, made in one pass
  int index_ = kN;
};

}  // namespace trv::engine
