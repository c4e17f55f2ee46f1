// The key-code vocabulary shared by both ends: W3C UI Events "code" values,
// which name physical key positions, and their mapping to Linux evdev key
// codes (an X keycode is the evdev code + 8).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace protocol {

// Every code either end may send: the named keys plus "KeyA".."KeyZ",
// "Digit0".."Digit9", "Numpad0".."Numpad9" and "F1".."F24".
std::span<const std::string_view> KeyCodes();

// Viewer side: the code of a key from its evdev code, or an empty view when
// the key has no code (and is not sent).
std::string_view CodeFromEvdev(uint16_t evdev);

// Sharing side: the evdev code to inject for a code, or nullopt for a code
// outside the vocabulary. It accepts "F" with one or two digits of value
// 1..24, so a sender that pads the number ("F07" for F7) is understood too.
std::optional<uint16_t> EvdevFromCode(std::string_view code);

}  // namespace protocol
