/*
 * Tests the key code mapping in both directions. One test walks the whole vocabulary and proves it
 * consistent with itself; the others pin chosen names to evdev constants and try names and numbers
 * outside it. The fixed pairs matter because two keys swapped in a table would still round-trip.
 */
#include "protocol/keycodes.h"

#include <set>
#include <string>

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

namespace protocol {
namespace {

TEST(KeyCodesTest, EveryCodeRoundTripsThroughEvdev) {
  std::set<std::string_view> seen;
  std::set<uint16_t> keys;
  // Names and evdev codes must both be unique, or the reverse lookup could return only one of two
  // names.
  for (std::string_view code : KeyCodes()) {
    EXPECT_TRUE(seen.insert(code).second) << "duplicate " << code;
    auto evdev = EvdevFromCode(code);
    ASSERT_TRUE(evdev.has_value()) << code;
    EXPECT_TRUE(keys.insert(*evdev).second) << code << " shares a key";
    EXPECT_EQ(CodeFromEvdev(*evdev), code);
  }
  // 49 named keys, 26 letters, 10 digits, 10 keypad digits, 24 function keys.
  EXPECT_EQ(seen.size(), 49u + 26 + 10 + 10 + 24);
}

TEST(KeyCodesTest, Mapping) {
  struct Case {
    std::string_view code;
    uint16_t evdev;
  };
  const Case cases[] = {
      {"KeyA", KEY_A},
      {"KeyZ", KEY_Z},
      {"Digit0", KEY_0},
      {"Digit9", KEY_9},
      {"Numpad0", KEY_KP0},
      {"Numpad7", KEY_KP7},
      {"F1", KEY_F1},
      {"F12", KEY_F12},
      {"F13", KEY_F13},
      {"F24", KEY_F24},
      {"Enter", KEY_ENTER},
      {"NumpadEnter", KEY_KPENTER},
      {"ShiftRight", KEY_RIGHTSHIFT},
      {"ControlRight", KEY_RIGHTCTRL},
      {"AltRight", KEY_RIGHTALT},
      {"MetaLeft", KEY_LEFTMETA},
      {"ContextMenu", KEY_COMPOSE},
      {"PrintScreen", KEY_SYSRQ},
      {"IntlBackslash", KEY_102ND},
      {"IntlRo", KEY_RO},
      {"IntlYen", KEY_YEN},
      {"Quote", KEY_APOSTROPHE},
      {"Backquote", KEY_GRAVE},
      {"NumpadDecimal", KEY_KPDOT},
      {"Delete", KEY_DELETE},
      {"ArrowUp", KEY_UP},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EvdevFromCode(c.code), c.evdev) << c.code;
    EXPECT_EQ(CodeFromEvdev(c.evdev), c.code) << c.code;
  }
}

// The padded form is only read: CodeFromEvdev gives "F7" for the same key.
TEST(KeyCodesTest, ReaderAcceptsTwoDigitFunctionKeys) {
  EXPECT_EQ(EvdevFromCode("F07"), KEY_F7);
  EXPECT_EQ(EvdevFromCode("F01"), KEY_F1);
}

TEST(KeyCodesTest, UnknownCodes) {
  // Mostly near misses: a bare prefix, a digit too many, the wrong case, a sign, or a number just
  // outside 1..24.
  const std::string_view unknown[] = {
      "",        "F0",    "F25",    "F00",     "F",     "F123",   "F1a",    "Key1",
      "Keya",    "KeyAB", "Key",    "Digit10", "Digit", "DigitA", "Numpad", "Numpad10",
      "NumpadX", "keyA",  "escape", "Fn",      "F-1",   "F+1"};
  for (auto code : unknown)
    EXPECT_FALSE(EvdevFromCode(code).has_value()) << code;

  // Keys outside the vocabulary have no code on the viewer side and are not sent.
  for (uint16_t evdev : {uint16_t{0}, uint16_t{KEY_MUTE}, uint16_t{KEY_POWER}, uint16_t{KEY_MAX},
                         uint16_t{KEY_MAX + 1}, uint16_t{0xFFFF}}) {
    // KEY_MAX reads the last slot of the table, which is empty; KEY_MAX + 1 and 0xFFFF must be
    // stopped by the bounds test.
    EXPECT_TRUE(CodeFromEvdev(evdev).empty()) << evdev;
  }
}

}  // namespace
}  // namespace protocol
