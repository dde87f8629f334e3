// GTK/WebKit backend. WebKit and GTK are touched on the main thread only; replies from other
// threads come back through g_idle. Command requests are refused unless they come from the
// app's own origin and carry the launch's key, which only the top frame's user script knows.
#include "platform/webapp/gtk_backend.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <fcntl.h>
#include <glib/gstdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/webapp/assets.hpp"
#include "platform/webapp/gtk_print_dialog.hpp"
#include "platform/webapp/runtime.hpp"

namespace tesk::webapp {

namespace {

// Also the least free room read_next_chunk guarantees before a read, so even a body of a few bytes
// gets a 4 MiB buffer.
constexpr size_t kBodyChunk = size_t{4} * 1024 * 1024;
// Argument texts up to and including this size are parsed on the main thread at once; body_done
// hands longer ones to the blocking pool.
constexpr size_t kInlineParseLimit = size_t{1} * 1024 * 1024;
constexpr size_t kIpcKeyBytes = 24;
// The entries of a menu on the bar are at depth 1, and a submenu entry found at depth 8 is left
// out. Submenus are held by shared pointers, so this bound also ends the recursion if one should
// contain itself.
constexpr int kMaxMenuDepth = 8;

// Builds the launch key: kIpcKeyBytes random bytes written as two lower-case hex digits each, high
// half first, so 24 bytes give 48 characters and a byte 0xAF gives "af". Hex needs no escaping in
// a header or in the bridge script.
std::string hex_key() {
  uint8_t raw[kIpcKeyBytes];
  size_t done = 0;
  // getrandom may fill only part of the buffer or be interrupted by a signal, so the loop goes on
  // from where it stopped. Any other error ends the process, which keeps a partly filled buffer
  // from becoming a key.
  while (done < sizeof raw) {
    ssize_t n = getrandom(raw + done, sizeof raw - done, 0);
    if (n > 0) done += static_cast<size_t>(n);
    else if (errno != EINTR) std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Looks at every byte even after a difference, so the time taken does not tell where two texts of
// the same length part. Only a difference in length returns early.
bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Wraps the text without copying it: the GBytes points into a heap string that its free function
// deletes with the last reference. The pointer must be taken after the move, because a short
// string keeps its characters inside the object itself.
GBytes* bytes_from_string(std::string s) {
  auto* owned = new std::string(std::move(s));
  return g_bytes_new_with_free_func(owned->data(), owned->size(),
                                    [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
}

// Shares the buffer from `offset` to its end without a copy; the heap-held shared pointer keeps it
// alive until WebKit is done reading. `offset` must not be past the end, as the length is an
// unsigned subtraction.
GBytes* bytes_from_shared(json::SharedBytes b, size_t offset) {
  auto* owned = new json::SharedBytes(std::move(b));
  const auto& v = **owned;
  return g_bytes_new_with_free_func(v.data() + offset, v.size() - offset,
                                    [](gpointer p) { delete static_cast<json::SharedBytes*>(p); }, owned);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes percent escapes in a single pass: "%41b" becomes "Ab", while "%2541" becomes "%41" and
// is not decoded again. A percent sign without two hex digits after it is kept as it stands, and
// so is a plus sign.
std::string url_path_decode(std::string_view p) {
  std::string out;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '%' && i + 2 < p.size() && hex_digit(p[i + 1]) >= 0 && hex_digit(p[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(p[i + 1]) * 16 + hex_digit(p[i + 2]));
      i += 2;
    } else {
      out += p[i];
    }
  }
  return out;
}

bool has_app_prefix(std::string_view url) {
  // The slash belongs to the comparison: without it, an address whose host merely begins with the
  // same text as the app's origin would pass too.
  std::string prefix = std::string(kAppOrigin) + "/";
  return url.substr(0, prefix.size()) == prefix;
}

// WebKit sends Origin on cross-origin requests (a foreign frame's fetch) but leaves it out of
// same-origin ones; those carry the page's own address as Referer instead.
bool from_app_origin(const HeaderMap& headers) {
  // An Origin header settles the matter alone, even when a Referer would have matched. With
  // neither header the answer is no.
  if (const std::string* origin = headers.first("Origin")) return *origin == kAppOrigin;
  const std::string* referer = headers.first("Referer");
  return referer && has_app_prefix(*referer);
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// Takes over the caller's reference to `body` but not to `req`: code that took its own reference
// to the request has to drop it after this returns.
void respond(WebKitURISchemeRequest* req, guint status, const char* content_type, GBytes* body, const Headers& headers) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(resp, status, nullptr);
  webkit_uri_scheme_response_set_content_type(resp, content_type);
  // Not freed here, because the response takes ownership of the header block when it is set below.
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
  soup_message_headers_append(h, "Cache-Control", "no-store");
  // Replaces instead of appending, so the header appears once even if `headers` already held a
  // content type.
  soup_message_headers_replace(h, "Content-Type", content_type);
  webkit_uri_scheme_response_set_http_headers(resp, h);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(body);
}

// The page tells success from rejection by this header, not by the status. A cross-origin response
// shows a custom header to scripts only when it is named in Access-Control-Expose-Headers, hence
// the second entry.
const Headers kIpcHeadersOk{{"Tesk-Ipc-Response", "ok"}, {"Access-Control-Expose-Headers", "Tesk-Ipc-Response"}};
const Headers kIpcHeadersError{{"Tesk-Ipc-Response", "error"}, {"Access-Control-Expose-Headers", "Tesk-Ipc-Response"}};

// Sends a command's outcome to the page. A rejection also goes out with status 200 and differs by
// its header, so error statuses are left to refuse_ipc. The request reference held by the caller
// stays with the caller.
void respond_ipc(WebKitURISchemeRequest* req, Reply reply) {
  switch (reply.kind) {
    case Reply::Kind::Json:
      if (reply.value.is_string()) {
        // A text answer travels as the text itself, so JSON text replies need no second escape.
        respond(req, 200, "text/plain", bytes_from_string(std::move(reply.value.as_string_mut())), kIpcHeadersOk);
      } else {
        respond(req, 200, "application/json", bytes_from_string(json::write_compact(reply.value)), kIpcHeadersOk);
      }
      break;
    case Reply::Kind::Raw:
      respond(req, 200, "application/octet-stream", bytes_from_shared(std::move(reply.bytes), reply.offset), kIpcHeadersOk);
      break;
    case Reply::Kind::Reject:
      respond(req, 200, "application/json", bytes_from_string(json::write_compact(reply.value)), kIpcHeadersError);
      break;
  }
}

// Answers a request that never reached a command handler. The text is the same for each status, so
// the body does not say which check failed.
void refuse_ipc(WebKitURISchemeRequest* req, guint status) {
  respond(req, status, "application/json", bytes_from_string(json::write_compact(json::Value(kIpcRefusedText))),
          kIpcHeadersError);
}

class GtkBackend;

// One top-level window as the rest of the program sees it. The object outlives its widgets: once
// GTK has destroyed them, window_ and view_ point at nothing usable, so code must check open_
// before it touches either. The methods that act on the window then return false or an empty
// optional.
class GtkAppWindow final : public Window {
 public:
  GtkAppWindow(GtkBackend& backend, std::string label) : backend_(backend), label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  bool eval(std::string script) override {
    if (!open_) return false;
    // The length is passed explicitly, so the script need not end in a zero byte. No callback is
    // given: true from eval means the script was handed to WebKit, not that it ran without error.
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return true;
  }
  std::optional<bool> is_fullscreen() override {
    if (!open_) return std::nullopt;
    return fullscreen_;
  }
  bool set_fullscreen(bool on) override {
    if (!open_) return false;
    // The window manager confirms later (or never, without one); the state asked for counts.
    fullscreen_ = on;
    if (on) gtk_window_fullscreen(GTK_WINDOW(window_));
    else gtk_window_unfullscreen(GTK_WINDOW(window_));
    return true;
  }
  std::optional<bool> is_maximized() override {
    if (!open_) return std::nullopt;
    return maximized_;
  }
  bool maximize() override {
    if (!open_) return false;
    // Recorded before the window manager has acted, so a query straight afterwards sees the
    // requested state; on_window_state corrects it when the real state changes.
    maximized_ = true;
    gtk_window_maximize(GTK_WINDOW(window_));
    return true;
  }
  bool unmaximize() override {
    if (!open_) return false;
    maximized_ = false;
    gtk_window_unmaximize(GTK_WINDOW(window_));
    return true;
  }
  // Continues the last button press seen by on_button_press as a window move. GTK needs that
  // press's button, root coordinates and time, so without a recorded press there is nothing to
  // start from.
  bool start_dragging() override {
    if (!open_ || !has_press_) return false;
    gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(press_button_), static_cast<gint>(press_x_),
                               static_cast<gint>(press_y_), press_time_);
    return true;
  }
  // Goes through "delete-event", so the window handler may still prevent it; true means only that
  // closing was asked for. destroy skips that question and leads straight to on_destroyed.
  bool close() override {
    if (!open_) return false;
    gtk_window_close(GTK_WINDOW(window_));
    return true;
  }
  bool destroy() override {
    if (!open_) return false;
    gtk_widget_destroy(window_);
    return true;
  }

  GtkBackend& backend_;
  std::string label_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // Set to false only by on_destroyed, and never set back, since a closed window is not reopened.
  bool open_ = true;
  bool fullscreen_ = false;
  bool maximized_ = false;
  bool has_press_ = false;
  // True between a drop and the arrival of its data; see on_drag_data_received.
  bool drop_pending_ = false;
  guint press_button_ = 0;
  double press_x_ = 0, press_y_ = 0;
  guint32 press_time_ = 0;
};

struct BodyRead;

// Owns the windows, the menu and the exit sequence, and carries each command request:
// handle_scheme, handle_ipc, the chunk reads, body_done and dispatch, then respond_ipc. Its state
// has no lock, because it is used on the main thread. Work that starts elsewhere has to come
// through post_main, as exit, request_exit and file_dialog do.
class GtkBackend final : public Backend, public AppHandle {
 public:
  explicit GtkBackend(std::vector<std::string> args) {
    // Starts at 1 because the first argument is the program's own name.
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--automation") automation_ = true;
    }
  }

  tl::expected<void, std::string> build(AppDefinition def) override;
  [[noreturn]] void run(RunHandler on_run) override;

  WindowRef webview_window(std::string_view label) override {
    for (auto& w : windows_) {
      // Closed windows stay in windows_, so they have to be skipped here; the label of a closed
      // window gives null.
      if (w->open_ && w->label() == label) return w;
    }
    return nullptr;
  }
  // Queues the function for the main loop and returns at once; even on the main thread it runs
  // later, not inside this call. Default priority puts it level with ordinary events instead of
  // behind them as an idle job would be. The destroy function frees the job after its single run.
  void post_main(MoveFn<void()> fn) override {
    auto* job = new MoveFn<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<MoveFn<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer p) { delete static_cast<MoveFn<void()>*>(p); });
  }
  // Ends the program without asking: the run handler gets Exit but no ExitRequested, so it cannot
  // prevent this. request_exit is the one that asks first.
  void exit(int code) override {
    post_main([this, code] { finish_exit(code); });
  }
  void request_exit(int code) override {
    post_main([this, code] {
      RunEvent ev{RunEvent::Type::ExitRequested, code, false};
      if (on_run_) on_run_(*this, ev);
      if (!ev.prevent_exit) finish_exit(code);
    });
  }
  PrintDialogResult print_dialog(WindowRef owner, uint32_t page_count) override {
    // A function is passed instead of a pointer, so that the parent is looked up when it is
    // needed. If the owner has closed by then, or there was none, the result is null; the captured
    // reference keeps the wrapper itself alive meanwhile.
    return show_gtk_print_dialog(*this, [owner]() -> GtkWindow* {
      auto* w = dynamic_cast<GtkAppWindow*>(owner.get());
      return w && w->open_ ? GTK_WINDOW(w->window_) : nullptr;
    }, page_count);
  }

  FileDialogResult file_dialog(FileDialogRequest request) override;

  // Signal entry points.
  void handle_scheme(WebKitURISchemeRequest* req);
  void handle_ipc(WebKitURISchemeRequest* req, std::string command);
  void body_done(std::unique_ptr<BodyRead> rd);
  void dispatch(WebKitURISchemeRequest* req, std::string command, Payload payload, HeaderMap headers, WindowRef window);
  bool on_delete(GtkAppWindow& w) {
    WindowEvent ev{WindowEvent::Type::CloseRequested, {}, false};
    emit_window_event(w, ev);
    return ev.prevent_close;
  }
  // The window is marked closed before its handler runs, so calls the handler makes on it fail
  // cleanly and a search by label no longer finds it. When no open window is left, the run handler
  // is asked about exiting, without a code; if it prevents that, the program goes on with no
  // window.
  void on_destroyed(GtkAppWindow& w) {
    w.open_ = false;
    WindowEvent ev{WindowEvent::Type::Destroyed, {}, false};
    emit_window_event(w, ev);
    for (auto& other : windows_) {
      if (other->open_) return;
    }
    RunEvent req{RunEvent::Type::ExitRequested, std::nullopt, false};
    if (on_run_) on_run_(*this, req);
    if (!req.prevent_exit) finish_exit(0);
  }
  void emit_window_event(GtkAppWindow& w, WindowEvent& ev) {
    if (def_.on_window) def_.on_window(*this, w, ev);
  }
  bool allow_navigation(const char* uri) { return navigation_allowed(def_.plugins, uri ? uri : ""); }
  void menu_activated(const std::string& id) {
    if (def_.on_menu) def_.on_menu(*this, id);
  }
  void predefined(PredefinedKind kind, GtkAppWindow* w);
  bool takes_downloads() const { return static_cast<bool>(def_.on_download); }
  // A finished download's bytes to the handler; a failure of its own or the handler's is shown.
  void download_finished(Download download);
  void download_failed(const std::string& why);
  WebKitWebView* automation_view() {
    for (auto& w : windows_) {
      if (w->open_) return w->view_;
    }
    return nullptr;
  }
  GtkAppWindow* window_of_view(WebKitWebView* view) {
    for (auto& w : windows_) {
      if (w->view_ == view) return w.get();
    }
    return nullptr;
  }

 private:
  // Runs at most once: the flag is set before the Exit event, so a handler that asks to exit again
  // from within it does not start over. _Exit skips destructors and atexit functions, which is why
  // the output streams are flushed by hand first.
  void finish_exit(int code) {
    if (exiting_) return;
    exiting_ = true;
    RunEvent ev{RunEvent::Type::Exit, code, false};
    if (on_run_) on_run_(*this, ev);
    std::fflush(nullptr);
    std::_Exit(code);
  }
  GtkWidget* build_menu_bar(GtkAppWindow& w, GtkAccelGroup* accel);
  void fill_menu(GtkWidget* shell, const std::vector<MenuEntry>& entries, GtkAppWindow& w, GtkAccelGroup* accel, int depth);

  AppDefinition def_;
  MenuSpec menu_;
  RunHandler on_run_;
  // Entries are added by build and never removed. Signal handlers and menu actions hold raw
  // pointers to these objects, so removing a closed window here would leave them dangling.
  std::vector<std::shared_ptr<GtkAppWindow>> windows_;
  // Made once by build, written into bridge_ for the page to send back, and compared with the
  // header of each command request in handle_ipc.
  std::string key_;
  std::string bridge_;
  WebKitWebContext* context_ = nullptr;
  bool automation_ = false;
  bool exiting_ = false;
};

// The state of one request body while it is read. It has a single owner at a time: a unique_ptr in
// running code, or the raw pointer given to a pending read. Its destructor frees the buffer and
// drops the stream and request references, so an early return needs no clean-up of its own.
struct BodyRead {
  GtkBackend* backend;
  WebKitURISchemeRequest* req;
  GInputStream* stream;
  // Grown with realloc: large blocks are remapped, not copied or cleared, as the body grows.
  uint8_t* data = nullptr;
  size_t cap = 0;
  size_t len = 0;
  std::string command;
  HeaderMap headers;
  bool raw = false;
  WindowRef window;
  ~BodyRead() {
    std::free(data);
    if (stream) g_object_unref(stream);
    if (req) g_object_unref(req);
  }
};

void read_next_chunk(BodyRead* rd);

// Takes the state back from the finished read. A negative count is a read error, zero is the end
// of the body, and anything else is the number of bytes added. Ownership is released again only
// when another read follows, so the other paths free everything on return.
void on_chunk(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<BodyRead> rd(static_cast<BodyRead*>(data));
  GError* err = nullptr;
  gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), res, &err);
  if (n < 0) {
    g_clear_error(&err);
    refuse_ipc(rd->req, 400);
    return;
  }
  if (n == 0) {
    GtkBackend* b = rd->backend;
    b->body_done(std::move(rd));
    return;
  }
  rd->len += static_cast<size_t>(n);
  // Checked after the bytes have arrived, so the buffer may pass the limit by up to one chunk
  // before the request is refused. A body of exactly the limit is accepted.
  if (rd->len > kMaxIpcBody) {
    refuse_ipc(rd->req, 413);
    return;
  }
  read_next_chunk(rd.release());
}

