/*
 * Answers a file request from the installed hook or, without one, from the window's own dialog.
 */
#include "platform/file_dialog.hpp"

#include "platform/hook_slot.hpp"

namespace trv::platform {

namespace {

HookSlot<FileDialogHook>& dialog_hook() {
  static HookSlot<FileDialogHook> slot;
  return slot;
}

}  // namespace

FileDialogHook set_file_dialog_hook(FileDialogHook hook) { return dialog_hook().exchange(std::move(hook)); }

std::optional<std::filesystem::path> choose_file(Window* window, const FileDialogRequest& request) {
  std::optional<std::filesystem::path> chosen;
  // Works on a copy, so the slot's lock is not held while the hook runs and the hook may itself
  // replace the slot's content.
  if (const FileDialogHook hook = dialog_hook().get()) {
    chosen = hook(request);
  } else if (window != nullptr) {
    chosen = window->file_dialog(request);
  }
  if (chosen && chosen->empty()) chosen.reset();
  return chosen;
}

}  // namespace trv::platform
