#pragma once
// Last-resort message boxes, in place of user32's MessageBoxW.
//
// The box is an injectable hook; until the desktop shell installs a real
// dialog, the default writes the framed title and text to standard error.

#include <functional>
#include <optional>
#include <string_view>

namespace trv::platform {

// Style flags of a message box (the values of the Windows constants).
inline constexpr unsigned MB_OK = 0x0;
inline constexpr unsigned MB_ICONERROR = 0x10;
inline constexpr unsigned MB_YESNO = 0x4;
inline constexpr unsigned MB_ICONQUESTION = 0x20;
inline constexpr unsigned MB_ICONINFORMATION = 0x40;
// Answers of a box: the button pressed.
inline constexpr int IDOK = 1;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// Shows one message box with no owner window and waits until it is closed.
// Answers whether the box could be shown.
using MessageBoxHook = std::function<bool(std::string_view title, std::string_view text, unsigned style)>;

// Replaces the hook (an empty hook restores the default) and returns the
// previous one. Safe to call from any thread.
MessageBoxHook set_message_box_hook(MessageBoxHook hook);

bool show_message_box(std::string_view title, std::string_view text, unsigned style);

// The default box: title and text framed by rules on standard error.
bool stderr_message_box(std::string_view title, std::string_view text, unsigned style);

// A box that answers: the button pressed, or none when nothing was shown or
// the box was closed without a choice. The default writes the box to
// standard error and answers none (a question then counts as No).
using MessageAskHook = std::function<std::optional<int>(std::string_view title, std::string_view text, unsigned style)>;

MessageAskHook set_message_ask_hook(MessageAskHook hook);

std::optional<int> ask_message_box(std::string_view title, std::string_view text, unsigned style);

}  // namespace trv::platform
