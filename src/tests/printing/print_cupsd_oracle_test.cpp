// Printing end to end on a private cupsd (its own folders, a loopback port, file-backed
// queues): the spooled document checked with pdfinfo and pdfimages, the job's IPP attributes,
// the printer list, and bad input refused with nothing spooled. No system printer is touched.
#include <arpa/inet.h>
#include <cups/cups.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/print_render.hpp"
#include "platform/process.hpp"
#include "printing/print_pdf.hpp"
#include "printing/printers.hpp"
#include "platform/webapp/base64.hpp"
#include "tests/support/headless_driver.hpp"
#include "tests/support/process_util.hpp"

namespace tesk::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kStartLimit = 15s;
constexpr const char* kQueue = "TeskTest";
constexpr const char* kPausedQueue = "TeskPaused";

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

bool port_open(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A PDF whose pages have the given sizes in points (and rotations, when given), each with a
// little text.
std::vector<uint8_t> pdf_with_pages(const std::vector<std::pair<int, int>>& sizes, const std::vector<int>& turns = {}) {
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  auto object = [&](const std::string& body) {
    offsets.push_back(out.size());
    out += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
  };
  const size_t n = sizes.size();
  object("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (size_t i = 0; i < n; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  object("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>");
  object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (size_t i = 0; i < n; ++i) {
    object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(sizes[i].first) + " " +
           std::to_string(sizes[i].second) + "]" + (i < turns.size() ? " /Rotate " + std::to_string(turns[i]) : "") +
           " /Resources << /Font << /F1 3 0 R >> >> /Contents " +
           std::to_string(5 + 2 * i) + " 0 R >>");
    std::string text = "BT /F1 24 Tf 20 20 Td (Page " + std::to_string(i + 1) + ") Tj ET";
    object("<< /Length " + std::to_string(text.size()) + " >>\nstream\n" + text + "\nendstream");
  }
  size_t xref = out.size();
  out += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t o : offsets) {
    std::string d = std::to_string(o);
    out += std::string(10 - d.size(), '0') + d + " 00000 n \n";
  }
  out += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return std::vector<uint8_t>(out.begin(), out.end());
}

