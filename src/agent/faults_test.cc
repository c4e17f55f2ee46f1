// The sharing side under faults of real processes: the signalling service
// killed mid-session, the technician's program killed, a full disk under a
// transfer and the X server killed under the stream. Each ends with what the
// people see and with nothing lost: no partial file, every audit line whole,
// both sides usable again. Recovery times are printed, not asserted.

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>

#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include "agent/live_files_fixture.h"
#include "agent/peer_session.h"
#include "protocol/json.h"
#include "rtc/peer.h"
#include "viewer/session.h"

extern char** environ;

namespace agent::testing {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

double SecondsSince(Steady::time_point t) {
  return std::chrono::duration<double>(Steady::now() - t).count();
}

class FaultsTest : public LiveFilesFixture {
 protected:
  static void SetUpTestSuite() { peer::Factory::ConfigureShared({.AllowLoopback = true}); }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartFiles("faults_test"));
    // A small disk may be mounted on it.
    fs::create_directories(received);
  }

  void TearDown() override {
    CloseTechnician();
    AgentFixture::TearDown();
    if (child > 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
    for (auto& m : mounts)
      ::umount2(m.c_str(), MNT_DETACH);
    StopLive();
  }

  // The agent on the system clock (its back-off and its stream run in real
  // time), registered with the service.
  void StartSharing() {
    Config c = Cfg(server->URL());
    c.BuildPeer = nullptr;
    c.Clock = nullptr;
    c.OnClipboardOffered = [this](const std::string& text, const std::string&) {
      std::lock_guard lock(mu);
      offered.push_back(text);
    };
    StartAgent(std::move(c));
    ASSERT_TRUE(WaitPhase(PhaseReady));
  }

  viewer::Config TechConfig() {
    viewer::Config c = LiveFilesFixture::TechConfig();
    c.OnState = [this](viewer::Phase p, const std::string& detail) {
      std::lock_guard lock(mu);
      techStates.emplace_back(p, detail);
    };
    return c;
  }

  // A live session with the files channel open and the roots listed.
  void Connect() {
    ASSERT_NO_FATAL_FAILURE(ApproveTechnician(TechConfig()));
    // The technician's side is live with the first screen message.
    ASSERT_TRUE(Eventually([&] { return tech->CurrentPhase() == viewer::PhaseLive; }));
  }

  std::vector<std::string> Offered() {
    std::lock_guard lock(mu);
    return offered;
  }
  std::optional<std::pair<viewer::Phase, std::string>> LastTechState() {
    std::lock_guard lock(mu);
    if (techStates.empty()) return std::nullopt;
    return techStates.back();
  }

  // Both data channels still carry: a listing comes back and clipboard text
  // arrives on the sharing side.
  void ExpectChannelsWork(const std::string& clip) {
    size_t before = Listings().size();
    ASSERT_TRUE(tech->List(shared.string()));
    // Generous limits: behind a failed upload, what the technician's side
    // had queued still drains first, slowly under ThreadSanitizer.
    EXPECT_TRUE(Eventually([&] { return Listings().size() > before; }, std::chrono::seconds(60)));
    ASSERT_TRUE(tech->SendClipboard(clip));
    EXPECT_TRUE(Eventually(
        [&] {
          auto o = Offered();
          return std::find(o.begin(), o.end(), clip) != o.end();
        },
        std::chrono::seconds(60)));
  }

  // Every line of the audit log is one whole JSON object.
  void ExpectWholeAuditLines() {
    std::ifstream in(auditPath, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), '\n');
    std::istringstream lines(all);
    for (std::string line; std::getline(lines, line);) {
      auto j = protocol::ParseJson(line);
      EXPECT_TRUE(j && j->is_object()) << "torn audit line: " << line;
    }
  }

  // Whether this process (both sides run in it) has p open.
  static bool OpenHere(const fs::path& p) {
    for (auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (fs::read_symlink(e.path(), ec) == p) return true;
    }
    return false;
  }
  // A tmpfs of size bytes on dir, taken down in TearDown; false (with the
  // reason in why) when this process may not mount.
  bool MountSmall(const fs::path& dir, size_t size, std::string* why) {
    std::string opts = "size=" + std::to_string(size) + ",mode=0755";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
      *why = "cannot mount a tmpfs on " + dir.string() + ": " + std::strerror(errno);
      return false;
    }
    mounts.push_back(dir);
    return true;
  }

  // Runs args[0] as a child process of the test's own environment.
  pid_t Spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int err = ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    EXPECT_EQ(err, 0) << "spawn " << args[0];
    return err == 0 ? pid : -1;
  }

  std::vector<fs::path> mounts;
  pid_t child = -1;
  std::vector<std::string> offered;                               // under mu
  std::vector<std::pair<viewer::Phase, std::string>> techStates;  // under mu
};

