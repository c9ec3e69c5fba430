// The session's external index registry: restored from the settings file at
// construction, the catalogue's extra rows, and the declarations the compile
// check passes to the compiler.

#include "poc_ui/edit_session.hpp"

namespace trv::poc_ui::edit_session {

// Starts empty until the registry is read from the settings file.
void EditSession::restore_index_registry() {
  index_registry_.clear();
  index_notice_.reset();
}

// One catalogue row per registered index other than INDEX_COLUMN; none yet.
std::vector<engine::ColumnMetaMapping> EditSession::index_meta_rows() const { return {}; }

// The compile check compiles without index declarations.
engine::CompileContext EditSession::compile_context() const { return {}; }

}  // namespace trv::poc_ui::edit_session
