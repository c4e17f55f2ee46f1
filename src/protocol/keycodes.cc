/*
 * Translates between key code names and evdev numbers. One table holds the irregular names, and
 * four arrays hold the numbers of the letter, digit, keypad and function key families. KeyCodes
 * and CodeFromEvdev read a vocabulary built from all five on first use, while EvdevFromCode scans
 * the table and then parses the family names itself. A new named key therefore needs only a table
 * row, but a new family must be added both to the vocabulary constructor and to EvdevFromCode.
 */
#include "protocol/keycodes.h"

#include <array>
#include <deque>
#include <string>
#include <vector>

#include <linux/input-event-codes.h>

namespace protocol {
namespace {

struct NamedKey {
  std::string_view code;
  uint16_t evdev;
};

// The named keys of the vocabulary. Keypad keys have their own evdev codes
// whatever the Num Lock state, so they always travel as the keypad codes.
constexpr NamedKey namedKeys[] = {
    {"Escape", KEY_ESC},
    {"Tab", KEY_TAB},
    {"CapsLock", KEY_CAPSLOCK},
    {"Enter", KEY_ENTER},
    {"Space", KEY_SPACE},
    {"Backspace", KEY_BACKSPACE},
    {"ShiftLeft", KEY_LEFTSHIFT},
    {"ShiftRight", KEY_RIGHTSHIFT},
    {"ControlLeft", KEY_LEFTCTRL},
    {"ControlRight", KEY_RIGHTCTRL},
    {"AltLeft", KEY_LEFTALT},
    {"AltRight", KEY_RIGHTALT},
    {"MetaLeft", KEY_LEFTMETA},
    {"MetaRight", KEY_RIGHTMETA},
    {"ContextMenu", KEY_COMPOSE},
    {"Minus", KEY_MINUS},
    {"Equal", KEY_EQUAL},
    {"BracketLeft", KEY_LEFTBRACE},
    {"BracketRight", KEY_RIGHTBRACE},
    {"Backslash", KEY_BACKSLASH},
    {"Semicolon", KEY_SEMICOLON},
    {"Quote", KEY_APOSTROPHE},
    {"Backquote", KEY_GRAVE},
    {"Comma", KEY_COMMA},
    {"Period", KEY_DOT},
    {"Slash", KEY_SLASH},
    {"IntlBackslash", KEY_102ND},
    {"IntlRo", KEY_RO},
    {"IntlYen", KEY_YEN},
    {"Insert", KEY_INSERT},
    {"Delete", KEY_DELETE},
    {"Home", KEY_HOME},
    {"End", KEY_END},
    {"PageUp", KEY_PAGEUP},
    {"PageDown", KEY_PAGEDOWN},
    {"ArrowLeft", KEY_LEFT},
    {"ArrowUp", KEY_UP},
    {"ArrowRight", KEY_RIGHT},
    {"ArrowDown", KEY_DOWN},
    {"PrintScreen", KEY_SYSRQ},
    {"ScrollLock", KEY_SCROLLLOCK},
    {"Pause", KEY_PAUSE},
    {"NumLock", KEY_NUMLOCK},
    {"NumpadDivide", KEY_KPSLASH},
    {"NumpadMultiply", KEY_KPASTERISK},
    {"NumpadSubtract", KEY_KPMINUS},
    {"NumpadAdd", KEY_KPPLUS},
    {"NumpadDecimal", KEY_KPDOT},
    {"NumpadEnter", KEY_KPENTER},
};

// evdev codes of the letters A..Z, digits 0..9, keypad digits 0..9, F1..F24.
constexpr uint16_t letterKeys[26] = {KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I,
                                     KEY_J, KEY_K, KEY_L, KEY_M, KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R,
                                     KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
// Indexed by the digit's value. A table is needed because evdev numbers follow the keyboard row,
// where 0 comes after 9.
constexpr uint16_t digitKeys[10] = {KEY_0, KEY_1, KEY_2, KEY_3, KEY_4,
                                    KEY_5, KEY_6, KEY_7, KEY_8, KEY_9};
constexpr uint16_t numpadKeys[10] = {KEY_KP0, KEY_KP1, KEY_KP2, KEY_KP3, KEY_KP4,
                                     KEY_KP5, KEY_KP6, KEY_KP7, KEY_KP8, KEY_KP9};
// Entry n - 1 belongs to Fn. The evdev numbers have gaps, for example between F10 and F11, so they
// can't be computed from KEY_F1.
constexpr uint16_t functionKeys[24] = {KEY_F1,  KEY_F2,  KEY_F3,  KEY_F4,  KEY_F5,  KEY_F6,
                                       KEY_F7,  KEY_F8,  KEY_F9,  KEY_F10, KEY_F11, KEY_F12,
                                       KEY_F13, KEY_F14, KEY_F15, KEY_F16, KEY_F17, KEY_F18,
                                       KEY_F19, KEY_F20, KEY_F21, KEY_F22, KEY_F23, KEY_F24};

struct Vocabulary {
  std::deque<std::string> storage;  // generated names; a deque keeps views valid
  std::vector<std::string_view> codes;
  // Indexed by evdev code, with one slot more than KEY_MAX so that KEY_MAX itself is a valid
  // index. A slot left empty means the key has no name.
  std::array<std::string_view, KEY_MAX + 1> byEvdev{};

  Vocabulary() {
    // Each evdev code should be added once: a second name for it would replace the first in
    // byEvdev while both stayed in codes.
    auto add = [&](std::string_view code, uint16_t evdev) {
      codes.push_back(code);
      byEvdev[evdev] = code;
    };
    // The name goes into storage before add takes a view of it. A view of the parameter would
    // dangle once the lambda returns.
    auto addGenerated = [&](std::string name, uint16_t evdev) {
      storage.push_back(std::move(name));
      add(storage.back(), evdev);
    };
    for (const auto& k : namedKeys)
      add(k.code, k.evdev);
    for (int i = 0; i < 26; ++i)
      addGenerated(std::string("Key") + static_cast<char>('A' + i), letterKeys[i]);
    for (int i = 0; i < 10; ++i)
      addGenerated("Digit" + std::to_string(i), digitKeys[i]);
    for (int i = 0; i < 10; ++i)
      addGenerated("Numpad" + std::to_string(i), numpadKeys[i]);
    for (int i = 0; i < 24; ++i)
      addGenerated("F" + std::to_string(i + 1), functionKeys[i]);
  }
};

const Vocabulary& vocabulary() {
  // Built once, on the first call, and kept until the program ends, so the views handed out stay
  // valid.
  static const Vocabulary v;
  return v;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

std::span<const std::string_view> KeyCodes() {
  return vocabulary().codes;
}

std::string_view CodeFromEvdev(uint16_t evdev) {
  // The parameter can hold values up to 0xFFFF, far past the end of the array.
  if (evdev > KEY_MAX) return {};
  return vocabulary().byEvdev[evdev];
}

std::optional<uint16_t> EvdevFromCode(std::string_view code) {
  for (const auto& k : namedKeys) {
    if (k.code == code) return k.evdev;
  }
  // Gives the part of code after prefix, or nullopt if nothing follows it. The callers can thus
  // read the first and last character without a check for an empty rest.
  auto rest = [&](std::string_view prefix) -> std::optional<std::string_view> {
    if (code.size() > prefix.size() && code.starts_with(prefix)) return code.substr(prefix.size());
    return std::nullopt;
  };
  if (auto r = rest("Key"); r && r->size() == 1 && (*r)[0] >= 'A' && (*r)[0] <= 'Z') {
    return letterKeys[(*r)[0] - 'A'];
  }
  if (auto r = rest("Digit"); r && r->size() == 1 && isDigit((*r)[0]))
    return digitKeys[(*r)[0] - '0'];
  if (auto r = rest("Numpad"); r && r->size() == 1 && isDigit((*r)[0]))
    return numpadKeys[(*r)[0] - '0'];
  // With at most two characters, testing the first and the last covers them all. "F07" gives n =
  // 0, then 7, and so functionKeys[6]; "F0" and "F25" parse but fail the range test below.
  if (auto r = rest("F"); r && r->size() <= 2 && isDigit((*r)[0]) && isDigit(r->back())) {
    int n = 0;
    for (char c : *r)
      n = n * 10 + (c - '0');
    if (n >= 1 && n <= 24) return functionKeys[n - 1];
  }
  return std::nullopt;
}

}  // namespace protocol
