#pragma once
// One replaceable function of a platform layer, safe to swap from any thread.

#include <mutex>
#include <utility>

namespace trv::platform {

template <class Fn>
class HookSlot {
 public:
  // Installs `fn` (an empty function restores the default) and returns the previous one.
  Fn exchange(Fn fn) {
    std::lock_guard lock(mutex_);
    return std::exchange(fn_, std::move(fn));
  }
  // A copy of the current function, taken under the lock.
  Fn get() const {
    std::lock_guard lock(mutex_);
    return fn_;
  }

 private:
  mutable std::mutex mutex_;
  Fn fn_;
};

}  // namespace trv::platform
