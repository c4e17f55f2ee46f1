// The peer interface on libwebrtc (Debian's tg_owt build).
#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <mutex>

#include <api/jsep.h>
#include <api/peer_connection_interface.h>
#include <api/stats/rtc_stats_collector_callback.h>
#include <api/stats/rtcstats_objects.h>
#include <api/task_queue/default_task_queue_factory.h>
#include <api/transport/field_trial_based_config.h>
#include <p2p/base/basic_packet_socket_factory.h>
#include <rtc_base/logging.h>
#include <rtc_base/ssl_adapter.h>
#include <rtc_base/thread.h>

#include "base/log.h"
#include "protocol/signal.h"
#include "rtc/peer.h"

namespace peer {
namespace {

// How long our observers keep the signalling thread, which every connection of
// the process shares: one slow callback there stalls all of them. Wall time
// counts what the thread waited for (locks, I/O) and also time it was not
// scheduled; its own CPU time tells the two apart on a busy machine.
struct busyStats {
  std::atomic<int64_t> longestNs{0}, longestCPUNs{0};
  std::atomic<uint64_t> count{0};
  std::atomic<uint64_t> over1ms{0}, over5ms{0};
  std::mutex mu;  // guards where and whereCPU
  std::string where, whereCPU;
};
busyStats& stats() {
  static busyStats s;
  return s;
}

// CPU time of the calling thread alone, so two readings can be subtracted when both were taken on
// the same thread.
int64_t threadCPUNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Raises longest to ns; true when ns is the new longest.
bool raise(std::atomic<int64_t>& longest, int64_t ns) {
  int64_t seen = longest.load(std::memory_order_relaxed);
  while (ns > seen) {
    // On failure seen receives the current value and the loop compares again: with longest 5 and
    // ns 8, another thread's 9 in between ends the loop with false, while a 7 leads to another
    // try. The weak form may also fail for no reason, which the loop absorbs.
    if (longest.compare_exchange_weak(seen, ns)) return true;
  }
  return false;
}

class busyTimer {
 public:
  explicit busyTimer(const char* name, std::string_view detail = {})
      : name(name),
        detail(detail),
        start(std::chrono::steady_clock::now()),
        startCPU(threadCPUNs()) {}
  ~busyTimer() {
    int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count();
    int64_t cpu = threadCPUNs() - startCPU;
    busyStats& s = stats();
    s.count.fetch_add(1, std::memory_order_relaxed);
    // The two counts overlap: a stay of 6 ms adds to both over1ms and over5ms.
    if (ns > 1'000'000) s.over1ms.fetch_add(1, std::memory_order_relaxed);
    if (ns > 5'000'000) s.over5ms.fetch_add(1, std::memory_order_relaxed);
    auto where = [&] {
      return detail.empty() ? std::string(name) : fmt::format("{} {}", name, detail);
    };
    if (raise(s.longestNs, ns)) {
      std::lock_guard lock(s.mu);
      s.where = where();
    }
    // Wall and CPU records are kept apart, so where and whereCPU can name different stays: one
    // that slept for 8 ms and one that computed for 2 ms.
    if (raise(s.longestCPUNs, cpu)) {
      std::lock_guard lock(s.mu);
      s.whereCPU = where();
    }
  }
  busyTimer(const busyTimer&) = delete;
  busyTimer& operator=(const busyTimer&) = delete;