void read_next_chunk(BodyRead* rd) {
  if (rd->cap - rd->len < kBodyChunk) {
    // Doubling keeps the number of reallocations low, and the second term serves the first read,
    // when cap is 0. The first buffer is thus 4 MiB; after a read of 1 MiB only 3 MiB are free, so
    // it grows to max(8, 5) = 8 MiB.
    size_t cap = std::max(rd->cap * 2, rd->len + kBodyChunk);
    // The result goes into its own variable because a failed realloc leaves the old block
    // allocated; rd->data must still point to it for the destructor to free.
    auto* grown = static_cast<uint8_t*>(std::realloc(rd->data, cap));
    if (!grown) {
      refuse_ipc(rd->req, 413);
      delete rd;
      return;
    }
    rd->data = grown;
    rd->cap = cap;
  }
  // From here the pending read owns `rd`, and on_chunk takes it back. The buffer must not be moved
  // or freed until then, as the read writes straight into it.
  g_input_stream_read_async(rd->stream, rd->data + rd->len, kBodyChunk, G_PRIORITY_DEFAULT, nullptr, on_chunk, rd);
}

// Serves both kinds of request under the app's scheme. The command prefix is tested before the
// asset table, so an asset whose path began with it could not be reached.
void GtkBackend::handle_scheme(WebKitURISchemeRequest* req) {
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  const char* raw_path = webkit_uri_scheme_request_get_path(req);
  if (!uri || !has_app_prefix(uri)) {
    respond(req, 404, "text/plain", bytes_from_string("Not found"), {});
    return;
  }
  std::string_view path = raw_path ? raw_path : "/";
  if (path.substr(0, kIpcPathPrefix.size()) == kIpcPathPrefix) {
    handle_ipc(req, std::string(path.substr(kIpcPathPrefix.size())));
    return;
  }
  // Asset names have no leading slash: "/a%20b.js" is looked up as "a b.js". The bare root becomes
  // empty and is replaced by the first window's page.
  std::string asset = url_path_decode(path.substr(path.empty() ? 0 : 1));
  if (asset.empty()) asset = def_.config.windows.empty() ? "index.html" : def_.config.windows.front().page;
  const AssetEntry* entry = find_asset(def_.config.assets, asset);
  if (!entry) {
    respond(req, 404, "text/plain", bytes_from_string("Not found"), {});
    return;
  }
  auto data = inflate_asset(*entry);
  if (!data) {
    respond(req, 500, "text/plain", bytes_from_string(data.error()), {});
    return;
  }
  std::string mime(mime_type_for(asset));
  respond(req, 200, mime.c_str(), bytes_from_string(std::move(*data)), {});
}

