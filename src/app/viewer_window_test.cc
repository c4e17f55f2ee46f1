// The remote-screen window on a private Xvfb against the real signalling
// service: what it shows read back from the X server, its close as a window
// manager asks for it, and a scripted sharing side over real WebRTC that
// sends silent, restless and broken screen streams. The window, its session,
// the toolkit and the loop are the real ones.

#include "app/viewer_window.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "app/testing/x_shot.h"
#include "app/viewer_layout.h"
#include "app/viewer_model.h"
#include "app/viewer_painter.h"
#include "protocol/screen.h"
#include "protocol/signal.h"
#include "rtc/peer.h"
#include "server/testing/signal_server_process.h"
#include "server/testing/websocket_client.h"
#include "ui/test_display.h"
#include "ui/window.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using brenvo::testing::SignalServerProcess;
using brenvo::testing::WebSocketClient;
using ui::testing::PumpPending;
using ui::testing::PumpUntil;
using ui::testing::RunCommand;
using Bytes = std::vector<uint8_t>;

constexpr const char* Number = "123456789";

// Pumps until the session has taken in sent frames. A backlog drains slowly
// under a sanitizer, so this fails only when it stops draining for 20 s.
bool FramesTakenIn(ViewerModel& m, int64_t sent) {
  int64_t seen = -1;
  while (!PumpUntil([&] { return m.Session().GetStats().Frames == sent; }, 20s)) {
    const int64_t now = m.Session().GetStats().Frames;
    if (now == seen) return false;
    seen = now;
  }
  return true;
}

// A w x h JPEG of one colour.
Bytes solidJpeg(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  for (size_t i = 0; i < rgb.size(); i += 3) {
    rgb[i] = r;
    rgb[i + 1] = g;
    rgb[i + 2] = b;
  }
  tjhandle c = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(c, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_420, 80, 0), 0);
  Bytes jpeg(out, out + size);
  tjFree(out);
  tjDestroy(c);
  return jpeg;
}

// A valid JPEG whose frame header announces w x h instead of its real size.
Bytes lyingJpeg(int w, int h) {
  Bytes j = solidJpeg(16, 16, 200, 40, 40);
  for (size_t i = 0; i + 8 < j.size(); ++i) {
    if (j[i] == 0xFF && j[i + 1] == 0xC0) {  // SOF0: length, precision, height, width
      j[i + 5] = static_cast<uint8_t>(h >> 8);
      j[i + 6] = static_cast<uint8_t>(h);
      j[i + 7] = static_cast<uint8_t>(w >> 8);
      j[i + 8] = static_cast<uint8_t>(w);
      return j;
    }
  }
  ADD_FAILURE() << "no SOF0 marker";
  return j;
}

