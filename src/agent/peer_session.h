// The sharing side's one WebRTC connection with one technician.
//
// The sharing side always offers: it creates the connection and the four
// channels (video, input, files, clip, in that order), sends the offer
// through the agent's signalling connection and trickles its candidates. The
// technician's answer and candidates come back through the agent's dispatch.
//
// Threads: the session owns one serial sequence. The library's callbacks
// (candidates, connection state, channel open and messages) only copy what
// they got and post it there, so they are handled one at a time, in order,
// and never block the library's thread. What the agent must decide on (the
// session's start and end, audit records and phases) is posted on to the
// agent's sequence, where the check "still the current session" and the
// phase change are one step. The screen stream runs on a thread the session
// owns; the file service owns its own workers. Close joins them all.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/remote_input.h"
#include "agent/stream_events.h"
#include "base/once_signal.h"
#include "base/sequence.h"
#include "protocol/signal.h"

namespace peer {
class Connection;
class DataChannel;
enum class ConnectionState;
}  // namespace peer
namespace input {
class Injector;
}

namespace agent {

struct Tuning;
class fileService;

// How long the connection may take to come up after the offer. The library
// stays silently in "new" in some failures (a wrong TURN password, relay-only
// with no reachable relay); when this passes it is handled as "failed".
inline constexpr std::chrono::seconds PeerConnectTimeout{30};
// Remote candidates held until the answer is set; later ones are dropped.
inline constexpr size_t MaxHeldCandidates = 100;

class peerSession : public PeerSession, public std::enable_shared_from_this<peerSession> {
 public:
  // Builds the connection, its channels and the local offer (steps up to the
  // point where the agent makes the session current and sends the offer).
  // Errors carry the prefixes the agent logs. On the agent's sequence.
  static base::Result<std::shared_ptr<peerSession>> Start(Agent& agent, const std::string& viewerID,
                                                          const std::string& viewerName,
                                                          const std::string& ice);

  // Close.
  ~peerSession() override;

  // The local description to send as "offer".
  const std::string& OfferSDP() const { return offer; }
  // Called once the offer has gone out: candidates gathered before it are
  // sent now, in order, and later ones as they come. Starts the time-out.
  void OfferSent();

  // On the agent's sequence.
  base::Status AddCandidate(const std::string& cand) override;
  base::Status SetRemoteAnswer(const std::string& sdp) override;
  // Fires Closed, stops the file service and closes the connection, whose
  // "closed" report goes to the agent as the session's last word. When it
  // returns, nothing of the session runs any more: the stream, the file
  // service and the sequence are joined (called on the session's sequence,
  // the closure running it is the last). Any thread, any number of times, at
  // once from several.
  void Close() override;
  base::Status SendClip(std::string_view msg) override;

  // Fires when the session closes; watched by the streaming loop and the
  // file service.
  const base::OnceSignal& Closed() const { return closed; }

 private:
  peerSession(Agent& agent, std::string viewerID, std::string viewerName);

  // Runs fn on the session's sequence while the session exists.
  void onSeq(std::function<void(peerSession&)> fn);
  // Joins the stream, the file service and the sequence (but not from
  // inside the sequence).
  void finish();

  void onLocalCandidate(const protocol::CandidateInit& cand);
  void sendCandidate(const protocol::CandidateInit& cand);
  void handleState(peer::ConnectionState state);
  // The agent's part of the session's start and end, on the agent's sequence.
  void reportStarted();
  void reportEnded(peer::ConnectionState state);

  // Channel handlers: the features that use each channel plug in here.
  void onVideoOpen();
  // The screen stream (stream.cc): runs on the session's stream thread until
  // the session closes, the video channel ends or the capture is lost.
  void streamLoop();
  // The viewer's frame rate and quality over the configured ones, clamped.
  Tuning tuning();
  // The stream extensions the viewer announced, for the streaming loop.
  internal::ViewerCaps viewerCaps();
  std::shared_ptr<fileService> files();

  // Remote input and tuning from "input", clipboard text from "clip" (from:
  // the technician's name), on the session's sequence.
  void handleInput(std::string_view data);
  void handleClipboard(std::string_view data, const std::string& from);

  Agent& agent;
  const std::string viewer;      // the technician's signalling address
  const std::string viewerName;  // the technician's name, the actor of the audit records
  // The session's own sequence; shared with the library's callbacks, which
  // post to it and may hold it a moment longer than the session lives.
  const std::shared_ptr<base::Sequence> seq;
  std::shared_ptr<peer::Connection> pc;                     // set once by Start
  std::shared_ptr<peer::DataChannel> video, clip, filesCh;  // set once by Start
  std::string offer;
  std::string answer;       // the technician's, once applied; the agent's sequence only
  std::string downloadDir;  // where received files go

  std::mutex filesMu;  // guards fileSvc (the pointer only)
  // Made by Start once the folder is known; stopped when the session closes.
  std::shared_ptr<fileService> fileSvc;

  std::mutex candMu;  // guards remoteSet, pending and droppedLogged
  bool remoteSet = false;
  std::vector<protocol::CandidateInit> pending;
  bool droppedLogged = false;

  // Only the sequence's closures touch these.
  bool offerSent = false;
  std::vector<protocol::CandidateInit> held;
  std::optional<base::Sequence::TaskID> connectTimer;
  // The last end state reported to the agent, on the agent's sequence: a
  // session the technician closed reports "closed" before its own close
  // does, which is not recorded twice.
  std::optional<peer::ConnectionState> endReported;

  std::mutex injMu;  // guards injector and its geometry
  // Made and resized by the streaming loop; input is dropped while it is null.
  std::unique_ptr<input::Injector> injector;

  std::mutex tuneMu;    // guards tuneFPS, tuneQuality and caps
  int tuneFPS = 0;      // the viewer's requested frame rate; 0: not set
  int tuneQuality = 0;  // the viewer's requested JPEG quality; 0: not set
  // The stream extensions this session's viewer announced; none until then.
  internal::ViewerCaps caps;

  // Wakes the streaming loop for injected input and reported changes.
  StreamEvents streamEvents;

  std::mutex streamMu;  // guards streamer; never held while joining
  std::thread streamer;
  std::mutex finishMu;  // one thread at a time joins the session's threads

  std::once_flag once;
  base::OnceSignal closed;
};

}  // namespace agent