// Decides whether a command request is let in before any of its body is read, then starts reading.
// The command's name is the rest of the path after the prefix, passed on without percent decoding.
void GtkBackend::handle_ipc(WebKitURISchemeRequest* req, std::string command) {
  const char* method = webkit_uri_scheme_request_get_http_method(req);
  SoupMessageHeaders* sh = webkit_uri_scheme_request_get_http_headers(req);
  HeaderMap headers;
  if (sh) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, sh);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&it, &name, &value)) headers.add(name, value ? value : "");
  }
  const std::string* key = headers.first(kIpcKeyHeader);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(req);
  GtkAppWindow* win = window_of_view(view);
  const char* top = view ? webkit_web_view_get_uri(view) : nullptr;
  // All of these must hold: a POST from the app's origin with the right key, sent by a view of one
  // of our windows whose top page is still the app's own. The last test covers a view that has
  // moved on to a foreign page. A failure gets the same 403 whichever test it was.
  if (!method || std::strcmp(method, "POST") != 0 || !from_app_origin(headers) || !key ||
      !constant_time_equal(*key, key_) || !win || !top || !has_app_prefix(top)) {
    refuse_ipc(req, 403);
    return;
  }
  const std::string* type = headers.first("Content-Type");
  auto rd = std::make_unique<BodyRead>();
  rd->backend = this;
  // The answer is sent after this callback has returned, so the request needs a reference of its
  // own; ~BodyRead drops it.
  rd->req = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(req));
  rd->stream = webkit_uri_scheme_request_get_http_body(req);
  rd->command = std::move(command);
  // A search instead of an equality test, so that parameters after the type do not turn a raw body
  // into JSON text.
  rd->raw = type && type->find("application/octet-stream") != std::string::npos;
  // Exchanges the raw pointer for a shared one, which keeps the window object alive during the
  // reads, or for null if the window has closed.
  rd->window = webview_window(win->label());
  rd->headers = std::move(headers);
  // A request without a body goes on with a null buffer and length 0, which body_done treats as
  // empty arguments.
  if (!rd->stream) {
    body_done(std::move(rd));
    return;
  }
  read_next_chunk(rd.release());
}

