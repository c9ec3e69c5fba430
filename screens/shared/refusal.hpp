#pragma once
// The page API's refusal: one type for every answer that says no, so that
// each keeps the same members in the same order. An answer is ordered_json
// and the page receives its key order as written:
//
//   {ok false, stage?, identifier, message?, hint?, text?, extra members...}
//
// The hint is the identifier's own, from the one lookup of identifier hints.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.hpp"

namespace trv::screens {

struct Refusal {
  explicit Refusal(std::string_view identifier, std::optional<std::string> message = std::nullopt)
      : identifier(identifier), message(std::move(message)) {}

  // Chained on the refusal being made: `Refusal(id, message).with_hint()`.
  Refusal with_hint() && {
    hinted = true;
    return std::move(*this);
  }
  Refusal at_stage(std::string_view name) && {
    stage = std::string(name);
    return std::move(*this);
  }
  Refusal with_text(std::string line) && {
    text = std::move(line);
    return std::move(*this);
  }
  // A member of the answer's own, written after the others in the order added.
  Refusal with(const char* key, common::ordered_json value) && {
    extra[key] = std::move(value);
    return std::move(*this);
  }

  std::string identifier;
  std::optional<std::string> message;
  bool hinted = false;
  std::optional<std::string> stage;
  std::optional<std::string> text;
  common::ordered_json extra = common::ordered_json::object();
};

// The answer's JSON; also what turns a Refusal returned as an answer into one.
void to_json(common::ordered_json& out, const Refusal& refusal);

}  // namespace trv::screens
