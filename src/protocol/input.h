// JSON records of the "input" and "clip" channels.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace protocol {

// The largest clipboard text, in bytes of UTF-8, that either side shares.
inline constexpr size_t MaxClipboardBytes = 262144;

// Event types and actions.
inline constexpr std::string_view InputMouse = "mouse";
inline constexpr std::string_view InputScroll = "scroll";
inline constexpr std::string_view InputKey = "key";
inline constexpr std::string_view InputTune = "tune";
inline constexpr std::string_view ActMove = "move";
inline constexpr std::string_view ActDown = "down";
inline constexpr std::string_view ActUp = "up";

// One event on "input". Written in field order; every field but "t" is left
// out when zero, and a missing field reads as zero.
struct InputEvent {
  std::string Type;     // "t"
  double X = 0;         // "x": 0.0 left edge .. 1.0 right edge
  double Y = 0;         // "y": 0.0 top edge .. 1.0 bottom edge
  int64_t Button = 0;   // "btn": 0 left, 1 middle, 2 right
  std::string Action;   // "act"
  double DeltaY = 0;    // "dy": 120 per notch, positive scrolls towards the end
  double DeltaX = 0;    // "dx": 120 per notch, positive scrolls right
  std::string Code;     // "code": W3C key code
  int64_t FPS = 0;      // "fps"
  int64_t Quality = 0;  // "q"

  bool operator==(const InputEvent&) const = default;
};

std::string EncodeInputEvent(const InputEvent& ev);
// Fails when the text is not a JSON object or a field has the wrong type
// (or a number that does not fit).
base::Result<InputEvent> DecodeInputEvent(std::string_view text);

// One message on "clip".
struct ClipMsg {
  std::string Text;  // "text"

  bool operator==(const ClipMsg&) const = default;
};

std::string EncodeClipMsg(const ClipMsg& msg);
base::Result<ClipMsg> DecodeClipMsg(std::string_view text);

}  // namespace protocol
