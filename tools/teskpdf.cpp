// teskpdf: runs one engine job from the command line through the same entry and reply
// shaping as the application's run-job command.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/run_job.hpp"

namespace {

constexpr const char* kUsage =
    "usage: teskpdf run KIND INPUT.pdf [--options JSON|@FILE] [--out OUT.pdf]\n"
    "Prints the job's reply as JSON (without the document bytes); writes an output document to --out.\n"
    "Exit status: 0 when the reply has \"ok\": true, 1 when it does not, 2 on usage errors.\n";

bool read_whole_file(const std::string& path, std::vector<uint8_t>& out) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  const std::streamoff size = in.tellg();
  if (size < 0) return false;
  out.resize(static_cast<size_t>(size));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()), size);
  return static_cast<bool>(in) || in.gcount() == size;
}

// Writes beside the target and renames, so a failed write never leaves a partial file.
bool write_file_atomically(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::string tmp = path + ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) {
      std::remove(tmp.c_str());
      return false;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

int usage_error(const char* why) {
  std::fprintf(stderr, "teskpdf: %s\n%s", why, kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tesk;
  if (argc < 4 || std::strcmp(argv[1], "run") != 0) return usage_error("expected: run KIND INPUT.pdf");
  const std::string kind = argv[2];
  const std::string input_path = argv[3];
  std::string options = "{}";
  std::string out_path;
  for (int i = 4; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "--options" || arg == "--out") && i + 1 < argc) {
      std::string value = argv[++i];
      if (arg == "--out") {
        out_path = value;
      } else if (!value.empty() && value[0] == '@') {
        std::vector<uint8_t> text;
        if (!read_whole_file(value.substr(1), text)) return usage_error("cannot read the options file");
        options.assign(text.begin(), text.end());
      } else {
        options = value;
      }
    } else {
      return usage_error(("unknown argument: " + arg).c_str());
    }
  }
  auto input = std::make_shared<std::vector<uint8_t>>();
  if (!read_whole_file(input_path, *input)) return usage_error("cannot read the input file");

  json::Value reply = pdf::run_pdf_job(kind, std::move(input), options);
  const json::Object* obj = reply.object_if();
  json::Object shown;
  std::optional<json::SharedBytes> document;
  if (obj) {
    for (const auto& [key, value] : *obj) {
      if (key == "bytes" && value.is_array()) {
        if (auto b = value.as_array().as_bytes()) document = *b;
        continue;
      }
      shown.set(key, value);
    }
  }
  std::string text = json::write_compact(obj ? json::Value(std::move(shown)) : reply);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  if (document && !out_path.empty() && !write_file_atomically(out_path, **document)) {
    std::fprintf(stderr, "teskpdf: cannot write %s\n", out_path.c_str());
    return 1;
  }
  const json::Value* ok = reply.get("ok");
  return ok && ok->is_bool() && ok->as_bool() ? 0 : 1;
}
