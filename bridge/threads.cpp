#include "bridge/threads.hpp"

#include <pthread.h>

#include "bridge/crash_hooks.hpp"

namespace trv::bridge {

std::thread start_thread(std::string name, std::function<void()> body) {
  if (name.size() > 15) name.resize(15);
  return std::thread([name = std::move(name), body = std::move(body)]() noexcept {
    ::pthread_setname_np(::pthread_self(), name.c_str());
    try {
      body();
    } catch (...) {
      thread_failed(name, std::current_exception());
    }
  });
}

}  // namespace trv::bridge
