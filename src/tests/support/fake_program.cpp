// Test support: one stand-in for the outside programs the application starts. Its name picks
// its role (claude, ollama, llama-server, lsof, xdg-open, ...); TESK_FAKE_DIR/<role>.json holds
// the scenario, and every run appends one JSON line (argv, cwd, stdin, chosen environment) to
// TESK_FAKE_DIR/<role>.log.
//
// Scenario: {"rules": [rule, ...]}; the first rule whose "args" equal the arguments (or whose
// "args_prefix" starts them; a rule with neither matches anything; "argv0_contains" also
// asks that of the program's path) runs:
//   "stderr_bytes": n      write n bytes to stderr before reading anything
//   "prompt", "prompt_stderr"  texts written before reading
//   "read": "all"|"line"   read stdin to its end, or one line (logged as "stdin")
//   "stdout", "stderr"     texts written after reading
//   "repeat_stdout": n     write "stdout" n times
//   "exit_on_line": {line: code}   the exit code when the line read equals a key
//   "grandchild_pidfile": p  start a grandchild (sleep) that holds the pipes; its pid goes to p
//   "sleep_ms": n          then sleep (a program that hangs)
//   "exit": n              exit code (default 0)
// Role xdg-open plays the browser: it forks, the parent exits at once, and the child sends
// each of the scenario's "requests" (targets with {state} and {redirect_path} replaced) to the
// redirect address named in the opened address, logging each answer to xdg-open.answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <tesk/json.hpp>

extern char** environ;

namespace {

using tesk::json::Value;

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void append_line(const std::string& path, const std::string& line) {
  std::ofstream f(path, std::ios::binary | std::ios::app);
  f << line << '\n';
}

void write_all(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t k = ::write(fd, s.data() + done, s.size() - done);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return;
    done += static_cast<size_t>(k);
  }
}

std::string read_stdin(bool line_only) {
  std::string out;
  char c;
  char buf[65536];
  if (line_only) {
    while (::read(0, &c, 1) == 1) {
      if (c == '\n') break;
      out.push_back(c);
    }
    return out;
  }
  for (;;) {
    ssize_t k = ::read(0, buf, sizeof buf);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    out.append(buf, static_cast<size_t>(k));
  }
  return out;
}

std::string query_param(const std::string& url, const std::string& key) {
  size_t q = url.find('?');
  if (q == std::string::npos) return "";
  std::string query = url.substr(q + 1);
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string piece = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    size_t eq = piece.find('=');
    if (piece.substr(0, eq) == key) return eq == std::string::npos ? "" : piece.substr(eq + 1);
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return "";
}

std::string percent_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      unsigned v = 0;
      std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      out.push_back(static_cast<char>(v));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
}

// The browser: sends the scenario's requests to the redirect address.
int play_browser(const std::string& dir, const Value& scenario, const std::string& url) {
  pid_t pid = ::fork();
  if (pid != 0) return pid < 0 ? 1 : 0;
  ::setsid();
  std::string redirect = percent_decode(query_param(url, "redirect_uri"));
  std::string state = percent_decode(query_param(url, "state"));
  // http://127.0.0.1:PORT/path
  size_t host_start = redirect.find("://");
  size_t port_start = redirect.find(':', host_start + 3);
  size_t path_start = redirect.find('/', host_start + 3);
  int port = 80;
  if (port_start != std::string::npos) {
    std::from_chars(redirect.data() + port_start + 1, redirect.data() + redirect.size(), port);
  }
  std::string redirect_path = path_start == std::string::npos ? "/" : redirect.substr(path_start);
  const Value* requests = scenario.get("requests");
  if (!requests || !requests->is_array()) ::_exit(0);
  for (const auto& r : requests->as_array().items()) {
    std::string target = r.get("target") ? r.get("target")->as_string() : "/";
    replace_all(target, "{state}", state);
    replace_all(target, "{redirect_path}", redirect_path);
    if (const Value* d = r.get("delay_ms")) std::this_thread::sleep_for(std::chrono::milliseconds(d->as_uint()));
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      append_line(dir + "/xdg-open.answers", "connect failed");
      ::close(fd);
      continue;
    }
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (const Value* split = r.get("split_after"); split && split->is_uint() && split->as_uint() < request.size()) {
      // The request line in two pieces, the second after a pause.
      write_all(fd, request.substr(0, split->as_uint()));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      write_all(fd, request.substr(split->as_uint()));
    } else {
      write_all(fd, request);
    }
    std::string answer;
    char buf[4096];
    for (;;) {
      ssize_t k = ::read(fd, buf, sizeof buf);
      if (k <= 0) break;
      answer.append(buf, static_cast<size_t>(k));
    }
    ::close(fd);
    tesk::json::Object line;
    line.set("target", target);
    line.set("answer", answer);
    append_line(dir + "/xdg-open.answers", tesk::json::write_compact(Value(std::move(line))));
  }
  ::_exit(0);
}

