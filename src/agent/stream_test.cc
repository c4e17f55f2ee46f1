// The streaming loop over a real tiler, one tick at a time or on a driven
// clock. Two parts are stand-ins, because a test cannot make the real ones
// do what it needs on cue: the channel (a real one's buffered amount cannot
// be set, nor its sends made to fail) and the capturer (its frames are the
// test's own bytes, so each pass's content, size and failures are exact).
// stream_session_test runs the real capturer and channel end to end.
#include "agent/stream.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "base/log.h"
#include "protocol/screen.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr int cfgFPS = 15;
constexpr int cfgQuality = 70;

// Frames from a buffer the test writes. With Watch set it follows changes
// as the X11 capturer does: the pokes since the previous capture are its
// damage, taken by every capture (a failed one too) of Scope::Changes.
class scriptedCapturer : public capture::Capturer {
 public:
  scriptedCapturer() { SetSize(200, 130); }

  capture::Rect Bounds() const override { return {10, 20, w, h}; }

  bool WatchChanges(std::function<void()> fn) override {
    ++watchCalls;
    if (!Watch) return false;
    onChange = std::move(fn);
    return true;
  }

  base::Result<capture::Frame> Capture(capture::Scope scope) override {
    if (++inFlight > 1) Overlapped = true;
    struct leave {
      int& n;
      ~leave() { --n; }
    } guard{inFlight};
    ++captures;
    Scopes.push_back(scope);
    if (Clock != nullptr) Times.push_back(Clock->Mono());
    const bool all = !Watch || scope == capture::Scope::Everything || first;
    frameDamage = std::exchange(damage, {});
    if (lost) return base::Fail(base::Error(capture::ErrLost));
    if (failNext > 0) {
      --failNext;
      return base::Fail("capture: XShmGetImage failed");
    }
    first = false;
    // Changes one pixel per capture, so every completed pass sends a frame.
    if (Animate) {
      Poke(0, 0);
      frameDamage.push_back(damage.back());
      damage.clear();
    }
    return capture::Frame{.Pix = pix, .W = w, .H = h, .All = all, .Damage = frameDamage};
  }
  void Close() override {}
  std::string_view Method() const override { return "script"; }

  // A new size, filled with a pattern whose every tile differs.
  void SetSize(int nw, int nh) {
    w = nw, h = nh;
    pix.assign(4 * static_cast<size_t>(w) * h, 0);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        uint8_t* p = &pix[4 * (static_cast<size_t>(y) * w + x)];
        p[0] = static_cast<uint8_t>(x * 3 + y), p[1] = static_cast<uint8_t>(y * 5),
        p[2] = static_cast<uint8_t>(x ^ y);
      }
  }
  // Every pixel from rgb(x, y), reported as one change of the whole frame.
  void Paint(const std::function<uint32_t(int x, int y)>& rgb) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const uint32_t c = rgb(x, y);
        uint8_t* p = &pix[4 * (static_cast<size_t>(y) * w + x)];
        p[0] = static_cast<uint8_t>(c), p[1] = static_cast<uint8_t>(c >> 8),
        p[2] = static_cast<uint8_t>(c >> 16), p[3] = 0;
      }
    damage.push_back({0, 0, w, h});
  }
  // The picture as the next capture returns it.
  encode::Image Picture() const { return {.Pix = pix, .W = w, .H = h}; }
  void Poke(int x, int y) {
    pix[4 * (static_cast<size_t>(y) * w + x)] ^= 0x80;
    damage.push_back({x, y, 1, 1});
  }
  // As the X server's report of a change reaches the capturer's thread.
  void Report() { onChange(); }
  void FailNext(int n) { failNext = n; }
  // Every capture from now on fails for good, as when the display is gone.
  void Lose() { lost = true; }

  bool Animate = false;
  bool Watch = false;
  base::Clock* Clock = nullptr;  // stamps Times when set
  int captures = 0;
  int watchCalls = 0;
  std::vector<capture::Scope> Scopes;  // of every capture
  std::vector<base::MonoTime> Times;   // of every capture
  bool Overlapped = false;

 private:
  std::function<void()> onChange;
  std::vector<capture::Rect> damage, frameDamage;
  bool first = true;
  int inFlight = 0;
  int w = 0, h = 0;
  std::vector<uint8_t> pix;
  int failNext = 0;
  bool lost = false;
};

// A channel whose state and backlog the test sets, recording what is sent.
class recordingChannel : public peer::DataChannel {
 public:
  const std::string& Label() const override { return label; }
  peer::ChannelState State() const override { return state; }
  uint64_t BufferedAmount() const override { return Buffered; }
  void SetBufferedAmountLowThreshold(uint64_t) override {}
  base::Status SendText(std::string_view) override {
    ADD_FAILURE() << "text on video";
    return base::Fail("text");
  }
  base::Status SendBinary(std::span<const uint8_t> data) override {
    if (FailSends) return base::Fail("send queue is full");
    std::lock_guard lock(mu);
    msgs.emplace_back(data.begin(), data.end());
    return {};
  }
  void Close() override { state = peer::ChannelState::Closed; }

