/*
 * Checks an address, starts xdg-open on it and polls until that process ends or the time runs out;
 * only an exit with 0 counts as accepted.
 */
#include "platform/open_url.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

extern char** environ;

namespace trv::platform {

bool is_web_address(std::string_view url) {
  const bool scheme = url.starts_with("https://") || url.starts_with("http://");
  if (!scheme || url.size() <= 8) return false;
  // Taken as unsigned, UTF-8 bytes from 0x80 up pass; as negative signed values they would count
  // as below 0x20.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

bool open_in_browser(std::string_view url, std::chrono::milliseconds wait) {
  if (!is_web_address(url)) return false;
  std::string opener = "xdg-open", address(url);
  char* argv[] = {opener.data(), address.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) return false;
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (done < 0) return false;
    if (std::chrono::steady_clock::now() >= until) {
      kill(pid, SIGKILL);
      // Reaps the killed opener, which would otherwise stay a zombie.
      waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace trv::platform