class PrivateCupsd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* tool : {"/usr/sbin/cupsd", "/usr/sbin/lpadmin", "/usr/sbin/cupsdisable"}) {
      if (::access(tool, X_OK) != 0) {
        skip_ = std::string(tool) + " is missing (Debian cups-daemon and cups-client)";
        return;
      }
    }
    for (const char* tool : {"pdfinfo", "pdftoppm", "pdfimages"}) {
      if (!testing::on_path(tool)) {
        skip_ = std::string(tool) + " is missing (Debian poppler-utils)";
        return;
      }
    }
    root_ = fs::temp_directory_path() / ("tesk-cupsd-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    for (const char* d : {"spool", "cache", "state", "log", "out", "home"}) fs::create_directories(root_ / d);
    port_ = free_port();
    std::ofstream(root_ / "cupsd.conf") << "Listen 127.0.0.1:" << port_ << "\n"
                                        << "LogLevel warn\nErrorPolicy abort-job\nPreserveJobFiles Yes\n"
                                           "PreserveJobHistory Yes\nBrowsing No\nWebInterface No\nDefaultAuthType None\n"
                                           "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                                           "<Policy default>\n  <Limit All>\n    Order allow,deny\n    Allow all\n"
                                           "  </Limit>\n</Policy>\n";
    std::ofstream files(root_ / "cups-files.conf");
    files << "FileDevice Yes\nServerRoot " << root_.string() << "\nRequestRoot " << (root_ / "spool").string()
          << "\nCacheDir " << (root_ / "cache").string() << "\nStateDir " << (root_ / "state").string()
          << "\nTempDir " << (root_ / "spool").string() << "\nErrorLog " << (root_ / "log" / "error_log").string()
          << "\nAccessLog " << (root_ / "log" / "access_log").string() << "\nPageLog "
          << (root_ / "log" / "page_log").string() << "\nSandboxing Relaxed\n";
    // cupsd refuses to run its children as root; it drops to lp, which must own its folders.
    if (::geteuid() == 0) {
      const passwd* lp = ::getpwnam("lp");
      if (!lp) {
        skip_ = "cupsd runs as root here but there is no lp user to run its children";
        return;
      }
      files << "User lp\nGroup " << (::getgrgid(lp->pw_gid) ? ::getgrgid(lp->pw_gid)->gr_name : "lp") << "\n";
      for (const char* d : {"spool", "cache", "log", "out"}) {
        if (::chown((root_ / d).c_str(), lp->pw_uid, lp->pw_gid) != 0) {
          skip_ = "cannot hand the spool folders to lp";
          return;
        }
      }
    }
    files.close();
    platform::ProcessSpec spec;
    spec.argv = {"/usr/sbin/cupsd", "-f", "-c", (root_ / "cupsd.conf").string(), "-s", (root_ / "cups-files.conf").string()};
    spec.out = platform::StreamMode::Null;
    spec.err = platform::StreamMode::Null;
    auto child = platform::spawn_child(spec);
    if (!child) {
      skip_ = "cupsd did not start: " + child.error();
      return;
    }
    cupsd_ = new platform::Child(std::move(*child));
    auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (!port_open(port_)) {
      if (std::chrono::steady_clock::now() > deadline || cupsd_->try_wait().value_or(std::nullopt)) {
        skip_ = "the private cupsd did not come up (see " + (root_ / "log" / "error_log").string() + ")";
        return;
      }
      std::this_thread::sleep_for(20ms);  // polling the port, bounded by the deadline
    }
    // Only the private server, and no user settings from the real home.
    server_ = "127.0.0.1:" + std::to_string(port_);
    ::setenv("CUPS_SERVER", server_.c_str(), 1);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::unsetenv("CUPS_USER");
    cupsSetServer(server_.c_str());
    for (const char* queue : {kQueue, kPausedQueue}) {
      std::string uri = "file://" + (root_ / "out" / queue).string();
      auto r = testing::run_process({"/usr/sbin/lpadmin", "-h", server_, "-p", queue, "-E", "-v", uri, "-m", "raw"}, "");
      if (r.exit_code != 0) {
        skip_ = "lpadmin could not create a queue: " + r.err;
        return;
      }
    }
    auto r = testing::run_process({"/usr/sbin/cupsdisable", "-h", server_, kPausedQueue}, "");
    if (r.exit_code != 0) skip_ = "cupsdisable failed: " + r.err;
  }

  static void TearDownTestSuite() {
    if (cupsd_) {
      (void)cupsd_->kill_tree();
      delete cupsd_;
      cupsd_ = nullptr;
    }
    if (!root_.empty() && !std::getenv("TESK_KEEP_CUPSD")) fs::remove_all(root_);
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  // The documents the server has kept, by name (d<job>-<document>).
  static std::vector<fs::path> spooled() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(root_ / "spool")) {
      if (e.path().filename().string().starts_with("d")) out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // One job's attribute as text ("copies" → "2").
  static std::string job_attribute(int job, const char* name) {
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    std::string uri = "ipp://" + server_ + "/jobs/" + std::to_string(job);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "all");
    // The job's owner sees its private values (the name among them).
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
    std::string value;
    if (ipp_attribute_t* a = response ? ippFindAttribute(response, name, IPP_TAG_ZERO) : nullptr) {
      char text[256];
      ippAttributeString(a, text, sizeof text);
      value = text;
    }
    ippDelete(response);
    return value;
  }

  static inline std::string skip_;
  static inline fs::path root_;
  static inline int port_ = 0;
  static inline std::string server_;
  static inline platform::Child* cupsd_ = nullptr;
};