  std::vector<std::vector<uint8_t>> Take() {
    std::lock_guard lock(mu);
    return std::exchange(msgs, {});
  }

  std::atomic<peer::ChannelState> state{peer::ChannelState::Open};
  std::atomic<uint64_t> Buffered{0};
  std::atomic<bool> FailSends{false};

 private:
  const std::string label = "video";
  std::mutex mu;  // guards msgs
  std::vector<std::vector<uint8_t>> msgs;
};

// One frame's messages, read back and checked for order.
struct sentFrame {
  std::vector<std::vector<uint8_t>> Raw;  // what the decoded views point into
  std::optional<protocol::InitMsg> Init;
  std::map<std::pair<int, int>, protocol::TileMsg> Tiles;  // JPEG tiles by (x, y)
  // Every tile-shaped message (kinds 2, 4 and 5) by (x, y): its kind and
  // size, and the body behind its header.
  struct Cell {
    uint8_t Kind = 0;
    int W = 0, H = 0;
    std::vector<uint8_t> Body;
  };
  std::map<std::pair<int, int>, Cell> Cells;
  std::vector<protocol::CopyMsg> Copies;
  std::optional<protocol::StatMsg> Stat;
  size_t TileBytes = 0;
  size_t Messages = 0;
};

// extended: the viewer announced the extensions, so kinds 4 to 6 may come;
// otherwise any of them fails the test.
sentFrame readFrame(std::vector<std::vector<uint8_t>> sent, bool extended = false) {
  sentFrame f;
  f.Raw = std::move(sent);
  const auto& msgs = f.Raw;
  f.Messages = msgs.size();
  auto cell = [&f](const protocol::Bytes& m, uint8_t kind, int x, int y, int w, int h) {
    EXPECT_FALSE(f.Stat) << "tile after the stat message";
    std::vector<uint8_t> body(m.begin() + protocol::TileHeaderLen, m.end());
    EXPECT_TRUE(
        f.Cells.emplace(std::pair{x, y}, sentFrame::Cell{kind, w, h, std::move(body)}).second)
        << "tile sent twice";
    f.TileBytes += m.size();
  };
  for (size_t i = 0; i < msgs.size(); ++i) {
    const auto& m = msgs[i];
    const uint8_t kind = protocol::MessageKind(m);
    if (!extended && kind >= protocol::MsgPalette) {
      ADD_FAILURE() << "kind " << int(kind) << " to a viewer that did not ask for it";
      continue;
    }
    switch (kind) {
      case protocol::MsgInit: {
        EXPECT_EQ(i, 0u) << "init after other messages";
        EXPECT_EQ(m.size(), protocol::InitLen);
        f.Init = *protocol::DecodeInit(m);
        break;
      }
      case protocol::MsgTile: {
        auto t = protocol::DecodeTile(m);
        EXPECT_TRUE(t);
        if (!t) break;
        f.Tiles.emplace(std::pair{t->X, t->Y}, *t);
        cell(m, kind, t->X, t->Y, t->W, t->H);
        break;
      }
      case protocol::MsgPalette: {
        auto t = protocol::DecodePalette(m);
        EXPECT_TRUE(t);
        if (!t) break;
        cell(m, kind, t->X, t->Y, t->W, t->H);
        break;
      }
      case protocol::MsgFill: {
        EXPECT_EQ(m.size(), protocol::FillLen);
        auto t = protocol::DecodeFill(m);
        EXPECT_TRUE(t);
        if (!t) break;
        cell(m, kind, t->X, t->Y, t->W, t->H);
        break;
      }
      case protocol::MsgCopy: {
        EXPECT_TRUE(f.Cells.empty() && !f.Stat) << "copy after a tile";
        EXPECT_EQ(m.size(), protocol::CopyLen);
        auto c = protocol::DecodeCopy(m);
        EXPECT_TRUE(c);
        if (!c) break;
        f.Copies.push_back(*c);
        f.TileBytes += m.size();
        break;
      }
      case protocol::MsgStat: {
        EXPECT_EQ(i, msgs.size() - 1) << "stat is not last";
        EXPECT_EQ(m.size(), protocol::StatLen);
        f.Stat = *protocol::DecodeStat(m);
        break;
      }
      default:
        ADD_FAILURE() << "kind " << int(kind);
    }
  }
  // The stat counts every message between init and itself, copies too.
  if (f.Stat) {
    EXPECT_EQ(f.Stat->Tiles, f.Cells.size() + f.Copies.size());
    EXPECT_EQ(f.Stat->Bytes, f.TileBytes);
  } else {
    EXPECT_TRUE(f.Cells.empty() && f.Copies.empty()) << "tiles or copies without a stat message";
  }
  return f;
}

