#pragma once
// Canonical combination texts: one horse as two digits ("07"), two horses as
// two such numbers with the lower first ("0512").

#include <string>
#include <string_view>
#include <vector>

namespace trv::engine {

// Horse number (1..18) as two digits.
std::string canon1(int umaban);
// Two horse numbers, the lower first, whatever the order given.
std::string canon2(int a, int b);

// Every text must be a canonical combination: two digits 01..18, or four
// digits whose first pair (01..18) is below the second (at most 18). Else
// FailLoud STRUCT_COMBO_FORMAT.
void assert_combo_format(const std::vector<std::string>& combos);
void assert_combo_format(std::string_view combo);

// The horse numbers of a canonical combination (one or two).
std::vector<int> combo_horses(std::string_view combo);

}  // namespace trv::engine
