// OpenAI API requests. Each request writes its own header file and removes it once curl ends.
#include "ai/chatgpt_api.hpp"

#include <fmt/format.h>

#include "ai/ai_settings.hpp"
#include "ai/ai_text.hpp"
#include "ai/chatgpt_session.hpp"
#include "ai/http_json.hpp"

namespace tesk::ai {

namespace {

// Nesting limit given to every parse of a reply here: error bodies, model lists and stream events.
constexpr size_t kMaxJsonDepth = 128;
constexpr std::string_view kPlanRefused =
    "ChatGPT didn't allow Tesk to use your plan. Sign out of ChatGPT in Ask AI and continue with ChatGPT again.";
constexpr std::string_view kPlanUnconfirmed =
    "ChatGPT couldn't confirm your plan. Sign out of ChatGPT in Ask AI and continue with ChatGPT again.";
constexpr std::string_view kUnavailable = "ChatGPT is temporarily unavailable. Please try again in a moment.";

// Puts the token in a header file that curl reads through -K, which keeps it out of the argument
// list other processes can see. The arguments become head, then -K and the file, then tail. The
// caller takes over the file and must remove it, as run_once does.
tl::expected<PreparedCurl, std::string> prepared(const std::string& token, std::vector<std::string> head,
                                                 std::vector<std::string> tail) {
  auto file = write_curl_header_config({"Authorization: Bearer " + token});
  if (!file) return tl::unexpected(std::move(file.error()));
  PreparedCurl p;
  p.request.program = ai_settings().curl;
  p.request.args = std::move(head);
  p.request.args.push_back("-K");
  p.request.args.push_back(file->string());
  p.request.args.insert(p.request.args.end(), tail.begin(), tail.end());
  p.header_file = *file;
  return p;
}

tl::expected<platform::CurlResponse, std::string> run_once(const ChatgptCommandBuilder& builder, const std::string& token,
                                                           const std::string& url, const std::optional<std::string>& body) {
  // The command is built anew for each run, since its header file carries this one token and is
  // gone afterwards.
  auto built = builder(token);
  if (!built) return tl::unexpected(std::move(built.error()));
  built->request.url = url;
  // The body travels as the request's input; the "@-" of the POST command makes curl read it from
  // standard input.
  if (body) built->request.input = to_bytes(*body);
  auto r = platform::run_curl(built->request);
  // The file goes whether or not curl succeeded. Taking an error code keeps a failed removal from
  // throwing and so from replacing the reply.
  std::error_code ec;
  std::filesystem::remove(built->header_file, ec);
  return r;
}

// The value at the first of the paths that exists: its text, or empty when it is no text.
std::optional<std::string> first_text(const json::Value& v, std::initializer_list<std::initializer_list<std::string_view>> paths) {
  for (const auto& path : paths) {
    const json::Value* at = &v;
    for (auto key : path) {
      // A missing key or a step into something that is no object ends this path, and the next one
      // is tried.
      at = at->is_object() ? at->get(key) : nullptr;
      if (!at) break;
    }
    // A value that is no text also ends the search. With the paths error.code and code, an
    // error.code of 5 gives an empty text even when code holds "x".
    if (at) return at->is_string() ? at->as_string() : std::string();
  }
  return std::nullopt;
}

std::string usage_limit_message() {
  return "You've reached a ChatGPT usage limit. See " + ai_settings().chatgpt_web_origin + "/settings/usage.";
}

}  // namespace

// "=https" limits curl to that one protocol. --data-binary sends the JSON unchanged, and the
// Accept header asks for the event stream that read_answer_events takes apart.
tl::expected<PreparedCurl, std::string> build_chatgpt_post_command(const std::string& token) {
  return prepared(token, {"-sS", "--proto", "=https", "--max-time", std::string(kAskMaxTime), "-X", "POST"},
                  {"-H", "Content-Type: application/json", "-H", "Accept: text/event-stream", "--data-binary", "@-"});
}

tl::expected<PreparedCurl, std::string> build_chatgpt_get_command(const std::string& token) {
  return prepared(token, {"-sS", "--proto", "=https", "--max-time", std::string(kModelsMaxTime)}, {});
}

// Runs the request at most twice. Only a 401 leads to the second run, with a token obtained by
// passing true to chatgpt_access_token; a failed run or another status is returned as it is. The
// second reply is final, even if it is a 401 again.
tl::expected<platform::CurlResponse, std::string> send_chatgpt_request(const ChatgptCommandBuilder& builder,
                                                                       const std::string& url,
                                                                       std::optional<std::string> body) {
  auto token = chatgpt_access_token(false);
  if (!token) return tl::unexpected(std::move(token.error()));
  auto first = run_once(builder, *token, url, body);
  if (!first || first->status != 401) return first;
  auto fresh = chatgpt_access_token(true);
  if (!fresh) return tl::unexpected(std::move(fresh.error()));
  return run_once(builder, *fresh, url, body);
}

// Never fails: a body that is no JSON object gives empty fields, and chatgpt_error_message then
// goes by the status alone.
ChatgptApiError parse_chatgpt_error(std::string_view body) {
  auto parsed = json::parse(body, kMaxJsonDepth);
  json::Value root = parsed ? *parsed : json::Value(json::Object{});
  ChatgptApiError e;
  const json::Value* err = root.is_object() ? root.get("error") : nullptr;
  const json::Object* eo = err ? err->object_if() : nullptr;
  // A text code inside "error" wins. Otherwise a top-level "code" is used, and becomes empty when
  // it is no text.
  if (const json::Value* c = eo ? eo->find("code") : nullptr; c && c->is_string()) {
    e.code = c->as_string();
  } else if (const json::Value* top = root.is_object() ? root.get("code") : nullptr) {
    e.code = top->is_string() ? top->as_string() : std::string();
  }
  if (const json::Value* p = eo ? eo->find("param") : nullptr; p && p->is_string()) e.param = p->as_string();
  return e;
}

// The code is looked at before the status because it says more. A 429 with the code
// subscription_sharing_user_unavailable is reported as temporarily unavailable, while a 429 with
// an unknown code becomes the usage limit message.
std::string chatgpt_error_message(std::string_view code, std::string_view param, uint16_t status) {
  if (code == "chatpass_v2_scope_not_authorized" || code == "chatpass_v2_invalid_authorization_context") {
    return std::string(kPlanRefused);
  }
  if (code == "subscription_sharing_invalid_user") return std::string(kPlanUnconfirmed);
  if (code == "subscription_sharing_user_unavailable" || code == "subscription_sharing_usage_unavailable") {
    return std::string(kUnavailable);
  }
  if (code == "subscription_sharing_user_not_eligible") {
    return "Your ChatGPT plan can't be used in other apps. Choose another AI in Ask AI.";
  }
  if (code == "subscription_sharing_usage_limit_exceeded") return usage_limit_message();
  if (code == "subscription_sharing_unsupported_capability") {
    if (param.empty() || param == "model") return "This ChatGPT model isn't available with your plan. Choose another model.";
    return "ChatGPT doesn't support this request (" + std::string(param) + "). Please try another model.";
  }
  switch (status) {
    case 401: return std::string(kPlanUnconfirmed);
    case 403: return "ChatGPT refused this request for your account or region.";
    case 429: return usage_limit_message();
    case 503: return std::string(kUnavailable);
    // Zero means there is no status to show: read_answer_events passes it for failures reported
    // inside a stream.
    case 0: return "ChatGPT couldn't answer. Please try again.";
    default: return fmt::format("ChatGPT couldn't answer ({}). Please try again.", status);
  }
}

tl::expected<std::vector<ChatgptModel>, std::string> list_chatgpt_models() {
  auto r = send_chatgpt_request(build_chatgpt_get_command, openai_api_base() + "/models", std::nullopt);
  if (!r) return tl::unexpected(std::move(r.error()));
  std::string body = lossy_text(r->body);
  if (r->status != 200) {
    auto e = parse_chatgpt_error(body);
    return tl::unexpected(chatgpt_error_message(e.code, e.param, r->status));
  }
  auto parsed = json::parse(body, kMaxJsonDepth);
  if (!parsed) return tl::unexpected(std::string(kInvalidModelList));
  const json::Array* entries = nullptr;
  if (const json::Object* o = parsed->object_if()) {
    // The list is accepted under "models" or "data". If "models" is there but is no array, "data"
    // still gets its turn.
    if (const json::Value* m = o->find("models"); m && m->is_array()) entries = m->array_if();
    else if (const json::Value* d = o->find("data"); d && d->is_array()) entries = d->array_if();
  }
  std::vector<ChatgptModel> out;
  if (entries) {
    // The limit counts the entries looked at, including those skipped below, so fewer models may
    // come out.
    size_t n = std::min(entries->size(), kMaxModelEntries);
    for (size_t i = 0; i < n; ++i) {
      json::Value entry = entries->at(i);
      const json::Object* e = entry.object_if();
      if (!e) continue;
      // Only a visibility that is a text other than "list" hides an entry; one without the field,
      // or with another kind of value, stays.
      if (const json::Value* vis = e->find("visibility"); vis && vis->is_string() && vis->as_string() != "list") continue;
      std::string id;
      // The first key present decides. A "slug" that is no text leaves the id empty and drops the
      // entry, even if "id" would do.
      if (const json::Value* v = e->find("slug")) id = v->is_string() ? v->as_string() : std::string();
      else if (const json::Value* w = e->find("id")) id = w->is_string() ? w->as_string() : std::string();
      if (id.empty()) continue;
      std::string name = id;
      // The first key present gives the shown name, and a value that is no text falls back to the
      // id: slug "a" with display_name 7 is shown as "a".
      for (auto key : {"display_name", "slug", "id"}) {
        if (const json::Value* v = e->find(key)) {
          name = v->is_string() ? v->as_string() : id;
          break;
        }
      }
      out.push_back({id, name});
    }
  }
  // Success thus means at least one model, which ask_chatgpt relies on when it takes the front of
  // the list.
  if (out.empty()) return tl::unexpected(std::string(kNoModels));
  return out;
}

std::string chatgpt_models_reply() {
  auto models = list_chatgpt_models();
  json::Object o;
  if (models) {
    json::Array list;
    for (auto& m : *models) {
      json::Object item;
      item.set("id", json::Value(std::move(m.id)));
      item.set("name", json::Value(std::move(m.name)));
      list.push_back(json::Value(std::move(item)));
    }
    o.set("ok", json::Value(true));
    o.set("models", json::Value(std::move(list)));
  } else {
    o.set("ok", json::Value(false));
    o.set("error", json::Value(models.error()));
    // The session is looked up only after the failure, to tell the page whether signing in is what
    // is needed. In all other cases the code is empty and the error text has to do.
    o.set("code", json::Value(load_chatgpt_session() ? "" : "signed_out"));
  }
  return json::write_compact(json::Value(std::move(o)));
}

// Works on the whole reply after curl has ended. Text pieces are gathered until a closing event
// decides the outcome, and lines after that event are not read.
tl::expected<std::string, std::string> read_answer_events(std::string_view stream) {
  std::string answer;
  while (!stream.empty()) {
    size_t lf = stream.find('\n');
    // Without a line feed the rest of the stream is the last line. Trimming also removes the
    // carriage return of a CRLF ending.
    std::string_view line = trim(stream.substr(0, lf));
    stream = lf == std::string_view::npos ? std::string_view() : stream.substr(lf + 1);
    if (line.substr(0, 5) != "data:") continue;
    std::string_view payload = trim(line.substr(5));
    if (payload.empty() || payload == "[DONE]") continue;
    auto parsed = json::parse(payload, kMaxJsonDepth);
    // A payload that can't be read is skipped, so one odd event does not cost the whole answer.
    if (!parsed || !parsed->is_object()) continue;
    const json::Value& ev = *parsed;
    const json::Value* t = ev.get("type");
    std::string type = t && t->is_string() ? t->as_string() : std::string();
    if (type == "response.output_text.delta") {
      if (const json::Value* d = ev.get("delta"); d && d->is_string()) answer += d->as_string();
    } else if (type == "response.completed") {
      // The completed event can carry the full text again. It is read only when the pieces gave
      // nothing but white space; otherwise the answer would appear twice.
      if (trim(answer).empty()) {
        const json::Value* resp = ev.get("response");
        const json::Value* output = resp && resp->is_object() ? resp->get("output") : nullptr;
        if (output && output->is_array()) {
          for (const auto& item : output->as_array().items()) {
            const json::Value* content = item.is_object() ? item.get("content") : nullptr;
            if (!content || !content->is_array()) continue;
            for (const auto& part : content->as_array().items()) {
              const json::Value* text = part.is_object() ? part.get("text") : nullptr;
              if (text && text->is_string()) answer += text->as_string();
            }
          }
        }
      }
      if (trim(answer).empty()) return tl::unexpected(std::string(kEmptyAnswer));
      // The trimming above is only a test; the answer keeps its own white space.
      return answer;
    } else if (type == "response.incomplete") {
      // The text gathered so far is dropped, so a partial answer is never returned as a whole one.
      return tl::unexpected(std::string(kAnswerCutShort));
    } else if (type == "response.failed" || type == "error") {
      // The code may sit at any of three depths, tried from the innermost out.
      auto code = first_text(ev, {{"response", "error", "code"}, {"error", "code"}, {"code"}}).value_or("");
      auto param = first_text(ev, {{"response", "error", "param"}, {"error", "param"}}).value_or("");
      return tl::unexpected(chatgpt_error_message(code, param, 0));
    }
  }
  // The stream ended without a closing event, which counts as a failure even when text had
  // arrived.
  return tl::unexpected(std::string(kEndedEarly));
}

tl::expected<std::string, std::string> ask_chatgpt(std::string_view model, std::string_view system,
                                                   std::string_view input, const std::optional<std::string>& image) {
  std::string chosen(trim(model));
  // A blank model costs one more request, for the list, and its first entry is used.
  if (chosen.empty()) {
    auto models = list_chatgpt_models();
    if (!models) return tl::unexpected(std::move(models.error()));
    chosen = models->front().id;
  }
  json::Value content;
  // An empty image text counts as no image, and the content is then the plain input instead of a
  // list of parts.
  if (image && !image->empty()) {
    json::Object text_part, image_part;
    text_part.set("type", json::Value("input_text"));
    text_part.set("text", json::Value(input));
    image_part.set("type", json::Value("input_image"));
    // The image is expected as Base64 of a PNG; it goes into the data URL without being checked or
    // converted.
    image_part.set("image_url", json::Value("data:image/png;base64," + *image));
    content = json::Value(json::Array{json::Value(std::move(text_part)), json::Value(std::move(image_part))});
  } else {
    content = json::Value(input);
  }
  json::Object message;
  message.set("role", json::Value("user"));
  message.set("content", std::move(content));
  json::Object body;
  body.set("model", json::Value(chosen));
  body.set("instructions", json::Value(system));
  body.set("input", json::Value(json::Array{json::Value(std::move(message))}));
  body.set("store", json::Value(false));
  // Streaming must stay on: read_answer_events understands only "data:" lines and would report a
  // plain JSON reply as ended early.
  body.set("stream", json::Value(true));
  auto r = send_chatgpt_request(build_chatgpt_post_command, openai_api_base() + "/responses",
                                json::write_compact(json::Value(std::move(body))));
  if (!r) return tl::unexpected(std::move(r.error()));
  std::string text = lossy_text(r->body);
  // A refused request is answered with an error object instead of events, so it is read by the
  // error parser.
  if (r->status != 200) {
    auto e = parse_chatgpt_error(text);
    return tl::unexpected(chatgpt_error_message(e.code, e.param, r->status));
  }
  return read_answer_events(text);
}

}  // namespace tesk::ai