// A technician's session of the test's own and what it last reported.
struct Dialled {
  struct Seen {
    std::mutex mu;
    std::optional<std::pair<viewer::Phase, std::string>> last;  // under mu
  };
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::shared_ptr<viewer::Session> session;

  Dialled(const std::string& url, const std::string& id) {
    session =
        viewer::Session::New({.ServerURL = url,
                              .SessionID = id,
                              .OnState = [seen = seen](viewer::Phase p, const std::string& d) {
                                std::lock_guard lock(seen->mu);
                                seen->last.emplace(p, d);
                              }});
    session->Start();
  }
  ~Dialled() { session->Close(); }
  // The phase and detail last reported.
  std::optional<std::pair<viewer::Phase, std::string>> Last() {
    std::lock_guard lock(seen->mu);
    return seen->last;
  }
  // Waits until the phase last reported is one of phases.
  bool WaitFor(std::initializer_list<viewer::Phase> phases,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return Eventually(
        [&] {
          auto l = Last();
          return l && std::find(phases.begin(), phases.end(), l->first) != phases.end();
        },
        timeout);
  }
};

// A second agent of the test's own on the same service, with consent
// required and never given: a technician dialling it waits for consent.
class IdleAgent {
 public:
  IdleAgent(const std::string& url, const std::string& id) {
    Config c;
    c.ServerURL = url;
    c.SessionID = id;
    c.RequireConsent = true;
    c.BuildPeer = [](const std::string&, const std::string&) -> base::Result<PeerOffer> {
      return base::Fail("no sessions here");
    };
    a = Agent::New(std::move(c));
    runner = std::thread([this] { a->Run(); });
  }
  ~IdleAgent() {
    a->Stop();
    runner.join();
  }
  Agent& operator*() { return *a; }

 private:
  std::unique_ptr<Agent> a;
  std::thread runner;
};

// The service killed mid-session: the live session goes on over its own
// channels on both sides, the agent falls back to connecting and registers
// again once a service listens on the same port, and technicians who had
// not reached a session fail with the service's texts.
TEST_F(FaultsTest, SignallingServiceKilledMidSession) {
  ASSERT_NO_FATAL_FAILURE(StartSharing());
  ASSERT_NO_FATAL_FAILURE(Connect());
  const std::string url = server->URL();
  const std::string listen = "127.0.0.1:" + std::to_string(server->Port());

  // A technician still waiting for the consent of another machine.
  IdleAgent other(url, "222333444");
  ASSERT_TRUE(Eventually([&] { return (*other).State().Phase == PhaseReady; }));
  Dialled waiting(url, "222333444");
  ASSERT_TRUE(Eventually([&] { return (*other).State().Phase == PhaseConsent; }));

  auto killedAt = Steady::now();
  ASSERT_EQ(::kill(server->Pid(), SIGKILL), 0);
  server.reset();  // reaps it

  ASSERT_FALSE(WaitLog("retry in").empty()) << ::testing::PrintToString(Logs());
  std::cout << "[ measured ] the agent saw the service gone after " << SecondsSince(killedAt)
            << " s\n";
  // Both ends of the live session stay live and their channels carry.
  EXPECT_EQ(agent->State().Phase, PhaseLive);
  EXPECT_EQ(tech->CurrentPhase(), viewer::PhaseLive) << LastTechState()->second;
  ASSERT_NO_FATAL_FAILURE(ExpectChannelsWork("after the service died"));

  // Those who had no session yet: the one waiting, and one dialling now.
  Dialled late(url, "123456789");
  struct Case {
    const char* what;
    Dialled& dialled;
    std::string_view text;
  } cases[] = {{"waiting for consent", waiting, viewer::TextServiceDropped},
               {"dialling the dead service", late, viewer::TextNoService}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.dialled.WaitFor({viewer::PhaseFailed}));
    EXPECT_EQ(c.dialled.Last()->second, c.text);
  }

  // A service back on the same port: the agent registers again with its
  // back-off while the session goes on. A technician dialling it then
  // reaches it and hears that another session is live.
  auto s = brenvo::testing::SignalServerProcess::Start({"--listen", listen});
  ASSERT_TRUE(s) << s.error().Message();
  server = std::move(*s);
  ASSERT_EQ(server->URL(), url);
  auto restartedAt = Steady::now();
  auto registrations = [&] {
    auto l = Logs();
    return std::count_if(l.begin(), l.end(), [](const std::string& line) {
      return line.starts_with("agent: registered as 123456789");
    });
  };
  ASSERT_TRUE(Eventually([&] { return registrations() == 2; }, std::chrono::seconds(60)));
  std::cout << "[ measured ] registered again " << SecondsSince(restartedAt)
            << " s after the service came back, " << SecondsSince(killedAt)
            << " s after the kill\n";
  {
    Dialled probe(url, "123456789");
    ASSERT_TRUE(probe.WaitFor({viewer::PhaseDeclined, viewer::PhaseFailed}));
    EXPECT_EQ(probe.Last()->first, viewer::PhaseDeclined) << probe.Last()->second;
  }
  EXPECT_EQ(tech->CurrentPhase(), viewer::PhaseLive);
  ASSERT_NO_FATAL_FAILURE(ExpectChannelsWork("after the service came back"));

  // The session's end shows the link as it is now: ready.
  auto closedAt = Steady::now();
  CloseTechnician();
  EXPECT_TRUE(Eventually([&] { return agent->State().Phase == PhaseReady; }));
  std::cout << "[ measured ] the sharing side saw the technician leave after "
            << SecondsSince(closedAt) << " s\n";
  // It heard of the close from the technician's side, not from a
  // connection that went quiet.
  std::vector<std::string> ends;
  for (auto& r : AuditRecords()) {
    if (r["kind"] == "session.ended") ends.push_back(r.value("detail", ""));
  }
  EXPECT_THAT(ends, ::testing::ElementsAre("closed"));
  ExpectWholeAuditLines();
}

