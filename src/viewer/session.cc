#include "viewer/session.h"

#include <algorithm>

#include "base/log.h"
#include "protocol/check_code.h"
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

// The connection a set of callbacks belongs to. OnChannel must attach the
// channel's callbacks before it returns, on the library's thread, so it
// cannot ask the session's sequence; the slot is filled before the offer is
// applied, which is what makes channels arrive.
struct Session::connSlot {
  std::mutex mu;  // guards conn
  std::weak_ptr<peer::Connection> conn;
};

std::shared_ptr<Session> Session::New(Config cfg) {
  return std::shared_ptr<Session>(new Session(std::move(cfg)));
}

Session::Session(Config c)
    : cfg(std::move(c)),
      drawer(frame,
             [this](uint8_t kind, bool drawn) {
               if (!drawn) return;
               std::lock_guard lock(mu);
               ++stats.Tiles;
               if (kind == protocol::MsgPalette) ++stats.Palettes;
               if (kind == protocol::MsgFill) ++stats.Fills;
             }),
      notify(cfg.Executor, "viewer-notify"),
      files(std::make_unique<FileClient>(FileCallbacks{.CreateDownload = cfg.CreateDownload,
                                                       .DownloadLabel = cfg.DownloadLabel,
                                                       .OnListing = cfg.OnListing,
                                                       .OnTransfers = cfg.OnTransfers},
                                         notify, clock())),
      video("viewer-video", clock()),
      seq("viewer", clock()) {}

Session::~Session() {
  Close();
  // The teardown Close posted runs first: once the peer connection is closed
  // no callback of the library refers to this session any more.
  seq.Shutdown();
  video.Shutdown();
  writer.Shutdown();
  if (reader.joinable()) reader.join();
  files.reset();
}

base::Clock& Session::clock() const {
  return cfg.Clock ? *cfg.Clock : base::SystemClock();
}

void Session::Start() {
  {
    std::lock_guard lock(mu);
    if (started || closing) return;
    started = true;
  }
  reader = std::thread([this] { run(); });
}

Phase Session::CurrentPhase() const {
  std::lock_guard lock(mu);
  return phase;
}

std::string Session::CheckCode() const {
  std::lock_guard lock(mu);
  return checkCode;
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
  return files->Channel();
}

void Session::setPhase(Phase p, const std::string& detail) {
  {
    std::lock_guard lock(mu);
    if (phase == PhaseDeclined || phase == PhaseClosed) return;
    if (phase == PhaseFailed && p != PhaseClosed) return;
    if (p == phase) return;
    phase = p;
    // Posted under the lock: reports leave in the order the changes were made.
    if (cfg.OnState) notify.Post([f = cfg.OnState, p, detail] { f(p, detail); });
  }
  base::Logf("viewer: {} {}", String(p), detail);
}

void Session::repaint() {
  if (cfg.OnFrame) notify.Post([f = cfg.OnFrame] { f(); });
}

void Session::Close() {
  // First, so that nothing reaches the owner from here on, whoever calls.
  notify.Close();
  closed.Fire();
  std::shared_ptr<signalling::WebSocket> conn;
  {
    std::lock_guard lock(mu);
    if (closing) return;
    closing = true;
    conn = ws;
  }
  setPhase(PhaseClosed, "");
  // Ends a read or a write in progress at once; a dial is ended by `closed`.
  if (conn) conn->Close();
  // Queued tiles are dropped undecoded, and the frame stays as it is.
  drawer.Stop();
  files->Close();
  seq.Post([this] { teardown(); });
}

void Session::teardown() {
  if (tornDown) return;
  tornDown = true;
  settle();
  if (auto conn = std::move(pc)) conn->Close();
}

// ---- the signalling service

