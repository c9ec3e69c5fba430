#include "common/sqlite.hpp"

#include <sqlite3.h>

namespace trv::common::sqlite {
std::string library_version() { return sqlite3_libversion(); }
}  // namespace trv::common::sqlite
