// The technician's end of one support session.
//
// A Session dials the signalling service, introduces the technician to the
// machine with the given number, follows that machine's consent decision,
// answers its WebRTC offer and takes over the four data channels it opens. It
// reports progress as a Phase with a detail text for people. It knows nothing
// of windows: everything it tells its owner goes through the Config
// callbacks, each called with no session lock held, on the thread that caused
// it (the session's own thread or a WebRTC thread). A session is used once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/once_signal.h"
#include "viewer/frame.h"

namespace signalling {
class WebSocket;
}
namespace peer {
class Connection;
class DataChannel;
struct Config;
}  // namespace peer
namespace protocol {
struct Signal;
struct InputEvent;
}  // namespace protocol

namespace viewer {

enum Phase {
  PhaseDialling = 0,
  PhaseAwaitingConsent = 1,
  PhaseNegotiating = 2,
  PhaseLive = 3,
  PhaseDeclined = 4,
  PhaseFailed = 5,
  PhaseClosed = 6,
};

// The phase as the log writes it ("dialling", "awaiting consent", ...).
std::string_view String(Phase p);

// User-facing detail texts.
inline constexpr std::string_view TextNoService =
    "Could not reach the support service. Check the internet connection.";
inline constexpr std::string_view TextOfferFailed = "Could not start the screen connection.";
inline constexpr std::string_view TextServiceDropped = "The connection to the support service dropped.";
inline constexpr std::string_view TextPeerFailed = "The screen connection could not be established.";

// How long the signalling handshake may take.
inline constexpr std::chrono::seconds HandshakeTimeout{15};
// How long the peer connection may take to connect after the offer. The
// library stays silently in "new" in some failures (a wrong TURN password,
// relay-only with no reachable relay); this bounds the wait.
inline constexpr std::chrono::seconds ConnectTimeout{30};

// The largest remote screen accepted: a side of at most MaxScreenSide pixels
// and at most MaxScreenPixels in all.
inline constexpr int MaxScreenSide = 16384;
inline constexpr int64_t MaxScreenPixels = int64_t{1} << 28;

// Returned by every sender while the session cannot send.
inline const base::ErrorKind ErrNotLive{"viewer: session is not live"};

// The shortest spacing of two mouse moves that are sent.
inline constexpr std::chrono::milliseconds MoveInterval{8};

struct Stats {
  int64_t Frames = 0;
  int64_t Tiles = 0;
  int64_t Bytes = 0;
  int RemoteW = 0;
  int RemoteH = 0;
  bool Relayed = false;
  bool PathKnown = false;
  // Candidate types of the selected pair ("host", "srflx", "prflx", "relay"),
  // once PathKnown.
  std::string LocalType;
  std::string RemoteType;
};

struct Config {
  std::string ServerURL;
  std::string SessionID;
  std::string Password;  // sent as "pass" when not empty
  std::string Name;
  std::function<void(Phase, const std::string& detail)> OnState;
  std::function<void()> OnFrame;
  std::function<void(const std::string& text)> OnClipboard;

  // Where time comes from (the connection time-out); the system clock when null.
  base::Clock* Clock = nullptr;
  // PEM certificates trusted besides the system's roots (tests against wss://).
  std::string ExtraRootCertsPEM;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  static std::shared_ptr<Session> New(Config cfg);
  ~Session();

  // Starts dialling on a thread of the session's own and returns at once.
  void Start();
  // Ends the session: the peer connection, the signalling connection and the
  // transfers. Safe to call any number of times from any thread.
  void Close();
  // Fires when Close is called.
  const base::OnceSignal& Done() const { return closed; }

  // The remote screen, kept up to date by the "video" channel.
  Frame& FrameBuffer() { return frame; }

  Phase CurrentPhase() const;
  Stats GetStats() const;

  // Sends one event on "input" while live. Mouse moves closer than
  // MoveInterval to the last one are dropped (and reported as sent).
  base::Status SendInput(const protocol::InputEvent& ev);
  // Asks the other side for a frame rate and JPEG quality (0 keeps a value).
  base::Status Tune(int fps, int quality);
  // Offers clipboard text on "clip" while live; empty text sends nothing.
  base::Status SendClipboard(const std::string& text);

  // The data channels once the other side announced them (nullptr before).
  std::shared_ptr<peer::DataChannel> InputChannel() const;
  std::shared_ptr<peer::DataChannel> ClipChannel() const;
  std::shared_ptr<peer::DataChannel> FilesChannel() const;

 private:
  explicit Session(Config cfg);

  void run();
  void readSignals();
  void send(const protocol::Signal& sig);
  void onRemoteCandidate(const protocol::Signal& sig);
  base::Status onOffer(const protocol::Signal& sig);
  // The channel and whether the session is live, read together.
  std::shared_ptr<peer::DataChannel> liveChannel(const std::shared_ptr<peer::DataChannel> Session::*member) const;
  void onChannel(const std::shared_ptr<peer::DataChannel>& ch);
  void onConnectionState(int state);
  void notePath(const std::shared_ptr<peer::Connection>& pc);
  void watchConnectTimeout();
  base::Clock& clock() const;
  void setPhase(Phase p, const std::string& detail);

  // Handlers of the channels' messages, on a WebRTC thread.
  void onVideo(std::span<const uint8_t> data);
  void repaint();
  void onClipboard(std::span<const uint8_t> data);
  void onFilesMessage(std::span<const uint8_t> data, bool binary);
  void onFilesOpen();

  const Config cfg;
  Frame frame;

  mutable std::mutex wsMu;  // guards ws and every write to it
  std::unique_ptr<signalling::WebSocket> ws;

  mutable std::mutex mu;  // guards the fields below
  std::shared_ptr<peer::Connection> pc;
  std::shared_ptr<peer::DataChannel> input, clip, files;
  Phase phase = PhaseDialling;
  std::string agentID;
  std::string ice;
  Stats stats;
  base::MonoTime lastMove{};

  std::once_flag closeOnce;
  base::OnceSignal closed;
  // Fires once the peer connection connected or failed, or the session closed;
  // ends the connection time-out.
  std::shared_ptr<base::OnceSignal> settled = std::make_shared<base::OnceSignal>();
};

}  // namespace viewer
