// The built-in service addresses come from the build (see src/CMakeLists.txt).
#include "ai/ai_settings.hpp"

#include <string_view>

namespace tesk::ai {

namespace {

std::vector<std::string> split_commas(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (comma != 0) out.emplace_back(list.substr(0, comma));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

AiSettings::AiSettings()
    : claude_login_hosts(split_commas(TESK_CLAUDE_LOGIN_HOSTS)),
      claude_login_suffix(TESK_CLAUDE_LOGIN_SUFFIX),
      chatgpt_auth_origin(TESK_CHATGPT_AUTH_ORIGIN),
      openai_api_origin(TESK_OPENAI_API_ORIGIN),
      chatgpt_web_origin(TESK_CHATGPT_WEB_ORIGIN) {}

AiSettings& ai_settings() {
  static AiSettings* s = new AiSettings;  // threads of sign-ins may outlive main's scope
  return *s;
}

std::string openai_api_base() { return ai_settings().openai_api_origin + "/v1"; }

}  // namespace tesk::ai