// Every cell of the w x h grid of 64-pixel tiles is there once, with its
// size cut at the edges and a JPEG of exactly that size.
void expectWholeGrid(const sentFrame& f, int w, int h) {
  const int cols = (w + 63) / 64, rows = (h + 63) / 64;
  ASSERT_EQ(f.Tiles.size(), static_cast<size_t>(cols * rows));
  tjhandle tj = tjInitDecompress();
  for (int y = 0; y < h; y += 64)
    for (int x = 0; x < w; x += 64) {
      auto it = f.Tiles.find({x, y});
      ASSERT_NE(it, f.Tiles.end()) << x << "," << y;
      const auto& t = it->second;
      EXPECT_EQ(t.W, std::min(64, w - x));
      EXPECT_EQ(t.H, std::min(64, h - y));
      int jw = 0, jh = 0, sub = 0, cs = 0;
      ASSERT_EQ(tjDecompressHeader3(tj, t.JPEG.data(), t.JPEG.size(), &jw, &jh, &sub, &cs), 0);
      EXPECT_EQ(jw, t.W);
      EXPECT_EQ(jh, t.H);
    }
  tjDestroy(tj);
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(logMu);
      logs.emplace_back(line.size() > 20 ? line.substr(20) : line);
    });
  }
  void TearDown() override {
    if (loop.joinable()) {
      closed->Fire();
      loop.join();
    }
    streamer.reset();
    tiler.reset();
    base::SetLogSink(nullptr);
  }

  void Make(encode::TilerOptions opts = {.HeaderRoom = protocol::TileHeaderLen}) {
    streamer.reset();
    // Workers: 2 whatever the machine, so tiles finish out of grid order.
    if (opts.Workers == 0) opts.Workers = 2;
    tiler = std::make_unique<encode::Tiler>(64, 1, std::move(opts));
    streamer = std::make_unique<Streamer>(
        capturer, *tiler, channel,
        Streamer::Hooks{
            .Tune = [this] { return ClampTuning(wantFPS, wantQuality, cfgFPS, cfgQuality); },
            .Extensions =
                [this] {
                  return encode::Extensions{.Lossless = wantLossless, .Copies = wantCopies};
                },
            .Resized = [this](const capture::Rect& r) { resized.push_back(r); },
            .Sleeping =
                [this](base::MonoTime next) {
                  std::lock_guard lock(sleepMu);
                  ++sleeps;
                  sleepUntil = next;
                  sleepCV.notify_all();
                }});
  }

  // Runs the loop on a thread of its own, on the test's clock.
  void StartRun() {
    capturer.Clock = &clock;
    closed = std::make_unique<base::OnceSignal>();
    events = std::make_unique<StreamEvents>();
    loop = std::thread([this] { end = streamer->Run(clock, *closed, *events); });
  }

  // Waits until the loop has handled what the test did last (a notice, or
  // the clock reaching its next pass) and sleeps again; returns how far
  // ahead it will start its next pass unless woken.
  base::Duration Settle() {
    std::unique_lock lock(sleepMu);
    const bool slept = sleepCV.wait_for(lock, 10s, [&] { return sleeps > settled; });
    EXPECT_TRUE(slept) << "the loop did not go back to sleep";
    stuck = stuck || !slept;
    settled = sleeps;
    return sleepUntil - clock.Mono();
  }

  // Moves the clock to the loop's next pass and waits for it to sleep again.
  base::Duration Step(base::Duration next) {
    clock.Advance(next);
    return Settle();
  }

  // Ends Run as the session does, at once (the clock does not move).
  void Close() {
    closed->Fire();
    loop.join();
  }

  sentFrame Tick(TickResult want = TickDone) {
    EXPECT_EQ(streamer->Tick(), want);
    return readFrame(channel.Take());
  }

  std::vector<std::string> Logs() {
    std::lock_guard lock(logMu);
    return logs;
  }

  scriptedCapturer capturer;
  recordingChannel channel;
  std::atomic<int> wantFPS{0}, wantQuality{0};
  // What the viewer announced.
  std::atomic<bool> wantLossless{false}, wantCopies{false};
  std::atomic<int> faults{0};  // tiles that fail to encode, with the fault installed
  std::unique_ptr<encode::Tiler> tiler;
  std::unique_ptr<Streamer> streamer;
  std::vector<capture::Rect> resized;
  std::mutex logMu;  // guards logs
  std::vector<std::string> logs;

  base::ManualClock clock;
  // Fresh for every run.
  std::unique_ptr<base::OnceSignal> closed;
  std::unique_ptr<StreamEvents> events;
  std::thread loop;
  bool stuck = false;  // a Settle timed out: loops stop
  TickResult end = TickDone;
  std::mutex sleepMu;  // guards sleeps, sleepUntil, settled
  std::condition_variable sleepCV;
  int sleeps = 0, settled = 0;
  base::MonoTime sleepUntil;
};

