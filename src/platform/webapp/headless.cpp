// Headless backend and its JSON-lines driver. All state is touched on the main thread only;
// other threads reach it through post_main.
#include "platform/webapp/headless.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <tesk/memory_hint.hpp>

#include "platform/webapp/base64.hpp"

namespace tesk::webapp {

namespace {

// Runs an application without a display: JSON lines on standard input are commands, and replies
// and events go out as JSON lines. A detached reader thread cuts the input into lines and posts
// each to a queue that the main thread works off; replies, dialog questions and exit requests join
// the same queue, so they run one at a time in posting order. A thread that asks for a dialog
// blocks until a driver line answers it. build must come before run. Once input has ended and no
// reply is pending, open windows are closed, which leads to exit unless a handler prevents it.
json::Value text_value(std::string s) { return json::Value(std::move(s)); }

// Read size of the driver's input; a line's buffer grows by at least this much.
constexpr size_t kInputReadBytes = size_t{1} << 20;
// Asked of the input pipe, so a large body needs fewer rounds between the writer and us.
constexpr int kInputPipeBytes = 1 << 20;

// Line buffers come from malloc and realloc, so they must be released with free, not delete.
struct FreeText {
  void operator()(char* p) const { std::free(p); }
};
using LineBuffer = std::unique_ptr<char, FreeText>;

}  // namespace

// Keeps one line buffer and one body vector for reuse, so that large documents do not need fresh
// memory each time. It has its own lock because the reader thread takes line buffers while the
// main thread returns them, and a body comes back on whichever thread drops it last. It is held by
// shared pointer, so a late return still finds it alive.
struct HeadlessBackend::Spares {
  std::mutex lock;
  LineBuffer line;
  size_t line_capacity = 0;
  std::unique_ptr<std::vector<uint8_t>> body;

  // A kept line buffer of at least this capacity, or none.
  LineBuffer take_line(size_t at_least, size_t& capacity) {
    std::lock_guard g(lock);
    // The pointer is tested first because taking the buffer leaves line_capacity at its old value,
    // which means nothing while line is null.
    if (!line || line_capacity < at_least) return nullptr;
    capacity = line_capacity;
    return std::move(line);
  }
  // Of two buffers the larger is kept.
  void give_line(LineBuffer buffer, size_t capacity) {
    std::lock_guard g(lock);
    if (line && line_capacity >= capacity) return;
    line = std::move(buffer);
    line_capacity = capacity;
  }
  std::unique_ptr<std::vector<uint8_t>> take_body() {
    std::lock_guard g(lock);
    // Taking the body leaves the member null, so a second body needed in the meantime gets a new
    // vector.
    return body ? std::move(body) : std::make_unique<std::vector<uint8_t>>();
  }
  void give_body(std::unique_ptr<std::vector<uint8_t>> bytes) {
    std::lock_guard g(lock);
    // A vector that is not larger than the kept one is freed when this returns.
    if (body && body->capacity() >= bytes->capacity()) return;
    body = std::move(bytes);
  }
};

// Nothing is executed: the script is reported to the driver and recorded for the "state" reply. It
// is moved into the record last, because the output line and page_sees still need it.
bool HeadlessWindow::eval(std::string script) {
  if (!open_) return false;
  backend_.emit(json::Object{{"type", "eval"}, {"window", text_value(label_)}, {"script", text_value(script)}});
  if (page_answers_) backend_.page_sees(*this, script);
  evals_.push_back(std::move(script));
  return true;
}

std::optional<bool> HeadlessWindow::is_fullscreen() {
  if (!open_) return std::nullopt;
  return fullscreen_;
}

bool HeadlessWindow::set_fullscreen(bool on) {
  if (!open_) return false;
  fullscreen_ = on;
  return true;
}

std::optional<bool> HeadlessWindow::is_maximized() {
  if (!open_) return std::nullopt;
  return maximized_;
}

bool HeadlessWindow::maximize() {
  if (!open_) return false;
  maximized_ = true;
  return true;
}

bool HeadlessWindow::unmaximize() {
  if (!open_) return false;
  maximized_ = false;
  return true;
}

bool HeadlessWindow::start_dragging() {
  if (!open_) return false;
  ++drags_;
  return true;
}

// Asks first: a handler that sets prevent_close keeps the window open, and the result is still
// true because the request was delivered. destroy skips that question.
bool HeadlessWindow::close() {
  if (!open_) return false;
  WindowEvent ev{WindowEvent::Type::CloseRequested, {}, false};
  backend_.emit_window_event(*this, ev);
  if (ev.prevent_close) return true;
  return destroy();
}

bool HeadlessWindow::destroy() {
  if (!open_) return false;
  // Cleared before the backend is told, so that its search for windows still open does not count
  // this one, and a handler that closes it again gets false.
  open_ = false;
  backend_.window_destroyed(*this);
  return true;
}

json::Value HeadlessWindow::state() const {
  json::Array evals;
  for (const auto& e : evals_) evals.push_back(text_value(e));
  return json::Object{{"window", text_value(label_)},     {"open", open_},
                      {"fullscreen", fullscreen_},        {"maximized", maximized_},
                      {"dragging", drags_},               {"evals", json::Value(std::move(evals))}};
}

HeadlessBackend::HeadlessBackend(std::function<void(const std::string&)> out)
    : out_(std::move(out)), spares_(std::make_shared<Spares>()) {
  // Without a sink of its own the backend writes to stdout, flushing after each line so that a
  // driver reading through a pipe sees it at once.
  if (!out_) {
    out_ = [](const std::string& line) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
    };
  }
}