 private:
  const char* name;
  std::string_view detail;  // outlives the timer
  std::chrono::steady_clock::time_point start;
  int64_t startCPU;
};

// How long a blocking call waits for the signalling thread.
constexpr auto callTimeout = std::chrono::seconds(15);

// Waits for the answer that an observer delivers through its promise. After a time-out the caller
// drops the future, but the library still shares the observer, so a late answer goes into a
// promise that nobody reads.
template <typename T>
base::Result<T> await(std::future<base::Result<T>>& f) {
  if (f.wait_for(callTimeout) != std::future_status::ready) return base::Fail("timed out");
  return f.get();
}

base::Error rtcError(const webrtc::RTCError& err) {
  std::string msg = err.message();
  if (msg.empty()) msg = webrtc::ToString(err.type());
  return base::Error(msg);
}

ChannelState channelState(webrtc::DataChannelInterface::DataState s) {
  switch (s) {
    case webrtc::DataChannelInterface::kConnecting:
      return ChannelState::Connecting;
    case webrtc::DataChannelInterface::kOpen:
      return ChannelState::Open;
    case webrtc::DataChannelInterface::kClosing:
      return ChannelState::Closing;
    case webrtc::DataChannelInterface::kClosed:
      return ChannelState::Closed;
  }
  // Reached for a value outside the enum; a state that cannot be named counts as closed. With no
  // default in the switch, the compiler can point out an enumerator that is not handled.
  return ChannelState::Closed;
}

ConnectionState connectionState(webrtc::PeerConnectionInterface::PeerConnectionState s) {
  using S = webrtc::PeerConnectionInterface::PeerConnectionState;
  switch (s) {
    case S::kNew:
      return ConnectionState::New;
    case S::kConnecting:
      return ConnectionState::Connecting;
    case S::kConnected:
      return ConnectionState::Connected;
    case S::kDisconnected:
      return ConnectionState::Disconnected;
    case S::kFailed:
      return ConnectionState::Failed;
    case S::kClosed:
      return ConnectionState::Closed;
  }
  return ConnectionState::Closed;
}

// Forwards the library's warnings and errors into our log.
class LogSink : public rtc::LogSink {
 public:
  void OnLogMessage(const std::string& message) override {
    std::string_view m = message;
    while (!m.empty() && (m.back() == '\n' || m.back() == '\r'))
      m.remove_suffix(1);
    base::Logf("webrtc: {}", m);
  }
};

// Runs for each factory created, but the setup happens once; a second caller waits in call_once
// until the first is done.
void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);
    rtc::LogMessage::SetLogToStderr(false);
    // The library keeps the sink's address, so the sink has to live as long as the process. It is
    // added at LS_ERROR, so warnings do not reach it.
    static LogSink sink;
    rtc::LogMessage::AddLogToStream(&sink, rtc::LS_ERROR);
    rtc::InitializeSSL();
  });
}

class FactoryImpl;

// Wraps one library channel. The library calls this object through a plain pointer from the
// constructor until Detach, so Detach must come before the destruction ends. Outgoing calls go
// straight to dc; events come back through callback(), which copies the user's function.
class ChannelImpl : public DataChannel, public webrtc::DataChannelObserver {
 public:
  ChannelImpl(rtc::scoped_refptr<webrtc::DataChannelInterface> channel, rtc::Thread* signaling)
      : dc(std::move(channel)), label(dc->label()), signaling(signaling) {
    dc->RegisterObserver(this);
  }
  ~ChannelImpl() override { Detach(); }

  void SetCallbacks(ChannelCallbacks callbacks) {
    std::lock_guard lock(mu);
    cb = std::move(callbacks);
  }

  // Stops every callback. Runs on the signalling thread (or after the
  // connection closed), so no callback is running when it returns.
  void Detach() {
    // Several paths lead here, the connection's Close and the destructor among them, and call_once
    // makes the later ones do nothing. Unregistering comes first, so that no new event starts;
    // then clearing cb frees whatever the callbacks captured.
    std::call_once(detached, [this] {
      dc->UnregisterObserver();
      std::lock_guard lock(mu);
      cb = {};
    });
  }

  // Channels created by the other side can be open already when they are
  // announced; report the opening once either way. Signalling thread only.
  void MaybeReportOpen() {
    // Both OnStateChange and OnDataChannel call this, and openReported lets the first of them that
    // finds the channel open do the report.
    if (openReported || dc->state() != webrtc::DataChannelInterface::kOpen) return;
    openReported = true;
    if (auto f = callback(&ChannelCallbacks::OnOpen)) f();
  }