TEST_F(StreamTest, FramesFollowTheStreamFormat) {
  Make();
  EXPECT_EQ(tiler->Quality(), cfgQuality);

  // First pass: the size, every grid cell, then the stat of frame 1.
  sentFrame f = Tick();
  ASSERT_TRUE(f.Init);
  EXPECT_EQ(f.Init->Width, 200);
  EXPECT_EQ(f.Init->Height, 130);
  expectWholeGrid(f, 200, 130);
  ASSERT_TRUE(f.Stat);
  EXPECT_EQ(f.Stat->Frame, 1u);
  EXPECT_EQ(f.Stat->Tiles, 12);
  ASSERT_EQ(resized.size(), 1u);
  EXPECT_EQ(resized[0].Left, 10);
  EXPECT_EQ(resized[0].Top, 20);
  EXPECT_EQ(resized[0].W, 200);
  EXPECT_EQ(resized[0].H, 130);

  // Unchanged frames send nothing and still count.
  EXPECT_EQ(Tick().Messages, 0u);
  EXPECT_EQ(Tick().Messages, 0u);
  EXPECT_EQ(streamer->Frames(), 3u);

  // One changed pixel: its tile alone, in frame 4.
  capturer.Poke(70, 129);
  f = Tick();
  EXPECT_FALSE(f.Init);
  ASSERT_EQ(f.Tiles.size(), 1u);
  EXPECT_EQ(f.Tiles.begin()->first, (std::pair{64, 128}));
  EXPECT_EQ(f.Tiles.begin()->second.H, 2);
  ASSERT_TRUE(f.Stat);
  EXPECT_EQ(f.Stat->Frame, 4u);

  // A new size: init again, the whole new grid, and the injector follows.
  capturer.SetSize(1000, 70);
  f = Tick();
  ASSERT_TRUE(f.Init);
  EXPECT_EQ(f.Init->Width, 1000);
  EXPECT_EQ(f.Init->Height, 70);
  expectWholeGrid(f, 1000, 70);
  EXPECT_EQ(f.Tiles.at({960, 64}).W, 40);
  ASSERT_TRUE(f.Stat);
  EXPECT_EQ(f.Stat->Frame, 5u);
  ASSERT_EQ(resized.size(), 2u);
  EXPECT_EQ(resized[1].W, 1000);
  EXPECT_EQ(resized[1].H, 70);
}

// Black-on-white text in 16-pixel lines, scrolled up by `scroll` pixels: as a
// terminal shows it, with an empty margin on the right.
uint32_t textAt(int x, int y, int scroll) {
  if (x >= 256) return 0xFFFFFF;
  const int line = (y + scroll) / 16, row = (y + scroll) % 16;
  const int col = x / 8, cx = x % 8;
  if (row < 3 || row >= 13 || cx >= 6) return 0xFFFFFF;
  const uint32_t glyph = static_cast<uint32_t>(line * 131 + col * 31) * 2654435761u;
  if ((glyph >> 28) % 5 == 0) return 0xFFFFFF;  // a space
  return (glyph >> (row - 3 + cx)) & 1 ? 0x101010 : 0xFFFFFF;
}

// What the viewer announced reaches the tiler, and the stream carries exactly
// what the tiler made of each frame: its copies first, then every tile with
// the kind byte of its encoding, with a stat counting them all. A tiler of
// the test's own, fed the same frames and told the same, is the reference.
// A viewer that announced nothing (or no longer does) gets kinds 1 to 3 only.
TEST_F(StreamTest, FramesCarryWhatTheViewerAnnounced) {
  struct Case {
    std::string name;
    bool lossless, copies;
    size_t headerRoom;
  };
  const Case cases[] = {
      {"nothing announced", false, false, protocol::TileHeaderLen},
      {"lossless", true, false, protocol::TileHeaderLen},
      {"copy", false, true, protocol::TileHeaderLen},
      {"lossless and copy", true, true, protocol::TileHeaderLen},
      {"lossless and copy, no header room", true, true, 0},
  };
  struct Step {
    int scroll;
    bool announced;  // the viewer's announcement stands
  };
  const Step steps[] = {{0, true},   {16, true},  {32, true},  {32, true}, {64, true},
                        {80, false}, {96, false}, {112, true}, {128, true}};
  auto kindOf = [](encode::TileKind k) {
    return k == encode::TileKind::Palette ? protocol::MsgPalette
           : k == encode::TileKind::Fill  ? protocol::MsgFill
                                          : protocol::MsgTile;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t lossless = 0, copies = 0;  // tiles of kinds 4 and 5, copy messages
    capturer = scriptedCapturer();
    capturer.SetSize(320, 192);
    wantLossless = false;
    wantCopies = false;
    Make({.HeaderRoom = c.headerRoom});
    encode::Tiler ref(64, cfgQuality, {.Workers = 1});
    for (size_t i = 0; i < std::size(steps); ++i) {
      SCOPED_TRACE("step " + std::to_string(i + 1));
      const Step& st = steps[i];
      const encode::Extensions ext{.Lossless = c.lossless && st.announced,
                                   .Copies = c.copies && st.announced};
      wantLossless = ext.Lossless;
      wantCopies = ext.Copies;
      if (ref.GetExtensions() != ext) ref.SetExtensions(ext);
      capturer.Paint([&](int x, int y) { return textAt(x, y, st.scroll); });
      const encode::Changes want = ref.Changed(capturer.Picture());
      ASSERT_TRUE(want.Encoded);

      EXPECT_EQ(streamer->Tick(), TickDone);
      sentFrame f = readFrame(channel.Take(), ext.Lossless || ext.Copies);
      EXPECT_EQ(tiler->GetExtensions(), ext);
      EXPECT_EQ(f.Init.has_value(), want.Resized);
      ASSERT_EQ(f.Copies.size(), want.Copies.size());
      for (size_t k = 0; k < want.Copies.size(); ++k) {
        const encode::Copy& w = want.Copies[k];
        const protocol::CopyMsg& g = f.Copies[k];
        EXPECT_EQ((encode::Copy{g.SrcX, g.SrcY, g.W, g.H, g.DstX, g.DstY}), w) << "copy " << k;
      }
      ASSERT_EQ(f.Cells.size(), want.Tiles.size());
      for (const encode::Tile& t : want.Tiles) {
        auto it = f.Cells.find({t.X, t.Y});
        ASSERT_NE(it, f.Cells.end()) << t.X << "," << t.Y;
        EXPECT_EQ(it->second.Kind, kindOf(t.Kind)) << t.X << "," << t.Y;
        EXPECT_EQ(it->second.W, t.W);
        EXPECT_EQ(it->second.H, t.H);
        EXPECT_TRUE(std::ranges::equal(it->second.Body, t.Body())) << t.X << "," << t.Y;
      }
      EXPECT_EQ(f.Stat.has_value(), !want.Tiles.empty() || !want.Copies.empty());
      copies += f.Copies.size();
      for (const auto& [at, cell] : f.Cells)
        lossless += cell.Kind != protocol::MsgTile;
      if (f.Stat) {
        EXPECT_EQ(f.Stat->Frame, streamer->Frames());
      }
    }
    // Text in two colours goes lossless, and its scroll as copies.
    EXPECT_EQ(lossless > 0, c.lossless);
    EXPECT_EQ(copies > 0, c.copies);
  }
}

