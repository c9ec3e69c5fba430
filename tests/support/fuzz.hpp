#pragma once
// Seeded mutation of outside input for the fuzz tests of the readers.
//
// From real seeds (the fixtures of tests/), a mutator makes cases two ways:
// byte edits of a text (cut short, bytes flipped or put in, a range cut out
// or doubled, a number widened, a token of the input's syntax put in, two
// seeds spliced) and edits of a JSON value's structure (a member dropped or
// doubled, a value of another type, a number widened past its range, a
// subtree of another seed, a value nested deeply). The generator has a fixed
// seed, so a run makes the same cases every time and a failing case is found
// again by its number.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"

namespace trv::testing::fuzz {

inline constexpr std::uint64_t SEED = 0x7472765f66757a7aULL;  // "trv_fuzz"

struct JsonEdits {
  // Members named so never get a negative number (through any edit).
  std::set<std::string, std::less<>> non_negative;
  // Edits of one case: one to this many.
  std::size_t most = 4;
};

class Mutator {
 public:
  explicit Mutator(std::uint64_t seed = SEED) : rng_(seed) {}

  // Uniform in [0, n); n > 0.
  std::size_t below(std::size_t n);
  // True `percent` times in a hundred.
  bool chance(unsigned percent) { return below(100) < percent; }
  template <class T>
  const T& pick(const std::vector<T>& items) {
    return items[below(items.size())];
  }

  // One to `most` byte edits of `seed`; `other` is the second seed of a
  // splice (the same seed is fine).
  std::string bytes(std::string_view seed, std::string_view other, std::size_t most = 4);

  // One to `edits.most` structural edits of `seed`; `other` gives the
  // subtrees put in.
  common::json value(const common::json& seed, const common::json& other, const JsonEdits& edits = {});

  // A case of a JSON input: the seed edited structurally and written
  // compactly or indented, then byte-edited one time in three.
  std::string json_text(const common::json& seed, const common::json& other, const JsonEdits& edits = {});

 private:
  void edit_value(common::json& root, const common::json& other, const JsonEdits& edits);
  void edit_bytes(std::string& text, std::string_view other);

  std::mt19937_64 rng_;
};

// The text of a JSON value as our writer writes it (big integers as digits),
// one line or indented.
std::string write(const common::json& value, bool indented = false);

// How many cases a fuzz loop ran and how they ended.
struct Tally {
  std::size_t cases = 0;
  std::size_t refused = 0;
  std::size_t accepted = 0;
};

// The input of a case as a failure shows it: printable ASCII as it is,
// other bytes as \xHH, at most 400 bytes of it.
std::string shown(std::string_view input);

namespace detail {
template <class F>
bool refused_by(F& f) {
  f();
  return false;
}
template <class E, class... Es, class F>
bool refused_by(F& f) {
  try {
    return refused_by<Es...>(f);
  } catch (const E&) {
    return true;
  }
}
std::string failure_text(const std::exception_ptr& failure);
}  // namespace detail

// Runs one case: it ends in one of the reader's refusals or in a result.
// Any other exception fails the test with the case's number and input (a
// crash or a sanitizer report ends the program on its own).
template <class... Refusals, class F>
void run_case(Tally& tally, std::string_view input, F&& f) {
  ++tally.cases;
  try {
    if (detail::refused_by<Refusals...>(f)) {
      ++tally.refused;
    } else {
      ++tally.accepted;
    }
  } catch (...) {
    ADD_FAILURE() << "case " << tally.cases << " ended in " << detail::failure_text(std::current_exception())
                  << "\ninput: " << shown(input);
  }
}

}  // namespace trv::testing::fuzz
