#pragma once
// The native open and save dialogs as the layers above reach them: the
// window's own dialog, whose answer (the file the person chose, or none) is
// the only path that leaves it. A test may stand in for the person with a
// hook that answers as a person would.

#include <filesystem>
#include <functional>
#include <optional>

#include "platform/window.hpp"

namespace trv::platform {

using FileDialogHook = std::function<std::optional<std::filesystem::path>(const FileDialogRequest& request)>;

// Installs `hook` (an empty one restores the window's dialog) and returns
// the previous one. Safe from any thread.
FileDialogHook set_file_dialog_hook(FileDialogHook hook);

// The answer of the dialog: the hook's when one is installed, else the
// window's; none when cancelled, without a window, or for an empty answer.
std::optional<std::filesystem::path> choose_file(Window* window, const FileDialogRequest& request);

}  // namespace trv::platform