TEST_F(StreamTest, TilerWithoutHeaderRoomStillSendsWholeTiles) {
  Make({.HeaderRoom = 0});
  sentFrame f = Tick();
  ASSERT_TRUE(f.Init);
  expectWholeGrid(f, 200, 130);
}

TEST_F(StreamTest, CongestionTradesQualityAndSkipsPasses) {
  struct step {
    uint64_t backlog;
    TickResult want;
    int quality;  // the tiler's quality after the tick
  };
  struct scenario {
    std::string name;
    int base;
    std::vector<step> steps;
  };
  const uint64_t over = bufferHighWater + 1, quiet = 0, mid = 100000;
  std::vector<step> stuck;
  for (int q : {65, 60, 55, 50, 45, 40, 35, 30, 25, 20, 20, 20})
    stuck.push_back({over, TickCongested, q});
  const scenario scenarios[] = {
      {"permanent congestion falls to 20 and sends nothing", 70, stuck},
      {"one congested tick comes back 1 above the base",
       70,
       {{quiet, TickDone, 70},
        {over, TickCongested, 65},
        {quiet, TickDone, 71},
        {quiet, TickDone, 71}}},
      {"thresholds: 262144 is not congested, 32768 is not quiet",
       70,
       {{bufferHighWater, TickDone, 70},
        {over, TickCongested, 65},
        {bufferLowWater, TickDone, 65},
        {mid, TickDone, 65},
        {bufferLowWater - 1, TickDone, 71}}},
      {"deep congestion climbs back by 6",
       70,
       {{over, TickCongested, 65},
        {over, TickCongested, 60},
        {over, TickCongested, 55},
        {quiet, TickDone, 61},
        {mid, TickDone, 61},
        {quiet, TickDone, 67},
        {quiet, TickDone, 73},
        {quiet, TickDone, 73}}},
      {"rising quality stops at 95", 95, {{over, TickCongested, 90}, {quiet, TickDone, 95}}},
      {"falling quality stops at 20",
       22,
       {{over, TickCongested, 20},
        {over, TickCongested, 20},
        {quiet, TickDone, 26},
        {quiet, TickDone, 26}}},
  };
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    capturer = scriptedCapturer();
    capturer.Animate = true;
    wantQuality = sc.base;
    Make();
    uint32_t done = 0;
    for (size_t i = 0; i < sc.steps.size(); ++i) {
      SCOPED_TRACE("tick " + std::to_string(i + 1));
      const step& s = sc.steps[i];
      channel.Buffered = s.backlog;
      const int capturesBefore = capturer.captures;
      sentFrame f = Tick(s.want);
      EXPECT_EQ(tiler->Quality(), s.quality);
      if (s.want == TickCongested) {
        EXPECT_EQ(f.Messages, 0u);
        EXPECT_EQ(capturer.captures, capturesBefore) << "captured while congested";
      } else {
        // Skipped ticks are not counted: frame numbers run on without gaps.
        ASSERT_TRUE(f.Stat);
        EXPECT_EQ(f.Stat->Frame, ++done);
      }
    }
    EXPECT_EQ(streamer->Frames(), done);
  }
}

