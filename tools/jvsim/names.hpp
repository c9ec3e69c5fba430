#pragma once
// Names of the simulated world: horses, people, owners, silks and races.
// All texts are UTF-8 and made only of characters that cp932 can hold.

#include <string>

#include "tools/jvsim/prng.hpp"

namespace trv::jvsim {

// A katakana horse name of 2 to 9 characters (not necessarily unique).
std::string make_horse_name(Rng& rng);

struct PersonName {
  std::string full;    // family and given name, kanji
  std::string abbrev;  // at most four characters, as the cards print it
};
PersonName make_person_name(Rng& rng);

std::string make_owner_name(Rng& rng);
std::string make_silks(Rng& rng);

struct RaceTitle {
  std::string name;       // full title, at most 30 characters
  std::string name_en;    // ASCII
  std::string short10;    // abbreviations of at most 10, 6 and 3 characters
  std::string short6;
  std::string short3;
};
// A named race. `graded` picks the suffixes of the graded races; the key
// fixes the words, so a programme slot keeps its name year after year.
RaceTitle make_race_title(std::uint64_t key, bool graded, const char* course_name,
                          const char* course_name_en);

// The first `n` characters of a UTF-8 text.
std::string utf8_prefix(const std::string& text, std::size_t n);

}  // namespace trv::jvsim
