// The web-view application framework as plain data and interfaces: command requests and their
// responder, windows, the menu, window and run events, and the builder. No toolkit code here.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>
#include <tesk/json.hpp>

#include "platform/webapp/move_fn.hpp"

namespace tesk::webapp {

// The application's own URL scheme: pages are served from tesk://localhost/.
inline constexpr std::string_view kAppScheme = "tesk";
inline constexpr std::string_view kAppOrigin = "tesk://localhost";
inline constexpr std::string_view kIpcPathPrefix = "/__ipc/";

// Request headers as the page sent them, in order. Names compare without letter case; a
// repeated name keeps every value and lookups take the first.
class HeaderMap {
 public:
  void add(std::string name, std::string value);
  const std::string* first(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

bool ascii_iequals(std::string_view a, std::string_view b);

// A raw request body: the bytes exactly as sent.
struct RawBody {
  json::SharedBytes bytes;
};

// The payload of a command: JSON arguments, or raw bytes.
using Payload = std::variant<json::Value, RawBody>;

// What a command answers: a JSON value, raw bytes from an offset of a shared buffer (so a
// framed reply needs no second copy), or a rejection carrying a JSON value (usually a text).
struct Reply {
  enum class Kind : uint8_t { Json, Raw, Reject };
  Kind kind = Kind::Json;
  json::Value value;
  json::SharedBytes bytes;
  size_t offset = 0;
};

// Answers one page call exactly once, from any thread. The backend's sink takes the reply to
// the main loop. Dropping a responder that never answered rejects the call, so no page
// promise waits forever.
class Responder {
 public:
  using Sink = MoveFn<void(Reply)>;
  Responder() = default;
  explicit Responder(Sink sink);
  Responder(Responder&& other) noexcept = default;
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  // Each returns false when the call was already answered (the answer is then dropped).
  bool resolve(json::Value value);
  bool resolve_raw(json::SharedBytes bytes, size_t offset = 0);
  bool reject(json::Value value);
  bool reject_text(std::string text) { return reject(json::Value(std::move(text))); }
  bool answered() const;
  bool empty() const { return state_ == nullptr; }

 private:
  bool deliver(Reply reply);
  struct State {
    std::atomic<bool> answered{false};
    std::mutex sink_lock;
    Sink sink;
  };
  std::shared_ptr<State> state_;
};

inline constexpr std::string_view kUnansweredText = "The command ended without an answer.";

// A window with a web view. Operations run on the main thread; they report failure as false
// or an empty optional, and the callers decide whether that matters.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual bool eval(std::string script) = 0;
  virtual std::optional<bool> is_fullscreen() = 0;
  virtual bool set_fullscreen(bool on) = 0;
  virtual std::optional<bool> is_maximized() = 0;
  virtual bool maximize() = 0;
  virtual bool unmaximize() = 0;
  virtual bool start_dragging() = 0;
  // Asks the window to close as the user would: the close-requested event may hold it back.
  virtual bool close() = 0;
  // Closes without asking.
  virtual bool destroy() = 0;
};
using WindowRef = std::shared_ptr<Window>;

// A file dialog: open (PDF files offered) or save (with a suggested file name).
struct FileDialogRequest {
  enum class Kind : uint8_t { Open, Save };
  Kind kind = Kind::Open;
  std::string suggested_name;
};
// The chosen path, none when the user cancelled, or why no dialog could be shown.
using FileDialogResult = tl::expected<std::optional<std::string>, std::string>;
inline constexpr std::string_view kNoFileDialogText = "No file dialog is available.";

// The system print dialog's answer: the chosen printer, its settings as IPP keywords, and the
// page ranges (1-based, as the user gave them).
struct PrintDialogChoice {
  std::string printer;
  uint32_t copies = 1;
  bool collate = true;
  std::string sides = "one-sided";
  bool landscape = false;
  std::optional<std::string> media;  // a PWG media name; none keeps the printer's default
  bool color = true;
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  // The toolkit's own "print to a file" choice, which is no print queue: the file to write and
  // its format ("pdf" or "ps"); none for a printer.
  struct File {
    std::string path;
    std::string format;
  };
  std::optional<File> file;
  // The paper in points, portrait; 0 when the dialog did not say (the media name then decides).
  double paper_width = 0, paper_height = 0;
};
// The choice, none when the user cancelled, or why no dialog could be shown.
using PrintDialogResult = tl::expected<std::optional<PrintDialogChoice>, std::string>;
inline constexpr std::string_view kNoPrintDialogText = "No print dialog is available.";

// The application as commands and handlers see it.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Main thread only. Null when no open window has the label.
  virtual WindowRef webview_window(std::string_view label) = 0;
  // Any thread: runs fn on the main loop.
  virtual void post_main(MoveFn<void()> fn) = 0;
  // Any thread: ends the process with the code after the exit event (no exit request).
  virtual void exit(int code) = 0;
  // Any thread: asks to end, as the quit menu entry does; the run handler may hold it back.
  virtual void request_exit(int code) = 0;
  // Any thread but the main one: shows a file dialog modal to the main window and waits until
  // the user closes it.
  virtual FileDialogResult file_dialog(FileDialogRequest request);
  // Any thread but the main one: shows the print dialog for a document of page_count pages,
  // modal to the owner window, and waits until the user closes it.
  virtual PrintDialogResult print_dialog(WindowRef owner, uint32_t page_count);
};

// One command request from the page.
struct CommandRequest {
  std::string name;
  Payload payload;
  HeaderMap headers;
  WindowRef window;  // the sending window; null when it is gone
  AppHandle* app = nullptr;
  Responder responder;
};

// The menu as data: the backends render it; ids travel back through the menu handler.
enum class PredefinedKind : uint8_t {
  Hide, HideOthers, ShowAll, Services, Quit, Undo, Redo, Cut, Copy, Paste, SelectAll,
  Minimize, Maximize, CloseWindow, Fullscreen
};
struct MenuItem {
  std::string id;
  std::string text;
  std::optional<std::string> accelerator;
  bool enabled = true;
};
struct MenuSeparator {};
struct MenuPredefined {
  PredefinedKind kind;
  std::optional<std::string> text;
};
struct Submenu;
using MenuEntry = std::variant<MenuItem, MenuSeparator, MenuPredefined, std::shared_ptr<Submenu>>;
struct Submenu {
  std::string text;
  bool enabled = true;
  std::vector<MenuEntry> entries;
};
struct MenuSpec {
  std::vector<Submenu> submenus;
};
// An accelerator text ("CmdOrCtrl+Shift+U") split into modifiers and a key name; none when
// it does not parse.
struct Accelerator {
  bool control = false, shift = false, alt = false, super = false;
  std::string key;
};
std::optional<Accelerator> parse_accelerator(std::string_view text);

// The item with the id anywhere in the menu, or null.
const MenuItem* find_menu_item(const MenuSpec& menu, std::string_view id);

inline constexpr std::string_view kQuitAccelerator = "CmdOrCtrl+Q";
// The platform's standard accelerator of a predefined item (quit: kQuitAccelerator), or none
// when the kind has none or an item of the menu already uses that key.
std::optional<std::string> predefined_accelerator(const MenuSpec& menu, PredefinedKind kind);

struct WindowEvent {
  enum class Type : uint8_t { DragEnter, DragOver, DragDrop, DragLeave, CloseRequested, Destroyed };
  Type type;
  std::vector<std::string> paths;  // DragDrop (and DragEnter): native paths
  bool prevent_close = false;      // CloseRequested: set to hold the close back
};

struct RunEvent {
  enum class Type : uint8_t { Ready, ExitRequested, Exit };
  Type type;
  std::optional<int> code;  // ExitRequested: the code asked for, none after the last window
  bool prevent_exit = false;
};

// A download the web view started, once its bytes have all arrived. The backend keeps them
// out of every folder of the user's; the download handler decides where they go.
struct Download {
  std::string url;
  std::string suggested_name;  // as the page or the server named it; may be empty
  json::SharedBytes bytes;
};
// What became of a download.
struct DownloadOutcome {
  enum class State : uint8_t { Saved, Cancelled, Failed };
  State state = State::Cancelled;
  std::string text;  // Saved: the name of the file written; Failed: why, as a sentence
};
using DownloadDone = MoveFn<void(DownloadOutcome)>;
// Larger downloads are stopped: no file of the program's is larger.
inline constexpr uint64_t kMaxDownloadBytes = 314572800;
inline constexpr std::string_view kDownloadTooLarge = "This download is larger than 300 MB.";
inline constexpr std::string_view kDownloadNotFinished = "The download did not finish.";

// A plugin adds a navigation hook: false cancels the navigation to the URL.
struct Plugin {
  std::string name;
  std::function<bool(std::string_view url)> on_navigation;
};

struct WindowConfig {
  std::string label;
  std::string title;
  std::string page;  // asset path of the page
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
};

// One embedded front-end file: compressed bytes and their raw size.
struct AssetEntry {
  std::string_view path;
  const uint8_t* data;
  size_t compressed_size;
  size_t size;
};

struct AppConfig {
  std::string identifier;
  std::string product_name;
  std::string version;
  std::vector<WindowConfig> windows;
  std::vector<AssetEntry> assets;
};

using SetupFn = std::function<tl::expected<void, std::string>(AppHandle&)>;
using MenuFn = std::function<tl::expected<MenuSpec, std::string>(AppHandle&)>;
using MenuHandler = std::function<void(AppHandle&, const std::string& id)>;
using WindowHandler = std::function<void(AppHandle&, Window&, WindowEvent&)>;
using InvokeHandler = std::function<bool(CommandRequest&)>;
using RunHandler = std::function<void(AppHandle&, RunEvent&)>;
// Called on the main thread for each finished download; it must not block. `done` is called
// once, from any thread. Without a handler every download is cancelled.
using DownloadHandler = std::function<void(AppHandle&, Download, DownloadDone done)>;
// Answers the headless driver's "query" lines; the application decides what it exposes.
using QueryHandler = std::function<json::Value(std::string_view what)>;
// The headless backend has no page: this stands in for what the loaded page does with a
// script evaluated in its window. Called on the main loop, after the script is recorded.
using PageStandIn = std::function<void(AppHandle&, Window&, const std::string& script)>;

// Everything the builder collects, handed to a backend.
struct AppDefinition {
  AppConfig config;
  std::vector<Plugin> plugins;
  std::vector<SetupFn> setups;
  MenuFn menu;
  MenuHandler on_menu;
  WindowHandler on_window;
  InvokeHandler on_invoke;
  QueryHandler on_query;
  PageStandIn page_stand_in;
  DownloadHandler on_download;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Builds the windows and menu and runs the setup steps; the error is the build failure.
  virtual tl::expected<void, std::string> build(AppDefinition def) = 0;
  // Runs the event loop; the process ends inside it.
  [[noreturn]] virtual void run(RunHandler on_run) = 0;
};

class AppBuilder {
 public:
  AppBuilder& plugin(Plugin p);
  AppBuilder& setup(SetupFn fn);
  AppBuilder& menu(MenuFn fn);
  AppBuilder& on_menu_event(MenuHandler fn);
  AppBuilder& on_window_event(WindowHandler fn);
  AppBuilder& invoke_handler(InvokeHandler fn);
  AppBuilder& query_handler(QueryHandler fn);
  AppBuilder& page_stand_in(PageStandIn fn);
  AppBuilder& on_download(DownloadHandler fn);
  tl::expected<void, std::string> build(AppConfig config, Backend& backend);

 private:
  AppDefinition def_;
};

// Shared by the backends: hands a request to the invoke handler and rejects names it declines.
void dispatch_command(const InvokeHandler& handler, CommandRequest request);

// Shared by the backends: true when every plugin lets the navigation go ahead.
bool navigation_allowed(const std::vector<Plugin>& plugins, std::string_view url);

}  // namespace tesk::webapp
