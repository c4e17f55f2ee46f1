#include "agent/peer_session.h"

#include "agent/file_service.h"
#include "audit/audit.h"
#include "base/log.h"
#include "fileops/fileops.h"
#include "input/injector.h"
#include "rtc/peer.h"

namespace agent {
peerSession::peerSession(Agent& a, std::string viewerID, std::string name)
    : agent(a), viewer(std::move(viewerID)), viewerName(std::move(name)) {}

peerSession::~peerSession() {
  // A session that failed half-way through Start was never current: release
  // its connection. Its callbacks find the session gone and do nothing.
  if (pc) pc->Close();
  if (fileSvc) fileSvc->Stop();
}

base::Result<std::shared_ptr<peerSession>> peerSession::Start(Agent& agent,
                                                              const std::string& viewerID,
                                                              const std::string& viewerName,
                                                              const std::string& ice) {
  auto factory = peer::Factory::Shared();
  if (!factory) return base::Fail(base::Wrap(factory.error(), "new peer connection"));

  std::shared_ptr<peerSession> s(new peerSession(agent, viewerID, viewerName));
  std::weak_ptr<peerSession> weak = s;
  auto conn = (*factory)->CreateConnection(protocol::DecodeIceSettings(ice),
                                           {
                                               .OnCandidate =
                                                   [weak](const protocol::CandidateInit& c) {
                                                     if (auto self = weak.lock())
                                                       self->onLocalCandidate(c);
                                                   },
                                               .OnState =
                                                   [weak](peer::ConnectionState state) {
                                                     if (auto self = weak.lock())
                                                       self->handleState(static_cast<int>(state));
                                                   },
                                           });
  if (!conn) return base::Fail(base::Wrap(conn.error(), "new peer connection"));
  s->pc = *conn;

  struct ChannelSpec {
    const char* label;
    const char* errorPrefix;
    peer::ChannelCallbacks callbacks;
  };
  ChannelSpec specs[] = {
      {"video",
       "create video channel",
       {.OnOpen =
            [weak] {
              if (auto self = weak.lock()) self->onVideoOpen();
            }}},
      {"input",
       "create input channel",
       {.OnMessage =
            [weak](std::span<const uint8_t> data, bool) {
              if (auto self = weak.lock()) self->onInput(data);
            }}},
      {"files",
       "create files channel",
       {.OnMessage =
            [weak](std::span<const uint8_t> data, bool binary) {
              if (auto self = weak.lock()) self->onFiles(data, binary);
            },
        .OnBufferedAmountLow =
            [weak] {
              if (auto self = weak.lock()) self->onFilesDrained();
            }}},
      {"clip",
       "create clipboard channel",
       {.OnMessage =
            [weak](std::span<const uint8_t> data, bool) {
              if (auto self = weak.lock()) self->onClipboard(data);
            }}},
  };
  for (auto& spec : specs) {
    auto ch = s->pc->CreateChannel(spec.label, std::move(spec.callbacks));
    if (!ch) return base::Fail(base::Wrap(ch.error(), spec.errorPrefix));
    if (std::string_view(spec.label) == "video") s->video = *ch;
    if (std::string_view(spec.label) == "clip") s->clip = *ch;
    if (std::string_view(spec.label) == "files") s->files = *ch;
  }

  auto dir = fileops::DefaultDownloadDir();
  if (!dir) return base::Fail(base::Wrap(dir.error(), "prepare download directory"));
  s->downloadDir = *dir;
  {
    std::lock_guard lock(s->filesMu);
    s->fileSvc = fileService::New(s->files, s->downloadDir, agent, s->viewerName);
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
  // Candidates gathered meanwhile join the held list; send until it is empty,
  // then let later candidates go straight out. Order is kept throughout.
  for (;;) {
    std::vector<protocol::CandidateInit> batch;
    {
      std::lock_guard lock(outMu);
      if (held.empty()) {
        offerSent = true;
        break;
      }
      batch.swap(held);
    }
    for (auto& c : batch)
      sendCandidate(c);
  }
  std::weak_ptr<peerSession> weak = weak_from_this();
  auto timer = base::Timer::AfterFunc(agent.clock, agent.tasks, PeerConnectTimeout, [weak] {
    auto self = weak.lock();
    if (!self || self->closed.Fired()) return;
    base::Logf("agent: the peer connection did not come up within {}",
               base::FormatDuration(PeerConnectTimeout));
    self->handleState(static_cast<int>(peer::ConnectionState::Failed));
  });
  std::lock_guard lock(timerMu);
  connectTimer = std::move(timer);
}

void peerSession::onLocalCandidate(const protocol::CandidateInit& cand) {
  {
    std::lock_guard lock(outMu);
    if (!offerSent) {
      held.push_back(cand);
      return;
    }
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
      pending.push_back(std::move(*decoded));
      return {};
    }
  }
  return pc->AddCandidate(*decoded);
}

base::Status peerSession::SetRemoteAnswer(const std::string& sdp) {
  if (auto st = pc->SetRemoteDescription("answer", sdp); !st) return st;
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
    std::shared_ptr<fileService> svc;
    {
      std::lock_guard lock(filesMu);
      svc = fileSvc;
    }
    if (svc) svc->Stop();
    std::shared_ptr<base::Timer> timer;
    {
      std::lock_guard lock(timerMu);
      timer = std::move(connectTimer);
    }
    if (timer) timer->Stop();
    pc->Close();
  });
}