  const std::string& Label() const override { return label; }
  ChannelState State() const override { return channelState(dc->state()); }
  uint64_t BufferedAmount() const override { return dc->buffered_amount(); }
  void SetBufferedAmountLowThreshold(uint64_t bytes) override { lowThreshold.store(bytes); }

  base::Status SendText(std::string_view text) override {
    return send(rtc::CopyOnWriteBuffer(text.data(), text.size()), false);
  }
  base::Status SendBinary(std::span<const uint8_t> data) override {
    return send(rtc::CopyOnWriteBuffer(data.data(), data.size()), true);
  }
  base::Status SendBinaryAll(std::span<const std::span<const uint8_t>> messages) override {
    // The channel's proxy runs each Send on the signalling thread; called
    // from there, Send runs inline, so the whole batch costs one hand-off.
    auto sendAll = [&]() -> base::Status {
      for (std::span<const uint8_t> m : messages) {
        // Messages sent before the failing one stay sent. An empty list succeeds whatever the
        // channel's state.
        if (auto st = send(rtc::CopyOnWriteBuffer(m.data(), m.size()), true); !st) return st;
      }
      return {};
    };
    if (signaling == nullptr || signaling->IsCurrent()) return sendAll();
    // BlockingCall waits for sendAll to finish, which is why the lambda may capture the caller's
    // messages by reference.
    return signaling->BlockingCall(sendAll);
  }
  void Close() override { dc->Close(); }

  // DataChannelObserver, on the signalling thread.
  void OnStateChange() override {
    busyTimer busy("OnStateChange", label);
    auto s = dc->state();
    if (s == webrtc::DataChannelInterface::kOpen) {
      MaybeReportOpen();
    } else if (s == webrtc::DataChannelInterface::kClosed) {
      if (auto f = callback(&ChannelCallbacks::OnClose)) f();
    }
  }
  void OnMessage(const webrtc::DataBuffer& buffer) override {
    busyTimer busy("OnMessage", label);
    if (auto f = callback(&ChannelCallbacks::OnMessage)) {
      f(std::span<const uint8_t>(buffer.data.cdata(), buffer.data.size()), buffer.binary);
    }
  }
  // Fires once per message handed to the transport; reported only when the
  // amount crosses the low threshold on its way down.
  void OnBufferedAmountChange(uint64_t sent) override {
    busyTimer busy("OnBufferedAmountChange", label);
    uint64_t now = dc->buffered_amount();
    uint64_t low = lowThreshold.load();
    // now + sent is the amount before this message left. With a threshold of 1000, now 900 and
    // sent 300 means a fall from 1200 and is reported; now 700 and sent 200 means 900 before,
    // already below, and is not. With the threshold at 0, the report comes when the queue runs
    // empty.
    if (now > low || now + sent <= low) return;
    if (auto f = callback(&ChannelCallbacks::OnBufferedAmountLow)) f();
  }

 private:
  // Copies the function out under the lock and lets the caller run it without. Holding mu during
  // the call would deadlock a handler that sets new callbacks through Attach, and the copy stays
  // alive if cb is replaced meanwhile.
  template <typename F>
  F callback(F ChannelCallbacks::*member) {
    std::lock_guard lock(mu);
    return cb.*member;
  }

  base::Status send(rtc::CopyOnWriteBuffer data, bool binary) {
    if (dc->state() != webrtc::DataChannelInterface::kOpen) {
      return base::Fail(base::Errorf("channel {} is not open", label));
    }
    if (!dc->Send(webrtc::DataBuffer(std::move(data), binary))) {
      return base::Fail(base::Errorf("channel {}: send buffer full or channel closing", label));
    }
    return {};
  }

  rtc::scoped_refptr<webrtc::DataChannelInterface> dc;
  const std::string label;
  std::mutex mu;  // guards cb
  ChannelCallbacks cb;
  std::once_flag detached;
  bool openReported = false;  // signalling thread only
  std::atomic<uint64_t> lowThreshold{0};
  rtc::Thread* const signaling;  // the factory's, which outlives its channels
};

