// The headless backend in-process: replies, recorded scripts and window state, close and exit
// requests held back by the handlers, menu clicks by id, and the driver's line format.
#include <gtest/gtest.h>

#include "platform/webapp/headless.hpp"

namespace tesk::webapp {
namespace {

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
        ev.prevent_close = true;
      }
    };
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
      if (req.name == "forget") return true;  // taken, then dropped unanswered
      return false;
    };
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
  void send(const std::string& line) {
    backend.handle_line(line);
    backend.drain();
  }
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
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(replies[0], *json::parse(R"({"type":"reply","id":1,"ok":true,"value":{"a":[1,2]}})", 10));
  EXPECT_EQ(replies[1], *json::parse(R"({"type":"reply","id":"two","ok":true,"bytes_b64":"JVBERg=="})", 10));
  EXPECT_EQ(replies[2], *json::parse(R"({"type":"reply","id":3,"ok":false,"error":"Command nothing not found"})", 10));
  EXPECT_EQ(replies[3], *json::parse(R"({"type":"reply","id":4,"ok":false,"error":"The command ended without an answer."})", 10));
  EXPECT_EQ(h.of_type("error").size(), 1u);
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
  EXPECT_TRUE(h.of_type("exit").empty());
  EXPECT_TRUE(h.of_type("closed").empty());
}

TEST(HeadlessBackendTest, MenuClicksByIdAndRecordedScripts) {
  Harness h;
  h.send(R"({"op":"menu","id":"export:docx"})");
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

TEST(HeadlessBackendTest, ErrorLinesCarryTheLinesId) {
  Harness h;
  struct Case {
    const char* line;
    std::optional<json::Value> id;
  };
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
  h.send(R"({"op":"page","answers":"no"})");
  EXPECT_EQ(h.of_type("error").size(), 1u);
  h.send(R"({"op":"page","answers":true})");
  h.send(R"({"op":"menu","id":"export:docx"})");
  EXPECT_EQ(h.page_saw.back(), "main:menu(export:docx)");
}

}  // namespace
}  // namespace tesk::webapp