TEST(TuningTest, ViewerValuesOverConfigClamped) {
  struct {
    int fps, quality, cfgF, cfgQ, wantF, wantQ;
  } cases[] = {
      {0, 0, 15, 70, 15, 70},    // nothing asked: the configuration
      {60, 0, 15, 70, 30, 70},   // too fast
      {10, 40, 15, 70, 10, 40},  // as asked
      {-3, 100, 15, 70, 1, 95},  // out of range both ways
      {0, 5, 45, 0, 30, 20},     // the configuration is clamped too
  };
  for (const auto& c : cases) {
    Tuning t = ClampTuning(c.fps, c.quality, c.cfgF, c.cfgQ);
    EXPECT_EQ(t.FPS, c.wantF) << c.fps;
    EXPECT_EQ(t.Quality, c.wantQ) << c.quality;
  }
  EXPECT_EQ(FramePeriod(15), base::Duration(66666666));
  EXPECT_EQ(FramePeriod(30), base::Duration(33333333));
  EXPECT_EQ(FramePeriod(1), base::Duration(1000000000));
}

TEST_F(StreamTest, TuningChangesRateAndQualityAtTheNextTick) {
  Make();
  EXPECT_EQ(streamer->FPS(), 15);
  Tick();

  // A congested tick lowers the quality; the viewer's new quality replaces it.
  channel.Buffered = bufferHighWater + 1;
  Tick(TickCongested);
  EXPECT_EQ(tiler->Quality(), 65);
  wantQuality = 50;
  channel.Buffered = 100000;
  Tick();
  EXPECT_EQ(tiler->Quality(), 50);
  EXPECT_EQ(streamer->BaseQuality(), 50);
  channel.Buffered = 0;
  Tick();
  EXPECT_EQ(tiler->Quality(), 50);

  // Back to "not set": the configured values.
  wantQuality = 0;
  wantFPS = 60;
  Tick();
  EXPECT_EQ(tiler->Quality(), 70);
  EXPECT_EQ(streamer->FPS(), 30);
  wantFPS = 0;
  Tick();
  EXPECT_EQ(streamer->FPS(), 15);
}

TEST_F(StreamTest, RunStartsAtOnceThenTicksAtTheTunedPeriodUntilClosed) {
  Make();
  StartRun();
  // The first pass does not wait for a tick.
  EXPECT_EQ(Settle(), FramePeriod(15));
  sentFrame f = readFrame(channel.Take());
  EXPECT_TRUE(f.Init);
  EXPECT_TRUE(f.Stat);

  // A new rate counts from the pass that read it.
  wantFPS = 30;
  EXPECT_EQ(Step(FramePeriod(15)), FramePeriod(30));
  EXPECT_EQ(Step(FramePeriod(30)), FramePeriod(30));

  // A pass late by several periods (a slow pass, a busy machine) runs at
  // once; the next one is a period after it, not a backlog.
  clock.Advance(5 * FramePeriod(30) + 1ms);
  base::Duration next = Settle();
  EXPECT_EQ(next, FramePeriod(30));

  // Input: a pass at once, then ticks at inputFPS for inputWindow (catching
  // what the input changed without a report), then the tuned rate again.
  wantFPS = 0;
  next = Step(next);
  EXPECT_EQ(next, FramePeriod(15));
  const int before = capturer.captures;
  const base::MonoTime inputAt = clock.Mono();
  events->Input();
  next = Settle();
  EXPECT_EQ(capturer.captures, before + 1) << "input waited";
  while (!stuck && clock.Mono() - inputAt < inputWindow)
    next = Step(next);
  // Most of inputFPS (the cap of inputFPS in any second may hold one back).
  EXPECT_GE(capturer.captures - before, inputFPS - 2);
  next = Step(next);
  EXPECT_EQ(next, FramePeriod(15));

  // Closing wakes the loop at once.
  Close();
  EXPECT_EQ(end, TickDone);
  EXPECT_EQ(streamer->Frames(), static_cast<uint32_t>(capturer.captures));
  EXPECT_EQ(capturer.watchCalls, 1);
}

