// The headless backend: the framework model on a plain main-loop queue with fake windows that
// record their state and every evaluated script, plus the JSON-lines driver of
// `--headless-stdio`.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webapp/model.hpp"
#include "platform/webapp/move_fn.hpp"

namespace tesk::webapp {

class HeadlessBackend;

class HeadlessWindow final : public Window {
 public:
  HeadlessWindow(HeadlessBackend& backend, std::string label) : backend_(backend), label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  bool eval(std::string script) override;
  std::optional<bool> is_fullscreen() override;
  bool set_fullscreen(bool on) override;
  std::optional<bool> is_maximized() override;
  bool maximize() override;
  bool unmaximize() override;
  bool start_dragging() override;
  bool close() override;
  bool destroy() override;

  json::Value state() const;
  bool open() const { return open_; }
  // Off: the page does nothing with evaluated scripts and the driver's lines answer for it.
  void set_page_answers(bool on) { page_answers_ = on; }

 private:
  HeadlessBackend& backend_;
  std::string label_;
  bool open_ = true;
  bool page_answers_ = true;
  bool fullscreen_ = false;
  bool maximized_ = false;
  uint64_t drags_ = 0;
  std::vector<std::string> evals_;
};

class HeadlessBackend final : public Backend, public AppHandle {
 public:
  // Every output line (one compact JSON object) goes to `out`; the default writes stdout.
  explicit HeadlessBackend(std::function<void(const std::string&)> out = {});

  tl::expected<void, std::string> build(AppDefinition def) override;
  // Reads JSON lines from stdin until the process ends.
  [[noreturn]] void run(RunHandler on_run) override;
  // For driving the backend in-process: start() takes the run handler and raises Ready;
  // drain() runs every job queued for the main loop so far, without waiting.
  void start(RunHandler on_run);
  void drain();

  WindowRef webview_window(std::string_view label) override;
  void post_main(MoveFn<void()> fn) override;
  void exit(int code) override;
  void request_exit(int code) override;
  // Answered by the driver's "dialog" lines, in order; each dialog shown is reported first.
  FileDialogResult file_dialog(FileDialogRequest request) override;
  // Answered by the driver's "print_dialog" lines, in order, like the file dialogs.
  PrintDialogResult print_dialog(WindowRef owner, uint32_t page_count) override;

  // Injection, main thread. `id` is echoed in the reply line.
  void invoke(json::Value id, std::string name, Payload payload, HeaderMap headers, std::string window);
  void drop_files(const std::string& window, std::vector<std::string> paths);
  // A download the page's web view would have made; its outcome is reported as a "download"
  // line with the id.
  void start_download(json::Value id, Download download);
  void request_close(const std::string& window);
  bool click_menu(const std::string& id);
  // One input line of the driver. `release`, when given, is called once the line is parsed and
  // its text no longer read (the caller may free it then).
  void handle_line(std::string_view line, MoveFn<void()> release = {});

  // A scripted dialog answer, main thread: it goes to the oldest waiting dialog, else it waits
  // for the next one.
  void answer_dialog(FileDialogResult answer);
  // The same for print dialogs: the answer line as given, read against the dialog's page count.
  void answer_print_dialog(json::Value answer);

  void emit(json::Object line);
  void window_destroyed(HeadlessWindow& w);
  void emit_window_event(Window& w, WindowEvent& ev);
  // Queues the page stand-in's answer to a script evaluated in the window.
  void page_sees(HeadlessWindow& w, const std::string& script);

 private:
  void emit_run_event(RunEvent& ev);
  void finish_exit(int code);
  void maybe_end_after_input();
  void input_ended();

  std::function<void(const std::string&)> out_;
  AppDefinition def_;
  MenuSpec menu_;
  RunHandler on_run_;
  std::vector<std::shared_ptr<HeadlessWindow>> windows_;
  size_t pending_ = 0;
  bool input_done_ = false;
  bool input_closed_ = false;
  bool exiting_ = false;

  template <class Result>
  struct Wait;
  std::deque<FileDialogResult> dialog_answers_;
  std::deque<std::shared_ptr<Wait<FileDialogResult>>> dialog_waits_;
  struct PrintWait;
  std::deque<json::Value> print_answers_;
  std::deque<std::shared_ptr<PrintWait>> print_waits_;

  std::mutex queue_lock_;
  std::condition_variable queue_wake_;
  std::deque<MoveFn<void()>> queue_;

  // Room kept from one body to the next (the last line buffer, the last decoded body once its
  // command drops it), so a large body is not read and decoded into fresh pages every time.
  struct Spares;
  std::shared_ptr<Spares> spares_;
};

}  // namespace tesk::webapp
