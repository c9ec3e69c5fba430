// A stand-in for a fetch program in the controller's tests. It reads what to
// do from the name of the folder it is started from (the tests lay a link
// named as the real program in a folder named after the behaviour), so that
// no environment of the test process has to change:
//   ok, ok_false, no_json, json_array, blank_after, extra, bad_utf8, flood,
//   never_ends, silent, grandchild, lines10k (10,000 lines a second for
//   TRV_PROBE_SECONDS seconds), split (lines written in pieces), progress,
//   usage_key (stopped on JV-Link's usage key)
// TRV_PROBE_PIDS, when set, names a file that gets "child grandchild" pids.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

void say(const std::string& line, FILE* to = stdout) {
  std::fputs(line.c_str(), to);
  std::fputc('\n', to);
  std::fflush(to);
}

[[noreturn]] void sleep_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void write_pids(pid_t grandchild) {
  const char* path = std::getenv("TRV_PROBE_PIDS");
  if (path == nullptr) return;
  const std::string tmp = std::string(path) + ".part";
  std::ofstream(tmp) << ::getpid() << ' ' << grandchild << '\n';
  std::filesystem::rename(tmp, path);
}

const char* kOk = R"({"ok":true,"identifier":"FETCH_DONE","message":"取り込みました"})";

}  // namespace

int main(int /*argc*/, char** argv) {
  const std::string mode = std::filesystem::path(argv[0]).parent_path().filename().string();
  if (mode == "ok") {
    say("[fetch] reader=stand-in");
    say("[seq] i=1 n=1 dataspec=RACE state=begin");
    say("[open] i=1 n=1 dataspec=RACE files=4 download=4 lastfiletimestamp=- option=4");
    say("[read] i=1 n=1 dataspec=RACE files_done=2 files_total=4 records=10");
    say("a line on standard error", stderr);
    say(kOk);
    return 0;
  }
  if (mode == "ok_false") {
    say(R"({"ok":false,"identifier":"X_REFUSED","message":""})");
    return 0;
  }
  if (mode == "usage_key") {
    say(R"({"ok":false,"identifier":"jv_key","message":"JV-Link が利用キーを確かめられませんでした"})");
    return 0;
  }
  if (mode == "no_json") {
    say(kOk);
    say("all done, no result line");
    return 0;
  }
  if (mode == "json_array") {
    say("[1, 2, 3]");
    return 0;
  }
  if (mode == "blank_after") {
    say(kOk);
    say("");
    say("   ");
    return 3;
  }
  if (mode == "extra") {
    say(R"({"ok":true,"identifier":"FETCH_DONE","message":"m","zz":1,"aa":[2],"records_kept":5})");
    return 0;
  }
  if (mode == "bad_utf8") {
    say("\xff\xfe broken \xc3\x28 bytes");
    say("\xe3\x81 cut", stderr);
    say(R"({"ok":true,"identifier":"FETCH_DONE","message":"壊れた行のあと"})");
    return 0;
  }
  if (mode == "flood") {
    std::string big;
    for (int i = 0; i < 50'000; ++i) {
      std::printf("[read] i=1 n=1 dataspec=RACE files_done=%d files_total=50000 records=%d\n", i + 1, i);
      std::fprintf(stderr, "警告%05d\n", i);
    }
    say(std::string(3 << 20, 'x'));  // one line of 3 MiB
    say(kOk);
    return 0;
  }
  if (mode == "split") {
    // Lines that end in later writes than they start, with CR LF ends; the
    // child lives on for a few heartbeats after them.
    const auto piece = [](const char* text) {
      std::fputs(text, stdout);
      std::fflush(stdout);
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    };
    piece("[fetch] rea");
    piece("der=split reader\r\n[read] i=1 n=1 dataspec=RACE files_done=3 files_");
    piece("total=4 records=7\r\n[mem] ws_mb=5");
    piece(" commit_mb=- gate_mb=-\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    say(kOk);
    return 0;
  }
  if (mode == "lines10k") {
    const char* s = std::getenv("TRV_PROBE_SECONDS");
    const int seconds = s != nullptr ? std::atoi(s) : 5;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < seconds * 10'000; ++i) {
      std::printf("[read] i=1 n=1 dataspec=RACE files_done=%d files_total=%d records=%d\n", i, seconds * 10'000, i);
      if (i % 100 == 99) {
        std::fflush(stdout);
        std::this_thread::sleep_until(start + std::chrono::microseconds(100) * (i + 1));
      }
    }
    say(kOk);
    return 0;
  }
  if (mode == "never_ends") {
    say("[seq] i=1 n=1 dataspec=RACE state=begin");
    for (;;) {
      say("[mem] ws_mb=1 commit_mb=- gate_mb=-");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  if (mode == "silent") sleep_forever();
  if (mode == "grandchild") {
    const pid_t g = ::fork();
    if (g == 0) sleep_forever();
    write_pids(g);
    say("[fetch] started a grandchild");
    sleep_forever();
  }
  say("stand-in: unknown mode " + mode, stderr);
  return 9;
}
