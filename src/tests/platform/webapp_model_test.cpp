// The framework model: exactly-once responder, header lookup, elastic blocking pool, menu data
// and accelerator texts.
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/webapp/assets.hpp"
#include "platform/webapp/base64.hpp"
#include "platform/webapp/model.hpp"
#include "platform/webapp/runtime.hpp"

namespace tesk::webapp {
namespace {

TEST(ResponderTest, AnswersExactlyOnceFromAnyThread) {
  std::atomic<int> deliveries{0};
  Reply last;
  std::mutex m;
  {
    Responder r([&](Reply reply) {
      ++deliveries;
      std::lock_guard lock(m);
      last = std::move(reply);
    });
    std::vector<std::thread> racers;
    std::atomic<int> wins{0};
    for (int i = 0; i < 8; ++i) {
      racers.emplace_back([&r, &wins, i] {
        if (i % 2 ? r.resolve(json::Value(i)) : r.reject_text("no")) ++wins;
      });
    }
    for (auto& t : racers) t.join();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_TRUE(r.answered());
    EXPECT_FALSE(r.resolve_raw(nullptr));
  }
  EXPECT_EQ(deliveries.load(), 1);
}

TEST(ResponderTest, DroppedOrReplacedUnansweredRejects) {
  std::vector<Reply> seen;
  { Responder r([&](Reply reply) { seen.push_back(std::move(reply)); }); }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, Reply::Kind::Reject);
  EXPECT_EQ(seen[0].value, json::Value(std::string(kUnansweredText)));

  Responder a([&](Reply reply) { seen.push_back(std::move(reply)); });
  Responder b = std::move(a);  // moving hands over the duty; the moved-from one says nothing
  b = Responder([&](Reply reply) { seen.push_back(std::move(reply)); });
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].kind, Reply::Kind::Reject);
  b.resolve_raw(std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{1, 2, 3}), 5);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].kind, Reply::Kind::Raw);
  EXPECT_EQ(seen[2].offset, 3u);  // clamped to the buffer
}

TEST(HeaderMapTest, CaseInsensitiveFirstValue) {
  HeaderMap h;
  h.add("Content-Type", "a");
  h.add("content-type", "b");
  ASSERT_NE(h.first("CONTENT-TYPE"), nullptr);
  EXPECT_EQ(*h.first("CONTENT-TYPE"), "a");
  EXPECT_EQ(h.first("content-typ"), nullptr);
  EXPECT_EQ(h.entries().size(), 2u);
}

