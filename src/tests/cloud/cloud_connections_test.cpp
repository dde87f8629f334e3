// Synced-folder detection in a temporary home with fake provider trees, and the connection
// file's rules: resolution, self-healing, connect and disconnect answers, concurrent writers.
#include "cloud/cloud_connections.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "shell/account.hpp"
#include "shell/app_data.hpp"
#include "tests/support/cloud_fixture.hpp"

namespace tesk::cloud {
namespace {

using testing::read_text;
using testing::write_text;
namespace fs = std::filesystem;

using Cloud = testing::CloudTest;

TEST_F(Cloud, GoogleSignInFindsTheDriveFolderAndConnects) {
  client("GoogleDrive-a@b.com", 1, "My Drive");
  // This goes through the hooks that the account code uses, not straight to the detection
  // function, so the wiring between the two is tested as well.
  json::Array found = app::account_cloud_hooks().detect("google");
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(*found.items().front().get("email"), json::Value("a@b.com"));
  auto answer = app::account_signin(app::SigninInput{"google", std::string("a@b.com"), std::string("A")});
  ASSERT_TRUE(answer.has_value());
  // The test makes no connect call of its own. The sign-in with the detected address has to write
  // the entry.
  EXPECT_NE(connections().find("\"google\""), std::string::npos) << connections();
}

TEST_F(Cloud, DetectionRules) {
  EXPECT_EQ(json::write_compact(cloud_accounts_to_json(detect_cloud_accounts("google"))), "[]");
  // The item counts are chosen to show the order. The live account has 2 items and the archived
  // one 5, yet the live one must come first, so being archived weighs more than the count.
  std::string live = client("GoogleDrive-a@b.com", 2, "My Drive");
  std::string archived = client("GoogleDrive-old@b.com (archived)", 5);
  client("Dropbox", 1);
  client("Dropbox-Team X", 3);
  // This folder name is matched in spite of its case. It gets the label "Dropbox" like the exact
  // name, but its e-mail is filled from that label, while the exact name leaves the e-mail empty.
  client("DROPBOX", 0);
  client("OneDrive-Personal", 1);
  // This folder and the shared-libraries one next to it begin like an account folder but are not
  // accounts, so OneDrive ends up with one.
  client("OneDriveCloudTemp", 1);
  client("OneDrive-SharedLibraries-X", 1);
  client("Box-Box", 1, "Box");
  fs::create_directories(home_ / "Box");

  auto google = detect_cloud_accounts("google");
  ASSERT_EQ(google.size(), 2u);
  EXPECT_EQ(google[0].label, "a@b.com");
  EXPECT_EQ(google[0].email, "a@b.com");
  EXPECT_EQ(google[0].root_folder, live);
  EXPECT_EQ(google[0].tesk_folder, live + "/Tesk");
  EXPECT_EQ(google[1].label, "old@b.com (archived)");
  // The e-mail drops the " (archived)" ending that the label keeps.
  EXPECT_EQ(google[1].email, "old@b.com");
  EXPECT_TRUE(google[1].is_archived);

  auto dropbox = detect_cloud_accounts("dropbox");
  ASSERT_EQ(dropbox.size(), 3u);
  EXPECT_EQ(dropbox[0].label, "Team X");  // most items first
  EXPECT_EQ(dropbox[0].email, "Team X");
  EXPECT_EQ(dropbox[1].label, "Dropbox");
  EXPECT_EQ(dropbox[1].email, "");
  EXPECT_EQ(dropbox[2].label, "Dropbox");
  EXPECT_EQ(dropbox[2].email, "Dropbox");

  auto onedrive = detect_cloud_accounts("onedrive");
  ASSERT_EQ(onedrive.size(), 1u);
  EXPECT_EQ(onedrive[0].label, "Personal");

  auto box = detect_cloud_accounts("box");
  ASSERT_EQ(box.size(), 2u) << "the plain folder is a second account";
  // For the synced client the root is the inner "Box" folder and not the client folder around it.
  EXPECT_EQ(box[0].root_folder, (home_ / "Library" / "CloudStorage" / "Box-Box" / "Box").string());
  EXPECT_EQ(box[1].root_folder, (home_ / "Box").string());
  EXPECT_EQ(box[1].label, "Box");

  // The profile's e-mail sorts its account first, archived and all.
  write_text(app::account_profile_path(), "{\"email\":\"OLD@b.com\"}");
  // The address is compared without regard to case, and a match beats both the
  // live-before-archived rule and the item count.
  EXPECT_EQ(detect_cloud_accounts("google").at(0).email, "old@b.com");

  EXPECT_TRUE(check_cloud_provider("dropbox"));
  // Provider ids are matched exactly, unlike folder names: a capital letter, a longer form and
  // empty text are all refused.
  for (const char* bad : {"Google", "googledrive", ""}) EXPECT_EQ(check_cloud_provider(bad).error(), kUnknownProvider);
  // Comparing the whole text fixes the key order. The paths go through the JSON writer so that a
  // character that needs escaping is written the same way on both sides.
  EXPECT_EQ(json::write_compact(cloud_accounts_to_json({onedrive[0]})),
            "[{\"provider\":\"onedrive\",\"label\":\"Personal\",\"email\":\"Personal\",\"rootFolder\":" +
                json::write_compact(json::Value(onedrive[0].root_folder)) + ",\"teskFolder\":" +
                json::write_compact(json::Value(onedrive[0].tesk_folder)) + ",\"itemCount\":1,\"isArchived\":false}]");
}

TEST_F(Cloud, StatusConnectDisconnect) {
  // Nothing detected, nothing stored.
  auto none = json::parse(cloud_status_json("dropbox"), 64).value();
  EXPECT_FALSE(none.get("connected")->as_bool());
  // Asking for the status must not leave an entry behind when there is nothing to connect.
  EXPECT_EQ(connections(), "");
  // Without a chosen folder the connect uses a detected account. Having none is not an error
  // result: the answer is a value with "ok" false and a text for the user.
  auto failed = cloud_connect("dropbox", std::nullopt);
  ASSERT_TRUE(failed);
  EXPECT_EQ(json::write_compact(*failed),
            "{\"ok\":false,\"error\":\"No Dropbox folder was selected. Choose your synced Dropbox folder or open "
            "Dropbox in your browser.\"}");

  std::string root = client("Dropbox-Team", 1);
  // A chosen folder has to equal a detected root as text. The extra slash at the end is enough to
  // have it refused, and the caller is sent to the folder picker.
  EXPECT_EQ(cloud_connect("dropbox", root + "/").error(), kUseFolderPicker);
  auto ok = cloud_connect("dropbox", root);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->get("ok")->as_bool());
  const json::Value* status = ok->get("status");
  EXPECT_TRUE(status->get("connected")->as_bool());
  EXPECT_EQ(status->get("name")->as_string(), "Dropbox");
  EXPECT_EQ(status->get("folder")->as_string(), root + "/Tesk");
  // Connecting also creates the "Tesk" folder inside the root.
  EXPECT_TRUE(fs::is_directory(root + "/Tesk"));
  auto stored = json::parse(connections(), 64).value();
  EXPECT_EQ(stored.get("dropbox")->get("rootFolder")->as_string(), root);