std::string run_text(std::vector<std::string> argv) {
  argv[0] = "/usr/bin/" + argv[0];
  return testing::run_process(argv, "").out;
}

// A spooled document's images by pdfimages -list (page, num, type, width, height, ..., x-ppi,
// y-ppi): the listing, the sizes and the resolutions, in page order.
struct PageImages {
  std::string listing;
  std::vector<std::pair<std::string, std::string>> sizes, resolutions;
};
PageImages page_images(const std::string& doc) {
  PageImages out;
  out.listing = run_text({"pdfimages", "-list", doc});
  std::istringstream lines(out.listing);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string page, num, type, w, h, color, comp, bpc, enc, interp, object, id, x_ppi, y_ppi;
    if (words >> page >> num >> type >> w >> h >> color >> comp >> bpc >> enc >> interp >> object >> id >> x_ppi >>
            y_ppi &&
        type == "image") {
      out.sizes.emplace_back(w, h);
      out.resolutions.emplace_back(x_ppi, y_ppi);
    }
  }
  return out;
}

// The folder of a print copy holds nothing but the copy after a rendering, good or bad.
std::vector<std::string> folder_names(const platform::PrintCopy& copy) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(copy.folder())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(RenderPages, ABatchGivesEveryPageAtItsSizeInOrder) {
  if (!testing::on_path("pdftoppm")) GTEST_SKIP() << "pdftoppm is missing (Debian poppler-utils)";
  // 120 pages: the renderer pads its file numbers to three digits.
  auto copy = platform::PrintCopy::create(pdf_with_pages(std::vector<std::pair<int, int>>(120, {200, 100})));
  ASSERT_TRUE(copy.has_value()) << copy.error();
  auto bitmaps = platform::render_pages(*copy, 97, 97 + platform::kPagesPerRender - 1, 160, 80);
  ASSERT_TRUE(bitmaps.has_value()) << bitmaps.error().text;
  ASSERT_EQ(bitmaps->size(), platform::kPagesPerRender);
  for (const auto& b : *bitmaps) {
    EXPECT_EQ(platform::jpeg_size(b.jpeg), std::make_pair(160u, 80u));
  }
  // Each page carries its own number, so no two neighbours are the same picture.
  for (size_t i = 1; i < bitmaps->size(); ++i) EXPECT_NE((*bitmaps)[i].jpeg, (*bitmaps)[i - 1].jpeg) << i;
  EXPECT_EQ(folder_names(*copy), std::vector<std::string>{"print-copy.pdf"});
  // In page order: the batch's last page is the one rendered alone.
  auto one = platform::render_pages(*copy, 112, 112, 160, 80);
  ASSERT_TRUE(one.has_value()) << one.error().text;
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().jpeg, bitmaps->back().jpeg);
}

TEST(RenderPages, FailuresNameTheirPageAndLeaveNothingBehind) {
  if (!testing::on_path("pdftoppm")) GTEST_SKIP() << "pdftoppm is missing (Debian poppler-utils)";
  auto copy = platform::PrintCopy::create(pdf_with_pages(std::vector<std::pair<int, int>>(5, {200, 100})));
  ASSERT_TRUE(copy.has_value()) << copy.error();
  auto too_many = platform::render_pages(*copy, 1, platform::kPagesPerRender + 1, 10, 10);
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().page, 1u);
  // A renderer that writes page 2 only, then one that writes every page at another size.
  const fs::path bin = fs::path(copy->folder()).parent_path() / ("tesk-fake-render-" + std::to_string(::getpid()));
  fs::create_directories(bin);
  struct Case {
    const char* script;
    uint32_t page;
    const char* text;
  };
  const Case cases[] = {
      {"exec pdftoppm -f 2 -l 2 -scale-to-x 40 -scale-to-y 20 -jpeg \"$copy\" \"$prefix\"\n", 3,
       "pdftoppm gave no bitmap"},
      {"exec pdftoppm -f 2 -l 4 -scale-to-x 41 -scale-to-y 20 -jpeg \"$copy\" \"$prefix\"\n", 0,
       "pdftoppm gave a bitmap of another size"},
      {"echo 'Syntax Error: broken' >&2\nexit 1\n", 2, "Syntax Error: broken"},
  };
  for (const auto& c : cases) {
    const fs::path fake = bin / "render";
    // The copy and the output prefix are the last two arguments.
    std::ofstream(fake) << "#!/bin/sh\nfor a; do copy=$prefix; prefix=$a; done\n" << c.script;
    fs::permissions(fake, fs::perms::owner_all);
    platform::RenderPrograms programs;
    programs.pdftoppm = fake.string();
    auto r = platform::render_pages(*copy, 2, 4, 40, 20, programs);
    ASSERT_FALSE(r.has_value()) << c.script;
    EXPECT_EQ(r.error().text, c.text) << c.script;
    if (c.page) {
      EXPECT_EQ(r.error().page, c.page) << c.script;
    }
    EXPECT_EQ(folder_names(*copy), std::vector<std::string>{"print-copy.pdf"}) << c.script;
  }
  fs::remove_all(bin);
}

