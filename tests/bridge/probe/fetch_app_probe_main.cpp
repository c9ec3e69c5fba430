// An application in the controller's crash test: it starts a fetch of the
// stand-in in BIN_DIR (whose child starts a grandchild and writes both pids
// to PIDS_FILE), says "started" and waits to be killed.
#include <chrono>
#include <cstdio>
#include <thread>

#include "bridge/master_control.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: trv_fetch_app_probe BIN_DIR PIDS_FILE DB\n");
    return 2;
  }
  trv::bridge::MasterConfig config;
  config.jobs = trv::bridge::JobLock::make();
  config.bin_dir = argv[1];
  config.db_path = argv[3];
  config.child_env = {{"TRV_PROBE_PIDS", std::string(argv[2])}};
  trv::bridge::MasterController controller(config);
  trv::bridge::FetchStart start;
  start.mode = "diff";
  const auto answer = controller.start(start);
  std::printf("%s\n", answer.value("ok", false) ? "started" : "refused");
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
