// trv_launcher: the entry of the installed program.

#include <string>
#include <vector>

#include "app/launcher.hpp"
#include "app/shell_env.hpp"
#include "platform/desktop/dialogs.hpp"

// Redirects before anything else, so later output, travanta's included, reaches the file. Dialogs
// are prepared only when a box may be shown.
int main(int argc, char** argv) {
  trv::app::redirect_smoke_output();
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!trv::app::unattended()) trv::platform::install_dialogs();
  return trv::app::launcher_main(args, trv::app::launcher_defaults());
}
