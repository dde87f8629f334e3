// The headless backend in-process: replies, recorded scripts and window state, close and exit
// requests held back by the handlers, menu clicks by id, and the driver's line format.
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "platform/webapp/headless.hpp"

namespace tesk::webapp {
namespace {

// Collects the backend's output lines as parsed JSON and counts what the handlers saw. The members
// filled by the backend's callback must be declared before it: lines exists before the backend can
// write and outlives it.
struct Harness {
  std::vector<json::Value> lines;
  HeadlessBackend backend{[this](const std::string& line) {
    auto v = json::parse(line, 200);
    ASSERT_TRUE(v.has_value()) << line;
    lines.push_back(std::move(*v));
  }};
  int close_requests = 0, exit_requests = 0;
  std::vector<std::string> menu_clicks;
  std::vector<std::string> page_saw;

  Harness() {
    AppDefinition def;
    def.config.windows.push_back(WindowConfig{"main", "Tesk", "index.html", 800, 600, 0, 0});
    def.on_window = [this](AppHandle&, Window&, WindowEvent& ev) {
      if (ev.type == WindowEvent::Type::CloseRequested) {
        ++close_requests;
        // The close is always held back, so the window stays open in each test that uses this
        // harness.
        ev.prevent_close = true;
      }
    };
    // The click's script goes through eval, which gives the tests a recorded script to look for.
    def.on_menu = [this](AppHandle& app, const std::string& id) {
      menu_clicks.push_back(id);
      if (auto w = app.webview_window("main")) w->eval("menu(" + id + ")");
    };
    def.menu = [](AppHandle&) -> tl::expected<MenuSpec, std::string> {
      auto sub = std::make_shared<Submenu>(Submenu{"Export", true, {MenuItem{"export:docx", "Word", {}, true}}});
      return MenuSpec{{Submenu{"File", true, {MenuItem{"open", "Open", "CmdOrCtrl+O", true}, sub}}}};
    };
    def.on_invoke = [](CommandRequest& req) {
      if (req.name == "echo") {
        if (auto* raw = std::get_if<RawBody>(&req.payload)) req.responder.resolve_raw(raw->bytes);
        else req.responder.resolve(std::get<json::Value>(req.payload));
        return true;
      }
      if (req.name == "fullscreen_on") {
        req.window->set_fullscreen(true);
        req.responder.resolve(json::Value());
        return true;
      }
      // Returning true claims the command, so the backend does not report it as not found.
      // Dropping the responder unanswered must still produce a reply.
      if (req.name == "forget") return true;  // taken, then dropped unanswered
      return false;
    };
    // Called with the scripts evaluated in a window, kept as "label:script", for example
    // "main:menu(open)".
    def.page_stand_in = [this](AppHandle&, Window& w, const std::string& script) {
      page_saw.push_back(w.label() + ":" + script);
    };
    EXPECT_TRUE(backend.build(std::move(def)).has_value());
    backend.start([this](AppHandle&, RunEvent& ev) {
      if (ev.type == RunEvent::Type::ExitRequested) {
        ++exit_requests;
        ev.prevent_exit = true;
      }
    });
  }
  // drain runs the work that handle_line left for the main loop, so the results are in lines when
  // this returns.
  void send(const std::string& line) {
    backend.handle_line(line);
    backend.drain();
  }
  // Returns copies, so a result stays valid after more lines arrive or lines is cleared. Each line
  // must have a "type".
  std::vector<json::Value> of_type(std::string_view type) const {
    std::vector<json::Value> out;
    for (const auto& l : lines) {
      if (l.get("type")->as_string() == type) out.push_back(l);
    }
    return out;
  }
};

TEST(HeadlessBackendTest, RepliesInEveryForm) {
  Harness h;
  h.send(R"({"op":"invoke","id":1,"cmd":"echo","args":{"a":[1,2]}})");
  h.send(R"({"op":"invoke","id":"two","cmd":"echo","body_b64":"JVBERg=="})");
  h.send(R"({"op":"invoke","id":3,"cmd":"nothing"})");
  h.send(R"({"op":"invoke","id":4,"cmd":"forget"})");
  h.send(R"({"op":"invoke","id":5,"cmd":"echo","body_b64":"not base64"})");
  auto replies = h.of_type("reply");
  // Five lines were sent but only four get a reply. The last has a body that cannot be decoded,
  // never becomes a command, and is answered by an "error" line instead.
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(replies[0], *json::parse(R"({"type":"reply","id":1,"ok":true,"value":{"a":[1,2]}})", 10));
  EXPECT_EQ(replies[1], *json::parse(R"({"type":"reply","id":"two","ok":true,"bytes_b64":"JVBERg=="})", 10));
  EXPECT_EQ(replies[2], *json::parse(R"({"type":"reply","id":3,"ok":false,"error":"Command nothing not found"})", 10));
  EXPECT_EQ(replies[3], *json::parse(R"({"type":"reply","id":4,"ok":false,"error":"The command ended without an answer."})", 10));
  EXPECT_EQ(h.of_type("error").size(), 1u);
}

// A "download" line is the web view's download: the handler gets its bytes and name and says
// what became of it; without a handler it is cancelled.
TEST(HeadlessBackendTest, DownloadsGoToTheHandlerAndReportTheirOutcome) {
  Harness plain;  // no download handler
  plain.send(R"({"op":"download","id":"a","name":"x.pdf","body_b64":"JVBERg=="})");
  EXPECT_EQ(plain.of_type("download"), std::vector<json::Value>{*json::parse(
                                           R"({"type":"download","id":"a","state":"cancelled"})", 10)});

  std::vector<Download> seen;
  // A second backend that has a download handler. It writes into the first harness's list, which
  // is cleared after the build so that only the download results remain.
  HeadlessBackend backend([&](const std::string& line) { plain.lines.push_back(*json::parse(line, 10)); });
  AppDefinition def;
  def.on_download = [&](AppHandle&, Download d, DownloadDone done) {
    seen.push_back(d);
    if (d.suggested_name == "fail.pdf") return done({DownloadOutcome::State::Failed, "No room."});
    done({DownloadOutcome::State::Saved, "chosen.pdf"});
  };
  ASSERT_TRUE(backend.build(std::move(def)).has_value());
  plain.lines.clear();
  for (const char* line : {R"({"op":"download","id":1,"url":"blob:tesk://localhost/9","name":"x.pdf","body_b64":"JVBERg=="})",
                           R"({"op":"download","id":2,"name":"fail.pdf"})",
                           R"({"op":"download","id":3,"body_b64":"not base64"})"}) {
    backend.handle_line(line);
    backend.drain();
  }
  // The line with the undecodable body never reaches the handler.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].url, "blob:tesk://localhost/9");
  EXPECT_EQ(std::string(seen[0].bytes->begin(), seen[0].bytes->end()), "%PDF");
  // A download without a body arrives with empty bytes and not a null pointer.
  EXPECT_TRUE(seen[1].bytes->empty());
  // Comparing the whole list also pins the order of the lines and the absence of extra ones.
  EXPECT_EQ(json::write_compact(json::Value(json::Array(plain.lines))),
            R"([{"type":"download","id":1,"state":"saved","name":"chosen.pdf"},)"
            R"({"type":"download","id":2,"state":"failed","message":"No room."},)"
            R"({"type":"error","id":3,"message":"\"body_b64\" is not base64."}])");

}

