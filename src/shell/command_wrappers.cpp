// Argument decoding and the task wrapper of asynchronous commands.
#include "shell/command_wrappers.hpp"

#include <charconv>
#include <memory>

#include "platform/webapp/runtime.hpp"

namespace tesk::app {

namespace {

// Decodes the named arguments of a command and runs its work off the calling thread. Args looks
// keys up in the JSON payload and returns either the typed value or a finished error text; the
// helpers at the top word those errors. A command's result is a CommandResult, whose kind decides
// how answer() hands it to the responder. spawn_command() ties this together: a prepare step
// decodes the arguments in a runtime task, then the body it returns does the blocking work and its
// result is answered.
std::string number_text(const json::Value& v) {
  char buf[64];
  std::to_chars_result r{};
  if (v.is_uint()) r = std::to_chars(buf, buf + sizeof buf, v.as_uint());
  else if (v.is_negint()) r = std::to_chars(buf, buf + sizeof buf, v.as_negint());
  else r = std::to_chars(buf, buf + sizeof buf, v.as_float());
  return std::string(buf, r.ptr);
}

// How a value that does not fit is described in an argument error.
std::string unexpected_text(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: return "null";
    case json::Kind::Bool: return std::string("boolean `") + (v.as_bool() ? "true" : "false") + "`";
    case json::Kind::UInt:
    case json::Kind::NegInt: return "integer `" + number_text(v) + "`";
    // The JSON spelling keeps a float recognisable as one: 7.0, not 7.
    case json::Kind::Float: return "floating point `" + json::write_compact(v) + "`";
    case json::Kind::String: return "string " + json::write_compact(v);
    case json::Kind::Array: return "sequence";
    case json::Kind::Object: return "map";
  }
  return "value";
}

// For wrong kinds of value: 7.0 given for a u32 reads "invalid type: floating point `7.0`,
// expected u32". Values of the right kind but out of range say "invalid value" instead.
std::string invalid_type(const json::Value& v, std::string_view expected) {
  return "invalid type: " + unexpected_text(v) + ", expected " + std::string(expected);
}

}  // namespace

// The reason is wrapped in the general form, so command and key each appear twice in the final
// text.
std::string missing_key_error(std::string_view command, std::string_view key) {
  return invalid_arg_error(command, key,
                           "command " + std::string(command) + " missing required key " + std::string(key));
}

