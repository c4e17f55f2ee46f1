// The sharing side's agent: keeps this machine registered with the signalling
// service under its session number, reconnects when the connection drops,
// asks the local user before any technician gets in, holds the current peer
// session and publishes a State snapshot for the main window.
//
// Threads: Run blocks on a thread of the caller's (the program gives it one
// of its own) and reads the signalling connection there. Everything the
// agent decides (signals, consent, its time-out, the current session, phase
// changes) runs on one serial sequence of its own, in the order it happened.
// Signalling writes go through a writer sequence of each connection, so a
// slow write or ping delays neither that sequence nor libwebrtc's thread.
// State, Approve, Decline, Disconnect, Stop and SendClipboard may be called
// from any thread, the UI's included: they return at once, and their
// results show up as state changes. Every callback of Config and OnState
// runs on Config::Executor, one at a time, in the order the events happened,
// and none runs once Stop has returned.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/once_signal.h"
#include "base/sequence.h"

namespace audit {
class Log;
struct Event;
}  // namespace audit

namespace protocol {
struct Signal;
}

namespace signalling {
class WebSocket;
}

namespace agent {

class signalWriter;

enum Phase : int {
  PhaseConnecting = 0,
  PhaseReady = 1,
  PhaseConsent = 2,
  PhaseLive = 3,
  PhaseError = 4,
};

// The detail text set with each phase.
inline constexpr std::string_view DetailConnecting = "Contacting the support server";
inline constexpr std::string_view DetailReady = "Waiting for your technician";
inline constexpr std::string_view DetailConsent = "Waiting for you to allow this connection";
inline constexpr std::string_view DetailLive = "Your technician is connected";
inline constexpr std::string_view DetailError = "Reconnecting\u2026";
// The details of a refused registration (PhaseError with State::Refused).
inline constexpr std::string_view DetailNumberTaken =
    "Another computer is using this computer's number. Ask your support desk for help.";
inline constexpr std::string_view DetailInsecureServer =
    "The support server's address is not secure, so this computer will not connect to it.";
// Followed by the service's own words.
inline constexpr std::string_view DetailRefusedPrefix =
    "The support server did not accept this computer. It said: ";

// At most this many code points of a technician's name are kept.
inline constexpr size_t MaxViewerNameChars = 64;

// A snapshot of the agent, copied out to readers.
struct State {
  agent::Phase Phase = PhaseConnecting;
  std::string SessionID;
  std::string Password;  // empty when there is none
  std::string Detail;
  std::string ViewerID;        // signalling address of the technician being dealt with
  std::string ViewerName;      // that technician's name
  base::Time Since;            // when the phase last changed
  base::Time ConsentDeadline;  // when a pending consent request lapses; zero when none
  // Names the consent request on screen: Approve and Decline take it back,
  // so an answer reaches only the request the user saw. 0 when none.
  uint64_t RequestID = 0;
  // Six digits derived from both ends' DTLS fingerprints while live, for
  // the two people to compare by phone; empty otherwise.
  std::string CheckCode;
  // The service refused this machine's registration (its number is bound to
  // another computer's key, or the password may not travel). Detail then
  // says why in the user's words.
  bool Refused = false;