TEST_F(StreamTest, InputAndReportedChangesWakeAPassAtOnce) {
  struct {
    std::string name;
    bool watch;  // the capturer follows changes
    std::function<void()> wake;
    // The tick after it: quick after input only when changes are not
    // reported; else the tuned rate's, leaving room for reported changes.
    base::Duration tick;
  } cases[] = {
      {"input", false, [this] { events->Input(); }, inputPeriod},
      {"input, changes reported", true, [this] { events->Input(); }, FramePeriod(5)},
      {"a change the capturer reports", true, [this] { capturer.Report(); }, FramePeriod(5)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    capturer = scriptedCapturer();
    capturer.Watch = c.watch;
    wantFPS = 5;
    Make();
    StartRun();
    base::Duration next = Settle();
    channel.Take();
    for (int round = 0; round < 2; ++round) {
      // A tick's pass with nothing to send, in the second round.
      if (round > 0) next = Step(next);
      // Quiet until just before the tick, then a click changes a tile: it
      // is sent without the clock moving.
      clock.Advance(next - 1ms);
      capturer.Poke(150, 100);
      c.wake();
      next = Settle();
      EXPECT_EQ(next, c.tick);
      sentFrame f = readFrame(channel.Take());
      ASSERT_EQ(f.Tiles.size(), 1u);
      EXPECT_EQ(f.Tiles.begin()->first, (std::pair{128, 64}));
    }
    Close();
    EXPECT_EQ(capturer.captures, 4);
  }
}

// Passes per simulated second under a steady stream of input and/or
// reported changes (one every millisecond): never more than inputFPS, at
// the tuned rate when changes come without input, and one at a time.
TEST_F(StreamTest, PassRateFollowsInputAndChanges) {
  struct {
    std::string name;
    int fps;
    bool input, change;
    int minPerSecond, maxPerSecond;  // passes in every whole second after the first
  } cases[] = {
      {"changes without input at 5 fps", 5, false, true, 5, 5},
      {"changes without input at 20 fps", 20, false, true, 20, 20},
      {"input and changes at 5 fps", 5, true, true, 28, 30},
      {"input alone at 12 fps", 12, true, false, 28, 30},
      {"nothing at 12 fps: the tick", 12, false, false, 12, 12},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    capturer = scriptedCapturer();
    capturer.Watch = true;
    wantFPS = c.fps;
    Make();
    StartRun();
    const base::MonoTime start = clock.Mono();
    base::Duration next = Settle();
    while (!stuck && clock.Mono() - start < 4s) {
      if (c.input) {
        events->Input();
        next = Settle();
      }
      if (c.change) {
        capturer.Poke(5, 5);
        capturer.Report();
        next = Settle();
      }
      const base::Duration d = std::min<base::Duration>(1ms, next);
      clock.Advance(d);
      next = d == next ? Settle() : next - d;
    }
    Close();
    EXPECT_FALSE(capturer.Overlapped);
    // Every window of a second, whatever its start, holds at most inputFPS.
    const auto& at = capturer.Times;
    for (size_t i = 0; i < at.size(); ++i) {
      size_t j = i;
      while (j < at.size() && at[j] - at[i] < 1s)
        ++j;
      EXPECT_LE(j - i, static_cast<size_t>(std::max(c.maxPerSecond, inputFPS))) << i;
      // Spread out, not bunched: a burst is passBurst at most.
      j = i;
      while (j < at.size() && at[j] - at[i] < inputPeriod)
        ++j;
      EXPECT_LE(j - i, static_cast<size_t>(passBurst)) << i;
    }
    for (int sec = 1; sec < 4; ++sec) {
      const int n = static_cast<int>(std::count_if(at.begin(), at.end(), [&](base::MonoTime t) {
        return t - start >= sec * 1s && t - start < (sec + 1) * 1s;
      }));
      EXPECT_GE(n, c.minPerSecond) << "second " << sec;
      EXPECT_LE(n, c.maxPerSecond) << "second " << sec;
    }
  }
}

// At 30 frames a second the ticks alone would fill the passes' room: ticks
// that find nothing changed must not hold back the pass a change wakes.
TEST_F(StreamTest, IdleTicksLeaveRoomForAChange) {
  capturer.Watch = true;
  wantFPS = 30;
  Make();
  StartRun();
  base::Duration next = Settle();
  channel.Take();
  for (int i = 0; i < 45; ++i)
    next = Step(next);
  EXPECT_TRUE(channel.Take().empty());
  const int before = capturer.captures;
  capturer.Poke(150, 100);
  capturer.Report();
  Settle();
  EXPECT_EQ(capturer.captures, before + 1);
  sentFrame f = readFrame(channel.Take());
  ASSERT_EQ(f.Tiles.size(), 1u);
  Close();
}

TEST_F(StreamTest, PassesCopyChangesWithAWholeScreenEveryTwoSeconds) {
  capturer.Watch = true;
  capturer.Animate = true;
  wantFPS = 10;
  Make();
  StartRun();
  base::Duration next = Settle();
  while (!stuck && capturer.Times.back() - capturer.Times.front() < 5s)
    next = Step(next);
  Close();
  const auto& at = capturer.Times;
  for (size_t i = 0; i < at.size(); ++i) {
    const auto since = at[i] - at.front();
    const bool full = since == 0s || since == fullPassEvery || since == 2 * fullPassEvery;
    EXPECT_EQ(capturer.Scopes[i], full ? capture::Scope::Everything : capture::Scope::Changes)
        << base::FormatDuration(since);
  }
  EXPECT_EQ(streamer->Frames(), at.size());
}

// A pass that did not complete must not lose the changes reported before it:
// the next pass copies and compares everything, so the tile is sent.
TEST_F(StreamTest, PassAfterASkippedOneTakesTheWholeScreen) {
  struct {
    std::string name;
    std::function<void()> spoil, mend;
  } cases[] = {
      {"congested channel", [this] { channel.Buffered = bufferHighWater + 1; },
       [this] { channel.Buffered = 0; }},
      {"failed capture", [this] { capturer.FailNext(1); }, [] {}},
      {"dropped encode", [this] { faults = 1; }, [] {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    capturer = scriptedCapturer();
    capturer.Watch = true;
    channel.Buffered = 0;
    faults = 0;
    Make({.HeaderRoom = protocol::TileHeaderLen, .EncodeFault = [this](int, int) -> base::Status {
            if (faults > 0) {
              --faults;
              return base::Fail("injected");
            }
            return {};
          }});
    StartRun();
    base::Duration next = Settle();
    channel.Take();
    next = Step(next);  // a pass of changes: nothing changed
    EXPECT_EQ(readFrame(channel.Take()).Messages, 0u);

    capturer.Poke(150, 100);
    c.spoil();
    next = Step(next);
    EXPECT_EQ(readFrame(channel.Take()).Tiles.size(), 0u);
    EXPECT_EQ(streamer->Frames(), 2u) << "the skipped pass counted";
    c.mend();
    Step(next);
    Close();
    sentFrame f = readFrame(channel.Take());
    EXPECT_TRUE(f.Tiles.contains({128, 64}));
    EXPECT_EQ(capturer.Scopes.back(), capture::Scope::Everything);
    EXPECT_EQ(streamer->Frames(), 3u);
  }
}

TEST_F(StreamTest, LoopEndsWhenTheChannelIsNotOpenOrASendFails) {
  struct {
    std::string name;
    peer::ChannelState state;
    bool failSends;
  } cases[] = {
      {"connecting", peer::ChannelState::Connecting, false},
      {"closing", peer::ChannelState::Closing, false},
      {"closed", peer::ChannelState::Closed, false},
      {"send fails", peer::ChannelState::Open, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capturer = scriptedCapturer();
    channel.state = c.state;
    channel.FailSends = c.failSends;
    Make();
    EXPECT_EQ(streamer->Tick(), TickEnd);
    EXPECT_EQ(channel.Take().size(), 0u);
    EXPECT_EQ(capturer.captures, c.failSends ? 1 : 0);
  }
  EXPECT_THAT(Logs(),
              ::testing::Contains(HasSubstr("agent: send screen size: send queue is full")));

  // On a clock: the channel closing ends Run at the next tick.
  channel.state = peer::ChannelState::Open;
  channel.FailSends = false;
  Make();
  StartRun();
  base::Duration next = Settle();
  channel.Close();
  clock.Advance(next);
  loop.join();
  EXPECT_EQ(end, TickEnd);
  EXPECT_FALSE(closed->Fired());
  EXPECT_EQ(streamer->Frames(), 1u);
}

TEST_F(StreamTest, DroppedPassResendsEverything) {
  // A tile that fails to encode drops the whole pass; the next pass must
  // carry the size and every tile, or the viewer is left with holes (and on a
  // first pass, without a size at all).
  struct {
    std::string name;
    bool goodFirstPass;
  } cases[] = {{"first pass", false}, {"later pass", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capturer = scriptedCapturer();
    resized.clear();
    std::atomic<int> faults{0};
    Make({.HeaderRoom = protocol::TileHeaderLen,
          .EncodeFault = [&faults](int x, int y) -> base::Status {
            if (x == 128 && y == 64 && faults > 0) {
              --faults;
              return base::Fail("injected");
            }
            return {};
          }});
    uint32_t frames = 0;
    if (c.goodFirstPass) {
      Tick();
      frames = 1;
      capturer.Poke(1, 1);
      capturer.Poke(130, 70);
    }
    faults = 1;
    EXPECT_EQ(Tick(TickEncodeFailed).Messages, 0u);
    EXPECT_EQ(streamer->Frames(), frames) << "a dropped pass was counted";

    sentFrame f = Tick();
    ASSERT_TRUE(f.Init);
    expectWholeGrid(f, 200, 130);
    ASSERT_TRUE(f.Stat);
    EXPECT_EQ(f.Stat->Frame, frames + 1);
    EXPECT_EQ(resized.size(), c.goodFirstPass ? 2u : 1u);
  }
  EXPECT_THAT(Logs(),
              ::testing::Contains(HasSubstr("agent: encode: encode tile at 128,64: injected")));
}

TEST_F(StreamTest, FailedCaptureSkipsTheTickUncounted) {
  Make();
  capturer.FailNext(2);
  EXPECT_EQ(Tick(TickCaptureFailed).Messages, 0u);
  EXPECT_EQ(Tick(TickCaptureFailed).Messages, 0u);
  EXPECT_EQ(streamer->Frames(), 0u);
  sentFrame f = Tick();
  ASSERT_TRUE(f.Init);
  ASSERT_TRUE(f.Stat);
  EXPECT_EQ(f.Stat->Frame, 1u);
  // Logged once for the run of failures, not at every tick.
  int lines = 0;
  for (const auto& l : Logs())
    lines += l.find("agent: capture: XShmGetImage failed") != std::string::npos;
  EXPECT_EQ(lines, 1);
}

// A display that is gone does not come back: the pass ends the loop instead
// of being retried at every tick, and Run says why it ended.
TEST_F(StreamTest, LostCaptureEndsTheLoop) {
  Make();
  Tick();
  capturer.Lose();
  EXPECT_EQ(Tick(TickCaptureLost).Messages, 0u);
  EXPECT_EQ(streamer->Frames(), 1u);
  EXPECT_THAT(Logs(), ::testing::Contains("agent: capture: X connection lost, the stream ends"));

  // Run's first pass, at once, ends it.
  StartRun();
  loop.join();  // without closed firing or the clock moving
  EXPECT_EQ(end, TickCaptureLost);
  EXPECT_FALSE(closed->Fired());
}

}  // namespace
}  // namespace agent