// Windows are made before the setups run, so a setup can already look them up, and the menu is
// built after them. The first setup or menu that fails ends the build with its error; what was
// made before it stays.
tl::expected<void, std::string> HeadlessBackend::build(AppDefinition def) {
  def_ = std::move(def);
  for (const auto& w : def_.config.windows) {
    windows_.push_back(std::make_shared<HeadlessWindow>(*this, w.label));
  }
  for (auto& setup : def_.setups) {
    auto r = setup(*this);
    if (!r) return r;
  }
  if (def_.menu) {
    auto m = def_.menu(*this);
    if (!m) return tl::unexpected(m.error());
    menu_ = std::move(*m);
  }
  return {};
}

void HeadlessBackend::emit(json::Object line) { out_(json::write_compact(json::Value(std::move(line)))); }

// Closed windows stay in windows_ but are not found here, so the result is null for a closed label
// as well as an unknown one.
WindowRef HeadlessBackend::webview_window(std::string_view label) {
  for (auto& w : windows_) {
    if (w->open() && w->label() == label) return w;
  }
  return nullptr;
}

// May be called from any thread, including from a job that is running, because the queue lock is
// not held while jobs run.
void HeadlessBackend::post_main(MoveFn<void()> fn) {
  std::lock_guard lock(queue_lock_);
  queue_.push_back(std::move(fn));
  queue_wake_.notify_one();
}

void HeadlessBackend::exit(int code) {
  post_main([this, code] { finish_exit(code); });
}

// Unlike exit, this lets the run handler refuse: the event is passed by reference and its
// prevent_exit is read back after the handler returns.
void HeadlessBackend::request_exit(int code) {
  post_main([this, code] {
    RunEvent ev{RunEvent::Type::ExitRequested, code, false};
    emit_run_event(ev);
    if (!ev.prevent_exit) finish_exit(code);
  });
}

template <class Result>
struct HeadlessBackend::Wait {
  std::mutex lock;
  std::condition_variable done;
  std::optional<Result> answer;
  void give(Result r) {
    std::lock_guard g(lock);
    answer = std::move(r);
    done.notify_all();
  }
  Result take() {
    std::unique_lock g(lock);
    done.wait(g, [&] { return answer.has_value(); });
    return std::move(*answer);
  }
};

struct HeadlessBackend::PrintWait : Wait<PrintDialogResult> {
  // Kept with the wait because an answer without "ranges" means pages 1 to this count.
  uint32_t page_count = 0;
};

