// JSON records of the "input" and "clip" channels.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace protocol {

// The largest clipboard text, in bytes of UTF-8, that either side shares.
inline constexpr size_t MaxClipboardBytes = 262144;

// Event types and actions.
inline constexpr std::string_view InputMouse = "mouse";
inline constexpr std::string_view InputScroll = "scroll";
inline constexpr std::string_view InputKey = "key";
inline constexpr std::string_view InputTune = "tune";
// The viewer's announcement of the "video" extensions it understands, sent
// once when "input" opens. A sharing side that knows none of them, or does
// not know this type, ignores it and sends the plain stream.
inline constexpr std::string_view InputCaps = "caps";
inline constexpr std::string_view ExtLossless = "lossless";  // palette and fill tiles
inline constexpr std::string_view ExtCopy = "copy";          // copy messages
inline constexpr std::string_view ActMove = "move";
inline constexpr std::string_view ActDown = "down";
inline constexpr std::string_view ActUp = "up";

// One event on "input". Written in field order; every field but "t" is left
// out when zero, and a missing field reads as zero.
struct InputEvent {
  std::string Type;               // "t"
  double X = 0;                   // "x": 0.0 left edge .. 1.0 right edge
  double Y = 0;                   // "y": 0.0 top edge .. 1.0 bottom edge
  int64_t Button = 0;             // "btn": 0 left, 1 middle, 2 right
  std::string Action;             // "act"
  double DeltaY = 0;              // "dy": 120 per notch, positive scrolls towards the end
  double DeltaX = 0;              // "dx": 120 per notch, positive scrolls right
  std::string Code;               // "code": W3C key code
  int64_t FPS = 0;                // "fps"
  int64_t Quality = 0;            // "q"
  std::vector<std::string> Caps;  // "caps": extension names, for InputCaps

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
