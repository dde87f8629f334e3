// Fixture and oracle helpers for the engine's tests.
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

// Builds PDF files as plain text with exact byte offsets, and gives tests their files, JSON values
// and external commands. The PDF builders note each object's offset while appending it, then write
// the table from those offsets and point startxref at it; append_update finds that pointer in an
// existing file and chains a new table to it. run_command collects both output streams of a child
// process before it waits for the exit status. Lookups for tools and folders answer without
// failing the test, so the caller decides what their absence means.
extern char** environ;

namespace tesk::testing {

std::string classic_table_pdf(const std::map<uint32_t, std::string>& objects, const std::string& trailer,
                              TableLayout layout) {
  const bool per_object = layout == TableLayout::kSectionPerObject;
  std::string out = per_object ? "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n" : "%PDF-1.7\n";
  std::map<uint32_t, size_t> at;
  for (const auto& [n, body] : objects) {
    // The offset is taken before the object is appended, so it points at the object's number: the
    // first object starts at 9, or at 15 with the binary comment line.
    at[n] = out.size();
    out += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
  }
  const size_t xref = out.size();
  if (per_object) {
    out += "xref\n0 1\n0000000000 65535 f \n";
    for (const auto& [n, offset] : at) {
      char row[32];
      // A row is exactly 20 bytes, the space before the newline included, because readers may find
      // entries by multiplying.
      std::snprintf(row, sizeof row, "%010zu 00000 n \n", offset);
      out += std::to_string(n) + " 1\n" + row;
    }
    return out + "trailer\n" + trailer + "\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  }
  const uint32_t top = objects.empty() ? 0 : objects.rbegin()->first;
  out += "xref\n0 " + std::to_string(top + 1) + "\n";
  for (uint32_t i = 0; i <= top; ++i) {
    char row[32];
    auto it = at.find(i);
    if (it == at.end()) {
      std::snprintf(row, sizeof row, "0000000000 65535 f \n");
    } else {
      std::snprintf(row, sizeof row, "%010zu 00000 n \n", it->second);
    }
    out += row;
  }
  return out + "trailer\n" + trailer + "\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
}

std::string classic_table_pdf_in_order(const std::vector<std::pair<int, std::string>>& objects,
                                       const std::string& trailer) {
  std::string out = "%PDF-1.7\n";
  std::map<int, size_t> offsets;
  int top = 0;
  for (const auto& [n, body] : objects) {
    // When a number is listed twice, both bodies are written and the table points at the later
    // one.
    offsets[n] = out.size();
    top = std::max(top, n);
    out += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
  }
  const size_t xref = out.size();
  out += "xref\n0 " + std::to_string(top + 1) + "\n0000000000 65535 f \n";
  for (int i = 1; i <= top; ++i) {
    char row[32];
    auto it = offsets.find(i);
    std::snprintf(row, sizeof row, "%010zu 00000 %c \n", it == offsets.end() ? size_t{0} : it->second,
                  it == offsets.end() ? 'f' : 'n');
    out += row;
  }
  out += "trailer\n" + trailer + "\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

std::string append_update(const std::string& base, const std::map<uint32_t, std::string>& objects,
                          const std::vector<uint32_t>& freed, const std::string& trailer_entries) {
  // The last startxref belongs to the newest update, so updates can be applied one upon another.
  const size_t keyword = base.rfind("startxref");
  EXPECT_NE(keyword, std::string::npos);
  const std::string prev = std::to_string(std::stoull(base.substr(keyword + std::string_view("startxref").size())));
  std::string out = base;
  std::map<uint32_t, std::string> rows;
  for (const auto& [n, body] : objects) {
    char row[32];
    std::snprintf(row, sizeof row, "%010zu 00000 n \n", out.size());
    rows[n] = row;
    out += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
  }
  // This runs after the objects, so a number in both `objects` and `freed` ends up free although
  // its body is in the file.
  for (uint32_t n : freed) rows[n] = "0000000000 00001 f \n";
  const size_t xref = out.size();
  out += "xref\n";
  for (const auto& [n, row] : rows) out += std::to_string(n) + " 1\n" + row;
  return out + "trailer\n<< " + trailer_entries + " /Prev " + prev + " >>\nstartxref\n" + std::to_string(xref) +
         "\n%%EOF\n";
}

std::vector<uint8_t> platform_deflate(const std::vector<uint8_t>& in, int level, int window_bits) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound is asked after deflateInit2 so that it reflects these settings; with that much
  // room, one Z_FINISH call reaches the end of the stream.
  std::vector<uint8_t> out(deflateBound(&zs, static_cast<uLong>(in.size())));
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::map<uint32_t, std::string> shared_content_pages(uint32_t n, const std::string& content,
                                                     const std::string& catalog_extra, const std::string& count) {
  std::map<uint32_t, std::string> o;
  std::string kids;
  for (uint32_t i = 0; i < n; ++i) {
    // Pages have no MediaBox of their own and inherit the one on the Pages node. Numbering from 10
    // keeps them clear of objects 1 to 4.
    o[10 + i] = "<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 4 0 R >> >> /Contents 3 0 R >>";
    kids += std::to_string(10 + i) + " 0 R ";
  }
  o[1] = "<< /Type /Catalog /Pages 2 0 R" + catalog_extra + " >>";
  o[2] = "<< /Type /Pages /Kids [" + kids + "] /Count " + (count.empty() ? std::to_string(n) : count) +
         " /MediaBox [0 0 612 792] >>";
  o[3] = "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream";
  o[4] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
  return o;
}

json::Value parse_json(std::string_view text) {
  auto v = json::parse(text, 200);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

std::string members_of(const json::Value& reply, std::initializer_list<std::string_view> keys) {
  json::Object picked;
  for (std::string_view key : keys) {
    if (const json::Value* v = reply.get(key)) picked.set(std::string(key), *v);
  }
  return json::write_compact(json::Value(std::move(picked)));
}

std::string fixture_path(const std::string& name) {
  return std::string(TESK_SOURCE_DIR) + "/teskpdf-core/tests/fixtures/" + name;
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> read_fixture(const std::string& name) { return read_file(fixture_path(name)); }

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string temp_path(const std::string& suffix) {
  static std::atomic<unsigned> counter{0};
  const char* bin = std::getenv("TESK_BINARY_DIR");
  std::filesystem::path dir = bin ? std::filesystem::path(bin) / "test-tmp" : std::filesystem::temp_directory_path();
  std::filesystem::create_directories(dir);
  // The process id keeps test processes running side by side apart, and the atomic counter does
  // the same for calls within one process. Only the folder is created, not the file.
  return (dir / ("t" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + suffix)).string();
}

// Reads until end of file or an error, then closes `fd`, which the caller must not use again.
static std::string drain(int fd) {
  std::string s;
  std::array<char, 65536> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    s.append(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return s;
}

CommandResult run_command(const std::vector<std::string>& argv) {
  CommandResult r;
  int out[2], err[2];
  // Close-on-exec keeps the pipe ends out of the child except for the copies on 1 and 2. A stray
  // write end would stop drain from seeing end of file.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return r;
  }
  // Both pipes are emptied at once: a child blocked on a full stderr pipe would not close stdout,
  // and reading them in turn could hang. The parent has closed its write ends by now, or neither
  // read would end.
  std::thread t([&] { r.err = drain(err[0]); });
  r.out = drain(out[0]);
  t.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal gives 128 plus the signal number, as shells do: signal 9 gives 137.
  // An exit_code left at -1 means no child was started.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

bool tool_available(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string p(path);
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    // An empty PATH entry, as in "/usr/bin::/bin", is skipped rather than taken as the current
    // folder.
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

std::optional<std::string> corpus_dir() {
  // The environment may point elsewhere (a checkout whose shared folder is not beside it).
  const char* env = std::getenv("TESK_CORPUS_DIR");
  // An empty variable counts as unset. A set one is final: if it names no folder the result is
  // nullopt, without trying the built-in path.
  std::string d = env && *env ? env : TESK_CORPUS_DIR;
  if (std::filesystem::is_directory(d)) return d;
  return std::nullopt;
}

std::optional<std::string> texlive_dir() {
  const char* env = std::getenv("TESK_TEXLIVE_DIR");
  std::string d = env && *env ? env : "/tmp/texlive/x";
  if (std::filesystem::is_directory(d)) return d;
  return std::nullopt;
}

}  // namespace tesk::testing
