// The probe against a real sharing side: the agent with its peer sessions
// and streaming loop on a private Xvfb display, the real signalling service
// on loopback, and the test in the local user's seat (Allow / Decline).
#include "probe/probe.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include "agent/agent.h"
#include "agent/screen_painter.h"
#include "base/flags.h"
#include "base/log.h"
#include "capture/testing/xvfb.h"
#include "protocol/json.h"
#include "protocol/screen.h"
#include "rtc/peer.h"
#include "server/testing/signal_server_process.h"
#include "viewer/testing/helpers.h"
#include "viewer/testing/stand_in.h"

namespace probe {
namespace {

using namespace std::chrono_literals;

// The display, the painted pattern and the screenshot checks share this size. The expected text
// "screen: 320x240" and the sample points of the screenshot test are written out as numbers, so a
// new size means changing those too.
constexpr int screenW = 320, screenH = 240;

// Four flat quadrants: red, green, blue, white.
std::vector<uint8_t> quadrants() {
  // Four bytes a pixel, 320 * 240 * 4 = 307200 in all. The cast comes first so that the product is
  // computed in size_t.
  std::vector<uint8_t> bgrx(static_cast<size_t>(screenW) * screenH * 4);
  for (int y = 0; y < screenH; ++y) {
    for (int x = 0; x < screenW; ++x) {
      uint8_t* p = &bgrx[(static_cast<size_t>(y) * screenW + x) * 4];
      // The two comparisons count as 0 or 1, giving row * 2 + column. Pixel (240, 60) gives 0 * 2
      // + 1 = 1, green; (80, 180) gives 1 * 2 + 0 = 2, blue.
      int q = (y >= screenH / 2) * 2 + (x >= screenW / 2);
      const uint8_t colours[4][3] = {
          {0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {255, 255, 255}};  // B, G, R
      p[0] = colours[q][0];
      p[1] = colours[q][1];
      p[2] = colours[q][2];
      p[3] = 0;
    }
  }
  return bgrx;
}

// Reads an RGB PNG.
bool readPNG(const std::string& path, int& w, int& h, std::vector<uint8_t>& rgb) {
  // libpng's simplified API wants the struct zeroed and its version set before the first call.
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str())) return false;
  // Set between the two calls: the begin call fills in the file's own format, and PNG_IMAGE_SIZE
  // below depends on this one. At 320x240 the RGB buffer is 230400 bytes.
  img.format = PNG_FORMAT_RGB;
  w = static_cast<int>(img.width);
  h = static_cast<int>(img.height);
  rgb.resize(PNG_IMAGE_SIZE(img));
  // A row stride of 0 means rows packed without padding, which the callers' (y * w + x) * 3
  // indexing relies on. On failure w and h are already set, so the result has to be checked first.
  return png_image_finish_read(&img, nullptr, rgb.data(), 0, nullptr) != 0;
}

// Gives a test its own display, signalling service and running agent. The test body plays the
// local user: it starts a probe on another thread, waits for the agent to reach the consent phase,
// then approves, declines or lets it time out.
class ProbeTest : public ::testing::Test {
 protected:
  // Done once, before the suite creates an agent or a probe, because both ends run in this process
  // and meet over loopback.
  static void SetUpTestSuite() { peer::Factory::ConfigureShared({.AllowLoopback = true}); }