// UDP sockets with room for a burst. A frame of the screen is hundreds of
// small messages sent at once, each its own packet; the kernel's default
// receive buffer (about 200 KiB, counted with each packet's overhead) drops
// the tail of such a burst, and a lost last packet waits for SCTP's
// retransmission time-out, 400 ms or more. Twice the default (the kernel
// doubles what it is asked for, up to net.core.rmem_max, which is the default
// on a stock system) takes a full-screen frame; a much larger queue costs bulk
// transfers more than it saves: SCTP then learns of congestion late.
class RoomyPacketSocketFactory : public rtc::BasicPacketSocketFactory {
 public:
  static constexpr int ReceiveBufferBytes = 212992;

  using rtc::BasicPacketSocketFactory::BasicPacketSocketFactory;

  rtc::AsyncPacketSocket* CreateUdpSocket(const rtc::SocketAddress& local, uint16_t minPort,
                                          uint16_t maxPort) override {
    rtc::AsyncPacketSocket* sock =
        rtc::BasicPacketSocketFactory::CreateUdpSocket(local, minPort, maxPort);
    // sock is null when no socket could be bound. The result of SetOption is not looked at: with
    // the default buffer the socket still works.
    if (sock != nullptr) sock->SetOption(rtc::Socket::OPT_RCVBUF, ReceiveBufferBytes);
    return sock;
  }
};

class FactoryImpl : public Factory, public std::enable_shared_from_this<FactoryImpl> {
 public:
  ~FactoryImpl() override {
    // The factory goes first, then the threads it runs on.
    pcf = nullptr;
    signalingThread->Stop();
    workerThread->Stop();
    networkThread->Stop();
  }

  // Has to succeed before the factory is used; Create calls it before handing the factory out. The
  // threads start first because the library's factory is built on them.
  base::Status Init(const FactoryOptions& options) {
    // The network thread gets a socket server so that it can wait for sockets and tasks together;
    // the other two threads run tasks alone.
    networkThread = rtc::Thread::CreateWithSocketServer();
    workerThread = rtc::Thread::Create();
    signalingThread = rtc::Thread::Create();
    networkThread->SetName("rtc-network", nullptr);
    workerThread->SetName("rtc-worker", nullptr);
    signalingThread->SetName("rtc-signalling", nullptr);
    if (!networkThread->Start() || !workerThread->Start() || !signalingThread->Start()) {
      return base::Fail("start threads");
    }
    webrtc::PeerConnectionFactoryDependencies deps;
    deps.network_thread = networkThread.get();
    deps.worker_thread = workerThread.get();
    deps.signaling_thread = signalingThread.get();
    deps.task_queue_factory = webrtc::CreateDefaultTaskQueueFactory();
    deps.trials = std::make_unique<webrtc::FieldTrialBasedConfig>();
    deps.socket_factory = networkThread->socketserver();
    deps.packet_socket_factory =
        std::make_unique<RoomyPacketSocketFactory>(networkThread->socketserver());
    // No media engine is among the dependencies, so connections from this factory carry data
    // channels but no audio or video.
    pcf = webrtc::CreateModularPeerConnectionFactory(std::move(deps));
    if (!pcf) return base::Fail("create peer connection factory");
    webrtc::PeerConnectionFactoryInterface::Options opts;
    // The mask lists the adapter types to skip and contains loopback by default; 0 skips none of
    // them.
    if (options.AllowLoopback) opts.network_ignore_mask = 0;
    pcf->SetOptions(opts);
    return {};
  }

  base::Result<std::shared_ptr<Connection>> CreateConnection(
      const protocol::IceSettings& config, ConnectionCallbacks callbacks) override;

  rtc::Thread* Signaling() const { return signalingThread.get(); }
  webrtc::PeerConnectionFactoryInterface* Pcf() const { return pcf.get(); }

 private:
  std::unique_ptr<rtc::Thread> networkThread, workerThread, signalingThread;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> pcf;
};

