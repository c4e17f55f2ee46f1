// The technician's end of one support session.
//
// A Session dials the signalling service, introduces the technician to the
// machine with the given number, follows that machine's consent decision,
// answers its WebRTC offer and takes over the four data channels it opens. It
// reports progress as a Phase with a detail text for people. It knows nothing
// of windows: everything it tells its owner goes through the Config
// callbacks, which run on the owner's executor, one at a time, in the order
// things happened, and never once Close has returned. A session is used once.
//
// Threads. The session owns one serial sequence ("viewer") where signals,
// connection states, channel announcements, clipboard updates and the
// connection time-out are handled; a reader thread that dials the signalling
// service and reads it; a writer sequence for everything sent to the service
// (a write to a service that does not read may take WriteTimeout, and holds up
// nothing but the writes after it); a video sequence that takes the screen
// messages in order and hands tiles to a TileDrawer (frame.h), whose threads
// decode the tiles of a frame side by side; and the file client (files.h)
// with its own. libwebrtc's callbacks only copy what they got and post it to
// one of these. Every call of the window returns at once: SendInput, Tune and
// SendClipboard check that the session is live and the message is
// acceptable, then post the send; Start and Close post their work (Close
// waits for the tiles being drawn, a decode at most). Errors that only the
// send itself finds are logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/once_signal.h"
#include "base/sequence.h"
#include "protocol/files.h"
#include "viewer/files.h"
#include "viewer/frame.h"

namespace signalling {
class WebSocket;
}
namespace peer {
class Connection;
class DataChannel;
enum class ConnectionState;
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
inline constexpr std::string_view TextServiceDropped =
    "The connection to the support service dropped.";
inline constexpr std::string_view TextPeerFailed =
    "The screen connection could not be established.";
// The screen connection was up and then failed (the network went away).
inline constexpr std::string_view TextPeerLost = "The connection to the other computer was lost.";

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

// What screen-size messages may cost. Each change of size sets aside and
// clears a new picture, up to a gigabyte for one five-byte message; a sharing
// side that flips between sizes would keep the viewer doing nothing else.
// Changes draw on a budget of pixels: ResizeBurstPixels at most, refilled at
// ResizePixelsPerSecond, each change costing its pixels and at least
// MinResizePixels (so at most 16 changes a second of any size). A change the
// budget cannot pay for waits until it can, tiles meanwhile being dropped; a
// later size takes the place of a waiting one, so the last size sent is the
// one that applies.
inline constexpr int64_t ResizeBurstPixels = MaxScreenPixels;
inline constexpr int64_t ResizePixelsPerSecond = int64_t{1} << 26;
inline constexpr int64_t MinResizePixels = int64_t{1} << 22;

// Returned by every sender while the session cannot send.
inline const base::ErrorKind ErrNotLive{"viewer: session is not live"};

// The shortest spacing of two mouse moves that are sent.
inline constexpr std::chrono::milliseconds MoveInterval{8};

struct Stats {
  int64_t Frames = 0;
  int64_t Tiles = 0;     // tiles drawn, of every kind
  int64_t Palettes = 0;  // of which palette tiles
  int64_t Fills = 0;     // and fills
  int64_t Copies = 0;    // copies applied to the picture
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
  // The frame changed: a new size or a complete picture.
  std::function<void()> OnFrame;
  std::function<void(const std::string& text)> OnClipboard;

  // Creates the local file for a download named name (see DownloadInto).
  // When absent, downloads are refused. Not an event: it runs on the file
  // client's sequence, where the download is written.
  std::function<base::Result<Download>(const std::string& name)> CreateDownload;
  // Where downloads are stored, shown after "saved to ".
  std::string DownloadLabel;
  // Each listing the other side sends.
  std::function<void(const Listing&)> OnListing;
  // The transfer list or a transfer's progress changed.
  std::function<void()> OnTransfers;

  // Where the callbacks above run: the window's UI loop. Null: a sequence of
  // the session's own. It must outlive the session.
  base::Executor* Executor = nullptr;
  // Where time comes from (the connection time-out, the spacing of mouse
  // moves); the system clock when null.
  base::Clock* Clock = nullptr;
  // PEM certificates trusted besides the system's roots (tests against wss://).
  std::string ExtraRootCertsPEM;
  // Announce the stream extensions this viewer draws (lossless tiles and
  // copies) when "input" opens. Off, the other side sends the plain stream;
  // whatever arrives is drawn either way.
  bool AnnounceExtensions = true;
};

class Session {
 public:
  static std::shared_ptr<Session> New(Config cfg);
  // Closes the session and waits for everything it started: its threads, the
  // peer connection's close (which waits for libwebrtc's signalling thread)
  // and the file transfers' ends. It may be destroyed on any thread but
  // libwebrtc's, and not from inside CreateDownload; inside one of its own
  // callbacks, on the owner's executor, is fine.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts dialling on the session's reader thread and returns at once.
  void Start();
  // Ends the session: the peer connection, the signalling connection, the
  // transfers and the drawing of tiles (those queued are dropped). Returns
  // once the tiles being drawn are done (a decode at most); the phase is
  // then Closed (unless the session was declined), which is not reported:
  // no callback of the session starts
  // after Close returns, and none is still running unless Close was called
  // from inside it. Safe to call any number of times from any thread. The
  // transfers' lines take their final state, and partial downloads are
  // removed, just after; destroying the session waits for that.
  void Close();
  // Fires when Close is called.
  const base::OnceSignal& Done() const { return closed; }

