/*
 * Runs the store against real files. The fixture makes a fresh directory under /tmp, points a
 * Store at a config and a state folder inside it, and removes it all afterwards. Loading is tested
 * by planting files with put(), saving by reading back bytes and permission bits with readFile()
 * and modeOf(). The common rule under test is that missing or damaged data loads as empty, and
 * that a failed save still leaves the running program with usable values. The folder lookup is
 * tested apart from the disk, with a lookup function in place of the process environment.
 */
#include "app/store.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/agent.h"
#include "app/times.h"
#include "base/log.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// A UTC instant, since sys_days counts in system time. Expected times below are written as offsets
// from it, so they don't depend on the machine's time zone.
const base::Time noon = base::Time(sys_days(2024y / March / 1) + 12h);

// A file that can't be opened reads as an empty string, so a comparison with expected text fails
// without a separate check.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// ASSERT_TRUE needs a function returning void, and it leaves this helper only: the calling test
// goes on after a failed write.
void writeFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
  ASSERT_TRUE(out.good()) << path;
}

// Keeps the permission, set-id and sticky bits and drops the file type. When stat fails, st is
// still zeroed, so the result is 0 and the caller's comparison fails too.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The umask belongs to the whole process, so it is fixed here and put back in TearDown. With
    // 022 a folder made with 0777 ends up as 0755, and the mode checks give the same result
    // whatever umask the tests were started with.
    oldMask = ::umask(022);
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/app_store_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    // Neither folder exists yet, nor does its parent: a test that saves also checks that the store
    // creates the whole path.
    folders = {.Config = root + "/config/BrenvoConnect", .State = root + "/state/BrenvoConnect"};
  }
  void TearDown() override {
    fs::remove_all(root);
    ::umask(oldMask);
  }

  // A settings or recents file with the given contents in a fresh folder.
  std::string put(std::string_view name, std::string_view content) {
    // Does nothing when the folder is there already, so a loop can call put() again and again. The
    // write truncates, so nothing of the previous case stays in the file.
    fs::create_directories(folders.Config);
    std::string path = folders.Config + "/" + std::string(name);
    writeFile(path, content);
    return path;
  }

  mode_t oldMask = 0;
  std::string root;
  UserFolders folders;
};

