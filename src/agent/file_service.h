// The sharing machine's end of the "files" channel: answers the technician's
// folder listings, streams requested files to the technician and stores the
// files the technician sends in the received-files folder. One service exists
// per peer session and ends with it.
//
// Threads. The library delivers the channel's messages on its signalling
// thread, which must never block; OnMessage only queues a copy on the
// service's sequence, which handles them one at a time in arrival order:
// listings, audit records (synced to disk) and every write of an upload
// happen there. Each download streams on a worker thread of the service's,
// through a chunk sender woken by the channel's low-water notification.
// Activity and received files reach the owner through the agent's notifier.
// Wait joins the sequence and every worker.
//
// Received files are written under a temporary name and appear under their
// final name only once complete (fileops::IncomingFile): a cancelled,
// incomplete or failed upload, and one still running when the session ends,
// leaves nothing behind.
//
// A folder's "list-result" that would be longer than MaxListingMessage goes
// as several "list-result" messages for the same path, each at most that
// long, each with "size" = the number of entries in the whole folder, the
// entries in their usual order across them. One message longer than the
// channel's limit would close the channel for the rest of the session.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "base/error.h"
#include "base/once_signal.h"
#include "base/sequence.h"
#include "fileops/fileops.h"
#include "rtc/chunk_sender.h"

namespace protocol {
struct FileMsg;
}

namespace agent {

// Downloads send while the channel's buffered amount is at most this. It is
// only local buffering, invisible to the peer: a small mark keeps input
// events on the same connection from queueing behind file data and, on this
// WebRTC library, also moves bulk data faster (bench/file_highwater).
inline constexpr uint64_t fileBufferHighWater = peer::FileHighWater;

// The longest "list-result" sent as one message; longer listings are split.
inline constexpr size_t MaxListingMessage = 65536;

// Name shown for the list of roots in the activity list.
inline constexpr std::string_view RootsName = "This PC";

class fileService {
 public:
  // dc: the "files" channel; downloadDir: the received-files folder; actor:
  // the technician's name for the audit records. highWater is for
  // measurements; the product uses fileBufferHighWater.
  static std::shared_ptr<fileService> New(std::shared_ptr<peer::DataChannel> dc,
                                          std::string downloadDir, Agent& agent, std::string actor,
                                          uint64_t highWater = fileBufferHighWater);
  // Stop and Wait.
  ~fileService();
  fileService(const fileService&) = delete;
  fileService& operator=(const fileService&) = delete;

  // One message of the channel, on the library's thread: queued, never blocks.
  void OnMessage(std::span<const uint8_t> data, bool binary);
  // The channel's buffered amount fell to the high-water mark: downloads
  // waiting for room send again.
  void OnBufferedAmountLow();
  // The peer session ended: downloads stop at their next turn or wait,
  // queued messages are dropped and uploads in progress are discarded (after
  // a write in progress). Idempotent; returns at once.
  void Stop();
  // Waits for the sequence and every download to end, which they do at once
  // after Stop. From any thread but the service's own, from several at once.
  void Wait();
  bool Stopped() const { return closed.Fired(); }

 private:
  struct incomingFile {
    fileops::IncomingFile f;
    int64_t size = 0;  // as announced in "put-start"
  };
  struct worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  fileService(std::shared_ptr<peer::DataChannel> dc, std::string downloadDir, Agent& agent,
              std::string actor, uint64_t highWater);

  void discardAll();
  void handleControl(std::string_view data);
  void handleChunk(std::span<const uint8_t> data);
  void finishIncoming(uint32_t id);
  void cancel(uint32_t id);
  void listFolder(const protocol::FileMsg& m);
  void sendListing(protocol::FileMsg m);
  void putStart(const protocol::FileMsg& m);
  void startDownload(const std::string& path);
  void streamFile(const std::string& path);
  bool isCancelled(uint32_t id);

  void fail(uint32_t id, const base::Error& err);
  void send(const protocol::FileMsg& m);
  void sendText(const std::string& op, const std::string& text);
  void activity(FileActivityKind kind, const std::string& name, const std::string& path,
                int64_t bytes);
  void record(std::string_view kind, const std::string& path, int64_t bytes);

  const std::shared_ptr<peer::DataChannel> dc;
  const std::string downloadDir;
  Agent& agent;
  const std::string actor;
  peer::ChunkSender sender;
  base::OnceSignal closed;

  std::mutex mu;                       // guards cancelled
  std::map<uint32_t, bool> cancelled;  // entries are never removed

  // Only the sequence's closures touch it.
  std::map<uint32_t, incomingFile> incoming;

  std::atomic<uint32_t> nextID{0};  // the last download id given

  std::mutex workersMu;  // guards workers (never held while joining)
  std::vector<worker> workers;
  std::mutex waitMu;  // one Wait joins at a time

  base::Sequence seq;  // control messages, in order; last, so it goes first
};

}  // namespace agent
