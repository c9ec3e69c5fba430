#include "platform/threads.hpp"

#include <pthread.h>
#include <unistd.h>

namespace trv::platform {

std::thread start_named_thread(std::string name, std::function<void()> body) {
  if (name.size() > 15) name.resize(15);
  return std::thread([name = std::move(name), body = std::move(body)]() noexcept {
    ::pthread_setname_np(::pthread_self(), name.c_str());
    try {
      body();
    } catch (...) {
      const std::string line = "[thread " + name + "] ended by an uncaught failure\n";
      (void)!::write(STDERR_FILENO, line.data(), line.size());
    }
  });
}

}  // namespace trv::platform
