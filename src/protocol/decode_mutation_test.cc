// Feeds every decoder mutated copies of valid messages (fixed seed, so a
// failure reproduces). Decoders must return a value or an error, never crash
// or read out of bounds (the sanitizer build runs this too), and whatever
// decodes must survive a write and a second read unchanged.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/files.h"
#include "protocol/input.h"
#include "protocol/screen.h"
#include "protocol/signal.h"

namespace protocol {
namespace {

// Applies one to four random edits, each an insert, an overwrite, an erase of up to three bytes or
// a truncation. Later edits work on the result of earlier ones, so a string cut to nothing can
// grow again only through an insert.
std::string mutate(std::string s, std::mt19937& rng) {
  // JSON punctuation, number characters and letters of its literals, plus bytes that are not valid
  // UTF-8 on their own.
  static constexpr char alphabet[] = "{}[]\",:\\ 0123456789.eE-+tfnul\x80\xc3\xff\n";
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < edits; ++i) {
    // One past the last byte is a possible position, so an insert can append; overwrite and erase
    // have to skip it, and a truncation there changes nothing.
    size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    // The minus one leaves out the literal's terminating NUL.
    char c = alphabet[rng() % (sizeof alphabet - 1)];
    switch (rng() % 4) {
      case 0:
        s.insert(pos, 1, c);
        break;
      case 1:
        if (pos < s.size()) s[pos] = c;
        break;
      case 2:
        if (pos < s.size()) s.erase(pos, 1 + rng() % 3);
        break;
      default:
        s.resize(pos);
        break;
    }
  }
  return s;
}

TEST(DecodeMutationTest, TextDecodersNeverCrashAndAreStable) {
  const std::string seeds[] = {
      EncodeSignal(
          {.Type = "ice",
           .To = "abc",
           .Candidate = EncodeCandidate({.Candidate = "candidate:1 1 udp 1 1.2.3.4 5 typ host",
                                         .SDPMid = "0",
                                         .SDPMLineIndex = 0})}),
      EncodeSignal(
          {.Type = "ok",
           .ICE =
               R"({"iceServers":[{"urls":["turn:t"],"username":"u","credential":"c"}],"iceTransportPolicy":"relay"})"}),
      EncodeInputEvent({.Type = "mouse", .X = 0.5, .Y = 0.25, .Button = 2, .Action = "down"}),
      EncodeClipMsg({"text <&> \xc3\xa9"}),
      EncodeFileMsg({.Op = "list-result",
                     .ID = 3,
                     .Path = "/p",
                     .Entries = {{"a", 1, false, 2}},
                     .Drives = {"/"}}),
  };
  // One generator runs through all rounds and seeds, so adding or reordering a seed changes every
  // input after it.
  std::mt19937 rng(20261215);
  for (int round = 0; round < 4000; ++round) {
    for (const auto& seed : seeds) {
      std::string in = mutate(seed, rng);
      // Each input goes to every decoder, whichever message it was made from.
      if (auto sig = DecodeSignal(in)) {
        auto again = DecodeSignal(EncodeSignal(*sig));
        // Must stop the test on failure, as the lines below dereference the second result.
        ASSERT_TRUE(again.has_value()) << in;
        EXPECT_EQ(again->Type, sig->Type);
        EXPECT_EQ(again->Candidate, sig->Candidate) << in;
        (void)DecodeIceSettings(sig->ICE);
        (void)DecodeCandidate(sig->Candidate);
      }
      if (auto ev = DecodeInputEvent(in)) {
        EXPECT_EQ(DecodeInputEvent(EncodeInputEvent(*ev)).value(), *ev) << in;
      }
      if (auto clip = DecodeClipMsg(in)) {
        EXPECT_EQ(DecodeClipMsg(EncodeClipMsg(*clip)).value(), *clip) << in;
      }
      if (auto fm = DecodeFileMsg(in)) {
        EXPECT_EQ(DecodeFileMsg(EncodeFileMsg(*fm)).value(), *fm) << in;
      }
      (void)DecodeIceSettings(in);
    }
  }
}

TEST(DecodeMutationTest, BinaryDecodersCheckLengths) {
  std::mt19937 rng(7);
  // Lengths run from 0 to 23, so empty and cut-off messages come up too.
  for (int round = 0; round < 20000; ++round) {
    // Exactly sized heap buffers, so the sanitizer sees any read past the end.
    std::vector<uint8_t> msg(rng() % 24);
    for (auto& b : msg)
      b = static_cast<uint8_t>(rng() % 5);
    (void)DecodeInit(msg);
    (void)DecodeStat(msg);
    // The payload must be exactly what follows the header. Were a message shorter than the header
    // accepted, the unsigned subtraction would wrap to a huge size and the comparison would fail.
    if (auto tile = DecodeTile(msg)) {
      EXPECT_EQ(tile->JPEG.size(), msg.size() - TileHeaderLen);
    }
    if (auto chunk = DecodeChunk(msg)) {
      EXPECT_EQ(chunk->Data.size(), msg.size() - ChunkHeaderLen);
    }
  }
}

}  // namespace
}  // namespace protocol