TEST(UserFoldersTest, FromTheEnvironment) {
  // One environment and the folders it should give. A name missing from env counts as unset, and
  // an empty string in want means that the folder is unknown.
  struct Case {
    std::map<std::string, std::string> env;
    UserFolders want;
  };
  // The two folders are worked out independently: with XDG_CONFIG_HOME alone the config folder is
  // known and the state folder is not. A trailing slash doesn't double, so "/st/" gives
  // "/st/BrenvoConnect", and a relative HOME counts for as little as a missing one.
  const Case cases[] = {
      {{{"HOME", "/home/al"}},
       {"/home/al/.config/BrenvoConnect", "/home/al/.local/state/BrenvoConnect"}},
      {{{"HOME", "/home/al/"}, {"XDG_CONFIG_HOME", "/cfg"}, {"XDG_STATE_HOME", "/st/"}},
       {"/cfg/BrenvoConnect", "/st/BrenvoConnect"}},
      // Relative XDG values are ignored.
      {{{"HOME", "/h"}, {"XDG_CONFIG_HOME", "cfg"}, {"XDG_STATE_HOME", ""}},
       {"/h/.config/BrenvoConnect", "/h/.local/state/BrenvoConnect"}},
      {{{"XDG_CONFIG_HOME", "/cfg"}}, {"/cfg/BrenvoConnect", ""}},
      {{{"HOME", "relative"}}, {"", ""}},
      {{}, {"", ""}},
  };
  for (const auto& c : cases) {
    // Follows getenv: null for an unset name, "" for one set to nothing. The pointer refers into
    // c.env, which outlives the call.
    auto got = FindUserFolders([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(got.Config, c.want.Config);
    EXPECT_EQ(got.State, c.want.State);
  }
}

TEST_F(StoreTest, SettingsRoundTripWithTheirModes) {
  Store store(folders);
  // There is no file yet, and loading gives empty settings instead of an error.
  EXPECT_EQ(store.LoadSettings().SessionID, "");
  ASSERT_TRUE(
      store.SaveSettings({.TechnicianName = "Wenna <IT> & \"co\"", .SessionID = "123456789"}));
  std::string path = folders.Config + "/settings.json";
  EXPECT_EQ(readFile(path),
            "{\n  \"technicianName\": \"Wenna \\u003cIT\\u003e \\u0026 \\\"co\\\"\",\n"
            "  \"sessionId\": \"123456789\"\n}");
  EXPECT_EQ(modeOf(path), 0600);
  EXPECT_EQ(modeOf(folders.Config), 0700);
  auto s = store.LoadSettings();
  EXPECT_EQ(s.TechnicianName, "Wenna <IT> & \"co\"");
  EXPECT_EQ(s.SessionID, "123456789");
  // Replacing leaves no temporary file behind.
  ASSERT_TRUE(store.SaveSettings({.TechnicianName = "B", .SessionID = "1"}));
  EXPECT_EQ(store.LoadSettings().TechnicianName, "B");
  // Counts the folder's entries: settings.json must be the only one.
  EXPECT_EQ(std::distance(fs::directory_iterator(folders.Config), fs::directory_iterator()), 1);
}

// Contents that cannot be read back as written, for either file.
std::vector<std::pair<std::string, std::string>> badContents() {
  // The two deep cases would exhaust the stack of a parser that recurses once per level without a
  // limit. The huge case is well-formed JSON of MaxStoredFileBytes + 2 bytes, so its size is what
  // sets it apart.
  return {
      {"not JSON", "{technicianName: Wenna"},
      {"empty", ""},
      {"trailing junk", "{} {}"},
      {"invalid UTF-8", "{\"technicianName\": \"\xff\"}"},
      {"deep nesting", std::string(200000, '[') + std::string(200000, ']')},
      {"deep objects",
       [] {
         // Builds {"a":{"a":...1}} with 50000 levels, because a parser may handle objects and
         // arrays in different functions.
         std::string s;
         for (int i = 0; i < 50000; ++i)
           s += "{\"a\":";
         return s + "1" + std::string(50000, '}');
       }()},
      {"huge", "[" + std::string(MaxStoredFileBytes, ' ') + "]"},
  };
}

TEST_F(StoreTest, UnreadableSettingsAreEmpty) {
  auto cases = badContents();
  // These parse as JSON but have the wrong shape. In the case with a numeric name the sessionId is
  // a proper string, yet both fields must come back empty: one bad field discards the whole file.
  cases.insert(cases.end(),
               {
                   {"a list", "[\"123456789\"]"},
                   {"a string", "\"123456789\""},
                   {"name of wrong type", R"({"technicianName": 7, "sessionId": "1"})"},
                   {"number of wrong type", R"({"sessionId": 123456789})"},
                   {"nested", R"({"sessionId": {"id": "123456789"}})"},
               });
  Store store(folders);
  for (const auto& [what, content] : cases) {
    put("settings.json", content);
    auto s = store.LoadSettings();
    EXPECT_EQ(s.TechnicianName, "") << what;
    EXPECT_EQ(s.SessionID, "") << what;
  }
}

TEST_F(StoreTest, UnreadableRecentsAreEmpty) {
  auto cases = badContents();
  // Well-formed JSON again, with a wrong type or an unreadable time somewhere. Such a file gives
  // no recents, in contrast to a string id that is merely not a number, which costs just its own
  // entry.
  cases.insert(
      cases.end(),
      {
          {"an object", R"({"id": "123456789"})"},
          {"id of wrong type", R"([{"id": 123456789, "lastUsed": "2024-03-01T12:00:00Z"}])"},
          {"entry of wrong type", R"([{"id": "123456789"}, 5])"},
          {"time of wrong type", R"([{"id": "123456789", "lastUsed": 1709294400}])"},
          {"not a time", R"([{"id": "123456789", "lastUsed": "yesterday"}])"},
      });
  Store store(folders);
  for (const auto& [what, content] : cases) {
    put("recent.json", content);
    EXPECT_TRUE(store.LoadRecents().empty()) << what;
  }
}

TEST_F(StoreTest, NonRegularFilesAreNotWaitedOn) {
  Store store(folders);
  fs::create_directories(folders.Config);
  // A FIFO would block a plain open until someone writes to it.
  ASSERT_EQ(::mkfifo((folders.Config + "/settings.json").c_str(), 0600), 0);
  // A directory takes another path than the FIFO: on Linux it can be opened for reading, and the
  // read is what fails.
  fs::create_directory(folders.Config + "/recent.json");
  EXPECT_EQ(store.LoadSettings().SessionID, "");
  EXPECT_TRUE(store.LoadRecents().empty());
}

TEST_F(StoreTest, SixRecentsLoadAsFour) {
  // Entry 1 becomes id 100000001 with lastUsed 2024-03-01T12:01:00.5+01:00, entry 6 the same with
  // a 6 in both places. The times rise through the list, so the two entries that get dropped are
  // the newest: the cut goes by position in the file, not by time.
  std::string six = "[";
  for (int i = 1; i <= 6; ++i)
    six += (i > 1 ? "," : "") + std::string(R"({"id": "10000000)") + std::to_string(i) +
           R"(", "pass": "ignored", "lastUsed": "2024-03-01T12:0)" + std::to_string(i) +
           ":00.5+01:00\"}";
  put("recent.json", six + "]");
  auto got = Store(folders).LoadRecents();
  ASSERT_EQ(got.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(got[i].ID, "10000000" + std::to_string(i + 1));
    EXPECT_EQ(got[i].Pass, "");  // never read back
    // For i = 0 the file says 12:01:00.5 at +01:00, which is 11:01:00.5 UTC: noon less an hour,
    // plus one minute and 500 ms.
    EXPECT_EQ(got[i].LastUsed, noon - 1h + minutes(i + 1) + 500ms);
  }
}

TEST_F(StoreTest, RecentsWithoutANumberAreSkipped) {
  // In order: eight digits, a newline inside the digits (the raw string leaves \n for the JSON
  // parser), nine letters, a good id, and null. The null is passed over and doesn't empty the
  // list.
  put("recent.json", R"([
    {"id": "12345678", "lastUsed": "2024-03-01T12:00:00Z"},
    {"id": "12345678\n9", "lastUsed": "2024-03-01T12:00:00Z"},
    {"id": "abcdefghi", "lastUsed": "2024-03-01T12:00:00Z"},
    {"id": "987654321", "lastUsed": "2024-03-01T12:00:00Z"},
    null
  ])");
  auto got = Store(folders).LoadRecents();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ID, "987654321");
}