namespace {

// A "print_dialog" line: {"printer": P, ...} prints (copies, collate, sides, landscape, media,
// color as the dialog's settings; "ranges" as [[first, last], ...], else every page; "file"
// and "format" as the file printer's output), {"error": T} fails to show the dialog, anything
// else cancels.
PrintDialogResult print_choice_of(const json::Value& line, uint32_t page_count) {
  if (const json::Value* e = line.get("error"); e && e->is_string()) return tl::unexpected(e->as_string());
  const json::Value* printer = line.get("printer");
  if (!printer || !printer->is_string()) return std::optional<PrintDialogChoice>();
  PrintDialogChoice c;
  c.printer = printer->as_string();
  auto flag = [&](std::string_view key, bool& out) {
    if (const json::Value* v = line.get(key); v && v->is_bool()) out = v->as_bool();
  };
  // Out of range gives 0, which the print body refuses (a page) or reads as 1 (copies).
  auto u32 = [](const json::Value& v) {
    // For example 4294967295 is passed through, while 4294967296, a negative number or a text
    // gives 0.
    return v.is_uint() && v.as_uint() <= UINT32_MAX ? static_cast<uint32_t>(v.as_uint()) : uint32_t{0};
  };
  if (const json::Value* v = line.get("copies")) c.copies = u32(*v);
  flag("collate", c.collate);
  flag("landscape", c.landscape);
  flag("color", c.color);
  if (const json::Value* v = line.get("sides"); v && v->is_string()) c.sides = v->as_string();
  if (const json::Value* v = line.get("media"); v && v->is_string()) c.media = v->as_string();
  if (const json::Value* v = line.get("file"); v && v->is_string()) {
    const json::Value* format = line.get("format");
    c.file = PrintDialogChoice::File{v->as_string(), format && format->is_string() ? format->as_string() : "pdf"};
  }
  if (const json::Value* r = line.get("ranges"); r && r->is_array()) {
    const auto& ranges = r->as_array();
    for (size_t i = 0; i < ranges.size(); ++i) {
      json::Value range = ranges.at(i);
      const auto* pair = range.array_if();
      if (pair && pair->size() == 2) c.ranges.emplace_back(u32(pair->at(0)), u32(pair->at(1)));
    }
  } else {
    c.ranges.emplace_back(1, page_count);
  }
  return c;
}

}  // namespace

PrintDialogResult HeadlessBackend::print_dialog(WindowRef, uint32_t page_count) {
  auto wait = std::make_shared<PrintWait>();
  wait->page_count = page_count;
  post_main([this, wait] {
    emit(json::Object{{"type", "print_dialog"}, {"pages", wait->page_count}});
    // The driver may answer before the question is asked, so stored answers are used first, oldest
    // first. Only then does closed input mean cancel; otherwise the wait is queued for a later
    // line.
    if (!print_answers_.empty()) {
      wait->give(print_choice_of(print_answers_.front(), wait->page_count));
      print_answers_.pop_front();
    } else if (input_closed_) {
      wait->give(std::optional<PrintDialogChoice>());
    } else {
      print_waits_.push_back(wait);
    }
  });
  return wait->take();
}

void HeadlessBackend::answer_print_dialog(json::Value answer) {
  if (print_waits_.empty()) {
    // Stored as the raw line, because it can only be turned into a choice once the asker's page
    // count is known.
    print_answers_.push_back(std::move(answer));
    return;
  }
  auto& wait = *print_waits_.front();
  wait.give(print_choice_of(answer, wait.page_count));
  print_waits_.pop_front();
}

// Works like print_dialog, with the same order of stored answer, closed input and queued wait, but
// its answers are already in final form when stored. Call it from a thread other than the main
// one.
FileDialogResult HeadlessBackend::file_dialog(FileDialogRequest request) {
  auto wait = std::make_shared<Wait<FileDialogResult>>();
  post_main([this, wait, request = std::move(request)] {
    bool save = request.kind == FileDialogRequest::Kind::Save;
    json::Object line{{"type", "dialog"}, {"kind", save ? "save" : "open"}};
    if (save) line.set("name", text_value(request.suggested_name));
    emit(std::move(line));
    if (!dialog_answers_.empty()) {
      wait->give(std::move(dialog_answers_.front()));
      dialog_answers_.pop_front();
    } else if (input_closed_) {
      wait->give(std::optional<std::string>());
    } else {
      dialog_waits_.push_back(wait);
    }
  });
  return wait->take();
}