// Turns the library's callback into a future: the caller takes the future from Done, starts the
// operation with this observer and waits in await. The library calls one of the two methods once,
// which suits a promise's single value.
class CreateSdpObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  std::promise<base::Result<std::string>> Done;
  void OnSuccess(webrtc::SessionDescriptionInterface* desc) override {
    std::unique_ptr<webrtc::SessionDescriptionInterface> owned(desc);
    std::string sdp;
    if (!owned->ToString(&sdp)) {
      Done.set_value(base::Fail("serialise description"));
      return;
    }
    Done.set_value(std::move(sdp));
  }
  void OnFailure(webrtc::RTCError error) override { Done.set_value(base::Fail(rtcError(error))); }
};

class SetLocalObserver : public webrtc::SetLocalDescriptionObserverInterface {
 public:
  // The bool carries nothing and is true on success; it is there because await works on a Result
  // with a value.
  std::promise<base::Result<bool>> Done;
  void OnSetLocalDescriptionComplete(webrtc::RTCError error) override {
    if (error.ok()) {
      Done.set_value(true);
    } else {
      Done.set_value(base::Fail(rtcError(error)));
    }
  }
};

class SetRemoteObserver : public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  std::promise<base::Result<bool>> Done;
  void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override {
    if (error.ok()) {
      Done.set_value(true);
    } else {
      Done.set_value(base::Fail(rtcError(error)));
    }
  }
};

class StatsObserver : public webrtc::RTCStatsCollectorCallback {
 public:
  std::promise<base::Result<CandidateTypes>> Done;
  void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
    Done.set_value(selected(*report));
  }

 private:
  // Follows ids through the report: a transport names its selected pair, the pair names its two
  // candidates, and these hold the types. A transport with a link missing is skipped, the first
  // complete one is the answer, and before a pair is selected the result is an error.
  static base::Result<CandidateTypes> selected(const webrtc::RTCStatsReport& report) {
    for (const auto* transport : report.GetStatsOfType<webrtc::RTCTransportStats>()) {
      if (!transport->selected_candidate_pair_id.is_defined()) continue;
      const auto* pair =
          report.GetAs<webrtc::RTCIceCandidatePairStats>(*transport->selected_candidate_pair_id);
      if (!pair || !pair->local_candidate_id.is_defined() ||
          !pair->remote_candidate_id.is_defined())
        continue;
      const auto* local =
          report.GetAs<webrtc::RTCLocalIceCandidateStats>(*pair->local_candidate_id);
      const auto* remote =
          report.GetAs<webrtc::RTCRemoteIceCandidateStats>(*pair->remote_candidate_id);
      if (!local || !remote || !local->candidate_type.is_defined() ||
          !remote->candidate_type.is_defined())
        continue;
      return CandidateTypes{*local->candidate_type, *remote->candidate_type};
    }
    return base::Fail("no selected candidate pair");
  }
};

// Drives one library connection. Calls that need an answer start an operation and wait for its
// observer; events arrive on the signalling thread and go out through copies of the user's
// callbacks. mu is not held while a user callback runs, so a callback may use the connection's
// non-blocking methods.
class ConnectionImpl : public Connection, public webrtc::PeerConnectionObserver {
 public:
  ConnectionImpl(std::shared_ptr<FactoryImpl> owner, ConnectionCallbacks callbacks)
      : factory(std::move(owner)), cb(std::move(callbacks)) {}

  ~ConnectionImpl() override {
    Close();
    // The proxy releases the connection on the signalling thread.
    pc = nullptr;
  }

  base::Status Init(const protocol::IceSettings& config) {
    webrtc::PeerConnectionInterface::RTCConfiguration rc;
    rc.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
    for (const protocol::IceServer& s : config.Servers) {
      webrtc::PeerConnectionInterface::IceServer server;
      server.urls = s.URLs;
      if (!s.Username.empty()) {
        server.username = s.Username;
        server.password = s.Credential;
      }
      rc.servers.push_back(std::move(server));
    }
    rc.type = config.RelayOnly ? webrtc::PeerConnectionInterface::kRelay
                               : webrtc::PeerConnectionInterface::kAll;
    // UDP and TCP candidates over IPv4 and IPv6.
    rc.tcp_candidate_policy = webrtc::PeerConnectionInterface::kTcpCandidatePolicyEnabled;
    // The library keeps this as a plain observer pointer, so the destructor has to close and
    // release pc before the object goes.
    webrtc::PeerConnectionDependencies deps(this);
    auto created = factory->Pcf()->CreatePeerConnectionOrError(rc, std::move(deps));
    if (!created.ok()) return base::Fail(rtcError(created.error()));
    pc = created.MoveValue();
    return {};
  }

