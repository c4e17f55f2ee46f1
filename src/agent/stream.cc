#include "agent/stream.h"

#include <algorithm>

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

base::Status Streamer::send(std::span<const uint8_t> msg) {
  return video.SendBinary(msg);
}

TickResult Streamer::Tick(base::Ticker* ticker) {
  if (video.State() != peer::ChannelState::Open) return TickEnd;

  Tuning want = hooks.Tune();
  if (want.FPS != fps) {
    fps = want.FPS;
    if (ticker != nullptr) ticker->Reset(FramePeriod(fps));
  }
  if (want.Quality != baseQuality) {
    // The viewer's choice wins over whatever congestion did to the quality.
    baseQuality = want.Quality;
    tiler.SetQuality(std::clamp(baseQuality, minQuality, maxQuality));
  }

  const uint64_t backlog = video.BufferedAmount();
  if (backlog > bufferHighWater) {
    tiler.SetQuality(std::max(minQuality, tiler.Quality() - qualityStepDown));
    return TickCongested;
  }
  // Raised while below the base, not capped at it: 65 comes back as 71.
  if (backlog < bufferLowWater && tiler.Quality() < baseQuality) {
    tiler.SetQuality(std::clamp(tiler.Quality() + qualityStepUp, minQuality, maxQuality));
  }

  auto frame = capturer.Capture();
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

  encode::Changes changes = tiler.Changed({.Pix = frame->Pix, .W = frame->W, .H = frame->H});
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

  uint64_t bytes = 0;
  for (encode::Tile& t : changes.Tiles) {
    base::Status st;
    if (t.HeaderLen == protocol::TileHeaderLen) {
      // The tiler left room for the header: the tile goes out as it is.
      protocol::PutTileHeader(t.Header().first<protocol::TileHeaderLen>(), t.X, t.Y, t.W, t.H);
      st = send(t.Data);
    } else {
      st = send(protocol::EncodeTile(t.X, t.Y, t.W, t.H, t.JPEG()));
    }
    if (!st) {
      base::Logf("agent: send tile: {}", st.error());
      return TickEnd;
    }
    bytes += protocol::TileHeaderLen + t.JPEG().size();
  }

  ++frames;
  if (!changes.Tiles.empty()) {
    if (auto st = send(protocol::EncodeStat(frames, changes.Tiles.size(), bytes)); !st) {
      base::Logf("agent: send frame end: {}", st.error());
      return TickEnd;
    }
  }
  return TickDone;
}

TickResult Streamer::Run(base::Clock& clock, const base::OnceSignal& closed) {
  base::Ticker ticker(clock, FramePeriod(fps));
  while (ticker.Wait(&closed)) {
    TickResult r = Tick(&ticker);
    if (r == TickEnd || r == TickCaptureLost) return r;
  }
  return TickDone;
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
                     .Resized =
                         [this](const capture::Rect& r) {
                           std::lock_guard lock(injMu);
                           if (injector) injector->Resize(r.Left, r.Top, r.W, r.H);
                         }});
  TickResult end = streamer.Run(agent.clock, closed);
  capturer.Close();
  // A display that is gone does not come back: the session ends with it.
  if (end == TickCaptureLost) endSession();
}

}  // namespace agent