void GtkBackend::body_done(std::unique_ptr<BodyRead> rd) {
  // A second reference, because `rd` and its own go away when this function returns while the
  // command may answer much later. It is dropped right after the answer is sent, in `finish` or in
  // the responder made by dispatch.
  WebKitURISchemeRequest* req = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(rd->req));
  if (rd->raw) {
    auto bytes = std::make_shared<const std::vector<uint8_t>>(rd->data, rd->data + rd->len);
    std::free(rd->data);
    // Cleared so that ~BodyRead does not free the block a second time. Freeing it before dispatch
    // means the command does not run with both copies in memory.
    rd->data = nullptr;
    dispatch(req, std::move(rd->command), RawBody{std::move(bytes)}, std::move(rd->headers), std::move(rd->window));
    return;
  }
  // Owns the malloc'ed buffer once it has left BodyRead. The exchange below leaves null behind, so
  // the buffer has one owner, and the parsing job can carry it to another thread.
  struct Text {
    uint8_t* data = nullptr;
    size_t len = 0;
    Text() = default;
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    ~Text() { std::free(data); }
  };
  auto text_buf = std::make_shared<Text>();
  text_buf->data = std::exchange(rd->data, nullptr);
  text_buf->len = rd->len;
  // Works in two stages. Calling it parses the text, which touches neither GTK nor WebKit and may
  // happen on any thread; it returns a second function, `finish`, which rejects or dispatches and
  // has to run on the main thread.
  auto parse_and_dispatch = [this, req, command = std::move(rd->command), buf = std::move(text_buf),
                             headers = std::move(rd->headers), window = std::move(rd->window)]() mutable {
    std::string_view text(reinterpret_cast<const char*>(buf->data), buf->len);
    tl::expected<json::Value, std::string> args = json::Value(json::Object{});
    // A body that is empty or only white space counts as an empty object, so a command without
    // arguments need not send "{}".
    if (text.find_first_not_of(" \t\r\n") != std::string_view::npos) {
      try {
        args = json::parse(text, json::kCommandMaxDepth);
      } catch (const std::bad_alloc&) {
        // `finish` compares with this exact text to choose its message, so the two must be changed
        // together.
        args = tl::unexpected(std::string("out of memory"));
      }
    }
    // Frees the request text before the command runs, so a large body is not held beside the
    // values parsed from it.
    buf.reset();
    auto finish = [this, req, command = std::move(command), args = std::move(args), headers = std::move(headers),
                   window = std::move(window)]() mutable {
      if (!args) {
        Reply r;
        r.kind = Reply::Kind::Reject;
        r.value = json::Value(args.error() == "out of memory" ? "The command arguments are too large."
                                                              : "The command arguments are not valid JSON.");
        respond_ipc(req, std::move(r));
        g_object_unref(req);
        return;
      }
      dispatch(req, std::move(command), std::move(*args), std::move(headers), std::move(window));
    };
    return finish;
  };
  if (rd->len <= kInlineParseLimit) {
    // The first call parses and the second runs the returned `finish`, both here on the main
    // thread.
    parse_and_dispatch()();
  } else {
    // Large argument texts are parsed off the main thread so the window stays responsive.
    runtime().blocking_pool().submit([this, job = std::move(parse_and_dispatch)]() mutable {
      // job() is evaluated here on the pool thread, so the parsing happens there; only the
      // returned `finish` is posted to the main thread.
      post_main(job());
    });
  }
}

void GtkBackend::dispatch(WebKitURISchemeRequest* req, std::string command, Payload payload, HeaderMap headers,
                          WindowRef window) {
  CommandRequest cr;
  cr.name = std::move(command);
  cr.payload = std::move(payload);
  cr.headers = std::move(headers);
  // The window may have closed while the body was read or parsed; the command then runs with no
  // window instead of a dead one.
  cr.window = window && static_cast<GtkAppWindow*>(window.get())->open_ ? std::move(window) : nullptr;
  cr.app = this;
  // The command may answer from another thread, so the request is not touched here but in the
  // posted job. That job also drops the reference taken in body_done, so a request must be
  // answered once only.
  cr.responder = Responder([this, req](Reply r) mutable {
    post_main([req, r = std::move(r)]() mutable {
      respond_ipc(req, std::move(r));
      g_object_unref(req);
    });
  });
  dispatch_command(def_.on_invoke, std::move(cr));
}

