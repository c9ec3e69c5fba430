/*
 * Passes each box to an installed hook or, with none installed, writes it framed to standard
 * error. The plain box and the asking box have separate slots, so replacing one hook leaves the
 * other in place. What a hook throws stops here and becomes a false or empty answer.
 */
#include "platform/message_box.hpp"

#include <unistd.h>

#include <string>
#include <utility>

#include "common/files.hpp"
#include "platform/hook_slot.hpp"

namespace trv::platform {

namespace {

HookSlot<MessageBoxHook>& slot() {
  static HookSlot<MessageBoxHook> s;
  return s;
}

// The default box: the text framed by rules, on standard error.
bool stderr_box(std::string_view title, std::string_view text, unsigned) {
  const std::string rule(64, '-');
  std::string out;
  out.append(rule).append("\n").append(title).append("\n").append(rule).append("\n");
  out.append(text);
  // The empty check comes first because back() on an empty view is undefined; text already ending
  // in a newline gets no second one.
  if (!text.empty() && text.back() != '\n') out.append("\n");
  out.append(rule).append("\n");
  return common::write_all(STDERR_FILENO, out) == 0;
}

HookSlot<MessageAskHook>& ask_slot() {
  static HookSlot<MessageAskHook> s;
  return s;
}

}  // namespace

bool stderr_message_box(std::string_view title, std::string_view text, unsigned style) {
  return stderr_box(title, text, style);
}

MessageBoxHook set_message_box_hook(MessageBoxHook hook) { return slot().exchange(std::move(hook)); }

bool show_message_box(std::string_view title, std::string_view text, unsigned style) {
  const MessageBoxHook hook = slot().get();
  if (!hook) return stderr_box(title, text, style);
  try {
    return hook(title, text, style);
  } catch (...) {
    return false;
  }
}

MessageAskHook set_message_ask_hook(MessageAskHook hook) { return ask_slot().exchange(std::move(hook)); }

std::optional<int> ask_message_box(std::string_view title, std::string_view text, unsigned style) {
  const MessageAskHook hook = ask_slot().get();
  // Whether or not the write succeeds the answer is none, since standard error has no button to
  // press.
  if (!hook) {
    stderr_box(title, text, style);
    return std::nullopt;
  }
  try {
    return hook(title, text, style);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace trv::platform