TEST_F(StoreTest, RememberingMovesToTheFrontAndKeepsFour) {
  Store store(folders);
  std::vector<Recent> list;
  struct Step {
    std::string id;
    std::vector<std::string> want;
  };
  // The steps build on each other, each starting from the list the one before returned. The sixth
  // pushes out 222222222, which was last; the seventh lifts 333333333 from third place, so nothing
  // is dropped.
  const Step steps[] = {
      {"111111111", {"111111111"}},
      {"222222222", {"222222222", "111111111"}},
      {"111111111", {"111111111", "222222222"}},
      {"333333333", {"333333333", "111111111", "222222222"}},
      {"444444444", {"444444444", "333333333", "111111111", "222222222"}},
      {"555555555", {"555555555", "444444444", "333333333", "111111111"}},
      {"333333333", {"333333333", "555555555", "444444444", "111111111"}},
  };
  base::Time now = noon;
  for (const auto& step : steps) {
    // The odd step gives each entry its own time with a fraction of a second, 12:01:30.125 for the
    // first, so the comparison with the reloaded list also shows that milliseconds survive the
    // file.
    now += 90s + 125ms;
    list = store.RememberRecent(list, step.id, "", now);
    std::vector<std::string> ids;
    for (const auto& r : list)
      ids.push_back(r.ID);
    EXPECT_EQ(ids, step.want) << step.id;
    EXPECT_EQ(list.front().LastUsed, now);
    EXPECT_EQ(store.LoadRecents(), list) << step.id;
  }
  EXPECT_EQ(modeOf(folders.Config + "/recent.json"), 0600);
}

TEST_F(StoreTest, RecentsAreWrittenAtTheLocalOffsetWithoutThePassword) {
  const char* oldTZ = std::getenv("TZ");
  // Copied before setenv, which may invalidate what getenv returned. Later oldTZ is only tested
  // for null, to tell an unset TZ from an empty one.
  std::string saved = oldTZ ? oldTZ : "";
  // POSIX counts these offsets westward, so XST-2 is two hours east of UTC. Noon plus 120 ms is
  // therefore written as 14:00:00.12+02:00, without the trailing zero of the fraction.
  setenv("TZ", "XST-2", 1);
  tzset();
  Store store(folders);
  store.RememberRecent({}, "123456789", "secret", noon + 120ms);
  if (oldTZ) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_EQ(readFile(folders.Config + "/recent.json"),
            "[\n  {\n    \"id\": \"123456789\",\n    \"pass\": \"\",\n"
            "    \"lastUsed\": \"2024-03-01T14:00:00.12+02:00\"\n  }\n]");
}

TEST_F(StoreTest, AnUnwritableFolderRunsWithoutSaving) {
  // A file where the folder should be: nothing can be stored below it, even
  // for a user whom permissions do not stop.
  fs::create_directories(root + "/config");
  writeFile(folders.Config, "in the way");
  Store store(folders);
  EXPECT_FALSE(store.SettingsPath());
  EXPECT_FALSE(store.SaveSettings({.TechnicianName = "A", .SessionID = "123456789"}));
  EXPECT_EQ(store.LoadSettings().SessionID, "");
  // The list comes back updated although it could not be saved, so recents still work until the
  // program ends.
  auto list = store.RememberRecent({}, "123456789", "", noon);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, "123456789");
  EXPECT_TRUE(store.LoadRecents().empty());
  Settings fresh;
  // The generated number is returned for this run even though there is nowhere to keep it.
  EXPECT_EQ(SessionNumberForRun(store, fresh, "", [] { return std::string("987654321"); }),
            "987654321");
  EXPECT_EQ(readFile(folders.Config), "in the way");
}