  // Status of a matching entry writes nothing.
  std::string before = connections();
  (void)cloud_status_json("dropbox");
  // The whole text is compared, so even a rewrite that changed nothing but a time stamp would
  // show.
  EXPECT_EQ(connections(), before);

  auto after = json::parse(cloud_disconnect("dropbox"), 64).value();
  EXPECT_FALSE(after.get("connected")->as_bool());
  // Disconnecting takes out the entry and leaves the synced folder alone, so the account is still
  // detected and can be connected again. The file stays, as an empty object.
  EXPECT_EQ(after.get("accounts")->as_array().size(), 1u);
  EXPECT_EQ(connections(), "{}");
}

TEST_F(Cloud, ResolutionRules) {
  std::string live = client("GoogleDrive-a@b.com", 2, "My Drive");
  // Each call replaces the whole file. The "other" key belongs to no provider, so the check in the
  // loop can tell whether a rewrite keeps keys it does not know.
  auto set_entry = [&](const std::string& entry) {
    fs::create_directories(fs::path(cloud_connections_path()).parent_path());
    write_text(cloud_connections_path(), "{\"google\":" + entry + ",\"other\":1}");
  };
  struct Case {
    const char* name;
    std::string entry;
    std::optional<std::string> root;  // none: not connected
    bool rewritten;
  };
  fs::create_directories(dir_ / "elsewhere" / "Tesk");
  std::string elsewhere = (dir_ / "elsewhere").string();
  // The flag must be the boolean true; the text "true" counts as not connected. A root that is
  // gone or absent is replaced by the detected account and saved. The old form names the "Tesk"
  // folder, so its parent is the root, and that entry is read without being rewritten.
  const std::vector<Case> cases = {
      {"connected false", "{\"connected\":false,\"rootFolder\":\"" + live + "\"}", std::nullopt, false},
      {"connected as text", "{\"connected\":\"true\",\"rootFolder\":\"" + live + "\"}", std::nullopt, false},
      {"deleted root", "{\"connected\":true,\"rootFolder\":\"/gone/away\"}", live, true},
      {"old folder form", "{\"connected\":true,\"folder\":\"" + elsewhere + "/Tesk\"}", elsewhere, false},
      {"empty root", "{\"connected\":true}", live, true},
      {"matching", "{\"connected\":true,\"rootFolder\":\"" + live + "\"}", live, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_entry(c.entry);
    // The copy is taken after the entry is set, so any difference seen below comes from the
    // resolve call alone.
    std::string before = connections();
    auto r = resolve_cloud_connection("google");
    // A case without a root must give no connection. Because this is an ASSERT, the expected root
    // is read only when there is one.
    ASSERT_EQ(r.has_value(), c.root.has_value());
    if (r) {
      EXPECT_EQ(r->root_folder, *c.root);
    }
    EXPECT_EQ(connections() != before, c.rewritten);
    EXPECT_NE(connections().find("\"other\":1"), std::string::npos) << "other keys are kept";
  }
  // An entry on a folder no account has: built from the entry.
  set_entry("{\"connected\":true,\"rootFolder\":\"" + elsewhere + "\",\"label\":\"Mine\"}");
  auto built = resolve_cloud_connection("google");
  ASSERT_TRUE(built);
  // The entry has a label but no e-mail, so the label serves as both.
  EXPECT_EQ(built->label, "Mine");
  EXPECT_EQ(built->email, "Mine");
  EXPECT_EQ(built->item_count, 0u);
}

// An archived account that the profile's e-mail sorts first is adopted once; later calls do
// not rewrite the file for a new time stamp alone.
TEST_F(Cloud, ReadoptionWritesOnce) {
  client("GoogleDrive-live@b.com", 3, "My Drive");
  client("GoogleDrive-me@b.com (archived)", 1);
  write_text(app::account_profile_path(), "{\"email\":\"me@b.com\"}");
  std::string archived_root = (home_ / "Library" / "CloudStorage" / "GoogleDrive-me@b.com (archived)").string();
  fs::create_directories(fs::path(cloud_connections_path()).parent_path());
  // The entry has no "connectedAt", so the first resolve has something to add and must write the
  // file once.
  write_text(cloud_connections_path(), "{\"google\":{\"connected\":true,\"rootFolder\":" +
                                           json::write_compact(json::Value(archived_root)) + "}}");
  auto first = resolve_cloud_connection("google");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->root_folder, archived_root);
  std::string once = connections();
  EXPECT_NE(once.find("connectedAt"), std::string::npos);
  // The pause lets the clock move on, so that a second write would carry another time stamp and
  // the comparison below would catch it.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  // This call finds the same account again and has nothing but the time to change, which is no
  // reason to write.
  ASSERT_TRUE(resolve_cloud_connection("google"));
  EXPECT_EQ(connections(), once);
}

TEST_F(Cloud, ConcurrentConnectsLoseNoEntry) {
  for (const char* name : {"GoogleDrive-a@b.com", "Dropbox", "OneDrive", "Box"}) client(name, 1);
  std::vector<std::thread> threads;
  const char* providers[] = {"google", "dropbox", "onedrive", "box"};
  // The remainder by 4 picks the provider and the remainder by 8 the action: threads 0 to 3
  // connect the four providers, 4 to 7 disconnect them, and so on. Over 64 threads each provider
  // gets 8 connects and 8 disconnects, all on one file.
  for (int i = 0; i < 64; ++i) {
    // The index is captured by value, since the loop goes on changing its own variable while the
    // threads run.
    threads.emplace_back([&, i] {
      const char* p = providers[i % 4];
      if (i % 8 < 4) (void)cloud_connect(p, std::nullopt);
      else (void)cloud_disconnect(p);
    });
  }
  for (auto& t : threads) t.join();
  // Which racing call came last is open, so each provider is connected once more in turn. All four
  // entries must then be present, which also needs the file to be readable JSON after the race.
  for (const char* p : providers) ASSERT_TRUE(cloud_connect(p, std::nullopt));
  auto stored = json::parse(connections(), 64).value();
  for (const char* p : providers) EXPECT_TRUE(stored.get(p)) << p;
}

}  // namespace
}  // namespace tesk::cloud
