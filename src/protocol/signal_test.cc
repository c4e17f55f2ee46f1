/*
 * Checks the exact text the signalling functions write and which input they accept. Most tests
 * walk a table of cases and name the failing one, so a new rule usually needs just another row.
 * Encoding is compared byte for byte, since key order, omitted keys and escaping are part of what
 * is pinned down; decoding is compared through the structs' own equality. The last test joins the
 * two layers by carrying encoded ICE settings inside a signal and reading them back.
 */
#include "protocol/signal.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace protocol {
namespace {

TEST(SignalTest, EncodeKeyOrderAndOmission) {
  struct Case {
    const char* name;
    Signal sig;
    std::string_view want;
  };
  // Designated initialisers must follow the order of the fields in Signal, so a new row has to
  // keep to it. Fields left out stay empty, and their keys must then be missing from the wanted
  // text.
  const Case cases[] = {
      {"type only", {.Type = "ok"}, R"({"type":"ok"})"},
      {"register without pass",
       {.Type = "register", .Role = "agent", .ID = "123456789"},
       R"({"type":"register","role":"agent","id":"123456789"})"},
      {"every string in table order",
       {.Type = "t",
        .Role = "r",
        .ID = "i",
        .Pass = "p",
        .Key = "k",
        .Name = "n",
        .From = "f",
        .To = "o",
        .SDP = "s"},
       R"({"type":"t","role":"r","id":"i","pass":"p","key":"k","name":"n","from":"f","to":"o","sdp":"s"})"},
      {"cand and ice last, compacted",
       {.Type = "ice",
        .To = "a",
        .Candidate = R"({"candidate":"c","sdpMid":"0"})",
        .ICE = "{ \"iceServers\" : [ ] }"},
       R"({"type":"ice","to":"a","cand":{"candidate":"c","sdpMid":"0"},"ice":{"iceServers":[]}})"},
      {"html characters escaped",
       {.Type = "error", .Msg = "a<b", .ICE = R"({"x":"<&>"})"},
       R"({"type":"error","msg":"a\u003cb","ice":{"x":"\u003c\u0026\u003e"}})"},
      {"msg between cand and ice",
       {.Type = "x", .Candidate = "{}", .Msg = "m", .ICE = "1"},
       R"({"type":"x","cand":{},"msg":"m","ice":1})"},
      {"name escaped",
       {.Type = "connect", .Name = "Bob <b&b>"},
       R"({"type":"connect","name":"Bob \u003cb\u0026b\u003e"})"},
      {"empty type still written", {}, R"({"type":""})"},
  };
  for (const auto& c : cases) {
    // The rows leave out the closing line feed, so it is added here and checked for every case.
    EXPECT_EQ(EncodeSignal(c.sig), std::string(c.want) + "\n") << c.name;
  }
}

TEST(SignalTest, MsgIsWritten) {
  Signal sig{.Type = "error", .Msg = "No such number"};
  EXPECT_EQ(EncodeSignal(sig), "{\"type\":\"error\",\"msg\":\"No such number\"}\n");
}

// Covers input that differs in form but still decodes. "cand" is parsed and written again with
// sorted keys, whereas "ice" keeps the received text: a JSON string keeps its quotes, and null
// stays as the four letters null, although a null "cand" or "sdp" reads as empty.
TEST(SignalTest, DecodeAccepts) {
  struct Case {
    const char* name;
    std::string_view in;
    Signal want;
  };
  const Case cases[] = {
      {"trailing line feed", "{\"type\":\"ok\"}\n", {.Type = "ok"}},
      {"unknown keys ignored",
       R"({"type":"peer","from":"v1","name":"Ann","extra":[1,{"a":2}],"n":5})",
       {.Type = "peer", .Name = "Ann", .From = "v1"}},
      {"msg",
       R"({"type":"error","msg":"No such number"})",
       {.Type = "error", .Msg = "No such number"}},
      {"null reads as empty", R"({"type":"offer","sdp":null,"cand":null})", {.Type = "offer"}},
      {"missing type", R"({"id":"1"})", {.ID = "1"}},
      {"cand re-encoded with sorted keys",
       R"({"type":"ice","cand":{"usernameFragment":null,"sdpMid":"0","candidate":"c","sdpMLineIndex":0}})",
       {.Type = "ice",
        .Candidate =
            R"({"candidate":"c","sdpMLineIndex":0,"sdpMid":"0","usernameFragment":null})"}},
      {"ice kept verbatim",
       R"({"type":"ok","ice":{ "iceServers": [ {"urls":["stun:x"]} ] } })",
       {.Type = "ok", .ICE = R"({ "iceServers": [ {"urls":["stun:x"]} ] })"}},
      {"ice of any JSON kind", R"({"ice":"text","type":"ok"})", {.Type = "ok", .ICE = R"("text")"}},
      {"ice null kept", R"({"type":"ok","ice":null})", {.Type = "ok", .ICE = "null"}},
      {"escaped key names", R"({"type":"ok","\u0069ce":[1]})", {.Type = "ok", .ICE = "[1]"}},
      {"unicode escapes decoded",
       R"({"type":"peer","name":"Zo\u00eb"})",
       {.Type = "peer", .Name = "Zo\xc3\xab"}},
  };
  for (const auto& c : cases) {
    auto got = DecodeSignal(c.in);
    // Must stop the test on failure, because the next line dereferences the result. The error text
    // is only evaluated when the check fails.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// The whole message has to be valid, not just the known keys: 1e999 is refused although it sits
// under the ignored key "x". A second object after the first is refused too, while a trailing line
// feed is accepted by the test above.
TEST(SignalTest, DecodeRefuses) {
  const std::string_view cases[] = {
      "",
      "not json",
      "[]",
      "null",
      "\"register\"",
      "42",
      R"({"type":1})",
      R"({"type":"ok","id":123456789})",
      R"({"type":"ok","name":true})",
      R"({"type":"ice","cand":"candidate:1"})",
      R"({"type":"ice","cand":[1]})",
      R"({"type":"ok"} {"type":"ok"})",
      R"({"type":"ok")",
      "{\"type\":\"o\xff\"}",         // invalid UTF-8
      "{\"type\":\"\xed\xa0\x80\"}",  // surrogate encoded in UTF-8
      R"({"type":"ok","x":1e999})",   // number overflow anywhere
  };
  for (auto in : cases) {
    EXPECT_FALSE(DecodeSignal(in).has_value()) << base::Quote(in);
  }
}

// Equality holds only because the sample is already in its final form. Encoding removes spaces
// from ICE and decoding sorts the candidate's keys, so a sample with loose spacing or unsorted
// keys would come back different. The quotes, the non-ASCII name and the CR LF pairs exercise
// escaping both ways.
TEST(SignalTest, RoundTrip) {
  Signal sig{
      .Type = "answer",
      .Name = "Zoë \"Z\"",
      .From = "f",
      .To = "abc",
      .SDP = "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\n",
      .Candidate =
          R"({"candidate":"candidate:1 1 udp 1 1.2.3.4 5 typ host","sdpMLineIndex":0,"sdpMid":"0","usernameFragment":null})",
      .ICE =
          R"({"iceServers":[{"urls":["turn:t?transport=tcp"],"username":"u","credential":"c"}]})"};
  auto got = DecodeSignal(EncodeSignal(sig));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, sig);
}

// Keys sort by byte value, which puts "sdpMLineIndex" before "sdpMid": after the shared "sdpM",
// capital L comes before small i.
TEST(CandidateTest, EncodeSortsKeysAndWritesNulls) {
  EXPECT_EQ(
      EncodeCandidate({.Candidate = "candidate:1 1 udp 2 10.0.0.1 9 typ host"}),
      R"({"candidate":"candidate:1 1 udp 2 10.0.0.1 9 typ host","sdpMLineIndex":null,"sdpMid":null,"usernameFragment":null})");
  // Zero is a real line index and must be written as 0; only an unset optional becomes null.
  EXPECT_EQ(EncodeCandidate(
                {.Candidate = "c", .SDPMid = "0", .SDPMLineIndex = 0, .UsernameFragment = "uf"}),
            R"({"candidate":"c","sdpMLineIndex":0,"sdpMid":"0","usernameFragment":"uf"})");
}

// "candidate" must be present but may be an empty string; the other keys may be null or missing.
// The line index has to be a whole number that fits 16 bits, so -1, 0.5 and 70000 (above 65535)
// are refused instead of being cut down.
TEST(CandidateTest, Decode) {
  struct Case {
    std::string_view in;
    bool ok;
    CandidateInit want;
  };
  const Case cases[] = {
      {R"({"candidate":"c","sdpMid":"0","sdpMLineIndex":1,"usernameFragment":"u"})",
       true,
       {.Candidate = "c", .SDPMid = "0", .SDPMLineIndex = 1, .UsernameFragment = "u"}},
      {R"({"candidate":"c","sdpMid":null,"sdpMLineIndex":null})", true, {.Candidate = "c"}},
      {R"({"candidate":""})", true, {}},
      {R"({"sdpMid":"0"})", false, {}},
      {R"({"candidate":5})", false, {}},
      {R"({"candidate":"c","sdpMLineIndex":-1})", false, {}},
      {R"({"candidate":"c","sdpMLineIndex":70000})", false, {}},
      {R"({"candidate":"c","sdpMLineIndex":0.5})", false, {}},
      {R"({"candidate":"c","sdpMid":0})", false, {}},
      {R"(["c"])", false, {}},
  };
  for (const auto& c : cases) {
    auto got = DecodeCandidate(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    // Refused rows hold an empty want that is never compared, as there is no decoded value to
    // read.
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

// Decoding here never reports a fault, so bad input shows up as default settings. One bad server
// discards everything: with "urls" given as a string in the second entry, the valid first server
// and the relay policy are lost as well.
TEST(IceSettingsTest, Decode) {
  struct Case {
    const char* name;
    std::string_view in;
    IceSettings want;
  };
  const Case cases[] = {
      {"absent", "", {}},
      {"null", "null", {}},
      {"empty object", "{}", {}},
      {"stun only",
       R"({"iceServers":[{"urls":["stun:s:3478"]}]})",
       {.Servers = {{.URLs = {"stun:s:3478"}}}}},
      {"turn with credentials and relay",
       R"({"iceServers":[{"urls":["turn:t:3478?transport=udp","turns:t:5349"],"username":"1700:x","credential":"c2VjcmV0"}],"iceTransportPolicy":"relay"})",
       {.Servers = {{.URLs = {"turn:t:3478?transport=udp", "turns:t:5349"},
                     .Username = "1700:x",
                     .Credential = "c2VjcmV0"}},
        .RelayOnly = true}},
      {"credential without user name dropped",
       R"({"iceServers":[{"urls":["turn:t"],"username":"","credential":"c"}]})",
       {.Servers = {{.URLs = {"turn:t"}}}}},
      {"other policy allows all", R"({"iceTransportPolicy":"all"})", {}},
      {"urls as one string invalidates the whole record",
       R"({"iceServers":[{"urls":["stun:ok"]},{"urls":"turn:t"}],"iceTransportPolicy":"relay"})",
       {}},
      {"wrong type of policy", R"({"iceTransportPolicy":1})", {}},
      {"not an object", R"(["stun:x"])", {}},
      {"broken JSON", R"({"iceServers":)", {}},
      {"unknown keys ignored",
       R"({"iceServers":[{"urls":["stun:x"],"credentialType":"password"}],"x":1})",
       {.Servers = {{.URLs = {"stun:x"}}}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DecodeIceSettings(c.in), c.want) << c.name;
  // The lenient reader gives the same default for absent and broken settings, so only the strict
  // reader can show that this record was refused.
  EXPECT_FALSE(ParseIceSettings(R"({"iceServers":[{"urls":"turn:t"}]})").has_value());
}

// The first server has no user name, so its "username" and "credential" keys must be left out, not
// written as empty strings.
TEST(IceSettingsTest, EncodeRoundTrips) {
  IceSettings s{
      .Servers = {{.URLs = {"stun:a"}}, {.URLs = {"turn:b"}, .Username = "1:x", .Credential = "k"}},
      .RelayOnly = true};
  std::string raw = EncodeIceSettings(s);
  EXPECT_EQ(
      raw,
      R"({"iceServers":[{"urls":["stun:a"]},{"urls":["turn:b"],"username":"1:x","credential":"k"}],"iceTransportPolicy":"relay"})");
  EXPECT_EQ(DecodeIceSettings(raw), s);
  // Carried inside a signal and read back by the other end.
  auto sig = DecodeSignal(EncodeSignal({.Type = "ok", .ICE = raw}));
  // Guards the dereference of sig below. The settings must survive being embedded as a JSON value
  // and taken out again as raw text.
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(DecodeIceSettings(sig->ICE), s);
}

}  // namespace
}  // namespace protocol
