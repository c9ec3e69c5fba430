#pragma once
// The generator's own random numbers: splitmix64 for seeding and stream
// derivation, xoshiro256** for the streams. Everything here uses integer
// operations and correctly rounded IEEE arithmetic only, so a seed gives the
// same world on every machine and with every library version.

#include <cmath>
#include <cstdint>
#include <initializer_list>

namespace trv::jvsim {

inline std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// A 64-bit key from a seed and a list of tags (date, course, race ...), so
// that every part of the world draws from a stream of its own.
inline std::uint64_t stream_key(std::uint64_t seed, std::initializer_list<std::uint64_t> tags) {
  std::uint64_t state = seed;
  std::uint64_t key = splitmix64(state);
  for (std::uint64_t t : tags) {
    state = key ^ (t * 0xD1B54A32D192ED03ULL + 0x8CB92BA72F3D8DD7ULL);
    key = splitmix64(state);
  }
  return key;
}

// exp(x) from range reduction and a Taylor polynomial, using only + - * /
// and ldexp, so that it gives the same bits everywhere (the C library's
// exp may differ in the last place between versions).
inline double det_exp(double x) {
  if (x > 700.0) x = 700.0;
  if (x < -700.0) x = -700.0;
  constexpr double ln2_hi = 6.93147180369123816490e-01;
  constexpr double ln2_lo = 1.90821492927058770002e-10;
  constexpr double inv_ln2 = 1.44269504088896338700e+00;
  const double kd = x * inv_ln2;
  const int k = static_cast<int>(kd < 0 ? kd - 0.5 : kd + 0.5);
  const double r = (x - k * ln2_hi) - k * ln2_lo;
  static constexpr double inv[15] = {0,       1.0,      1.0 / 2,  1.0 / 3,  1.0 / 4,
                                     1.0 / 5, 1.0 / 6,  1.0 / 7,  1.0 / 8,  1.0 / 9,
                                     1.0 / 10, 1.0 / 11, 1.0 / 12, 1.0 / 13, 1.0 / 14};
  double term = 1.0, sum = 1.0;
  for (int i = 1; i <= 14; ++i) {
    term = term * r * inv[i];
    sum += term;
  }
  return std::ldexp(sum, k);
}

// Natural logarithm of x > 0, in the same spirit: frexp, then the atanh
// series on a mantissa brought near 1.
inline double det_log(double x) {
  int e = 0;
  double m = std::frexp(x, &e);  // x = m * 2^e, m in [0.5, 1)
  if (m < 0.70710678118654752440) {
    m *= 2.0;
    --e;
  }
  const double t = (m - 1.0) / (m + 1.0);
  const double t2 = t * t;
  double term = t, sum = 0.0;
  for (int i = 1; i <= 21; i += 2) {
    sum += term / i;
    term *= t2;
  }
  return 2.0 * sum + e * 6.93147180559945309417e-01;
}



class Rng {
 public:
  explicit Rng(std::uint64_t seed) {
    std::uint64_t s = seed;
    for (auto& w : s_) w = splitmix64(s);
  }
  Rng(std::uint64_t seed, std::initializer_list<std::uint64_t> tags) : Rng(stream_key(seed, tags)) {}

  std::uint64_t next() {
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

  // Uniform in [0, 1) with 53 random bits.
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }

  // Uniform integer in [0, n), without modulo bias.
  std::uint64_t below(std::uint64_t n) {
    if (n <= 1) return 0;
    const std::uint64_t limit = ~std::uint64_t{0} - (~std::uint64_t{0} % n);
    std::uint64_t x;
    do {
      x = next();
    } while (x >= limit);
    return x % n;
  }
  // Uniform integer in [lo, hi].
  int range(int lo, int hi) {
    return lo + static_cast<int>(below(static_cast<std::uint64_t>(hi - lo) + 1));
  }
  bool chance(double p) { return uniform() < p; }

  // Standard normal by the polar method (one pair per accepted point; the
  // second value is kept for the next call).
  double normal() {
    if (has_spare_) {
      has_spare_ = false;
      return spare_;
    }
    double u, v, s;
    do {
      u = 2.0 * uniform() - 1.0;
      v = 2.0 * uniform() - 1.0;
      s = u * u + v * v;
    } while (s >= 1.0 || s == 0.0);
    const double f = std::sqrt(-2.0 * det_log(s) / s);
    spare_ = v * f;
    has_spare_ = true;
    return u * f;
  }
  double normal(double mean, double sd) { return mean + sd * normal(); }

  // Index drawn with the given non-negative weights (n > 0, some weight > 0).
  template <class Weights>
  std::size_t weighted(const Weights& w, std::size_t n) {
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) total += w[i];
    double x = uniform() * total;
    for (std::size_t i = 0; i < n; ++i) {
      x -= w[i];
      if (x < 0.0) return i;
    }
    for (std::size_t i = n; i-- > 0;)
      if (w[i] > 0.0) return i;
    return 0;
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::uint64_t s_[4];
  double spare_ = 0.0;
  bool has_spare_ = false;
};

// A multiplicative noise factor exp(sd * N(0,1)).
inline double lognormal_factor(Rng& rng, double sd) { return det_exp(sd * rng.normal()); }

}  // namespace trv::jvsim