template <size_t N>
Bytes bytes(const std::array<uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

// The scripted sharing side: registered under Number with the signalling
// service, it answers the viewer's introduction with an offer of the four
// channels and trades candidates until they are open; then the test sends
// what it likes on "video". Built from the same peer layer as the agent.
class SharingSide {
 public:
  ~SharingSide() {
    if (pc) pc->Close();
  }

  void Register(const std::string& url) {
    auto c = WebSocketClient::Dial(url);
    ASSERT_TRUE(c) << c.error().Message();
    ws = std::move(*c);
    ASSERT_TRUE(ws->Send({.Type = "register", .Role = "agent", .ID = Number}));
    auto ok = ws->Read();
    ASSERT_TRUE(ok && ok->Type == "ok");
  }

  // From a thread of the test's own: the loop must keep running meanwhile,
  // since the viewer's callbacks go through it.
  base::Status Connect() {
    auto peerSig = expect("peer");
    if (!peerSig) return base::Fail(peerSig.error());
    const std::string to = peerSig->From;
    auto offer = makeOffer();
    if (!offer) return base::Fail(offer.error());
    if (auto st = ws->Send({.Type = "offer", .To = to, .SDP = *offer}); !st) return st;
    auto answer = expect("answer");
    if (!answer) return base::Fail(answer.error());
    if (auto st = pc->SetRemoteDescription("answer", answer->SDP); !st) return st;
    for (auto& sig : early)
      addCandidate(sig);
    size_t sent = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::vector<protocol::CandidateInit> batch;
      {
        std::lock_guard lock(mu);
        batch.assign(candidates.begin() + static_cast<long>(sent), candidates.end());
        sent = candidates.size();
      }
      for (auto& c : batch)
        (void)ws->Send({.Type = "ice", .To = to, .Candidate = protocol::EncodeCandidate(c)});
      if (auto sig = ws->Read(20ms); sig && sig->Type == "ice") addCandidate(*sig);
      bool open = channels.size() == 4;
      for (auto& [label, ch] : channels)
        open &= ch->State() == peer::ChannelState::Open;
      if (open) return {};
    }
    return base::Fail("the peer connection did not come up");
  }

  // Sends one message on "video", waiting for room while the channel holds
  // more than a megabyte. False once the channel is no longer open.
  bool Send(const Bytes& msg) {
    auto& video = channels.at("video");
    std::unique_lock lock(mu);
    while (video->BufferedAmount() > (1u << 20)) {
      if (video->State() != peer::ChannelState::Open) return false;
      // Room is announced; the bound only rechecks the channel's state.
      roomCv.wait_for(lock, 200ms);
    }
    lock.unlock();
    return video->State() == peer::ChannelState::Open && video->SendBinary(msg).has_value();
  }

  bool VideoOpen() const { return channels.at("video")->State() == peer::ChannelState::Open; }

 private:
  base::Result<protocol::Signal> expect(const std::string& type) {
    for (;;) {
      auto sig = ws->Read(15s);
      if (!sig) return base::Fail(base::Wrapf(sig.error(), "waiting for {}", type));
      if (sig->Type == "ice" && type != "ice") {
        early.push_back(*sig);
        continue;
      }
      if (sig->Type != type) return base::Fail(fmt::format("got {} for {}", sig->Type, type));
      return *sig;
    }
  }

  void addCandidate(const protocol::Signal& sig) {
    if (auto cand = protocol::DecodeCandidate(sig.Candidate)) (void)pc->AddCandidate(*cand);
  }

  base::Result<std::string> makeOffer() {
    auto f = peer::Factory::Create({.AllowLoopback = true});
    if (!f) return base::Fail(f.error());
    factory = *f;
    auto conn =
        factory->CreateConnection({}, {.OnCandidate = [this](const protocol::CandidateInit& c) {
                                    std::lock_guard lock(mu);
                                    candidates.push_back(c);
                                  }});
    if (!conn) return base::Fail(conn.error());
    pc = *conn;
    for (const char* label : {"video", "input", "files", "clip"}) {
      auto ch = pc->CreateChannel(label, {.OnBufferedAmountLow = [this] {
                                    std::lock_guard lock(mu);
                                    roomCv.notify_all();
                                  }});
      if (!ch) return base::Fail(ch.error());
      (*ch)->SetBufferedAmountLowThreshold(256u << 10);
      channels[label] = *ch;
    }
    auto offer = pc->CreateOffer();
    if (!offer) return base::Fail(offer.error());
    if (auto st = pc->SetLocalDescription("offer", *offer); !st) return base::Fail(st.error());
    return *offer;
  }

  std::unique_ptr<WebSocketClient> ws;
  std::shared_ptr<peer::Factory> factory;
  std::shared_ptr<peer::Connection> pc;
  std::map<std::string, std::shared_ptr<peer::DataChannel>> channels;
  std::vector<protocol::Signal> early;  // the viewer's candidates that came before its answer
  std::mutex mu;                        // guards candidates
  std::vector<protocol::CandidateInit> candidates;
  std::condition_variable roomCv;
};

// Sends frames on a thread of its own until stopped, until the channel
// closes, or after a bounded number of frames.
class Stream {
 public:
  // frame(i): the messages of the i-th frame. taken, when given, counts the
  // frames the viewer has taken in: the stream then keeps at most Window
  // frames ahead of it, so a slow build (a sanitizer's) is flooded as hard
  // but is not left a backlog of minutes to drain.
  Stream(SharingSide& side, std::function<std::vector<Bytes>(int)> frame,
         std::function<int64_t()> taken = nullptr)
      : thread([this, &side, frame = std::move(frame), taken = std::move(taken)] {
          for (int i = 0; i < MaxFrames && !stop; ++i) {
            while (taken && !stop && i - taken() > Window)
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            for (const auto& msg : frame(i)) {
              if (!side.Send(msg)) return;
            }
            ++frames;
          }
          exhausted = true;
        }) {}
  ~Stream() { Stop(); }

  void Stop() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
  int Frames() const { return frames; }
  bool Exhausted() const { return exhausted; }

  static constexpr int MaxFrames = 200000;
  static constexpr int64_t Window = 200;

 private:
  std::atomic<bool> stop{false}, exhausted{false};
  std::atomic<int> frames{0};
  std::thread thread;
};

class ViewerWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer::Factory::ConfigureShared({.AllowLoopback = true}); }

  void SetUp() override {
    auto display = ui::testing::StartDisplay();
    ASSERT_TRUE(display) << display.error().Message();
    ASSERT_TRUE(ui::SetDPIAware());
    auto s = SignalServerProcess::Start();
    ASSERT_TRUE(s) << s.error().Message();
    server = std::move(*s);
    viewers = std::make_unique<ViewerWindows>(base::SystemClock());
  }

  void TearDown() override {
    viewers.reset();  // when the test has not
    PumpPending();
    server.reset();
  }

  // Opens the window for Number, counting its paints, and waits until it shows.
  void open() {
    auto st = viewers->Open(server->URL(), Number, "", "Tess");
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_EQ(viewers->Count(), 1u);
    ui::Window& w = viewers->WindowAt(0);
    auto paint = std::move(w.OnPaint);
    w.OnPaint = [this, paint](ui::Canvas& c, ui::Rect b) {
      paint(c, b);
      ++paints;
    };
    ASSERT_TRUE(PumpUntil([&] { return ui::testing::IsViewable(w); }));
    xid = w.Handle();
  }

  // The scripted side connects while the loop runs.
  void connect(SharingSide& side) {
    std::atomic<bool> done{false};
    base::Status st;
    std::thread t([&] {
      st = side.Connect();
      done = true;
    });
    PumpUntil([&] { return done.load(); }, 40s);
    t.join();
    ASSERT_TRUE(st) << st.error().Message();
  }

  // Waits until the window shows colour c somewhere in r, reading the
  // screen after each paint (reading it in a loop would starve the paints).
  ::testing::AssertionResult shows(ui::Rect r, ui::Color c, int tolerance = 0) {
    auto near = [&](ui::Color p) {
      for (int shift : {0, 8, 16}) {
        if (std::abs(int((p >> shift) & 0xFF) - int((c >> shift) & 0xFF)) > tolerance) return false;
      }
      return true;
    };
    ui::Color seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (viewers->Count() > 0) {
      int before = paints;
      auto px = ui::testing::ReadPixels(viewers->WindowAt(0));
      if (px.W >= r.X + r.W && px.H >= r.Y + r.H) {
        seen = px.At(r.X, r.Y);
        for (int y = r.Y; y < r.Y + r.H; ++y)
          for (int x = r.X; x < r.X + r.W; ++x)
            if (near(px.At(x, y))) return ::testing::AssertionSuccess();
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms || !PumpUntil([&] { return paints > before; }, left)) break;
      PumpPending();
    }
    return ::testing::AssertionFailure()
           << fmt::format("{{{}, {}, {}, {}}} lacks {:06x} ({:06x} at its corner)", r.X, r.Y, r.W,
                          r.H, c, seen);
  }

  // Where the status screen's headline goes in the window as it is now.
  ui::Rect headline() {
    auto [w, h] = viewers->WindowAt(0).ClientSize();
    const ViewerLayout l = LayoutViewer({0, 0, w, h}, 96, false, 0, 0, {});
    const int boxW = std::min(l.Area.W - 48, 460);
    return {l.Area.X + (l.Area.W - boxW) / 2, l.Area.Y + l.Area.H / 2 - 48, boxW, 32};
  }

  // The loop still turns: closures posted from another thread run, and the
  // window paints again, n times over.
  ::testing::AssertionResult responsive(int n) {
    for (int i = 0; i < n; ++i) {
      auto ran = std::make_shared<std::atomic<bool>>(false);
      const int before = paints;
      std::thread([ran] { ui::Post([ran] { *ran = true; }); }).join();
      if (!PumpUntil([&] { return ran->load() && paints > before; }, 10s)) {
        return ::testing::AssertionFailure()
               << fmt::format("round {}: post {}, paints {} -> {}", i,
                              ran->load() ? "ran" : "stuck", before, paints);
      }
    }
    return ::testing::AssertionSuccess();
  }

  // Asks the window to close as the window manager's close button does, and
  // waits until the registry has let it go.
  ::testing::AssertionResult closeWindow(size_t left = 0) {
    if (auto st = testing::AskToClose(xid); !st) {
      return ::testing::AssertionFailure() << st.error().Message();
    }
    if (!PumpUntil([&] { return viewers->Count() == left; }, 10s)) {
      return ::testing::AssertionFailure() << "the window is still open";
    }
    return ::testing::AssertionSuccess();
  }

  std::unique_ptr<SignalServerProcess> server;
  std::unique_ptr<ViewerWindows> viewers;
  int paints = 0;
  uint64_t xid = 0;
};