  base::Result<std::shared_ptr<DataChannel>> CreateChannel(const std::string& label,
                                                           ChannelCallbacks callbacks) override {
    webrtc::DataChannelInit init;
    // No limit on retransmissions or lifetime is set, which makes the channel reliable as well as
    // ordered.
    init.ordered = true;
    auto dc = pc->CreateDataChannelOrError(label, &init);
    if (!dc.ok()) return base::Fail(rtcError(dc.error()));
    auto channel = std::make_shared<ChannelImpl>(dc.MoveValue(), factory->Signaling());
    channel->SetCallbacks(std::move(callbacks));
    std::lock_guard lock(mu);
    // Close may have run since the channel was created and have emptied the list already. A
    // channel added now would miss its Detach, so it is detached here and refused.
    if (closed) {
      channel->Detach();
      return base::Fail("connection closed");
    }
    channels.push_back(channel);
    return std::shared_ptr<DataChannel>(channel);
  }

  void Attach(const std::shared_ptr<DataChannel>& channel, ChannelCallbacks callbacks) override {
    if (auto impl = std::dynamic_pointer_cast<ChannelImpl>(channel))
      impl->SetCallbacks(std::move(callbacks));
  }

  base::Result<std::string> CreateOffer() override { return createSdp(true); }
  base::Result<std::string> CreateAnswer() override { return createSdp(false); }

  base::Status SetLocalDescription(std::string_view type, const std::string& sdp) override {
    // Parsing comes first, so that bad input gets its own error on whatever thread, and before
    // anything is started.
    auto desc = parse(type, sdp);
    if (!desc) return base::Fail(desc.error());
    // Waiting on the signalling thread would block the very thread that has to deliver the answer,
    // until the 15 s time-out.
    if (auto st = offSignaling(); !st) return st;
    auto obs = rtc::make_ref_counted<SetLocalObserver>();
    auto f = obs->Done.get_future();
    pc->SetLocalDescription(std::move(*desc), obs);
    if (auto r = await(f); !r) return base::Fail(r.error());
    return {};
  }

  base::Status SetRemoteDescription(std::string_view type, const std::string& sdp) override {
    auto desc = parse(type, sdp);
    if (!desc) return base::Fail(desc.error());
    if (auto st = offSignaling(); !st) return st;
    auto obs = rtc::make_ref_counted<SetRemoteObserver>();
    auto f = obs->Done.get_future();
    pc->SetRemoteDescription(std::move(*desc), obs);
    if (auto r = await(f); !r) return base::Fail(r.error());
    return {};
  }

  base::Status AddCandidate(const protocol::CandidateInit& c) override {
    webrtc::SdpParseError err;
    std::unique_ptr<webrtc::IceCandidateInterface> cand(webrtc::CreateIceCandidate(
        c.SDPMid.value_or(""), c.SDPMLineIndex.value_or(0), c.Candidate, &err));
    if (!cand) return base::Fail(base::Errorf("parse candidate: {}", err.description));
    if (auto st = offSignaling(); !st) return st;
    // The promise is shared with the callback, so it still exists if the answer arrives after
    // await has timed out and this function has returned.
    auto done = std::make_shared<std::promise<base::Result<bool>>>();
    auto f = done->get_future();
    pc->AddIceCandidate(std::move(cand), [done](webrtc::RTCError e) {
      if (e.ok()) {
        done->set_value(true);
      } else {
        done->set_value(base::Fail(rtcError(e)));
      }
    });
    if (auto r = await(f); !r) return base::Fail(r.error());
    return {};
  }

