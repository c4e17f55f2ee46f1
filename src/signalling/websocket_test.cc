#include "signalling/websocket.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "signalling/testing/test_server.h"

namespace signalling {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testserver::TestServer;

// Settings with no proxy, so a proxy in the machine's environment stays out.
DialOptions direct() {
  DialOptions o;
  o.Proxy = ProxySettings{};
  return o;
}

std::unique_ptr<WebSocket> mustDial(const std::string& url, DialOptions opts = direct()) {
  auto ws = WebSocket::Dial(url, opts);
  EXPECT_TRUE(ws) << ws.error().Message();
  return ws ? std::move(*ws) : nullptr;
}

TEST(WebSocketTest, ExchangesMessagesAndPings) {
  auto server = TestServer::Start();
  auto ws = mustDial(server->URL());
  ASSERT_TRUE(ws);
  auto conn = server->Accept();
  ASSERT_TRUE(conn);

  ASSERT_TRUE(ws->WriteText("{\"type\":\"register\"}\n"));
  EXPECT_EQ(conn->Next(), "{\"type\":\"register\"}\n");
  ASSERT_TRUE(ws->WritePing());
  ASSERT_TRUE(ws->WriteText("after ping"));
  EXPECT_EQ(conn->Next(), "after ping");  // in order, so the ping came first
  EXPECT_EQ(conn->Pings(), 1);

  conn->Send("text one");
  conn->Send(std::string("bin\0ary", 7), true);
  EXPECT_EQ(ws->Read().value_or("?"), "text one");
  EXPECT_EQ(ws->Read().value_or("?"), std::string("bin\0ary", 7));
}

TEST(WebSocketTest, DialFailuresSayWhy) {
  auto server = TestServer::Start();
  uint16_t closed = testserver::UnusedPort();
  struct Case {
    std::string url;
    std::string want;
  } cases[] = {
      {fmt::format("ws://127.0.0.1:{}/ws", closed), "connection refused"},
      {fmt::format("ws://127.0.0.1:{}/other", server->Port()),
       "websocket: bad handshake (HTTP 404)"},
      {"http://127.0.0.1/ws", "malformed ws or wss URL"},
      {"ws:///ws", "malformed ws or wss URL: missing host"},
      {"ws://127.0.0.1:99999/ws", "malformed ws or wss URL: invalid port"},
      {"ws://user:pw@127.0.0.1/ws", "malformed ws or wss URL: credentials"},
      {"ws://127.0.0.1/a b", "malformed ws or wss URL: control character or space"},
      {"no-scheme", "malformed ws or wss URL"},
  };
  for (const auto& c : cases) {
    auto ws = WebSocket::Dial(c.url, direct());
    ASSERT_FALSE(ws) << c.url;
    EXPECT_THAT(ws.error().Message(), HasSubstr(c.want)) << c.url;
  }
  auto refused = WebSocket::Dial(cases[0].url, direct());
  EXPECT_TRUE(base::Is(refused.error(), std::errc::connection_refused));
}

TEST(WebSocketTest, HandshakeTimeOutAndCancel) {
  TestServer::Options silent;
  silent.Mode = TestServer::BehaviourSilent;
  auto server = TestServer::Start(silent);

  DialOptions opts = direct();
  opts.HandshakeTimeout = 200ms;
  auto ws = WebSocket::Dial(server->URL(), opts);
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().Message(), "websocket: opening handshake timed out after 200ms");
  EXPECT_TRUE(base::Is(ws.error(), std::errc::timed_out));

  base::OnceSignal cancel;
  opts.HandshakeTimeout = 1h;
  opts.Cancel = &cancel;
  std::thread canceller([&] {
    while (server->Connections() < 2)
      std::this_thread::sleep_for(1ms);
    cancel.Fire();
  });
  ws = WebSocket::Dial(server->URL(), opts);
  canceller.join();
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().Message(), "websocket: dial cancelled");
}

TEST(WebSocketTest, ReadFailsWhenTheServerDropsOrTheClientCloses) {
  auto server = TestServer::Start();
  {
    auto ws = mustDial(server->URL());
    auto conn = server->Accept();
    ASSERT_TRUE(ws && conn);
    conn->Drop();
    auto r = ws->Read();
    EXPECT_FALSE(r);
    EXPECT_FALSE(ws->WriteText("x"));  // a dead connection never "succeeds"
  }
  {
    auto ws = mustDial(server->URL());
    auto conn = server->Accept();
    ASSERT_TRUE(ws && conn);
    std::thread reader([&] {
      auto r = ws->Read();
      EXPECT_FALSE(r);
    });
    std::this_thread::sleep_for(20ms);  // let the read block (it must end either way)
    ws->Close();
    reader.join();
    EXPECT_TRUE(conn->WaitClosed());  // the server saw the connection go
    EXPECT_THAT(ws->WriteText("x").error().Message(), HasSubstr("closed"));
  }
}

TEST(WebSocketTest, IncomingMessagesAreCappedAtOneMebibyte) {
  auto server = TestServer::Start();
  auto ws = mustDial(server->URL());
  auto conn = server->Accept();
  ASSERT_TRUE(ws && conn);
  conn->Send(std::string(MaxMessageBytes, 'a'));
  auto ok = ws->Read();
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->size(), MaxMessageBytes);

  conn->Send(std::string(MaxMessageBytes + 1, 'b'));
  auto big = ws->Read();
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "read: message over the limit of 1048576 bytes");
}

