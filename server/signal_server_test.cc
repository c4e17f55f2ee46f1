// End-to-end tests: the real brenvo-signal process on a loopback port, real
// WebSocket clients.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "protocol/signal.h"
#include "server/testing/signal_server_process.h"
#include "server/testing/websocket_client.h"

namespace protocol {
// Failures print signals as they travel.
void PrintTo(const Signal& sig, std::ostream* os);
void PrintTo(const Signal& sig, std::ostream* os) {
  *os << EncodeSignal(sig);
}
}  // namespace protocol

namespace {

using namespace std::chrono_literals;
using brenvo::testing::SignalServerProcess;
using brenvo::testing::WebSocketClient;
using protocol::Signal;
using Client = std::unique_ptr<WebSocketClient>;

// The error texts the service sends; the tests check them as a technician
// would see them.
constexpr std::string_view textNoNumber = "No computer is registered under that number.";
constexpr std::string_view textWrongPass = "The session password is wrong.";
constexpr std::string_view textTooMany = "Too many failed attempts. Try again in a minute.";
constexpr std::string_view textNotFirst = "Send register or connect first.";
constexpr std::string_view textNumberBound = "That number belongs to another computer.";
constexpr std::string_view textTooManyConnects =
    "Too many connection requests for that number. Try again in a moment.";

// Registration keys as agents make them: 43 characters of base64url.
const std::string keyA = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA1";
const std::string keyB = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB-";

bool isAddress(std::string_view s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

struct ProcessResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the server binary with args to completion, collecting its output.
ProcessResult runServerBinary(const std::vector<std::string>& args) {
  std::vector<std::string> all = {BRENVO_SIGNAL_BINARY};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  ProcessResult r;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  while (open > 0 && ::poll(fds, 2, 10000) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        sinks[i]->append(buf, static_cast<size_t>(n));
      }
    }
  }
  ::waitpid(pid, &r.status, 0);
  return r;
}

// A TCP connection to 127.0.0.1:port; -1 when refused.
int dialLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One HTTP/1.1 request over a plain socket; returns the whole response.
std::string httpRequest(uint16_t port, std::string_view request) {
  int fd = dialLoopback(port);
  if (fd < 0) return "";
  (void)!::write(fd, request.data(), request.size());
  std::string out;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 5000) > 0) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// A plain TCP connection to the server; true when the server closes it
// within timeout.
bool rawConnectionClosedBy(uint16_t port, std::chrono::milliseconds timeout,
                           std::string_view send = {}) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return false;
  }
  if (!send.empty()) (void)!::write(fd, send.data(), send.size());
  pollfd p{fd, POLLIN, 0};
  bool closed = false;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      closed = true;
      break;
    }
  }
  ::close(fd);
  return closed;
}

class SignalServerTest : public ::testing::Test {
 protected:
  void StartServer(std::vector<std::string> args = {}) {
    auto s = SignalServerProcess::Start(std::move(args));
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
  }

  Client Dial() {
    auto c = WebSocketClient::Dial(server_->URL());
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }

  // Dials until the server admits the connection. With the connection limit
  // reached, that is once a connection that went away has ended on the
  // server: it gives its slot back last, after leaving the hub. Each refusal
  // is a round trip to the server, so this keeps to the server's pace.
  Client DialOnceASlotIsFree() {
    for (int refused = 0; refused < 10000; ++refused) {
      if (auto c = WebSocketClient::Dial(server_->URL())) return std::move(*c);
    }
    ADD_FAILURE() << "no connection slot came free";
    return nullptr;
  }

  static Signal Read(Client& c, std::chrono::milliseconds timeout = 5s) {
    auto sig = c->Read(timeout);
    EXPECT_TRUE(sig) << sig.error().Message();
    return sig ? *sig : Signal{};
  }

  static void ExpectNothing(Client& c, std::chrono::milliseconds wait = 300ms) {
    auto sig = c->Read(wait);
    EXPECT_FALSE(sig) << "unexpected " << protocol::EncodeSignal(*sig);
    if (!sig) {
      EXPECT_TRUE(base::Is(sig.error(), brenvo::testing::ErrReadTimeout)) << sig.error().Message();
    }
  }

  static void ExpectErrorAndClose(Client& c, std::string_view text) {
    EXPECT_EQ(Read(c), (Signal{.Type = "error", .Msg = std::string(text)}));
    EXPECT_TRUE(c->WaitClosed());
  }

  Client Agent(const std::string& number, const std::string& pass = "",
               const std::string& key = "") {
    Client a = Dial();
    if (!a) return a;
    EXPECT_TRUE(
        a->Send({.Type = "register", .Role = "agent", .ID = number, .Pass = pass, .Key = key}));
    EXPECT_EQ(Read(a), Signal{.Type = "ok"});
    return a;
  }

  // A viewer connected to number; returns it with its address as the agent
  // learnt it from "peer".
  std::pair<Client, std::string> Viewer(Client& agent, const std::string& number,
                                        const std::string& name = "Tech",
                                        const std::string& pass = "") {
    return Connect(Dial(), agent, number, name, pass);
  }

  // As Viewer, on a connection already made.
  std::pair<Client, std::string> Connect(Client v, Client& agent, const std::string& number,
                                         const std::string& name = "Tech",
                                         const std::string& pass = "") {
    if (!v) return {nullptr, ""};
    EXPECT_TRUE(v->Send({.Type = "connect", .ID = number, .Pass = pass, .Name = name}));
    EXPECT_EQ(Read(v), Signal{.Type = "ok"});
    Signal peer = Read(agent);
    EXPECT_EQ(peer.Type, "peer");
    EXPECT_EQ(peer.Name, name);
    EXPECT_TRUE(isAddress(peer.From)) << peer.From;
    EXPECT_TRUE(peer.Pass.empty());
    return {std::move(v), peer.From};
  }

  std::unique_ptr<SignalServerProcess> server_;
};

