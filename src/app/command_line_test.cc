/*
 * Runs argument lists through ParseCommandLine and compares the whole outcome: options, exit code
 * and both output texts. Accepted input is split between the plain options and the pair used to
 * connect at start-up. Refused input and requests for help share one table, since both must print
 * the usage and must not run. The expected messages are spelled out in full, so rewording an error
 * in the parser or in the flag library means changing them here.
 */
#include "app/command_line.h"

#include <optional>

#include <gtest/gtest.h>

#include "app/buildinfo.h"

namespace app {
namespace {

// Covers one or two dashes, values after "=" or as the next argument, and defaults for what is
// left out. The wanted Options leave out Connect and Name, which this test does not compare.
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
    // Stops the test here, as the options of a refused command line mean nothing; the parser's
    // reason is printed with the arguments.
    ASSERT_TRUE(inv.Run) << ::testing::PrintToString(c.args) << inv.Err;
    EXPECT_EQ(inv.Opts.Server, c.want.Server);
    EXPECT_EQ(inv.Opts.ID, c.want.ID);
    EXPECT_EQ(inv.Opts.Password, c.want.Password);
    EXPECT_EQ(inv.Opts.FPS, c.want.FPS);
    // Joined, the two are empty just when both are, so a run prints nothing.
    EXPECT_EQ(inv.Out + inv.Err, "");
  }
}

// Spaces in the number are dropped wherever they stand, the last of repeated flags counts, and a
// name is kept as typed.
TEST(CommandLineTest, ConnectAtStartUp) {
  struct Case {
    std::vector<std::string> args;
    std::string connect;
    std::optional<std::string> name;
  };
  // The two accented letters take two bytes each, 38 + 4 = 42, so this passes only if the limit
  // counts characters and not bytes.
  const std::string forty = "Ŵ" + std::string(38, 'e') + "ñ";  // 40 characters, 42 bytes
  const Case cases[] = {
      {{}, "", std::nullopt},
      {{"--connect", "123456789"}, "123456789", std::nullopt},
      {{"-connect=123 456 789", "-name", "Wenna"}, "123456789", "Wenna"},
      {{"--connect", " 0 0 0 0 0 0 0 0 7 "}, "000000007", std::nullopt},
      {{"--connect", "123456789", "--name="}, "123456789", ""},  // an empty name is a name
      {{"--connect", "123456789", "--name", forty}, "123456789", forty},
      {{"--connect", "111111111", "--connect", "222222222"}, "222222222", std::nullopt},
  };
  for (const auto& c : cases) {
    auto inv = ParseCommandLine(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ASSERT_TRUE(inv.Run) << inv.Err;
    EXPECT_EQ(inv.Opts.Connect, c.connect);
    // Compares optionals: an unset name and an empty one are different results.
    EXPECT_EQ(inv.Opts.Name, c.name);
  }
}

// Help wins with exit 0 even after a valid flag, and one bad value refuses the whole line even
// when the flags before it were good.
TEST(CommandLineTest, UsageAndExitStatus) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string reason;  // first line of standard error
  };
  // The edges sit just past each limit: 8 and 10 digits around nine, 41 characters over 40, and an
  // fps value beyond 32 bits. A lone space leaves no digits, so it fails on length and not on the
  // character. The bytes C2 85 are U+0085, a control character in valid UTF-8, while FF cannot
  // occur in UTF-8 and fails the earlier check. Messages show such characters escaped.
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
      // The number field's rules: nine digits, spaces allowed.
      {{"--connect", "12345678"}, 2, "invalid value \"12345678\" for flag -connect: want 9 digits"},
      {{"--connect=1234567890"},
       2,
       "invalid value \"1234567890\" for flag -connect: want 9 digits"},
      {{"-connect", "123-456-789"},
       2,
       "invalid value \"123-456-789\" for flag -connect: want digits only"},
      {{"-connect", "١٢٣٤٥٦٧٨٩"},
       2,
       "invalid value \"١٢٣٤٥٦٧٨٩\" for flag -connect: want digits only"},
      {{"-connect", " "}, 2, "invalid value \" \" for flag -connect: want 9 digits"},
      {{"-connect"}, 2, "flag needs an argument: -connect"},
      // The name field's rules: 40 characters at most, no control characters.
      {{"-connect", "123456789", "-name", std::string(41, 'a')},
       2,
       "invalid value \"" + std::string(41, 'a') + "\" for flag -name: want at most 40 characters"},
      {{"-name", "Wen\tna"},
       2,
       "invalid value \"Wen\\tna\" for flag -name: holds a control character"},
      {{"-name", "Wen\xc2\x85na"},
       2,
       "invalid value \"Wen\\u0085na\" for flag -name: holds a control character"},
      {{"-name", "Wen\xffna"}, 2, "invalid value \"Wen\\xffna\" for flag -name: not UTF-8 text"},
  };
  for (const auto& c : cases) {
    auto inv = ParseCommandLine(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_FALSE(inv.Run);
    EXPECT_EQ(inv.ExitCode, c.exit);
    // The exit code decides the stream: help goes to standard output, errors to standard error;
    // the other one must stay empty.
    const std::string& usage = c.exit == 0 ? inv.Out : inv.Err;
    EXPECT_NE(usage.find("Usage of brenvo:"), std::string::npos) << usage;
    for (const char* line :
         {"-server string", "signalling server URL", "-id string",
          "session ID; generated when empty", "-password string", "-fps int",
          "target capture frames per second (default 15)", "-connect NUMBER",
          "open the remote screen of the machine with this 9-digit number", "-name NAME",
          "the name -connect shows to that machine; the saved name when not given"})
      EXPECT_NE(usage.find(line), std::string::npos) << line;
    if (c.exit == 0) {
      EXPECT_EQ(inv.Err, "");
    } else {
      EXPECT_EQ(inv.Out, "");
      // Takes the text up to the first line break, which cuts off the usage that follows the
      // reason.
      EXPECT_EQ(inv.Err.substr(0, inv.Err.find('\n')), c.reason);
    }
  }
}

// Compares with the constant itself, so the test holds whatever server address is built in.
TEST(CommandLineTest, UsageShowsTheBuiltInServer) {
  auto inv = ParseCommandLine({"-help"});
  EXPECT_NE(inv.Out.find("(default \"" + std::string(DefaultServer) + "\")"), std::string::npos)
      << inv.Out;
}

}  // namespace
}  // namespace app
