// Local model discovery, the servers we start, and chat. Every request stays on the loopback
// interface: no proxy, and the chat's redirects are pinned to 127.0.0.1 as well.
#include "ai/local_models.hpp"

#include <sys/stat.h>

#include <charconv>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <tesk/json.hpp>

#include "ai/ai_settings.hpp"
#include "ai/ai_text.hpp"
#include "platform/curl_runner.hpp"
#include "platform/process.hpp"
#include "shell/app_data.hpp"

namespace tesk::ai {

namespace fs = std::filesystem;

namespace {

// Finds a model server by asking the configured ports through curl, and starts one when asked. The
// server found is not cached: listing, starting and chatting each probe again, so they follow
// whichever server answers at that moment. Starting picks one program, keeps its child process in
// a shared list behind a mutex, and then probes until a server answers. stop_local_servers kills
// just the children in that list, so a server the user started is left running.
constexpr std::string_view kProbeMaxTime = "2";
constexpr std::string_view kChatMaxTime = "180";
constexpr std::string_view kLoopbackBase = "http://127.0.0.1:";
constexpr std::string_view kLlamaContext = "16384";
constexpr std::string_view kLlamaGpuLayers = "99";
constexpr size_t kMaxJsonDepth = 128;
constexpr std::string_view kModelFolders[] = {"Models", "Library/Caches/llama.cpp", ".cache/llama.cpp"};

std::string base_url(uint16_t port) { return fmt::format("{}{}", kLoopbackBase, port); }

// Looks at the entry itself without following a link, so a link with a missing target counts as
// present; an error counts as absent.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Nothing comes back for a refused connection, a timeout, an HTTP error (-f makes curl fail on it)
// or a reply that is not a JSON object. The probe reads all of these as no server on that port and
// goes on.
std::optional<json::Object> ask_server(const std::string& url) {
  platform::ProcessSpec spec;
  spec.argv = platform::curl_argv(ai_settings().curl, {"--noproxy", "*", "-fsSL", "--max-time", std::string(kProbeMaxTime), url});
  spec.in = platform::StreamMode::Null;
  auto r = platform::run_process(spec);
  if (!r || !r->exited_ok()) return std::nullopt;
  auto v = json::parse(lossy_text(r->out), kMaxJsonDepth);
  if (!v || !v->is_object()) return std::nullopt;
  return v->as_object();
}

const json::Array* array_at(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v ? v->array_if() : nullptr;
}

// A missing or non-text value gives an empty string, which the probe drops as a blank name.
std::string text_at(const json::Value& item, std::string_view key) {
  const json::Value* v = item.get(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

LocalAiServer server_of(json::Array models, std::string_view protocol, uint16_t port) {
  json::Object info;
  info.set("models", json::Value(std::move(models)));
  info.set("protocol", json::Value(protocol));
  info.set("port", json::Value(port));
  info.set("managedAvailable", json::Value(true));
  return LocalAiServer{base_url(port), std::string(protocol), json::write_compact(json::Value(std::move(info)))};
}

json::Value model(const std::string& id, const std::string& name, uint16_t port, std::string_view protocol) {
  json::Object m;
  m.set("id", json::Value(id));
  m.set("name", json::Value(name));
  m.set("port", json::Value(port));
  m.set("protocol", json::Value(protocol));
  return json::Value(std::move(m));
}

// Takes the number after the last colon, so "n[::1]:11434" gives 11434. "p812" has no colon and
// "n*:*" no number, so both give nothing, as does a number above 65535.
std::optional<uint16_t> port_of_line(std::string_view line) {
  size_t colon = line.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view t = trim(line.substr(colon + 1));
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  uint16_t v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

std::vector<uint16_t> ollama_ports() {
  std::vector<uint16_t> ports = ai_settings().ollama_ports;
  platform::ProcessSpec spec;
  // -nP makes lsof print numeric ports instead of service names, which port_of_line could not
  // read; -Fn puts each name on a line of its own.
  spec.argv = {ai_settings().lsof, "-nP", "-c", "ollama", "-iTCP", "-sTCP:LISTEN", "-Fn"};
  spec.in = platform::StreamMode::Null;
  spec.err = platform::StreamMode::Null;
  auto r = platform::run_process(spec);
  if (!r) return ports;
  std::string out = lossy_text(r->out);
  std::string_view rest = out;
  while (!rest.empty()) {
    size_t lf = rest.find('\n');
    if (auto p = port_of_line(rest.substr(0, lf))) {
      if (std::find(ports.begin(), ports.end(), *p) == ports.end()) ports.push_back(*p);
    }
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return ports;
}

struct ServerList {
  std::mutex lock;
  std::vector<platform::Child> children;
};

ServerList& servers() {
  // Never deleted, so the list and its mutex stay usable while other statics are destroyed at
  // exit.
  static ServerList* s = new ServerList;
  return *s;
}

void remember_local_server(tl::expected<platform::Child, std::string> started) {
  // A failed start is dropped here; start_local_server notices it only when no server answers.
  if (!started) return;
  std::lock_guard g(servers().lock);
  servers().children.push_back(std::move(*started));
}

tl::expected<platform::Child, std::string> start_server(std::vector<std::string> argv,
                                                        std::vector<std::pair<std::string, std::string>> env) {
  platform::ProcessSpec spec;
  spec.argv = std::move(argv);
  // Nothing reads the server's output, and an unread pipe would fill up and block it.
  spec.in = spec.out = spec.err = platform::StreamMode::Null;
  spec.env_set = std::move(env);
  return platform::spawn_child(spec);
}

}  // namespace

// Tries the OpenAI-style ports first and the Ollama ones after them, and returns the first server
// with at least one usable model. A server whose models are all filtered out is passed over like
// one that did not answer.
std::optional<LocalAiServer> probe_local_server() {
  for (uint16_t port : ai_settings().openai_ports) {
    auto answer = ask_server(base_url(port) + "/v1/models");
    if (!answer) continue;
    const json::Array* items = array_at(*answer, "data");
    if (!items) items = array_at(*answer, "models");
    if (!items) continue;
    json::Array models;
    for (const auto& item : items->items()) {
      std::string id;
      if (item.is_object()) {
        const json::Value* v = item.get("id");
        if (v && v->is_string()) id = v->as_string();
        else id = text_at(item, "name");
      }
      std::string t(trim(id));
      // Drops blank ids, ":cloud" models, which Ollama runs remotely, and ids that begin with
      // "http".
      if (t.empty() || (t.size() >= 6 && ends_with(t, ":cloud")) || (t.size() >= 4 && t.compare(0, 4, "http") == 0)) {
        continue;
      }
      models.push_back(model(t, model_display_name(t), port, "openai"));
    }
    if (!models.empty()) return server_of(std::move(models), "openai", port);
  }
  for (uint16_t port : ollama_ports()) {
    auto answer = ask_server(base_url(port) + "/api/tags");
    if (!answer) continue;
    const json::Array* items = array_at(*answer, "models");
    if (!items) continue;
    json::Array models;
    for (const auto& item : items->items()) {
      std::string t(trim(item.is_object() ? text_at(item, "name") : std::string()));
      if (t.empty() || (t.size() >= 6 && ends_with(t, ":cloud"))) continue;
      models.push_back(model(t, t, port, "ollama"));
    }
    if (!models.empty()) return server_of(std::move(models), "ollama", port);
  }
  return std::nullopt;
}

// "org/tiny.gguf" gives "tiny". "org/" leaves nothing after the separator, so the whole id is
// returned; a mixed-case ".Gguf" is kept.
std::string model_display_name(std::string_view id) {
  size_t sep = id.find_last_of("/\\");
  std::string_view part = sep == std::string_view::npos ? id : id.substr(sep + 1);
  if (part.size() >= 5 && (ends_with(part, ".gguf") || ends_with(part, ".GGUF"))) part.remove_suffix(5);
  return std::string(part.empty() ? id : part);
}

std::optional<fs::path> find_llama_server() {
  for (const auto& p : ai_settings().llama_server_paths) {
    if (entry_exists(p)) return fs::path(p);
  }
  return std::nullopt;
}

std::optional<fs::path> find_gguf_model() {
  fs::path home = app::home_dir();
  for (auto folder : kModelFolders) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(home / std::string(folder), ec)) {
      std::string name = entry.path().filename().string();
      // Skips a name that is not valid UTF-8, as converting it to text would change it.
      if (lossy_text(to_bytes(name)) != name) continue;
      std::string lower = ascii_lower(name);
      // mmproj files hold a vision projector for llama.cpp and cannot be served as a model by
      // themselves.
      if (lower.size() < 5 || !ends_with(lower, ".gguf") || contains(lower, "mmproj")) continue;
      struct stat st {};
      // stat follows links, so a linked file is measured by its target. 104857600 bytes is still
      // too small, 104857601 is enough.
      if (::stat(entry.path().c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) <= kMinModelFileBytes) continue;
      return entry.path();
    }
  }
  return std::nullopt;
}

// Moves the older folder to the current name when only the older one exists. If the rename fails,
// the older path is returned and the next call tries again, so callers must use the returned path
// and not build it themselves.
fs::path local_ai_folder() {
  fs::path parent = app::home_dir() / "Library" / "Application Support";
  fs::path current = parent / "Tesk Local AI";
  if (entry_exists(current)) return current;
  fs::path older = parent / "TeskPDF Local AI";
  if (entry_exists(older)) {
    std::error_code ec;
    fs::rename(older, current, ec);
    return ec ? older : current;
  }
  return current;
}

std::string list_local_models() {
  if (auto server = probe_local_server()) return server->info_json;
  // With no server running the model list stays empty, and the answer only tells whether something
  // is there to start.
  bool available = false;
  if (find_llama_server() && find_gguf_model()) {
    available = true;
  } else {
    if (entry_exists(local_ai_folder() / std::string(kOllamaRuntime))) available = true;
    for (const auto& p : ai_settings().ollama_paths) available = available || entry_exists(p);
  }
  json::Object o;
  o.set("models", json::Value(json::Array{}));
  o.set("managedAvailable", json::Value(available));
  return json::write_compact(json::Value(std::move(o)));
}

tl::expected<std::string, std::string> start_local_server() {
  // A server that already answers is used as it is, and no second one is started beside it.
  if (auto server = probe_local_server()) return server->info_json;
  auto llama = find_llama_server();
  auto model_file = find_gguf_model();
  const auto& s = ai_settings();
  // The order of preference is llama-server with a model file, the Ollama runtime in our own
  // folder with its model store, then the first installed Ollama.
  if (llama && model_file) {
    // The alias given with -a is the id that /v1/models reports, so the probe shows the display
    // name and not the file path.
    remember_local_server(start_server({llama->string(), "-m", model_file->string(), "-a",
                                        model_display_name(lossy_text(to_bytes(model_file->string()))), "--no-mmproj",
                                        "-c", std::string(kLlamaContext), "-ngl", std::string(kLlamaGpuLayers),
                                        "--host", "127.0.0.1", "--port", fmt::format("{}", s.llama_server_port)},
                                       {}));
  } else {
    fs::path folder = local_ai_folder();
    fs::path runtime = folder / std::string(kOllamaRuntime);
    fs::path store = folder / "models";
    if (entry_exists(runtime) && entry_exists(store)) {
      remember_local_server(start_server(
          {runtime.string(), "serve"},
          {{"OLLAMA_HOST", fmt::format("127.0.0.1:{}", s.own_ollama_port)}, {"OLLAMA_MODELS", store.string()}}));
    } else {
      // The desktop application bundle of the other platform has no counterpart here.
      for (const auto& p : s.ollama_paths) {
        if (!entry_exists(p)) continue;
        std::vector<std::pair<std::string, std::string>> env;
        if (entry_exists(store)) env.emplace_back("OLLAMA_MODELS", store.string());
        remember_local_server(start_server({p, "serve"}, std::move(env)));
        break;
      }
    }
  }
  // Starting does not wait for the server to be ready, so the probe is repeated until one answers
  // with models. Each request in a probe may itself take up to 2 seconds, so the total wait can
  // exceed attempts times interval. A child that does not answer in time stays in the list until
  // stop_local_servers.
  for (int i = 0; i < s.start_probe_attempts; ++i) {
    std::this_thread::sleep_for(s.start_probe_interval);
    if (auto server = probe_local_server()) return server->info_json;
  }
  return tl::unexpected(std::string(kNoLocalServer));
}

void stop_local_servers() {
  std::lock_guard g(servers().lock);
  for (auto& child : servers().children) (void)child.kill_tree();
  servers().children.clear();
}

// Counts the servers started and not yet stopped through stop_local_servers; one that exited by
// itself is still counted.
size_t local_server_count() {
  std::lock_guard g(servers().lock);
  return servers().children.size();
}

tl::expected<std::string, std::string> local_chat(std::string_view body) {
  auto server = probe_local_server();
  // With no server found the request still goes to llama-server's port, so the caller gets curl's
  // own connection error.
  std::string base = server ? server->base_url : base_url(ai_settings().llama_server_port);
  std::string protocol = server ? server->protocol : "openai";
  std::string url = base + (protocol == "openai" ? "/v1/chat/completions" : "/api/chat");
  platform::ProcessSpec spec;
  // Redirects stay plain web requests, and every connection, a redirected one too, goes to
  // the loopback interface.
  spec.argv = platform::curl_argv(ai_settings().curl,
                                  {"--noproxy", "*", "-fsSL", "--proto-redir", "=http,https", "--connect-to",
                                   "::127.0.0.1:", "--max-time", std::string(kChatMaxTime), "-X", "POST", "-H",
                                   "Content-Type: application/json", "--data-binary", "@-", url});
  spec.in = platform::StreamMode::Pipe;
  spec.input = to_bytes(body);
  auto r = platform::run_process(spec);
  if (!r) return tl::unexpected(std::string(kLocalChatNoCurl) + r.error());
  // -f turns an HTTP error into a failed exit without the reply body, so the message comes from
  // curl's error output.
  if (!r->exited_ok()) {
    std::string err(trim(lossy_text(r->err)));
    return tl::unexpected(err.empty() ? std::string(kLocalChatFailed) : err);
  }
  return lossy_text(r->out);
}

}  // namespace tesk::ai
