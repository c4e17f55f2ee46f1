/*
 * Runs the start-up code against a real Store whose folders lie under a new temporary directory,
 * so a test begins with nothing saved and can read back from disk what Prepare wrote. The
 * generators return fixed numbers: one that must turn up when nothing is saved, and one that must
 * not when a number is. The password masking needs no store and is checked on plain argument
 * arrays.
 */
#include "app/startup.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace app {
namespace {

namespace fs = std::filesystem;

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/app_startup_test.XXXXXX";
    // mkdtemp writes the final name into tmpl, which is why it is an array and not a pointer to a
    // literal. A fatal failure here makes the test framework skip the test body, so no test runs
    // with a null store.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    store = std::make_unique<Store>(
        UserFolders{.Config = root + "/config/BrenvoConnect", .State = root + "/state/B"});
  }
  void TearDown() override { fs::remove_all(root); }

  std::string root;
  std::unique_ptr<Store> store;
  const fileops::Location upload{.Path = "/home/al/Downloads/BrenvoConnect",
                                 .Label = "al/Downloads/BrenvoConnect"};
};

TEST_F(StartupTest, ConfigurationsOfTheWindowAndTheAgent) {
  // No registration key is saved here, so the first Prepare below makes one and writes the
  // settings again; the name and number must survive that.
  ASSERT_TRUE(store->SaveSettings({.TechnicianName = "Wenna", .SessionID = "100200300"}));
  store->RememberRecent({}, "111222333", "", base::Time{});
  struct Case {
    Options opts;
    std::string wantRunID;
  };
  const Case cases[] = {
      {{.Server = "wss://s.example/ws", .FPS = 15}, "100200300"},
      {{.Server = "ws://127.0.0.1:8443/ws", .ID = "555666777", .Password = "pw", .FPS = 0},
       "555666777"},
  };
  for (const auto& c : cases) {
    // 999999999 would show up in the checks if a saved number were passed over.
    Prepared p = Prepare(c.opts, *store, upload, [] { return std::string("999999999"); });
    EXPECT_EQ(p.SessionID, c.wantRunID);
    EXPECT_EQ(p.Main.SessionID, "100200300");  // written back with the name, whatever -id says
    EXPECT_EQ(p.Main.ServerURL, c.opts.Server);
    EXPECT_EQ(p.Main.TechName, "Wenna");
    EXPECT_EQ(p.Main.UploadPath, upload.Path);
    EXPECT_EQ(p.Main.UploadLabel, upload.Label);
    ASSERT_EQ(p.Main.Recents.size(), 1u);
    EXPECT_EQ(p.Agent.ServerURL, c.opts.Server);
    EXPECT_EQ(p.Agent.SessionID, c.wantRunID);
    EXPECT_EQ(p.Agent.Password, c.opts.Password);
    EXPECT_EQ(p.Agent.FPS, c.opts.FPS);  // 0 and below: the agent's 15
    EXPECT_TRUE(p.Agent.ShowCursor);
    EXPECT_TRUE(p.Agent.RequireConsent);
    EXPECT_EQ(p.Agent.AuditPath, root + "/state/B/audit.jsonl");
    // Prepare does not set these three; zero leaves the choice to the agent.
    EXPECT_EQ(p.Agent.Quality, 0);
    EXPECT_EQ(p.Agent.TileSize, 0);
    EXPECT_EQ(p.Agent.ConsentTimeout, base::Duration{0});
  }
  // The second case ran with an -id, which must not have reached the file.
  EXPECT_EQ(store->LoadSettings().SessionID, "100200300");
}

TEST_F(StartupTest, FirstRunMakesAndSavesANumber) {
  Prepared p = Prepare({.Server = "ws://x/ws"}, *store, upload, [] { return "482913706"; });
  EXPECT_EQ(p.SessionID, "482913706");
  EXPECT_EQ(p.Main.SessionID, "482913706");
  auto saved = store->LoadSettings();
  EXPECT_EQ(saved.SessionID, "482913706");
  EXPECT_EQ(saved.TechnicianName, "");
  EXPECT_TRUE(p.Main.Recents.empty());
}

// The key reaches the agent's configuration and the window's (which writes
// it back with the name), and the next start finds the same one.
TEST_F(StartupTest, TheRegistrationKeyIsMadeOnceAndPassedOn) {
  Prepared first = Prepare({.Server = "ws://x/ws"}, *store, upload, [] { return "482913706"; });
  EXPECT_THAT(first.Agent.RegistrationKey, ::testing::MatchesRegex("[A-Za-z0-9_-]{43}"));
  EXPECT_EQ(first.Main.RegistrationKey, first.Agent.RegistrationKey);
  EXPECT_EQ(store->LoadSettings().RegistrationKey, first.Agent.RegistrationKey);
  // Both an -id and a different generator are given, and neither may replace the number saved by
  // the first start.
  Prepared second = Prepare({.Server = "ws://x/ws", .ID = "555666777"}, *store, upload,
                            [] { return "999999999"; });
  EXPECT_EQ(second.Agent.RegistrationKey, first.Agent.RegistrationKey);
  EXPECT_EQ(store->LoadSettings().SessionID, "482913706");
}

TEST(HideSecretArgumentsTest, BlanksOnlyThePassword) {
  struct Case {
    std::vector<std::string> args, want;
  };
  const Case cases[] = {
      {{"-password", "s3cret", "-id", "1"}, {"-password", "******", "-id", "1"}},
      {{"--password=s3cret"}, {"--password=******"}},
      {{"-password="}, {"-password="}},
      {{"-server", "password", "x"}, {"-server", "password", "x"}},
      {{"-passwordx=1", "-id=password"}, {"-passwordx=1", "-id=password"}},
      {{"--", "-password", "kept"}, {"--", "-password", "kept"}},
      {{"-password"}, {"-password"}},
  };
  for (const auto& c : cases) {
    // The arguments are overwritten in place, so the function gets a copy. The copy is complete
    // before the pointers are taken, since growing it later could move the strings.
    std::vector<std::string> store = c.args;
    // Index 0 points to a literal, which must not be written to; the function starts at 1.
    std::vector<char*> argv{const_cast<char*>("brenvo")};
    for (auto& a : store)
      argv.push_back(a.data());
    HideSecretArguments(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(store, c.want) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace app