TEST_F(PrivateCupsd, DialogChoicePrintsTheChosenPagesAtTheRenderResolution) {
  const size_t before = spooled().size();
  auto pdf = pdf_with_pages({{400, 300}, {400, 300}, {300, 400}});
  webapp::PrintDialogChoice choice;
  choice.printer = kQueue;
  choice.copies = 2;
  choice.landscape = true;
  choice.media = "iso_a4_210x297mm";
  choice.ranges = {{3, 2}};
  uint32_t asked_pages = 0;
  auto printed = print_pdf(pdf, std::nullopt, [&](uint32_t pages) -> webapp::PrintDialogResult {
    asked_pages = pages;
    return choice;
  });
  ASSERT_TRUE(printed.has_value()) << printed.error();
  EXPECT_TRUE(*printed);
  EXPECT_EQ(asked_pages, 3u);
  auto files = spooled();
  ASSERT_EQ(files.size(), before + 1);
  const std::string doc = files.back().string();
  std::string info = run_text({"pdfinfo", "-f", "1", "-l", "9", doc});
  EXPECT_NE(info.find("Pages:           2"), std::string::npos) << info;
  // A4 turned to landscape, on both pages.
  EXPECT_NE(info.find("Page    1 size:  841.89 x 595.276 pts"), std::string::npos) << info;
  EXPECT_NE(info.find("Page    2 size:  841.89 x 595.276 pts"), std::string::npos) << info;
  // The bitmaps are the pages at 300 dpi.
  auto [images, sizes, resolutions] = page_images(doc);
  const std::vector<std::pair<std::string, std::string>> expected = {{"1667", "1250"}, {"1250", "1667"}};
  EXPECT_EQ(sizes, expected) << images;
  // Each bitmap fills its page's fitted rectangle on landscape A4 (841.89 x 595.28 pt): 400 x 300 pt
  // grows to 793.7 x 595.3 pt, 1667 pixels over 11.02 in; 300 x 400 pt to 446.5 x 595.3 pt.
  const std::vector<std::pair<std::string, std::string>> placed = {{"151", "151"}, {"202", "202"}};
  EXPECT_EQ(resolutions, placed) << images;
  const int job = std::stoi(files.back().filename().string().substr(1, 5));
  EXPECT_EQ(job_attribute(job, "copies"), "2");
  EXPECT_EQ(job_attribute(job, "orientation-requested"), "landscape");
  EXPECT_EQ(job_attribute(job, "job-name"), "Tesk");
}

