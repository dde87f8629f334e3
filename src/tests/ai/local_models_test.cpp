// Local model servers: discovery against loopback servers on free ports (the settings name
// them), the port scan, model files and the folder, starting and stopping the servers we own,
// and chat through real curl.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ai/local_models.hpp"
#include "tests/support/ai_sandbox.hpp"
#include "tests/support/loopback_server.hpp"

namespace tesk::ai {
namespace {

using testing::AiSandbox;
using testing::LoopbackServer;
namespace fs = std::filesystem;

// The handler captures its own copy of the body, so a caller can pass a temporary and the answer
// still stands when a request comes in later on the server's thread.
void serve_json(LoopbackServer& s, const std::string& path, std::string body) {
  s.http().Get(path, [body](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/json"); });
}

// Points every port the probe knows at free ports where nothing listens yet.
void quiet_ports() {
  // The settings are shared state taken by reference, so a test that wants a server found has to
  // start it on one of these ports afterwards.
  auto& s = ai_settings();
  s.openai_ports = {testing::unused_port(), testing::unused_port()};
  s.ollama_ports = {testing::unused_port(), testing::unused_port()};
  // The two ports for servers we start are also members of the probed lists, the first OpenAI port
  // and the second Ollama port. That is how a start can notice its own program: the ordinary probe
  // reaches it.
  s.llama_server_port = s.openai_ports[0];
  s.own_ollama_port = s.ollama_ports[1];
}

// Truncating an empty file upwards sets its size without writing data, so a 200 MB model costs
// next to no disk where the file system keeps holes. A failed open gives -1, which makes ftruncate
// fail and so is reported as well. ASSERT leaves only this helper; the calling test runs on.
void sparse_file(const fs::path& p, off_t size) {
  fs::create_directories(p.parent_path());
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

TEST(LocalModels, DisplayNames) {
  // Both kinds of slash end a directory part, and the extension is cut in its all-lower and
  // all-upper spelling but not in mixed case. An id that would leave nothing, such as ".gguf" or
  // "weights/", stays whole.
  const std::pair<const char*, const char*> cases[] = {
      {"models/qwen-7b-q4.gguf", "qwen-7b-q4"}, {"llm/Llama.GGUF", "Llama"}, {"Llama.Gguf", "Llama.Gguf"},
      {".gguf", ".gguf"}, {"weights/", "weights/"}, {"C:\\m\\Qwen-7B.GGUF", "Qwen-7B"}, {"plain", "plain"}};
  for (auto [id, name] : cases) EXPECT_EQ(model_display_name(id), name) << id;
}

TEST(LocalModels, ProbeOrderAndModelFilters) {
  AiSandbox box;
  quiet_ports();
  auto& s = ai_settings();
  LoopbackServer first, second, ollama;
  // None of these ids is usable: one is a URL, one ends in ":cloud" and one is blank. The server
  // answers, yet it has to be passed over as if it had no models.
  serve_json(first, "/v1/models", R"({"data":[{"id":"http://x"},{"id":"m:cloud"},{"id":"  "}]})");
  // Here "data" is an object and not a list, so the models come from "models". The entry with the
  // number 7 as id falls back to its name "y", and the bare 3 is dropped.
  serve_json(second, "/v1/models", R"({"data":{"id":"no"},"models":[{"name":"dir/x.gguf"},{"id":7,"name":"y"},3]})");
  serve_json(ollama, "/api/tags", R"({"models":[{"name":"llama3"}]})");
  first.start(s.openai_ports[0]);
  ollama.start(s.ollama_ports[0]);
  // Only an Ollama server with usable models: it is found.
  auto found = probe_local_server();
  ASSERT_TRUE(found);
  // The first OpenAI port did answer, but without a usable model, so the probe went on to the
  // Ollama ports.
  EXPECT_EQ(found->protocol, "ollama");
  second.start(s.openai_ports[1]);
  found = probe_local_server();
  ASSERT_TRUE(found);
  // The Ollama server still runs. The second OpenAI port now wins because the OpenAI ports are
  // tried before the Ollama ones.
  EXPECT_EQ(found->protocol, "openai");
  EXPECT_EQ(found->base_url, second.origin());
  // The text is compared whole, so key order counts too. In the format string doubled braces stand
  // for single ones, and {0} puts the same port in three places.
  EXPECT_EQ(found->info_json, fmt::format(R"({{"models":[{{"id":"dir/x.gguf","name":"x","port":{0},"protocol":"openai"}},)"
                                          R"({{"id":"y","name":"y","port":{0},"protocol":"openai"}}],"protocol":"openai",)"
                                          R"("port":{0},"managedAvailable":true}})",
                                          s.openai_ports[1]));
}

TEST(LocalModels, OllamaCloudModelsAndThePortScan) {
  AiSandbox box;
  quiet_ports();
  LoopbackServer cloud_only, scanned, bracketed;
  serve_json(cloud_only, "/api/tags", R"({"models":[{"name":"big:cloud"}]})");
  // The first name is trimmed and kept, since "-cloud" is not the ":cloud" ending; the second name
  // is filtered out.
  serve_json(scanned, "/api/tags", R"({"models":[{"name":" gemma-cloud "},{"name":"x:cloud"}]})");
  serve_json(bracketed, "/api/tags", R"({"models":[{"name":"other"}]})");
  cloud_only.start(ai_settings().ollama_ports[0]);
  uint16_t p1 = scanned.start(), p2 = bracketed.start();
  EXPECT_FALSE(probe_local_server());  // the scan finds nothing: lsof is missing
  box.install(ai_settings().lsof);
  // The first address is the known port that has just cloud models. Around the wanted p1 stand a
  // process line, a line without a colon, a port with a plus sign and 99999, which is above the
  // 16-bit limit of 65535. The exit code 1 must not make the scan throw the output away.
  box.scenario("lsof", fmt::format(R"({{"rules":[{{"stdout":"p123\nn*:{}\nno colon\nn127.0.0.1:{}\nn[::1]:+{}\nn[::1]:99999\n","exit":1}}]}})",
                                   ai_settings().ollama_ports[0], p1, p2));
  auto found = probe_local_server();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->base_url, scanned.origin());
  EXPECT_NE(found->info_json.find(R"("id":"gemma-cloud","name":"gemma-cloud")"), std::string::npos);
  EXPECT_EQ(found->info_json.find("x:cloud"), std::string::npos);
  // The first run is the one from the second probe, as the program was not installed before.
  // Element 0 of its arguments is the program itself and is left out of the comparison.
  auto argv = AiSandbox::argv_of(box.runs("lsof").at(0));
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()),
            (std::vector<std::string>{"-nP", "-c", "ollama", "-iTCP", "-sTCP:LISTEN", "-Fn"}));
}

TEST(LocalModels, WhatCouldBeStarted) {
  struct Case {
    const char* name;
    bool llama;
    off_t model_size;
    const char* model_name;
    bool ollama;
    bool available;
  };
  // The size limit is 100 MiB, 100 * 1024 * 1024 = 104'857'600 bytes: a model of exactly that size
  // is too small and one more byte is enough. The names in capitals show that the extension and
  // the projector mark are matched without regard to case.
  const Case cases[] = {
      {"nothing", false, 0, nullptr, false, false},
      {"server, model too small", true, 104'857'600, "m.gguf", false, false},
      {"server and model", true, 104'857'601, "M.GGUF", false, true},
      {"projector files do not count", true, 200'000'000, "x-MMPROJ.gguf", false, false},
      {"model without server", false, 200'000'000, "m.gguf", false, false},
      {"an ollama", false, 0, nullptr, true, true},
  };
  for (const auto& c : cases) {
    AiSandbox box;
    quiet_ports();
    // The second known path is used, so the search has to go past a first path where nothing is
    // installed.
    if (c.llama) box.install(ai_settings().llama_server_paths[1]);
    if (c.model_name) sparse_file(box.home / "Models" / c.model_name, c.model_size);
    if (c.ollama) box.install(ai_settings().ollama_paths[0]);
    // No server listens, so the model list stays empty in each case and just the flag changes. It
    // tells whether a start would have something to run.
    EXPECT_EQ(list_local_models(), fmt::format(R"({{"models":[],"managedAvailable":{}}})", c.available)) << c.name;
  }
}

TEST(LocalModels, FolderRenameAndOwnRuntime) {
  AiSandbox box;
  quiet_ports();
  fs::path parent = box.home / "Library" / "Application Support";
  fs::create_directories(parent / "TeskPDF Local AI" / "models");
  // Asking for the folder has a side effect: an old folder is renamed, and its "models" folder
  // comes along.
  EXPECT_EQ(local_ai_folder(), parent / "Tesk Local AI");
  EXPECT_TRUE(fs::exists(parent / "Tesk Local AI" / "models"));
  // With both folders present the new one is used and the old one is left where it is, so nothing
  // in either gets overwritten.
  fs::create_directories(parent / "TeskPDF Local AI");
  EXPECT_EQ(local_ai_folder(), parent / "Tesk Local AI");
  EXPECT_TRUE(fs::exists(parent / "TeskPDF Local AI"));
  box.install(parent / "Tesk Local AI" / std::string(kOllamaRuntime));
  EXPECT_EQ(list_local_models(), R"({"models":[],"managedAvailable":true})");
}

TEST(LocalServers, StartRunsLlamaServerAndStopEndsIt) {
  AiSandbox box;
  quiet_ports();
  auto& s = ai_settings();
  s.start_probe_interval = std::chrono::milliseconds(50);
  fs::path llama = box.install(s.llama_server_paths[0]);
  // The upper-case extension matters below: the path is passed on unchanged, while the alias is
  // the display name "Qwen-7B".
  fs::path model = box.home / ".cache/llama.cpp/Qwen-7B.GGUF";
  sparse_file(model, 200'000'000);
  // The fake program sleeps for a minute, so it is still alive when the stop comes and has to be
  // ended by it.
  box.scenario("llama-server", R"({"rules":[{"sleep_ms":60000}]})");
  LoopbackServer server;
  serve_json(server, "/v1/models", R"({"data":[{"id":"Qwen-7B"}]})");
  // The server answers once the program has started, as a real one would.
  std::thread starter([&] {
    // The server must not listen before the program has run. Otherwise the start would find it at
    // once and launch nothing, as the second start below does.
    testing::eventually([&] { return !box.runs("llama-server").empty(); });
    server.start(s.llama_server_port);
  });
  auto info = start_local_server();
  // The join comes before the assertion because a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the whole process.
  starter.join();
  ASSERT_TRUE(info) << info.error();
  EXPECT_NE(info->find(R"("protocol":"openai")"), std::string::npos);
  auto argv = AiSandbox::argv_of(box.runs("llama-server").at(0));
  EXPECT_EQ(argv, (std::vector<std::string>{llama.string(), "-m", model.string(), "-a", "Qwen-7B", "--no-mmproj", "-c",
                                            "16384", "-ngl", "99", "--host", "127.0.0.1", "--port",
                                            fmt::format("{}", s.llama_server_port)}));
  ASSERT_EQ(local_server_count(), 1u);
  // A second start finds the running server and starts nothing.
  ASSERT_TRUE(start_local_server());
  EXPECT_EQ(box.runs("llama-server").size(), 1u);
  stop_local_servers();
  EXPECT_EQ(local_server_count(), 0u);
  // Zero live children means that the process itself is gone, not just our record of it.
  EXPECT_EQ(platform::live_child_count(), 0u);
  // Stopping again with nothing left to stop has to be harmless.
  stop_local_servers();
}

TEST(LocalServers, OwnOllamaNeedsItsModelsFolderAndGetsItsEnvironment) {
  AiSandbox box;
  quiet_ports();
  auto& s = ai_settings();
  // The fake program never listens, so each start below has to give up. Three tries 20 ms apart
  // keep that short.
  s.start_probe_attempts = 3;
  s.start_probe_interval = std::chrono::milliseconds(20);
  fs::path folder = box.home / "Library/Application Support/Tesk Local AI";
  fs::path runtime = box.install(folder / std::string(kOllamaRuntime));
  box.install(s.ollama_paths[1]);
  box.scenario("ollama", R"({"rules":[{"args":["serve"],"sleep_ms":60000}]})");
  // No models folder: the system installation is used, without the models variable.
  auto r = start_local_server();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::string(kNoLocalServer));
  // The start can return before the child has recorded its run, so the test waits for the record.
  ASSERT_TRUE(testing::eventually([&] { return box.runs("ollama").size() == 1; }));
  EXPECT_EQ(AiSandbox::argv_of(box.runs("ollama")[0])[0], s.ollama_paths[1]);
  EXPECT_TRUE(box.runs("ollama")[0].get("env")->as_object().empty());
  fs::create_directories(folder / "models");
  // With the models folder in place, our own runtime is chosen over the installed one.
  ASSERT_FALSE(start_local_server());
  ASSERT_TRUE(testing::eventually([&] { return box.runs("ollama").size() == 2; }));
  auto run = box.runs("ollama")[1];
  EXPECT_EQ(AiSandbox::argv_of(run), (std::vector<std::string>{runtime.string(), "serve"}));
  EXPECT_EQ(run.get("env")->get("OLLAMA_HOST")->as_string(), fmt::format("127.0.0.1:{}", s.own_ollama_port));
  EXPECT_EQ(run.get("env")->get("OLLAMA_MODELS")->as_string(), (folder / "models").string());
  // Both starts reported failure, yet their processes still run and count as ours, so the stop has
  // to end two.
  EXPECT_EQ(local_server_count(), 2u);
  stop_local_servers();
  EXPECT_EQ(local_server_count(), 0u);
}

TEST(LocalChat, AddressesAnswersAndErrors) {
  AiSandbox box;
  quiet_ports();
  auto& s = ai_settings();
  auto none = local_chat("{}");
  ASSERT_FALSE(none);
  // With no server found the request goes to the llama server's port, and curl's own message comes
  // back. Only its beginning is compared, since the rest differs between curl versions.
  EXPECT_EQ(none.error().rfind("curl: (7) Failed to connect to 127.0.0.1 port " +
                                   fmt::format("{}", s.llama_server_port), 0),
            0u)
      << none.error();

  LoopbackServer ollama;
  serve_json(ollama, "/api/tags", R"({"models":[{"name":"m"}]})");
  ollama.http().Post("/api/chat", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(" answer to " + req.body + " \n", "application/json");
  });
  ollama.start(s.ollama_ports[1]);
  auto ok = local_chat(R"({"q":1})");
  ASSERT_TRUE(ok) << ok.error();
  // The echo shows that the request body arrives unchanged and that the answer keeps its outer
  // spaces and line end.
  EXPECT_EQ(*ok, " answer to {\"q\":1} \n");
  ollama.stop();