void Session::run() {
  signalling::DialOptions opts;
  opts.HandshakeTimeout = HandshakeTimeout;
  opts.ExtraRootCertsPEM = cfg.ExtraRootCertsPEM;
  opts.Cancel = &closed;
  auto dialled = signalling::WebSocket::Dial(cfg.ServerURL, opts);
  if (!dialled) {
    base::Logf("viewer: {}", dialled.error());
    seq.Post([this] { setPhase(PhaseFailed, std::string(TextNoService)); });
    return;
  }
  std::shared_ptr<signalling::WebSocket> conn = std::move(*dialled);
  {
    std::lock_guard lock(mu);
    // Close may have come while dialling; it found no connection to end.
    if (closing) return;
    ws = conn;
  }
  send({.Type = std::string(protocol::SigConnect),
        .ID = cfg.SessionID,
        .Pass = cfg.Password,
        .Name = cfg.Name});
  // Only this thread reads; Close ends a read in progress.
  while (true) {
    auto msg = conn->Read();
    if (!msg) break;
    auto sig = protocol::DecodeSignal(*msg);
    if (!sig) break;
    seq.Post([this, s = std::move(*sig)] { onSignal(s); });
  }
  seq.Post([this] {
    if (closed.Fired() || signalsDone) return;
    // Once connected, the channels no longer need the service.
    if (connected) {
      base::Logf("viewer: the support service dropped; the session goes on without it");
      return;
    }
    setPhase(PhaseFailed, std::string(TextServiceDropped));
  });
}

void Session::send(const protocol::Signal& sig) {
  writer.Post([this, text = protocol::EncodeSignal(sig)] {
    std::shared_ptr<signalling::WebSocket> conn;
    {
      std::lock_guard lock(mu);
      if (closing) return;
      conn = ws;
    }
    if (!conn) return;
    if (auto st = conn->WriteText(text); !st) base::Logf("viewer: signal write: {}", st.error());
  });
}

void Session::onSignal(const protocol::Signal& sig) {
  // After a decline, an error or a failed offer the service has nothing more
  // to say to this session.
  if (signalsDone || tornDown) return;
  const std::string& type = sig.Type;
  if (type == protocol::SigOK) {
    ice = sig.ICE;
  } else if (type == protocol::SigAwaiting) {
    setPhase(PhaseAwaitingConsent, "");
  } else if (type == protocol::SigDeclined) {
    signalsDone = true;
    setPhase(PhaseDeclined, "");
  } else if (type == protocol::SigError) {
    signalsDone = true;
    setPhase(PhaseFailed, sig.Msg);
  } else if (type == protocol::SigOffer) {
    if (auto st = onOffer(sig); !st) {
      base::Logf("viewer: offer: {}", st.error());
      signalsDone = true;
      setPhase(PhaseFailed, std::string(TextOfferFailed));
    }
  } else if (type == protocol::SigICE) {
    onRemoteCandidate(sig);
  }
}

void Session::onRemoteCandidate(const protocol::Signal& sig) {
  // Candidates that come before the offer have no connection to go to.
  if (!pc || sig.Candidate.empty()) return;
  auto cand = protocol::DecodeCandidate(sig.Candidate);
  if (!cand) return;
  (void)pc->AddCandidate(*cand);
}

// ---- the peer connection

