#pragma once
// The provenance of a result as the results model shows it: the flattened
// header and its differences from an earlier run, and the takeout
// reference of the bet type over the period.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "screens/results/results_doc.hpp"
#include "screens/results/results_model.hpp"

namespace trv::screens::results_model {

using FlatHeader = std::vector<std::pair<std::string, std::string>>;
struct HeaderChange {
  std::string key;
  std::optional<std::string> before, after;
};
std::vector<HeaderChange> header_diff(const common::json& header, const common::json& prev_header);

struct Takeout {
  bool available = false;
  std::optional<std::string> reason;
  std::optional<std::string> text;
  std::optional<std::int64_t> rate_bp_from, rate_bp_to;
  bool uniform = false;
  bool version_mismatch = false;
  common::ordered_json to_json() const;
};
Takeout takeout_reference(const results_doc::HeaderFields& header);
std::string takeout_line(const Takeout& takeout);

namespace detail {

FlatHeader flatten_header(const common::json& header);

}  // namespace detail

}  // namespace trv::screens::results_model
