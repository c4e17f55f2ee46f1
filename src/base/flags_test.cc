/*
 * Runs argument lists through a FlagSet built by makeSet and compares the variables, the leftover
 * arguments, the error text and the usage. A parsing case gets its own Values and FlagSet, since
 * options write straight into the variables and would otherwise leak into the next case. Messages
 * and usage are compared in full, so a change of wording in the parser has to be made here too.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

namespace base {
namespace {

struct Values {
  std::string server = "wss://default/ws";
  int fps = 15;
  bool json = false;
  std::vector<std::string> peers;
};

// The returned set holds pointers and a reference into v, so v must outlive it. Defaults are read
// from v during registration, so its fields need their starting values before the call.
FlagSet makeSet(Values& v) {
  FlagSet f("prog");
  f.String("server", &v.server, "signalling server URL");
  f.Int("fps", &v.fps, "frames per second", {.Min = -10, .Max = 60});
  f.Bool("json", &v.json, "JSON output");
  f.Func(
      "peer", "a peer to greet (repeatable)",
      [&v](std::string_view p) -> Status {
        // Becomes the tail of the full message, after "invalid value "" for flag -peer: ".
        if (p.empty()) return Fail("empty name");
        v.peers.emplace_back(p);
        return {};
      },
      "none");
  return f;
}

TEST(FlagsTest, Forms) {
  struct Case {
    std::vector<std::string> args;
    std::string server;
    int fps;
    bool json;
    std::vector<std::string> peers = {};
    std::vector<std::string> rest = {};
  };
  // The last value of a repeated option wins, except for peer, which collects them: "-fps=60" then
  // "-fps=-10" ends at -10, and shows that both bounds are accepted. After "--", "-fps" is a plain
  // argument and needs no value.
  const Case cases[] = {
      {{}, "wss://default/ws", 15, false},
      {{"-server", "ws://a/ws"}, "ws://a/ws", 15, false},
      {{"--server=ws://b/ws"}, "ws://b/ws", 15, false},
      {{"-fps=30", "--json"}, "wss://default/ws", 30, true},
      {{"--fps", "-5", "-json=false"}, "wss://default/ws", -5, false},
      {{"-fps=60", "-fps=-10"}, "wss://default/ws", -10, false},
      {{"-server="}, "", 15, false},
      {{"-json=T", "-json=F", "-json=True"}, "wss://default/ws", 15, true},
      {{"-json=1", "-json=FALSE"}, "wss://default/ws", 15, false},
      {{"--peer", "ann", "-peer=bob"}, "wss://default/ws", 15, false, {"ann", "bob"}},
      {{"a", "-json", "b", "--", "-fps"}, "wss://default/ws", 15, true, {}, {"a", "b", "-fps"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Values v;
    FlagSet f = makeSet(v);
    auto st = f.Parse(c.args);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(v.server, c.server);
    EXPECT_EQ(v.fps, c.fps);
    EXPECT_EQ(v.json, c.json);
    EXPECT_EQ(v.peers, c.peers);
    EXPECT_EQ(f.Rest(), c.rest);
  }
}

TEST(FlagsTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // A final "-fps" has no value at all, while "-fps=" has an empty one that gets as far as the
  // integer parser; hence the two messages. In "-fps", "-11" the dash doesn't stop the value from
  // being taken, and the range refuses it.
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-fps", "x"}, "invalid value \"x\" for flag -fps: not an integer"},
      {{"-fps=1.5"}, "invalid value \"1.5\" for flag -fps: not an integer"},
      {{"-fps="}, "invalid value \"\" for flag -fps: not an integer"},
      {{"-fps=61"}, "invalid value \"61\" for flag -fps: want -10 to 60"},
      {{"-fps", "-11"}, "invalid value \"-11\" for flag -fps: want -10 to 60"},
      {{"-fps"}, "flag needs an argument: -fps"},
      {{"-peer="}, "invalid value \"\" for flag -peer: empty name"},
      {{"-peer", "ann", "-peer"}, "flag needs an argument: -peer"},
      {{"-json=maybe"}, "invalid boolean value \"maybe\" for -json: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Values v;
    FlagSet f = makeSet(v);
    auto st = f.Parse(c.args);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
  }
  // makeSet registers no help option: Parse answers these names before it looks them up.
  for (const char* h : {"-h", "--help", "-help"}) {
    Values v;
    FlagSet f = makeSet(v);
    auto st = f.Parse({h});
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrHelp));
  }
}

TEST(FlagsTest, UsageShowsDefaults) {
  Values v;
  FlagSet f = makeSet(v);
  EXPECT_EQ(f.Usage(),
            "Usage of prog:\n"
            "  -server string\n    \tsignalling server URL (default \"wss://default/ws\")\n"
            "  -fps int\n    \tframes per second (default 15)\n"
            "  -json\n    \tJSON output\n"
            "  -peer value\n    \ta peer to greet (repeatable) (default none)\n");

  // Values named for what they hold, and a zero default left out.
  Values zero{.server = "", .fps = 0, .json = true};
  FlagSet g = makeSet(zero);
  // Has to follow makeSet, since only a registered option can have its value renamed.
  g.SetValueName("server", "URL");
  g.SetValueName("peer", "NAME");
  EXPECT_EQ(g.Entries(),
            "  -server URL\n    \tsignalling server URL\n"
            "  -fps int\n    \tframes per second\n"
            "  -json\n    \tJSON output (default true)\n"
            "  -peer NAME\n    \ta peer to greet (repeatable) (default none)\n");
}

TEST(FlagsTest, ParseFlagInt) {
  struct Case {
    std::string_view text;
    IntRange range;
    int64_t want;  // when why is empty
    std::string_view why;
  };
  // The default range is that of int, so 2147483648 parses as an int64_t and then fails by one
  // against Max. 9223372036854775808 doesn't fit int64_t and is refused before the range is looked
  // at.
  const Case cases[] = {
      {"0", {}, 0, ""},
      {"-2147483648", {}, -2147483648LL, ""},
      {"2147483648", {}, 0, "want -2147483648 to 2147483647"},
      {"86400", {.Min = 60, .Max = 30LL * 24 * 3600}, 86400, ""},
      {"59", {.Min = 60, .Max = 120}, 0, "want 60 to 120"},
      {"121", {.Min = 60, .Max = 120}, 0, "want 60 to 120"},
      {"9223372036854775807", {.Min = 0, .Max = INT64_MAX}, INT64_MAX, ""},
      {"9223372036854775808", {.Min = 0, .Max = INT64_MAX}, 0, "not an integer"},
      {"", {}, 0, "not an integer"},
      {"+1", {}, 0, "not an integer"},
      {"1 ", {}, 0, "not an integer"},
      {"0x10", {}, 0, "not an integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = ParseFlagInt(c.text, c.range);
    if (c.why.empty()) {
      ASSERT_TRUE(v) << v.error().Message();
      EXPECT_EQ(*v, c.want);
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().Message(), c.why);
    }
  }
}

}  // namespace
}  // namespace base
