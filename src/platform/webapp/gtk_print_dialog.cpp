// GtkPrintUnixDialog on the main loop, answered through its response signal (no nested loop).
#include "platform/webapp/gtk_print_dialog.hpp"

#include <gtk/gtk.h>
#include <gtk/gtkunixprint.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>

namespace tesk::webapp {

namespace {

// Asks for print settings from a thread that is allowed to block. A shared Wait record goes to a
// job on the main loop, the job shows GTK's dialog, and the asker sleeps until the response
// handler stores a result and wakes it. An accepted dialog is turned into a print choice; other
// responses become an empty optional, meaning cancelled. The handler's own reference to the record
// is freed with its signal connection, so the record lives until both sides are done with it.
constexpr const char* kDialogTitle = "Print";

// GTK's paper names and the media names the print job uses for them.
struct PaperMedia {
  std::string_view gtk;
  std::string_view media;
};
// Matched by exact GTK name. A paper not listed here leaves the choice's media untouched, while
// its size in points is still passed on.
constexpr PaperMedia kPapers[] = {{"na_letter", "na_letter_8.5x11in"},
                                  {"na_legal", "na_legal_8.5x14in"},
                                  {"iso_a3", "iso_a3_297x420mm"},
                                  {"iso_a4", "iso_a4_210x297mm"},
                                  {"iso_a5", "iso_a5_148x210mm"}};

struct Wait {
  std::mutex lock;
  std::condition_variable done_cv;
  // Guarded by lock. It lets the wait end at once when the answer came before the asker began
  // waiting, and keeps a spurious wake-up from passing as an answer.
  bool done = false;
  PrintDialogResult result = tl::unexpected(std::string(kNoPrintDialogText));
  uint32_t pages = 0;

