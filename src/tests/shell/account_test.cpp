// The product account: sign-in rules, the profile on disk, status, sign-out and the Google
// cloud connection.
#include <gtest/gtest.h>

#include "shell/account.hpp"
#include "tests/support/shell_sandbox.hpp"

namespace tesk::app {
namespace {

using testing::call_command;
using testing::json_args;
using testing::slurp;
using testing::spit;

// Signs in, asks for status and signs out against a sandboxed data folder, with the lookup of
// Google Drive accounts replaced by a list that the test fills. Tests call account_signin and
// account_status_json directly or go through the command table, then compare both the JSON answer
// and the files left on disk. The hook reads the list at the moment of the call, so drives must be
// added before the sign-in or status call that should see them.
json::Value parse(std::string_view text) {
  auto v = json::parse(text, 64);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

class Account : public ::testing::Test {
 protected:
  testing::ShellSandbox box;
  // The hooks are shared by the whole process. This copy is put back in the destructor, because
  // the hook set in SetUp captures this fixture and would dangle once the test is over.
  AccountCloudHooks saved = account_cloud_hooks();
  json::Array detected;
  ~Account() override { account_cloud_hooks() = saved; }
  void SetUp() override {
    // Returns a copy of the list on each call, so drives pushed after SetUp are still seen. An
    // empty list stands for a machine without Google Drive.
    account_cloud_hooks().detect = [this](std::string_view provider) {
      EXPECT_EQ(provider, "google");
      return detected;
    };
  }
  // Builds a record as detection would report it. It only composes path strings under the sandbox
  // home and creates no folder; for a@b the root ends in GoogleDrive-a@b and teskFolder adds
  // /Tesk.
  json::Value drive(const std::string& email, const std::string& label) {
    auto root = (box.home / "Library/CloudStorage" / ("GoogleDrive-" + email)).string();
    json::Object o;
    o.set("provider", json::Value("google"));
    o.set("label", json::Value(label));
    o.set("email", json::Value(email));
    o.set("rootFolder", json::Value(root));
    o.set("teskFolder", json::Value(root + "/Tesk"));
    o.set("itemCount", json::Value(3));
    o.set("isArchived", json::Value(false));
    return json::Value(std::move(o));
  }
  std::string profile_text() { return slurp(box.data_dir() / "account-profile.json"); }
  std::filesystem::path connections() { return box.data_dir() / "cloud-connections.json"; }
};

TEST_F(Account, SigninRulesAndTheProfileOnDisk) {
  struct Case {
    const char* provider;
    std::optional<std::string> email, name;
    const char* stored;  // nullptr: rejected
  };
  // The first row shows most rules at once: "Apple" is not the exact provider name and falls back
  // to google, the no-break space and newline are trimmed, the subject is lower-cased while the
  // e-mail keeps its case, and a missing name becomes the part before the @. A blank name is
  // treated like a missing one.
  const Case cases[] = {
      {"Apple", " \u00a0Ann.Lee@Example.COM\n", std::nullopt,
       R"({"provider":"google","subject":"google:ann.lee@example.com","email":"Ann.Lee@Example.COM","name":"Ann.Lee"})"},
      {"apple", "x@y.z", "   ", R"({"provider":"apple","subject":"apple:x@y.z","email":"x@y.z","name":"x"})"},
      {"email", "\u00c9MILE@Ex.fr", " \u00c9mile Z ",
       R"({"provider":"email","subject":"email:émile@ex.fr","email":"ÉMILE@Ex.fr","name":"Émile Z"})"},
      // Full case mapping: capital I with dot above becomes i and a combining dot.
      {"email", "\u0130z@x", "", "{\"provider\":\"email\",\"subject\":\"email:i\u0307z@x\",\"email\":\"\u0130z@x\",\"name\":\"\u0130z\"}"},
      {"", "@host", std::nullopt, R"({"provider":"google","subject":"google:@host","email":"@host","name":""})"},
      {"apple", "", "A", nullptr},
      {"email", std::nullopt, std::nullopt, nullptr},
      {"email", "no-at-sign", "A", nullptr},
      {"google", "  ", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    // Known old content lets a rejected sign-in prove that it left the file alone, and an accepted
    // one that it replaced it.
    spit(box.data_dir() / "account-profile.json", "before");
    auto answer = account_signin(SigninInput{c.provider, c.email, c.name});
    if (!c.stored) {
      ASSERT_FALSE(answer.has_value()) << c.provider;
      EXPECT_EQ(answer.error(), "Please enter a valid email address.");
      EXPECT_EQ(profile_text(), "before");
      continue;
    }
    ASSERT_TRUE(answer.has_value()) << c.provider << " " << c.email.value_or("-");
    // Compared as text, so member order and the absence of spaces count, in the file and in the
    // answer's profile alike.
    EXPECT_EQ(profile_text(), c.stored);
    json::Value a = parse(*answer);
    EXPECT_EQ(*a.get("ok"), json::Value(true));
    EXPECT_EQ(json::write_compact(*a.get("status")->get("profile")), c.stored);
    EXPECT_EQ(a.as_object().entries().front().first, "ok");
    EXPECT_FALSE(std::filesystem::exists(connections())) << "no Google Drive found, nothing connected";
  }
}

TEST_F(Account, StatusShapeAndDamagedProfiles) {
  // Nothing is stored or detected yet, so the profile is null and google is unavailable, while
  // e-mail sign-in needs no detection.
  EXPECT_EQ(account_status_json(),
            R"({"profile":null,"providers":{"google":{"available":false},"apple":{"available":false},)"
            R"("email":{"available":true}},"detectedAccounts":[],"persistent":true,"renewable":true,"needsReconnect":false})");
  // Broken JSON, a non-object, a missing or non-string e-mail and an empty file must each read as
  // signed out instead of failing the status call.
  for (const char* damaged : {"{", "[]", R"({"name":"x"})", R"({"email":5})", "", "\"a@b\""}) {
    spit(box.data_dir() / "account-profile.json", damaged);
    EXPECT_EQ(*parse(account_status_json()).get("profile"), json::Value()) << damaged;
  }
  // A string e-mail is enough for a profile to count. Members the program does not know are passed
  // through unchanged.
  spit(box.data_dir() / "account-profile.json", R"({"email":"a@b","extra":[1]})");
  detected.push_back(drive("a@b", "A"));
  json::Value status = parse(account_status_json());
  EXPECT_EQ(json::write_compact(*status.get("profile")), R"({"email":"a@b","extra":[1]})");
  EXPECT_EQ(*status.get("providers")->get("google")->get("available"), json::Value(true));
  EXPECT_EQ(*status.get("detectedAccounts"), json::Value(detected));
}

TEST_F(Account, GoogleSigninConnectsTheMatchingDriveAndKeepsOtherConnections) {
  // The google entry sits in the middle and has an old member, so the test can tell replacement in
  // place from appending or merging: the order must stay dropbox, google, z and "old" must be
  // gone.
  spit(connections(), R"({"dropbox":{"connected":true},"google":{"old":1},"z":2})");
  detected.push_back(drive("first@gmail.com", "First"));
  detected.push_back(drive("Second@Gmail.com", "Second"));
  const uint64_t before = now_unix_ms();
  ASSERT_TRUE(account_signin(SigninInput{"google", "second@gmail.COM", std::nullopt}));
  json::Value all = parse(slurp(connections()));
  const auto& entries = all.as_object().entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].first, "dropbox");
  EXPECT_EQ(entries[1].first, "google");
  EXPECT_EQ(entries[2].first, "z");
  const json::Value& g = entries[1].second;
  std::string root = detected.at(1).get("rootFolder")->as_string();
  ASSERT_TRUE(g.get("connectedAt") && g.get("connectedAt")->is_uint());
  // The time cannot be predicted, so it is checked against the lower bound taken before the call
  // and then spliced into the expected text.
  uint64_t at = g.get("connectedAt")->as_uint();
  EXPECT_GE(at, before);
  EXPECT_EQ(json::write_compact(g), R"({"connected":true,"rootFolder":")" + root + R"(","folder":")" + root +
                                        R"(/Tesk","email":"Second@Gmail.com","label":"Second","connectedAt":)" +
                                        std::to_string(at) + "}");
  // drive() made only strings, so the folder must have been created while connecting.
  EXPECT_TRUE(std::filesystem::is_directory(root + "/Tesk"));

