// The user's feedback: a local copy appended to feedback.jsonl, then posted to the maker's
// endpoints in turn until one takes it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tesk/json.hpp>

#include "platform/webapp/model.hpp"

namespace tesk::app {

inline constexpr std::string_view kFeedbackFile = "feedback.jsonl";
inline constexpr std::string_view kFeedbackMaxTime = "8";
inline constexpr size_t kFeedbackContextMaxDepth = 127;

struct FeedbackSettings {
  std::vector<std::string> endpoints;  // tried in order
  std::string origin;                  // the Origin header's value
  std::string source;                  // the client tag
  std::string curl = "curl";
};
FeedbackSettings& feedback_settings();

struct FeedbackInput {
  std::string kind, message;
  std::optional<std::string> email, context_json;
};

json::Value feedback_record(const FeedbackInput& in, const FeedbackSettings& s = feedback_settings());
// Appends the record, then posts it; whether an endpoint accepted it.
bool send_feedback(const FeedbackInput& in, const FeedbackSettings& s = feedback_settings());

void cmd_send_feedback(webapp::CommandRequest& req);

}  // namespace tesk::app