  void SetUp() override {
    base::SetLogSink([](std::string_view) {});
    // The process id keeps test processes running side by side apart. Tests within one process
    // reuse the path, which TearDown empties again.
    dir = std::filesystem::temp_directory_path() / ("probe_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // The environment is changed before the agent's thread starts, since setenv must not race with
    // getenv in another thread. DISPLAY below follows the same rule.
    setenv("HOME", dir.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / ".config").c_str(), 1);
    auto x = capture::testing::Xvfb::Start(screenW, screenH);
    // A failed assertion here skips the test body but still runs TearDown, which therefore has to
    // cope with members that were never set.
    ASSERT_TRUE(x) << x.error().Message();
    xvfb = std::move(*x);
    setenv("DISPLAY", xvfb->Display().c_str(), 1);
    auto pixels = quadrants();
    // Painted before the agent exists, so the pattern is already on the screen when sharing
    // begins.
    ASSERT_TRUE(agent::testing::PaintRoot(xvfb->Display(), pixels, screenW, screenH));
    auto s = brenvo::testing::SignalServerProcess::Start();
    ASSERT_TRUE(s) << s.error().Message();
    server = std::move(*s);
    // The session ID is the one base() dials. Requiring consent is what makes the agent stop at
    // PhaseConsent, where the tests step in.
    desk = agent::Agent::New(
        {.ServerURL = server->URL(), .SessionID = "123456789", .RequireConsent = true});
    runner = std::thread([this] { desk->Run(); });
    ASSERT_TRUE(waitPhase(agent::PhaseReady));
  }

  void TearDown() override {
    // Stop ends Run, the join waits for it, and then the agent may be destroyed; the thread uses
    // it until that point. Destroying a thread that is still joinable would terminate the process.
    // The service and the display go after their user.
    if (desk) desk->Stop();
    if (runner.joinable()) runner.join();
    desk.reset();
    server.reset();
    xvfb.reset();
    base::SetLogSink(nullptr);
    std::filesystem::remove_all(dir);
  }