  // The remote screen, kept up to date by the "video" channel.
  Frame& FrameBuffer() { return frame; }

  // The six digits both ends derive from the connection's DTLS fingerprints
  // (protocol::CheckCode), for the two people to compare; empty until the
  // answer to the other side's offer is made.
  std::string CheckCode() const;

  Phase CurrentPhase() const;
  Stats GetStats() const;

  // Sends one event on "input" while live. Mouse moves closer than
  // MoveInterval to the last one are dropped (and reported as sent).
  base::Status SendInput(const protocol::InputEvent& ev);
  // Asks the other side for a frame rate and JPEG quality (0 keeps a value).
  base::Status Tune(int fps, int quality);
  // Offers clipboard text on "clip" while live; empty text sends nothing.
  base::Status SendClipboard(const std::string& text);

  // The data channels once the other side announced them (nullptr before);
  // "input" once it is open.
  std::shared_ptr<peer::DataChannel> InputChannel() const;
  std::shared_ptr<peer::DataChannel> ClipChannel() const;
  std::shared_ptr<peer::DataChannel> FilesChannel() const;

  // ---- files: the session's FileClient (files.h), whose rules these follow.

  // Whether the "files" channel has been announced.
  bool Files() const { return files->Files(); }
  // The path last asked for with List.
  std::string Path() const { return files->Path(); }
  // The transfer list, newest first.
  std::vector<Transfer> Transfers() const { return files->Transfers(); }
  base::Status List(const std::string& path) { return files->List(path); }
  base::Status Get(const std::string& remotePath) { return files->Get(remotePath); }
  base::Status Put(const std::string& localPath) { return files->Put(localPath); }
  base::Status PutFolder(const std::string& root) { return files->PutFolder(root); }
  void Note(const std::string& name, const std::string& detail) { files->Note(name, detail); }

 private:
  explicit Session(Config cfg);

  // The reader thread.
  void run();
  // The session's sequence.
  void onSignal(const protocol::Signal& sig);
  void send(const protocol::Signal& sig);
  void onRemoteCandidate(const protocol::Signal& sig);
  base::Status onOffer(const protocol::Signal& sig);
  void onConnectionState(uint64_t gen, peer::ConnectionState state);
  // The other side closed the screen channel: it ended the session.
  void onScreenClosed(uint64_t gen);
  void notePath(const std::shared_ptr<peer::Connection>& conn);
  void onClipboard(const std::vector<uint8_t>& data);
  void onInputOpen(const std::shared_ptr<peer::DataChannel>& ch);
  void settle();
  void teardown();
  // The video sequence.
  void onVideo(std::vector<uint8_t> data);
  void onCopy(const std::vector<uint8_t>& data);
  void onScreenSize(int w, int h);
  void applyScreenSize(int w, int h);
  // Either sequence: reports live once the screen size and "input" are both known.
  void liveWhenReady();
  void applyWaitingSize();
  // Schedules applyWaitingSize for when the budget pays for the waiting size.
  void awaitBudget();
  // The library's thread.
  void attachChannel(peer::Connection& conn, const std::shared_ptr<peer::DataChannel>& ch,
                     uint64_t gen);

  base::Clock& clock() const;
  // Applies the phase rules and reports a change, in one step.
  void setPhase(Phase p, const std::string& detail);
  // Posts a send on a channel to the session's sequence, when live.
  base::Status sendLive(const std::shared_ptr<peer::DataChannel> Session::*member, std::string msg);
  void repaint();

  // Tests of the file handling drive it through a channel of their own.
  friend struct filesTestAccess;
  // The screen fuzzer hands messages to the video sequence directly.
  friend struct videoFuzzAccess;

  const Config cfg;
  Frame frame;
  base::OnceSignal closed;

  mutable std::mutex mu;  // guards the fields below; never held across a call out
  Phase phase = PhaseDialling;
  Stats stats;
  base::MonoTime lastMove{};
  std::shared_ptr<peer::DataChannel> input, clip;
  std::shared_ptr<signalling::WebSocket> ws;  // once dialled
  bool started = false;
  bool closing = false;
  std::string checkCode;

  // The session's sequence only.
  struct connSlot;
  std::shared_ptr<peer::Connection> pc;
  uint64_t connGen = 0;  // raised with each connection; older ones' reports are dropped
  std::string agentID;
  std::string ice;
  std::optional<base::Sequence::TaskID> connectTimeout;
  bool settled = false;      // the connection came up or failed: no time-out any more
  bool connected = false;    // the current connection has been up: a failure loses it
  bool signalsDone = false;  // declined, refused or failed: later signals are ignored
  bool tornDown = false;

  // The video sequence only: the budget of screen-size changes.
  double resizeCredit = static_cast<double>(ResizeBurstPixels);  // in pixels
  base::MonoTime creditAt{};                                     // when it was last topped up
  std::optional<std::pair<int, int>> waitingSize;                // a change the budget owes
  bool budgetTimer = false;                                      // applyWaitingSize is due
  base::MonoTime deferLoggedAt{};  // when a waiting size was last logged

  // Draws the tiles the video sequence hands it; stopped by Close.
  TileDrawer drawer;

  // The owner's callbacks go through notify; the members below it stop
  // before it does.
  base::Notifier notify;
  std::unique_ptr<FileClient> files;
  std::thread reader;
  base::Sequence writer{"viewer-signal-out"};
  base::Sequence video;
  base::Sequence seq;
};

}  // namespace viewer