// The technician's program killed while live: the sharing side sees the
// peer connection go, records the end and is ready for the next technician
// within the connection time-out.
TEST_F(FaultsTest, TechnicianProgramKilledWhileLive) {
  ASSERT_NO_FATAL_FAILURE(StartSharing());
  child = Spawn({BRENVO_PROBE_BINARY, "--server=" + server->URL(), "--id=123456789", "--name=Probe",
                 "--seconds=3600", "--timeout=60", "--out=" + saved.string()});
  ASSERT_GT(child, 0);
  ASSERT_TRUE(WaitPhase(PhaseConsent));
  agent->Approve(agent->State().RequestID);
  ASSERT_TRUE(Eventually([&] { return agent->State().Phase == PhaseLive; }));

  auto killedAt = Steady::now();
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  child = -1;

  ASSERT_TRUE(Eventually([&] { return agent->State().Phase == PhaseReady; },
                         PeerConnectTimeout + std::chrono::seconds(10)))
      << ::testing::PrintToString(Logs());
  std::cout << "[ measured ] ready again " << SecondsSince(killedAt) << " s after the kill\n";
  auto kinds = AuditKinds();
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.back(), "session.ended") << ::testing::PrintToString(kinds);
  ExpectWholeAuditLines();

  // The next technician gets in.
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_NO_FATAL_FAILURE(ExpectChannelsWork("the next technician"));
}

