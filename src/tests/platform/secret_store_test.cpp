// Sealing secrets: round trips, the label bound in, tampering and foreign text refused, and
// the key file private to its owner.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/secret_store.hpp"
#include "shell/app_data.hpp"

namespace tesk::platform {
namespace {

namespace fs = std::filesystem;

class SecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");  // the key file, never the desktop's keyring
    dir_ = fs::temp_directory_path() / ("tesk-secret-" + app::unique_id());
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(SecretStoreTest, RoundTripsAndRefusals) {
  SecretBox box(dir_ / "keys" / "k.key");
  for (std::string plain : {std::string(), std::string("token"), std::string(5000, 'x'), std::string("a\0b", 3)}) {
    auto sealed = box.seal(plain, "accessToken");
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_TRUE(is_sealed(*sealed));
    EXPECT_EQ(sealed->find(plain.empty() ? "\x01" : plain), std::string::npos);
    EXPECT_EQ(box.open(*sealed, "accessToken").value(), plain);
    EXPECT_FALSE(box.open(*sealed, "refreshToken")) << "moved to another field";
  }
  auto a = box.seal("same", "f").value(), b = box.seal("same", "f").value();
  EXPECT_NE(a, b) << "a fresh nonce each time";
  std::string tampered = a;
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(box.open(tampered, "f"));
  for (const char* foreign : {"plain", "tsb1:", "tsb1:!!!", "tsb1:AAAA"}) EXPECT_FALSE(box.open(foreign, "f")) << foreign;
}

TEST_F(SecretStoreTest, KeyFileIsPrivateAndReused) {
  fs::path key = dir_ / "keys" / "k.key";
  std::string sealed = SecretBox(key).seal("v", "f").value();
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, static_cast<off_t>(kSecretKeyBytes));
  ASSERT_EQ(::stat(key.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(SecretBox(key).open(sealed, "f").value(), "v");
  // Another key file is another key.
  EXPECT_FALSE(SecretBox(dir_ / "other.key").open(sealed, "f"));
}

}  // namespace
}  // namespace tesk::platform