base::Status Session::onOffer(const protocol::Signal& sig) {
  setPhase(PhaseNegotiating, "");
  auto factory = peer::Factory::Shared();
  if (!factory) return base::Fail(base::Wrap(factory.error(), "new peer connection"));

  // The callbacks run on the library's thread: they copy and post. They may
  // hold `this`: every connection is closed on this sequence before the
  // session goes, and no callback runs after a connection's Close.
  const uint64_t gen = ++connGen;
  connected = false;
  auto slot = std::make_shared<connSlot>();
  peer::ConnectionCallbacks callbacks{
      .OnCandidate =
          [this](const protocol::CandidateInit& c) {
            seq.Post([this, c] {
              send({.Type = std::string(protocol::SigICE),
                    .To = agentID,
                    .Candidate = protocol::EncodeCandidate(c)});
            });
          },
      .OnState =
          [this, gen](peer::ConnectionState s) {
            seq.Post([this, gen, s] { onConnectionState(gen, s); });
          },
      .OnChannel =
          [this, slot, gen](std::shared_ptr<peer::DataChannel> ch) {
            std::shared_ptr<peer::Connection> conn;
            {
              std::lock_guard lock(slot->mu);
              conn = slot->conn.lock();
            }
            if (conn) attachChannel(*conn, ch, gen);
          },
  };
  auto created =
      (*factory)->CreateConnection(protocol::DecodeIceSettings(ice), std::move(callbacks));
  if (!created) return base::Fail(base::Wrap(created.error(), "new peer connection"));
  std::shared_ptr<peer::Connection> conn = *created;
  {
    std::lock_guard lock(slot->mu);
    slot->conn = conn;
  }
  std::shared_ptr<peer::Connection> previous = std::exchange(pc, conn);
  agentID = sig.From;
  if (previous) previous->Close();

  if (auto st = conn->SetRemoteDescription("offer", sig.SDP); !st) {
    return base::Fail(base::Wrap(st.error(), "set remote description"));
  }
  auto answer = conn->CreateAnswer();
  if (!answer) return base::Fail(base::Wrap(answer.error(), "create answer"));
  if (auto st = conn->SetLocalDescription("answer", *answer); !st) {
    return base::Fail(base::Wrap(st.error(), "set local description"));
  }
  {
    std::lock_guard lock(mu);
    checkCode = protocol::CheckCode(*answer, sig.SDP);
  }
  send({.Type = std::string(protocol::SigAnswer), .To = sig.From, .SDP = *answer});
  // The library stays in "new" for ever in some failures; this bounds the wait.
  if (!settled && !connectTimeout) {
    connectTimeout = seq.PostDelayed(ConnectTimeout, [this] {
      connectTimeout.reset();
      settled = true;
      setPhase(PhaseFailed, std::string(TextPeerFailed));
    });
  }
  return {};
}

void Session::onScreenClosed(uint64_t gen) {
  if (gen != connGen || tornDown || closed.Fired()) return;
  base::Logf("viewer: the other side closed the screen channel");
  settle();
  signalsDone = true;
  setPhase(PhaseClosed, "");
  teardown();
}

void Session::settle() {
  settled = true;
  if (connectTimeout) seq.Cancel(*connectTimeout);
  connectTimeout.reset();
}

void Session::onConnectionState(uint64_t gen, peer::ConnectionState state) {
  // A replaced connection's reports, its close included, are old news.
  if (gen != connGen) return;
  switch (state) {
    case peer::ConnectionState::Connected:
      settle();
      connected = true;
      if (pc) notePath(pc);
      break;
    case peer::ConnectionState::Failed:
      settle();
      setPhase(PhaseFailed, std::string(connected ? TextPeerLost : TextPeerFailed));
      break;
    case peer::ConnectionState::Closed:
      setPhase(PhaseClosed, "");
      break;
    default:
      break;
  }
}

