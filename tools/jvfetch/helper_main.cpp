// trv_jv_helper: the JV-Link helper over the simulated source.
//
//   trv_jv_helper detect --sid SID    is JV-Link there? one JSON line:
//                                     {com, installed, init_rc, status}
//   trv_jv_helper uiprops --sid SID   JV-Link's settings dialog: a small
//                                     window of its own here, ended by its
//                                     button; {ok, com, rc}
//
// The simulated JV-Link is installed when TRV_JV_SIM_DIR names a world
// written by trv_jv_simgen. The usage key is entered in JV-Link's own
// dialog: this program never asks for it, shows it or stores it.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "jvlink/sid.hpp"
#include "platform/desktop/dialogs.hpp"
#include "platform/message_box.hpp"
#include "tools/jvfetch/sim_env.hpp"

namespace {

using namespace trv;
using common::ordered_json;

constexpr std::string_view DIALOG_TITLE = "JV-Link の設定（模擬）";
constexpr std::string_view DIALOG_TEXT =
    "この画面は JV-Link の設定画面の代わりです（この環境の JV-Link は模擬データ源です）。\n\n"
    "JRA-VAN の利用キーは JV-Link の画面で入力します。本ソフトは利用キーを受け取らず、表示も保存もしません。";
// JVInit's answer to a software ID it refuses.
constexpr int SID_REFUSED_RC = -101;
// No display: the dialog cannot be shown.
constexpr int NO_DISPLAY_RC = -1;

int usage() {
  std::cerr << "usage: trv_jv_helper detect|uiprops --sid SID\n";
  return 2;
}

void print(const ordered_json& value) {
  common::WriteOptions w;
  w.sort_keys = false;
  std::printf("%s\n", common::write_json(value, w).c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() != 3 || (args[0] != "detect" && args[0] != "uiprops") || args[1] != "--sid") return usage();
  jvfetch::SimEnv env;
  try {
    env = jvfetch::read_sim_env();
  } catch (const common::IdentifierError& e) {
    std::cerr << "trv_jv_helper: " << e.what() << '\n';
  }
  const bool installed = jvfetch::sim_installed(env);
  int init_rc = 0;
  try {
    jvlink::validate_sid(args[2]);
  } catch (const jvlink::SidReject&) {
    init_rc = SID_REFUSED_RC;
  }
  ordered_json out = ordered_json::object();
  if (args[0] == "detect") {
    out["com"] = installed;
    out["installed"] = installed;
    out["init_rc"] = installed ? ordered_json(init_rc) : ordered_json(nullptr);
    out["status"] = installed ? "present" : "missing";
    print(out);
    return 0;
  }
  out["com"] = installed;
  if (!installed) {
    out["ok"] = false;
    out["rc"] = nullptr;
    print(out);
    return 1;
  }
  if (init_rc != 0) {
    out["ok"] = false;
    out["rc"] = nullptr;
    out["init_rc"] = init_rc;
    print(out);
    return 1;
  }
  if (!platform::install_dialogs()) {
    out["ok"] = false;
    out["rc"] = NO_DISPLAY_RC;
    print(out);
    return 1;
  }
  platform::show_message_box(DIALOG_TITLE, DIALOG_TEXT, platform::MB_OK | platform::MB_ICONINFORMATION);
  out["ok"] = true;
  out["rc"] = 0;
  print(out);
  return 0;
}