TEST_F(SignalServerTest, FullCallRelaysEveryMessageType) {
  StartServer();
  Client agent = Agent("123456789");
  auto [viewer, viewerAddr] = Viewer(agent, "123456789", "Ada");

  ASSERT_TRUE(agent->Send({.Type = "awaiting", .To = viewerAddr}));
  Signal awaiting = Read(viewer);
  EXPECT_EQ(awaiting.Type, "awaiting");
  std::string agentAddr = awaiting.From;
  EXPECT_TRUE(isAddress(agentAddr));
  EXPECT_NE(agentAddr, viewerAddr);

  const std::string candA =
      R"({"candidate":"candidate:1 1 udp 1 192.0.2.1 5000 typ host","sdpMLineIndex":0,"sdpMid":"0","usernameFragment":null})";
  const std::string candV =
      R"({"candidate":"candidate:2 1 udp 1 192.0.2.2 6000 typ host","sdpMLineIndex":0,"sdpMid":"0","usernameFragment":"u"})";
  ASSERT_TRUE(
      agent->Send({.Type = "offer", .To = viewerAddr, .SDP = "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\n"}));
  ASSERT_TRUE(agent->Send({.Type = "ice", .To = viewerAddr, .Candidate = candA}));
  EXPECT_EQ(Read(viewer), (Signal{.Type = "offer",
                                  .From = agentAddr,
                                  .To = viewerAddr,
                                  .SDP = "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\n"}));
  EXPECT_EQ(Read(viewer),
            (Signal{.Type = "ice", .From = agentAddr, .To = viewerAddr, .Candidate = candA}));

  ASSERT_TRUE(viewer->Send({.Type = "answer", .To = agentAddr, .SDP = "v=0\r\nanswer"}));
  ASSERT_TRUE(viewer->Send({.Type = "ice", .To = agentAddr, .Candidate = candV}));
  EXPECT_EQ(
      Read(agent),
      (Signal{.Type = "answer", .From = viewerAddr, .To = agentAddr, .SDP = "v=0\r\nanswer"}));
  EXPECT_EQ(Read(agent),
            (Signal{.Type = "ice", .From = viewerAddr, .To = agentAddr, .Candidate = candV}));

  // A second viewer is declined; unknown types are ignored on the way.
  auto [second, secondAddr] = Viewer(agent, "123456789", "Bob");
  ASSERT_TRUE(second->SendText(R"({"type":"hello","to":")" + agentAddr + "\"}"));
  ASSERT_TRUE(agent->Send({.Type = "declined", .To = secondAddr}));
  EXPECT_EQ(Read(second), (Signal{.Type = "declined", .From = agentAddr, .To = secondAddr}));
  ExpectNothing(agent);
  ExpectNothing(viewer);

  // Pings are tolerated on a live connection.
  ASSERT_TRUE(agent->Ping());
  ASSERT_TRUE(agent->Send({.Type = "ice", .To = viewerAddr, .Candidate = candA}));
  EXPECT_EQ(Read(viewer).Type, "ice");
}

TEST_F(SignalServerTest, KeepsOrderPerSenderAndReceiver) {
  StartServer({"--max-rate", "0"});
  Client agent = Agent("111222333");
  auto [viewer, viewerAddr] = Viewer(agent, "111222333");
  // The viewer may write to the agent once it has had an offer.
  ASSERT_TRUE(agent->Send({.Type = "offer", .To = viewerAddr, .SDP = "first"}));
  std::string agentAddr = Read(viewer).From;

  constexpr int n = 2000;
  // Both directions at once, with every relayed type mixed in.
  std::thread viewerSide([&, &viewer = viewer] {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(
          viewer->Send({.Type = i % 2 ? "ice" : "answer",
                        .To = agentAddr,
                        .SDP = i % 2 ? "" : fmt::format("{}", i),
                        .Candidate = i % 2 ? fmt::format(R"({{"candidate":"{}"}})", i) : ""}));
    }
  });
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(
        agent->Send({.Type = i % 3 == 0 ? "offer" : "ice",
                     .To = viewerAddr,
                     .SDP = i % 3 == 0 ? fmt::format("{}", i) : "",
                     .Candidate = i % 3 == 0 ? "" : fmt::format(R"({{"candidate":"{}"}})", i)}));
  }
  for (int i = 0; i < n; ++i) {
    Signal got = Read(agent);
    std::string want = i % 2 ? fmt::format(R"({{"candidate":"{}"}})", i) : fmt::format("{}", i);
    ASSERT_EQ(i % 2 ? got.Candidate : got.SDP, want) << "message " << i;
  }
  viewerSide.join();
  for (int i = 0; i < n; ++i) {
    Signal got = Read(viewer);
    std::string want =
        i % 3 == 0 ? fmt::format("{}", i) : fmt::format(R"({{"candidate":"{}"}})", i);
    ASSERT_EQ(i % 3 == 0 ? got.SDP : got.Candidate, want) << "message " << i;
  }
}

TEST_F(SignalServerTest, RegisterTakeover) {
  // Three connections at most, so the next one is admitted only once a
  // dropped one has ended on the server.
  StartServer({"--max-per-address", "3"});
  Client old = Agent("555000111");
  Client fresh = Agent("555000111");
  auto [viewer, viewerAddr] = Viewer(fresh, "555000111");
  ExpectNothing(old);

  // Dropping the stale connection leaves the new binding alone.
  old->Drop();
  auto [viewer2, viewer2Addr] = Connect(DialOnceASlotIsFree(), fresh, "555000111");

  // Once the agent has gone the number is free.
  fresh->Drop();
  Client late = DialOnceASlotIsFree();
  ASSERT_TRUE(late->Send({.Type = "connect", .ID = "555000111", .Name = "Tech"}));
  ExpectErrorAndClose(late, textNoNumber);
}

TEST_F(SignalServerTest, MessagesToADepartedViewerAreDropped) {
  // Two connections at most, so the next one is admitted only once the
  // viewer's has ended on the server.
  StartServer({"--max-per-address", "2"});
  Client agent = Agent("700800900");
  auto [viewer, viewerAddr] = Viewer(agent, "700800900");
  viewer->Drop();  // no close frame, as the real viewer leaves
  Client next = DialOnceASlotIsFree();

  // The consent request lapses and "declined" goes to the departed address.
  ASSERT_TRUE(agent->Send({.Type = "declined", .To = viewerAddr}));
  ASSERT_TRUE(agent->Send(
      {.Type = "ice", .To = std::string(32, 'a'), .Candidate = R"({"candidate":"x"})"}));
  ExpectNothing(agent);
  // The agent's connection carries on.
  auto [nextViewer, nextAddr] = Connect(std::move(next), agent, "700800900");
  ASSERT_TRUE(agent->Send({.Type = "awaiting", .To = nextAddr}));
  EXPECT_EQ(Read(nextViewer).Type, "awaiting");
}

