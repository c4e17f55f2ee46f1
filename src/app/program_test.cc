// The real brenvo process on a private Xvfb against the real signalling
// service, with a real viewer session as the technician: what the window
// shows, read back from the X server; typing, clicks and keys from xdotool;
// the clipboard through xclip.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/layout.h"
#include "app/main_painter.h"
#include "app/testing/spawn.h"
#include "app/testing/x_shot.h"
#include "app/viewer_layout.h"
#include "app/viewer_painter.h"
#include "server/testing/signal_server_process.h"
#include "server/testing/websocket_client.h"
#include "ui/test_display.h"
#include "viewer/session.h"

extern char** environ;

namespace app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CaptureWindow;
using testing::Shot;

// Waits until pred holds, trying again every few milliseconds; the bound
// only keeps a broken build from hanging.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = 30s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ui::testing::CommandResult Cmd(const std::vector<std::string>& argv, std::string_view input = {}) {
  return ui::testing::RunCommand(argv, input, 20s, /*serveLoop=*/false);
}

// Where the README's pictures go when BRENVO_SHOT_DIR is set.
std::string ShotDir() {
  const char* d = std::getenv("BRENVO_SHOT_DIR");
  return d ? d : "";
}

const MainLayout Layout96 = LayoutMain({0, 0, MainWidth, MainHeight}, 96, 0);
constexpr std::string_view SessionNumber = "418207953";

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto display = ui::testing::StartDisplay();
    ASSERT_TRUE(display) << display.error().Message();
    char tmpl[] = "/tmp/app_program_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    // The folder's name shows in the window as part of the received-files label.
    home = root / "alice";
    fs::create_directories(home / "config" / "BrenvoConnect");
    auto s = brenvo::testing::SignalServerProcess::Start();
    ASSERT_TRUE(s) << s.error().Message();
    server = std::move(*s);
  }

  void TearDown() override {
    if (viewer) viewer->Close();
    viewer.reset();
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    server.reset();
    fs::remove_all(root);
  }

  // Starts brenvo with the test's own home folders, pointed at the service.
  void start(std::vector<std::string> extra = {}) {
    started = std::chrono::steady_clock::now();
    std::vector<std::string> args = {BRENVO_PROGRAM, "-server", server->URL(), "-id",
                                     std::string(SessionNumber)};
    args.insert(args.end(), extra.begin(), extra.end());
    auto spawned = testing::Spawn(
        args, {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
               "XDG_STATE_HOME=" + (home / "state").string()});
    ASSERT_TRUE(spawned) << spawned.error().Message();
    pid = *spawned;
    // Looked for again and again rather than with --sync, which looks twice a
    // second, so the time to the window is measured closely.
    ASSERT_TRUE(Eventually([&] {
      auto found = Cmd({"xdotool", "search", "--onlyvisible", "--name", "^BrenvoConnect$"});
      id = found.Out.substr(0, found.Out.find('\n'));
      return found.ExitCode == 0 && !id.empty();
    })) << "the window did not appear";
    shownAfter = std::chrono::steady_clock::now() - started;
  }

  // Waits until the window shows colour c somewhere in r.
  ::testing::AssertionResult shows(ui::Rect r, ui::Color c) {
    std::string seen;
    bool ok = Eventually([&] {
      auto s = CaptureWindow(std::stoull(id));
      if (!s) {
        seen = s.error().Message();
        return false;
      }
      last = std::move(*s);
      return last.Has(r, c);
    });
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << fmt::format("{{{}, {}, {}, {}}} lacks {:06x} {}", r.X, r.Y, r.W, r.H, c, seen);
  }
  ::testing::AssertionResult ready() { return shows(Layout96.Header, ColReady); }
  ::testing::AssertionResult consent() { return shows({2, 2, 6, 6}, ColScrim); }
  ::testing::AssertionResult live() { return shows(Layout96.Stop, ColLive); }

  // Keeps the last shot as a README picture.
  void keep(const std::string& name) {
    if (ShotDir().empty()) return;
    auto st = testing::WritePNG(last, ShotDir() + "/" + name);
    EXPECT_TRUE(st) << st.error().Message();
  }

  // A technician dialling this machine.
  void dial(const std::string& name) {
    viewer = viewer::Session::New(viewer::Config{
        .ServerURL = server->URL(),
        .SessionID = std::string(SessionNumber),
        .Name = name,
        .OnState =
            [this](viewer::Phase p, const std::string&) {
              std::lock_guard lock(mu);
              phases.push_back(p);
            },
        .OnClipboard =
            [this](const std::string& text) {
              std::lock_guard lock(mu);
              clips.push_back(text);
            },
    });
    viewer->Start();
  }
  bool reached(viewer::Phase p) {
    std::lock_guard lock(mu);
    return std::find(phases.begin(), phases.end(), p) != phases.end();
  }
  bool techGot(const std::string& text) {
    std::lock_guard lock(mu);
    return std::find(clips.begin(), clips.end(), text) != clips.end();
  }

  void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    auto res = Cmd(args);
    ASSERT_EQ(res.ExitCode, 0) << args.at(1);
  }
  void click(ui::Rect r) {
    xdotool({"mousemove", "--sync", "--window", id, std::to_string(r.X + r.W / 2),
             std::to_string(r.Y + r.H / 2)});
    xdotool({"click", "1"});
  }
  std::string clipboard(std::string_view target = "UTF8_STRING") {
    auto r = Cmd({"xclip", "-selection", "clipboard", "-t", std::string(target), "-o"});
    return r.ExitCode == 0 ? r.Out : "";
  }
  std::string log() { return ReadFile(home / "state" / "BrenvoConnect" / "brenvo.log"); }
  // The remote-screen window's id, once it shows; "" when it does not come.
  std::string remoteScreen() {
    std::string found;
    Eventually([&] {
      auto r = Cmd({"xdotool", "search", "--onlyvisible", "--name", " Remote screen$"});
      found = r.Out.substr(0, r.Out.find('\n'));
      return r.ExitCode == 0 && !found.empty();
    });
    return found;
  }

  // Waits for the process to end by itself; its exit status.
  int exitStatus() {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    pid = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  fs::path root, home;
  std::unique_ptr<brenvo::testing::SignalServerProcess> server;
  pid_t pid = 0;
  std::string id;
  Shot last;
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::duration shownAfter{};
  std::shared_ptr<viewer::Session> viewer;
  std::mutex mu;  // guards phases and clips
  std::vector<viewer::Phase> phases;
  std::vector<std::string> clips;
};

