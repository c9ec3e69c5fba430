#include "platform/file_replace.hpp"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <utility>

namespace trv::platform {

namespace {

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}

RenameHook& current_hook() {
  static RenameHook hook;
  return hook;
}

}  // namespace

RenameHook set_rename_hook(RenameHook hook) {
  std::lock_guard lock(hook_mutex());
  return std::exchange(current_hook(), std::move(hook));
}

int replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  RenameHook hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = current_hook();
  }
  if (hook) return hook(from, to);
  if (std::rename(from.c_str(), to.c_str()) == 0) return 0;
  return errno;
}

bool is_access_denied(int error) { return error == EACCES || error == EPERM || error == EBUSY || error == ETXTBSY; }

}  // namespace trv::platform