  // Whole seconds until ConsentDeadline (rounded to nearest, half up) while
  // the phase is PhaseConsent, else 0; never negative.
  int ConsentSecondsLeft() const;
  int ConsentSecondsLeft(base::Time now) const;
  // ViewerName, or "Your technician" when it is empty.
  std::string ViewerLabel() const;
};

// SendClipboard while no session with a clipboard channel exists.
inline const base::ErrorKind ErrNoTechnician{"no technician is connected"};

// The agent's handle on one peer session; the WebRTC work lives behind it.
class PeerSession {
 public:
  virtual ~PeerSession() = default;
  // Queues one encoded "clip" message for the technician and returns at
  // once; ErrNoTechnician when the session has no clipboard channel.
  virtual base::Status SendClip(std::string_view /*msg*/) {
    return base::Fail(base::Error(ErrNoTechnician));
  }
  // cand: the generic JSON object of an incoming "ice".
  virtual base::Status AddCandidate(const std::string& cand) = 0;
  virtual base::Status SetRemoteAnswer(const std::string& sdp) = 0;
  // Ends the session; safe to call any number of times from any thread.
  // Once it returns, the session reports nothing more to the agent beyond
  // its own end.
  virtual void Close() = 0;
};

// A built session and the SDP of its offer.
struct PeerOffer {
  std::shared_ptr<PeerSession> Session;
  std::string SDP;
};

// Builds a session for the technician at viewerID with the stored ICE
// settings (raw JSON, maybe empty), up to and including its local offer. The
// agent makes it current and sends the offer.
using PeerBuilder =
    std::function<base::Result<PeerOffer>(const std::string& viewerID, const std::string& ice)>;

// What the technician did with files or the clipboard, for the activity list.
enum FileActivityKind : int {
  FileTaken = 0,          // a download started
  FileArrived = 1,        // an upload was stored
  FolderBrowsed = 2,      // a folder or the list of roots was listed
  ClipboardReplaced = 3,  // the technician's text was put on the local clipboard
  ClipboardShared = 4,    // the local user shared clipboard text
};

struct FileActivity {
  FileActivityKind Kind = FileTaken;
  std::string Name;
  std::string Path;
  int64_t Bytes = 0;
  base::Time At;
};

struct Config {
  std::string ServerURL;  // default "ws://127.0.0.1:8443/ws"
  std::string SessionID;  // default nine random digits
  std::string Password;   // default six random digits unless RequireConsent
  // Sent in "register" as "key" (base64url of 32 random bytes) so that only
  // this machine can take its number back; empty: none is sent.
  std::string RegistrationKey;
  int FPS = 0;       // default 15
  int Quality = 0;   // default 70
  int TileSize = 0;  // default 64
  bool ShowCursor = false;
  bool RequireConsent = false;
  base::Duration ConsentTimeout{0};  // default 60 s
  std::string AuditPath;             // empty: no audit log
  // The callbacks below run on Executor.
  std::function<void(const std::string& path)> OnFileReceived;
  // Every completed file action of the technician (and a download's start).
  std::function<void(const FileActivity&)> OnFileActivity;
  std::function<void(const std::string& text, const std::string& from)> OnClipboardOffered;
  // Where the callbacks and OnState run (the UI loop for a window): one at a
  // time, in the order their events happened. Null: a sequence of the
  // agent's own.
  base::Executor* Executor = nullptr;

  // Where time comes from; nullptr means the system clock. Tests drive one.
  base::Clock* Clock = nullptr;
  // Builds peer sessions. Without one, starting a session fails.
  PeerBuilder BuildPeer;
};

class Agent {
 public:
  // Applies the defaults, opens the audit log when AuditPath is set (running
  // without one when it cannot be opened) and starts in PhaseConnecting.
  static std::unique_ptr<Agent> New(agent::Config cfg);

  // Stops the agent and waits for everything it started: its sequence, the
  // peer session's end and the writers. Run must have returned.
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Stores fn (replacing an earlier one; nullptr clears it) and queues a
  // call of it with the current state. fn then gets every new state, on
  // Config::Executor, in order.
  void OnState(std::function<void(const agent::State&)> fn);
  agent::State State() const;
  // The configuration after defaults.
  const agent::Config& Config() const { return cfg; }

  // Registers, serves and reconnects with back-off until Stop. When it
  // returns, the session has been closed.
  void Run();
  // Ends the agent: Run returns soon after. Returns at once; no callback
  // starts once it has returned (one running on another thread is waited
  // for; one on the calling thread goes on). Safe from any thread, from
  // inside a callback and any number of times.
  void Stop();
  // Ends the current peer session, if any, and returns to PhaseReady.
  // Returns at once.
  void Disconnect();

  // The local user's answer to the consent request named requestID
  // (State::RequestID of the card the user answered). Return at once; the
  // session is built on the agent's sequence. An answer to a request that is
  // no longer pending (replaced, lapsed, answered) does nothing.
  void Approve(uint64_t requestID);
  void Decline(uint64_t requestID);

  // Shares clipboard text with the connected technician. Checked at once:
  // empty text sends nothing; text (or its message) over
  // protocol::MaxClipboardBytes and a missing session are errors. The send
  // itself is queued, never waited for; a failure of it is logged.
  base::Status SendClipboard(const std::string& text);

 private:
  struct pendingRequest {
    std::string Viewer;
    std::string Name;
    uint64_t Generation = 0;
  };

  explicit Agent(agent::Config cfg);