TEST_F(ProgramTest, ReadyThenAllowStartsASessionWithClipboardAndFilesBothWays) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(ready());
  auto readyAfter = std::chrono::steady_clock::now() - started;
  std::cout << fmt::format(
      "window shown after {} ms, ready after {} ms\n",
      std::chrono::duration_cast<std::chrono::milliseconds>(shownAfter).count(),
      std::chrono::duration_cast<std::chrono::milliseconds>(readyAfter).count());
  // The session number in ink on the card.
  EXPECT_TRUE(last.Has(Layout96.IDText, ColInk));
  keep("main-ready.png");

  dial("Dana Wu");
  ASSERT_TRUE(consent());
  EXPECT_TRUE(last.Has(Layout96.ConsentCard, ColCard));
  ASSERT_TRUE(Eventually([&] { return reached(viewer::PhaseAwaitingConsent); }));
  keep("main-consent.png");

  click(Layout96.ConsentAllow);
  ASSERT_TRUE(Eventually([&] { return reached(viewer::PhaseLive); }));
  ASSERT_TRUE(live());
  EXPECT_FALSE(last.Has({2, 2, 6, 6}, ColScrim));

  // The technician's text lands on this desktop's clipboard.
  ASSERT_TRUE(viewer->SendClipboard("from the technician"));
  EXPECT_TRUE(Eventually([&] { return clipboard() == "from the technician"; }));
  // Text copied here goes to the technician.
  ASSERT_EQ(Cmd({"xclip", "-selection", "clipboard", "-i"}, "from the user").ExitCode, 0);
  EXPECT_TRUE(Eventually([&] { return techGot("from the user"); }));

  // A file the technician sends is offered as a file list for pasting.
  fs::path sent = home / "notes.txt";
  std::ofstream(sent) << "release notes\n";
  ASSERT_TRUE(Eventually([&] { return viewer->Files(); }));
  ASSERT_TRUE(viewer->Put(sent.string()));
  fs::path stored = home / "Downloads" / "BrenvoConnect" / "notes.txt";
  EXPECT_TRUE(Eventually([&] {
    return clipboard("text/uri-list").find("file://" + stored.string()) != std::string::npos;
  }));
  EXPECT_EQ(ReadFile(stored), "release notes\n");
  // The arrival bar comes up with the files.
  EXPECT_TRUE(shows(Layout96.ArrivalSave, ColAccent));
  keep("main-live.png");

  // Save to… moves them into the folder picked in the chooser, and the
  // clipboard follows them.
  fs::path kept = home / "Kept";
  fs::create_directories(kept);
  click(Layout96.ArrivalSave);
  auto found = Cmd({"xdotool", "search", "--sync", "--onlyvisible", "--name",
                    "^" + std::string(SaveToTitle) + "$"});
  ASSERT_EQ(found.ExitCode, 0) << "no folder chooser";
  const std::string chooser = found.Out.substr(0, found.Out.find('\n'));
  xdotool({"windowfocus", "--sync", chooser});
  // It opens on the recent files, where no folder can be picked: Home (the
  // sidebar's second row) first, then the folder's name there.
  xdotool({"mousemove", "--sync", "--window", chooser, "57", "59"});
  xdotool({"click", "1"});
  xdotool({"key", "ctrl+l"});
  xdotool({"type", "--delay", "10", "Kept"});
  // The chooser ignores Enter while it still looks the typed path up.
  EXPECT_TRUE(Eventually([&] {
    if (fs::exists(kept / "notes.txt")) return true;
    Cmd({"xdotool", "key", "--delay", "100", "Return"});
    return false;
  }));
  EXPECT_FALSE(fs::exists(stored));
  EXPECT_TRUE(Eventually([&] {
    return clipboard("text/uri-list").find("file://" + (kept / "notes.txt").string()) !=
           std::string::npos;
  }));

  // Closing the window ends the session and the program.
  viewer->Close();
  ASSERT_TRUE(testing::AskToClose(std::stoull(id)));
  EXPECT_EQ(exitStatus(), 0);
  EXPECT_NE(log().find("BrenvoConnect stopped"), std::string::npos);
}