  base::Result<CandidateTypes> SelectedPair() override {
    if (auto st = offSignaling(); !st) return base::Fail(st.error());
    auto obs = rtc::make_ref_counted<StatsObserver>();
    auto f = obs->Done.get_future();
    pc->GetStats(obs.get());
    return await(f);
  }

  void Close() override {
    {
      // The flag is set before the work, so of several callers one goes on and the others return
      // at once, possibly before the closing is complete. A Close from inside the final OnState
      // report ends here too.
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
    }
    // On the signalling thread, so no observer call is running when the
    // observers are gone.
    auto work = [this] {
      std::vector<std::shared_ptr<ChannelImpl>> detaching;
      {
        std::lock_guard lock(mu);
        // The list is emptied under mu, but detaching and pc->Close run without it: an observer
        // method called meanwhile on this thread may need mu itself.
        detaching.swap(channels);
      }
      for (auto& ch : detaching)
        ch->Detach();
      // pc is null when Init failed and the half-made connection is being destroyed.
      if (pc) pc->Close();
    };
    if (factory->Signaling()->IsCurrent()) {
      work();
    } else {
      factory->Signaling()->BlockingCall(work);
    }
    ConnectionCallbacks last;
    bool report;
    {
      std::lock_guard lock(mu);
      // Moving the callbacks out lets the final report run without the lock and frees their
      // captures when last goes out of scope. An observer call after this finds empty functions.
      last = std::move(cb);
      cb = {};
      // OnConnectionChange may have reported Closed already; closedReported, shared under mu,
      // keeps it to one report.
      report = !closedReported;
      closedReported = true;
    }
    if (report && last.OnState) last.OnState(ConnectionState::Closed);
  }

  // PeerConnectionObserver, on the signalling thread.
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}

  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> dc) override {
    busyTimer busy("OnDataChannel");
    auto channel = std::make_shared<ChannelImpl>(std::move(dc), factory->Signaling());
    auto onChannel = callback(&ConnectionCallbacks::OnChannel);
    {
      std::lock_guard lock(mu);
      if (closed) {
        channel->Detach();
        return;
      }
      channels.push_back(channel);
    }
    if (onChannel) onChannel(channel);
    // The order matters: the handler attaches its callbacks first, and an opening reported before
    // that would find OnOpen empty and be lost, since openReported lets it through once.
    channel->MaybeReportOpen();
  }

  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override {
    busyTimer busy("OnIceCandidate");
    auto f = callback(&ConnectionCallbacks::OnCandidate);
    if (!f) return;
    protocol::CandidateInit c;
    if (!candidate->ToString(&c.Candidate)) return;  // cannot be converted: dropped
    c.SDPMid = candidate->sdp_mid();
    c.SDPMLineIndex = static_cast<uint16_t>(candidate->sdp_mline_index());
    const std::string& ufrag = candidate->candidate().username();
    if (!ufrag.empty()) c.UsernameFragment = ufrag;
    f(c);
  }

  void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState s) override {
    busyTimer busy("OnConnectionChange");
    ConnectionState state = connectionState(s);
    std::function<void(ConnectionState)> f;
    {
      std::lock_guard lock(mu);
      // Closed is the last state a user sees; whatever the library reports after it is dropped.
      if (closedReported) return;
      if (state == ConnectionState::Closed) closedReported = true;
      f = cb.OnState;
    }
    if (f) f(state);
  }

 private:
  template <typename F>
  F callback(F ConnectionCallbacks::*member) {
    std::lock_guard lock(mu);
    return cb.*member;
  }

  base::Status offSignaling() const {
    if (factory->Signaling()->IsCurrent())
      return base::Fail("blocking call on the signalling thread");
    return {};
  }

  static base::Result<std::unique_ptr<webrtc::SessionDescriptionInterface>> parse(
      std::string_view type, const std::string& sdp) {
    auto t = webrtc::SdpTypeFromString(std::string(type));
    if (!t) return base::Fail(base::Errorf("unknown description type {}", type));
    webrtc::SdpParseError err;
    auto desc = webrtc::CreateSessionDescription(*t, sdp, &err);
    if (!desc) return base::Fail(base::Errorf("parse description: {}", err.description));
    return desc;
  }

  base::Result<std::string> createSdp(bool offer) {
    if (auto st = offSignaling(); !st) return base::Fail(st.error());
    auto obs = rtc::make_ref_counted<CreateSdpObserver>();
    auto f = obs->Done.get_future();
    webrtc::PeerConnectionInterface::RTCOfferAnswerOptions options;
    if (offer) {
      pc->CreateOffer(obs.get(), options);
    } else {
      pc->CreateAnswer(obs.get(), options);
    }
    return await(f);
  }

  // Declared first and so destroyed last: the threads that this object's pc and channels need live
  // on until those are gone.
  std::shared_ptr<FactoryImpl> factory;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
  std::mutex mu;  // guards cb, channels, closed, closedReported
  ConnectionCallbacks cb;
  std::vector<std::shared_ptr<ChannelImpl>> channels;
  bool closed = false;
  bool closedReported = false;
};

