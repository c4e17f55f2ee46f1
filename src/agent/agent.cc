#include "agent/agent.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "agent/peer_session.h"
#include "audit/audit.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/ticker.h"
#include "protocol/signal.h"
#include "signalling/websocket.h"

namespace agent {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration handshakeTimeout = 20s;
constexpr base::Duration keepAliveEvery = 25s;
constexpr base::Duration firstRetry = 1s;
constexpr base::Duration maxRetry = 30s;

void applyDefaults(agent::Config& cfg) {
  if (cfg.ServerURL.empty()) cfg.ServerURL = "ws://127.0.0.1:8443/ws";
  if (cfg.SessionID.empty()) cfg.SessionID = RandomDigits(9);
  if (cfg.Password.empty() && !cfg.RequireConsent) cfg.Password = RandomDigits(6);
  if (cfg.FPS <= 0) cfg.FPS = 15;
  if (cfg.Quality <= 0) cfg.Quality = 70;
  if (cfg.TileSize <= 0) cfg.TileSize = 64;
  if (cfg.ConsentTimeout <= base::Duration::zero()) cfg.ConsentTimeout = 60s;
}

// The host of a ws:// or wss:// URL, lower-cased, without brackets or port.
std::string urlHost(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return "";
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string host;
  if (rest.starts_with('[')) {
    host = std::string(rest.substr(1, rest.find(']') - 1));
  } else {
    host = std::string(rest.substr(0, rest.rfind(':')));
  }
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return host;
}

// The session password only travels encrypted, or to this machine.
bool passwordMayTravel(std::string_view url) {
  std::string scheme(url.substr(0, std::min(url.size(), size_t{6})));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme.starts_with("wss://")) return true;
  std::string host = urlHost(url);
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// The user's words for the service's refusal of the registration.
std::string refusalDetail(std::string_view msg) {
  std::string lower(msg);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The service's words for a number held by another key or password; a
  // malformed key or anything else is shown as the service put it.
  for (std::string_view taken : {"in use", "another computer", "belongs to"}) {
    if (lower.find(taken) != std::string::npos) return std::string(DetailNumberTaken);
  }
  return std::string(DetailRefusedPrefix) + base::CleanName(msg, 120);
}

}  // namespace

int State::ConsentSecondsLeft() const {
  return ConsentSecondsLeft(std::chrono::system_clock::now());
}

int State::ConsentSecondsLeft(base::Time now) const {
  if (Phase != PhaseConsent) return 0;
  auto left = ConsentDeadline - now;
  if (left <= base::Time::duration::zero()) return 0;
  return static_cast<int>((left + 500ms) / 1s);
}

std::string State::ViewerLabel() const {
  return ViewerName.empty() ? std::string("Your technician") : ViewerName;
}

// The writer of one signalling connection: every write and ping of the
// connection runs on its sequence, in the order queued, so a write that
// waits for its deadline holds up only the writes behind it.
class signalWriter {
 public:
  explicit signalWriter(std::shared_ptr<signalling::WebSocket> c)
      : conn(std::move(c)), seq("signal-writer") {}

  void Write(std::string text) {
    seq.Post([c = conn, t = std::move(text)] {
      if (auto st = c->WriteText(t, signalling::WriteTimeout); !st) {
        base::Logf("agent: signalling write: {}", st.error());
      }
    });
  }

  // A failed ping closes the connection; the read loop notices.
  void Ping() {
    seq.Post([c = conn] { (void)c->WritePing(signalling::WriteTimeout); });
  }

  // Ends a write in progress at once; later writes fail at once (and are
  // logged). The thread is joined when the writer goes.
  void Close() { conn->Close(); }

 private:
  const std::shared_ptr<signalling::WebSocket> conn;
  base::Sequence seq;
};

std::unique_ptr<Agent> Agent::New(agent::Config cfg) {
  applyDefaults(cfg);
  return std::unique_ptr<Agent>(new Agent(std::move(cfg)));
}

Agent::Agent(agent::Config c)
    : cfg(std::move(c)),
      clock(cfg.Clock != nullptr ? *cfg.Clock : base::SystemClock()),
      notifier(cfg.Executor, "agent-notify"),
      seq("agent", clock) {
  if (!cfg.AuditPath.empty()) {
    auto log = audit::Log::Open(cfg.AuditPath);
    if (log) {
      audit = std::move(*log);
    } else {
      base::Logf("agent: cannot open audit log {}: {}", cfg.AuditPath, log.error());
    }
  }
  state.Phase = PhaseConnecting;
  state.Detail = DetailConnecting;
  state.SessionID = cfg.SessionID;
  state.Password = cfg.Password;
  state.Since = clock.Now();
}

Agent::~Agent() {
  Stop();
  // Runs what Stop queued (the session's close and its end), then joins.
  seq.Shutdown();
  std::unique_lock lock(sessionsMu);
  sessionsGone.wait(lock, [&] { return sessions == 0; });
}

void Agent::OnState(std::function<void(const agent::State&)> fn) {
  std::lock_guard lock(mu);
  onState = fn;
  if (fn) notifier.Post([fn, copy = state] { fn(copy); });
}