  void finish(PrintDialogResult r) {
    std::lock_guard g(lock);
    result = std::move(r);
    done = true;
    done_cv.notify_all();
  }
};

// Runs on the main loop while the dialog still exists. The settings object is a reference owned
// here and released at the end, so texts read from it are copied into the choice before that.
PrintDialogChoice choice_of(GtkPrintUnixDialog* dialog, uint32_t pages) {
  PrintDialogChoice c;
  GtkPrintSettings* settings = gtk_print_unix_dialog_get_settings(dialog);
  if (GtkPrinter* printer = gtk_print_unix_dialog_get_selected_printer(dialog)) {
    c.printer = gtk_printer_get_name(printer);
    // The file printer is virtual and names its output as a file address.
    const char* uri = gtk_print_settings_get(settings, GTK_PRINT_SETTINGS_OUTPUT_URI);
    if (gtk_printer_is_virtual(printer) && uri) {
      PrintDialogChoice::File file;
      // The path is a fresh allocation, copied and then freed. An address that is not a local file
      // gives null and leaves file.path as it was.
      if (char* path = g_filename_from_uri(uri, nullptr, nullptr)) {
        file.path = path;
        g_free(path);
      }
      const char* format = gtk_print_settings_get(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT);
      file.format = format ? format : "pdf";
      c.file = std::move(file);
    }
  }
  const int copies = gtk_print_settings_get_n_copies(settings);
  c.copies = copies > 0 ? static_cast<uint32_t>(copies) : 1;
  c.collate = gtk_print_settings_get_collate(settings);
  switch (gtk_print_settings_get_duplex(settings)) {
    case GTK_PRINT_DUPLEX_HORIZONTAL: c.sides = "two-sided-long-edge"; break;
    case GTK_PRINT_DUPLEX_VERTICAL: c.sides = "two-sided-short-edge"; break;
    default: c.sides = "one-sided"; break;
  }
  c.color = gtk_print_settings_get_use_color(settings);
  if (GtkPageSetup* setup = gtk_print_unix_dialog_get_page_setup(dialog)) {
    GtkPageOrientation o = gtk_page_setup_get_orientation(setup);
    c.landscape = o == GTK_PAGE_ORIENTATION_LANDSCAPE || o == GTK_PAGE_ORIENTATION_REVERSE_LANDSCAPE;
    if (GtkPaperSize* paper = gtk_page_setup_get_paper_size(setup)) {
      c.paper_width = gtk_paper_size_get_width(paper, GTK_UNIT_POINTS);
      c.paper_height = gtk_paper_size_get_height(paper, GTK_UNIT_POINTS);
      std::string_view name = gtk_paper_size_get_name(paper);
      for (const auto& [gtk, media] : kPapers) {
        if (name == gtk) c.media = std::string(media);
      }
    }
  }
  if (gtk_print_settings_get_print_pages(settings) == GTK_PRINT_PAGES_RANGES) {
    gint n = 0;
    GtkPageRange* ranges = gtk_print_settings_get_page_ranges(settings, &n);
    for (gint i = 0; i < n; ++i) {
      // GTK counts from 0; an open end means the last page.
      auto start = static_cast<uint32_t>(std::max(ranges[i].start, 0) + 1);
      // For a document of 10 pages, GTK's {0, 2} becomes 1 to 3, and {4, -1} becomes 5 to 10.
      auto end = ranges[i].end < 0 ? pages : static_cast<uint32_t>(ranges[i].end + 1);
      c.ranges.emplace_back(start, end);
    }
    g_free(ranges);
  } else {
    c.ranges.emplace_back(1, pages);
  }
  g_object_unref(settings);
  return c;
}

// data is this connection's heap-held reference to the Wait. Closing the window counts as
// cancelling, since only OK reads the settings. The settings must be read before the dialog is
// destroyed, and destroying it also drops the connection, so wait must not be used after that.
void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* wait = static_cast<std::shared_ptr<Wait>*>(data);
  if (response == GTK_RESPONSE_OK) {
    (*wait)->finish(choice_of(GTK_PRINT_UNIX_DIALOG(dialog), (*wait)->pages));
  } else {
    (*wait)->finish(std::optional<PrintDialogChoice>());
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

PrintDialogResult show_gtk_print_dialog(AppHandle& app, std::function<GtkWindow*()> owner, uint32_t page_count) {
  auto wait = std::make_shared<Wait>();
  wait->pages = page_count;
  app.post_main([wait, owner = std::move(owner)] {
    GtkWindow* parent = owner ? owner() : nullptr;
    GtkWidget* widget = gtk_print_unix_dialog_new(kDialogTitle, parent);
    auto* dialog = GTK_PRINT_UNIX_DIALOG(widget);
    gtk_window_set_modal(GTK_WINDOW(widget), TRUE);
    if (parent) gtk_window_set_transient_for(GTK_WINDOW(widget), parent);
    gtk_print_unix_dialog_set_embed_page_setup(dialog, TRUE);
    // With -1 there is no current page to offer, and selection is switched off below, which is why
    // choice_of only tells page ranges from the whole document.
    gtk_print_unix_dialog_set_current_page(dialog, -1);
    gtk_print_unix_dialog_set_support_selection(dialog, FALSE);
    gtk_print_unix_dialog_set_manual_capabilities(
        dialog, GtkPrintCapabilities(GTK_PRINT_CAPABILITY_COPIES | GTK_PRINT_CAPABILITY_COLLATE |
                                     // the file printer then offers only the formats we write
                                     GTK_PRINT_CAPABILITY_GENERATE_PDF | GTK_PRINT_CAPABILITY_GENERATE_PS));
    g_signal_connect_data(widget, "response", G_CALLBACK(on_response), new std::shared_ptr<Wait>(wait),
                          [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<Wait>*>(p); },
                          GConnectFlags(0));
    gtk_widget_show(widget);
  });
  // Waiting gives up the lock so that finish can take it. On the main loop this would block the
  // very loop that has to show the dialog.
  std::unique_lock g(wait->lock);
  wait->done_cv.wait(g, [&] { return wait->done; });
  return std::move(wait->result);
}

}  // namespace tesk::webapp
