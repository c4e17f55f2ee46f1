// The screen stream of a peer session: capture, change detection and the
// "video" messages, at the viewer's frame rate and quality, backing off when
// the channel fills up.
//
// A Streamer holds the loop's own values (frame rate, base quality, frame
// counter) over a capturer, a tiler and the video channel it is given, so
// the loop can run over any of them. The peer session builds the real ones
// and runs it on a thread of its own (peerSession::streamLoop).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "agent/stream_events.h"
#include "base/clock.h"
#include "base/once_signal.h"
#include "base/wakeup.h"
#include "capture/capturer.h"
#include "encode/tiler.h"
#include "protocol/screen.h"
#include "rtc/peer.h"

namespace agent {

inline constexpr int minFPS = 1;
inline constexpr int maxFPS = 30;
inline constexpr int minQuality = 20;
inline constexpr int maxQuality = 95;
// Backlog on the channel above which a tick is skipped.
inline constexpr uint64_t bufferHighWater = 262144;
// Backlog below which a lowered quality may rise again.
inline constexpr uint64_t bufferLowWater = 32768;
inline constexpr int qualityStepDown = 5;
inline constexpr int qualityStepUp = 6;
// While remote input arrives passes may run this often, whatever the tuning.
inline constexpr int inputFPS = 30;
// 1 s / inputFPS rounded up: inputFPS passes never fit in less than a second.
inline constexpr base::Duration inputPeriod{(1'000'000'000 + inputFPS - 1) / inputFPS};
// Passes that may run back to back before inputFPS applies: a click, the
// pointer's move and the damage it causes go out without a wait.
inline constexpr int passBurst = 4;
// How long after the last remote input passes may still run at inputFPS.
inline constexpr base::Duration inputWindow = std::chrono::seconds(1);
// A pass of the whole screen at least this often, for changes not reported.
inline constexpr base::Duration fullPassEvery = std::chrono::seconds(2);

// A frame rate and a JPEG quality.
struct Tuning {
  int FPS = 0;
  int Quality = 0;
};

// The viewer's request (0 for a value it has not set) over the configured
// values, clamped to minFPS-maxFPS and minQuality-maxQuality.
Tuning ClampTuning(int wantFPS, int wantQuality, int cfgFPS, int cfgQuality);

// One second divided by fps, in whole nanoseconds.
base::Duration FramePeriod(int fps);

enum TickResult {
  TickDone,           // a completed pass, counted (it may have sent nothing)
  TickCongested,      // skipped before capture: the channel's backlog is too high
  TickCaptureFailed,  // skipped: the capture failed; the next tick tries again
  TickCaptureLost,    // the capture failed for good (capture::ErrLost): the loop ends
  TickEncodeFailed,   // skipped: a tile failed to encode; the pass was dropped
  TickEnd,            // the loop must end (channel not open, or a send failed)
};

class Streamer {
 public:
  struct Hooks {
    // The current tuning, read at the start and at every tick.
    std::function<agent::Tuning()> Tune;
    // What the viewer understands beyond the plain stream, read at every
    // tick; none when unset.
    std::function<encode::Extensions()> Extensions;
    // The frame size changed (always on the first pass): the capturer's
    // bounds, for the input injector. Called before the init message goes.
    std::function<void(const capture::Rect&)> Resized;
    // Test seam: Run is about to sleep until it would next start a pass
    // (unless woken first).
    std::function<void(base::MonoTime next)> Sleeping;
  };

  // Reads the tuning and sets the tiler's quality to it.
  Streamer(capture::Capturer& capturer, encode::Tiler& tiler, peer::DataChannel& video,
           Hooks hooks);

  // One pass of the loop, capturing scope.
  TickResult Tick(capture::Scope scope = capture::Scope::Everything);

  // Runs passes until closed fires (TickDone) or a pass ends the loop
  // (TickEnd or TickCaptureLost, returned). The first pass starts at once.
  // Then a pass starts at the tuned rate's tick (at inputFPS while input
  // arrives, when the capturer cannot report changes), at once for input, for a change while input
  // arrives or for a change after a quiet spell; changes that keep coming without input go at the
  // tick. At most passBurst passes run back to back, and never more than inputFPS in any second;
  // a tick whose capture reported nothing changed does not count.
  // Passes copy what changed; the whole screen every fullPassEvery and after any pass that did not
  // complete. Follows the capturer's changes (WatchChanges, once per Streamer) into events.
  TickResult Run(base::Clock& clock, const base::OnceSignal& closed, StreamEvents& events);

  int FPS() const { return fps; }
  int BaseQuality() const { return baseQuality; }
  // Completed passes so far; wraps at 2^32.
  uint32_t Frames() const { return frames; }

 private:
  base::Status send(std::span<const uint8_t> msg);
  // Hands the viewer's extensions to the tiler when they changed.
  void applyExtensions();

  capture::Capturer& capturer;
  encode::Tiler& tiler;
  peer::DataChannel& video;
  Hooks hooks;
  int fps = 0;
  int baseQuality = 0;
  uint32_t frames = 0;
  // Failures are logged once per run of them, not at every tick.
  bool captureFailing = false;
  bool encodeFailing = false;
  bool idleLast = false;             // the last Tick's capture reported nothing changed
  bool watching = false;             // WatchChanges was called
  bool watched = false;              // and the capturer reports changes
  std::vector<encode::Rect> damage;  // the frame's, for the tiler; kept for its memory
  // The frame's messages; kept for their memory.
  std::vector<std::span<const uint8_t>> msgs;
  std::vector<std::array<uint8_t, protocol::CopyLen>> copies;
};

}  // namespace agent