agent::State Agent::State() const {
  std::lock_guard lock(mu);
  return state;
}

void Agent::notify(std::function<void()> fn) {
  notifier.Post(std::move(fn));
}

void Agent::setPhase(Phase p, std::string_view detail) {
  std::lock_guard lock(mu);
  if (p != state.Phase) state.Since = clock.Now();
  state.Phase = p;
  state.Detail = std::string(detail);
  state.Refused = refused;
  if (p != PhaseConsent && p != PhaseLive) {
    state.ViewerID.clear();
    state.ViewerName.clear();
    state.ConsentDeadline = {};
    state.RequestID = 0;
  }
  if (p != PhaseLive) state.CheckCode.clear();
  publishLocked();
}

void Agent::publishLocked() {
  if (onState) notifier.Post([fn = onState, copy = state] { fn(copy); });
}

bool Agent::live() {
  std::lock_guard lock(mu);
  return state.Phase == PhaseLive;
}

void Agent::setLink(Phase p, std::string_view detail) {
  // A refusal is not news of the connection: it holds until an "ok".
  if (refused && p != PhaseReady) return;
  linkPhase = p;
  linkDetail = std::string(detail);
  if (!live()) showLink();
}

void Agent::showLink() {
  setPhase(linkPhase, linkDetail);
}

void Agent::refuse(std::string_view detail) {
  // Each retry refused alike changes nothing on screen.
  if (refused && linkDetail == detail) return;
  refused = true;
  linkPhase = PhaseError;
  linkDetail = std::string(detail);
  if (!live()) {
    showLink();
    return;
  }
  std::lock_guard lock(mu);
  state.Refused = true;
  publishLocked();
}

void Agent::setViewer(const std::string& id, const std::string& name) {
  std::lock_guard lock(mu);
  state.ViewerID = id;
  state.ViewerName = name;
}

void Agent::sendSignal(const protocol::Signal& s) {
  std::shared_ptr<signalWriter> w;
  {
    std::lock_guard lock(writerMu);
    w = writer;
  }
  if (w) w->Write(protocol::EncodeSignal(s));
}

void Agent::writeAudit(audit::Event e) {
  if (audit) audit->Write(std::move(e));
}

std::shared_ptr<PeerSession> Agent::currentPeer() {
  std::lock_guard lock(peerMu);
  return peer;
}

void Agent::closePeer() {
  std::shared_ptr<PeerSession> p;
  {
    std::lock_guard lock(peerMu);
    p = std::move(peer);
    peerViewer.clear();
  }
  // Closed outside the lock: closing calls into the WebRTC stack.
  if (p) p->Close();
}

void Agent::Run() {
  base::Duration delay = firstRetry;
  for (;;) {
    if (stop.Fired()) break;
    base::Error err = serveOnce();
    if (stop.Fired()) break;
    seq.Post([this] { setLink(PhaseError, DetailError); });
    base::Logf("agent: {} (retry in {})", err, base::FormatDuration(delay));
    if (!clock.Sleep(delay, &stop)) break;
    // Never reset: a server that keeps dropping us is not hammered.
    delay = std::min(delay * 2, maxRetry);
  }
  // The session is closed before Run returns.
  seq.Post([this] {
    takePending();
    closePeer();
  });
  seq.Flush();
}

base::Error Agent::serveOnce() {
  if (!cfg.Password.empty() && !passwordMayTravel(cfg.ServerURL)) {
    seq.Post([this] { refuse(DetailInsecureServer); });
    return base::Errorf(
        "connect to {}: refusing to send the session password over an unencrypted connection",
        cfg.ServerURL);
  }
  seq.Post([this] {
    registered = false;
    takePending();
    setLink(PhaseConnecting, DetailConnecting);
  });

  signalling::DialOptions opts;
  opts.HandshakeTimeout = handshakeTimeout;
  opts.Cancel = &stop;
  auto dialed = signalling::WebSocket::Dial(cfg.ServerURL, opts);
  if (!dialed) return base::Wrapf(dialed.error(), "connect to {}", cfg.ServerURL);
  std::shared_ptr<signalling::WebSocket> conn = std::move(*dialed);

  auto w = std::make_shared<signalWriter>(conn);
  std::shared_ptr<signalWriter> previous;
  {
    std::lock_guard lock(writerMu);
    previous = std::exchange(writer, w);
  }
  previous.reset();  // closed already; its thread ends here, outside the lock

  protocol::Signal reg;
  reg.Type = protocol::SigRegister;
  reg.Role = "agent";
  reg.ID = cfg.SessionID;
  reg.Pass = cfg.Password;
  reg.Key = cfg.RegistrationKey;
  w->Write(protocol::EncodeSignal(reg));

  base::OnceSignal done;
  // The keep-alive only queues pings: one that waits for its deadline holds
  // up the writer, never this loop.
  std::thread keeper([&] {
    base::Ticker ticker(clock, keepAliveEvery);
    while (ticker.Wait(&done))
      w->Ping();
  });
  std::thread watcher([&] {
    base::WaitAny({&done, &stop});
    // Closing is the one thing that ends the blocked read below.
    if (stop.Fired()) conn->Close();
  });

  base::Error cause("");
  for (;;) {
    auto msg = conn->Read();
    if (!msg) {
      cause = msg.error();
      break;
    }
    auto sig = protocol::DecodeSignal(*msg);
    if (!sig) {
      cause = sig.error();
      break;
    }
    seq.Post([this, s = std::move(*sig)] { dispatch(s); });
  }
  done.Fire();
  keeper.join();
  watcher.join();
  // Kept until the next connection replaces it: what is sent meanwhile
  // fails and is logged.
  w->Close();
  return base::Wrap(cause, "signalling closed");
}

