// The sharing machine's end of the "files" channel: answers the technician's
// folder listings, streams requested files to the technician and stores the
// files the technician sends in the received-files folder. One service exists
// per peer session and ends with it.
//
// Threads. The library delivers the channel's messages on its signalling
// thread, which must never block; OnMessage only queues a copy. One worker
// task at a time (started when messages wait, gone when none do) handles them
// in arrival order: listings, audit records (synced to disk) and every write
// of an upload happen there. Each download streams on a task of its own.
// All tasks run on the agent's task group, so the agent outlives them.
//
// Received files are written under a temporary name and appear under their
// final name only once complete (fileops::IncomingFile): a cancelled,
// incomplete or failed upload, and one still running when the session ends,
// leaves nothing behind.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "base/error.h"
#include "base/once_signal.h"
#include "fileops/fileops.h"

namespace peer {
class DataChannel;
}
namespace protocol {
struct FileMsg;
}

namespace agent {

// Downloads send while the channel's buffered amount is at most this. It is
// only local buffering, invisible to the peer: a small mark keeps input
// events on the same connection from queueing behind file data and, on this
// WebRTC library, also moves bulk data faster (bench/file_highwater).
inline constexpr uint64_t fileBufferHighWater = 65536;

// Name shown for the list of roots in the activity list.
inline constexpr std::string_view RootsName = "This PC";

class fileService : public std::enable_shared_from_this<fileService> {
 public:
  // dc: the "files" channel; downloadDir: the received-files folder; actor:
  // the technician's name for the audit records. highWater is for
  // measurements; the product uses fileBufferHighWater.
  static std::shared_ptr<fileService> New(std::shared_ptr<peer::DataChannel> dc,
                                          std::string downloadDir, Agent& agent, std::string actor,
                                          uint64_t highWater = fileBufferHighWater);
  fileService(const fileService&) = delete;
  fileService& operator=(const fileService&) = delete;

  // One message of the channel, on the library's thread: queued, never blocks.
  void OnMessage(std::span<const uint8_t> data, bool binary);
  // The channel's buffered amount went down: downloads waiting for room look again.
  void OnBufferedAmountLow();
  // The peer session ended: downloads stop at their next turn or wait without
  // another message, queued messages are dropped and uploads in progress are
  // discarded. Idempotent; returns at once.
  void Stop();
  bool Stopped() const { return closed.Fired(); }

 private:
  struct incomingFile {
    fileops::IncomingFile f;
    int64_t size = 0;  // as announced in "put-start"
  };
  struct queued {
    bool binary = false;
    std::vector<uint8_t> data;
  };

  fileService(std::shared_ptr<peer::DataChannel> dc, std::string downloadDir, Agent& agent,
              std::string actor, uint64_t highWater);

  void drain();
  void discardAll();
  void handleControl(std::string_view data);
  void handleChunk(std::span<const uint8_t> data);
  void finishIncoming(uint32_t id);
  void cancel(uint32_t id);
  void listFolder(const protocol::FileMsg& m);
  void putStart(const protocol::FileMsg& m);
  void streamFile(const std::string& path);
  // Waits until the channel has room for another chunk; false when the
  // session ended first.
  bool waitForRoom();
  bool isCancelled(uint32_t id);

  void fail(uint32_t id, const base::Error& err);
  void send(const protocol::FileMsg& m);
  void activity(FileActivityKind kind, const std::string& name, const std::string& path,
                int64_t bytes);
  void record(std::string_view kind, const std::string& path, int64_t bytes);

  const std::shared_ptr<peer::DataChannel> dc;
  const std::string downloadDir;
  Agent& agent;
  const std::string actor;
  const uint64_t highWater;
  base::OnceSignal closed;

  std::mutex mu;  // guards incoming and cancelled
  std::map<uint32_t, incomingFile> incoming;
  std::map<uint32_t, bool> cancelled;  // entries are never removed

  std::atomic<uint32_t> nextID{0};  // the last download id given

  std::mutex queueMu;  // guards queue and draining
  std::deque<queued> queue;
  bool draining = false;  // a worker task is running

  std::mutex roomMu;  // guards roomGeneration
  std::condition_variable roomCv;
  uint64_t roomGeneration = 0;  // bumped whenever the channel drains or the session ends
};

}  // namespace agent