void Session::notePath(const std::shared_ptr<peer::Connection>& conn) {
  // Waits for the library's thread, which is free: this is not it.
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

// On the library's thread.
void Session::attachChannel(peer::Connection& conn, const std::shared_ptr<peer::DataChannel>& ch,
                            uint64_t gen) {
  const std::string& label = ch->Label();
  auto copy = [](std::span<const uint8_t> data) {
    return std::vector<uint8_t>(data.begin(), data.end());
  };
  if (label == "video") {
    // The other side closes the screen channel only when it ends the
    // session; its connection may otherwise take many seconds to fail.
    conn.Attach(ch, {.OnMessage =
                         [this, copy](std::span<const uint8_t> data, bool) {
                           video.Post([this, d = copy(data)]() mutable { onVideo(std::move(d)); });
                         },
                     .OnClose = [this, gen] { seq.Post([this, gen] { onScreenClosed(gen); }); }});
  } else if (label == "input") {
    // The announcement is queued before the channel is published, so it goes
    // out ahead of anything the window sends. Weak: the channel keeps its
    // callbacks.
    conn.Attach(ch, {.OnOpen = [this, weak = std::weak_ptr(ch)] {
                  std::shared_ptr<peer::DataChannel> opened = weak.lock();
                  if (!opened) return;
                  if (cfg.AnnounceExtensions) seq.Post([this, opened] { onInputOpen(opened); });
                  {
                    std::lock_guard lock(mu);
                    input = opened;
                  }
                  seq.Post([this] { liveWhenReady(); });
                }});
  } else if (label == "files") {
    files->SetChannel(ch);
    conn.Attach(ch, {.OnOpen = [this] { files->OnOpen(); },
                     .OnMessage = [this](std::span<const uint8_t> data,
                                         bool binary) { files->OnMessage(data, binary); },
                     .OnBufferedAmountLow = [this] { files->OnBufferedAmountLow(); }});
  } else if (label == "clip") {
    {
      std::lock_guard lock(mu);
      clip = ch;
    }
    conn.Attach(ch, {.OnMessage = [this, copy](std::span<const uint8_t> data, bool) {
                  seq.Post([this, d = copy(data)] { onClipboard(d); });
                }});
  }
}

void Session::onInputOpen(const std::shared_ptr<peer::DataChannel>& ch) {
  {
    std::lock_guard lock(mu);
    if (closing) return;
  }
  const std::string msg = protocol::EncodeInputEvent(
      {.Type = std::string(protocol::InputCaps),
       .Caps = {std::string(protocol::ExtLossless), std::string(protocol::ExtCopy)}});
  if (auto st = ch->SendText(msg); !st) base::Logf("viewer: send on input: {}", st.error());
}

// ---- the screen, on the video sequence

void Session::onVideo(std::vector<uint8_t> data) {
  if (data.empty()) return;
  {
    std::lock_guard lock(mu);
    // Messages still queued at the close are dropped, not decoded: the
    // session's end waits for this sequence.
    if (closing) return;
    stats.Bytes += static_cast<int64_t>(data.size());
  }
  // Tiles go to the drawer; a size or the end of a frame waits until every
  // tile before it is drawn, so tiles land in the picture they were sent
  // for and a frame is shown whole.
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
      if (!drawer.Wait()) return;
      onScreenSize(init->Width, init->Height);
      break;
    }
    case protocol::MsgTile:
    case protocol::MsgPalette:
    case protocol::MsgFill: {
      // Tiles of a size still waiting for the budget would be blanked by it.
      if (waitingSize) return;
      drawer.Post(std::move(data));
      break;
    }
    case protocol::MsgCopy:
      onCopy(data);
      break;
    case protocol::MsgStat: {
      if (!drawer.Wait()) return;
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

void Session::onCopy(const std::vector<uint8_t>& data) {
  auto copy = protocol::DecodeCopy(data);
  if (!copy) return;
  // No picture yet, or one a waiting size is about to blank: nothing to move.
  if (waitingSize || frame.Size().first <= 0) return;
  // A copy moves what the tiles before it drew.
  if (!drawer.Wait()) return;
  frame.Copy(copy->SrcX, copy->SrcY, copy->W, copy->H, copy->DstX, copy->DstY);
  std::lock_guard lock(mu);
  ++stats.Copies;
}

void Session::onScreenSize(int w, int h) {
  // No picture has no size: the frame keeps its own.
  if (w <= 0 || h <= 0) {
    applyScreenSize(w, h);
    return;
  }
  // The picture's own size costs nothing, and is now the last size sent.
  auto [curW, curH] = frame.Size();
  if (w == curW && h == curH) {
    waitingSize.reset();
    applyScreenSize(w, h);
    return;
  }
  waitingSize = {w, h};
  applyWaitingSize();
}

// What a change to a w x h picture draws from the budget.
static double resizeCost(int w, int h) {
  return static_cast<double>(std::max(int64_t{w} * h, MinResizePixels));
}

void Session::applyWaitingSize() {
  if (!waitingSize) return;
  const base::MonoTime now = clock().Mono();
  if (creditAt != base::MonoTime{}) {
    const double seconds = std::chrono::duration<double>(now - creditAt).count();
    resizeCredit = std::min(static_cast<double>(ResizeBurstPixels),
                            resizeCredit + seconds * static_cast<double>(ResizePixelsPerSecond));
  }
  creditAt = now;
  auto [w, h] = *waitingSize;
  const double cost = resizeCost(w, h);
  if (resizeCredit < cost) {
    awaitBudget();
    return;
  }
  resizeCredit -= cost;
  waitingSize.reset();
  applyScreenSize(w, h);
}

void Session::awaitBudget() {
  if (budgetTimer) return;
  budgetTimer = true;
  auto [w, h] = *waitingSize;
  const double cost = resizeCost(w, h);
  const auto wait = std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(
                        (cost - resizeCredit) / static_cast<double>(ResizePixelsPerSecond))) +
                    std::chrono::milliseconds(1);
  // Once in a while: a sharing side that keeps at it would fill the log.
  const base::MonoTime now = clock().Mono();
  if (deferLoggedAt == base::MonoTime{} || now - deferLoggedAt >= std::chrono::seconds(10)) {
    deferLoggedAt = now;
    base::Logf("viewer: the screen size changes too often; {}x{} waits {}", w, h,
               base::FormatDuration(wait));
  }
  video.PostDelayed(wait, [this] {
    budgetTimer = false;
    {
      std::lock_guard lock(mu);
      if (closing) return;
    }
    applyWaitingSize();
  });
}

void Session::applyScreenSize(int w, int h) {
  frame.Resize(w, h);
  {
    std::lock_guard lock(mu);
    stats.RemoteW = w;
    stats.RemoteH = h;
  }
  liveWhenReady();
  repaint();
}

// Live needs both the first picture's size and the input channel: the screen
// can arrive before this side has seen "input" open, and a key pressed on
// "live" must not be refused.
void Session::liveWhenReady() {
  {
    std::lock_guard lock(mu);
    if (stats.RemoteW == 0 || !input) return;
  }
  setPhase(PhaseLive, "");
}

// ---- what the window sends

base::Status Session::sendLive(const std::shared_ptr<peer::DataChannel> Session::*member,
                               std::string msg) {
  std::shared_ptr<peer::DataChannel> ch;
  {
    std::lock_guard lock(mu);
    if (phase == PhaseLive) ch = this->*member;
  }
  if (!ch) return base::Fail(base::Error(ErrNotLive));
  // A send waits for the library's thread; the window does not.
  seq.Post([ch, msg = std::move(msg)] {
    if (auto st = ch->SendText(msg); !st)
      base::Logf("viewer: send on {}: {}", ch->Label(), st.error());
  });
  return {};
}

base::Status Session::SendInput(const protocol::InputEvent& ev) {
  if (ev.Type == protocol::InputMouse && ev.Action == protocol::ActMove) {
    std::lock_guard lock(mu);
    // The time check comes first: a move refused for not being live still
    // counts as the last move.
    base::MonoTime now = clock().Mono();
    if (lastMove != base::MonoTime{} && now - lastMove < MoveInterval) return {};
    lastMove = now;
  }
  return sendLive(&Session::input, protocol::EncodeInputEvent(ev));
}

base::Status Session::Tune(int fps, int quality) {
  std::string msg = protocol::EncodeInputEvent(
      {.Type = std::string(protocol::InputTune), .FPS = fps, .Quality = quality});
  auto st = sendLive(&Session::input, std::move(msg));
  if (st) base::Logf("viewer: tune fps={} quality={}", fps, quality);
  return st;
}

base::Status Session::SendClipboard(const std::string& text) {
  if (text.empty()) return {};
  if (text.size() > protocol::MaxClipboardBytes) {
    return base::Fail(base::Errorf("clipboard is too large to share ({} bytes, limit {})",
                                   text.size(), protocol::MaxClipboardBytes));
  }
  if (CurrentPhase() != PhaseLive || !ClipChannel()) return base::Fail(base::Error(ErrNotLive));
  // The channel's largest message is the same 256 KiB, and one over it closes
  // the channel for the rest of the session: the encoded message must fit too.
  std::string msg = protocol::EncodeClipMsg({text});
  if (msg.size() > protocol::MaxClipboardBytes) {
    return base::Fail(base::Errorf("clipboard is too large to share ({} bytes, limit {})",
                                   msg.size(), protocol::MaxClipboardBytes));
  }
  return sendLive(&Session::clip, std::move(msg));
}

void Session::onClipboard(const std::vector<uint8_t>& data) {
  if (data.size() > protocol::MaxClipboardBytes) {
    base::Logf("viewer: refusing a {} byte clipboard update", data.size());
    return;
  }
  auto msg = protocol::DecodeClipMsg(
      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (!msg || msg->Text.empty()) return;
  if (cfg.OnClipboard) notify.Post([f = cfg.OnClipboard, text = std::move(msg->Text)] { f(text); });
}

}  // namespace viewer
