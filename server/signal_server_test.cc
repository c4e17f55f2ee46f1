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
#include <sys/socket.h>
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

// One HTTP/1.1 request over a plain socket; returns the whole response.
std::string httpRequest(uint16_t port, std::string_view request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return "";
  }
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

  Client Agent(const std::string& number, const std::string& pass = "") {
    Client a = Dial();
    if (!a) return a;
    EXPECT_TRUE(a->Send({.Type = "register", .Role = "agent", .ID = number, .Pass = pass}));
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
  ASSERT_TRUE(agent->Send({.Type = "awaiting", .To = viewerAddr}));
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

TEST_F(SignalServerTest, MessageRateLimit) {
  StartServer({"--max-rate", "5"});  // bursts of 10
  Client agent = Agent("987654321");
  auto [viewer, viewerAddr] = Viewer(agent, "987654321");
  for (int i = 0; i < 30; ++i) {
    if (!agent->Send({.Type = "ice", .To = viewerAddr, .Candidate = R"({"candidate":"x"})"})) break;
  }
  EXPECT_TRUE(agent->WaitClosed());
  // The viewer got at least the rest of the burst ("register" took one
  // token), and not everything.
  int got = 0;
  while (viewer->Read(300ms))
    ++got;
  EXPECT_GE(got, 9);
  EXPECT_LT(got, 30);
}

TEST_F(SignalServerTest, AClientThatStopsReadingIsCutOff) {
  // Small messages so the queue bound (four largest messages) is reached
  // soon after the kernel's socket buffers fill.
  StartServer({"--max-message", "1024", "--max-rate", "0"});
  Client agent = Agent("246246246");
  auto [viewer, viewerAddr] = Viewer(agent, "246246246");
  ASSERT_TRUE(agent->Send({.Type = "awaiting", .To = viewerAddr}));
  std::string agentAddr = Read(viewer).From;

  // The agent reads nothing while the viewer sends about 40 MB to it.
  constexpr int n = 40000;
  std::string sdp(900, 's');
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(viewer->Send({.Type = "answer", .To = agentAddr, .SDP = sdp})) << i;
  }
  int got = 0;
  base::Result<std::string> msg;
  while ((msg = agent->ReadText(5s)))
    ++got;
  EXPECT_TRUE(base::Is(msg.error(), brenvo::testing::ErrClosed)) << msg.error().Message();
  EXPECT_LT(got, n);
  // The sender is not punished for it.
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
