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
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/once_signal.h"
#include "protocol/files.h"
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
namespace fileops {
class File;
}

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

// ---- file transfers

enum Direction : int {
  Incoming = 0,  // a download
  Outgoing = 1,  // an upload or a note
};

enum TransferState : int {
  Running = 0,
  Complete = 1,
  Failed = 2,
};

// One line of the transfer list.
struct Transfer {
  uint32_t ID = 0;  // the id on the channel (notes take an upload number)
  Direction Dir = Incoming;
  std::string Name;
  int64_t Size = 0;   // bytes expected; 0 when no size was given
  int64_t Moved = 0;  // bytes sent or received so far
  TransferState State = Running;
  std::string Detail;  // the result, for finished lines
  base::Time At;       // when the line was made
};

// One answer to List.
struct Listing {
  std::string Path;  // the path listed; empty for the roots
  std::vector<protocol::FileEntry> Entries;
  std::vector<std::string> Drives;
};

// The local file a download is written to. The session calls it from one
// thread at a time.
class DownloadSink {
 public:
  virtual ~DownloadSink() = default;
  virtual base::Status Write(std::span<const uint8_t> data) = 0;
  // The download is complete and its size checked: the file takes its final
  // name. Returns where it now lies.
  virtual base::Result<std::string> Commit() = 0;
  // The download failed, was cancelled or the session ended: nothing of it
  // stays behind.
  virtual void Abort() = 0;
};

// What CreateDownload returns: the sink and the local path the file will have.
struct Download {
  std::unique_ptr<DownloadSink> Sink;
  std::string Path;
};

// A download into folder under the file's own last element (numbered when
// the name is taken), written under a temporary name until it is complete;
// the usual CreateDownload, with fileops::DefaultDownloadDir as the folder.
base::Result<Download> DownloadInto(const std::string& folder, const std::string& name);

// The remote path of an entry of the remote folder dir, joined with that
// path's own separator: "/" when dir begins with "/", otherwise a backslash
// (a Windows machine). Trailing separators of dir are dropped first, so the
// root "/" gives "/name" and "C:\" gives "C:\name".
std::string JoinRemote(std::string_view dir, std::string_view name);

// A byte count for people: "%d B" below 1024, else KB, MB, GB or TB by powers
// of 1024 with one decimal below 10 and none from 10 up.
std::string humanBytes(int64_t n);

inline const base::ErrorKind errNoFiles{"viewer: the file channel is not open"};
inline const base::ErrorKind errNoSink{"viewer: no download destination configured"};

// The transfer list keeps the newest maxTransfers lines.
inline constexpr size_t maxTransfers = 12;
// The most files one folder upload takes.
inline constexpr int FolderFileLimit = 2000;
// Uploads send while the channel's buffered amount is at most this (local
// buffering only; see agent::fileBufferHighWater for why it is small).
inline constexpr uint64_t uploadHighWater = 65536;

struct Config {
  std::string ServerURL;
  std::string SessionID;
  std::string Password;  // sent as "pass" when not empty
  std::string Name;
  std::function<void(Phase, const std::string& detail)> OnState;
  std::function<void()> OnFrame;
  std::function<void(const std::string& text)> OnClipboard;

  // Creates the local file for a download named name (see DownloadInto).
  // When absent, downloads are refused.
  std::function<base::Result<Download>(const std::string& name)> CreateDownload;
  // Where downloads are stored, shown after "saved to ".
  std::string DownloadLabel;
  // Each listing the other side sends.
  std::function<void(const Listing&)> OnListing;
  // The transfer list or a transfer's progress changed.
  std::function<void()> OnTransfers;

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

  // ---- files (files.cc). Called on the window's thread; each upload runs on
  // a thread of its own (a folder's files one after another on one).

  // Whether the "files" channel has been announced.
  bool Files() const;
  // The path last asked for with List.
  std::string Path() const;
  // The transfer list, newest first.
  std::vector<Transfer> Transfers() const;
  // Asks for a folder's contents; an empty path asks for the roots.
  base::Status List(const std::string& path);
  // Asks for a remote file; it is saved through CreateDownload.
  base::Status Get(const std::string& remotePath);
  // Starts uploading one local file.
  base::Status Put(const std::string& localPath);
  // Starts uploading the regular files of a local folder, depth-first in
  // name order, at most FolderFileLimit of them.
  base::Status PutFolder(const std::string& root);
  // Adds a failed outgoing line for something that never became a transfer.
  void Note(const std::string& name, const std::string& detail);

 private:
  explicit Session(Config cfg);

  void run();
  void readSignals();
  void send(const protocol::Signal& sig);
  void onRemoteCandidate(const protocol::Signal& sig);
  base::Status onOffer(const protocol::Signal& sig);
  // The channel and whether the session is live, read together.
  std::shared_ptr<peer::DataChannel> liveChannel(
      const std::shared_ptr<peer::DataChannel> Session::*member) const;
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
  void onFilesDrained();

  // Files (files.cc).
  struct transfer;
  struct upload;
  base::Status sendFile(const protocol::FileMsg& m);
  base::Result<upload> prepareUpload(const std::string& localPath, const std::string& rel);
  void pump(upload u);
  bool waitForRoom(peer::DataChannel& ch);
  void beginDownload(const protocol::FileMsg& m);
  void onChunk(std::span<const uint8_t> data);
  void endTransfer(const protocol::FileMsg& m);
  void failTransfer(const protocol::FileMsg& m);
  void closeDownload(uint32_t id);
  void finish(const std::shared_ptr<transfer>& t, TransferState state, const std::string& detail);
  void closeFiles();
  void remember(const std::shared_ptr<transfer>& t);
  void notifyTransfers();
  // Tests of the file handling drive it through a channel of their own.
  friend struct filesTestAccess;

  const Config cfg;
  Frame frame;

  mutable std::mutex wsMu;  // guards ws and every write to it
  std::unique_ptr<signalling::WebSocket> ws;

  mutable std::mutex mu;  // guards the fields below
  std::shared_ptr<peer::Connection> pc;
  std::shared_ptr<peer::DataChannel> input, clip;
  Phase phase = PhaseDialling;
  std::string agentID;
  std::string ice;
  Stats stats;
  base::MonoTime lastMove{};

  // Guards the fields below and Moved, State and Detail of every transfer.
  mutable std::mutex filesMu;
  std::shared_ptr<peer::DataChannel> filesCh;
  std::string curPath;
  std::map<uint32_t, std::shared_ptr<transfer>> downloads;  // in progress
  std::map<uint32_t, std::shared_ptr<transfer>> uploads;    // started, not yet acknowledged
  std::deque<std::shared_ptr<transfer>> order;              // shown, newest first
  uint32_t nextUpload = 0;                                  // the last upload or note number given
  bool filesClosed = false;  // closeFiles ran: no new download starts

  std::mutex roomMu;  // guards roomGeneration
  std::condition_variable roomCv;
  uint64_t roomGeneration = 0;  // bumped when the files channel drains or the session ends

  std::once_flag closeOnce;
  base::OnceSignal closed;
  // Fires once the peer connection connected or failed, or the session closed;
  // ends the connection time-out.
  std::shared_ptr<base::OnceSignal> settled = std::make_shared<base::OnceSignal>();
};

}  // namespace viewer