bool rule_matches(const Value& rule, const std::string& argv0, const std::vector<std::string>& args) {
  if (const Value* part = rule.get("argv0_contains"); part && argv0.find(part->as_string()) == std::string::npos) {
    return false;
  }
  if (const Value* exact = rule.get("args")) {
    const auto& items = exact->as_array().items();
    if (items.size() != args.size()) return false;
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i].as_string() != args[i]) return false;
    }
    return true;
  }
  if (const Value* prefix = rule.get("args_prefix")) {
    const auto& items = prefix->as_array().items();
    if (items.size() > args.size()) return false;
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i].as_string() != args[i]) return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string role = argv[0];
  if (size_t slash = role.rfind('/'); slash != std::string::npos) role = role.substr(slash + 1);
  const char* dir_env = std::getenv("TESK_FAKE_DIR");
  if (!dir_env) {
    std::fprintf(stderr, "fake %s: TESK_FAKE_DIR is not set\n", role.c_str());
    return 125;
  }
  std::string dir = dir_env;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = tesk::json::parse(read_file(dir + "/" + role + ".json"), 64);
  Value scenario = parsed ? *parsed : Value(tesk::json::Object{});

  tesk::json::Object log;
  tesk::json::Array argv_log;
  for (int i = 0; i < argc; ++i) argv_log.push_back(Value(std::string(argv[i])));
  log.set("argv", Value(std::move(argv_log)));
  char cwd[PATH_MAX];
  log.set("cwd", Value(std::string(::getcwd(cwd, sizeof cwd) ? cwd : "")));
  tesk::json::Object env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (name.find("PROXY") != std::string::npos || name.find("proxy") != std::string::npos ||
        name.rfind("OLLAMA_", 0) == 0 || name == "ANTHROPIC_API_KEY") {
      env.set(name, Value(entry.substr(name.size() + 1)));
    }
  }
  log.set("env", Value(std::move(env)));

  if (role == "xdg-open") {
    append_line(dir + "/" + role + ".log", tesk::json::write_compact(Value(std::move(log))));
    return play_browser(dir, scenario, args.empty() ? "" : args[0]);
  }

  const Value* chosen = nullptr;
  if (const Value* rules = scenario.get("rules"); rules && rules->is_array()) {
    for (const auto& r : rules->as_array().items()) {
      if (rule_matches(r, argv[0], args)) {
        chosen = &r;
        break;
      }
    }
  }
  if (!chosen) {
    append_line(dir + "/" + role + ".log", tesk::json::write_compact(Value(std::move(log))));
    std::fprintf(stderr, "fake %s: no rule\n", role.c_str());
    return 126;
  }
  const Value& rule = *chosen;
  auto text = [&](const char* key) { return rule.get(key) ? rule.get(key)->as_string() : std::string(); };
  auto number = [&](const char* key, uint64_t def) { return rule.get(key) ? rule.get(key)->as_uint() : def; };

  if (uint64_t n = number("stderr_bytes", 0)) write_all(2, std::string(n, 'e'));
  write_all(1, text("prompt"));
  write_all(2, text("prompt_stderr"));
  std::string input;
  std::string read_mode = text("read");
  if (!read_mode.empty()) input = read_stdin(read_mode == "line");
  log.set("stdin", Value(input));
  append_line(dir + "/" + role + ".log", tesk::json::write_compact(Value(std::move(log))));

  if (std::string pidfile = text("grandchild_pidfile"); !pidfile.empty()) {
    pid_t g = ::fork();
    if (g == 0) {
      ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, g).ptr;
    std::ofstream(pidfile, std::ios::binary).write(digits, end - digits);
  }
  std::string out = text("stdout");
  for (uint64_t i = 0, n = number("repeat_stdout", 1); i < n; ++i) write_all(1, out);
  write_all(2, text("stderr"));
  int code = static_cast<int>(number("exit", 0));
  if (const Value* on_line = rule.get("exit_on_line"); on_line && on_line->is_object()) {
    const Value* c = on_line->get(input);
    code = c ? static_cast<int>(c->as_uint()) : static_cast<int>(number("exit_otherwise", 1));
  }
  if (uint64_t ms = number("sleep_ms", 0)) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return code;
}
