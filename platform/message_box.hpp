#pragma once
// Last-resort message boxes, in place of user32's MessageBoxW.
//
// The box is an injectable hook; until the desktop shell installs a real
// dialog, the default writes the framed title and text to standard error.

#include <functional>
#include <string_view>

namespace trv::platform {

// Style flags of a message box (the values of the Windows constants).
inline constexpr unsigned MB_OK = 0x0;
inline constexpr unsigned MB_ICONERROR = 0x10;

// Shows one message box with no owner window and waits until it is closed.
// Answers whether the box could be shown.
using MessageBoxHook = std::function<bool(std::string_view title, std::string_view text, unsigned style)>;

// Replaces the hook (an empty hook restores the default) and returns the
// previous one. Safe to call from any thread.
MessageBoxHook set_message_box_hook(MessageBoxHook hook);

bool show_message_box(std::string_view title, std::string_view text, unsigned style);

}  // namespace trv::platform