void GtkBackend::predefined(PredefinedKind kind, GtkAppWindow* w) {
  if (!w || !w->open_) return;
  switch (kind) {
    // Quit and CloseWindow take the routes that ask the handlers first, so either can be
    // prevented.
    case PredefinedKind::Quit: request_exit(0); break;
    case PredefinedKind::CloseWindow: w->close(); break;
    case PredefinedKind::Minimize: gtk_window_iconify(GTK_WINDOW(w->window_)); break;
    case PredefinedKind::Maximize:
      // The toggles rely on the recorded state, which on_window_state keeps in step when the user
      // changes the window by other means.
      if (w->maximized_) w->unmaximize();
      else w->maximize();
      break;
    case PredefinedKind::Fullscreen: w->set_fullscreen(!w->fullscreen_); break;
    case PredefinedKind::Undo: webkit_web_view_execute_editing_command(w->view_, WEBKIT_EDITING_COMMAND_UNDO); break;
    case PredefinedKind::Redo: webkit_web_view_execute_editing_command(w->view_, WEBKIT_EDITING_COMMAND_REDO); break;
    case PredefinedKind::Cut: webkit_web_view_execute_editing_command(w->view_, WEBKIT_EDITING_COMMAND_CUT); break;
    case PredefinedKind::Copy: webkit_web_view_execute_editing_command(w->view_, WEBKIT_EDITING_COMMAND_COPY); break;
    case PredefinedKind::Paste: webkit_web_view_execute_editing_command(w->view_, WEBKIT_EDITING_COMMAND_PASTE); break;
    case PredefinedKind::SelectAll:
      webkit_web_view_execute_editing_command(w->view_, WEBKIT_EDITING_COMMAND_SELECT_ALL);
      break;
    default: break;
  }
}

// What an "activate" handler needs, one per menu item and deleted with the signal connection. `id`
// serves the app's own items and `kind` the predefined ones. The raw window pointer holds because
// windows_ keeps its objects.
struct MenuAction {
  GtkBackend* backend;
  GtkAppWindow* window;
  std::string id;
  std::optional<PredefinedKind> kind;
};

// Null does more than leave out a label: fill_menu uses it to drop the whole entry.
const char* predefined_text(PredefinedKind k) {
  switch (k) {
    case PredefinedKind::Quit: return "Quit";
    case PredefinedKind::Undo: return "Undo";
    case PredefinedKind::Redo: return "Redo";
    case PredefinedKind::Cut: return "Cut";
    case PredefinedKind::Copy: return "Copy";
    case PredefinedKind::Paste: return "Paste";
    case PredefinedKind::SelectAll: return "Select All";
    case PredefinedKind::Minimize: return "Minimize";
    case PredefinedKind::Maximize: return "Maximize";
    case PredefinedKind::CloseWindow: return "Close Window";
    case PredefinedKind::Fullscreen: return "Toggle Full Screen";
    default: return nullptr;  // hide, hide others, show all and services have no GTK form
  }
}

guint key_for(const std::string& key) {
  if (key.size() == 1) {
    char c = key[0];
    // GDK has separate key values for upper and lower case. The lower-case one is used, and Shift
    // is given as a modifier: 'S' (83) becomes 's' (115).
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return gdk_unicode_to_keyval(static_cast<guint32>(static_cast<unsigned char>(c)));
  }
  static const std::pair<const char*, const char*> kNames[] = {
      {"Enter", "Return"}, {"Return", "Return"}, {"Escape", "Escape"}, {"Esc", "Escape"}, {"Space", "space"},
      {"Tab", "Tab"}, {"Backspace", "BackSpace"}, {"Delete", "Delete"}, {"Up", "Up"}, {"Down", "Down"},
      {"Left", "Left"}, {"Right", "Right"}, {"Home", "Home"}, {"End", "End"}, {"PageUp", "Page_Up"},
      {"PageDown", "Page_Down"}, {"Plus", "plus"}};
  for (const auto& [from, to] : kNames) {
    if (key == from) return gdk_keyval_from_name(to);
  }
  // Function keys have the same names in GDK, so "F5" passes through unchanged. A name GDK does
  // not know, such as "Foo", gives GDK_KEY_VoidSymbol like the fallback below.
  if (key.size() >= 2 && key[0] == 'F') return gdk_keyval_from_name(key.c_str());
  return GDK_KEY_VoidSymbol;
}

// An accelerator text that does not parse, or names no key, leaves the item without one.
void add_accelerator(GtkWidget* item, const std::string& text, GtkAccelGroup* accel) {
  auto acc = parse_accelerator(text);
  if (!acc) return;
  guint keyval = key_for(acc->key);
  GdkModifierType mods = GdkModifierType(0);
  if (acc->control) mods = GdkModifierType(mods | GDK_CONTROL_MASK);
  if (acc->shift) mods = GdkModifierType(mods | GDK_SHIFT_MASK);
  if (acc->alt) mods = GdkModifierType(mods | GDK_MOD1_MASK);
  if (acc->super) mods = GdkModifierType(mods | GDK_SUPER_MASK);
  if (keyval != GDK_KEY_VoidSymbol && keyval != 0) {
    // Tied to the item's "activate" signal, so the shortcut and a click run the same handler; the
    // visible flag shows the shortcut beside the label.
    gtk_widget_add_accelerator(item, "activate", accel, keyval, mods, GTK_ACCEL_VISIBLE);
  }
}

