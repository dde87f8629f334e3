// The application with extra commands that echo what a raw-body request delivered (so the
// window tests see headers and bytes as the invoke handler receives them) or answer a job-like
// reply (for the round-trip benchmark).
#include "shell/app_main.hpp"
#include "shell/commands.hpp"
#include "shell/request_helpers.hpp"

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
    if (req.name == "probe_reply_text") {
      // The reply of a job that produced a document, written the way tesk_run_pdf_job writes it.
      auto bytes = app::request_body_bytes(req.payload);
      if (!bytes) {
        req.responder.reject_text(bytes.error());
        return true;
      }
      json::Object reply{{"ok", true}, {"job", "compress"}, {"bytes", json::Value(json::Array::from_bytes(*bytes))}};
      req.responder.resolve(json::Value(json::write_compact(json::Value(std::move(reply)))));
      return true;
    }
    return app::invoke_handler(req);
  });
}
