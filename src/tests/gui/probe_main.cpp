// The application with two extra commands that echo what a raw-body request delivered, so the
// window tests can see headers and bytes as the invoke handler receives them.
#include "app_main.hpp"
#include "commands.hpp"
#include "request_helpers.hpp"

int main(int argc, char** argv) {
  using namespace tesk;
  app::run_app(argc, argv, [](webapp::CommandRequest& req) {
    if (req.name == "probe_echo") {
      auto bytes = app::request_body_bytes(req.payload);
      if (bytes) req.responder.resolve_raw(*bytes);
      else req.responder.reject_text(bytes.error());
      return true;
    }
    if (req.name == "probe_headers") {
      auto bytes = app::request_body_bytes(req.payload);
      json::Object out;
      for (const char* name : {"x-tesk-name", "x-tesk-url"}) {
        auto v = app::request_header_text(req.headers, name);
        out.set(name, v ? json::Value(*v) : json::Value());
      }
      out.set("length", bytes ? json::Value((*bytes)->size()) : json::Value());
      req.responder.resolve(json::Value(std::move(out)));
      return true;
    }
    return app::invoke_handler(req);
  });
}