TEST_F(ViewerWindowTest, OpensWithItsNamesAndShowsAFailedDial) {
  open();  // nobody registered Number; the process's first window
  const std::string id = std::to_string(xid);
  auto props =
      RunCommand({"xprop", "-id", id, "_NET_WM_NAME", "WM_WINDOW_ROLE", "WM_NORMAL_HINTS"});
  ASSERT_EQ(props.ExitCode, 0);
  EXPECT_NE(props.Out.find("_NET_WM_NAME(UTF8_STRING) = \"BrenvoConnect — Remote screen\""),
            std::string::npos)
      << props.Out;
  EXPECT_NE(props.Out.find("WM_WINDOW_ROLE(STRING) = \"BrenvoConnectViewer\""), std::string::npos)
      << props.Out;
  EXPECT_NE(props.Out.find("minimum size: 560 by 380"), std::string::npos) << props.Out;
  EXPECT_FALSE(viewers->WindowAt(0).QuitOnDestroy);

  ViewerModel& m = viewers->ModelAt(0);
  EXPECT_TRUE(PumpUntil([&] { return m.Phase() == viewer::PhaseFailed; }, 15s));
  EXPECT_FALSE(m.Detail().empty());
  EXPECT_TRUE(shows(headline(), VColBad));  // "Could not connect"

  // The program's main window (in front of the status text from here on),
  // whose end ends the loop.
  auto main = ui::NewWindow("BrenvoConnect", "BrenvoConnectMain", 300, 200);
  ASSERT_TRUE(main);
  ui::Window& mainWin = **main;
  mainWin.QuitOnDestroy = true;
  mainWin.OnPaint = [](ui::Canvas& c, ui::Rect b) { c.Fill(b, 0xFFFFFF); };
  mainWin.Show();

  // Another window for the same machine is a window of its own.
  auto second = viewers->Open(server->URL(), Number, "", "Tess");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(viewers->Count(), 2u);
  const uint64_t secondXid = viewers->WindowAt(1).Handle();

  ASSERT_TRUE(closeWindow(1));
  EXPECT_EQ(viewers->WindowAt(0).Handle(), secondXid);
  xid = secondXid;
  ASSERT_TRUE(closeWindow());

  // The loop goes on for the main window: it ends only when the main window
  // goes, closed here from a paint of its own.
  EXPECT_TRUE(mainWin.IsOpen());
  bool closing = false;
  mainWin.OnPaint = [&](ui::Canvas& c, ui::Rect b) {
    c.Fill(b, 0xFFFFFF);
    if (!closing) {
      closing = true;
      mainWin.Close();
    }
  };
  mainWin.StartTimer(1, 20);
  mainWin.Run();
  EXPECT_TRUE(closing);
  EXPECT_FALSE(mainWin.IsOpen());
}

TEST_F(ViewerWindowTest, SilentSharingSide) {
  SharingSide side;
  side.Register(server->URL());
  open();
  connect(side);
  ViewerModel& m = viewers->ModelAt(0);
  EXPECT_TRUE(PumpUntil([&] { return m.Phase() == viewer::PhaseNegotiating; }));
  // "Permission granted", and the window keeps living without a picture.
  EXPECT_TRUE(shows(headline(), VColInk));
  EXPECT_TRUE(responsive(3));
  EXPECT_EQ(m.Phase(), viewer::PhaseNegotiating);

  // Closing the window closes the session: the other side sees its
  // channels go.
  ASSERT_TRUE(closeWindow());
  EXPECT_TRUE(PumpUntil([&] { return !side.VideoOpen(); }, 20s));
}

