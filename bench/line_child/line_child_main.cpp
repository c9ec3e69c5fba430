// trv_bench_line_child: prints TRV_BENCH_RATE progress lines a second
// (default 10,000) for TRV_BENCH_SECONDS seconds (default 10), in bursts of a
// hundredth of a second, then a result line. Its command line is the fetch
// program's and is not read.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main() {
  const char* r = std::getenv("TRV_BENCH_RATE");
  const char* s = std::getenv("TRV_BENCH_SECONDS");
  const long rate = r != nullptr ? std::atol(r) : 10000;
  const long seconds = s != nullptr ? std::atol(s) : 10;
  const long burst = rate / 100;
  const auto start = std::chrono::steady_clock::now();
  long n = 0;
  for (long tick = 0; tick < seconds * 100; ++tick) {
    for (long i = 0; i < burst; ++i, ++n)
      std::printf("[read] i=1 n=1 dataspec=RACE files_done=%ld files_total=%ld records=%ld\n", n, rate * seconds, n);
    std::fflush(stdout);
    std::this_thread::sleep_until(start + std::chrono::milliseconds(10) * (tick + 1));
  }
  std::printf("{\"ok\":true,\"identifier\":\"FETCH_DONE\",\"message\":\"%ld lines\"}\n", n);
  return 0;
}