  // An empty e-mail takes the first detected account's; an Apple sign-in connects nothing.
  std::filesystem::remove(connections());
  ASSERT_TRUE(account_signin(SigninInput{"google", std::nullopt, std::nullopt}));
  EXPECT_EQ(*parse(profile_text()).get("email"), json::Value("first@gmail.com"));
  EXPECT_EQ(*parse(slurp(connections())).get("google")->get("label"), json::Value("First"));
  std::filesystem::remove(connections());
  ASSERT_TRUE(account_signin(SigninInput{"apple", "first@gmail.com", std::nullopt}));
  EXPECT_FALSE(std::filesystem::exists(connections()));
}

TEST_F(Account, CommandsAnswerTextsAndSignoutKeepsTheConnection) {
  detected.push_back(drive("a@b.c", "A"));
  // A null name behaves like an absent one and gives "a". The command answers with a JSON string
  // that itself contains JSON text, hence the second parse below.
  auto in = call_command("tesk_account_signin", json_args(R"({"provider":"google","email":"a@b.c","name":null})"));
  ASSERT_EQ(in.kind, webapp::Reply::Kind::Json);
  ASSERT_TRUE(in.value.is_string());
  EXPECT_EQ(*parse(in.value.as_string()).get("status")->get("profile")->get("name"), json::Value("a"));
  auto bad = call_command("tesk_account_signin", json_args(R"({"provider":"email","email":"nope"})"));
  EXPECT_EQ(bad.kind, webapp::Reply::Kind::Reject);
  EXPECT_EQ(bad.value, json::Value("Please enter a valid email address."));
  // Leaving the provider out is rejected, unlike an empty provider, which the table above accepts
  // as google.
  auto missing = call_command("tesk_account_signin", json_args(R"({"email":"a@b"})"));
  EXPECT_EQ(missing.kind, webapp::Reply::Kind::Reject);

  auto out1 = call_command("tesk_account_signout", json_args("{}"));
  // The second sign-out finds no profile file and must still succeed with the same answer, which
  // is also the status text.
  auto out2 = call_command("tesk_account_signout", json_args("{}"));
  EXPECT_EQ(out1.value, out2.value);
  EXPECT_EQ(out1.value, call_command("tesk_account_status", json_args("{}")).value);
  EXPECT_EQ(*parse(out1.value.as_string()).get("profile"), json::Value());
  EXPECT_FALSE(std::filesystem::exists(box.data_dir() / "account-profile.json"));
  EXPECT_TRUE(std::filesystem::exists(connections()));
}

}  // namespace
}  // namespace tesk::app