TEST_F(SignalServerTest, PassMustMatch) {
  StartServer({"--max-failed-connects", "0"});
  Client agent = Agent("246813579", "s3cret-pass");
  struct Case {
    const char* name;
    std::string pass;
    bool accepted;
  };
  const Case cases[] = {
      {"missing pass", "", false},
      {"wrong pass", "s3cret-pasS", false},
      {"longer pass", "s3cret-pass2", false},
      {"right pass", "s3cret-pass", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client v = Dial();
    ASSERT_TRUE(v->Send({.Type = "connect", .ID = "246813579", .Pass = c.pass, .Name = "Tech"}));
    if (c.accepted) {
      EXPECT_EQ(Read(v), Signal{.Type = "ok"});
      Signal peer = Read(agent);
      EXPECT_EQ(peer.Type, "peer");
      EXPECT_TRUE(peer.Pass.empty());
    } else {
      ExpectErrorAndClose(v, textWrongPass);
      ExpectNothing(agent, 200ms);
    }
  }
}

TEST_F(SignalServerTest, ConnectFailures) {
  StartServer({"--max-failed-connects", "3"});
  Client agent = Agent("100200300");
  for (int i = 0; i < 3; ++i) {
    Client v = Dial();
    ASSERT_TRUE(v->Send({.Type = "connect", .ID = fmt::format("90000000{}", i), .Name = "Tech"}));
    ExpectErrorAndClose(v, textNoNumber);
  }
  // Further attempts from this address are refused for a while, even for a
  // registered number.
  Client v = Dial();
  ASSERT_TRUE(v->Send({.Type = "connect", .ID = "100200300", .Name = "Tech"}));
  ExpectErrorAndClose(v, textTooMany);
  ExpectNothing(agent, 100ms);

  // A relayed type before register/connect is refused as well.
  Client early = Dial();
  ASSERT_TRUE(early->Send({.Type = "offer", .To = std::string(32, '0'), .SDP = "v=0"}));
  ExpectErrorAndClose(early, textNotFirst);
}

TEST_F(SignalServerTest, BadMessagesCloseTheConnection) {
  StartServer({"--max-message", "2048"});
  // Exactly the limit is fine.
  {
    Client a = Dial();
    std::string msg = protocol::EncodeSignal({.Type = "register", .ID = "1", .Name = "x"});
    std::string padded =
        msg.substr(0, msg.size() - 2) + std::string(2048 - msg.size(), ' ') + "}\n";
    ASSERT_EQ(padded.size(), 2048u);
    ASSERT_TRUE(a->SendText(padded));
    EXPECT_EQ(Read(a), Signal{.Type = "ok"});
  }
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"one byte over the limit",
       R"({"type":"register","id":"1","name":")" + std::string(2049 - 32, 'x') + "\"}"},
      {"far over the limit", std::string(100000, 'x')},
      {"not JSON", "hello"},
      {"empty", ""},
      {"JSON but not an object", "[1,2]"},
      {"key of the wrong type", R"({"type":"register","id":12})"},
      {"trailing garbage", R"({"type":"register","id":"1"} x)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client a = Dial();
    // The server may cut a large message off before it has all been sent.
    (void)a->SendText(c.text);
    EXPECT_TRUE(a->WaitClosed());
  }
  // A bad message after registering ends the connection and its binding.
  Client agent = Agent("333444555");
  ASSERT_TRUE(agent->SendText("{oops"));
  // The server unbinds the number before it sends the close frame.
  EXPECT_TRUE(agent->WaitClosed());
  Client v = Dial();
  ASSERT_TRUE(v->Send({.Type = "connect", .ID = "333444555"}));
  ExpectErrorAndClose(v, textNoNumber);
}

TEST_F(SignalServerTest, FirstMessageTimeLimit) {
  StartServer({"--first-message-timeout", "1"});
  Client silent = Dial();
  Client agent = Agent("121212121");
  EXPECT_TRUE(silent->WaitClosed(4s));
  // Nor may a bare TCP connection or a half-sent request hold a slot.
  EXPECT_TRUE(rawConnectionClosedBy(server_->Port(), 4s));
  EXPECT_TRUE(rawConnectionClosedBy(server_->Port(), 4s, "GET /ws HTTP/1.1\r\nHost: x\r\n"));
  // A registered connection stays.
  ASSERT_TRUE(agent->Ping());
  auto [viewer, viewerAddr] = Viewer(agent, "121212121");
}

TEST_F(SignalServerTest, ABurstOverTheRateIsHeldBackNotCut) {
  // 50 a second, bursts of 100: a burst of 200 takes about two seconds.
  StartServer({"--max-rate", "50"});
  Client agent = Agent("987654321");
  auto [viewer, viewerAddr] = Viewer(agent, "987654321");
  constexpr int n = 200;
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(agent->Send(
        {.Type = "ice", .To = viewerAddr, .Candidate = fmt::format(R"({{"candidate":"{}"}})", i)}));
  }
  for (int i = 0; i < n; ++i) {
    Signal got = Read(viewer);
    ASSERT_EQ(got.Candidate, fmt::format(R"({{"candidate":"{}"}})", i)) << "message " << i;
  }
  // The agent is still registered.
  auto [next, nextAddr] = Viewer(agent, "987654321");
}

TEST_F(SignalServerTest, AConnectionThatNeverLetsUpIsClosed) {
  StartServer({"--max-rate", "20", "--max-throttled", "1"});
  Client agent = Agent("987654322");
  auto [viewer, viewerAddr] = Viewer(agent, "987654322");
  // Well over the rate for longer than the second it may be held back; the
  // sends block once the server stops reading, and fail once it has closed.
  bool closed = false;
  for (int i = 0; i < 100000 && !closed; ++i) {
    closed = !agent->Send({.Type = "ice", .To = viewerAddr, .Candidate = R"({"candidate":"x"})"});
  }
  EXPECT_TRUE(closed || agent->WaitClosed(10s));
}

TEST_F(SignalServerTest, AReceiverThatFallsBehindLosesOthersMessagesNotItsConnection) {
  // Small messages so the queue bound (four largest messages) is reached
  // soon after the kernel's socket buffers fill. A long write time-out and
  // no idle time-out: the agent reads nothing (answers no ping) while the
  // viewer sends, however long that takes on a slow build.
  StartServer({"--max-message", "1024", "--max-rate", "0", "--write-timeout", "600",
               "--idle-timeout", "0"});
  Client agent = Agent("246246246");
  auto [viewer, viewerAddr] = Viewer(agent, "246246246");
  ASSERT_TRUE(agent->Send({.Type = "offer", .To = viewerAddr, .SDP = "v=0"}));
  std::string agentAddr = Read(viewer).From;

  // The agent reads nothing while the viewer sends about 40 MB to it.
  constexpr int n = 40000;
  std::string sdp(900, 's');
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(viewer->Send({.Type = "answer", .To = agentAddr, .SDP = sdp})) << i;
  }
  // What did not fit was dropped; the agent is still connected and gets
  // what was queued, then new messages.
  int got = 0;
  base::Result<std::string> msg;
  while ((msg = agent->ReadText(2s)))
    ++got;
  EXPECT_TRUE(base::Is(msg.error(), brenvo::testing::ErrReadTimeout)) << msg.error().Message();
  EXPECT_LT(got, n);
  std::printf("receiver behind: %d of %d messages delivered, the rest dropped\n", got, n);
  ASSERT_TRUE(viewer->Send({.Type = "ice", .To = agentAddr, .Candidate = R"({"candidate":"y"})"}));
  EXPECT_EQ(Read(agent).Candidate, R"({"candidate":"y"})");
  ASSERT_TRUE(viewer->Ping());
  ExpectNothing(viewer, 100ms);
}

