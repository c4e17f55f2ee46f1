// The technician's input, tuning and clipboard text as the sharing side
// receives them. The peer session routes its "input" and "clip" messages
// here; the pieces of the session they touch are passed in, so the handlers
// can be driven without a connection.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace input {
class Injector;
}

namespace agent::internal {

// The "video" extensions the viewer announced (protocol::InputCaps) that
// this side knows. A later announcement replaces the earlier one.
struct ViewerCaps {
  bool Lossless = false;   // palette and fill tiles
  bool Copy = false;       // copy messages
  bool Announced = false;  // an announcement has arrived (and was logged)
  bool operator==(const ViewerCaps&) const = default;
};

// What one "input" message may change, each part with the lock that guards it.
struct InputTarget {
  std::mutex& InjMu;                           // guards Injector; held around every injection
  std::unique_ptr<input::Injector>& Injector;  // null until the stream has made it
  std::mutex& TuneMu;                          // guards TuneFPS, TuneQuality and *Caps
  int& TuneFPS;
  int& TuneQuality;
  // Called after an event was injected (with InjMu released), so the screen
  // stream can take its effect at once.
  std::function<void()> Injected;
  // Where announced extensions go; announcements are dropped when null.
  ViewerCaps* Caps = nullptr;
};

// One message from "input". Tuning is stored (clamped, 0 leaves a value as
// it was) whether or not streaming runs. An announcement of extensions
// replaces *Caps (names not known here are ignored; the first announcement
// is logged). Pointer, wheel and key events are injected (then Injected is
// called), or dropped while there is no injector. Malformed messages and
// unknown types, actions and key codes are dropped without a word.
void HandleInput(std::string_view data, const InputTarget& target);

using ClipboardOffered = std::function<void(const std::string& text, const std::string& from)>;

// One message from "clip": a message longer than protocol::MaxClipboardBytes
// is refused with a log line; a malformed one or one with empty text is
// dropped; otherwise offered(text, from) is called, when set.
void HandleClipboard(std::string_view data, const std::string& from,
                     const ClipboardOffered& offered);

}  // namespace agent::internal