TEST(WebSocketTest, WriteDeadlineEndsAWriteToAPeerThatNeverReads) {
  TestServer::Options noRead;
  noRead.Mode = TestServer::BehaviourNoRead;
  auto server = TestServer::Start(noRead);
  auto ws = mustDial(server->URL());
  auto conn = server->Accept();
  ASSERT_TRUE(ws && conn);

  // Fill the socket buffers until a write cannot finish within its deadline.
  std::string chunk(MaxMessageBytes, 'x');
  base::Status st;
  int writes = 0;
  for (; writes < 1024 && st; writes++)
    st = ws->WriteText(chunk, 200ms);
  ASSERT_FALSE(st) << "still writing after " << writes << " MiB";
  EXPECT_EQ(st.error().Message(), "write: i/o timeout");
  EXPECT_TRUE(base::Is(st.error(), std::errc::timed_out));
  // The half-written frame left the stream unusable, so the connection is gone.
  EXPECT_FALSE(ws->WritePing());
  EXPECT_FALSE(ws->Read());
}

TEST(WebSocketTest, SecureConnectionsCheckTheCertificate) {
  auto cert = testserver::MakeSelfSignedCert();
  TestServer::Options tls;
  tls.TLS = true;
  tls.Cert = cert;
  auto server = TestServer::Start(tls);

  // Not in the system's roots.
  auto untrusted = WebSocket::Dial(server->URL(), direct());
  ASSERT_FALSE(untrusted);
  EXPECT_THAT(untrusted.error().Message(), HasSubstr("tls: certificate not trusted"));

  DialOptions trusted = direct();
  trusted.ExtraRootCertsPEM = cert.CertPEM;
  for (std::string host : {"localhost", "127.0.0.1"}) {
    auto ws = mustDial(fmt::format("wss://{}:{}/ws", host, server->Port()), trusted);
    ASSERT_TRUE(ws);
    auto conn = server->Accept();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(ws->WriteText("over tls"));
    EXPECT_EQ(conn->Next(), "over tls");
    conn->Send("back");
    EXPECT_EQ(ws->Read().value_or("?"), "back");
  }

  // Trusted, but issued to another name.
  auto other = testserver::MakeSelfSignedCert("DNS:other.example");
  tls.Cert = other;
  auto wrongName = TestServer::Start(tls);
  trusted.ExtraRootCertsPEM = other.CertPEM;
  auto mismatch = WebSocket::Dial(wrongName->URL(), trusted);
  ASSERT_FALSE(mismatch);
  EXPECT_THAT(mismatch.error().Message(), HasSubstr("hostname mismatch"));
}

TEST(WebSocketTest, DialsThroughAConnectProxy) {
  auto cert = testserver::MakeSelfSignedCert("DNS:signal.test");
  TestServer::Options tls;
  tls.TLS = true;
  tls.Cert = cert;
  auto secure = TestServer::Start(tls);
  auto plain = TestServer::Start();
  auto proxy = testserver::TestProxy::Start();

  // signal.test resolves nowhere: only the proxy's tunnel reaches the server.
  DialOptions opts;
  opts.Proxy = ProxySettings{.HTTPProxy = proxy->URL(), .HTTPSProxy = proxy->URL()};
  opts.ExtraRootCertsPEM = cert.CertPEM;
  auto ws = mustDial(fmt::format("wss://signal.test:{}/ws", secure->Port()), opts);
  ASSERT_TRUE(ws);
  auto conn = secure->Accept();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(ws->WriteText("tunnelled"));
  EXPECT_EQ(conn->Next(), "tunnelled");

  // A bare host:port proxy setting means http://.
  opts.Proxy->HTTPProxy = fmt::format("127.0.0.1:{}", proxy->Port());
  auto ws2 = mustDial(fmt::format("ws://signal.test:{}/ws", plain->Port()), opts);
  ASSERT_TRUE(ws2);

  EXPECT_THAT(proxy->Requests(),
              testing::ElementsAre(fmt::format("CONNECT signal.test:{} HTTP/1.1", secure->Port()),
                                   fmt::format("CONNECT signal.test:{} HTTP/1.1", plain->Port())));
  // Loopback targets go direct.
  auto ws3 = mustDial(plain->URL(), opts);
  EXPECT_EQ(proxy->Requests().size(), 2u);
}

TEST(WebSocketTest, ProxyCredentialsAndRefusals) {
  auto server = TestServer::Start();
  // "user:p@ss" in base64.
  auto proxy = testserver::TestProxy::Start({.RequireAuth = "dXNlcjpwQHNz"});
  std::string target = fmt::format("ws://signal.test:{}/ws", server->Port());

  DialOptions opts;
  opts.Proxy =
      ProxySettings{.HTTPProxy = fmt::format("http://user:p%40ss@127.0.0.1:{}", proxy->Port())};
  auto ws = mustDial(target, opts);
  EXPECT_TRUE(ws);

  opts.Proxy->HTTPProxy = fmt::format("http://user:wrong@127.0.0.1:{}", proxy->Port());
  auto refused = WebSocket::Dial(target, opts);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "proxy: CONNECT 407 Proxy Authentication Required");

  opts.Proxy->HTTPProxy = fmt::format("socks5://127.0.0.1:{}", proxy->Port());
  auto socks = WebSocket::Dial(target, opts);
  ASSERT_FALSE(socks);
  EXPECT_EQ(socks.error().Message(), "proxy: unsupported scheme \"socks5\"");
}

}  // namespace
}  // namespace signalling