TEST_F(SignalServerTest, ConnectionLimits) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"per address", {"--max-per-address", "3"}},
      {"in all", {"--max-connections", "3", "--max-per-address", "0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartServer(c.args);
    std::vector<Client> held;
    for (int i = 0; i < 3; ++i)
      held.push_back(Dial());
    auto refused = WebSocketClient::Dial(server_->URL());
    EXPECT_FALSE(refused);
    // A freed slot can be used again.
    held.pop_back();
    EXPECT_TRUE(DialOnceASlotIsFree());
    held.clear();
    server_.reset();
  }
}

TEST_F(SignalServerTest, HealthCheckAndOtherHttp) {
  StartServer();
  std::string health = httpRequest(server_->Port(), "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200 OK\r\n")) << health;
  EXPECT_TRUE(health.ends_with("\r\n\r\nok\n")) << health;
  EXPECT_TRUE(httpRequest(server_->Port(), "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n")
                  .starts_with("HTTP/1.1 404"));
  EXPECT_TRUE(httpRequest(server_->Port(), "GET /ws HTTP/1.1\r\nHost: x\r\n\r\n")
                  .starts_with("HTTP/1.1 426"));
  EXPECT_TRUE(rawConnectionClosedBy(server_->Port(), 5s, "NOT HTTP AT ALL\r\n\r\n"));
}

// The response head of an HTTP request, read up to the blank line (a
// WebSocket upgrade that succeeds leaves the connection open after it).
std::string httpHead(uint16_t port, std::string_view request) {
  int fd = dialLoopback(port);
  std::string out;
  if (fd >= 0) {
    (void)!::write(fd, request.data(), request.size());
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (out.find("\r\n\r\n") == std::string::npos && ::poll(&p, 1, 5000) > 0) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
  }
  return out.substr(0, out.find("\r\n\r\n") + 2);
}

// The value of header name in a response ("" when absent).
std::string headerOf(std::string_view response, std::string_view name) {
  const std::string key = "\r\n" + std::string(name) + ": ";
  const size_t at = response.find(key);
  if (at == std::string_view::npos) return "";
  const size_t from = at + key.size();
  return std::string(response.substr(from, response.find("\r\n", from) - from));
}

std::string upgradeFrom(std::string_view origin, std::string_view path = "/ws",
                        std::string_view host = "127.0.0.1") {
  std::string req = "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(host) +
                    "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  if (!origin.empty()) req += "Origin: " + std::string(origin) + "\r\n";
  return req + "\r\n";
}