TEST_F(ProgramTest, ClosingTheWindowDuringASessionEndsTheProgram) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(ready());
  dial("Dana Wu");
  ASSERT_TRUE(consent());
  click(Layout96.ConsentAllow);
  ASSERT_TRUE(Eventually([&] { return reached(viewer::PhaseLive); }));
  ASSERT_TRUE(testing::AskToClose(std::stoull(id)));
  EXPECT_EQ(exitStatus(), 0);
  EXPECT_NE(log().find("BrenvoConnect stopped"), std::string::npos);
}

TEST_F(ProgramTest, EscapeDeclinesARequest) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(ready());
  dial("Dana Wu");
  ASSERT_TRUE(consent());
  xdotool({"windowfocus", "--sync", id});
  xdotool({"key", "Escape"});
  EXPECT_TRUE(Eventually([&] { return reached(viewer::PhaseDeclined); }));
  EXPECT_TRUE(ready());
  EXPECT_FALSE(last.Has({2, 2, 6, 6}, ColScrim));
}

TEST_F(ProgramTest, TypedNameIsSavedAndEnterAsksForTheViewer) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(ready());
  click(Layout96.FieldName);
  xdotool({"type", "--delay", "5", "Dana Wu"});
  xdotool({"key", "Tab"});
  xdotool({"type", "--delay", "5", "12x3 456 789"});
  // The focus ring around the number field, then Connect enabled.
  EXPECT_TRUE(shows(Layout96.Connect, ColAccent));
  fs::path settings = home / "config" / "BrenvoConnect" / "settings.json";
  EXPECT_TRUE(Eventually([&] {
    return ReadFile(settings).find("\"technicianName\": \"Dana Wu\"") != std::string::npos;
  }));
  xdotool({"key", "Return"});
  // The remote-screen window opens and dials; nobody has that number.
  EXPECT_FALSE(remoteScreen().empty());
  EXPECT_TRUE(Eventually([&] { return log().find("viewer: failed") != std::string::npos; }));
  EXPECT_NE(ReadFile(home / "config" / "BrenvoConnect" / "recent.json").find("123456789"),
            std::string::npos);
  // -id holds for this run only: the saved number is another.
  EXPECT_EQ(ReadFile(settings).find(std::string(SessionNumber)), std::string::npos);
}

