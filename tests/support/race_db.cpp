// The race database fixture's schema, taken from the race data layer.
#include "tests/support/race_db.hpp"

#include "jvlink/schema.hpp"

namespace trv::engine::testing {

void create_race_schema(sq::Connection& db) { trv::jvlink::migrate(db); }

}  // namespace trv::engine::testing