TEST_F(PrivateCupsd, HeaderSettingsPrintTheWholeDocumentDirectly) {
  const size_t before = spooled().size();
  auto options = parse_print_job_options(std::string(R"({"deviceName":")") + kQueue +
                                         R"(","copies":5000,"paper":"Letter","collate":false,"color":false})");
  ASSERT_TRUE(options.has_value());
  auto printed = print_pdf(pdf_with_pages({{612, 792}, {612, 792}}), *options, {});
  ASSERT_TRUE(printed.has_value()) << printed.error();
  EXPECT_TRUE(*printed);
  auto files = spooled();
  ASSERT_EQ(files.size(), before + 1);
  std::string info = run_text({"pdfinfo", "-f", "1", "-l", "9", files.back().string()});
  EXPECT_NE(info.find("Pages:           2"), std::string::npos) << info;
  EXPECT_NE(info.find("Page    1 size:  612 x 792 pts"), std::string::npos) << info;
  const int job = std::stoi(files.back().filename().string().substr(1, 5));
  EXPECT_EQ(job_attribute(job, "copies"), "999");
  EXPECT_EQ(job_attribute(job, "multiple-document-handling"), "separate-documents-uncollated-copies");
  EXPECT_EQ(job_attribute(job, "print-color-mode"), "monochrome");
  EXPECT_EQ(job_attribute(job, "media"), "na_letter_8.5x11in");
}

// Pages turned by a quarter (either way) print as shown: the renderer is asked for the size in
// the unturned order and its turned bitmap is what is placed. Neighbours turned alike render
// together; a half turn keeps the page's proportions.
TEST_F(PrivateCupsd, RotatedPagesPrintAsShown) {
  const size_t before = spooled().size();
  PrintJobOptions o;
  o.device_name = kQueue;
  o.media = "na_letter_8.5x11in";
  const std::vector<int> turns = {0, 90, 270, 180, -90, 450};
  auto printed = print_pdf(pdf_with_pages(std::vector<std::pair<int, int>>(turns.size(), {400, 300}), turns), o, {});
  ASSERT_TRUE(printed.has_value()) << printed.error();
  auto files = spooled();
  ASSERT_EQ(files.size(), before + 1);
  auto [images, sizes, resolutions] = page_images(files.back().string());
  // 400 x 300 pt at 300 dpi is 1667 x 1250 pixels; turned, 1250 x 1667.
  const std::pair<std::string, std::string> wide{"1667", "1250"}, tall{"1250", "1667"};
  EXPECT_EQ(sizes, (std::vector<std::pair<std::string, std::string>>{wide, tall, tall, wide, tall, tall})) << images;
  std::string info = run_text({"pdfinfo", "-f", "1", "-l", "9", files.back().string()});
  EXPECT_NE(info.find("Pages:           6"), std::string::npos) << info;
}