// Answers and waiting dialogs are paired in order of arrival, so at most one of the two queues
// holds anything.
void HeadlessBackend::answer_dialog(FileDialogResult answer) {
  if (dialog_waits_.empty()) {
    dialog_answers_.push_back(std::move(answer));
    return;
  }
  dialog_waits_.front()->give(std::move(answer));
  dialog_waits_.pop_front();
}

void HeadlessBackend::emit_run_event(RunEvent& ev) {
  if (on_run_) on_run_(*this, ev);
}

void HeadlessBackend::emit_window_event(Window& w, WindowEvent& ev) {
  if (def_.on_window) def_.on_window(*this, w, ev);
}

// The script is copied into the job, since the caller's text may be gone by the time it runs. The
// window is tested again there because it may have closed in between.
void HeadlessBackend::page_sees(HeadlessWindow& w, const std::string& script) {
  if (!def_.page_stand_in) return;
  // Later, as a page answers through its own requests; windows live as long as the backend.
  post_main([this, &w, script] {
    if (w.open()) def_.page_stand_in(*this, w, script);
  });
}

// Does not return, except when an exit is already under way, for instance when the Exit handler
// closes the last window.
void HeadlessBackend::finish_exit(int code) {
  if (exiting_) return;
  exiting_ = true;
  RunEvent ev{RunEvent::Type::Exit, code, false};
  emit_run_event(ev);
  emit(json::Object{{"type", "exit"}, {"code", code}});
  // std::_Exit runs no destructors or atexit handlers and need not flush streams, so output is
  // flushed by hand. Ending this way also means the detached reader thread, which uses this
  // object, never outlives it.
  std::fflush(nullptr);
  std::_Exit(code);
}

// Handlers and the driver hear of the closed window before anything is decided about exiting. Only
// the last open window leads to an exit request, which carries no code; if it is not prevented the
// program ends with 0.
void HeadlessBackend::window_destroyed(HeadlessWindow& w) {
  WindowEvent ev{WindowEvent::Type::Destroyed, {}, false};
  emit_window_event(w, ev);
  emit(json::Object{{"type", "closed"}, {"window", text_value(w.label())}});
  for (const auto& other : windows_) {
    if (other->open()) return;
  }
  RunEvent req{RunEvent::Type::ExitRequested, std::nullopt, false};
  emit_run_event(req);
  if (!req.prevent_exit) finish_exit(0);
}

void HeadlessBackend::invoke(json::Value id, std::string name, Payload payload, HeaderMap headers,
                             std::string window) {
  // Counted on the main thread, and counted down there too, because the responder posts its work
  // back. A reply may therefore come from any thread, and while one is outstanding the end of
  // input does not close the windows.
  ++pending_;
  CommandRequest req;
  req.name = std::move(name);
  req.payload = std::move(payload);
  req.headers = std::move(headers);
  // Null when the label names no open window; the command is dispatched all the same.
  req.window = webview_window(window);
  req.app = this;
  req.responder = Responder([this, id = std::move(id)](Reply r) mutable {
    post_main([this, id = std::move(id), r = std::move(r)]() mutable {
      json::Object line{{"type", "reply"}, {"id", std::move(id)}};
      switch (r.kind) {
        case Reply::Kind::Json:
          line.set("ok", true);
          line.set("value", std::move(r.value));
          break;
        case Reply::Kind::Raw:
          line.set("ok", true);
          // Only the bytes from offset on are sent: 10 bytes with an offset of 4 give the base64
          // of the last 6.
          line.set("bytes_b64", json::Value(base64_encode(std::span<const uint8_t>(*r.bytes).subspan(r.offset))));
          break;
        case Reply::Kind::Reject:
          line.set("ok", false);
          line.set("error", std::move(r.value));
          break;
      }
      emit(std::move(line));
      --pending_;
      // This may have been the last reply holding back the close after the end of input, so it is
      // checked here, after the reply line is out.
      maybe_end_after_input();
    });
  });
  dispatch_command(def_.on_invoke, std::move(req));
}