// Appends one widget per entry to `shell` and calls itself for submenus. An entry that cannot be
// shown is skipped without an error, and the rest keep their order.
void GtkBackend::fill_menu(GtkWidget* shell, const std::vector<MenuEntry>& entries, GtkAppWindow& w,
                           GtkAccelGroup* accel, int depth) {
  for (const auto& e : entries) {
    GtkWidget* item = nullptr;
    if (const auto* mi = std::get_if<MenuItem>(&e)) {
      item = gtk_menu_item_new_with_label(mi->text.c_str());
      gtk_widget_set_sensitive(item, mi->enabled);
      auto* act = new MenuAction{this, &w, mi->id, std::nullopt};
      g_signal_connect_data(
          item, "activate",
          G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
            auto* a = static_cast<MenuAction*>(p);
            a->backend->menu_activated(a->id);
          }),
          act, [](gpointer p, GClosure*) { delete static_cast<MenuAction*>(p); }, GConnectFlags(0));
      if (mi->accelerator) add_accelerator(item, *mi->accelerator, accel);
    } else if (std::holds_alternative<MenuSeparator>(e)) {
      item = gtk_separator_menu_item_new();
    } else if (const auto* pd = std::get_if<MenuPredefined>(&e)) {
      const char* text = pd->text ? pd->text->c_str() : predefined_text(pd->kind);
      // Tests the kind, not `text`: an entry with a label of its own is still left out when its
      // kind has no GTK form. `text` can be null until this check has passed.
      if (!predefined_text(pd->kind)) continue;
      item = gtk_menu_item_new_with_label(text);
      auto* act = new MenuAction{this, &w, {}, pd->kind};
      g_signal_connect_data(
          item, "activate",
          G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
            auto* a = static_cast<MenuAction*>(p);
            a->backend->predefined(*a->kind, a->window);
          }),
          act, [](gpointer p, GClosure*) { delete static_cast<MenuAction*>(p); }, GConnectFlags(0));
      if (auto standard = predefined_accelerator(menu_, pd->kind)) add_accelerator(item, *standard, accel);
    } else if (const auto* sub = std::get_if<std::shared_ptr<Submenu>>(&e)) {
      if (!*sub || depth >= kMaxMenuDepth) continue;
      item = gtk_menu_item_new_with_label((*sub)->text.c_str());
      GtkWidget* menu = gtk_menu_new();
      fill_menu(menu, (*sub)->entries, w, accel, depth + 1);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), menu);
    }
    if (item) gtk_menu_shell_append(GTK_MENU_SHELL(shell), item);
  }
}

// Runs once for each window, since a widget can have only one parent; the items of each bar
// therefore act on their own window.
GtkWidget* GtkBackend::build_menu_bar(GtkAppWindow& w, GtkAccelGroup* accel) {
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& sub : menu_.submenus) {
    GtkWidget* top = gtk_menu_item_new_with_label(sub.text.c_str());
    GtkWidget* menu = gtk_menu_new();
    fill_menu(menu, sub.entries, w, accel, 1);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  return bar;
}