TEST(HeadlessBackendTest, CloseAndExitRequestsCanBeHeldBack) {
  Harness h;
  h.send(R"({"op":"close","window":"main"})");
  h.send(R"({"op":"exit","code":3})");
  EXPECT_EQ(h.close_requests, 1);
  EXPECT_EQ(h.exit_requests, 1);
  h.send(R"({"op":"invoke","id":1,"cmd":"fullscreen_on"})");
  h.send(R"({"op":"state"})");
  auto state = h.of_type("state");
  ASSERT_EQ(state.size(), 1u);
  EXPECT_EQ(*state[0].get("value")->get("open"), json::Value(true));
  EXPECT_EQ(*state[0].get("value")->get("fullscreen"), json::Value(true));
  // Held back means that no "exit" or "closed" line is written at all, while the state still shows
  // the window open.
  EXPECT_TRUE(h.of_type("exit").empty());
  EXPECT_TRUE(h.of_type("closed").empty());
}

TEST(HeadlessBackendTest, MenuClicksByIdAndRecordedScripts) {
  Harness h;
  h.send(R"({"op":"menu","id":"export:docx"})");
  // An id not in the menu never reaches the handler; it gives the one "error" line checked below.
  h.send(R"({"op":"menu","id":"missing"})");
  EXPECT_EQ(h.menu_clicks, std::vector<std::string>{"export:docx"});
  auto evals = h.of_type("eval");
  ASSERT_EQ(evals.size(), 1u);
  EXPECT_EQ(*evals[0].get("script"), json::Value("menu(export:docx)"));
  EXPECT_EQ(*evals[0].get("window"), json::Value("main"));
  ASSERT_EQ(h.of_type("error").size(), 1u);
  h.send(R"({"op":"state"})");
  EXPECT_EQ(*h.of_type("state")[0].get("value")->get("evals"), *json::parse(R"j(["menu(export:docx)"])j", 10));
}

// Runs a print dialog on a thread of its own, as the print body does, while this thread is the
// main loop; the result once it is answered.
PrintDialogResult print_dialog_answered(Harness& h, uint32_t pages, const char* answer_line = nullptr) {
  // std::launch::async is required: a deferred task would never become ready under wait_for, and
  // the loop below would spin for ever.
  auto shown = std::async(std::launch::async, [&h, pages] { return h.backend.print_dialog(nullptr, pages); });
  // Without an answer line the caller has already sent the answer, so there is nothing left to
  // send.
  bool answered = answer_line == nullptr;
  while (shown.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    h.backend.drain();
    // The answer goes out once, after the dialog has announced itself. An announcement left from
    // an earlier dialog would trigger it too soon, so callers clear lines between dialogs.
    if (!answered && !h.of_type("print_dialog").empty()) {
      h.send(answer_line);
      answered = true;
    }
  }
  return shown.get();
}