// Every job blocks until all of them are running at once: only an elastic pool gets there.
TEST(ThreadPoolTest, BlockingPoolGrowsWhenNoThreadIsIdle) {
  constexpr int kJobs = 24;
  // Pools are never destroyed (their threads are detached), so the test keeps its own for good.
  static ThreadPool* pool_ptr = new ThreadPool(kMaxBlockingThreads, true, std::chrono::milliseconds(10'000));
  ThreadPool& pool = *pool_ptr;
  std::mutex m;
  std::condition_variable cv;
  int running = 0;
  std::promise<void> all_done;
  std::atomic<int> finished{0};
  for (int i = 0; i < kJobs; ++i) {
    pool.submit([&] {
      std::unique_lock lock(m);
      ++running;
      cv.notify_all();
      bool all = cv.wait_for(lock, std::chrono::seconds(30), [&] { return running == kJobs; });
      lock.unlock();
      EXPECT_TRUE(all);
      if (++finished == kJobs) all_done.set_value();
    });
  }
  ASSERT_EQ(all_done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_GE(pool.thread_count(), static_cast<size_t>(kJobs));
}

TEST(ThreadPoolTest, IdleThreadsAreReused) {
  static ThreadPool* pool_ptr = new ThreadPool(kMaxBlockingThreads, true, std::chrono::milliseconds(60'000));
  ThreadPool& pool = *pool_ptr;
  for (int round = 0; round < 5; ++round) {
    std::promise<void> done;
    pool.submit([&done] { done.set_value(); });
    done.get_future().wait();
    // Wait (bounded) until the thread is back waiting, so the next job finds it idle.
    for (int spin = 0; spin < 100000 && pool.idle_count() == 0; ++spin) std::this_thread::yield();
  }
  EXPECT_EQ(pool.thread_count(), 1u);
}

TEST(RuntimeTest, BlockingFailureIsReported) {
  std::promise<std::string> got;
  runtime().spawn_blocking<int>([]() -> int { throw std::runtime_error("boom"); },
                                [&got](tl::expected<int, TaskFailure> r) { got.set_value(r ? "ok" : r.error().message); });
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(f.get(), "The task failed: boom");
}

TEST(MenuModel, FindsItemsInNestedSubmenusAndParsesAccelerators) {
  auto exportMenu = std::make_shared<Submenu>(Submenu{"Export", true, {MenuItem{"export:docx", "Word (.docx)", {}, true}}});
  MenuSpec spec{{Submenu{"File", true, {MenuItem{"open", "Open…", "CmdOrCtrl+O", true}, MenuSeparator{}, exportMenu}},
                 Submenu{"Window", true, {MenuPredefined{PredefinedKind::Minimize, {}}}}}};
  ASSERT_NE(find_menu_item(spec, "export:docx"), nullptr);
  EXPECT_EQ(find_menu_item(spec, "export:docx")->text, "Word (.docx)");
  EXPECT_EQ(find_menu_item(spec, "missing"), nullptr);

  struct Case {
    const char* text;
    bool ok, control, shift;
    const char* key;
  };
  const Case cases[] = {{"CmdOrCtrl+,", true, true, false, ","},   {"CmdOrCtrl+Shift+U", true, true, true, "U"},
                        {"CmdOrCtrl+=", true, true, false, "="},   {"CmdOrCtrl+-", true, true, false, "-"},
                        {"CmdOrCtrl+\\", true, true, false, "\\"}, {"Shift+1", true, false, true, "1"},
                        {"CmdOrCtrl++", true, true, false, "+"},   {"Hyper+K", false, false, false, ""},
                        {"CmdOrCtrl+", false, false, false, ""},   {"", false, false, false, ""}};
  for (const auto& c : cases) {
    auto a = parse_accelerator(c.text);
    ASSERT_EQ(a.has_value(), c.ok) << c.text;
    if (!a) continue;
    EXPECT_EQ(a->control, c.control) << c.text;
    EXPECT_EQ(a->shift, c.shift) << c.text;
    EXPECT_EQ(a->key, c.key) << c.text;
  }
}

TEST(MenuModel, QuitGetsTheStandardAcceleratorUnlessAnItemHasIt) {
  auto with = [](std::optional<std::string> accel) {
    auto nested = std::make_shared<Submenu>(Submenu{"More", true, {MenuItem{"x", "X", accel, true}}});
    return MenuSpec{{Submenu{"App", true, {MenuPredefined{PredefinedKind::Quit, "Quit"}, nested}}}};
  };
  struct Case {
    std::optional<std::string> item_accel;
    PredefinedKind kind;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {std::nullopt, PredefinedKind::Quit, "CmdOrCtrl+Q"},
      {"CmdOrCtrl+Shift+Q", PredefinedKind::Quit, "CmdOrCtrl+Q"},
      {"Alt+Q", PredefinedKind::Quit, "CmdOrCtrl+Q"},
      {"Ctrl+q", PredefinedKind::Quit, std::nullopt},  // the same key, spelt differently
      {"CmdOrCtrl+Q", PredefinedKind::Quit, std::nullopt},
      {std::nullopt, PredefinedKind::Copy, std::nullopt},  // the web view handles the edit keys
      {std::nullopt, PredefinedKind::CloseWindow, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(predefined_accelerator(with(c.item_accel), c.kind), c.expected) << c.item_accel.value_or("none");
  }
}

TEST(AssetsTest, MimeTypesAndBoundedInflate) {
  EXPECT_EQ(mime_type_for("pdfjs/pdf.worker.wasm"), "application/wasm");
  EXPECT_EQ(mime_type_for("index.html"), "text/html");
  EXPECT_EQ(mime_type_for("assets/app.JS"), "text/javascript");
  EXPECT_EQ(mime_type_for("fonts/a.woff2"), "font/woff2");
  EXPECT_EQ(mime_type_for("LICENSE"), "application/octet-stream");
  EXPECT_EQ(mime_type_for("dir.v2/file"), "application/octet-stream");
  // "hello" deflated; a recorded size that disagrees with the stream is damage, not a bigger buffer.
  const uint8_t z[] = {0x78, 0x9c, 0xcb, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00, 0x06, 0x2c, 0x02, 0x15};
  EXPECT_EQ(inflate_asset(AssetEntry{"a.txt", z, sizeof z, 5}).value(), "hello");
  EXPECT_FALSE(inflate_asset(AssetEntry{"a.txt", z, sizeof z, 4}).has_value());
  EXPECT_FALSE(inflate_asset(AssetEntry{"a.txt", z, sizeof z - 4, 5}).has_value());
}

TEST(Base64Test, RoundTripAndStrictness) {
  std::vector<uint8_t> data{0, 1, 2, 250, 251, 252, 253};
  for (size_t n = 0; n <= data.size(); ++n) {
    std::vector<uint8_t> part(data.begin(), data.begin() + static_cast<long>(n));
    auto text = base64_encode(part);
    EXPECT_EQ(base64_decode(text), part);
  }
  EXPECT_EQ(base64_encode(std::vector<uint8_t>{'%', 'P', 'D', 'F'}), "JVBERg==");
  EXPECT_FALSE(base64_decode("JVBERg=").has_value());
  EXPECT_FALSE(base64_decode("JV?ERg==").has_value());
}

// What the decoder takes and what it refuses, pinned: padding only at the very end, no white
// space, no URL-safe letters, and the spare bits of a padded group not checked.
TEST(Base64Test, AcceptedAndRefusedTexts) {
  using Bytes = std::vector<uint8_t>;
  const struct {
    const char* text;
    std::optional<Bytes> decoded;
  } cases[] = {
      {"", Bytes{}},
      {"AAAA", Bytes{0, 0, 0}},
      {"////", Bytes{255, 255, 255}},
      {"+/+/", Bytes{0xfb, 0xff, 0xbf}},
      {"JVBERg==", Bytes{'%', 'P', 'D', 'F'}},
      {"JVBERi0=", Bytes{'%', 'P', 'D', 'F', '-'}},
      {"JVBERh==", Bytes{'%', 'P', 'D', 'F'}},  // spare bits set: taken as they are
      {"JVBERi1=", Bytes{'%', 'P', 'D', 'F', '-'}},
      {"AA==AAAA", std::nullopt},  // padding before the last group
      {"AAA=AAAA", std::nullopt},
      {"A===", std::nullopt},
      {"====", std::nullopt},
      {"AA=A", std::nullopt},
      {"A", std::nullopt},
      {"AAAAA", std::nullopt},
      {"AAA", std::nullopt},
      {"AA A", std::nullopt},
      {"AAAA\n", std::nullopt},
      {"-_AA", std::nullopt},  // the URL-safe alphabet
      {"AA\x80" "A", std::nullopt},
      {"AAAA\xff===", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_decode(c.text), c.decoded) << c.text;
  }
  EXPECT_FALSE(base64_decode(std::string_view("AA\0A", 4)).has_value());

  // Every place of a long text is checked, not only the first groups.
  std::vector<uint8_t> big(300'000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + i / 256);
  std::string text = base64_encode(big);
  EXPECT_EQ(base64_decode(text), big);
  for (size_t at : {size_t{0}, size_t{1}, text.size() / 2 + 2, text.size() - 5, text.size() - 1}) {
    std::string broken = text;
    broken[at] = '.';
    EXPECT_FALSE(base64_decode(broken).has_value()) << at;
  }
}

// Long texts are decoded many characters at a time: every byte value outside the alphabet
// (padding too) is refused at every place of a block, and every length decodes exactly.
TEST(Base64Test, EveryByteAtEveryPlaceOfALongText) {
  std::vector<uint8_t> data(200);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
  for (size_t n = 0; n <= data.size(); ++n) {
    std::vector<uint8_t> part(data.begin(), data.begin() + static_cast<long>(n));
    ASSERT_EQ(base64_decode(base64_encode(part)), part) << n;
  }
  const std::string text = base64_encode(data);  // 268 characters: several whole blocks
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int c = 0; c < 256; ++c) {
    const bool in_alphabet = kAlphabet.find(static_cast<char>(c)) != std::string_view::npos;
    for (size_t at = 0; at < 70; ++at) {
      std::string changed = text;
      changed[at] = static_cast<char>(c);
      auto decoded = base64_decode(changed);
      ASSERT_EQ(decoded.has_value(), in_alphabet) << c << " at " << at;
      if (decoded) {
        // Only the three bytes of that group may differ.
        for (size_t i = 0; i < data.size(); ++i) {
          if (i / 3 != at / 4) {
            ASSERT_EQ((*decoded)[i], data[i]) << c << " at " << at;
          }
        }
        ASSERT_EQ(base64_encode(*decoded), changed);
      }
    }
  }
  // Decoding into a buffer that held a longer body reuses it and keeps nothing of the old bytes.
  std::vector<uint8_t> out(5000, 0xAA);
  ASSERT_TRUE(base64_decode_into(text, out));
  EXPECT_EQ(out, data);
  EXPECT_TRUE(base64_decode_into("", out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(base64_decode_into("AA=A", out));
}

}  // namespace
}  // namespace tesk::webapp