void peerSession::handleState(int raw) {
  auto state = static_cast<peer::ConnectionState>(raw);
  if (state != peer::ConnectionState::Connected && state != peer::ConnectionState::Disconnected &&
      state != peer::ConnectionState::Failed && state != peer::ConnectionState::Closed) {
    return;
  }
  // Never on the library's thread: audit records sync to disk and closing
  // calls back into the library.
  agent.tasks.Go([self = shared_from_this(), state] {
    Agent& a = self->agent;
    auto isCurrent = [&] {
      std::lock_guard lock(a.peerMu);
      return a.peer.get() == self.get();
    };
    audit::Event e{.Session = a.cfg.SessionID, .Actor = self->viewerName, .Peer = self->viewer};
    if (state == peer::ConnectionState::Connected) {
      {
        std::shared_ptr<base::Timer> timer;
        std::lock_guard lock(self->timerMu);
        if (self->connectTimer) self->connectTimer->Stop();
      }
      // A session replaced meanwhile leaves the phase to its successor.
      if (isCurrent()) a.setPhase(PhaseLive, DetailLive);
      e.Kind = "session.started";
      a.writeAudit(std::move(e));
      return;
    }
    e.Kind = "session.ended";
    e.Detail = std::string(peer::StateName(state));
    a.writeAudit(std::move(e));
    self->Close();
    bool wasCurrent = false;
    {
      std::lock_guard lock(a.peerMu);
      if (a.peer.get() == self.get()) {
        a.peer.reset();
        wasCurrent = true;
      }
    }
    if (wasCurrent) a.setPhase(PhaseReady, DetailReady);
  });
}

// The screen stream, remote input, clipboard and file service plug in here.
void peerSession::onInput(std::span<const uint8_t> data) {
  handleInput({reinterpret_cast<const char*>(data.data()), data.size()});
}
void peerSession::onFiles(std::span<const uint8_t> data, bool binary) {
  std::shared_ptr<fileService> svc;
  {
    std::lock_guard lock(filesMu);
    svc = fileSvc;
  }
  if (svc) svc->OnMessage(data, binary);
}

void peerSession::onFilesDrained() {
  std::shared_ptr<fileService> svc;
  {
    std::lock_guard lock(filesMu);
    svc = fileSvc;
  }
  if (svc) svc->OnBufferedAmountLow();
}
void peerSession::onClipboard(std::span<const uint8_t> data) {
  handleClipboard({reinterpret_cast<const char*>(data.data()), data.size()}, viewerName);
}

}  // namespace agent
