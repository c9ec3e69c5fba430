/*
 * Renames one file over another through a replaceable hook and sorts out which errors are worth a
 * retry.
 */
#include "platform/file_replace.hpp"

#include <cerrno>
#include <cstdio>
#include <utility>

#include "platform/hook_slot.hpp"

namespace trv::platform {

namespace {

HookSlot<RenameHook>& slot() {
  static HookSlot<RenameHook> s;
  return s;
}

}  // namespace

RenameHook set_rename_hook(RenameHook hook) { return slot().exchange(std::move(hook)); }

int replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  const RenameHook hook = slot().get();
  // An installed hook decides the result alone; rename is not tried after it.
  if (hook) return hook(from, to);
  if (std::rename(from.c_str(), to.c_str()) == 0) return 0;
  return errno;
}

// Other errors, such as a full disk or a rename across file systems, do not count.
bool is_access_denied(int error) { return error == EACCES || error == EPERM || error == EBUSY || error == ETXTBSY; }

}  // namespace trv::platform