TEST_F(ProgramTest, ConnectOnTheCommandLineOpensTheRemoteScreen) {
  // A scripted sharing side with another number, to see who dials it.
  auto c = brenvo::testing::WebSocketClient::Dial(server->URL());
  ASSERT_TRUE(c) << c.error().Message();
  auto& desk = *c;
  ASSERT_TRUE(desk->Send({.Type = "register", .Role = "agent", .ID = "987654321"}));
  auto ok = desk->Read();
  ASSERT_TRUE(ok && ok->Type == "ok");
  std::ofstream(home / "config" / "BrenvoConnect" / "settings.json")
      << R"({"technicianName": "Dana Wu"})";

  const struct {
    std::vector<std::string> args;
    std::string name;  // the name the sharing side is told
  } cases[] = {
      {{"--connect", "987 654 321", "--name", "Wenna"}, "Wenna"},
      {{"-connect=987654321"}, "Dana Wu"},  // the saved name
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_NO_FATAL_FAILURE(start(k.args));
    const std::string screen = remoteScreen();
    ASSERT_FALSE(screen.empty()) << "no remote-screen window";
    auto peer = desk->Read(20s);
    ASSERT_TRUE(peer && peer->Type == "peer");
    EXPECT_EQ(peer->Name, k.name);

    // The remote screen follows its session: waiting, then declined.
    auto headline = [&](ui::Color colour) {
      return Eventually([&] {
        auto shot = CaptureWindow(std::stoull(screen));
        if (!shot) return false;
        const int boxW = std::min(shot->W - 48, 460), areaH = shot->H - BarHeight;
        return shot->Has({(shot->W - boxW) / 2, BarHeight + areaH / 2 - 48, boxW, 32}, colour);
      });
    };
    ASSERT_TRUE(desk->Send({.Type = "awaiting", .To = peer->From}));
    EXPECT_TRUE(headline(VColWarn));
    ASSERT_TRUE(desk->Send({.Type = "declined", .To = peer->From}));
    EXPECT_TRUE(headline(VColBad));
    EXPECT_NE(ReadFile(home / "config" / "BrenvoConnect" / "recent.json").find("987654321"),
              std::string::npos);

    // Closing the main window ends the program, the remote screen with it.
    ASSERT_TRUE(testing::AskToClose(std::stoull(id)));
    EXPECT_EQ(exitStatus(), 0);
    EXPECT_NE(log().find("BrenvoConnect stopped"), std::string::npos);
  }
}

