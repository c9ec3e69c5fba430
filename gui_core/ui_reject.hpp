#pragma once
// The screen layer's refusal, shared by every screen model: "IDENT: detail".

#include "common/errors.hpp"

namespace trv::gui_core {

TRV_IDENTIFIER_ERROR(UIReject)

}  // namespace trv::gui_core
