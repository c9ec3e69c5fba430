#pragma once
// Small helpers that the files of the results model share: the mode's text
// id, the mode tests of bet and settlement rows and the JSON of optional
// values. Internal to screens/results.

#include <optional>

#include "common/json.hpp"
#include "screens/results/results_doc.hpp"

namespace trv::screens::results_model::detail {

template <class T>
common::ordered_json opt_json(const std::optional<T>& value) {
  return value ? common::ordered_json(*value) : common::ordered_json(nullptr);
}

// The mode's text id; NO_TEXT when no row of the document carries it.
inline results_doc::TextId mode_id(const results_doc::ResultsDoc& doc, std::string_view mode) {
  return doc.find_text(mode);
}

inline bool bet_in_mode(const results_doc::Bet& b, results_doc::TextId mode) {
  return mode != results_doc::NO_TEXT && b.mode == mode;
}
inline bool row_in_mode(const results_doc::Settlement& s, results_doc::TextId mode) {
  return mode != results_doc::NO_TEXT && s.mode == mode;
}

}  // namespace trv::screens::results_model::detail