  // Polls for exactly this phase, so one that is entered and left between two looks 10 ms apart
  // goes unseen. Returns false once the timeout has passed.
  bool waitPhase(agent::Phase p, std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (desk->State().Phase == p) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Sharing its name with the namespace does no harm: the lookup of a name before :: ignores
  // functions, so base::SetLogSink still resolves inside the fixture.
  Options base() {
    Options o;
    o.Server = server->URL();
    o.ID = "123456789";
    o.Seconds = 2;
    o.Timeout = 30;
    return o;
  }

  // Runs the probe on a thread; returns its exit status and its output.
  std::pair<std::future<int>, std::filesystem::path> start(const Options& o) {
    // A new number for each run, so a test that starts two probes gets two files.
    auto outPath = dir / ("out" + std::to_string(runs++) + ".txt");
    // Options and path are captured by copy, as the thread may outlast the caller's variables. The
    // future's destructor waits for the run to end, so a test that leaves early on a failed
    // assertion still finishes its probe before TearDown.
    auto fut = std::async(std::launch::async, [o, outPath] {
      std::FILE* f = std::fopen(outPath.c_str(), "w");
      int rc = probe::Run(o, f);
      // Closing flushes the output before the future becomes ready, so a test that has waited for
      // the future reads the complete file.
      std::fclose(f);
      return rc;
    });
    return {std::move(fut), outPath};
  }

  // A file that cannot be opened gives an empty string, which then fails the searches for expected
  // text.
  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  std::filesystem::path dir;
  std::unique_ptr<capture::testing::Xvfb> xvfb;
  std::unique_ptr<brenvo::testing::SignalServerProcess> server;
  std::unique_ptr<agent::Agent> desk;
  std::thread runner;
  // Number of the next output file.
  int runs = 0;
};

TEST_F(ProbeTest, GoesLiveReportsTheStreamAndTakesAScreenshot) {
  Options o = base();
  o.Screenshot = (dir / "shot.png").string();
  o.Tune = std::make_pair(30, 80);
  auto [fut, out] = start(o);
  ASSERT_TRUE(waitPhase(agent::PhaseConsent));
  // The request ID is read after the consent phase is seen, so that the answer goes to the pending
  // request.
  desk->Approve(desk->State().RequestID);
  ASSERT_TRUE(waitPhase(agent::PhaseLive));
  // Read while the session is live; the two seconds set in base() keep the probe connected
  // meanwhile.
  const std::string code = desk->State().CheckCode;
  // The length is asserted first because the split below needs it: "123456" is expected as "123
  // 456".
  ASSERT_EQ(code.size(), 6u);
  ASSERT_EQ(fut.wait_for(60s), std::future_status::ready);
  std::string text = slurp(out);
  EXPECT_EQ(fut.get(), ExitOK) << text;
  EXPECT_NE(text.find("phase: awaiting consent"), std::string::npos) << text;
  EXPECT_NE(text.find("phase: live"), std::string::npos) << text;
  EXPECT_NE(text.find("screen: 320x240"), std::string::npos) << text;
  // The code the sharing side shows, as people read it.
  EXPECT_NE(text.find("check code: " + code.substr(0, 3) + " " + code.substr(3) + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("path: local=host remote=host relayed=false"), std::string::npos) << text;
  EXPECT_NE(text.find("summary: live after"), std::string::npos) << text;

  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
  ASSERT_TRUE(readPNG(o.Screenshot, w, h, rgb));
  ASSERT_EQ(w, screenW);
  ASSERT_EQ(h, screenH);
  // Each quadrant's centre has its colour, within JPEG error.
  struct Probe {
    int x, y, r, g, b;
  };
  // Quadrants are 160x120, which puts their centres at x 80 or 240 and y 60 or 180, far from the
  // edges where JPEG blurs colours together.
  const Probe probes[] = {
      {80, 60, 255, 0, 0}, {240, 60, 0, 255, 0}, {80, 180, 0, 0, 255}, {240, 180, 255, 255, 255}};
  for (const auto& p : probes) {
    // Three bytes a pixel: (240, 60) starts at (60 * 320 + 240) * 3 = 58320.
    const uint8_t* px = &rgb[(static_cast<size_t>(p.y) * w + p.x) * 3];
    // A full channel passes from 243 up, an empty one up to 12. The pattern was painted as B, G, R
    // and is read here as R, G, B, so swapped channels would fail too.
    EXPECT_NEAR(px[0], p.r, 12) << p.x << "," << p.y;
    EXPECT_NEAR(px[1], p.g, 12) << p.x << "," << p.y;
    EXPECT_NEAR(px[2], p.b, 12) << p.x << "," << p.y;
  }
}

TEST_F(ProbeTest, JsonLinesAndDecline) {
  Options o = base();
  o.JSON = true;
  auto [fut, out] = start(o);
  ASSERT_TRUE(waitPhase(agent::PhaseConsent));
  desk->Decline(desk->State().RequestID);
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(fut.get(), ExitDeclined);
  std::ifstream in(out);
  std::vector<std::string> phases;
  // With JSON on, each line of output has to parse by itself. Events other than phase changes are
  // parsed and then passed over.
  for (std::string line; std::getline(in, line);) {
    auto j = protocol::ParseJson(line);
    ASSERT_TRUE(j) << line;
    if ((*j)["event"] == "phase") phases.push_back((*j)["phase"]);
  }
  // Compares the whole sequence, so a repeated or additional phase fails as well.
  EXPECT_EQ(phases, (std::vector<std::string>{"awaiting consent", "declined"}));
}

TEST_F(ProbeTest, FailureAndTimeOutExitCodes) {
  Options unknown = base();
  unknown.ID = "987654321";  // nobody registered it
  auto [f1, out1] = start(unknown);
  ASSERT_EQ(f1.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(f1.get(), ExitFailed);
  EXPECT_NE(slurp(out1).find("phase: failed: "), std::string::npos);

  Options slow = base();
  // The limit runs until the session is live, so time spent waiting for consent counts against it.
  slow.Timeout = 1;  // nobody answers the consent card in time
  auto [f2, out2] = start(slow);
  ASSERT_EQ(f2.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(f2.get(), ExitTimeout);
  EXPECT_NE(slurp(out2).find("timed out after 1 s"), std::string::npos);
}

// The download goes into --out, an existing folder or one made on the spot
// with its parents.
TEST_F(ProbeTest, ListsAFolderAndDownloadsAFile) {
  auto shared = dir / "shared";
  std::filesystem::create_directories(shared / "sub");
  // 100000 / 1024 is about 97.7, hence the "98 KB" expected below.
  std::string content(100000, 'x');
  // The repeating alphabet lets the final comparison notice lost or shifted data, unless the shift
  // is a multiple of 26 bytes.
  for (size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>('a' + i % 26);
  std::ofstream(shared / "data.bin", std::ios::binary) << content;
  std::filesystem::create_directories(dir / "downloads");
  const std::filesystem::path outDirs[] = {dir / "downloads", dir / "new" / "deeper" / "out"};

  for (const auto& outDir : outDirs) {
    // The second round needs the agent back from the first session before it can ask for consent
    // again.
    ASSERT_TRUE(waitPhase(agent::PhaseReady)) << outDir;
    Options o = base();
    // No time is spent watching the stream; the listing and the download are still carried out.
    o.Seconds = 0;
    o.List = shared.string();
    o.Get = (shared / "data.bin").string();
    o.Out = outDir.string();
    auto [fut, out] = start(o);
    ASSERT_TRUE(waitPhase(agent::PhaseConsent)) << outDir;
    desk->Approve(desk->State().RequestID);
    ASSERT_EQ(fut.wait_for(60s), std::future_status::ready) << outDir;
    std::string text = slurp(out);
    ASSERT_EQ(fut.get(), ExitOK) << outDir << "\n" << text;
    // One search covers the heading, the order and the sizes: the folder comes before the file,
    // though "data.bin" sorts ahead of "sub".
    EXPECT_NE(text.find("list: " + shared.string() + "\n  dir   sub\n  file  data.bin (98 KB)"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("get: " + o.Get + ": 98 KB"), std::string::npos) << text;
    std::ifstream in(outDir / "data.bin", std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, content) << outDir;
  }
}

// Names on the other machine are the other machine's to choose: printed, they
// cannot colour the terminal, retitle it or start a line of their own.
TEST_F(ProbeTest, RemoteNamesArePrintedEscaped) {
  auto shared = dir / "odd";
  // A hex escape takes in as many hex digits as follow it, so these literals work because ']' and
  // '[' are not hex digits.
  std::filesystem::create_directories(shared / "dir\x1b]0;owned\x07");
  std::ofstream(shared / "red\x1b[31m\nphase: live") << "x";
  std::ofstream(shared / "plain.txt") << "x";
  Options o = base();
  o.Seconds = 0;
  o.List = shared.string();
  auto [fut, out] = start(o);
  ASSERT_TRUE(waitPhase(agent::PhaseConsent));
  desk->Approve(desk->State().RequestID);
  ASSERT_EQ(fut.wait_for(60s), std::future_status::ready);
  std::string text = slurp(out);
  ASSERT_EQ(fut.get(), ExitOK) << text;
  // A name with control characters is expected in quotes with its escapes spelled out: BEL as \a,
  // newline as \n, ESC as \x1b. The plain name below stays unquoted.
  EXPECT_NE(text.find("\n  dir   \"dir\\x1b]0;owned\\a\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  file  plain.txt ("), std::string::npos) << text;
  EXPECT_NE(text.find("\n  file  \"red\\x1b[31m\\nphase: live\" ("), std::string::npos) << text;
  // Searches the whole output, so a raw control byte printed outside the listing would be caught
  // too.
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(text.find('\x07'), std::string::npos) << text;
}

TEST(ProbeOptionsTest, Parse) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
  };
  // Options are accepted with one dash or two, and with the value after "=" or as the next
  // argument. The refusals cover a missing server, an ID of eight digits or with a letter, half a
  // tune pair, a click fraction above 1, a non-number and stray arguments.
  const Case cases[] = {
      {{"--server", "ws://x/ws", "--id", "123456789"}, true},
      {{"--server", "ws://x/ws", "--id", "123456789", "--plain"}, true},
      {{"-server=ws://x/ws", "-id=123456789", "-tune", "15,70", "-click", "0.5,0.25", "-list="},
       true},
      {{"--id", "123456789"}, false},
      {{"--server", "ws://x/ws", "--id", "12345678"}, false},
      {{"--server", "ws://x/ws", "--id", "12345678a"}, false},
      {{"--server", "ws://x/ws", "--id", "123456789", "--tune", "15"}, false},
      {{"--server", "ws://x/ws", "--id", "123456789", "--click", "1.5,0"}, false},
      {{"--server", "ws://x/ws", "--id", "123456789", "--seconds", "x"}, false},
      {{"--server", "ws://x/ws", "--id", "123456789", "extra"}, false},
      {{"--bogus"}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ParseOptions(c.args).has_value(), c.ok) << c.args[0];
  auto o = ParseOptions(
      {"-server=ws://x/ws", "-id=123456789", "-tune", "15,70", "-click", "0.5,0.25", "-list="});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->Tune, std::make_pair(15, 70));
  EXPECT_EQ(o->Click, std::make_pair(0.5, 0.25));
  EXPECT_TRUE(o->ListRoot);
  EXPECT_EQ(o->Name, "brenvo-probe");
  EXPECT_FALSE(o->Plain);
  auto plain = ParseOptions({"--server", "ws://x/ws", "--id", "123456789", "--plain"});
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->Plain);
  EXPECT_NE(Usage().find("plain"), std::string::npos);
  EXPECT_TRUE(base::Is(ParseOptions({"-h"}).error(), base::ErrHelp));
}

// What the probe sends on "input", as a scripted sharing side (a real peer
// connection; the agent keeps what it got to itself) receives it: the
// announcement of the extensions first by default, none with --plain, then
// the key press asked for. Once the stand-in has seen "input" close after
// the probe ended, everything sent on it is in.
TEST(ProbeInputTest, PlainAnnouncesNoExtensions) {
  // This test stands outside the fixture, so it sets up loopback, the log sink and the service
  // itself.
  peer::Factory::ConfigureShared({.AllowLoopback = true});
  base::SetLogSink([](std::string_view) {});
  auto server = brenvo::testing::SignalServerProcess::Start();
  ASSERT_TRUE(server) << server.error().Message();
  // Messages are compared as exact text, so the order of the JSON fields matters as well as their
  // values.
  const std::string down = R"({"t":"key","act":"down","code":"KeyA"})";
  const std::string up = R"({"t":"key","act":"up","code":"KeyA"})";
  // Each case registers under its own ID, so the second round cannot be mixed up with the first on
  // the shared service.
  const struct {
    const char* name;
    const char* id;
    bool plain;
    std::vector<std::string> want;
  } cases[] = {
      {"default", "200000001", false, {R"({"t":"caps","caps":["lossless","copy"]})", down, up}},
      {"--plain", "200000002", true, {down, up}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    viewer::testing::StandIn agent;
    // Registered before the probe starts, since dialling an unknown ID ends in failure.
    agent.Register((*server)->URL(), c.id);
    Options o;
    o.Server = (*server)->URL();
    o.ID = c.id;
    o.Seconds = 0;
    o.Timeout = 30;
    o.Key = "KeyA";
    o.Plain = c.plain;
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    // Captures by reference: fut is declared after o and out, so it is destroyed first and its
    // destructor waits for the run.
    auto fut = std::async(std::launch::async, [&] { return probe::Run(o, out); });
    protocol::Signal peerSig = agent.Expect("peer");
    viewer::testing::ConnectPeer(agent, peerSig.From, [] { return true; });
    ASSERT_TRUE(agent.channels["video"]->SendBinary(protocol::EncodeInit(64, 64)));
    ASSERT_EQ(fut.wait_for(60s), std::future_status::ready);
    const int code = fut.get();
    // The probe has finished writing by now; the temporary file is read back from its start
    // through the same handle.
    std::rewind(out);
    std::string printed;
    // An int, so that EOF stays distinct from a byte of value 255.
    for (int ch; (ch = std::fgetc(out)) != EOF;)
      printed.push_back(static_cast<char>(ch));
    std::fclose(out);
    EXPECT_EQ(code, ExitOK) << printed;
    auto& input = agent.channels["input"];
    ASSERT_TRUE(
        viewer::testing::Eventually([&] { return input->State() == peer::ChannelState::Closed; }));
    std::lock_guard lock(agent.mu);
    // Equality checks order and absence together: caps has to come first by default and must not
    // appear with --plain.
    EXPECT_EQ(agent.received["input"], c.want);
  }
  base::SetLogSink(nullptr);
}

}  // namespace
}  // namespace probe