// Every outcome goes through report, including the early refusals, so that pending_ comes down
// again and the driver gets its "download" line. The size is checked before the handler sees the
// bytes.
void HeadlessBackend::start_download(json::Value id, Download download) {
  ++pending_;
  DownloadDone report([this, id = std::move(id)](DownloadOutcome outcome) mutable {
    post_main([this, id = std::move(id), outcome = std::move(outcome)]() mutable {
      json::Object line{{"type", "download"}, {"id", std::move(id)}};
      switch (outcome.state) {
        case DownloadOutcome::State::Saved:
          line.set("state", "saved");
          line.set("name", text_value(std::move(outcome.text)));
          break;
        case DownloadOutcome::State::Cancelled:
          line.set("state", "cancelled");
          break;
        case DownloadOutcome::State::Failed:
          line.set("state", "failed");
          line.set("message", text_value(std::move(outcome.text)));
          break;
      }
      emit(std::move(line));
      --pending_;
      maybe_end_after_input();
    });
  });
  if (!def_.on_download) return report({DownloadOutcome::State::Cancelled, {}});
  if (download.bytes->size() > kMaxDownloadBytes) {
    return report({DownloadOutcome::State::Failed, std::string(kDownloadTooLarge)});
  }
  def_.on_download(*this, std::move(download), std::move(report));
}

void HeadlessBackend::drop_files(const std::string& window, std::vector<std::string> paths) {
  auto w = webview_window(window);
  if (!w) return;
  WindowEvent ev{WindowEvent::Type::DragDrop, std::move(paths), false};
  emit_window_event(*w, ev);
}

void HeadlessBackend::request_close(const std::string& window) {
  if (auto w = webview_window(window)) w->close();
}

// False means that the menu has no such id. A known item gives true even when no menu handler is
// set.
bool HeadlessBackend::click_menu(const std::string& id) {
  if (!find_menu_item(menu_, id)) return false;
  if (def_.on_menu) def_.on_menu(*this, id);
  return true;
}