TEST_F(StoreTest, UnknownFoldersStoreNothing) {
  // Both folder names are empty, as FindUserFolders returns them for an empty environment. The log
  // and audit paths must then be empty as well, and not file names hanging off the root directory.
  Store store(UserFolders{});
  EXPECT_FALSE(store.SaveSettings({.SessionID = "1"}));
  EXPECT_EQ(store.LoadSettings().SessionID, "");
  EXPECT_EQ(store.RememberRecent({}, "123456789", "", noon).size(), 1u);
  EXPECT_EQ(store.LogPath(), "");
  EXPECT_EQ(store.AuditPath(), "");
  EXPECT_FALSE(store.SetupLogging("1.0"));
}

TEST_F(StoreTest, SessionNumberIsMadeOnceAndKept) {
  Store store(folders);
  int made = 0;
  // A second call would return a different number, so an unwanted one shows in the value as well
  // as in the count.
  auto generate = [&] {
    ++made;
    return std::string(made == 1 ? "100200300" : "999999999");
  };
  struct Run {
    std::string flagID;
    std::string wantForRun;
    int wantMade;
  };
  const Run runs[] = {
      {"", "100200300", 1},           // first run: made and saved
      {"", "100200300", 1},           // later runs reuse it
      {"555666777", "555666777", 1},  // -id holds for one run only
      {"", "100200300", 1},
  };
  for (const auto& run : runs) {
    // Loading afresh stands for a new start of the program: nothing but the file carries over from
    // the previous round.
    Settings s = store.LoadSettings();
    EXPECT_EQ(SessionNumberForRun(store, s, run.flagID, generate), run.wantForRun);
    EXPECT_EQ(made, run.wantMade);
    EXPECT_EQ(store.LoadSettings().SessionID, "100200300");
    EXPECT_EQ(store.LoadSettings().TechnicianName, "");
  }
  // A run with -id keeps the saved number when the name is saved later.
  Settings s = store.LoadSettings();
  // The flag's number is returned but not put into s, which is why saving s afterwards writes
  // 100200300 and not 555666777.
  SessionNumberForRun(store, s, "555666777", generate);
  s.TechnicianName = "Wenna";
  ASSERT_TRUE(store.SaveSettings(s));
  EXPECT_EQ(store.LoadSettings().SessionID, "100200300");
}

// The registration key is made once, kept across runs and saved with the
// owner-only mode; saving the name later keeps it.
TEST_F(StoreTest, RegistrationKeyIsMadeOnceAndKept) {
  Store store(folders);
  int made = 0;
  auto generate = [&] {
    ++made;
    return agent::NewRegistrationKey();
  };
  Settings first = store.LoadSettings();
  const std::string key = RegistrationKeyForRun(store, first, generate);
  // MatchesRegex has to match the whole string, so this fixes the length as well as the alphabet.
  EXPECT_THAT(key, ::testing::MatchesRegex("[A-Za-z0-9_-]{43}"));
  EXPECT_EQ(made, 1);
  const std::string path = folders.Config + "/settings.json";
  EXPECT_EQ(modeOf(path), 0600);
  for (int run = 0; run < 2; run++) {
    Settings s = store.LoadSettings();
    EXPECT_EQ(RegistrationKeyForRun(store, s, generate), key);
    EXPECT_EQ(made, 1);
  }
  Settings s = store.LoadSettings();
  s.TechnicianName = "Wenna";
  ASSERT_TRUE(store.SaveSettings(s));
  EXPECT_EQ(store.LoadSettings().RegistrationKey, key);
  EXPECT_EQ(modeOf(path), 0600);
  // Each machine gets its own.
  EXPECT_NE(agent::NewRegistrationKey(), key);
  // A source that fails leaves none, and nothing is saved for it.
  fs::remove(path);
  Settings none;
  EXPECT_EQ(RegistrationKeyForRun(store, none, [] { return std::string(); }), "");
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(StoreTest, LoggingGoesToTheStateFolderWithItsBanner) {
  Store store(folders);
  EXPECT_EQ(store.AuditPath(), folders.State + "/audit.jsonl");
  ASSERT_TRUE(store.SetupLogging("9.8.7"));
  base::Log("app: after the banner");
  // Read while logging is still on, so a line has to be in the file by the time base::Log returns.
  std::string log = readFile(store.LogPath());
  EXPECT_EQ(modeOf(folders.State), 0755);
  EXPECT_EQ(modeOf(store.LogPath()), 0600);
  auto first = log.find("-- BrenvoConnect 9.8.7 starting --\n");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(first, 20u) << log;  // "YYYY/MM/DD HH:MM:SS "
  EXPECT_NE(log.find("app: after the banner\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace app
