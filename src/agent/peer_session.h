// The sharing side's one WebRTC connection with one technician.
//
// The sharing side always offers: it creates the connection and the four
// channels (video, input, files, clip, in that order), sends the offer
// through the agent's signalling connection and trickles its candidates. The
// technician's answer and candidates come back through the agent's dispatch.
// Connection-state changes are handled each on a task of their own, never on
// the library's thread.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "base/once_signal.h"
#include "base/timer.h"
#include "protocol/signal.h"

namespace peer {
class Connection;
class DataChannel;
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

class peerSession : public PeerSession, public std::enable_shared_from_this<peerSession> {
 public:
  // Builds the connection, its channels and the local offer (steps up to the
  // point where the agent makes the session current and sends the offer).
  // Errors carry the prefixes the agent logs.
  static base::Result<std::shared_ptr<peerSession>> Start(Agent& agent, const std::string& viewerID,
                                                          const std::string& viewerName,
                                                          const std::string& ice);

  ~peerSession() override;

  // The local description to send as "offer".
  const std::string& OfferSDP() const { return offer; }
  // Called once the offer has gone out: candidates gathered before it are
  // sent now, in order, and later ones as they come.
  void OfferSent();

  base::Status AddCandidate(const std::string& cand) override;
  base::Status SetRemoteAnswer(const std::string& sdp) override;
  void Close() override;
  base::Status SendClip(std::string_view msg) override;

  // Fires when the session closes; watched by the streaming loop and the
  // file service.
  const base::OnceSignal& Closed() const { return closed; }

 private:
  peerSession(Agent& agent, std::string viewerID, std::string viewerName);

  void onLocalCandidate(const protocol::CandidateInit& cand);
  void sendCandidate(const protocol::CandidateInit& cand);
  void handleState(int state);

  // Channel handlers: the features that use each channel plug in here.
  void onVideoOpen();
  // The screen stream (stream.cc): runs on a task of its own until the
  // session closes or the video channel ends.
  void streamLoop();
  // The viewer's frame rate and quality over the configured ones, clamped.
  Tuning tuning();
  void onInput(std::span<const uint8_t> data);
  void onFiles(std::span<const uint8_t> data, bool binary);
  void onFilesDrained();
  void onClipboard(std::span<const uint8_t> data);

  // Remote input and tuning from "input", clipboard text from "clip" (from:
  // the technician's name), on the library's thread.
  void handleInput(std::string_view data);
  void handleClipboard(std::string_view data, const std::string& from);

  Agent& agent;
  const std::string viewer;              // the technician's signalling address
  const std::string viewerName;          // the technician's name, the actor of the audit records
  std::shared_ptr<peer::Connection> pc;  // set once by Start
  std::shared_ptr<peer::DataChannel> video, clip;  // set once by Start
  std::string offer;
  std::string downloadDir;                   // where received files go
  std::shared_ptr<peer::DataChannel> files;  // set once by Start

  std::mutex filesMu;  // guards fileSvc
  // Made by Start once the folder is known; stopped when the session closes.
  std::shared_ptr<fileService> fileSvc;

  std::mutex candMu;  // guards remoteSet and pending
  bool remoteSet = false;
  std::vector<protocol::CandidateInit> pending;

  std::mutex outMu;  // guards offerSent and held
  bool offerSent = false;
  std::vector<protocol::CandidateInit> held;

  std::mutex injMu;  // guards injector and its geometry
  // Made and resized by the streaming loop; input is dropped while it is null.
  std::unique_ptr<input::Injector> injector;

  std::mutex tuneMu;    // guards tuneFPS and tuneQuality
  int tuneFPS = 0;      // the viewer's requested frame rate; 0: not set
  int tuneQuality = 0;  // the viewer's requested JPEG quality; 0: not set

  std::mutex timerMu;  // guards connectTimer
  std::shared_ptr<base::Timer> connectTimer;

  std::once_flag once;
  base::OnceSignal closed;
};

}  // namespace agent