// Runs one driver line on the main thread. line points into a buffer that release hands back, so
// nothing may read line, or body_text, after release has been called. Each call empties release
// first, which limits it to one use; if it is never called, the buffer is freed with the job that
// owns it.
void HeadlessBackend::handle_line(std::string_view line, MoveFn<void()> release) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
  // A document's body stays in the line and is decoded from there.
  json::TextInPlace body_text{"body_b64", {}};
  auto parsed = json::parse(line, json::kCommandMaxDepth + 2, body_text);
  // Otherwise the parsed value is all that is read from now on.
  if (release && body_text.text.empty()) std::exchange(release, {})();
  // Points into parsed, which lives until the end of this function, so the id can still be used
  // after the line's buffer has gone.
  const json::Value* line_id = parsed && parsed->is_object() ? parsed->get("id") : nullptr;
  // An error names the line's id, when it has one, so the driver can tell which line failed.
  auto error = [this, line_id](std::string message) {
    json::Object out{{"type", "error"}};
    if (line_id) out.set("id", *line_id);
    out.set("message", text_value(std::move(message)));
    emit(std::move(out));
  };
  if (!parsed || !parsed->is_object()) {
    error("Each input line must be one JSON object.");
    return;
  }
  const json::Value& msg = *parsed;
  auto text_of = [&](std::string_view key, std::string fallback) {
    const json::Value* v = msg.get(key);
    return v && v->is_string() ? v->as_string() : fallback;
  };
  std::string op = text_of("op", "");
  std::string window = text_of("window", "main");
  // The line's "body_b64" decoded (read from the line in place while it was parsed), or none
  // when it has none; false after the error line is out.
  auto take_body = [&](std::optional<json::SharedBytes>& out) -> bool {
    json::Value* b = parsed->as_object_mut().find_mut("body_b64");
    if (!b) return true;
    if (!b->is_string()) {
      error("\"body_b64\" must be a text.");
      return false;
    }
    // Taken out of the value, so a copied text is freed as soon as it is decoded.
    std::string text = std::move(b->as_string_mut());
    auto bytes = spares_->take_body();
    // The body is either still in the line, where body_text points, or was copied into the value;
    // an empty body_text selects the copy. The line's buffer can only be released after this
    // decode.
    const bool decoded = base64_decode_into(body_text.text.empty() ? text : body_text.text, *bytes);
    std::string().swap(text);
    if (release) std::exchange(release, {})();
    if (!decoded) {
      spares_->give_body(std::move(bytes));
      error("\"body_b64\" is not base64.");
      return false;
    }
    // Back to the spares when its user lets go of it.
    out = json::SharedBytes(bytes.release(), [spares = spares_](const std::vector<uint8_t>* done) {
      // The vector was created non-const, so removing const here is allowed. The captured shared
      // pointer keeps the spares alive for as long as any body is in use.
      spares->give_body(std::unique_ptr<std::vector<uint8_t>>(const_cast<std::vector<uint8_t>*>(done)));
    });
    return true;
  };
  if (op == "invoke") {
    const json::Value* cmd = msg.get("cmd");
    if (!cmd || !cmd->is_string()) return error("invoke needs \"cmd\".");
    HeaderMap headers;
    // Headers come either as an object or as a list of [name, value] pairs, which can hold the
    // same name more than once. Entries whose name or value is not a text are skipped.
    if (const json::Value* h = msg.get("headers")) {
      if (const auto* obj = h->object_if()) {
        for (const auto& [k, v] : *obj) {
          if (v.is_string()) headers.add(k, v.as_string());
        }
      } else if (const auto* arr = h->array_if()) {
        for (size_t i = 0; i < arr->size(); ++i) {
          json::Value pair = arr->at(i);
          const auto* p = pair.array_if();
          if (p && p->size() == 2 && p->at(0).is_string() && p->at(1).is_string()) {
            headers.add(p->at(0).as_string(), p->at(1).as_string());
          }
        }
      }
    }
    Payload payload = json::Value(json::Object{});
    std::optional<json::SharedBytes> body;
    if (!take_body(body)) return;
    // A body wins over "args" when the line has both; with neither, the payload is an empty
    // object.
    if (body) {
      payload = RawBody{std::move(*body)};
    } else if (const json::Value* a = msg.get("args")) {
      payload = *a;
    }
    const json::Value* id = msg.get("id");
    invoke(id ? *id : json::Value(), cmd->as_string(), std::move(payload), std::move(headers), window);
  } else if (op == "download") {
    // The web view downloading "body_b64" from "url" under the name "name".
    std::optional<json::SharedBytes> body;
    if (!take_body(body)) return;
    // Without "body_b64" the download is an empty file rather than an error, so the bytes pointer
    // is set in either case.
    if (!body) body = std::make_shared<const std::vector<uint8_t>>();
    start_download(line_id ? *line_id : json::Value(), Download{text_of("url", ""), text_of("name", ""), std::move(*body)});
  } else if (op == "drop") {
    std::vector<std::string> paths;
    if (const json::Value* p = msg.get("paths"); p && p->is_array()) {
      const auto& arr = p->as_array();
      for (size_t i = 0; i < arr.size(); ++i) {
        json::Value v = arr.at(i);
        if (v.is_string()) paths.push_back(v.as_string());
      }
    }
    drop_files(window, std::move(paths));
  } else if (op == "dialog") {
    // {"path": P} chooses P, {"error": T} fails to show the dialog, anything else cancels.
    if (const json::Value* e = msg.get("error"); e && e->is_string()) {
      answer_dialog(tl::unexpected(e->as_string()));
    } else if (const json::Value* p = msg.get("path"); p && p->is_string()) {
      answer_dialog(std::optional<std::string>(p->as_string()));
    } else {
      answer_dialog(std::optional<std::string>());
    }
  } else if (op == "print_dialog") {
    answer_print_dialog(msg);
  } else if (op == "close") {
    request_close(window);
  } else if (op == "exit") {
    int code = 0;
    // Only 0 to 255 is accepted: 3 asks for exit code 3, while 256 or a text asks for 0.
    if (const json::Value* c = msg.get("code"); c && c->is_uint() && c->as_uint() <= 255) {
      code = static_cast<int>(c->as_uint());
    }
    request_exit(code);
  } else if (op == "menu") {
    std::string id = text_of("id", "");
    if (!click_menu(id)) error("No menu item has the id " + id + ".");
  } else if (op == "query") {
    std::string what = text_of("what", "");
    json::Value value = def_.on_query ? def_.on_query(what) : json::Value();
    emit(json::Object{{"type", "query"}, {"what", text_value(what)}, {"value", std::move(value)}});
  } else if (op == "page") {
    const json::Value* answers = msg.get("answers");
    if (!answers || !answers->is_bool()) return error("page needs \"answers\": true or false.");
    // Searches windows_ directly, so a closed window is found too; a label that matches nothing
    // changes nothing.
    for (auto& w : windows_) {
      if (w->label() == window) w->set_page_answers(answers->as_bool());
    }
  } else if (op == "state") {
    json::Value st;
    for (const auto& w : windows_) {
      // Closed windows can still be queried here, with "open" false and their recorded scripts. An
      // unknown label gives a null value.
      if (w->label() == window) st = w->state();
    }
    emit(json::Object{{"type", "state"}, {"value", std::move(st)}});
  } else {
    error("Unknown op \"" + op + "\".");
  }
}