  void setPhase(Phase p, std::string_view detail);
  // Publishes the current state. Under mu.
  void publishLocked();
  // What the signalling connection says (connecting, ready, down): shown at
  // once unless a session is live, whose phase it must not replace; shown
  // when the session ends (showLink). A refusal stays shown until an "ok"
  // clears it. On the sequence.
  void setLink(Phase p, std::string_view detail);
  void showLink();
  // The service refused the registration (or the agent refused to send the
  // password): shown with detail, and kept through the retries.
  void refuse(std::string_view detail);
  bool live();
  void setViewer(const std::string& id, const std::string& name);
  // Queues s on the current connection's writer; dropped when there is none.
  void sendSignal(const protocol::Signal& s);
  void writeAudit(audit::Event e);
  // Runs fn on the owner's executor, in order with every other callback.
  void notify(std::function<void()> fn);

  base::Error serveOnce();
  void dispatch(const protocol::Signal& s);
  base::Status startPeer(const std::string& viewerID, const std::string& viewerName,
                         const std::string& ice);
  // Closes and forgets the current session, if any. On the sequence.
  void closePeer();
  std::shared_ptr<PeerSession> currentPeer();

  friend class peerSession;
  friend class fileService;

  void handlePeer(const protocol::Signal& s);
  // Applies an "answer" or "ice" when it comes from the current session's
  // technician.
  void handleSessionSignal(const protocol::Signal& s);
  void requestConsent(const std::string& viewerID, const std::string& name);
  void lapse(uint64_t generation);
  bool answers(uint64_t requestID, std::string_view what);
  void approve(uint64_t requestID);
  void decline(uint64_t requestID);
  // Declined is sent, audited and logged; the phase is left alone.
  void answerDeclined(const std::string& viewer, const std::string& name, std::string_view kind,
                      std::string_view detail);
  void finishDecline(const pendingRequest& p, std::string_view kind, std::string_view detail);
  std::optional<pendingRequest> takePending();
  std::optional<pendingRequest> takePendingIf(uint64_t generation);

  const agent::Config cfg;
  base::Clock& clock;
  std::unique_ptr<audit::Log> audit;  // set once; null when there is none
  base::Notifier notifier;            // every callback to the owner

  // Guards state and onState. Callbacks are queued under it, so they queue
  // in the order of the changes; none runs under it.
  mutable std::mutex mu;
  agent::State state;
  std::function<void(const agent::State&)> onState;

  std::mutex writerMu;  // guards writer (the pointer only, never held across a write)
  std::shared_ptr<signalWriter> writer;

  std::mutex peerMu;  // guards peer and peerViewer; read by SendClipboard, changed on the sequence
  std::shared_ptr<PeerSession> peer;
  std::string peerViewer;  // the signalling address of peer's technician

  // Only the sequence's closures touch these.
  std::string ice;  // the last non-empty ICE settings, raw JSON
  std::optional<pendingRequest> pending;
  std::optional<base::Sequence::TaskID> consentTimer;
  uint64_t consentGeneration = 0;  // the last request's id (State::RequestID)
  Phase linkPhase = PhaseConnecting;
  std::string linkDetail{DetailConnecting};
  bool refused = false;         // cleared by an "ok"
  bool registered = false;      // the current connection has had its "ok"
  bool strangerLogged = false;  // a foreign "answer"/"ice" was logged for this session

  base::OnceSignal stop;  // fired by Stop; firing is idempotent

  // Peer sessions in existence. The destructor waits for none to be left: a
  // session ended by its connection may finish on its own sequence.
  std::mutex sessionsMu;
  std::condition_variable sessionsGone;
  int sessions = 0;  // guarded by sessionsMu

  // The agent's own sequence; shut down first in the destructor.
  base::Sequence seq;
};

// n decimal digits, each uniform in 0-9, from the system's cryptographically
// strong random source. Stops the process when that source fails.
std::string RandomDigits(int n);

// A registration key: 32 bytes from the same source as base64url without
// padding (43 characters); "" (and a log line) when the source fails.
std::string NewRegistrationKey();

// s with sep inserted before every character whose byte offset is a positive
// multiple of n; s itself when n <= 0. GroupDigits("123456789", 3, " ") is
// "123 456 789".
std::string GroupDigits(std::string_view s, int n, std::string_view sep);

namespace internal {
// RandomDigits over the given source of random bytes.
std::string RandomDigitsFrom(int n,
                             const std::function<base::Status(uint8_t* buf, size_t len)>& fill);
}  // namespace internal

}  // namespace agent