std::string invalid_arg_error(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

Args::Args(const webapp::CommandRequest& req) : Args(req.name, req.payload) {}

Args::Args(std::string_view command, const webapp::Payload& payload) : command_(command) {
  // object_ points into the payload, which must therefore outlive this Args.
  if (const auto* v = std::get_if<json::Value>(&payload)) object_ = v->object_if();
}

// With no object each key looks absent: required reads report a missing key and optional ones give
// nullopt.
const json::Value* Args::find(std::string_view key) const { return object_ ? object_->find(key) : nullptr; }

tl::expected<std::string, std::string> Args::text(std::string_view key) const {
  const json::Value* v = find(key);
  if (!v) return tl::unexpected(missing_key_error(command_, key));
  // An explicit null lands here too: for a required key it is a wrong type, not a missing key.
  if (!v->is_string()) return tl::unexpected(invalid_arg_error(command_, key, invalid_type(*v, "a string")));
  return v->as_string();
}

tl::expected<std::optional<std::string>, std::string> Args::opt_text(std::string_view key) const {
  const json::Value* v = find(key);
  // Absent and null mean the same for optional arguments, but another wrong type is still an error
  // rather than being ignored.
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return tl::unexpected(invalid_arg_error(command_, key, invalid_type(*v, "a string")));
  return std::optional<std::string>(v->as_string());
}

tl::expected<bool, std::string> Args::boolean(std::string_view key) const {
  const json::Value* v = find(key);
  if (!v) return tl::unexpected(missing_key_error(command_, key));
  // No conversion is made: 1 or "true" is refused.
  if (!v->is_bool()) return tl::unexpected(invalid_arg_error(command_, key, invalid_type(*v, "a boolean")));
  return v->as_bool();
}

tl::expected<std::optional<bool>, std::string> Args::opt_boolean(std::string_view key) const {
  const json::Value* v = find(key);
  if (!v || v->is_null()) return std::optional<bool>();
  if (!v->is_bool()) return tl::unexpected(invalid_arg_error(command_, key, invalid_type(*v, "a boolean")));
  return std::optional<bool>(v->as_bool());
}

tl::expected<uint32_t, std::string> Args::u32(std::string_view key) const {
  const json::Value* v = find(key);
  if (!v) return tl::unexpected(missing_key_error(command_, key));
  if (v->is_uint()) {
    // The range is tested before the cast, which would otherwise wrap: 4294967296 would become 0.
    // It is reported as an invalid value instead.
    if (v->as_uint() <= UINT32_MAX) return static_cast<uint32_t>(v->as_uint());
    return tl::unexpected(invalid_arg_error(command_, key, "invalid value: " + unexpected_text(*v) + ", expected u32"));
  }
  // Negative integers are a separate kind in the JSON value, so -1 needs its own branch to be
  // reported as out of range and not as a wrong type.
  if (v->is_negint()) {
    return tl::unexpected(invalid_arg_error(command_, key, "invalid value: " + unexpected_text(*v) + ", expected u32"));
  }
  return tl::unexpected(invalid_arg_error(command_, key, invalid_type(*v, "u32")));
}

tl::expected<json::SharedBytes, std::string> Args::bytes(std::string_view key) const {
  const json::Value* v = find(key);
  if (!v) return tl::unexpected(missing_key_error(command_, key));
  const json::Array* arr = v->array_if();
  if (!arr) return tl::unexpected(invalid_arg_error(command_, key, invalid_type(*v, "a sequence")));
  auto shared = arr->as_bytes();
  if (shared) return *shared;
  // The failed conversion gives the index of the offending element, which is fetched again to
  // describe it. An integer such as 256 is then an invalid value, while a string is an invalid
  // type.
  json::Value bad = arr->at(shared.error());
  if (bad.is_integer()) {
    return tl::unexpected(invalid_arg_error(command_, key, "invalid value: " + unexpected_text(bad) + ", expected u8"));
  }
  return tl::unexpected(invalid_arg_error(command_, key, invalid_type(bad, "u8")));
}

tl::expected<std::optional<std::vector<std::string>>, std::string> Args::opt_text_list(std::string_view key) const {
  const json::Value* v = find(key);
  // Nullopt stands for no list given; an empty array gives a present but empty list, so callers
  // can tell the two apart.
  if (!v || v->is_null()) return std::optional<std::vector<std::string>>();
  const json::Array* arr = v->array_if();
  if (!arr) return tl::unexpected(invalid_arg_error(command_, key, invalid_type(*v, "a sequence")));
  std::vector<std::string> out;
  for (size_t i = 0; i < arr->size(); ++i) {
    json::Value item = arr->at(i);
    // One bad element, null included, fails the whole argument; no partial list is returned.
    if (!item.is_string()) return tl::unexpected(invalid_arg_error(command_, key, invalid_type(item, "a string")));
    out.push_back(item.as_string());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

// This and the next two factories set the kind together with the fields that answer() reads for
// it, so the two must be changed together.
CommandResult CommandResult::json(json::Value v) {
  CommandResult r;
  r.reply.kind = webapp::Reply::Kind::Json;
  r.reply.value = std::move(v);
  return r;
}

CommandResult CommandResult::raw(json::SharedBytes bytes, size_t offset) {
  CommandResult r;
  r.reply.kind = webapp::Reply::Kind::Raw;
  r.reply.bytes = std::move(bytes);
  r.reply.offset = offset;
  return r;
}

CommandResult CommandResult::error(std::string text) {
  CommandResult r;
  r.reply.kind = webapp::Reply::Kind::Reject;
  r.reply.value = json::Value(std::move(text));
  return r;
}

// Consumes the result: the value or bytes are moved into the responder.
void answer(webapp::Responder& responder, CommandResult result) {
  switch (result.reply.kind) {
    case webapp::Reply::Kind::Json: responder.resolve(std::move(result.reply.value)); break;
    case webapp::Reply::Kind::Raw: responder.resolve_raw(std::move(result.reply.bytes), result.reply.offset); break;
    case webapp::Reply::Kind::Reject: responder.reject(std::move(result.reply.value)); break;
  }
}

void spawn_command(webapp::CommandRequest& req, TaskPrepare prepare) {
  // The request is moved out, so the caller must not use req after this call. The heap copy lets
  // the task destroy it early.
  auto owned = std::make_unique<webapp::CommandRequest>(std::move(req));
  webapp::runtime().spawn([owned = std::move(owned), prepare = std::move(prepare)]() mutable {
    auto body = prepare(*owned);
    // Taken out before the request is destroyed, because the reply is still owed after that.
    webapp::Responder responder = std::move(owned->responder);
    owned.reset();  // the body holds what it needs; the arguments can go now
    // Argument errors are answered here, so no blocking task is started for them.
    if (!body) {
      responder.reject_text(std::move(body.error()));
      return;
    }
    // The responder travels with the completion callback, which answers once: with the body's own
    // result, or with the failure message if the task did not deliver one.
    webapp::runtime().spawn_blocking<CommandResult>(
        std::move(*body), [responder = std::move(responder)](tl::expected<CommandResult, webapp::TaskFailure> r) mutable {
          if (r) answer(responder, std::move(*r));
          else responder.reject_text(std::move(r.error().message));
        });
  });
}

}  // namespace tesk::app