TEST_F(SignalServerTest, ServesTheWebPageWithStrictHeaders) {
  StartServer();
  const uint16_t port = server_->Port();
  std::string page = httpRequest(port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page;
  EXPECT_EQ(headerOf(page, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(headerOf(page, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(headerOf(page, "Cache-Control"), "no-cache");
  const std::string csp = headerOf(page, "Content-Security-Policy");
  EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << csp;
  EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos) << csp;
  EXPECT_NE(page.find(R"(<meta name="brenvo-ws" content="/ws">)"), std::string::npos);
  // No inline script in the page the policy would have to allow.
  EXPECT_EQ(page.find("<script>"), std::string::npos);

  const std::string tag = headerOf(page, "ETag");
  ASSERT_FALSE(tag.empty());
  std::string again =
      httpRequest(port, "GET / HTTP/1.1\r\nHost: x\r\nIf-None-Match: " + tag + "\r\n\r\n");
  EXPECT_TRUE(again.starts_with("HTTP/1.1 304")) << again;
  EXPECT_TRUE(again.ends_with("\r\n\r\n")) << again;

  std::string head = httpRequest(port, "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  EXPECT_EQ(headerOf(head, "Content-Length"), headerOf(page, "Content-Length"));
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;

  EXPECT_TRUE(httpRequest(port, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")
                  .starts_with("HTTP/1.1 404"));
  EXPECT_TRUE(httpRequest(port, "GET /../../etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n")
                  .starts_with("HTTP/1.1 404"));
}

TEST_F(SignalServerTest, TheWebPageCanBeTurnedOffAndFollowsThePath) {
  StartServer({"--web=false"});
  EXPECT_TRUE(httpRequest(server_->Port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                  .starts_with("HTTP/1.1 404"));
  StartServer({"--path", "/signal"});
  std::string page = httpRequest(server_->Port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(page.find(R"(<meta name="brenvo-ws" content="/signal">)"), std::string::npos) << page;
}

TEST_F(SignalServerTest, BrowserOriginsAreChecked) {
  StartServer({"--allow-origin", "https://help.example.com/"});
  const uint16_t port = server_->Port();
  const std::string self = "http://127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string origin;
    std::string host;
    std::string_view want;
  } cases[] = {
      {"", "127.0.0.1", "HTTP/1.1 101"},  // the program: no Origin
      {self, "127.0.0.1:" + std::to_string(port), "HTTP/1.1 101"},
      {"https://help.example.com", "127.0.0.1", "HTTP/1.1 101"},
      {"http://evil.example", "127.0.0.1:" + std::to_string(port), "HTTP/1.1 403"},
      {"null", "127.0.0.1", "HTTP/1.1 403"},
      {self, "evil.example", "HTTP/1.1 403"},
  };
  for (const auto& c : cases) {
    std::string got = httpHead(port, upgradeFrom(c.origin, "/ws", c.host));
    EXPECT_TRUE(got.starts_with(c.want)) << c.origin << " via " << c.host << ":\n" << got;
  }
}

TEST_F(SignalServerTest, CustomPath) {
  StartServer({"--path", "/signal"});
  EXPECT_TRUE(server_->URL().ends_with("/signal"));
  Client a = Agent("1");
  std::string url = server_->URL();
  EXPECT_FALSE(WebSocketClient::Dial(url.substr(0, url.size() - 7) + "/ws"));
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/signal-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

int shell(const std::string& cmd) {
  return std::system(cmd.c_str());
}

TEST_F(SignalServerTest, SecureWebSocket) {
  TempDir dir;
  std::string cert = dir / "cert.pem", key = dir / "key.pem";
  ASSERT_EQ(shell("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                  "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                  key + " -out " + cert + " 2>/dev/null"),
            0);
  StartServer({"--tls-cert", cert, "--tls-key", key});
  ASSERT_TRUE(server_->URL().starts_with("wss://"));

  auto agent = WebSocketClient::Dial(server_->URL(), {.CAFile = cert});
  ASSERT_TRUE(agent) << agent.error().Message();
  ASSERT_TRUE((*agent)->Send({.Type = "register", .ID = "135792468"}));
  EXPECT_EQ(Read(*agent), Signal{.Type = "ok"});
  auto [viewer, viewerAddr] = Viewer(*agent, "135792468");
  ASSERT_TRUE((*agent)->Send({.Type = "offer", .To = viewerAddr, .SDP = "v=0"}));
  EXPECT_EQ(Read(viewer).SDP, "v=0");

  // Plain ws:// against the TLS port gets nowhere.
  std::string plain = "ws://" + server_->URL().substr(6);
  EXPECT_FALSE(WebSocketClient::Dial(plain, {.Timeout = 3s}));
  std::string health = httpRequest(server_->Port(), "GET /healthz HTTP/1.1\r\n\r\n");
  EXPECT_FALSE(health.starts_with("HTTP/1.1 200"));
}

TEST_F(SignalServerTest, TlsFilesMustLoad) {
  TempDir dir;
  std::ofstream(dir / "bad.pem") << "not a certificate\n";
  ProcessResult r = runServerBinary(
      {"--listen", "127.0.0.1:0", "--tls-cert", dir / "bad.pem", "--tls-key", dir / "bad.pem"});
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 1);
  EXPECT_NE(r.err.find("load certificate"), std::string::npos) << r.err;
}

// base64(HMAC-SHA1(secret, text)) worked out by the openssl tool.
std::string opensslHmacBase64(const std::string& secret, const std::string& text) {
  std::string cmd =
      "printf %s '" + text + "' | openssl dgst -sha1 -hmac '" + secret + "' -binary | base64";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "";
  char buf[256] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  std::string out(buf, n);
  while (!out.empty() && out.back() == '\n')
    out.pop_back();
  return out;
}

TEST_F(SignalServerTest, IceSettingsWithTurnCredentials) {
  TempDir dir;
  std::ofstream(dir / "turn-secret") << "north-wind-42\n";
  StartServer({"--stun", "stun:stun.example.net:3478", "--turn",
               "turn:turn.example.net:3478?transport=udp", "--turn", "turns:turn.example.net:5349",
               "--turn-secret-file", dir / "turn-secret", "--turn-ttl", "3600", "--relay-only"});
  Client agent = Dial();
  ASSERT_TRUE(agent->Send({.Type = "register", .ID = "864209753"}));
  Signal agentOk = Read(agent);
  Client viewer = Dial();
  ASSERT_TRUE(viewer->Send({.Type = "connect", .ID = "864209753", .Name = "Tech"}));
  Signal viewerOk = Read(viewer);
  std::vector<std::string> usernames;
  for (const Signal& ok : {agentOk, viewerOk}) {
    SCOPED_TRACE(ok.ICE);
    ASSERT_EQ(ok.Type, "ok");
    auto ice = protocol::ParseIceSettings(ok.ICE);
    ASSERT_TRUE(ice) << ok.ICE;
    EXPECT_TRUE(ice->RelayOnly);
    ASSERT_EQ(ice->Servers.size(), 2u);
    EXPECT_EQ(ice->Servers[0].URLs, std::vector<std::string>{"stun:stun.example.net:3478"});
    EXPECT_TRUE(ice->Servers[0].Username.empty());
    const protocol::IceServer& turn = ice->Servers[1];
    EXPECT_EQ(turn.URLs, (std::vector<std::string>{"turn:turn.example.net:3478?transport=udp",
                                                   "turns:turn.example.net:5349"}));
    size_t colon = turn.Username.find(':');
    ASSERT_NE(colon, std::string::npos) << turn.Username;
    long long expiry = std::stoll(turn.Username.substr(0, colon));
    long long now = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    EXPECT_NEAR(static_cast<double>(expiry), static_cast<double>(now + 3600), 60);
    EXPECT_FALSE(turn.Username.substr(colon + 1).empty());
    EXPECT_EQ(turn.Credential, opensslHmacBase64("north-wind-42", turn.Username));
    usernames.push_back(turn.Username);
  }
  // Each client gets credentials of its own.
  EXPECT_NE(usernames.at(0), usernames.at(1));
}

TEST_F(SignalServerTest, TurnSecretFromEnvironment) {
  ::setenv("BRENVO_TURN_SECRET", "from-the-environment", 1);
  StartServer({"--turn", "turn:t.example:3478"});
  ::unsetenv("BRENVO_TURN_SECRET");
  Client c = Dial();
  ASSERT_TRUE(c->Send({.Type = "register", .ID = "1"}));
  auto ice = protocol::ParseIceSettings(Read(c).ICE);
  ASSERT_TRUE(ice);
  ASSERT_EQ(ice->Servers.size(), 1u);
  EXPECT_FALSE(ice->RelayOnly);
  EXPECT_EQ(ice->Servers[0].Credential,
            opensslHmacBase64("from-the-environment", ice->Servers[0].Username));
}

TEST_F(SignalServerTest, IdleConnectionsArePingedAndDeadOnesClosed) {
  StartServer({"--idle-timeout", "2"});
  Client live = Agent("1");
  Client dead = Agent("2");
  // live keeps reading (and so answers the server's pings) for longer than
  // the time-out; dead reads nothing meanwhile.
  ExpectNothing(live, 3500ms);
  EXPECT_TRUE(dead->WaitClosed(1s));
  auto [viewer, viewerAddr] = Viewer(live, "1");
}

TEST_F(SignalServerTest, AKeyedNumberIsNotTakenWithoutItsKey) {
  StartServer();
  Client agent = Agent("400500600", "", keyA);
  struct Case {
    const char* name;
    Signal attempt;
  };
  const Case cases[] = {
      {"without a key", {.Type = "register", .ID = "400500600"}},
      {"without a key, with a password", {.Type = "register", .ID = "400500600", .Pass = "p"}},
      {"with another key", {.Type = "register", .ID = "400500600", .Key = keyB}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client thief = Dial();
    ASSERT_TRUE(thief->Send(c.attempt));
    ExpectErrorAndClose(thief, textNumberBound);
    // The rightful agent still gets the next request.
    auto [viewer, viewerAddr] = Viewer(agent, "400500600");
  }
  // The same agent reconnecting with its key takes the number over.
  Client again = Agent("400500600", "", keyA);
  auto [viewer, viewerAddr] = Viewer(again, "400500600");
  ExpectNothing(agent);
}

TEST_F(SignalServerTest, BindingsOutliveTheProcess) {
  TempDir dir;
  const std::string file = dir / "state/bindings.json";
  StartServer({"--bindings", file});
  Agent("400500601", "", keyA)->Drop();
  server_.reset();

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("400500601"), std::string::npos) << text;
  EXPECT_EQ(text.find(keyA), std::string::npos) << "the key itself was stored";

  StartServer({"--bindings", file});
  Client thief = Dial();
  ASSERT_TRUE(thief->Send({.Type = "register", .ID = "400500601", .Key = keyB}));
  ExpectErrorAndClose(thief, textNumberBound);
  Client agent = Agent("400500601", "", keyA);
  auto [viewer, viewerAddr] = Viewer(agent, "400500601");
  server_.reset();

  // A damaged file is set aside; the service starts without bindings.
  std::ofstream(file) << "{\"version\":1,\"bindings\":";
  StartServer({"--bindings", file});
  EXPECT_TRUE(std::filesystem::exists(file + ".corrupt"));
  Agent("400500601", "", keyB);
}

TEST_F(SignalServerTest, ConnectFloodReachesTheAgentOnlyAtTheLimit) {
  // The per-source failure limit stays out of it: over-limit refusals are
  // not failures.
  StartServer({"--max-connects-per-number", "5"});
  Client agent = Agent("500600700");
  constexpr int n = 60;
  int accepted = 0, refused = 0;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    Client v = Dial();
    ASSERT_TRUE(v->Send({.Type = "connect", .ID = "500600700", .Name = "Flood"}));
    Signal r = Read(v);
    if (r.Type == "ok") {
      ++accepted;
    } else {
      EXPECT_EQ(r, (Signal{.Type = "error", .Msg = std::string(textTooManyConnects)}));
      ++refused;
    }
  }
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int peers = 0;
  while (auto sig = agent->Read(500ms)) {
    EXPECT_EQ(sig->Type, "peer");
    ++peers;
  }
  std::printf(
      "connect flood: %d requests in %.2f s, %d accepted, %d refused, %d peers at the "
      "agent\n",
      n, elapsed, accepted, refused, peers);
  // Five at once, then one per two seconds.
  EXPECT_LE(accepted, 5 + static_cast<int>(elapsed / 2) + 1);
  EXPECT_EQ(peers, accepted);
  EXPECT_EQ(accepted + refused, n);
  // The agent is still registered: a further request meets the limit, not an
  // unknown number.
  Client late = Dial();
  ASSERT_TRUE(late->Send({.Type = "connect", .ID = "500600700", .Name = "Flood"}));
  Signal r = Read(late);
  EXPECT_NE(r.Msg, textNoNumber);
  ASSERT_TRUE(agent->Ping());
}

// A WebSocket connection spoken by hand, to send frames as fast as the socket
// takes them.
class RawWebSocket {
 public:
  explicit RawWebSocket(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
    std::string req =
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    (void)!::write(fd_, req.data(), req.size());
    while (in_.find("\r\n\r\n") == std::string::npos) {
      if (!fill(5000)) return;
    }
    ok_ = in_.starts_with("HTTP/1.1 101");
    in_.erase(0, in_.find("\r\n\r\n") + 4);
  }
  ~RawWebSocket() { ::close(fd_); }
  bool Ok() const { return ok_; }

  // A masked client frame (zero mask) with a short payload.
  static std::string Frame(uint8_t opcode, std::string_view payload) {
    std::string f;
    f.push_back(static_cast<char>(0x80 | opcode));
    f.push_back(static_cast<char>(0x80 | payload.size()));
    f.append(4, '\0');
    f.append(payload);
    return f;
  }
  bool Write(std::string_view bytes) {
    return ::write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }

  // Sends pings as fast as the socket takes them for period, counting the
  // pongs that come back; stops early if the server closes.
  int PingFor(std::chrono::milliseconds period) {
    std::string batch;
    for (int i = 0; i < 500; ++i)
      batch += Frame(0x9, "");
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    int pongs = 0;
    size_t sent = 0;
    auto end = std::chrono::steady_clock::now() + period;
    while (std::chrono::steady_clock::now() < end) {
      ssize_t n = ::write(fd_, batch.data() + sent, batch.size() - sent);
      if (n > 0) sent = (sent + static_cast<size_t>(n)) % batch.size();
      if (!fill(n > 0 ? 0 : 10)) break;
      pongs += takeFrames(0xA);
    }
    return pongs;
  }

 private:
  // Reads what has arrived within timeoutMs; false once the peer has closed.
  bool fill(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return true;
    char buf[65536];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
    if (n > 0) in_.append(buf, static_cast<size_t>(n));
    return true;
  }
  // Consumes the whole frames received; returns how many had opcode.
  int takeFrames(uint8_t opcode) {
    int count = 0;
    size_t pos = 0;
    for (;;) {
      if (in_.size() - pos < 2) break;
      auto b = [&](size_t i) { return static_cast<uint8_t>(in_[pos + i]); };
      size_t len = b(1) & 0x7f, head = 2;
      if (len == 126) {
        if (in_.size() - pos < 4) break;
        len = static_cast<size_t>(b(2)) << 8 | b(3);
        head = 4;
      }
      if (in_.size() - pos < head + len) break;
      if ((b(0) & 0x0f) == opcode) ++count;
      pos += head + len;
    }
    in_.erase(0, pos);
    return count;
  }

  int fd_ = -1;
  bool ok_ = false;
  std::string in_;
};

TEST_F(SignalServerTest, PingFramesCountAgainstTheRate) {
  struct Case {
    const char* name;
    std::string rate;
  };
  const Case cases[] = {{"no rate limit", "0"}, {"50 a second", "50"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartServer({"--max-rate", c.rate});
    RawWebSocket ws(server_->Port());
    ASSERT_TRUE(ws.Ok());
    ASSERT_TRUE(ws.Write(RawWebSocket::Frame(0x1, R"({"type":"register","id":"31337"})")));
    auto start = std::chrono::steady_clock::now();
    int pongs = ws.PingFor(1500ms);
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("ping flood, %s: %d pings answered in %.2f s (%.0f a second)\n", c.name, pongs,
                elapsed, pongs / elapsed);
    if (c.rate != "0") {
      // The burst, the rate over the time taken, and what was read in one go
      // before the bucket ran dry.
      int rate = std::stoi(c.rate);
      EXPECT_LE(pongs, 2 * rate + static_cast<int>(rate * elapsed) + 2000);
      // The connection is held back, not closed.
      Client agent = Agent("31338");
      auto [viewer, viewerAddr] = Viewer(agent, "31338");
    }
    server_.reset();
  }
}

TEST_F(SignalServerTest, GuessesPerNumberLockItWhileItsAgentStillReconnects) {
  // Every test client comes from 127.0.0.1: the per-source limit is off so
  // the per-number one is what stops the guesses.
  StartServer({"--max-failed-connects", "0", "--max-failed-per-number", "10"});
  Client agent = Agent("600700800", "493817", keyA);
  for (int i = 0; i < 10; ++i) {
    Client v = Dial();
    ASSERT_TRUE(v->Send(
        {.Type = "connect", .ID = "600700800", .Pass = fmt::format("{:06}", i), .Name = "G"}));
    ExpectErrorAndClose(v, textWrongPass);
  }
  // Locked: even the right password is refused for now.
  Client right = Dial();
  ASSERT_TRUE(right->Send({.Type = "connect", .ID = "600700800", .Pass = "493817", .Name = "G"}));
  ExpectErrorAndClose(right, textTooMany);
  ExpectNothing(agent, 100ms);
  // The agent reconnects, over its old connection and after it has gone.
  Client again = Agent("600700800", "493817", keyA);
  again->Drop();
  agent->Drop();
  Client third = Agent("600700800", "493817", keyA);
  // Other numbers are not locked.
  Client other = Agent("600700801", "x");
  auto [viewer, viewerAddr] = Viewer(other, "600700801", "Tech", "x");
}

// Whether ice holds TURN credentials that run out within about ttl from now.
void ExpectTurnCredentials(const std::string& iceJson, long long ttl) {
  SCOPED_TRACE(iceJson);
  auto ice = protocol::ParseIceSettings(iceJson);
  ASSERT_TRUE(ice);
  ASSERT_EQ(ice->Servers.size(), 1u);
  const std::string& user = ice->Servers[0].Username;
  size_t colon = user.find(':');
  ASSERT_NE(colon, std::string::npos);
  long long now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  EXPECT_NEAR(static_cast<double>(std::stoll(user.substr(0, colon))),
              static_cast<double>(now + ttl), 60);
  EXPECT_FALSE(ice->Servers[0].Credential.empty());
}

TEST_F(SignalServerTest, TurnCredentialsOnlyWithOkAndPeerAndShortLived) {
  StartServer({"--turn", "turn:t.example:3478", "--turn-secret", "s3"});
  Client agent = Dial();
  ASSERT_TRUE(agent->Send({.Type = "register", .ID = "700100200", .Pass = "pw", .Key = keyA}));
  Signal agentOk = Read(agent);
  ASSERT_EQ(agentOk.Type, "ok");
  ExpectTurnCredentials(agentOk.ICE, 600);

  const Signal refusals[] = {
      {.Type = "connect", .ID = "700100200", .Pass = "wrong"},
      {.Type = "connect", .ID = "700100299"},
      {.Type = "register", .ID = "700100200", .Key = keyB},
      {.Type = "offer", .To = "x", .SDP = "v=0"},
  };
  for (const Signal& attempt : refusals) {
    SCOPED_TRACE(attempt.Type);
    Client c = Dial();
    ASSERT_TRUE(c->Send(attempt));
    Signal err = Read(c);
    EXPECT_EQ(err.Type, "error");
    EXPECT_TRUE(err.ICE.empty()) << err.ICE;
  }
  ExpectNothing(agent, 100ms);

  Client viewer = Dial();
  ASSERT_TRUE(viewer->Send({.Type = "connect", .ID = "700100200", .Pass = "pw", .Name = "T"}));
  Signal viewerOk = Read(viewer);
  ASSERT_EQ(viewerOk.Type, "ok");
  ExpectTurnCredentials(viewerOk.ICE, 600);
  // The agent gets fresh settings with each request.
  Signal peer = Read(agent);
  ASSERT_EQ(peer.Type, "peer");
  ExpectTurnCredentials(peer.ICE, 600);
  EXPECT_NE(peer.ICE, agentOk.ICE);
}

TEST_F(SignalServerTest, DeeplyNestedMessagesAreRefusedAndTheServiceStaysUp) {
  StartServer({"--max-message", "1048576", "--max-rate", "0"});
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"cand 10^5 deep", R"({"type":"ice","to":"x","cand":)" + nested(100000) + "}"},
      {"cand 5*10^5 deep", R"({"type":"ice","to":"x","cand":)" + nested(500000) + "}"},
      {"message 10^5 deep", nested(100000)},
      {"message 5*10^5 deep", nested(500000)},
      {"objects 10^5 deep",
       [] {
         std::string s;
         for (int i = 0; i < 100000; ++i)
           s += R"({"a":)";
         return s + "1" + std::string(100000, '}');
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.text.size(), 1048576u);
    Client a = Agent("800900100");
    auto [viewer, viewerAddr] = Viewer(a, "800900100");
    ASSERT_TRUE(a->Send({.Type = "offer", .To = viewerAddr, .SDP = "v=0"}));
    ASSERT_EQ(Read(viewer).Type, "offer");
    (void)viewer->SendText(c.text);
    EXPECT_TRUE(viewer->WaitClosed());
    // The service is still up and serves the next client.
    Client next = Dial();
    ASSERT_TRUE(next);
    ASSERT_TRUE(next->Send({.Type = "register", .ID = "800900101"}));
    EXPECT_EQ(Read(next), Signal{.Type = "ok"});
  }
}

TEST(SignalServerCommandLineTest, BadCommandLinesExitWithStatus2) {
  const std::vector<std::vector<std::string>> cases = {
      {"--no-such-flag"},     {"--listen"}, {"--listen", "nowhere"},
      {"--max-rate", "fast"}, {"extra"},    {"--tls-cert", "only-the-cert.pem"},
      {"--turn", "turn:x"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    ProcessResult r = runServerBinary(args);
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 2);
    EXPECT_NE(r.err.find("Usage: brenvo-signal"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
  }
  for (const char* help : {"-h", "--help", "-help"}) {
    ProcessResult r = runServerBinary({help});
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << help;
    EXPECT_NE(r.out.find("Usage: brenvo-signal"), std::string::npos);
  }
  // The secret given on a bad command line is not echoed.
  ProcessResult r = runServerBinary({"--turn-secret", "do-not-print-me"});
  EXPECT_EQ(r.err.find("do-not-print-me"), std::string::npos);
}

// ---- Behind a proxy that sends the PROXY protocol header.

std::string be16(uint16_t v) {
  return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}

// The v2 header haproxy's send-proxy-v2 writes for an IPv4 client.
std::string proxyV2(const char* client, uint16_t port = 40000) {
  in_addr src{}, dst{};
  ::inet_pton(AF_INET, client, &src);
  ::inet_pton(AF_INET, "127.0.0.1", &dst);
  std::string body(reinterpret_cast<const char*>(&src), 4);
  body.append(reinterpret_cast<const char*>(&dst), 4);
  body += be16(port) + be16(443);
  return std::string("\r\n\r\n\0\r\nQUIT\n\x21\x11", 14) + be16(12) + body;
}

const std::string proxyV2Local = std::string("\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x00", 16);

std::string makeCert(const TempDir& dir) {
  std::string cert = dir / "cert.pem", key = dir / "key.pem";
  EXPECT_EQ(shell("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                  "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                  key + " -out " + cert + " 2>/dev/null"),
            0);
  return cert;
}

TEST_F(SignalServerTest, ProxyHeaderBeforeWebSocketAndTls) {
  TempDir dir;
  std::string cert = makeCert(dir);
  struct Case {
    const char* name;
    std::vector<std::string> tlsArgs;
  };
  const Case cases[] = {
      {"ws", {}},
      {"wss", {"--tls-cert", cert, "--tls-key", dir / "key.pem"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--proxy-protocol", "--trusted-proxy", "127.0.0.1/32"};
    args.insert(args.end(), c.tlsArgs.begin(), c.tlsArgs.end());
    StartServer(args);
    auto agent = WebSocketClient::Dial(server_->URL(),
                                       {.CAFile = cert, .Preamble = proxyV2("198.51.100.7")});
    ASSERT_TRUE(agent) << agent.error().Message();
    ASSERT_TRUE((*agent)->Send({.Type = "register", .ID = "24680"}));
    EXPECT_EQ(Read(*agent), Signal{.Type = "ok"});
    // The v1 text form.
    auto viewer = WebSocketClient::Dial(
        server_->URL(),
        {.CAFile = cert, .Preamble = "PROXY TCP4 203.0.113.9 127.0.0.1 5555 443\r\n"});
    ASSERT_TRUE(viewer) << viewer.error().Message();
    auto [v, from] = Connect(std::move(*viewer), *agent, "24680");
    ASSERT_TRUE((*agent)->Send({.Type = "offer", .To = from, .SDP = "v=0"}));
    EXPECT_EQ(Read(v).SDP, "v=0");
    server_.reset();
  }
}

TEST_F(SignalServerTest, PerAddressLimitCountsTheAddressInTheProxyHeader) {
  StartServer({"--proxy-protocol", "--trusted-proxy", "127.0.0.1/32", "--max-per-address", "2"});
  auto dialAs = [&](const char* client) {
    return WebSocketClient::Dial(server_->URL(), {.Preamble = proxyV2(client)});
  };
  auto first = dialAs("198.51.100.7");
  auto second = dialAs("198.51.100.7");
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_FALSE(dialAs("198.51.100.7"));
  auto other = dialAs("198.51.100.8");
  EXPECT_TRUE(other) << other.error().Message();
  // LOCAL (the proxy's health check) counts as the proxy itself.
  std::string health =
      httpRequest(server_->Port(), proxyV2Local + "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200 OK\r\n")) << health;
}

TEST_F(SignalServerTest, ConnectionsWithoutAValidProxyHeaderAreClosed) {
  StartServer(
      {"--proxy-protocol", "--trusted-proxy", "127.0.0.1/32", "--first-message-timeout", "2"});
  struct Case {
    const char* name;
    std::string send;
  };
  const Case cases[] = {
      {"plain request", "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"garbage", "\x16\x03\x01 garbage garbage\r\n"},
      {"bad v2 family", std::string("\r\n\r\n\0\r\nQUIT\n\x21\x41\x00\x00", 16)},
      {"half a header, then silence", proxyV2("198.51.100.7").substr(0, 20)},
      {"nothing at all", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(rawConnectionClosedBy(server_->Port(), 10s, c.send));
  }
  EXPECT_FALSE(WebSocketClient::Dial(server_->URL(), {.Timeout = 3s}));
  // The service still admits a connection with a good header.
  auto good = WebSocketClient::Dial(server_->URL(), {.Preamble = proxyV2("198.51.100.7")});
  EXPECT_TRUE(good) << good.error().Message();
}

TEST_F(SignalServerTest, ProxyHeaderFromAnUntrustedAddressIsRefused) {
  StartServer({"--proxy-protocol", "--trusted-proxy", "10.0.0.0/8"});
  EXPECT_FALSE(WebSocketClient::Dial(server_->URL(), {.Preamble = proxyV2("198.51.100.7")}));
  EXPECT_TRUE(rawConnectionClosedBy(server_->Port(), 5s, proxyV2("198.51.100.7")));
}

// A real haproxy in TCP mode with send-proxy-v2 in front of the server. Its
// listening socket is made here and handed over (bind fd@N), so it accepts
// from the start and nothing has to wait for haproxy to be ready.
TEST_F(SignalServerTest, ThroughHaproxyWithSendProxyV2) {
  const char* haproxy = "/usr/sbin/haproxy";
  ASSERT_EQ(::access(haproxy, X_OK), 0) << "haproxy is missing: run scripts/setup.sh";
  StartServer({"--proxy-protocol", "--trusted-proxy", "127.0.0.1/32"});

  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);  // inherited by haproxy
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(lfd, 64), 0);
  socklen_t len = sizeof sa;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  uint16_t port = ntohs(sa.sin_port);

  TempDir dir;
  std::string cfg = dir / "haproxy.cfg";
  std::ofstream(cfg) << fmt::format(
      "global\n  maxconn 100\n"
      "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 60s\n  timeout server 60s\n"
      "frontend signal\n  bind fd@{}\n  default_backend nodes\n"
      "backend nodes\n  server node1 127.0.0.1:{} send-proxy-v2\n",
      lfd, server_->Port());
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::execl(haproxy, haproxy, "-db", "-f", cfg.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(lfd);

  std::string url = fmt::format("ws://127.0.0.1:{}/ws", port);
  auto agent = WebSocketClient::Dial(url);
  ASSERT_TRUE(agent) << agent.error().Message();
  ASSERT_TRUE((*agent)->Send({.Type = "register", .ID = "97531"}));
  EXPECT_EQ(Read(*agent), Signal{.Type = "ok"});
  auto viewer = WebSocketClient::Dial(url);
  ASSERT_TRUE(viewer) << viewer.error().Message();
  auto [v, from] = Connect(std::move(*viewer), *agent, "97531");
  ASSERT_TRUE((*agent)->Send({.Type = "offer", .To = from, .SDP = "v=0"}));
  EXPECT_EQ(Read(v).SDP, "v=0");
  // Straight to the server, past haproxy, a client gets nowhere.
  EXPECT_FALSE(WebSocketClient::Dial(server_->URL(), {.Timeout = 3s}));

  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

TEST(SignalServerProcessTest, OutlivesTheThreadThatStartedItAndStopsWithTheObject) {
  std::unique_ptr<SignalServerProcess> server;
  pid_t starter = 0;
  std::thread([&] {
    starter = ::gettid();
    auto s = SignalServerProcess::Start();
    ASSERT_TRUE(s) << s.error().Message();
    server = std::move(*s);
  }).join();
  ASSERT_TRUE(server);
  // A parent-death signal would be sent as the ending thread is torn down,
  // which goes on after join() has returned; once the thread's entry under
  // /proc has gone, it has been sent, and a server killed by it cannot answer.
  while (std::filesystem::exists(fmt::format("/proc/self/task/{}", starter)))
    std::this_thread::yield();
  auto c = WebSocketClient::Dial(server->URL());
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE((*c)->Send({.Type = "register", .ID = "1"}));
  EXPECT_EQ((*c)->Read()->Type, "ok");

  pid_t pid = server->Pid();
  server.reset();
  EXPECT_EQ(::kill(pid, 0), -1);  // reaped, not left as a zombie
}
