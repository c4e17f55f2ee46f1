/*
 * Checks the command-line parser by handing it argument lists directly, so no process is started
 * and no real environment is read: the values of environment variables go in as the second and
 * third arguments of ParseOptions. Two tables carry the bulk of it. One pairs accepted arguments
 * with a check of the resulting Options; the other pairs refused arguments with a fragment of the
 * expected message. The remaining tests cover defaults, the choice of the bindings path, help, and
 * which source wins when a secret or password can come from several places.
 */
#include "server/options.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <unistd.h>

namespace signal_server {
namespace {

using namespace std::chrono_literals;

// An empty argument list has to parse, since no option is mandatory. Values that other parties may
// depend on are compared exactly, such as the address, port and path.
TEST(OptionsTest, Defaults) {
  auto opts = ParseOptions({});
  ASSERT_TRUE(opts) << opts.error().Message();
  EXPECT_EQ(opts->ListenHost, "127.0.0.1");
  EXPECT_EQ(opts->ListenPort, 8443);
  EXPECT_EQ(opts->Path, "/ws");
  EXPECT_TRUE(opts->Ice.Empty());
  EXPECT_EQ(opts->Limit.MaxMessage, 65536u);
  // Tested just for being above zero: 0 would turn the rate limit off, and likewise the limit per
  // address below, so a default may be tuned but not disabled unnoticed.
  EXPECT_GT(opts->Limit.MaxRate, 0);
  EXPECT_GT(opts->Limit.MaxPerAddress, 0);
  EXPECT_GT(opts->Limit.FirstMessageTimeout.count(), 0);
  EXPECT_EQ(opts->Ice.TurnTTL, 600s);
  EXPECT_EQ(opts->Limit.MaxThrottled, 30s);
  EXPECT_EQ(opts->Limit.MaxFailedPerNumber, 10);
  EXPECT_EQ(opts->Limit.MaxConnectsPerNumber, 5);
  EXPECT_FALSE(opts->BindingsFile);  // main fills in DefaultBindingsFile
}

// An empty string stands for a variable that is not set. The rows walk down the order of
// precedence until nothing is left and the result is empty.
TEST(OptionsTest, DefaultBindingsFile) {
  struct Case {
    std::string_view stateDirectory, xdgStateHome, home;
    std::string want;
  };
  // The first row sets all three, so it proves that the state directory wins, and that it gets no
  // brenvo-signal subfolder while the other two bases do. The second row holds a colon-separated
  // list, of which the first folder counts.
  const Case cases[] = {
      {"/var/lib/brenvo-signal", "/x", "/h", "/var/lib/brenvo-signal/bindings.json"},
      {"/var/lib/a:/var/lib/b", "", "", "/var/lib/a/bindings.json"},
      {"", "/st", "/h", "/st/brenvo-signal/bindings.json"},
      {"", "", "/home/al", "/home/al/.local/state/brenvo-signal/bindings.json"},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DefaultBindingsFile(c.stateDirectory, c.xdgStateHome, c.home), c.want);
  }
}

TEST(OptionsTest, AcceptedForms) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // Runs on the parsed options while the row's trace is active, so a failed expectation inside
    // it is reported with the row's name.
    std::function<void(const Options&)> check;
  };
  const Case cases[] = {
      {"one dash, next argument",
       {"-listen", "0.0.0.0:9000"},
       [](const Options& o) {
         EXPECT_EQ(o.ListenHost, "0.0.0.0");
         EXPECT_EQ(o.ListenPort, 9000);
       }},
      {"two dashes, equals",
       {"--listen=127.0.0.1:0"},
       [](const Options& o) { EXPECT_EQ(o.ListenPort, 0); }},
      {"ipv6 in brackets",
       {"--listen", "[::1]:8443"},
       [](const Options& o) { EXPECT_EQ(o.ListenHost, "::1"); }},
      {"empty host is every interface",
       {"--listen", ":8443"},
       [](const Options& o) { EXPECT_EQ(o.ListenHost, "0.0.0.0"); }},
      {"value may start with a dash",
       {"--path", "/-x"},
       [](const Options& o) { EXPECT_EQ(o.Path, "/-x"); }},
      {"last one wins",
       {"-path=/a", "--path=/b"},
       [](const Options& o) { EXPECT_EQ(o.Path, "/b"); }},
      {"repeatable urls",
       {"--stun", "stun:a:3478", "-stun=stuns:b", "--turn", "turn:t", "--turn-secret", "s"},
       [](const Options& o) {
         // Repeated URLs add up in the order given, whichever dash form each one uses. That
         // differs from -path, where a later value replaces the earlier one.
         EXPECT_EQ(o.Ice.StunURLs, (std::vector<std::string>{"stun:a:3478", "stuns:b"}));
         EXPECT_EQ(o.Ice.TurnURLs, (std::vector<std::string>{"turn:t"}));
         EXPECT_EQ(o.Ice.TurnSecret, "s");
       }},
      {"bool alone",
       {"--turn=turn:t", "--turn-secret=s", "--relay-only"},
       [](const Options& o) { EXPECT_TRUE(o.Ice.RelayOnly); }},
      {"bool with value",
       {"--turn=turn:t", "--turn-secret=s", "--relay-only=false"},
       [](const Options& o) { EXPECT_FALSE(o.Ice.RelayOnly); }},
      {"limits",
       {"--max-message", "2048", "--max-rate=0", "--max-per-address", "0", "--max-connections", "5",
        "--first-message-timeout", "3", "--idle-timeout", "0", "--max-failed-connects", "4",
        "--threads", "1", "--turn-ttl", "600"},
       [](const Options& o) {
         EXPECT_EQ(o.Limit.MaxMessage, 2048u);
         // Zero is a valid value here and means no limit. For -max-connections it is refused, as
         // the Rejected table shows.
         EXPECT_EQ(o.Limit.MaxRate, 0);
         EXPECT_EQ(o.Limit.MaxPerAddress, 0);
         EXPECT_EQ(o.Limit.MaxConnections, 5);
         // Durations are given as bare numbers and read as seconds.
         EXPECT_EQ(o.Limit.FirstMessageTimeout, 3s);
         // Zero turns the idle check off and must stay accepted, although 1 is refused for being
         // under the minimum of 2.
         EXPECT_EQ(o.Limit.IdleTimeout, 0s);
         EXPECT_EQ(o.Limit.MaxFailedConnects, 4);
         EXPECT_EQ(o.Threads, 1);
         EXPECT_EQ(o.Ice.TurnTTL, 600s);
       }},
      {"number limits and bindings",
       {"--max-throttled", "5", "--max-failed-per-number", "0", "--max-connects-per-number", "2",
        "--bindings", "/srv/b.json", "--write-timeout", "30"},
       [](const Options& o) {
         EXPECT_EQ(o.Limit.WriteTimeout, 30s);
         EXPECT_EQ(o.Limit.MaxThrottled, 5s);
         EXPECT_EQ(o.Limit.MaxFailedPerNumber, 0);
         EXPECT_EQ(o.Limit.MaxConnectsPerNumber, 2);
         // BindingsFile is an optional, so this comparison holds only if it is set and equal. The
         // next row relies on the same thing: "--bindings=" must give a set but empty string,
         // which means memory only, whereas leaving the option out keeps it unset and selects the
         // default path.
         EXPECT_EQ(o.BindingsFile, "/srv/b.json");
       }},
      {"bindings in memory only",
       {"--bindings="},
       [](const Options& o) { EXPECT_EQ(o.BindingsFile, ""); }},
      {"tls pair",
       {"--tls-cert", "c.pem", "--tls-key", "k.pem"},
       [](const Options& o) {
         // Both are given because a certificate without its key is refused.
         EXPECT_EQ(o.TLSCert, "c.pem");
         EXPECT_EQ(o.TLSKey, "k.pem");
       }},
      {"proxy protocol",
       {"--proxy-protocol", "--trusted-proxy", "127.0.0.1/32", "--trusted-proxy=fd00::/8"},
       [](const Options& o) {
         // A boolean option must not take the following argument as its value, or
         // "--trusted-proxy" would be swallowed here.
         EXPECT_TRUE(o.ProxyProtocol);
         // Stops the check if the count is wrong, because the next lines index both elements.
         ASSERT_EQ(o.TrustedProxies.size(), 2u);
         EXPECT_EQ(o.TrustedProxies[0].Prefix, 32);
         EXPECT_TRUE(o.TrustedProxies[1].Base.V6);
       }},
      {"web page off and allowed origins",
       {"--web=false", "--allow-origin", "HTTPS://Help.Example.com/", "--allow-origin",
        "http://10.0.0.5:8080"},
       [](const Options& o) {
         EXPECT_FALSE(o.ServeWeb);
         EXPECT_EQ(o.AllowedOrigins,
                   (std::vector<std::string>{"https://help.example.com", "http://10.0.0.5:8080"}));
       }},
      {"double dash ends the options",
       {"--path=/x", "--"},
       [](const Options& o) { EXPECT_EQ(o.Path, "/x"); }},
      {"redis and a node name",
       {"--redis", "redis://10.0.0.10:6380/2", "--node-id", "eu-1.a_b"},
       [](const Options& o) {
         // Must come first, since the lines below dereference the optional. In the URL, 6380 after
         // the colon is the port and 2 after the slash is the database number.
         ASSERT_TRUE(o.Redis);
         EXPECT_EQ(o.Redis->Host, "10.0.0.10");
         EXPECT_EQ(o.Redis->Port, 6380);
         EXPECT_EQ(o.Redis->DB, 2);
         // Letters, digits, hyphen, dot and underscore all occur in this name; a space or an empty
         // name is refused.
         EXPECT_EQ(o.NodeID, "eu-1.a_b");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opts = ParseOptions(c.args);
    // A row that fails to parse ends the whole test here, because the check below needs a value to
    // dereference.
    ASSERT_TRUE(opts) << opts.error().Message();
    c.check(*opts);
  }
}

TEST(OptionsTest, Rejected) {
  struct Case {
    std::vector<std::string> args;
    // A fragment rather than the full text, so a message can be reworded around it while still
    // proving that the refusal had the intended reason.
    const char* wantInError;
  };
  // Messages name an option with one dash even if it was typed with two: "--nope" is reported as
  // "-nope". Some rows are wrong by themselves, others just in combination, such as a node name
  // without -redis. After "--" a stray word is still refused, as there are no positional
  // arguments.
  const Case cases[] = {
      {{"--nope"}, "not defined: -nope"},
      {{"--listen"}, "needs an argument: -listen"},
      {{"--listen", "127.0.0.1"}, "want HOST:PORT"},
      {{"--listen", "::1:80"}, "brackets"},
      {{"--listen", "example.com:80"}, "not an IP address"},
      {{"--listen", "127.0.0.1:65536"}, "bad port"},
      {{"--path", "ws"}, "must start with /"},
      {{"--max-rate", "ten"}, "not an integer"},
      {{"--max-rate", "-1"}, "want 0 to"},
      {{"--max-message", "12x"}, "not an integer"},
      {{"--max-connections", "0"}, "want 1 to"},
      {{"--relay-only=maybe"}, "invalid boolean"},
      {{"---listen=x"}, "bad flag syntax"},
      {{"-=x"}, "bad flag syntax"},
      {{"stray"}, "unexpected argument \"stray\""},
      {{"--", "stray"}, "unexpected argument \"stray\""},
      {{"--tls-cert", "c.pem"}, "go together"},
      {{"--stun", "http://x"}, "want a stun: or stuns: URL"},
      {{"--turn", "stun:x", "--turn-secret", "s"}, "want a turn: or turns: URL"},
      {{"--turn", "turn:x"}, "needs a shared secret"},
      {{"--turn-secret", "s"}, "needs at least one -turn"},
      {{"--turn", "turn:x", "--turn-secret", "s", "--turn-secret-file", "f"}, "not both"},
      {{"--stun", "stun:x", "--relay-only"}, "-relay-only needs"},
      {{"--turn", "turn:x", "--turn-secret-file", "/nonexistent/secret"}, "cannot read"},
      {{"--idle-timeout", "1"}, "at least 2"},
      {{"--max-throttled", "0"}, "want 1 to"},
      {{"--max-connects-per-number", "-1"}, "want 0 to"},
      {{"--node-id", "n1"}, "-node-id needs -redis"},
      {{"--redis", "redis://h", "--node-id", "a b"}, "-node-id takes"},
      {{"--redis", "redis://h", "--node-id="}, "-node-id takes"},
      {{"--redis", "http://h"}, "redis"},
      {{"--proxy-protocol"}, "needs at least one -trusted-proxy"},
      {{"--trusted-proxy", "10.0.0.0/8"}, "needs -proxy-protocol"},
      {{"--proxy-protocol", "--trusted-proxy", "10.0.0.0/33"}, "prefix length"},
      {{"--proxy-protocol", "--trusted-proxy", "proxy.example"}, "not an IP address"},
      {{"--allow-origin", "help.example.com"}, "-allow-origin takes an origin"},
      {{"--allow-origin", "https://help.example.com/page"}, "-allow-origin takes an origin"},
      {{"--allow-origin", "*"}, "-allow-origin takes an origin"},
  };
  for (const Case& c : cases) {
    // These rows have no name, so the joined arguments identify a failing one.
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    auto opts = ParseOptions(c.args);
    ASSERT_FALSE(opts);
    // A refusal must not pass for a help request, which would print the usage and exit with 0.
    EXPECT_FALSE(base::Is(opts.error(), ErrHelp));
    EXPECT_NE(opts.error().Message().find(c.wantInError), std::string::npos)
        << opts.error().Message();
  }
}

// The password of Redis comes from the environment unless the URL has one.
TEST(OptionsTest, RedisPasswordFromEnvironment) {
  // The empty second argument is the TURN secret; the Redis password is the third.
  auto fromEnv = ParseOptions({"--redis", "redis://h"}, "", "envpw");
  ASSERT_TRUE(fromEnv) << fromEnv.error().Message();
  EXPECT_EQ(fromEnv->Redis->Password, "envpw");
  // Nothing stands before the colon, so this URL has a password but no user name. The environment
  // value is passed as well, to show that the URL wins.
  auto inURL = ParseOptions({"--redis", "redis://:urlpw@h"}, "", "envpw");
  ASSERT_TRUE(inURL) << inURL.error().Message();
  EXPECT_EQ(inURL->Redis->Password, "urlpw");
}

// Help is reported through the error path, in four spellings, even after a valid option.
TEST(OptionsTest, Help) {
  for (const char* arg : {"-h", "--h", "-help", "--help"}) {
    auto opts = ParseOptions({"--path=/x", arg});
    ASSERT_FALSE(opts) << arg;
    EXPECT_TRUE(base::Is(opts.error(), ErrHelp)) << arg;
  }
  std::string usage = Usage();
  // These are substring searches. "-turn " ends in a space because "-turn-secret" would otherwise
  // satisfy it.
  for (std::string_view flag : {"-listen",
                                "-path",
                                "-tls-cert",
                                "-tls-key",
                                "-stun",
                                "-turn ",
                                "-turn-secret",
                                "-turn-secret-file",
                                "-turn-ttl",
                                "-relay-only",
                                "-max-message",
                                "-max-rate",
                                "-max-per-address",
                                "-max-connections",
                                "-first-message-timeout",
                                "-max-throttled",
                                "-max-failed-per-number",
                                "-max-connects-per-number",
                                "-bindings",
                                "-redis",
                                "-node-id",
                                "-proxy-protocol",
                                "-trusted-proxy CIDR",
                                "/56"}) {
    EXPECT_NE(usage.find(flag), std::string::npos) << flag;
  }
}

TEST(OptionsTest, TurnSecretSources) {
  // The process id in the folder name keeps test runs at the same time from sharing files.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("signal-options-{}", ::getpid());
  std::filesystem::create_directories(dir);
  auto file = dir / "secret";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before ParseOptions reads it.
  std::ofstream(file) << "from-file\n";

  // The environment value is supplied too, so success shows that the file takes precedence over
  // it.
  auto fromFile =
      ParseOptions({"--turn", "turn:t", "--turn-secret-file", file.string()}, "from-env");
  ASSERT_TRUE(fromFile) << fromFile.error().Message();
  EXPECT_EQ(fromFile->Ice.TurnSecret, "from-file");  // the trailing line feed is not part of it

  auto fromFlag = ParseOptions({"--turn", "turn:t", "--turn-secret", "from-flag"}, "from-env");
  ASSERT_TRUE(fromFlag);
  EXPECT_EQ(fromFlag->Ice.TurnSecret, "from-flag");

  auto fromEnv = ParseOptions({"--turn", "turn:t"}, "from-env");
  ASSERT_TRUE(fromEnv);
  EXPECT_EQ(fromEnv->Ice.TurnSecret, "from-env");

  // The environment alone configures nothing.
  auto envOnly = ParseOptions({}, "from-env");
  // A secret given by option without -turn is an error, but a variable that happens to be set must
  // not stop the program from starting.
  ASSERT_TRUE(envOnly);
  EXPECT_TRUE(envOnly->Ice.TurnSecret.empty());

  // Leaves a lone line feed. Once that is stripped the secret is empty, which has to be refused
  // instead of being used.
  std::ofstream(file, std::ios::trunc) << "\n";
  auto empty = ParseOptions({"--turn", "turn:t", "--turn-secret-file", file.string()});
  EXPECT_FALSE(empty);

  // A rejected command line never repeats the secret.
  auto bad = ParseOptions({"--turn-secret", "hunter2-secret"});
  // The arguments are refused for lacking -turn, which yields a message to search for the secret.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().find("hunter2"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace signal_server
