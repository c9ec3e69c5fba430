#pragma once
// Message boxes as GTK dialogs.
//
// `install_dialogs` is called once on the thread that will run the GTK main
// loop. With a display, the message-box hooks then show GTK dialogs when
// called on that thread (elsewhere, and without a display, the boxes stay on
// standard error).

namespace trv::platform {

// Opens the display (GTK's own initialisation) and installs the hooks.
// Answers whether a display could be opened.
bool install_dialogs();

// Whether the calling thread is the one that installed the dialogs.
bool on_gui_thread();

}  // namespace trv::platform
