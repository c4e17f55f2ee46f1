#include "viewer/session.h"

#include <thread>

#include "base/log.h"
#include "protocol/input.h"
#include "protocol/screen.h"
#include "protocol/signal.h"
#include "rtc/peer.h"
#include "signalling/websocket.h"

namespace viewer {
std::string_view String(Phase p) {
  switch (p) {
    case PhaseDialling:
      return "dialling";
    case PhaseAwaitingConsent:
      return "awaiting consent";
    case PhaseNegotiating:
      return "negotiating";
    case PhaseLive:
      return "live";
    case PhaseDeclined:
      return "declined";
    case PhaseFailed:
      return "failed";
    case PhaseClosed:
      return "closed";
  }
  return "unknown";
}

std::shared_ptr<Session> Session::New(Config cfg) {
  return std::shared_ptr<Session>(new Session(std::move(cfg)));
}

Session::Session(Config c) : cfg(std::move(c)) {}

Session::~Session() {
  settled->Fire();
  // Normally closed already; the callbacks of a connection closed here find
  // the session gone and do nothing.
  if (pc) pc->Close();
}

base::Clock& Session::clock() const {
  return cfg.Clock ? *cfg.Clock : base::SystemClock();
}

void Session::Start() {
  setPhase(PhaseDialling, "");
  std::thread([self = shared_from_this()] { self->run(); }).detach();
}

Phase Session::CurrentPhase() const {
  std::lock_guard lock(mu);
  return phase;
}

Stats Session::GetStats() const {
  std::lock_guard lock(mu);
  return stats;
}

std::shared_ptr<peer::DataChannel> Session::InputChannel() const {
  std::lock_guard lock(mu);
  return input;
}

std::shared_ptr<peer::DataChannel> Session::ClipChannel() const {
  std::lock_guard lock(mu);
  return clip;
}

std::shared_ptr<peer::DataChannel> Session::FilesChannel() const {
  std::lock_guard lock(filesMu);
  return filesCh;
}

void Session::setPhase(Phase p, const std::string& detail) {
  {
    std::lock_guard lock(mu);
    if (phase == PhaseDeclined || phase == PhaseClosed) return;
    if (phase == PhaseFailed && p != PhaseClosed) return;
    if (p == phase) return;
    phase = p;
  }
  base::Logf("viewer: {} {}", String(p), detail);
  if (cfg.OnState) cfg.OnState(p, detail);
}

void Session::run() {
  signalling::DialOptions opts;
  opts.HandshakeTimeout = HandshakeTimeout;
  opts.ExtraRootCertsPEM = cfg.ExtraRootCertsPEM;
  opts.Cancel = &closed;
  auto dialled = signalling::WebSocket::Dial(cfg.ServerURL, opts);
  if (!dialled) {
    setPhase(PhaseFailed, std::string(TextNoService));
    return;
  }
  {
    std::lock_guard lock(wsMu);
    ws = std::move(*dialled);
    // Close may have come while dialling; it found no connection to end.
    if (closed.Fired()) {
      ws->Close();
      return;
    }
  }
  send({.Type = std::string(protocol::SigConnect),
        .ID = cfg.SessionID,
        .Pass = cfg.Password,
        .Name = cfg.Name});
  readSignals();
}

void Session::send(const protocol::Signal& sig) {
  std::lock_guard lock(wsMu);
  if (!ws) return;
  if (auto st = ws->WriteText(protocol::EncodeSignal(sig)); !st)
    base::Logf("viewer: signal write: {}", st.error());
}

void Session::readSignals() {
  while (true) {
    signalling::WebSocket* conn;
    {
      std::lock_guard lock(wsMu);
      conn = ws.get();
    }
    if (!conn) return;
    // Only this thread reads, and the connection lives as long as the session.
    auto msg = conn->Read();
    if (!msg) break;
    auto sig = protocol::DecodeSignal(*msg);
    if (!sig) break;

    const std::string& type = sig->Type;
    if (type == protocol::SigOK) {
      std::lock_guard lock(mu);
      ice = sig->ICE;
    } else if (type == protocol::SigAwaiting) {
      setPhase(PhaseAwaitingConsent, "");
    } else if (type == protocol::SigDeclined) {
      setPhase(PhaseDeclined, "");
      return;
    } else if (type == protocol::SigError) {
      setPhase(PhaseFailed, sig->Msg);
      return;
    } else if (type == protocol::SigOffer) {
      if (auto st = onOffer(*sig); !st) {
        base::Logf("viewer: offer: {}", st.error());
        setPhase(PhaseFailed, std::string(TextOfferFailed));
        return;
      }
    } else if (type == protocol::SigICE) {
      onRemoteCandidate(*sig);
    }
  }
  if (closed.Fired()) return;
  setPhase(PhaseFailed, std::string(TextServiceDropped));
}

void Session::onRemoteCandidate(const protocol::Signal& sig) {
  std::shared_ptr<peer::Connection> conn;
  {
    std::lock_guard lock(mu);
    conn = pc;
  }
  // Candidates that come before the offer have no connection to go to.
  if (!conn || sig.Candidate.empty()) return;
  auto cand = protocol::DecodeCandidate(sig.Candidate);
  if (!cand) return;
  (void)conn->AddCandidate(*cand);
}

base::Status Session::onOffer(const protocol::Signal& sig) {
  setPhase(PhaseNegotiating, "");
  std::string raw;
  {
    std::lock_guard lock(mu);
    raw = ice;
  }
  auto factory = peer::Factory::Shared();
  if (!factory) return base::Fail(base::Wrap(factory.error(), "new peer connection"));

  std::weak_ptr<Session> weak = weak_from_this();
  peer::ConnectionCallbacks callbacks{
      .OnCandidate =
          [weak](const protocol::CandidateInit& c) {
            auto self = weak.lock();
            if (!self) return;
            std::string to;
            {
              std::lock_guard lock(self->mu);
              to = self->agentID;
            }
            self->send({.Type = std::string(protocol::SigICE),
                        .To = to,
                        .Candidate = protocol::EncodeCandidate(c)});
          },
      .OnState =
          [weak](peer::ConnectionState s) {
            if (auto self = weak.lock()) self->onConnectionState(static_cast<int>(s));
          },
      .OnChannel =
          [weak](std::shared_ptr<peer::DataChannel> ch) {
            if (auto self = weak.lock()) self->onChannel(ch);
          },
  };
  auto created =
      (*factory)->CreateConnection(protocol::DecodeIceSettings(raw), std::move(callbacks));
  if (!created) return base::Fail(base::Wrap(created.error(), "new peer connection"));
  std::shared_ptr<peer::Connection> conn = *created;
  std::shared_ptr<peer::Connection> previous;
  {
    std::lock_guard lock(mu);
    previous = std::exchange(pc, conn);
    agentID = sig.From;
  }
  if (previous) previous->Close();

  if (auto st = conn->SetRemoteDescription("offer", sig.SDP); !st) {
    return base::Fail(base::Wrap(st.error(), "set remote description"));
  }
  auto answer = conn->CreateAnswer();
  if (!answer) return base::Fail(base::Wrap(answer.error(), "create answer"));
  if (auto st = conn->SetLocalDescription("answer", *answer); !st) {
    return base::Fail(base::Wrap(st.error(), "set local description"));
  }
  send({.Type = std::string(protocol::SigAnswer), .To = sig.From, .SDP = *answer});
  watchConnectTimeout();
  return {};
}

void Session::watchConnectTimeout() {
  std::weak_ptr<Session> weak = weak_from_this();
  std::thread([weak, settledSignal = settled, &clk = clock()] {
    if (!clk.Sleep(ConnectTimeout, settledSignal.get())) return;
    if (auto self = weak.lock()) self->setPhase(PhaseFailed, std::string(TextPeerFailed));
  }).detach();
}

void Session::onConnectionState(int state) {
  switch (static_cast<peer::ConnectionState>(state)) {
    case peer::ConnectionState::Connected: {
      settled->Fire();
      std::shared_ptr<peer::Connection> conn;
      {
        std::lock_guard lock(mu);
        conn = pc;
      }
      // The stats query waits for the library's signalling thread, which is
      // the thread this handler runs on.
      if (conn) std::thread([self = shared_from_this(), conn] { self->notePath(conn); }).detach();
      break;
    }
    case peer::ConnectionState::Failed:
      settled->Fire();
      setPhase(PhaseFailed, std::string(TextPeerFailed));
      break;
    case peer::ConnectionState::Closed:
      setPhase(PhaseClosed, "");
      break;
    default:
      break;
  }
}

void Session::notePath(const std::shared_ptr<peer::Connection>& conn) {
  auto pair = conn->SelectedPair();
  if (!pair) return;
  bool relayed = pair->Local == "relay" || pair->Remote == "relay";
  {
    std::lock_guard lock(mu);
    stats.Relayed = relayed;
    stats.PathKnown = true;
    stats.LocalType = pair->Local;
    stats.RemoteType = pair->Remote;
  }
  base::Logf("viewer: path local={} remote={} relayed={}", pair->Local, pair->Remote, relayed);
}

void Session::onChannel(const std::shared_ptr<peer::DataChannel>& ch) {
  std::shared_ptr<peer::Connection> conn;
  {
    std::lock_guard lock(mu);
    conn = pc;
  }
  if (!conn) return;
  std::weak_ptr<Session> weak = weak_from_this();
  const std::string& label = ch->Label();
  if (label == "video") {
    conn->Attach(ch, {.OnMessage = [weak](std::span<const uint8_t> data, bool) {
                   if (auto self = weak.lock()) self->onVideo(data);
                 }});
  } else if (label == "input") {
    std::lock_guard lock(mu);
    input = ch;
  } else if (label == "files") {
    {
      std::lock_guard lock(filesMu);
      filesCh = ch;
    }
    conn->Attach(ch, {.OnOpen =
                          [weak] {
                            if (auto self = weak.lock()) self->onFilesOpen();
                          },
                      .OnMessage =
                          [weak](std::span<const uint8_t> data, bool binary) {
                            if (auto self = weak.lock()) self->onFilesMessage(data, binary);
                          },
                      .OnBufferedAmountLow =
                          [weak] {
                            if (auto self = weak.lock()) self->onFilesDrained();
                          }});
  } else if (label == "clip") {
    {
      std::lock_guard lock(mu);
      clip = ch;
    }
    conn->Attach(ch, {.OnMessage = [weak](std::span<const uint8_t> data, bool) {
                   if (auto self = weak.lock()) self->onClipboard(data);
                 }});
  }
}

void Session::Close() {
  std::call_once(closeOnce, [this] {
    closed.Fire();
    settled->Fire();
    std::shared_ptr<peer::Connection> conn;
    {
      std::lock_guard lock(mu);
      conn = pc;
    }
    if (conn) conn->Close();
    {
      std::lock_guard lock(wsMu);
      if (ws) ws->Close();
    }
    closeFiles();
    setPhase(PhaseClosed, "");
  });
}

void Session::repaint() {
  if (cfg.OnFrame) cfg.OnFrame();
}

void Session::onVideo(std::span<const uint8_t> data) {
  if (data.empty()) return;
  {
    std::lock_guard lock(mu);
    stats.Bytes += static_cast<int64_t>(data.size());
  }
  switch (data[0]) {
    case protocol::MsgInit: {
      auto init = protocol::DecodeInit(data);
      if (!init) return;
      // The field allows 65535 × 65535 (17 GB of picture); no real desktop
      // comes near MaxScreenSide, so a larger size is refused.
      if (init->Width > MaxScreenSide || init->Height > MaxScreenSide ||
          int64_t{init->Width} * init->Height > MaxScreenPixels) {
        base::Logf("viewer: ignoring a screen size of {}x{}", init->Width, init->Height);
        return;
      }
      frame.Resize(init->Width, init->Height);
      {
        std::lock_guard lock(mu);
        stats.RemoteW = init->Width;
        stats.RemoteH = init->Height;
      }
      setPhase(PhaseLive, "");
      repaint();
      break;
    }
    case protocol::MsgTile: {
      // The header's width and height are not needed: the image has its own.
      auto tile = protocol::DecodeTile(data);
      if (!tile || !frame.DrawTile(tile->X, tile->Y, tile->JPEG)) return;
      std::lock_guard lock(mu);
      ++stats.Tiles;
      break;
    }
    case protocol::MsgStat: {
      {
        std::lock_guard lock(mu);
        ++stats.Frames;
      }
      repaint();
      break;
    }
    default:
      break;
  }
}

std::shared_ptr<peer::DataChannel> Session::liveChannel(
    const std::shared_ptr<peer::DataChannel> Session::*member) const {
  std::lock_guard lock(mu);
  if (phase != PhaseLive) return nullptr;
  return this->*member;
}

base::Status Session::SendInput(const protocol::InputEvent& ev) {
  std::shared_ptr<peer::DataChannel> ch;
  {
    std::lock_guard lock(mu);
    if (ev.Type == protocol::InputMouse && ev.Action == protocol::ActMove) {
      // The time check comes first: a move refused for not being live still
      // counts as the last move.
      base::MonoTime now = clock().Mono();
      if (lastMove != base::MonoTime{} && now - lastMove < MoveInterval) return {};
      lastMove = now;
    }
    if (phase == PhaseLive) ch = input;
  }
  if (!ch) return base::Fail(base::Error(ErrNotLive));
  return ch->SendText(protocol::EncodeInputEvent(ev));
}

base::Status Session::Tune(int fps, int quality) {
  auto ch = liveChannel(&Session::input);
  if (!ch) return base::Fail(base::Error(ErrNotLive));
  std::string msg = protocol::EncodeInputEvent(
      {.Type = std::string(protocol::InputTune), .FPS = fps, .Quality = quality});
  base::Logf("viewer: tune fps={} quality={}", fps, quality);
  return ch->SendText(msg);
}

base::Status Session::SendClipboard(const std::string& text) {
  if (text.empty()) return {};
  if (text.size() > protocol::MaxClipboardBytes) {
    return base::Fail(base::Errorf("clipboard is too large to share ({} bytes, limit {})",
                                   text.size(), protocol::MaxClipboardBytes));
  }
  auto ch = liveChannel(&Session::clip);
  if (!ch) return base::Fail(base::Error(ErrNotLive));
  // The channel's largest message is the same 256 KiB, and one over it closes
  // the channel for the rest of the session: the encoded message must fit too.
  std::string msg = protocol::EncodeClipMsg({text});
  if (msg.size() > protocol::MaxClipboardBytes) {
    return base::Fail(base::Errorf("clipboard is too large to share ({} bytes, limit {})",
                                   msg.size(), protocol::MaxClipboardBytes));
  }
  return ch->SendText(msg);
}

void Session::onClipboard(std::span<const uint8_t> data) {
  if (data.size() > protocol::MaxClipboardBytes) {
    base::Logf("viewer: refusing a {} byte clipboard update", data.size());
    return;
  }
  auto msg = protocol::DecodeClipMsg(
      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (!msg || msg->Text.empty()) return;
  if (cfg.OnClipboard) cfg.OnClipboard(msg->Text);
}

}  // namespace viewer