// Signal trampolines.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<GtkAppWindow*>(data);
  // TRUE stops GTK's default answer to this event, which is to destroy the window.
  return w->backend_.on_delete(*w) ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<GtkAppWindow*>(data);
  w->backend_.on_destroyed(*w);
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* ev, gpointer data) {
  auto* w = static_cast<GtkAppWindow*>(data);
  // changed_mask limits the update to what this event is about, so an unrelated change, such as a
  // loss of focus, does not overwrite the states recorded when they were asked for.
  if (ev->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) {
    w->fullscreen_ = (ev->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  }
  if (ev->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) {
    w->maximized_ = (ev->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  }
  return FALSE;
}

gboolean on_button_press(GtkWidget*, GdkEventButton* ev, gpointer data) {
  auto* w = static_cast<GtkAppWindow*>(data);
  w->has_press_ = true;
  w->press_button_ = ev->button;
  // Root coordinates, as gtk_window_begin_move_drag expects them, not positions within the view.
  // FALSE at the end lets the web view handle the click as usual.
  w->press_x_ = ev->x_root;
  w->press_y_ = ev->y_root;
  w->press_time_ = ev->time;
  return FALSE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* w = static_cast<GtkAppWindow*>(data);
  // Response decisions are left to WebKit's default.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  bool allowed = w->backend_.allow_navigation(uri);
  // A request for a new window is refused even when its address is allowed, so pages stay in the
  // windows made by build. TRUE tells WebKit that the decision has been made here.
  if (!allowed || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer data) {
  // Only notes that a drop has happened; FALSE leaves its handling to the web view, and the files
  // are collected when the data arrives.
  static_cast<GtkAppWindow*>(data)->drop_pending_ = true;
  return FALSE;
}

void on_drag_data_received(GtkWidget*, GdkDragContext* ctx, gint, gint, GtkSelectionData* sel, guint, guint,
                           gpointer data) {
  auto* w = static_cast<GtkAppWindow*>(data);
  // Data can also be delivered while a drag merely hovers over the view. Without the flag, such a
  // delivery would be reported as dropped files.
  if (!w->drop_pending_) return;
  w->drop_pending_ = false;
  // Only drags from outside the program carry files for us.
  if (gtk_drag_get_source_widget(ctx)) return;
  gchar** uris = gtk_selection_data_get_uris(sel);
  if (!uris) return;
  WindowEvent ev{WindowEvent::Type::DragDrop, {}, false};
  for (gchar** u = uris; *u; ++u) {
    // Gives null for an address that is not a local file, such as a dragged web link; those are
    // skipped, and if no path remains no event is sent.
    gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
    if (path) {
      ev.paths.emplace_back(path);
      g_free(path);
    }
  }
  g_strfreev(uris);
  if (!ev.paths.empty()) w->backend_.emit_window_event(*w, ev);
}

void on_view_close(WebKitWebView*, gpointer data) {
  auto* w = static_cast<GtkAppWindow*>(data);
  // Destroys the window directly when the page closes itself, so no CloseRequested event is sent.
  // The check prevents a second destroy.
  if (w->open_) gtk_widget_destroy(w->window_);
}

// One download of the web view. WebKit writes it into a private folder of ours (never one of
// the user's folders); once it has finished, the bytes go to the download handler, which asks
// where to save them, and the folder is removed.
struct DownloadRun {
  GtkBackend* backend = nullptr;
  std::string url;
  std::string suggested;
  std::string folder;  // empty until the destination is set
  // The first reason recorded is kept. Cancelling a download makes WebKit report a failure too,
  // and that general message must not replace the real cause.
  std::optional<std::string> failure;
  DownloadRun() = default;
  DownloadRun(const DownloadRun&) = delete;
  DownloadRun& operator=(const DownloadRun&) = delete;
  // Empties the folder before removing it, because rmdir works only on an empty one. It runs
  // whether the download succeeded or not.
  ~DownloadRun() {
    if (folder.empty()) return;
    if (GDir* dir = g_dir_open(folder.c_str(), 0, nullptr)) {
      while (const char* name = g_dir_read_name(dir)) (void)g_unlink((folder + "/" + name).c_str());
      g_dir_close(dir);
    }
    (void)g_rmdir(folder.c_str());
  }
};

constexpr const char* kDownloadRunKey = "tesk-download-run";
// A fixed name, so the name suggested by the page has no part in the path written to; it is only
// passed on to the handler.
constexpr const char* kDownloadFileName = "download";

// The downloaded file's bytes, never more than the download limit.
tl::expected<std::vector<uint8_t>, std::string> read_download(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return tl::unexpected(std::string(kDownloadNotFinished));
  std::vector<uint8_t> out;
  struct stat st {};
  // Only a regular file is read, and O_NOFOLLOW above has already refused a symbolic link in its
  // place.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok && static_cast<uint64_t>(st.st_size) > kMaxDownloadBytes) {
    ::close(fd);
    return tl::unexpected(std::string(kDownloadTooLarge));
  }
  // The size is fixed from here on. If the file turns out shorter, read returns 0 and the result
  // is an error, not a buffer with zeros at its end.
  if (ok) out.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (ok && done < out.size()) {
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (!ok) return tl::unexpected(std::string(kDownloadNotFinished));
  return out;
}

gboolean on_download_decide_destination(WebKitDownload* download, gchar*, gpointer data) {
  auto* run = static_cast<DownloadRun*>(data);
  GError* err = nullptr;
  gchar* folder = g_dir_make_tmp("tesk-download-XXXXXX", &err);
  if (!folder) {
    // The reason is stored before the cancel, so that on_download_failed finds it already set.
    run->failure = std::string("Couldn't make a private folder for the download: ") + (err ? err->message : "") + ".";
    g_clear_error(&err);
    webkit_download_cancel(download);
    return TRUE;
  }
  // Recorded as soon as the folder exists, so ~DownloadRun removes it even if a later step fails.
  run->folder = folder;
  g_free(folder);
  gchar* uri = g_filename_to_uri((run->folder + "/" + kDownloadFileName).c_str(), nullptr, nullptr);
  if (!uri) {
    run->failure = std::string(kDownloadNotFinished);
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void on_download_received(WebKitDownload* download, guint64, gpointer data) {
  auto* run = static_cast<DownloadRun*>(data);
  // Stops an oversized download while it is still arriving instead of after it has filled the
  // disk. Once a failure is recorded, later data signals do not cancel again.
  if (run->failure || webkit_download_get_received_data_length(download) <= kMaxDownloadBytes) return;
  run->failure = std::string(kDownloadTooLarge);
  webkit_download_cancel(download);
}

void on_download_failed(WebKitDownload*, GError*, gpointer data) {
  auto* run = static_cast<DownloadRun*>(data);
  if (!run->failure) run->failure = std::string(kDownloadNotFinished);
}

// Always the last signal of a download, after "failed" when it failed.
void on_download_finished(WebKitDownload* download, gpointer data) {
  auto* run = static_cast<DownloadRun*>(data);
  GtkBackend* backend = run->backend;
  tl::expected<std::vector<uint8_t>, std::string> bytes = tl::unexpected(run->failure.value_or(""));
  if (!run->failure) {
    // An empty folder name means no destination was ever set, so there is no file to read.
    bytes = run->folder.empty() ? tl::unexpected(std::string(kDownloadNotFinished))
                                : read_download(run->folder + "/" + kDownloadFileName);
  }
  // Copied out before the next line, which deletes `run`; nothing may use `run` after that. The
  // bytes are already in memory by then, so the folder can go.
  Download done{run->url, run->suggested, nullptr};
  g_object_set_data(G_OBJECT(download), kDownloadRunKey, nullptr);  // our folder goes now
  if (!bytes) {
    backend->download_failed(bytes.error());
    return;
  }
  done.bytes = std::make_shared<const std::vector<uint8_t>>(std::move(*bytes));
  backend->download_finished(std::move(done));
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* backend = static_cast<GtkBackend*>(data);
  // Without a handler there is nowhere to send the bytes, so the download is cancelled before any
  // signals are connected, and no message appears.
  if (!backend->takes_downloads()) {
    webkit_download_cancel(download);
    return;
  }
  auto* run = new DownloadRun;
  run->backend = backend;
  if (WebKitURIRequest* request = webkit_download_get_request(download)) {
    if (const char* uri = webkit_uri_request_get_uri(request)) run->url = uri;
  }
  // The download object owns `run` and deletes it when on_download_finished clears the entry, or
  // with the download itself. The signal handlers below borrow the same pointer.
  g_object_set_data_full(G_OBJECT(download), kDownloadRunKey, run, [](gpointer p) { delete static_cast<DownloadRun*>(p); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(+[](WebKitDownload* d, gchar* name, gpointer p) -> gboolean {
                     // The suggested name comes only with this signal, so it is kept here for the
                     // handler.
                     static_cast<DownloadRun*>(p)->suggested = name ? name : "";
                     return on_download_decide_destination(d, name, p);
                   }), run);
  g_signal_connect(download, "received-data", G_CALLBACK(on_download_received), run);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), run);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), run);
}

void on_scheme_request(WebKitURISchemeRequest* req, gpointer data) { static_cast<GtkBackend*>(data)->handle_scheme(req); }

// Hands the driver the view of the first open window instead of creating one, so automation works
// on the real interface; null when no window is open.
WebKitWebView* on_create_automation_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<GtkBackend*>(data)->automation_view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Tesk");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_automation_view), data);
}

// The order matters: the key goes into the bridge script, and the script into each view, before a
// page loads; the menu must exist before the bars are built from it. An error ends the build at
// that step. Nothing is shown until run.
tl::expected<void, std::string> GtkBackend::build(AppDefinition def) {
  def_ = std::move(def);
  // Must come before GTK starts, which would otherwise set the process locale from the environment
  // and could change, for example, the decimal point in C number formatting.
  gtk_disable_setlocale();
  if (!gtk_init_check(nullptr, nullptr)) return tl::unexpected(std::string("cannot open the display"));
  key_ = hex_key();
  if (const AssetEntry* bridge = find_asset(def_.config.assets, kBridgeAsset)) {
    auto text = inflate_asset(*bridge);
    if (!text) return tl::unexpected(text.error());
    bridge_ = std::move(*text);
    // Only the first placeholder is replaced. A script without one is an error at start, as its
    // requests could not carry the key and would all be refused.
    size_t at = bridge_.find(kBridgeKeyPlaceholder);
    if (at == std::string::npos) return tl::unexpected(std::string("the bridge script has no key placeholder"));
    bridge_.replace(at, kBridgeKeyPlaceholder.size(), key_);
  } else {
    return tl::unexpected(std::string("the asset table has no bridge script"));
  }

  context_ = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context_, std::string(kAppScheme).c_str(), on_scheme_request, this, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(sm, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, std::string(kAppScheme).c_str());
  g_signal_connect(context_, "download-started", G_CALLBACK(on_download_started), this);
  if (automation_) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  // The setups run before any window exists, so webview_window gives them null. The same is true
  // of the menu function below.
  for (auto& setup : def_.setups) {
    auto r = setup(*this);
    if (!r) return r;
  }
  if (def_.menu) {
    auto m = def_.menu(*this);
    if (!m) return tl::unexpected(m.error());
    menu_ = std::move(*m);
  }

  for (const auto& cfg : def_.config.windows) {
    auto w = std::make_shared<GtkAppWindow>(*this, cfg.label);
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    // Injected at document start, so the bridge is in place before the page's own scripts run.
    WebKitUserScript* script = webkit_user_script_new(bridge_.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    w->view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", ucm,
                                            "is-controlled-by-automation", automation_ ? TRUE : FALSE, nullptr));
    g_object_unref(ucm);
    w->window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w->window_), cfg.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(w->window_), cfg.width, cfg.height);
    GdkGeometry hints{};
    hints.min_width = cfg.min_width;
    hints.min_height = cfg.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(w->window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    if (!menu_.submenus.empty()) {
      GtkAccelGroup* accel = gtk_accel_group_new();
      gtk_window_add_accel_group(GTK_WINDOW(w->window_), accel);
      gtk_box_pack_start(GTK_BOX(box), build_menu_bar(*w, accel), FALSE, FALSE, 0);
      g_object_unref(accel);
    }
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(w->view_), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(w->window_), box);
    // The object's address does not change when the shared pointer moves into windows_ below, so
    // the handlers can keep it.
    GtkAppWindow* raw = w.get();
    g_signal_connect(w->window_, "delete-event", G_CALLBACK(on_delete_event), raw);
    g_signal_connect(w->window_, "destroy", G_CALLBACK(on_destroy), raw);
    g_signal_connect(w->window_, "window-state-event", G_CALLBACK(on_window_state), raw);
    g_signal_connect(w->view_, "button-press-event", G_CALLBACK(on_button_press), raw);
    g_signal_connect(w->view_, "decide-policy", G_CALLBACK(on_decide_policy), raw);
    g_signal_connect(w->view_, "drag-drop", G_CALLBACK(on_drag_drop), raw);
    g_signal_connect(w->view_, "drag-data-received", G_CALLBACK(on_drag_data_received), raw);
    g_signal_connect(w->view_, "close", G_CALLBACK(on_view_close), raw);
    std::string url = std::string(kAppOrigin) + "/" + cfg.page;
    webkit_web_view_load_uri(w->view_, url.c_str());
    windows_.push_back(std::move(w));
  }
  return {};
}

