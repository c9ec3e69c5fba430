#pragma once
// The message of the refusal a screen-model call raises ("IDENT: detail"),
// or "ok" when it raises none.

#include <functional>
#include <string>

#include "screens/shared/builder_core.hpp"

namespace trv::testing {

inline std::string refusal(const std::function<void()>& call) {
  try {
    call();
  } catch (const trv::screens::builder_core::UIReject& e) {
    return e.what();
  }
  return "ok";
}

}  // namespace trv::testing
