#include "agent/stream.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <vector>

#include "agent/peer_session.h"
#include "base/log.h"
#include "input/injector.h"
#include "protocol/screen.h"

namespace agent {

Tuning ClampTuning(int wantFPS, int wantQuality, int cfgFPS, int cfgQuality) {
  int f = wantFPS != 0 ? wantFPS : cfgFPS;
  int q = wantQuality != 0 ? wantQuality : cfgQuality;
  return {std::clamp(f, minFPS, maxFPS), std::clamp(q, minQuality, maxQuality)};
}

base::Duration FramePeriod(int fps) {
  return base::Duration(std::chrono::seconds(1)) / std::max(fps, 1);
}

Streamer::Streamer(capture::Capturer& c, encode::Tiler& t, peer::DataChannel& v, Hooks h)
    : capturer(c), tiler(t), video(v), hooks(std::move(h)) {
  Tuning start = hooks.Tune();
  fps = start.FPS;
  baseQuality = start.Quality;
  tiler.SetQuality(std::clamp(baseQuality, minQuality, maxQuality));
}

void StreamEvents::Input() {
  input = true;
  wake.Notify();
}

void StreamEvents::Change() {
  change = true;
  wake.Notify();
}

base::Status Streamer::send(std::span<const uint8_t> msg) {
  return video.SendBinary(msg);
}

namespace {

uint8_t kindOf(encode::TileKind k) {
  switch (k) {
    case encode::TileKind::Palette:
      return protocol::MsgPalette;
    case encode::TileKind::Fill:
      return protocol::MsgFill;
    case encode::TileKind::Jpeg:
      break;
  }
  return protocol::MsgTile;
}

}  // namespace

void Streamer::applyExtensions() {
  const encode::Extensions want = hooks.Extensions ? hooks.Extensions() : encode::Extensions{};
  if (want != tiler.GetExtensions()) tiler.SetExtensions(want);
}

TickResult Streamer::Tick(capture::Scope scope) {
  idleLast = false;
  if (video.State() != peer::ChannelState::Open) return TickEnd;

  Tuning want = hooks.Tune();
  fps = want.FPS;
  if (want.Quality != baseQuality) {
    // The viewer's choice wins over whatever congestion did to the quality.
    baseQuality = want.Quality;
    tiler.SetQuality(std::clamp(baseQuality, minQuality, maxQuality));
  }
  applyExtensions();

  const uint64_t backlog = video.BufferedAmount();
  if (backlog > bufferHighWater) {
    const int was = tiler.Quality();
    tiler.SetQuality(std::max(minQuality, was - qualityStepDown));
    // Each step is logged (a handful from the base to the floor), so a slow
    // link shows in the log with what it cost.
    if (tiler.Quality() != was)
      base::Logf("agent: video backed up ({} bytes queued), quality {}", backlog, tiler.Quality());
    return TickCongested;
  }
  // Raised while below the base, not capped at it: 65 comes back as 71.
  if (backlog < bufferLowWater && tiler.Quality() < baseQuality) {
    tiler.SetQuality(std::clamp(tiler.Quality() + qualityStepUp, minQuality, maxQuality));
    if (tiler.Quality() >= baseQuality)
      base::Logf("agent: video caught up, quality {}", tiler.Quality());
  }

  auto frame = capturer.Capture(scope);
  if (!frame) {
    if (base::Is(frame.error(), capture::ErrLost)) {
      base::Logf("agent: {}, the stream ends", frame.error());
      return TickCaptureLost;
    }
    if (!captureFailing) base::Logf("agent: {}", frame.error());
    captureFailing = true;
    return TickCaptureFailed;
  }
  captureFailing = false;
  idleLast = !frame->All && frame->Damage.empty();

  damage.clear();
  if (!frame->All) {
    for (const capture::Rect& r : frame->Damage)
      damage.push_back({.X = r.Left, .Y = r.Top, .W = r.W, .H = r.H});
  }
  encode::Changes changes = tiler.Changed(
      {.Pix = frame->Pix, .W = frame->W, .H = frame->H, .All = frame->All, .Damage = damage});
  if (!changes.Encoded) {
    // The tiler has already stored the hashes of the tiles that did encode
    // and reported any size change; dropping the pass without this would
    // leave those tiles (and on a first pass the init message) unsent.
    tiler.Invalidate();
    if (!encodeFailing) base::Logf("agent: encode: {}", changes.Encoded.error());
    encodeFailing = true;
    return TickEncodeFailed;
  }
  encodeFailing = false;

  if (changes.Resized) {
    if (hooks.Resized) hooks.Resized(capturer.Bounds());
    if (auto st = send(protocol::EncodeInit(frame->W, frame->H)); !st) {
      base::Logf("agent: send screen size: {}", st.error());
      return TickEnd;
    }
  }

  // The frame goes to the channel in one call: tiles are many and small, and
  // each separate send is a hand-off to the library's thread. Copies first:
  // the viewer moves what it holds before the tiles paint over it.
  uint64_t bytes = 0;
  copies.clear();
  for (const encode::Copy& c : changes.Copies)
    copies.push_back(protocol::EncodeCopy(c.SrcX, c.SrcY, c.W, c.H, c.DstX, c.DstY));
  std::vector<std::vector<uint8_t>> built;  // tiles the tiler left no header room in
  msgs.clear();
  msgs.reserve(copies.size() + changes.Tiles.size() + 1);
  for (const auto& c : copies) {
    msgs.emplace_back(c);
    bytes += c.size();
  }
  for (encode::Tile& t : changes.Tiles) {
    const uint8_t kind = kindOf(t.Kind);
    if (t.HeaderLen == protocol::TileHeaderLen) {
      // The tiler left room for the header: the tile goes out as it is.
      protocol::PutTileHeader(t.Header().first<protocol::TileHeaderLen>(), kind, t.X, t.Y, t.W,
                              t.H);
      msgs.emplace_back(t.Data);
    } else {
      std::vector<uint8_t>& m = built.emplace_back(protocol::TileHeaderLen + t.Body().size());
      protocol::PutTileHeader(std::span<uint8_t, protocol::TileHeaderLen>(m.data(), m.size()), kind,
                              t.X, t.Y, t.W, t.H);
      std::ranges::copy(t.Body(), m.begin() + protocol::TileHeaderLen);
      msgs.emplace_back(m);
    }
    bytes += msgs.back().size();
  }

  ++frames;
  if (!msgs.empty()) {
    const auto stat = protocol::EncodeStat(frames, msgs.size(), bytes);
    msgs.emplace_back(stat);
    if (auto st = video.SendBinaryAll(msgs); !st) {
      base::Logf("agent: send frame: {}", st.error());
      return TickEnd;
    }
  }
  return TickDone;
}

TickResult Streamer::Run(base::Clock& clock, const base::OnceSignal& closed, StreamEvents& events) {
  if (!watching) {
    watching = true;
    watched = capturer.WatchChanges([&events] { events.Change(); });
  }
  const base::OnceSignal::WakerID closeWaker = closed.AddWaker([&events] { events.wake.Notify(); });

  // The pass budget, as a "theoretical arrival time": a pass may start once
  // now >= budget - burstRoom, and each pass moves budget on by inputPeriod.
  // That allows passBurst passes back to back and inputFPS in the long run.
  const base::Duration fast = inputPeriod;
  const base::Duration burstRoom = (passBurst - 1) * fast;
  base::MonoTime now = clock.Mono();
  base::MonoTime budget = now, lastPass = now, nextFull = now;
  // The starts of the last inputFPS passes, oldest at recent[head]: a burst
  // never makes a second hold more than inputFPS passes.
  std::array<base::MonoTime, inputFPS> recent;
  recent.fill(now - std::chrono::seconds(1));
  size_t head = 0;
  std::optional<base::MonoTime> lastInput, lastChange;
  bool urgent = true;  // the next pass starts as soon as the budget allows
  bool full = true;    // the next pass copies the whole screen

  TickResult end = TickDone;
  while (!closed.Fired()) {
    now = clock.Mono();
    if (events.input.exchange(false)) {
      lastInput = now;
      urgent = true;
    }
    const bool inputActive = lastInput && now - *lastInput < inputWindow;
    const base::Duration period = FramePeriod(fps);
    if (events.change.exchange(false)) {
      // A change after a quiet spell (a click's effect, a caret) goes at
      // once; one of a run of changes (a video) waits for the tick.
      if (inputActive || !lastChange || now - *lastChange >= period) urgent = true;
      lastChange = now;
    }
    // Without reports of changes, only a quick tick after input shows what
    // it changed; with them the tick stays at the tuned rate and leaves the
    // room under inputFPS to the passes they wake.
    base::MonoTime next = urgent ? now : lastPass + (inputActive && !watched ? fast : period);
    next = std::max({next, budget - burstRoom, recent[head] + std::chrono::seconds(1)});
    if (now < next) {
      if (hooks.Sleeping) hooks.Sleeping(next);
      events.wake.SleepUntil(clock, next);
      continue;
    }

    const bool woken = urgent;
    urgent = false;
    lastPass = now;
    const base::MonoTime budgetBefore = budget, slotBefore = recent[head];
    budget = std::max(budget, now) + fast;
    recent[head] = now;
    head = (head + 1) % recent.size();
    const bool everything = full || now >= nextFull;
    TickResult r = Tick(everything ? capture::Scope::Everything : capture::Scope::Changes);
    if (r == TickEnd || r == TickCaptureLost) {
      end = r;
      break;
    }
    if (r == TickDone && idleLast && !woken) {
      // A tick that found nothing changed cost a pointer query: it does not
      // use up the room of the passes that input and changes wake.
      budget = budgetBefore;
      head = (head + recent.size() - 1) % recent.size();
      recent[head] = slotBefore;
    }
    if (r == TickDone && everything) nextFull = now + fullPassEvery;
    // A pass that did not complete may have taken reported changes with it
    // (a capture that failed half way, an encode dropped after the capture)
    // or left them waiting behind a full channel: the next one takes all.
    full = r != TickDone;
  }
  closed.RemoveWaker(closeWaker);
  return end;
}

Tuning peerSession::tuning() {
  int f = 0, q = 0;
  {
    std::lock_guard lock(tuneMu);
    f = tuneFPS;
    q = tuneQuality;
  }
  return ClampTuning(f, q, agent.cfg.FPS, agent.cfg.Quality);
}

internal::ViewerCaps peerSession::viewerCaps() {
  std::lock_guard lock(tuneMu);
  return caps;
}

void peerSession::onVideoOpen() {
  // On the session's sequence, which must stay free for input: the loop
  // gets a thread of the session's, joined when the session closes.
  std::lock_guard lock(streamMu);
  if (closed.Fired() || streamer.joinable()) return;
  streamer = std::thread([this] { streamLoop(); });
}

void peerSession::streamLoop() {
  // The stream thread never closes the session itself (Close joins it): it
  // asks the session's sequence to.
  auto endSession = [this] { onSeq([](peerSession& self) { self.Close(); }); };
  if (closed.Fired()) return;
  auto cap = capture::New();
  if (!cap) {
    base::Logf("agent: capture init: {}", cap.error());
    endSession();
    return;
  }
  capture::Capturer& capturer = **cap;
  capturer.ShowCursor = agent.cfg.ShowCursor;

  // Remote input follows the captured area. Without an injector the session
  // goes on, showing the screen only.
  const capture::Rect b = capturer.Bounds();
  auto inj = input::New(b.Left, b.Top, b.W, b.H);
  if (!inj) {
    base::Logf("agent: input init: {}", inj.error());
  } else {
    std::unique_ptr<input::Injector> old;
    {
      std::lock_guard lock(injMu);
      old = std::exchange(injector, std::move(*inj));
    }
  }

  const Tuning start = tuning();
  encode::Tiler tiler(agent.cfg.TileSize, start.Quality, {.HeaderRoom = protocol::TileHeaderLen});
  Streamer streamer(capturer, tiler, *video,
                    {.Tune = [this] { return tuning(); },
                     .Extensions =
                         [this] {
                           const internal::ViewerCaps c = viewerCaps();
                           return encode::Extensions{.Lossless = c.Lossless, .Copies = c.Copy};
                         },
                     .Resized =
                         [this](const capture::Rect& r) {
                           std::lock_guard lock(injMu);
                           if (injector) injector->Resize(r.Left, r.Top, r.W, r.H);
                         }});
  TickResult end = streamer.Run(agent.clock, closed, streamEvents);
  capturer.Close();
  // A display that is gone does not come back: the session ends with it.
  if (end == TickCaptureLost) endSession();
}

}  // namespace agent