// The print dialog through the headless driver's scripted answers: the chosen pages (a range
// given backwards, a turned page among them) and copies go to the printer; cancelling prints
// nothing, and a page outside the document is refused.
TEST_F(PrivateCupsd, TheDialogsChosenPagesAndCopiesArePrinted) {
  if (!fs::exists(testing::tesk_binary())) GTEST_SKIP() << "tesk is not built";
  const size_t before = spooled().size();
  testing::Driver d({}, (root_ / "appdata").string());
  ASSERT_TRUE(d.started());
  ASSERT_TRUE(d.next("ready").is_object());
  const std::string pdf = webapp::base64_encode(pdf_with_pages({{400, 300}, {400, 300}, {300, 400}, {400, 300}}, {0, 0, 90}));
  d.start_invoke(1, "tesk_print_pdf", json::Object{{"body_b64", json::Value(pdf)}});
  json::Value asked = d.next("print_dialog");
  EXPECT_EQ(json::write_compact(asked), "{\"type\":\"print_dialog\",\"pages\":4}");
  d.send(json::Object{{"op", "print_dialog"},
                      {"printer", kQueue},
                      {"copies", 3},
                      {"collate", false},
                      {"ranges", json::Array{json::Value(json::Array{json::Value(3), json::Value(2)}),
                                             json::Value(json::Array{json::Value(4), json::Value(4)})}}});
  json::Value reply = d.next("reply");
  ASSERT_EQ(json::write_compact(reply), "{\"type\":\"reply\",\"id\":1,\"ok\":true,\"value\":{\"printed\":true}}");
  auto files = spooled();
  ASSERT_EQ(files.size(), before + 1);
  auto [images, sizes, resolutions] = page_images(files.back().string());
  // Pages 2, 3 (300 x 400 turned: shown wide) and 4.
  const std::pair<std::string, std::string> wide{"1667", "1250"};
  EXPECT_EQ(sizes, (std::vector<std::pair<std::string, std::string>>{wide, wide, wide})) << images;
  const int job = std::stoi(files.back().filename().string().substr(1, 5));
  EXPECT_EQ(job_attribute(job, "copies"), "3");
  EXPECT_EQ(job_attribute(job, "multiple-document-handling"), "separate-documents-uncollated-copies");

  d.send(json::Object{{"op", "print_dialog"}});
  json::Value cancelled = d.invoke(2, "tesk_print_pdf", json::Object{{"body_b64", json::Value(pdf)}});
  EXPECT_EQ(json::write_compact(cancelled), "{\"type\":\"reply\",\"id\":2,\"ok\":true,\"value\":{\"printed\":false}}");
  d.send(json::Object{{"op", "print_dialog"},
                      {"printer", kQueue},
                      {"ranges", json::Array{json::Value(json::Array{json::Value(2), json::Value(5)})}}});
  json::Value outside = d.invoke(3, "tesk_print_pdf", json::Object{{"body_b64", json::Value(pdf)}});
  EXPECT_EQ(*outside.get("error"), json::Value("A chosen page is not in this document.")) << json::write_compact(outside);
  EXPECT_EQ(spooled().size(), before + 1);
}

