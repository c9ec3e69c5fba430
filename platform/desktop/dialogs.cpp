/*
 * Shows message boxes as modal GTK dialogs and translates their answers to Windows-style button
 * ids. install_dialogs records the calling thread and sets two hooks, one that tells and one that
 * asks. Each hook compares the caller with that thread and writes to standard error instead of
 * touching GTK when they differ.
 */
#include "platform/desktop/dialogs.hpp"

#include <gtk/gtk.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/message_box.hpp"

namespace trv::platform {

namespace {

// The default id belongs to no thread, so on_gui_thread answers false until install_dialogs has
// run.
std::atomic<std::thread::id> g_gui_thread{};

GtkMessageType message_type(unsigned style) {
  // The icon is a value within the masked bits, not a single flag, so the whole field is compared.
  if ((style & 0xF0) == MB_ICONERROR) return GTK_MESSAGE_ERROR;
  if ((style & 0xF0) == MB_ICONQUESTION) return GTK_MESSAGE_QUESTION;
  return GTK_MESSAGE_INFO;
}

// Runs one modal dialog; answers the Windows-style button id.
int run_dialog(std::string_view title, std::string_view text, unsigned style) {
  const bool yes_no = (style & 0xF) == MB_YESNO;
  // The text goes in as an argument of "%s", so a percent sign in it is not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, message_type(style),
                                             yes_no ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK, "%s",
                                             std::string(text).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(title).c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  // Destroying only queues the work on screen; the pending events are run so that the box is gone
  // before the caller goes on.
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  if (response == GTK_RESPONSE_YES) return IDYES;
  if (response == GTK_RESPONSE_NO) return IDNO;
  if (response == GTK_RESPONSE_OK) return IDOK;
  // Closing the box without a button ends here. The asking hook turns this 0 into no answer.
  return 0;
}

}  // namespace

bool on_gui_thread() { return g_gui_thread.load() == std::this_thread::get_id(); }

bool install_dialogs() {
  // Without a display it returns before the hooks are set, which leaves the message boxes as they
  // were.
  if (!gtk_init_check(nullptr, nullptr)) return false;
  g_gui_thread.store(std::this_thread::get_id());
  set_message_box_hook([](std::string_view title, std::string_view text, unsigned style) -> bool {
    if (!on_gui_thread()) return stderr_message_box(title, text, style);
    run_dialog(title, text, style);
    return true;
  });
  set_message_ask_hook([](std::string_view title, std::string_view text, unsigned style) -> std::optional<int> {
    if (!on_gui_thread()) {
      stderr_message_box(title, text, style);
      return std::nullopt;
    }
    const int answer = run_dialog(title, text, style);
    if (answer == 0) return std::nullopt;
    return answer;
  });
  return true;
}

}  // namespace trv::platform