TEST_F(ViewerWindowTest, ScreenSizeChangingEveryFrame) {
  SharingSide side;
  side.Register(server->URL());
  open();
  connect(side);

  struct Size {
    int W, H;
  };
  // Ordinary screens, slivers, the largest side accepted, and sizes that are
  // refused (too large, empty).
  const Size sizes[] = {{1920, 1080}, {1, 1}, {4096, 2160},   {8, 16384},   {16384, 8},
                        {800, 600},   {0, 0}, {65535, 65535}, {2560, 1600}, {17, 3}};
  const Bytes tile = solidJpeg(64, 64, 30, 160, 60);
  auto frame = [&](int i) {
    const Size s = sizes[i % std::size(sizes)];
    auto t = protocol::EncodeTile(0, 0, 64, 64, tile);
    return std::vector<Bytes>{bytes(protocol::EncodeInit(s.W, s.H)), t,
                              bytes(protocol::EncodeStat(i + 1, 1, t.size()))};
  };

  ViewerModel& m = viewers->ModelAt(0);
  auto taken = [&m] { return m.Session().GetStats().Frames; };
  {
    Stream stream(side, frame, taken);
    ASSERT_TRUE(PumpUntil([&] { return m.IsLive(); }, 15s));
    const int before = stream.Frames();
    EXPECT_TRUE(responsive(5));
    // The stream was flowing all the while.
    EXPECT_FALSE(stream.Exhausted());
    EXPECT_GT(stream.Frames(), before);
    stream.Stop();
    // Every frame is taken in, and the size is the last one announced: at
    // once, or when the budget of size changes the flood used up allows it.
    ASSERT_TRUE(side.Send(bytes(protocol::EncodeInit(1280, 720))));
    ASSERT_TRUE(side.Send(bytes(protocol::EncodeStat(0, 0, 0))));
    const int sent = stream.Frames() + 1;
    EXPECT_TRUE(FramesTakenIn(m, sent));
    EXPECT_EQ(m.Session().GetStats().Frames, sent);
    EXPECT_TRUE(PumpUntil(
        [&] {
          const viewer::Stats st = m.Session().GetStats();
          return st.RemoteW == 1280 && st.RemoteH == 720 &&
                 m.Session().FrameBuffer().Size() == std::make_pair(1280, 720);
        },
        20s));
    const viewer::Stats st = m.Session().GetStats();
    EXPECT_EQ(st.RemoteW, 1280);
    EXPECT_EQ(st.RemoteH, 720);
  }

  // Closing while the stream flows.
  Stream stream(side, frame);
  EXPECT_TRUE(responsive(1));
  ASSERT_TRUE(closeWindow());
  stream.Stop();
  EXPECT_TRUE(PumpUntil([&] { return !side.VideoOpen(); }, 20s));
}

TEST_F(ViewerWindowTest, TilesThatDoNotDecode) {
  SharingSide side;
  side.Register(server->URL());
  open();
  connect(side);

  const Bytes good = solidJpeg(64, 64, 220, 220, 220);
  Bytes soiThenJunk = {0xFF, 0xD8, 0xFF};
  for (int i = 0; i < 4000; ++i)
    soiThenJunk.push_back(static_cast<uint8_t>(i * 7919 % 251));
  const Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13};
  const std::vector<Bytes> broken = {
      protocol::EncodeTile(0, 0, 64, 64, {}),  // the 9-byte tile: no image
      protocol::EncodeTile(64, 0, 64, 64, soiThenJunk),
      protocol::EncodeTile(128, 0, 64, 64, png),
      protocol::EncodeTile(0, 64, 64, 64, lyingJpeg(60000, 60000)),  // far over the tile limit
      protocol::EncodeTile(0, 64, 64, 64, lyingJpeg(0, 64)),
  };
  const int goodPerFrame = 1;
  auto frame = [&](int i) {
    std::vector<Bytes> msgs;
    if (i == 0) msgs.push_back(bytes(protocol::EncodeInit(640, 480)));
    msgs.insert(msgs.end(), broken.begin(), broken.end());
    msgs.push_back(protocol::EncodeTile((i % 10) * 64, 128, 64, 64, good));
    msgs.push_back(bytes(protocol::EncodeStat(i + 1, broken.size() + 1, 0)));
    return msgs;
  };

  ViewerModel& m = viewers->ModelAt(0);
  auto taken = [&m] { return m.Session().GetStats().Frames; };
  {
    Stream stream(side, frame, taken);
    ASSERT_TRUE(PumpUntil([&] { return m.IsLive(); }, 15s));
    const int before = stream.Frames();
    EXPECT_TRUE(responsive(5));
    EXPECT_FALSE(stream.Exhausted());
    EXPECT_GT(stream.Frames(), before);
    stream.Stop();
    const int sent = stream.Frames();
    EXPECT_TRUE(FramesTakenIn(m, sent));
    // Only the good tiles count; the broken ones were dropped.
    const viewer::Stats st = m.Session().GetStats();
    EXPECT_EQ(st.Tiles, int64_t{sent} * goodPerFrame);
    EXPECT_EQ(st.RemoteW, 640);
  }
  // The good tiles are on the screen.
  auto [w, h] = viewers->WindowAt(0).ClientSize();
  const ViewerLayout l = LayoutViewer({0, 0, w, h}, 96, false, 640, 480, {});
  EXPECT_TRUE(shows(l.Screen, 0xDCDCDC, 2));

  // The registry's end (the program's) closes the window still open while
  // the stream flows, and waits for its session.
  Stream stream(side, frame);
  EXPECT_TRUE(responsive(1));
  viewers.reset();
  stream.Stop();
  EXPECT_TRUE(PumpUntil([&] { return !side.VideoOpen(); }, 20s));
}

}  // namespace
}  // namespace app