// The dialog's file printer is no print queue: the chosen pages are written where the user
// chose, as PDF or PostScript on the chosen paper, replacing a file the dialog confirmed, with
// no temporary file left; other formats are refused with nothing written. No cupsd is asked.
TEST(PrintToFile, TheFilePrinterWritesTheChosenPagesAsPdfOrPostScript) {
  if (!fs::exists(testing::tesk_binary())) GTEST_SKIP() << "tesk is not built";
  for (const char* tool : {"pdftoppm", "pdfinfo", "pdfimages"}) {
    if (!testing::on_path(tool)) GTEST_SKIP() << tool << " is missing (Debian poppler-utils)";
  }
  const fs::path root = fs::temp_directory_path() / ("tesk-print-file-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "out");
  std::ofstream(root / "out" / "doc.pdf") << "precious user file";
  testing::Driver d({}, (root / "appdata").string());
  ASSERT_TRUE(d.started());
  ASSERT_TRUE(d.next("ready").is_object());
  const std::string pdf = webapp::base64_encode(pdf_with_pages({{400, 300}, {400, 300}, {300, 400}}));
  auto print = [&](uint64_t id, json::Object answer) {
    answer.set("op", "print_dialog");
    answer.set("printer", "Print to File");
    d.send(json::Value(std::move(answer)));
    return d.invoke(id, "tesk_print_pdf", json::Object{{"body_b64", json::Value(pdf)}});
  };
  auto range = [](int a, int b) { return json::Value(json::Array{json::Value(a), json::Value(b)}); };
  const std::string printed = "{\"printed\":true}";

  json::Value as_pdf = print(1, json::Object{{"file", (root / "out" / "doc.pdf").string()},
                                             {"format", "pdf"},
                                             {"media", "iso_a4_210x297mm"},
                                             {"ranges", json::Array{range(3, 2)}}});
  ASSERT_EQ(json::write_compact(*as_pdf.get("value")), printed) << json::write_compact(as_pdf);
  std::string info = run_text({"pdfinfo", "-f", "1", "-l", "9", (root / "out" / "doc.pdf").string()});
  EXPECT_NE(info.find("Pages:           2"), std::string::npos) << info;
  EXPECT_NE(info.find("Page    1 size:  595.276 x 841.89 pts"), std::string::npos) << info;
  auto [images, sizes, resolutions] = page_images((root / "out" / "doc.pdf").string());
  const std::vector<std::pair<std::string, std::string>> pages_2_and_3 = {{"1667", "1250"}, {"1250", "1667"}};
  EXPECT_EQ(sizes, pages_2_and_3) << images;

  json::Value as_ps = print(2, json::Object{{"file", (root / "out" / "doc.ps").string()},
                                            {"format", "ps"},
                                            {"landscape", true},
                                            {"ranges", json::Array{range(1, 1)}}});
  ASSERT_EQ(json::write_compact(*as_ps.get("value")), printed) << json::write_compact(as_ps);
  std::ifstream ps_file(root / "out" / "doc.ps", std::ios::binary);
  const std::string ps((std::istreambuf_iterator<char>(ps_file)), {});
  EXPECT_EQ(ps.rfind("%!PS-Adobe-3.0", 0), 0u);
  EXPECT_NE(ps.find("%%Pages: 1"), std::string::npos);
  // Letter (no paper named) turned to landscape, the page drawn from its JPEG.
  EXPECT_NE(ps.find("%%PageBoundingBox: 0 0 792 612"), std::string::npos) << ps.substr(0, 600);
  EXPECT_NE(ps.find("/DCTDecode"), std::string::npos);

  json::Value svg = print(3, json::Object{{"file", (root / "out" / "doc.svg").string()}, {"format", "svg"}});
  EXPECT_EQ(*svg.get("error"), json::Value("Couldn't print to the file: Tesk prints to PDF and PostScript files only."));
  json::Value no_folder = print(4, json::Object{{"file", (root / "missing" / "doc.pdf").string()}, {"format", "pdf"}});
  EXPECT_EQ(no_folder.get("error")->as_string().rfind("Couldn't print to the file: ", 0), 0u)
      << json::write_compact(no_folder);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root / "out")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"doc.pdf", "doc.ps"}));
  fs::remove_all(root);
}

TEST_F(PrivateCupsd, LargePagesAreRenderedNoLargerThanThePrintableArea) {
  // 2000 pt square at 300 dpi would be 8334 pixels a side; Letter's printable area (the queue
  // has no margins) takes 2550, so that is what is rendered.
  PrintJobOptions o;
  o.device_name = kQueue;
  o.media = "na_letter_8.5x11in";
  auto printed = print_pdf(pdf_with_pages({{2000, 2000}}), o, {});
  ASSERT_TRUE(printed.has_value()) << printed.error();
  std::string images = run_text({"pdfimages", "-list", spooled().back().string()});
  EXPECT_NE(images.find("image    2550  2550"), std::string::npos) << images;
}