void Agent::dispatch(const protocol::Signal& s) {
  // Signals read before Stop and handled after it start nothing.
  if (stop.Fired()) return;
  if (s.Type == protocol::SigOK) {
    // "ice": null is as empty as no key at all.
    if (!s.ICE.empty() && s.ICE != "null") ice = s.ICE;
    if (!registered) base::Logf("agent: registered as {}", cfg.SessionID);
    registered = true;
    refused = false;
    setLink(PhaseReady, DetailReady);
  } else if (s.Type == protocol::SigICE || s.Type == protocol::SigAnswer) {
    handleSessionSignal(s);
  } else if (s.Type == protocol::SigPeer) {
    handlePeer(s);
  } else if (s.Type == protocol::SigError && !registered) {
    // The service answers a "register" it will not take with "error", then
    // closes the connection.
    base::Logf("agent: registration refused: {}", base::Quote(base::CleanName(s.Msg, 200)));
    refuse(refusalDetail(s.Msg));
  } else if (s.Type == protocol::SigError) {
    base::Logf("agent: server error: {}", base::CleanName(s.Msg, 200));
  }
}

void Agent::handleSessionSignal(const protocol::Signal& s) {
  std::shared_ptr<PeerSession> p;
  std::string viewer;
  {
    std::lock_guard lock(peerMu);
    p = peer;
    viewer = peerViewer;
  }
  if (!p) return;
  if (s.From != viewer) {
    // Only the session's own technician may steer it; once per session is
    // enough to tell.
    if (!strangerLogged) {
      base::Logf("agent: ignored {} from {}: not this session's technician", s.Type,
                 base::Quote(s.From));
      strangerLogged = true;
    }
    return;
  }
  if (s.Type == protocol::SigAnswer) {
    if (auto st = p->SetRemoteAnswer(s.SDP); !st) {
      base::Logf("agent: set remote description: {}", st.error());
    }
  } else if (!s.Candidate.empty()) {
    if (auto st = p->AddCandidate(s.Candidate); !st) {
      base::Logf("agent: ice candidate: {}", st.error());
    }
  }
}

void Agent::handlePeer(const protocol::Signal& s) {
  // Free text of the technician's choosing: shown, audited and logged only
  // cleaned and capped.
  const std::string name = base::CleanName(s.Name, MaxViewerNameChars);
  if (live()) {
    // The live session stays as it is; the newcomer hears no at once.
    answerDeclined(s.From, name, "consent.denied", "another session is live");
    return;
  }
  // Each "peer" brings its own (short-lived) relay credentials.
  if (!s.ICE.empty() && s.ICE != "null") ice = s.ICE;
  setViewer(s.From, name);
  if (cfg.RequireConsent) {
    requestConsent(s.From, name);
  } else if (auto st = startPeer(s.From, name, ice); !st) {
    base::Logf("agent: start session: {}", st.error());
    showLink();
  }
}

base::Status Agent::startPeer(const std::string& viewerID, const std::string& viewerName,
                              const std::string& iceSettings) {
  // The replaced session reports its end to this sequence while it closes,
  // so its "session.ended" comes before anything of the new one.
  closePeer();

  std::shared_ptr<PeerSession> session;
  std::string sdp;
  std::shared_ptr<peerSession> real;
  if (cfg.BuildPeer) {
    auto built = cfg.BuildPeer(viewerID, iceSettings);
    if (!built) return base::Fail(built.error());
    session = built->Session;
    sdp = built->SDP;
  } else {
    // The technician's name comes with the request, not from the state, which
    // a replaced session's end may have cleared meanwhile.
    auto started = peerSession::Start(*this, viewerID, viewerName, iceSettings);
    if (!started) return base::Fail(started.error());
    real = *started;
    session = real;
    sdp = real->OfferSDP();
  }
  {
    std::lock_guard lock(peerMu);
    peer = session;
    peerViewer = viewerID;
  }
  strangerLogged = false;
  protocol::Signal offer;
  offer.Type = protocol::SigOffer;
  offer.To = viewerID;
  offer.SDP = sdp;
  sendSignal(offer);
  if (real) real->OfferSent();
  return {};
}

void Agent::Stop() {
  stop.Fire();
  notifier.Close();
  seq.Post([this] {
    takePending();
    closePeer();
  });
}

void Agent::Disconnect() {
  seq.Post([this] {
    closePeer();
    // After the closed session's own end, which it queued while closing.
    seq.Post([this] { showLink(); });
  });
}

}  // namespace agent
