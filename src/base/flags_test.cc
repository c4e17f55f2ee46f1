#include "base/flags.h"

#include <gtest/gtest.h>

namespace base {
namespace {

struct Values {
  std::string server = "wss://default/ws";
  int fps = 15;
  bool json = false;
};

FlagSet makeSet(Values& v) {
  FlagSet f("prog");
  f.String("server", &v.server, "signalling server URL");
  f.Int("fps", &v.fps, "frames per second");
  f.Bool("json", &v.json, "JSON output");
  return f;
}

TEST(FlagsTest, Forms) {
  struct Case {
    std::vector<std::string> args;
    std::string server;
    int fps;
    bool json;
  };
  const Case cases[] = {
      {{}, "wss://default/ws", 15, false},
      {{"-server", "ws://a/ws"}, "ws://a/ws", 15, false},
      {{"--server=ws://b/ws"}, "ws://b/ws", 15, false},
      {{"-fps=30", "--json"}, "wss://default/ws", 30, true},
      {{"--fps", "-5", "-json=false"}, "wss://default/ws", -5, false},
      {{"-server="}, "", 15, false},
  };
  for (const auto& c : cases) {
    Values v;
    FlagSet f = makeSet(v);
    auto st = f.Parse(c.args);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(v.server, c.server);
    EXPECT_EQ(v.fps, c.fps);
    EXPECT_EQ(v.json, c.json);
  }
}

TEST(FlagsTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-fps", "x"}, "invalid value \"x\" for flag -fps: parse error"},
      {{"-fps=1.5"}, "invalid value \"1.5\" for flag -fps: parse error"},
      {{"-fps"}, "flag needs an argument: -fps"},
      {{"-json=maybe"}, "invalid boolean value \"maybe\" for -json: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  for (const auto& c : cases) {
    Values v;
    FlagSet f = makeSet(v);
    auto st = f.Parse(c.args);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
  }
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
            "  -json\n    \tJSON output\n");
}

}  // namespace
}  // namespace base