namespace {

// One open chooser: the waiting thread sleeps on `done` until the response handler answers.
struct ChooserWait {
  std::mutex lock;
  std::condition_variable done;
  std::optional<FileDialogResult> answer;
  // The answer is stored under the lock, so the waiting thread cannot miss it between testing its
  // condition and going to sleep.
  void give(FileDialogResult r) {
    std::lock_guard g(lock);
    answer = std::move(r);
    done.notify_all();
  }
};

// The response handler's data. It shares `wait` with the sleeping thread and carries the chooser
// reference that chooser_response drops.
struct ChooserRun {
  std::shared_ptr<ChooserWait> wait;
  GtkFileChooserNative* chooser;
};

void chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* run = static_cast<ChooserRun*>(data);
  std::optional<std::string> path;
  // Any other response, Cancel or a closed dialog included, gives an answer without a path, so the
  // waiting thread is always woken.
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = std::string(name);
      g_free(name);
    }
  }
  run->wait->give(std::move(path));
  g_object_unref(run->chooser);
  delete run;
}

}  // namespace

// Shows the chooser on the main thread and blocks the caller until the user answers. It must not
// be called on the main thread: the posted job could then never run, and the wait would not end.
FileDialogResult GtkBackend::file_dialog(FileDialogRequest request) {
  auto wait = std::make_shared<ChooserWait>();
  post_main([this, wait, request = std::move(request)] {
    GtkWindow* parent = nullptr;
    for (auto& w : windows_) {
      if (w->open_) {
        parent = GTK_WINDOW(w->window_);
        break;
      }
    }
    bool save = request.kind == FileDialogRequest::Kind::Save;
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        save ? "Save PDF" : "Open PDF", parent, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
        save ? "_Save" : "_Open", "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    if (save) {
      gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), request.suggested_name.c_str());
    } else {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, "PDF files (*.pdf)");
      gtk_file_filter_add_pattern(filter, "*.pdf");
      gtk_file_filter_add_pattern(filter, "*.PDF");
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    }
    auto* run = new ChooserRun{wait, chooser};
    g_signal_connect(chooser, "response", G_CALLBACK(chooser_response), run);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
  std::unique_lock g(wait->lock);
  // The predicate covers an answer given before the wait began as well as wake-ups without one.
  wait->done.wait(g, [&] { return wait->answer.has_value(); });
  return std::move(*wait->answer);
}

void GtkBackend::download_finished(Download download) {
  if (!def_.on_download) return;
  // The handler may report its outcome later and from another thread, so a failure goes through
  // post_main before a dialog is opened. Other outcomes show nothing here.
  def_.on_download(*this, std::move(download), DownloadDone([this](DownloadOutcome outcome) {
                     if (outcome.state != DownloadOutcome::State::Failed) return;
                     post_main([this, why = std::move(outcome.text)] { download_failed(why); });
                   }));
}

void GtkBackend::download_failed(const std::string& why) {
  GtkWindow* parent = nullptr;
  for (auto& w : windows_) {
    if (w->open_) {
      parent = GTK_WINDOW(w->window_);
      break;
    }
  }
  GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "The download was not saved.");
  // The reason is passed as an argument, not as the format, so a percent sign in it is shown as
  // text.
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", why.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Download not saved");
  // The dialog is shown without waiting, so commands go on being served; any response destroys it.
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

void GtkBackend::run(RunHandler on_run) {
  // Stored before the windows are shown and the loop starts, so that no later event finds it
  // unset.
  on_run_ = std::move(on_run);
  for (auto& w : windows_) gtk_widget_show_all(w->window_);
  RunEvent ready{RunEvent::Type::Ready, std::nullopt, false};
  if (on_run_) on_run_(*this, ready);
  gtk_main();
  finish_exit(0);
  // finish_exit returns when an exit is already under way; this line then still ends the process,
  // as [[noreturn]] demands.
  std::_Exit(0);
}

}  // namespace

std::unique_ptr<Backend> make_gtk_backend(std::vector<std::string> args) {
  return std::make_unique<GtkBackend>(std::move(args));
}

}  // namespace tesk::webapp