// A full disk under a transfer, in either direction: the folder the file
// goes to is a small tmpfs. The technician sees the transfer fail, nothing of
// it stays on either side, neither side goes on moving the file (the source
// is far larger than any test would wait for), and the session goes on: a
// listing and a small transfer the same way work afterwards.
TEST_F(FaultsTest, AFullDiskFailsTheTransferAndTheSessionGoesOn) {
  constexpr size_t diskBytes = 1 << 20;
  struct Case {
    const char* what;
    viewer::Direction dir;
    bool onSharingSide;  // the small disk holds the received files, else the downloads
  } cases[] = {
      {"upload into a full disk", viewer::Outgoing, true},
      {"download into a full disk", viewer::Incoming, false},
  };
  std::string why;
  for (const auto& c : cases) {
    if (!MountSmall(c.onSharingSide ? received : saved, diskBytes, &why)) GTEST_SKIP() << why;
  }
  MakeEndless(local / "big.bin");
  MakeEndless(shared / "big.bin");
  MakeFile(local / "small.bin", 1000, 7);
  MakeFile(shared / "small.bin", 1000, 7);
  ASSERT_NO_FATAL_FAILURE(StartSharing());
  ASSERT_NO_FATAL_FAILURE(Connect());

  uint32_t id[2] = {0, 0};  // the last id in each direction
  auto send = [&](viewer::Direction dir, const std::string& name) {
    auto st = dir == viewer::Outgoing ? tech->Put((local / name).string())
                                      : tech->Get((shared / name).string());
    EXPECT_TRUE(st) << st.error().Message();
    return ++id[dir];
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path& disk = c.onSharingSide ? received : saved;
    const fs::path source = (c.onSharingSide ? local : shared) / "big.bin";
    auto startedAt = Steady::now();
    auto t = Finished(send(c.dir, "big.bin"), c.dir);
    EXPECT_EQ(t.State, viewer::Failed) << t.Detail;
    std::cout << "[ measured ] " << c.what << ": failed after " << SecondsSince(startedAt)
              << " s: " << t.Detail << "\n";
    // Nothing of it stays, on the full disk or the other side's, and the
    // sending side lets go of the source.
    EXPECT_TRUE(Eventually([&] { return Tree(disk).empty(); }))
        << ::testing::PrintToString(Tree(disk));
    EXPECT_TRUE(Tree(c.onSharingSide ? saved : received).empty());
    EXPECT_TRUE(Eventually([&] { return !OpenHere(source); }, std::chrono::seconds(60)))
        << source << " is still being sent";
    std::cout << "[ measured ] " << c.what << ": the sender stopped after "
              << SecondsSince(startedAt) << " s\n";

    // The session goes on: a listing, and a small file the same way.
    ASSERT_EQ(tech->CurrentPhase(), viewer::PhaseLive);
    ASSERT_NO_FATAL_FAILURE(ExpectChannelsWork(std::string("after the ") + c.what));
    auto small = Finished(send(c.dir, "small.bin"), c.dir);
    EXPECT_EQ(small.State, viewer::Complete) << small.Detail;
    EXPECT_EQ(Tree(disk), std::vector<std::string>{"small.bin"});
    fs::remove(disk / "small.bin");
  }
  EXPECT_EQ(agent->State().Phase, PhaseLive);
  ExpectWholeAuditLines();
}

// The X server the agent captures killed (SIGKILL) mid-session: the stream
// ends once, the session ends and is recorded, and the agent stays
// registered: the next technician's request reaches the local user.
TEST_F(FaultsTest, XServerKilledEndsTheSessionAndTheAgentStaysReady) {
  ASSERT_NO_FATAL_FAILURE(StartSharing());
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_TRUE(Eventually([&] { return tech->GetStats().Frames > 0; }));

  // The X server is this process's only child named Xvfb.
  pid_t pid = 0;
  for (auto& e : fs::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string pidText, comm, state;
    pid_t parent = 0;
    if (stat >> pidText >> comm >> state >> parent && comm == "(Xvfb)" && parent == ::getpid())
      pid = std::stoi(pidText);
  }
  ASSERT_GT(pid, 0);
  const std::string number = xvfb->Display().substr(1);
  auto killedAt = Steady::now();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  xvfb->Kill();  // reaps it
  // What a killed server leaves behind.
  fs::remove("/tmp/.X" + number + "-lock");
  fs::remove("/tmp/.X11-unix/X" + number);

  ASSERT_FALSE(WaitLog("the stream ends").empty()) << ::testing::PrintToString(Logs());
  ASSERT_TRUE(Eventually([&] { return agent->State().Phase == PhaseReady; }))
      << ::testing::PrintToString(Logs());
  std::cout << "[ measured ] ready again " << SecondsSince(killedAt) << " s after the kill\n";
  // The technician hears of the end at once, as an end, not as a
  // connection that could not be made.
  ASSERT_TRUE(Eventually([&] { return tech->CurrentPhase() == viewer::PhaseClosed; }))
      << LastTechState()->second;
  std::cout << "[ measured ] the technician saw the session end after " << SecondsSince(killedAt)
            << " s\n";
  // The capture reported the loss once: no loop of retries against a
  // display that is gone.
  auto l = Logs();
  EXPECT_EQ(
      std::count_if(l.begin(), l.end(),
                    [](const std::string& line) { return line.starts_with("agent: capture"); }),
      1)
      << ::testing::PrintToString(l);
  auto kinds = AuditKinds();
  EXPECT_EQ(kinds.back(), "session.ended") << ::testing::PrintToString(kinds);
  ExpectWholeAuditLines();

  // The next request reaches the local user.
  CloseTechnician();
  Dialled next(server->URL(), "123456789");
  ASSERT_TRUE(WaitPhase(PhaseConsent));
  agent->Decline(agent->State().RequestID);
  ASSERT_TRUE(next.WaitFor({viewer::PhaseDeclined}));
}

}  // namespace
}  // namespace agent::testing
