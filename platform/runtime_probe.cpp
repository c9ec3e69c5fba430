/*
 * Loads the engine library into this process, looks up its three version functions and joins their
 * answers, so 2, 44 and 1 give "2.44.1".
 */
#include "platform/runtime_probe.hpp"

#include <dlfcn.h>

namespace trv::platform {

std::optional<std::string> web_engine_version(const std::string& library) {
  void* handle = ::dlopen(library.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) return std::nullopt;
  using VersionPart = unsigned (*)();
  const auto part = [&](const char* name) { return reinterpret_cast<VersionPart>(::dlsym(handle, name)); };
  const VersionPart major = part("webkit_get_major_version");
  const VersionPart minor = part("webkit_get_minor_version");
  const VersionPart micro = part("webkit_get_micro_version");
  std::optional<std::string> version;
  // A library lacking one of the three functions gives none, since calling through a null pointer
  // would crash.
  if (major != nullptr && minor != nullptr && micro != nullptr) {
    version = std::to_string(major()) + "." + std::to_string(minor()) + "." + std::to_string(micro());
  }
  // The engine's libraries stay loaded: unloading GTK's dependencies is not safe.
  return version;
}

}  // namespace trv::platform
