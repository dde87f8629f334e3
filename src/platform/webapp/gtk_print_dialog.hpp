// The system print dialog of the GTK backend: GtkPrintUnixDialog, modal to the window that
// asked, shown on the main loop while the asking thread waits; its printer, settings and
// page ranges become the print choice.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/webapp/model.hpp"

typedef struct _GtkWindow GtkWindow;

namespace tesk::webapp {

// Any thread but the main one. owner runs on the main loop and gives the parent window (null
// when it has gone).
PrintDialogResult show_gtk_print_dialog(AppHandle& app, std::function<GtkWindow*()> owner, uint32_t page_count);

}  // namespace tesk::webapp