TEST_F(PrivateCupsd, BadInputIsRefusedWithNothingSpooled) {
  const std::string not_pdf = "this is not a PDF";
  const std::vector<uint8_t> empty_tree = pdf_with_pages({});
  auto options = [](const std::string& device) {
    PrintJobOptions o;
    o.device_name = device;
    return o;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> pdf;
    std::optional<PrintJobOptions> options;
    const char* error_starts;
  };
  const Case cases[] = {
      {"not a PDF", std::vector<uint8_t>(not_pdf.begin(), not_pdf.end()), options(kQueue), "Couldn't read the print copy: "},
      {"no pages", empty_tree, options(kQueue), "The print copy has no pages."},
      {"huge page", pdf_with_pages({{612, 792}, {14400, 14400}}), options(kQueue),
       "The printer didn't accept the job: Page 2: The page is too large to print"},
      {"no printer", pdf_with_pages({{612, 792}}), PrintJobOptions{}, "The printer didn't accept the job: Choose a printer first."},
      {"unknown printer", pdf_with_pages({{612, 792}}), options("NoSuchQueue"), "The printer didn't accept the job: "},
  };
  for (const auto& c : cases) {
    const size_t before = spooled().size();
    auto printed = print_pdf(c.pdf, c.options, {});
    ASSERT_FALSE(printed.has_value()) << c.name;
    EXPECT_EQ(printed.error().rfind(c.error_starts, 0), 0u) << c.name << ": " << printed.error();
    EXPECT_EQ(spooled().size(), before) << c.name;
  }
  // Without settings and without a dialog to ask.
  auto no_dialog = print_pdf(pdf_with_pages({{612, 792}}), std::nullopt, {});
  ASSERT_FALSE(no_dialog.has_value());
  EXPECT_EQ(no_dialog.error(), "Couldn't open the system print dialog: No print dialog is available.");
  // A cancelled dialog prints nothing and is not an error.
  auto cancelled = print_pdf(pdf_with_pages({{612, 792}}), std::nullopt,
                             [](uint32_t) -> webapp::PrintDialogResult { return std::nullopt; });
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_FALSE(*cancelled);
}

// An encrypted copy that opens with the empty user password prints like any other; one that
// needs a password the print request cannot carry is refused in a sentence, nothing spooled.
TEST_F(PrivateCupsd, EncryptedCopiesPrintOrSayTheyNeedTheirPassword) {
  if (!testing::on_path("qpdf")) GTEST_SKIP() << "qpdf is missing";
  const fs::path plain = root_ / "plain.pdf";
  {
    auto pdf = pdf_with_pages({{612, 792}, {612, 792}});
    std::ofstream(plain, std::ios::binary).write(reinterpret_cast<const char*>(pdf.data()),
                                                 static_cast<std::streamsize>(pdf.size()));
  }
  auto encrypted = [&](const std::string& user, const std::string& name) {
    const fs::path out = root_ / name;
    auto r = testing::run_process(
        {"/usr/bin/qpdf", "--encrypt", user, "owner-secret", "256", "--", plain.string(), out.string()}, "");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::ifstream in(out, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  };
  PrintJobOptions o;
  o.device_name = kQueue;
  const size_t before = spooled().size();
  auto opens = print_pdf(encrypted("", "owner-only.pdf"), o, {});
  ASSERT_TRUE(opens.has_value()) << opens.error();
  ASSERT_EQ(spooled().size(), before + 1);
  std::string info = run_text({"pdfinfo", spooled().back().string()});
  EXPECT_NE(info.find("Pages:           2"), std::string::npos) << info;

  auto locked = print_pdf(encrypted("user-secret", "locked.pdf"), o, {});
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error(), platform::kCopyNeedsPasswordText);
  EXPECT_EQ(spooled().size(), before + 1);
}

TEST_F(PrivateCupsd, ThePrinterListShowsTheQueuesWithTheirState) {
  auto list = print_printers();
  ASSERT_TRUE(list.has_value()) << list.error();
  std::map<std::string, json::Value> by_name;
  for (size_t i = 0; i < list->as_array().size(); ++i) {
    json::Value p = list->as_array().at(i);
    by_name[p.get("name")->as_string()] = p;
  }
  ASSERT_EQ(by_name.size(), 2u) << json::write_compact(*list);
  const json::Value& ready = by_name[kQueue];
  EXPECT_EQ(*ready.get("displayName"), json::Value(kQueue));
  EXPECT_EQ(*ready.get("state"), json::Value("ready"));
  EXPECT_EQ(*ready.get("isDefault"), json::Value(false));
  EXPECT_EQ(*ready.get("supportsDuplex"), json::Value(false));
  const json::Value& paused = by_name[kPausedQueue];
  EXPECT_EQ(*paused.get("state"), json::Value("paused"));
  EXPECT_EQ(paused.get("status")->as_uint() & kPrinterPaused, kPrinterPaused);
}

}  // namespace
}  // namespace tesk::app