TEST_F(ProgramTest, ConnectWithABadNumberIsAUsageError) {
  pid_t child = 0;
  std::vector<std::string> args = {BRENVO_PROGRAM, "--connect", "12345678"};
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  ASSERT_EQ(::posix_spawn(&child, argv[0], &quiet, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&quiet);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

TEST_F(ProgramTest, AReadOnlyConfigFolderRunsWithoutSaving) {
  fs::path folder = home / "config" / "BrenvoConnect";
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  if (::access(folder.c_str(), W_OK) == 0) GTEST_SKIP() << "running as a user who writes anyway";
  ASSERT_NO_FATAL_FAILURE(start({}));
  ASSERT_TRUE(ready());
  click(Layout96.FieldName);
  xdotool({"type", "--delay", "5", "Dana"});
  EXPECT_TRUE(shows(Layout96.FieldName, ColInk));
  ASSERT_TRUE(testing::AskToClose(std::stoull(id)));
  EXPECT_EQ(exitStatus(), 0);
  EXPECT_FALSE(fs::exists(folder / "settings.json"));
  fs::permissions(folder, fs::perms::owner_all);
}

TEST_F(ProgramTest, AConfigFolderThatCannotBeMadeRunsWithoutSaving) {
  // A file where the configuration folder belongs: even root cannot write there.
  fs::remove_all(home / "config");
  std::ofstream(home / "config") << "not a folder\n";
  ASSERT_NO_FATAL_FAILURE(start({}));
  ASSERT_TRUE(ready());
  click(Layout96.FieldName);
  xdotool({"type", "--delay", "5", "Dana"});
  EXPECT_TRUE(shows(Layout96.FieldName, ColInk));
  ASSERT_TRUE(testing::AskToClose(std::stoull(id)));
  EXPECT_EQ(exitStatus(), 0);
  EXPECT_EQ(ReadFile(home / "config"), "not a folder\n");
}

TEST_F(ProgramTest, ThePasswordIsNotInTheProcessList) {
  ASSERT_NO_FATAL_FAILURE(start({"-password", "246810"}));
  ASSERT_TRUE(ready());
  std::string cmdline = ReadFile(fmt::format("/proc/{}/cmdline", pid));
  EXPECT_EQ(cmdline.find("246810"), std::string::npos);
  EXPECT_NE(cmdline.find("******"), std::string::npos);
  // Nor in its log.
  EXPECT_EQ(log().find("246810"), std::string::npos);
}

// Stored files that cannot be read as written start the program as usual.
struct BadFile {
  std::string Name;
  std::string Contents;
};

// The registration key is made on the first start and kept in settings.json
// (owner only) for the next; the log never shows it.
TEST_F(ProgramTest, TheRegistrationKeyIsKeptAcrossRuns) {
  const fs::path settings = home / "config" / "BrenvoConnect" / "settings.json";
  const std::regex keyField(R"re("registrationKey": "([A-Za-z0-9_-]{43})")re");
  std::string key;
  for (int run = 0; run < 2; run++) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(ready());
    ASSERT_TRUE(testing::AskToClose(std::stoull(id)));
    EXPECT_EQ(exitStatus(), 0);
    std::smatch m;
    const std::string text = ReadFile(settings);
    ASSERT_TRUE(std::regex_search(text, m, keyField)) << text;
    if (run == 0) key = m[1];
    EXPECT_EQ(m[1], key) << "run " << run;
    EXPECT_EQ(fs::status(settings).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(log().find(key), std::string::npos);
}

// A password that would travel unencrypted to another machine is not sent,
// and the window says so in place of the instructions instead of reconnecting.
TEST_F(ProgramTest, AnInsecureServerAddressIsExplained) {
  ASSERT_NO_FATAL_FAILURE(start({"-server", "ws://192.0.2.1:1/ws", "-password", "246810"}));
  EXPECT_TRUE(shows(Layout96.Hint, ColError));
  EXPECT_TRUE(shows(Layout96.Header, ColError));  // the pill's dot
  keep("main-refused.png");
  EXPECT_TRUE(Eventually(
      [&] { return log().find("refusing to send the session password") != std::string::npos; }));
}

class BadStoreTest : public ProgramTest, public ::testing::WithParamInterface<BadFile> {};

TEST_P(BadStoreTest, StartsNormally) {
  std::ofstream(home / "config" / "BrenvoConnect" / GetParam().Name) << GetParam().Contents;
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(ready());
  ASSERT_TRUE(testing::AskToClose(std::stoull(id)));
  EXPECT_EQ(exitStatus(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadStoreTest,
    ::testing::Values(BadFile{"settings.json", "not json at all"},
                      BadFile{"recent.json", "not json at all"},
                      BadFile{"settings.json", R"({"technicianName": 7, "sessionId": []})"},
                      BadFile{"recent.json", R"([{"id": 5, "lastUsed": "yesterday"}])"},
                      BadFile{"settings.json", std::string(100000, '[')},
                      BadFile{"recent.json", std::string(100000, '[')},
                      BadFile{"recent.json", "[" + std::string(3 << 20, ' ') + "]"}),
    [](const ::testing::TestParamInfo<BadFile>& p) { return fmt::format("Case{}", p.index); });

// What the program does before it needs a display, and without one.
struct Outcome {
  std::vector<std::string> Args;
  bool Display = true;
  int Exit = 0;
  std::string Err;  // a part of standard error
};

class ExitTest : public ::testing::TestWithParam<Outcome> {};

TEST_P(ExitTest, EndsAsDocumented) {
  const Outcome& c = GetParam();
  std::string cmd = c.Display ? "" : "env -u DISPLAY ";
  cmd += BRENVO_PROGRAM;
  for (const auto& a : c.Args)
    cmd += " " + a;
  // Start-up's files stay out of the user's folders.
  char tmpl[] = "/tmp/app_program_exit.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string home = tmpl;
  cmd = "HOME=" + home + " XDG_CONFIG_HOME= XDG_STATE_HOME= " + cmd + " 2>&1 >/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string err;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p))
    err.append(buf, n);
  int status = ::pclose(p);
  fs::remove_all(home);
  ASSERT_TRUE(WIFEXITED(status)) << cmd;
  EXPECT_EQ(WEXITSTATUS(status), c.Exit) << cmd;
  EXPECT_NE(err.find(c.Err), std::string::npos) << err;
  if (!c.Display) {
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExitTest,
    ::testing::Values(Outcome{{"-h"}, true, 0, ""}, Outcome{{"--help"}, true, 0, ""},
                      Outcome{{"-bogus"}, true, 2, "-server"},
                      Outcome{{"-fps", "many"}, true, 2, "-fps"},
                      Outcome{{"-server"}, true, 2, "-server"},
                      Outcome{{}, false, 1, "brenvo: Could not open the display"}),
    [](const ::testing::TestParamInfo<Outcome>& p) { return fmt::format("Case{}", p.index); });

}  // namespace
}  // namespace app
