// Remote input, tuning and clipboard text on the sharing side.

#include "agent/remote_input.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "agent/peer_session.h"
#include "agent/stream.h"
#include "base/log.h"
#include "input/injector.h"
#include "protocol/input.h"
#include "protocol/keycodes.h"
#include "rtc/peer.h"

namespace agent {
namespace internal {
namespace {

// Clamped in 64 bits: the wire carries any integer, and narrowing first
// could turn a huge request into a small or negative one.
int clampTo(int64_t v, int lo, int hi) {
  return static_cast<int>(std::clamp<int64_t>(v, lo, hi));
}

// 1 middle, 2 right, every other value left; mapped before narrowing so a
// value like 2^32 + 1 stays the left button.
int buttonOf(int64_t btn) {
  return btn == 1 || btn == 2 ? static_cast<int>(btn) : 0;
}

// Whether the event was injected (not dropped).
bool inject(input::Injector& inj, const protocol::InputEvent& ev) {
  if (ev.Type == protocol::InputMouse) {
    if (ev.Action == protocol::ActMove) {
      inj.MoveTo(ev.X, ev.Y);
      return true;
    }
    if (ev.Action == protocol::ActDown || ev.Action == protocol::ActUp) {
      inj.Button(buttonOf(ev.Button), ev.Action == protocol::ActDown, ev.X, ev.Y);
      return true;
    }
  } else if (ev.Type == protocol::InputScroll) {
    // Both amounts zero turns no wheel.
    if (ev.DeltaX != 0 || ev.DeltaY != 0) {
      inj.Scroll(ev.X, ev.Y, ev.DeltaX, ev.DeltaY);
      return true;
    }
  } else if (ev.Type == protocol::InputKey) {
    // Anything but "down", a missing action too, releases: a key is never
    // left held because of an odd message.
    if (protocol::EvdevFromCode(ev.Code)) {
      inj.Key(ev.Code, ev.Action == protocol::ActDown);
      return true;
    }
  }
  return false;
}

// Names outside the set known here are ignored: a newer viewer may announce
// more than this side speaks.
ViewerCaps capsOf(const std::vector<std::string>& names) {
  ViewerCaps c{.Announced = true};
  for (const std::string& n : names) {
    if (n == protocol::ExtLossless) c.Lossless = true;
    if (n == protocol::ExtCopy) c.Copy = true;
  }
  return c;
}

std::string_view namesOf(const ViewerCaps& c) {
  if (c.Lossless && c.Copy) return "lossless, copy";
  if (c.Lossless) return "lossless";
  if (c.Copy) return "copy";
  return "none";
}

}  // namespace

void HandleInput(std::string_view data, const InputTarget& t) {
  auto ev = protocol::DecodeInputEvent(data);
  if (!ev) return;
  if (ev->Type == protocol::InputTune) {
    std::lock_guard lock(t.TuneMu);
    if (ev->FPS != 0) t.TuneFPS = clampTo(ev->FPS, minFPS, maxFPS);
    if (ev->Quality != 0) t.TuneQuality = clampTo(ev->Quality, minQuality, maxQuality);
    return;
  }
  if (ev->Type == protocol::InputCaps) {
    if (!t.Caps) return;
    const ViewerCaps caps = capsOf(ev->Caps);
    bool first = false;
    {
      std::lock_guard lock(t.TuneMu);
      first = !t.Caps->Announced;
      *t.Caps = caps;
    }
    if (first) base::Logf("agent: stream extensions agreed: {}", namesOf(caps));
    return;
  }
  bool injected = false;
  {
    // Held across the call so the streaming loop cannot resize the injector
    // under an event.
    std::lock_guard lock(t.InjMu);
    if (!t.Injector) return;
    injected = inject(*t.Injector, *ev);
  }
  if (injected && t.Injected) t.Injected();
}

void HandleClipboard(std::string_view data, const std::string& from,
                     const ClipboardOffered& offered) {
  // The whole message counts, escapes included; it is not even decoded.
  if (data.size() > protocol::MaxClipboardBytes) {
    base::Logf("agent: refusing a {} byte clipboard update", data.size());
    return;
  }
  auto msg = protocol::DecodeClipMsg(data);
  if (!msg || msg->Text.empty()) return;
  if (offered) offered(msg->Text, from);
}

}  // namespace internal

void peerSession::handleInput(std::string_view data) {
  internal::HandleInput(data, {injMu, injector, tuneMu, tuneFPS, tuneQuality,
                               [this] { streamEvents.Input(); }, &caps});
}

void peerSession::handleClipboard(std::string_view data, const std::string& from) {
  // Offered to the owner on its executor, never here: the owner puts the
  // text on the local clipboard, which may wait for its UI thread.
  internal::HandleClipboard(data, from, [this](const std::string& text, const std::string& who) {
    if (!agent.cfg.OnClipboardOffered) return;
    agent.notify([fn = agent.cfg.OnClipboardOffered, text, who] { fn(text, who); });
  });
}

base::Status peerSession::SendClip(std::string_view msg) {
  if (!clip) return base::Fail(base::Error(ErrNoTechnician));
  // Sending waits for the library's thread: queued, so the caller (the UI)
  // does not.
  onSeq([m = std::string(msg)](peerSession& self) {
    if (auto st = self.clip->SendText(m); !st) base::Logf("agent: send clipboard: {}", st.error());
  });
  return {};
}

base::Status Agent::SendClipboard(const std::string& text) {
  if (text.empty()) return {};
  if (text.size() > protocol::MaxClipboardBytes) {
    return base::Fail(base::Errorf("that is too large to share ({} bytes, limit {})", text.size(),
                                   protocol::MaxClipboardBytes));
  }
  std::shared_ptr<PeerSession> p = currentPeer();
  if (!p) return base::Fail(base::Error(ErrNoTechnician));
  // Text within the limit can still make a longer message (escapes, the
  // field name). The channel carries no message over the limit: the stack
  // would close the channel instead, ending clipboard sharing for the whole
  // session, and the other side refuses such a message anyway.
  std::string msg = protocol::EncodeClipMsg({text});
  if (msg.size() > protocol::MaxClipboardBytes) {
    return base::Fail(base::Errorf("that is too large to share ({} bytes, limit {})", msg.size(),
                                   protocol::MaxClipboardBytes));
  }
  return p->SendClip(msg);
}

}  // namespace agent