  LoopbackServer openai;
  serve_json(openai, "/v1/models", R"({"data":[{"id":"m"}]})");
  openai.http().Post("/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("server body", "text/plain");
  });
  openai.start(s.openai_ports[1]);
  auto failed = local_chat("{}");
  ASSERT_FALSE(failed);
  // Exit code 22 is curl's answer to an HTTP error when told to fail on one. The body sent by the
  // server is not part of our error.
  EXPECT_EQ(failed.error(), "curl: (22) The requested URL returned error: 500");
}

TEST(LocalChat, RedirectsStayOnTheLoopbackInterface) {
  AiSandbox box;
  quiet_ports();
  LoopbackServer server;
  // The server starts before the handlers are set because the redirect target needs the port.
  uint16_t port = server.start();
  ai_settings().openai_ports = {port};
  serve_json(server, "/v1/models", R"({"data":[{"id":"m"}]})");
  server.http().Post("/v1/chat/completions", [port](const httplib::Request&, httplib::Response& res) {
    // A 307 keeps the method and the body. The second request is therefore again a POST with the
    // same JSON, which the "/landed" handler can echo.
    res.status = 307;
    // Elsewhere: an address no test may reach; the connection still goes to 127.0.0.1.
    res.set_header("Location", fmt::format("http://192.0.2.1:{}/landed", port));
  });
  server.http().Post("/landed", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("landed with " + req.body, "text/plain");
  });
  auto r = local_chat("{\"x\":2}");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "landed with {\"x\":2}");
}

}  // namespace
}  // namespace tesk::ai
