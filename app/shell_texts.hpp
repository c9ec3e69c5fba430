/*
 * Keeps the window's measures, option names, limits and messages as compile-time constants, so the
 * start and the launcher need no set-up before using them. Messages that name the package are
 * joined from the fragments in `detail`, which keeps the package name in one place. Texts holding
 * {pv}, {rc} or {path} are templates: the launcher passes them to `fill` with a value under the
 * same name, so a placeholder and its call have to change together.
 */
#pragma once
// Fixed values and texts of the application start and the launcher.

#include <string_view>

#include "app/dist_page.hpp"
#include "screens/shared/wording.hpp"

namespace trv::app {

using screens::wording::join_v;

inline constexpr int WINDOW_W = 1280;
inline constexpr int WINDOW_H = 920;
// The minimum size has to stay within the initial one: 1000 by 740 against 1280 by 920.
inline constexpr int MIN_W = 1000;
inline constexpr int MIN_H = 740;
inline constexpr std::string_view WINDOW_TITLE = "トラヴァンタ";
inline constexpr std::string_view INDEX_HTML = "web/index.html";
// build_window puts app_dir() in front of this path, whereas INDEX_HTML is handed over relative,
// next to the folder.
inline constexpr std::string_view APP_ICON = "assets/icon.png";

// Names the first lock start_main takes; the smoke check prints it too.
inline constexpr std::string_view SINGLE_INSTANCE_MUTEX_NAME = "TRV_TRAVANTA_SINGLETON";
// The lock file that the data folder itself carries: one window per data folder.
inline constexpr std::string_view DATA_FOLDER_LOCK_NAME = ".trv_window.lock";
inline constexpr std::string_view NO_JV_AUTODETECT_ARG = "--no-jv-autodetect";
inline constexpr std::string_view SMOKE_ARG = "--smoke";
// Seconds, replaced by TRV_SMOKE_LOAD_TIMEOUT_S and TRV_SMOKE_READY_TIMEOUT_S when those are
// valid. The ready limit starts after the wait for loading, so the two add up to about 60 s.
inline constexpr double SMOKE_LOAD_TIMEOUT_S = 30;
inline constexpr double SMOKE_READY_TIMEOUT_S = 30;
// Pause between two polls of the home state, 200 ms once converted.
inline constexpr double SMOKE_POLL_S = 0.2;
// A home state counts as ready when it begins with this, in upper case; the rest is not looked at.
inline constexpr std::string_view SMOKE_READY_PREFIX = "S";

// Each identifier is written in brackets before its text by identifier_line, as in
// "[UI_ALREADY_RUNNING] ...".
inline constexpr std::string_view UI_ALREADY_RUNNING = "UI_ALREADY_RUNNING";
inline constexpr std::string_view UI_ALREADY_RUNNING_TEXT =
    "トラヴァンタは既に起動しています。開いているウィンドウをお使いください（見当たらないときはタスクバーを確認してください）。";
inline constexpr std::string_view UI_SINGLE_INSTANCE_UNAVAILABLE = "UI_SINGLE_INSTANCE_UNAVAILABLE";
// Tells the user that the start goes on, which holds only while start_main does not return in this
// case.
inline constexpr std::string_view UI_SINGLE_INSTANCE_UNAVAILABLE_TEXT = "二重起動の防止を用意できませんでした（起動は続けます）。";
// The web engine's runtime here is WebKitGTK, installed as this package by
// the system's package manager: no installer comes with the program.
inline constexpr std::string_view WEB_ENGINE_PACKAGE = "libwebkit2gtk-4.1-0";
// The identifier says WebView2 while its text names WebKitGTK. It is part of the output, so
// renaming it changes the line on standard error.
inline constexpr std::string_view UI_WEBVIEW2_RUNTIME_MISSING = "UI_WEBVIEW2_RUNTIME_MISSING";
namespace detail {
// The fragments carry the spaces around the inserted names themselves.
inline constexpr std::string_view MISSING_HEAD = "WebKitGTK ランタイムが見つかりません。パッケージ ";
inline constexpr std::string_view MISSING_MIDDLE = " をインストールしてください（入手先は ";
inline constexpr std::string_view MISSING_TAIL = " でご案内しています）。";
inline constexpr std::string_view DIST_PAGE = install::TRV_DIST_PAGE_URL;
inline constexpr std::string_view NO_INSTALLER_HEAD =
    "WebKitGTK ランタイムが見つかりません。このプログラムにはインストーラが同梱されていません。\nパッケージ ";
inline constexpr std::string_view NO_INSTALLER_MIDDLE = " をインストールしてください（例: sudo apt install ";
inline constexpr std::string_view NO_INSTALLER_TAIL = "）。";
}  // namespace detail
inline constexpr std::string_view UI_WEBVIEW2_RUNTIME_MISSING_TEXT =
    join_v<detail::MISSING_HEAD, WEB_ENGINE_PACKAGE, detail::MISSING_MIDDLE, detail::DIST_PAGE, detail::MISSING_TAIL>;
inline constexpr std::string_view UI_SHUTDOWN_UNBOUND = "UI_SHUTDOWN_UNBOUND";
// Used in two cases: the closed event could not be bound, or the final shutdown reported a
// failure.
inline constexpr std::string_view UI_SHUTDOWN_UNBOUND_TEXT = "窓を閉じたときの後始末を結べませんでした（起動は続けます）。";

// The launcher.
inline constexpr std::string_view SETUP_FLAG = "--setup-webview2";
inline constexpr std::string_view ENV_SMOKE_OUT = "TRV_SMOKE_OUT";
inline constexpr std::string_view RUNTIME_SUBDIR = "_runtime";
inline constexpr std::string_view RUNTIME_EXE = "MicrosoftEdgeWebview2Setup.exe";
inline constexpr int BOOTSTRAPPER_LIMIT_S = 1800;
inline constexpr std::string_view ASK_INSTALL =
    "WebView2 ランタイムが見つかりません。\n同梱のインストーラで今すぐ導入しますか？\n"
    "（管理者権限は要りません。お使いのユーザーにだけ入ります）";
inline constexpr std::string_view DONE_INSTALL = "WebView2 ランタイムを導入しました（pv={pv}）。";
// {rc} is -1 when the bootstrapper was not found or did not finish.
inline constexpr std::string_view FAIL_INSTALL =
    "WebView2 ランタイムを導入できませんでした（終了コード {rc}）。\nMicrosoft の配布ページから手動で導入してください。";
inline constexpr std::string_view NO_BOOTSTRAPPER = "同梱のインストーラが見つかりません:\n{path}";
// In place of the question and of NO_BOOTSTRAPPER where no installer can
// exist (the shipped program).
inline constexpr std::string_view NO_INSTALLER = join_v<detail::NO_INSTALLER_HEAD, WEB_ENGINE_PACKAGE,
                                                        detail::NO_INSTALLER_MIDDLE, WEB_ENGINE_PACKAGE,
                                                        detail::NO_INSTALLER_TAIL>;
inline constexpr std::string_view ALREADY = "WebView2 ランタイムは既に導入済みです（pv={pv}）。";

}  // namespace trv::app