void HeadlessBackend::maybe_end_after_input() {
  if (!input_done_ || pending_ > 0 || exiting_) return;
  // End of input works like the user closing every window.
  input_done_ = false;
  for (auto& w : windows_) {
    if (w->open()) w->close();
  }
}

// Posted by the reader after its last line, so the commands before it have already been handled.
// input_closed_ stays set for good, unlike input_done_, which is cleared once the windows are
// asked to close.
void HeadlessBackend::input_ended() {
  input_done_ = true;
  // No answer can come any more: open dialogs are cancelled, as later ones will be.
  input_closed_ = true;
  // Waking the askers lets a command blocked in a dialog go on to reply, without which pending_
  // could not fall to 0.
  for (auto& w : dialog_waits_) w->give(std::optional<std::string>());
  dialog_waits_.clear();
  for (auto& w : print_waits_) w->give(std::optional<PrintDialogChoice>());
  print_waits_.clear();
  maybe_end_after_input();
}

void HeadlessBackend::start(RunHandler on_run) {
  on_run_ = std::move(on_run);
  RunEvent ready{RunEvent::Type::Ready, std::nullopt, false};
  // The handler sees Ready before the driver does, so whatever it sets up is in place when the
  // driver starts sending.
  emit_run_event(ready);
  emit(json::Object{{"type", "ready"}});
}