TEST(HeadlessBackendTest, PrintDialogsAreAnsweredByTheDriversLines) {
  Harness h;
  // An answer given before the dialog opens waits for it.
  h.send(R"({"op":"print_dialog","printer":"P","copies":2,"collate":false,"sides":"two-sided-long-edge",)"
         R"("landscape":true,"media":"iso_a4_210x297mm","color":false,"ranges":[[3,1],[5,5]]})");
  auto chosen = print_dialog_answered(h, 7);
  // Two layers to check: the outer one fails on an error, the inner one is empty on a cancel.
  ASSERT_TRUE(chosen && *chosen);
  const PrintDialogChoice& c = **chosen;
  EXPECT_EQ(c.printer, "P");
  EXPECT_EQ(c.copies, 2u);
  EXPECT_FALSE(c.collate);
  EXPECT_EQ(c.sides, "two-sided-long-edge");
  EXPECT_TRUE(c.landscape);
  EXPECT_EQ(c.media, "iso_a4_210x297mm");
  EXPECT_FALSE(c.color);
  // Ranges pass through as given, so the reversed 3 to 1 is neither sorted nor dropped.
  EXPECT_EQ(c.ranges, (std::vector<std::pair<uint32_t, uint32_t>>{{3, 1}, {5, 5}}));
  EXPECT_EQ(h.of_type("print_dialog").back(), *json::parse(R"({"type":"print_dialog","pages":7})", 10));

  // Answers given while the dialog is open: the whole document, a cancel, an error.
  h.lines.clear();
  auto whole = print_dialog_answered(h, 4, R"({"op":"print_dialog","printer":"Q"})");
  ASSERT_TRUE(whole && *whole);
  // Naming only a printer fills in the rest: one copy, collated, in colour, portrait, and the
  // single range 1 to 4 made from the page count.
  EXPECT_EQ((*whole)->copies, 1u);
  EXPECT_TRUE((*whole)->collate && (*whole)->color && !(*whole)->landscape);
  EXPECT_EQ((*whole)->ranges, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 4}}));
  h.lines.clear();
  // Neither a printer nor an error in the line means the user cancelled.
  auto cancelled = print_dialog_answered(h, 4, R"({"op":"print_dialog"})");
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);
  h.lines.clear();
  auto failed = print_dialog_answered(h, 4, R"({"op":"print_dialog","error":"no printers"})");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no printers");
}

TEST(HeadlessBackendTest, ErrorLinesCarryTheLinesId) {
  Harness h;
  struct Case {
    const char* line;
    std::optional<json::Value> id;
  };
  // The id is returned as whatever JSON it was, even an array, provided the line is an object that
  // has one. Text that does not parse has no id, and one nested inside a top-level array is not
  // picked up.
  const Case cases[] = {
      {R"({"op":"invoke","id":7})", json::Value(7)},
      {R"({"op":"invoke","id":"b","cmd":"echo","body_b64":"not base64"})", json::Value("b")},
      {R"({"op":"invokes","id":[1,2]})", *json::parse("[1,2]", 4)},
      {R"({"op":"invoke","cmd":"echo","body_b64":5})", std::nullopt},
      {R"(not json)", std::nullopt},
      {R"([{"id":1}])", std::nullopt},
  };
  for (const auto& c : cases) {
    h.lines.clear();
    h.send(c.line);
    auto errors = h.of_type("error");
    ASSERT_EQ(errors.size(), 1u) << c.line;
    const json::Value* id = errors[0].get("id");
    if (c.id) {
      ASSERT_NE(id, nullptr) << c.line;
      EXPECT_EQ(*id, *c.id) << c.line;
    } else {
      // The key must be absent altogether, not present with a null value.
      EXPECT_EQ(id, nullptr) << c.line;
    }
    EXPECT_TRUE(errors[0].get("message")->is_string());
  }
}

TEST(HeadlessBackendTest, ThePageStandInSeesScriptsAfterTheyAreRecordedUntilTurnedOff) {
  Harness h;
  h.send(R"({"op":"menu","id":"open"})");
  EXPECT_EQ(h.page_saw, std::vector<std::string>{"main:menu(open)"});
  h.send(R"({"op":"page","answers":false})");
  h.send(R"({"op":"menu","id":"open"})");
  EXPECT_EQ(h.page_saw.size(), 1u);
  EXPECT_EQ(h.of_type("eval").size(), 2u);  // recorded either way
  // Only a real boolean is accepted; the string "no" gives an error line.
  h.send(R"({"op":"page","answers":"no"})");
  EXPECT_EQ(h.of_type("error").size(), 1u);
  h.send(R"({"op":"page","answers":true})");
  h.send(R"({"op":"menu","id":"export:docx"})");
  EXPECT_EQ(h.page_saw.back(), "main:menu(export:docx)");
}

}  // namespace
}  // namespace tesk::webapp
