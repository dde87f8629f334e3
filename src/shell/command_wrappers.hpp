// How commands read their JSON arguments (errors name the key and the command), answer, and
// run: synchronous bodies on the main thread, asynchronous ones as detached tasks whose
// blocking body goes to the runtime's blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>
#include <tesk/json.hpp>

#include "platform/webapp/model.hpp"
#include "platform/webapp/move_fn.hpp"

namespace tesk::app {

std::string missing_key_error(std::string_view command, std::string_view key);
std::string invalid_arg_error(std::string_view command, std::string_view key, std::string_view reason);

// The named arguments of one request. A payload that is not a JSON object has no keys.
class Args {
 public:
  explicit Args(const webapp::CommandRequest& req);
  Args(std::string_view command, const webapp::Payload& payload);

  tl::expected<std::string, std::string> text(std::string_view key) const;
  tl::expected<std::optional<std::string>, std::string> opt_text(std::string_view key) const;
  tl::expected<bool, std::string> boolean(std::string_view key) const;
  tl::expected<std::optional<bool>, std::string> opt_boolean(std::string_view key) const;
  tl::expected<uint32_t, std::string> u32(std::string_view key) const;
  // An array of integers 0..255; a packed array is shared, not copied.
  tl::expected<json::SharedBytes, std::string> bytes(std::string_view key) const;
  tl::expected<std::optional<std::vector<std::string>>, std::string> opt_text_list(std::string_view key) const;

 private:
  const json::Value* find(std::string_view key) const;
  std::string command_;
  const json::Object* object_ = nullptr;
};

// What a body answers: a JSON value, raw bytes from an offset, or an error text.
struct CommandResult {
  webapp::Reply reply;
  static CommandResult json(json::Value v);
  static CommandResult raw(json::SharedBytes bytes, size_t offset = 0);
  static CommandResult error(std::string text);
};

void answer(webapp::Responder& responder, CommandResult result);

using BlockingBody = webapp::MoveFn<CommandResult()>;
// Runs on a worker: reads the arguments and returns the blocking body, or the argument error.
using TaskPrepare = webapp::MoveFn<tl::expected<BlockingBody, std::string>(const webapp::CommandRequest&)>;

// The asynchronous wrapper: takes the request over, starts its task and returns at once.
void spawn_command(webapp::CommandRequest& req, TaskPrepare prepare);

}  // namespace tesk::app