// Runs the queued jobs, including those they add, and returns as soon as the queue is empty, where
// run would sleep. The lock is let go before each job so that the job can post more.
void HeadlessBackend::drain() {
  for (;;) {
    MoveFn<void()> job;
    {
      std::lock_guard lock(queue_lock_);
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

// Never returns: the process ends inside a job, through finish_exit. That is also why the detached
// thread may keep using this object.
void HeadlessBackend::run(RunHandler on_run) {
  start(std::move(on_run));
  std::thread([this] {
#if defined(F_SETPIPE_SZ)
    (void)::fcntl(STDIN_FILENO, F_SETPIPE_SZ, kInputPipeBytes);  // refused for a file or a terminal: no matter
#endif
    // Each line is read straight into a buffer of its own, which goes with it to the main
    // thread: a document's body is not copied on the way. Once parsed, the largest buffer
    // comes back as the spare for a later line.
    char* buf = nullptr;
    // The first used of cap bytes are filled, and the first scanned of those are known to hold no
    // newline, so a long line that takes many reads is not searched from its start each time.
    size_t used = 0, cap = 0, scanned = 0;
    std::shared_ptr<Spares> spares = spares_;
    // Takes ownership of text. The job holds the buffer until handle_line releases it to the
    // spares or the job is destroyed. Trailing line ends are left out of the view, but capacity
    // still describes the whole block.
    auto deliver = [this, spares](char* text, size_t size, size_t capacity) {
      while (size > 0 && (text[size - 1] == '\n' || text[size - 1] == '\r')) --size;
      post_main([this, spares, owned = LineBuffer(text), size, capacity]() mutable {
        handle_line(std::string_view(owned.get(), size),
                    [&owned, &spares, capacity] { spares->give_line(std::move(owned), capacity); });
      });
    };
    bool out_of_memory = false;
    while (!out_of_memory) {
      if (cap - used < kInputReadBytes) {
        // A kept buffer with the room saves fresh pages; the few bytes read so far move into it.
        size_t spare_cap = 0;
        if (LineBuffer spare = spares->take_line(used + kInputReadBytes, spare_cap)) {
          if (used > 0) std::memcpy(spare.get(), buf, used);
          std::free(buf);
          buf = spare.release();
          cap = spare_cap;
          // Goes round to test the room again; the spare was asked for with a full read's worth
          // free, so reading follows.
          continue;
        }
        // Large blocks grow by remapping their pages, not by copying them.
        const size_t want = std::max(cap * 2, used + kInputReadBytes);
        char* grown = static_cast<char*>(std::realloc(buf, want));
        // A failed realloc leaves the old block valid, so buf still owns it and is freed after the
        // loop.
        if (!grown) {
          out_of_memory = true;
          break;
        }
        // Only the part not yet filled gets the hint; a block just moved keeps its own.
        json::advise_huge_pages(grown + used, want - used);
        buf = grown;
        cap = want;
      }
      const ssize_t n = ::read(STDIN_FILENO, buf + used, cap - used);
      // A read interrupted by a signal is tried again. Any other error is treated like the end of
      // input.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      used += static_cast<size_t>(n);
      // One read can bring several lines. With "ab\ncd" in the buffer, line_end is 3 and rest is
      // 2: "cd" moves to a new buffer and the old one is delivered as "ab". With nothing left
      // over, buf becomes null and cap 0, so the next pass finds a spare or allocates.
      while (scanned < used) {
        const char* newline = static_cast<const char*>(std::memchr(buf + scanned, '\n', used - scanned));
        if (!newline) break;
        const size_t line_end = static_cast<size_t>(newline - buf) + 1;
        const size_t rest = used - line_end;
        char* next = nullptr;
        size_t next_cap = 0;
        if (rest > 0) {
          next = spares->take_line(rest + kInputReadBytes, next_cap).release();
          if (!next) {
            next_cap = rest + kInputReadBytes;
            next = static_cast<char*>(std::malloc(next_cap));
          }
          if (!next) {
            out_of_memory = true;  // ends the input, as a failed read would
            break;
          }
          // Must come before deliver, after which the old buffer belongs to the main thread and
          // may already be reused or freed.
          std::memcpy(next, buf + line_end, rest);
        }
        deliver(buf, line_end, cap);
        buf = next;
        used = rest;
        cap = next_cap;
        scanned = 0;
      }
      scanned = used;
    }
    if (used > 0 && !out_of_memory) {
      deliver(buf, used, cap);  // a last line without its newline
    } else {
      std::free(buf);
    }
    // Posted after the last line, so the queue's order ensures that the end of input is seen only
    // when the lines before it have been handled.
    post_main([this] { input_ended(); });
  }).detach();
  for (;;) {
    MoveFn<void()> job;
    {
      std::unique_lock lock(queue_lock_);
      // The test guards against spurious wake-ups and against a job posted before the wait began.
      // The lock ends with the inner block, so job runs without it and can post more work.
      queue_wake_.wait(lock, [this] { return !queue_.empty(); });
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

}  // namespace tesk::webapp