base::Result<std::shared_ptr<Connection>> FactoryImpl::CreateConnection(
    const protocol::IceSettings& config, ConnectionCallbacks callbacks) {
  // shared_from_this needs a factory that a shared_ptr owns, as Create makes it; the connection
  // then keeps the factory and its threads alive.
  auto conn = std::make_shared<ConnectionImpl>(shared_from_this(), std::move(callbacks));
  // On failure conn is destroyed here, and its destructor's Close reports Closed through OnState
  // although the caller gets an error and no connection.
  if (auto st = conn->Init(config); !st) return base::Fail(st.error());
  return std::shared_ptr<Connection>(conn);
}

std::mutex sharedMu;  // guards sharedFactory and sharedOptions
std::shared_ptr<Factory> sharedFactory;
FactoryOptions sharedOptions;

}  // namespace

CallbackBusy CallbackBusyStats() {
  busyStats& s = stats();
  CallbackBusy out;
  out.Longest = std::chrono::nanoseconds(s.longestNs.load());
  out.LongestCPU = std::chrono::nanoseconds(s.longestCPUNs.load());
  out.Count = s.count.load();
  out.Over1ms = s.over1ms.load();
  out.Over5ms = s.over5ms.load();
  std::lock_guard lock(s.mu);
  out.Where = s.where;
  out.WhereCPU = s.whereCPU;
  return out;
}

void ResetCallbackBusyStats() {
  busyStats& s = stats();
  // A stay is recorded when it ends, so one in progress during the reset counts for the new period
  // in full.
  s.longestNs = 0;
  s.longestCPUNs = 0;
  s.count = 0;
  s.over1ms = 0;
  s.over5ms = 0;
  std::lock_guard lock(s.mu);
  s.where.clear();
  s.whereCPU.clear();
}

base::Result<std::shared_ptr<Factory>> Factory::Create(FactoryOptions options) {
  initLibrary();
  auto f = std::make_shared<FactoryImpl>();
  // If Init fails, f is released here and its destructor stops the threads that were started.
  if (auto st = f->Init(options); !st) return base::Fail(base::Wrap(st.error(), "webrtc"));
  return std::shared_ptr<Factory>(f);
}

void Factory::ConfigureShared(FactoryOptions options) {
  std::lock_guard lock(sharedMu);
  // Takes effect if Shared has not made its factory yet; an existing one keeps its options.
  sharedOptions = options;
}

base::Result<std::shared_ptr<Factory>> Factory::Shared() {
  // Held during the creation, so two first callers get the same factory.
  std::lock_guard lock(sharedMu);
  if (!sharedFactory) {
    auto f = Create(sharedOptions);
    // Nothing is stored on failure, so the next call tries again.
    if (!f) return f;
    sharedFactory = *f;
  }
  return sharedFactory;
}

}  // namespace peer
