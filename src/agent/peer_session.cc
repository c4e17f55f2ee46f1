#include "agent/peer_session.h"

#include "agent/file_service.h"
#include "audit/audit.h"
#include "base/log.h"
#include "fileops/fileops.h"
#include "input/injector.h"
#include "protocol/check_code.h"
#include "rtc/peer.h"

namespace agent {
namespace {

std::string asText(std::span<const uint8_t> data) {
  return std::string(reinterpret_cast<const char*>(data.data()), data.size());
}

}  // namespace

peerSession::peerSession(Agent& a, std::string viewerID, std::string name)
    : agent(a),
      viewer(std::move(viewerID)),
      viewerName(std::move(name)),
      seq(std::make_shared<base::Sequence>("peer", a.clock)) {
  std::lock_guard lock(agent.sessionsMu);
  agent.sessions++;
}

peerSession::~peerSession() {
  // Also releases the connection of a session that failed half-way through
  // Start and was never current.
  if (pc) Close();
  finish();
  {
    std::lock_guard lock(filesMu);
    fileSvc.reset();
  }
  // The last touch of the agent, which may be waiting to go.
  std::lock_guard lock(agent.sessionsMu);
  if (--agent.sessions == 0) agent.sessionsGone.notify_all();
}

void peerSession::onSeq(std::function<void(peerSession&)> fn) {
  seq->Post([weak = weak_from_this(), fn = std::move(fn)] {
    if (auto self = weak.lock()) fn(*self);
  });
}

base::Result<std::shared_ptr<peerSession>> peerSession::Start(Agent& agent,
                                                              const std::string& viewerID,
                                                              const std::string& viewerName,
                                                              const std::string& ice) {
  auto factory = peer::Factory::Shared();
  if (!factory) return base::Fail(base::Wrap(factory.error(), "new peer connection"));

  std::shared_ptr<peerSession> s(new peerSession(agent, viewerID, viewerName));
  std::weak_ptr<peerSession> weak = s;
  // The library's callbacks copy what they got and post it to the session's
  // sequence; nothing else happens on the library's thread.
  auto post = [weak, q = s->seq](std::function<void(peerSession&)> fn) {
    q->Post([weak, fn = std::move(fn)] {
      if (auto self = weak.lock()) fn(*self);
    });
  };
  auto conn = (*factory)->CreateConnection(
      protocol::DecodeIceSettings(ice),
      {
          .OnCandidate =
              [post](const protocol::CandidateInit& c) {
                post([c](peerSession& self) { self.onLocalCandidate(c); });
              },
          .OnState =
              [post](peer::ConnectionState state) {
                post([state](peerSession& self) { self.handleState(state); });
              },
      });
  if (!conn) return base::Fail(base::Wrap(conn.error(), "new peer connection"));
  s->pc = *conn;

  struct channelSetup {
    const char* label;
    const char* errorPrefix;
    peer::ChannelCallbacks callbacks;
  };
  channelSetup setups[] = {
      {"video",
       "create video channel",
       {.OnOpen = [post] { post([](peerSession& self) { self.onVideoOpen(); }); },
        // The technician never closes a channel alone: a closed one means
        // the session was closed on that side. The connection would only
        // fail once the network stops answering, seconds later, and the next
        // technician would be turned away as "another session is live".
        .OnClose =
            [post] {
              post([](peerSession& self) {
                if (self.closed.Fired()) return;
                base::Logf("agent: the technician closed the session");
                self.handleState(peer::ConnectionState::Closed);
              });
            }}},
      {"input",
       "create input channel",
       {.OnMessage =
            [post](std::span<const uint8_t> data, bool) {
              post([msg = asText(data)](peerSession& self) { self.handleInput(msg); });
            }}},
      {"files",
       "create files channel",
       // The file service copies and queues on its own: no hop through the
       // session's sequence, which may be busy injecting input.
       {.OnMessage =
            [weak](std::span<const uint8_t> data, bool binary) {
              if (auto self = weak.lock()) {
                if (auto svc = self->files()) svc->OnMessage(data, binary);
              }
            },
        .OnBufferedAmountLow =
            [weak] {
              if (auto self = weak.lock()) {
                if (auto svc = self->files()) svc->OnBufferedAmountLow();
              }
            }}},
      {"clip",
       "create clipboard channel",
       {.OnMessage =
            [post](std::span<const uint8_t> data, bool) {
              post([msg = asText(data)](peerSession& self) {
                self.handleClipboard(msg, self.viewerName);
              });
            }}},
  };
  for (auto& setup : setups) {
    auto ch = s->pc->CreateChannel(setup.label, std::move(setup.callbacks));
    if (!ch) return base::Fail(base::Wrap(ch.error(), setup.errorPrefix));
    if (std::string_view(setup.label) == "video") s->video = *ch;
    if (std::string_view(setup.label) == "clip") s->clip = *ch;
    if (std::string_view(setup.label) == "files") s->filesCh = *ch;
  }

  auto dir = fileops::DefaultDownloadDir();
  if (!dir) return base::Fail(base::Wrap(dir.error(), "prepare download directory"));
  s->downloadDir = *dir;
  {
    std::lock_guard lock(s->filesMu);
    s->fileSvc = fileService::New(s->filesCh, s->downloadDir, agent, s->viewerName);
  }

  auto offer = s->pc->CreateOffer();
  if (!offer) return base::Fail(base::Wrap(offer.error(), "create offer"));
  // Setting it starts gathering: candidates are held until the offer is out.
  if (auto st = s->pc->SetLocalDescription("offer", *offer); !st) {
    return base::Fail(base::Wrap(st.error(), "set local description"));
  }
  s->offer = std::move(*offer);
  return s;
}

void peerSession::OfferSent() {
  // The offer is queued on the signalling writer already; the candidates
  // gathered meanwhile follow it in order, later ones as they come.
  onSeq([](peerSession& self) {
    self.offerSent = true;
    for (auto& c : self.held)
      self.sendCandidate(c);
    self.held.clear();
    self.connectTimer = self.seq->PostDelayed(PeerConnectTimeout, [weak = self.weak_from_this()] {
      auto s = weak.lock();
      if (!s || s->closed.Fired()) return;
      s->connectTimer.reset();
      base::Logf("agent: the peer connection did not come up within {}",
                 base::FormatDuration(PeerConnectTimeout));
      s->handleState(peer::ConnectionState::Failed);
    });
  });
}

void peerSession::onLocalCandidate(const protocol::CandidateInit& cand) {
  if (!offerSent) {
    held.push_back(cand);
    return;
  }
  sendCandidate(cand);
}

void peerSession::sendCandidate(const protocol::CandidateInit& cand) {
  protocol::Signal s;
  s.Type = protocol::SigICE;
  s.To = viewer;
  s.Candidate = protocol::EncodeCandidate(cand);
  agent.sendSignal(s);
}

base::Status peerSession::AddCandidate(const std::string& cand) {
  auto decoded = protocol::DecodeCandidate(cand);
  if (!decoded) return base::Fail(decoded.error());
  {
    std::lock_guard lock(candMu);
    if (!remoteSet) {
      // A technician gathers a handful; more are dropped, not held.
      if (pending.size() >= MaxHeldCandidates) {
        if (!droppedLogged) base::Logf("agent: too many ice candidates before the answer, dropped");
        droppedLogged = true;
        return {};
      }
      pending.push_back(std::move(*decoded));
      return {};
    }
  }
  return pc->AddCandidate(*decoded);
}

base::Status peerSession::SetRemoteAnswer(const std::string& sdp) {
  if (auto st = pc->SetRemoteDescription("answer", sdp); !st) return st;
  answer = sdp;
  std::vector<protocol::CandidateInit> queued;
  {
    std::lock_guard lock(candMu);
    queued.swap(pending);
    remoteSet = true;
  }
  for (auto& c : queued) {
    if (auto st = pc->AddCandidate(c); !st) {
      base::Logf("agent: replay ice candidate: {}", st.error());
    }
  }
  return {};
}

void peerSession::Close() {
  std::call_once(once, [this] {
    closed.Fire();
    if (auto svc = files()) svc->Stop();
    // Reports "closed" on this thread; the report is posted to the sequence
    // before it is shut down below, so it is handled as the last event.
    if (pc) pc->Close();
  });
  finish();
}

void peerSession::finish() {
  // Closing from several threads at once: one joins, the others wait for it.
  // Not on the sequence itself, which an outside closer may be joining.
  std::unique_lock<std::mutex> lock;
  if (!seq->IsCurrent()) lock = std::unique_lock(finishMu);
  std::thread s;
  {
    std::lock_guard slock(streamMu);
    s = std::move(streamer);
  }
  if (s.joinable()) s.join();
  if (auto svc = files()) svc->Wait();
  // From inside the sequence this only marks it: the closure calling is the
  // last, and the thread is joined by a later Close from outside or by the
  // sequence's destructor.
  seq->Shutdown();
}

void peerSession::handleState(peer::ConnectionState state) {
  if (state == peer::ConnectionState::Connected) {
    if (connectTimer) seq->Cancel(*connectTimer);
    connectTimer.reset();
    agent.seq.Post([self = shared_from_this()] { self->reportStarted(); });
    return;
  }
  if (state != peer::ConnectionState::Disconnected && state != peer::ConnectionState::Failed &&
      state != peer::ConnectionState::Closed) {
    return;
  }
  // Every end state is reported, so a session lost to the network reports
  // its cause and then, closing, "closed".
  agent.seq.Post([self = shared_from_this(), state] { self->reportEnded(state); });
  Close();
}

void peerSession::reportStarted() {
  Agent& a = agent;
  // Recorded before the owner hears of it, as the end is.
  a.writeAudit(
      {.Kind = "session.started", .Session = a.cfg.SessionID, .Actor = viewerName, .Peer = viewer});
  // A session closed or replaced meanwhile leaves the phase to its successor.
  if (a.currentPeer().get() != this) return;
  {
    // Goes out with the phase; any other phase clears it.
    std::lock_guard lock(a.mu);
    a.state.CheckCode = protocol::CheckCode(offer, answer);
  }
  a.setPhase(PhaseLive, DetailLive);
}

void peerSession::reportEnded(peer::ConnectionState state) {
  if (endReported == state) return;
  endReported = state;
  Agent& a = agent;
  a.writeAudit({.Kind = "session.ended",
                .Session = a.cfg.SessionID,
                .Actor = viewerName,
                .Peer = viewer,
                .Detail = std::string(peer::StateName(state))});
  bool wasCurrent = false;
  {
    std::lock_guard lock(a.peerMu);
    if (a.peer.get() == this) {
      a.peer.reset();
      wasCurrent = true;
    }
  }
  // Back to what the signalling connection is now.
  if (wasCurrent) a.showLink();
}

std::shared_ptr<fileService> peerSession::files() {
  std::lock_guard lock(filesMu);
  return fileSvc;
}

}  // namespace agent
