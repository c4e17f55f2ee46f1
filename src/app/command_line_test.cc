#include "app/command_line.h"

#include <gtest/gtest.h>

#include "app/buildinfo.h"

namespace app {
namespace {

TEST(CommandLineTest, Options) {
  struct Case {
    std::vector<std::string> args;
    Options want;
  };
  const std::string def(DefaultServer);
  const Case cases[] = {
      {{}, {def, "", "", 15}},
      {{"-server", "wss://a.example/ws"}, {"wss://a.example/ws", "", "", 15}},
      {{"--server=ws://h:1/ws", "--id", "123456789"}, {"ws://h:1/ws", "123456789", "", 15}},
      {{"-password=s3cret", "-fps", "30"}, {def, "", "s3cret", 30}},
      {{"--fps=-4"}, {def, "", "", -4}},  // the agent replaces it with its default
      {{"-fps", "0", "-id="}, {def, "", "", 0}},
      {{"-id", "1", "-id", "2"}, {def, "2", "", 15}},  // the last one counts
  };
  for (const auto& c : cases) {
    auto inv = ParseCommandLine(c.args);
    ASSERT_TRUE(inv.Run) << ::testing::PrintToString(c.args) << inv.Err;
    EXPECT_EQ(inv.Opts.Server, c.want.Server);
    EXPECT_EQ(inv.Opts.ID, c.want.ID);
    EXPECT_EQ(inv.Opts.Password, c.want.Password);
    EXPECT_EQ(inv.Opts.FPS, c.want.FPS);
    EXPECT_EQ(inv.Out + inv.Err, "");
  }
}

TEST(CommandLineTest, UsageAndExitStatus) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string reason;  // first line of standard error
  };
  const Case cases[] = {
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-id", "1", "-help"}, 0, ""},
      {{"-nosuch"}, 2, "flag provided but not defined: -nosuch"},
      {{"--fps=fast"}, 2, "invalid value \"fast\" for flag -fps: not an integer"},
      {{"-fps", "99999999999"},
       2,
       "invalid value \"99999999999\" for flag -fps: want -2147483648 to 2147483647"},
      {{"-server"}, 2, "flag needs an argument: -server"},
      {{"---id=1"}, 2, "bad flag syntax: ---id=1"},
  };
  for (const auto& c : cases) {
    auto inv = ParseCommandLine(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_FALSE(inv.Run);
    EXPECT_EQ(inv.ExitCode, c.exit);
    const std::string& usage = c.exit == 0 ? inv.Out : inv.Err;
    EXPECT_NE(usage.find("Usage of brenvo:"), std::string::npos) << usage;
    for (const char* line : {"-server string", "signalling server URL", "-id string",
                             "session ID; generated when empty", "-password string", "-fps int",
                             "target capture frames per second (default 15)"})
      EXPECT_NE(usage.find(line), std::string::npos) << line;
    if (c.exit == 0) {
      EXPECT_EQ(inv.Err, "");
    } else {
      EXPECT_EQ(inv.Out, "");
      EXPECT_EQ(inv.Err.substr(0, inv.Err.find('\n')), c.reason);
    }
  }
}

TEST(CommandLineTest, UsageShowsTheBuiltInServer) {
  auto inv = ParseCommandLine({"-help"});
  EXPECT_NE(inv.Out.find("(default \"" + std::string(DefaultServer) + "\")"), std::string::npos)
      << inv.Out;
}

}  // namespace
}  // namespace app
