#pragma once
// The replacing rename, in place of MoveFileEx with MOVEFILE_REPLACE_EXISTING.
//
// The rename itself is an injectable hook so that the callers' retry loops
// (a target held open by another program on Windows refuses the replace for a
// moment) can be exercised.

#include <filesystem>
#include <functional>

namespace trv::platform {

// Moves `from` over `to` in one step; answers 0 or the errno value.
using RenameHook = std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)>;

// Replaces the hook (an empty hook restores rename(2)) and returns the previous one.
RenameHook set_rename_hook(RenameHook hook);

// rename(2) through the hook: 0 on success, else the errno value.
int replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Whether a failed replace means the target is held or access is denied for
// now (the one case worth trying again).
bool is_access_denied(int error);

}  // namespace trv::platform
