#pragma once
// The stop of the computation core: a broken premise in the race data, the
// payouts or the core's own results ends the race (and the run) with an
// identifier; nothing is corrected.

#include "common/errors.hpp"

namespace trv::engine {

// "IDENT: detail"; identifier() and detail() are kept as fields.
TRV_IDENTIFIER_ERROR(FailLoud)

}  // namespace trv::engine
