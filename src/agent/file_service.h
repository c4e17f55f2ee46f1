// The sharing machine's end of the "files" channel: answers the technician's
// folder listings, streams requested files to the technician and stores the
// files the technician sends in the received-files folder. One service exists
// per peer session and ends with it.
//
// Threads. The library delivers the channel's messages on its signalling
// thread, which must never block; OnMessage only queues a copy on the
// service's sequence, which handles them one at a time in arrival order:
// listings, audit records (synced to disk) and every write of an upload
// happen there. Downloads stream on at most MaxRunningDownloads workers of the
// service's, through a chunk sender woken by the channel's low-water
// notification; further "get"s wait in a queue of at most MaxWaitingDownloads
// and the ones beyond are refused with an "error". A worker ends when no
// download waits. Activity and received files reach the owner through the
// agent's notifier. Wait joins the sequence and every worker.
//
// Limits. Everything the technician can make the service hold is bounded: the
// messages queued for the sequence (MaxQueuedBytes; a message over it is
// refused: a control record draws an "error", a chunk ends its upload with an
// "error"), the uploads open at once (MaxOpenUploads; a "put-start" over it
// draws an "error" with its id), the downloads running and waiting (above)
// and the cancellation marks (one per running download).
//
// Audit. Every download that started leaves one record when it ends:
// "file.sent_to_technician" when it reached the end of its file (with the
// bytes sent, which differ from the size at opening only for a file that
// changed meanwhile), otherwise
// "file.partly_sent_to_technician" with the bytes handed to the channel and
// the detail "cancelled by the technician after N of M bytes", "cut by the
// session's end after N of M bytes" or "failed after N of M bytes: <error>".
//
// Log lines quote every name and path that came from the technician
// (base::Quote), so they cannot forge lines or carry terminal escapes.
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
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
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

// Downloads streaming at once, each on a worker thread of the service.
inline constexpr size_t MaxRunningDownloads = 4;
// "get"s waiting for a worker; more draw an "error" without id.
inline constexpr size_t MaxWaitingDownloads = 32;
// Uploads open at once; a "put-start" beyond draws an "error" with its id.
inline constexpr size_t MaxOpenUploads = 16;
// Bytes of channel messages waiting for the service's sequence (each message
// counts its size plus MessageOverhead), beyond which messages are refused.
inline constexpr size_t MaxQueuedBytes = size_t{64} << 20;
inline constexpr size_t MessageOverhead = 256;

// Name shown for the list of roots in the activity list.
inline constexpr std::string_view RootsName = "This PC";

class fileService {
 public:
  // dc: the "files" channel; downloadDir: the received-files folder; actor:
  // the technician's name for the audit records. highWater is for
  // measurements and queueLimit for tests; the product uses
  // fileBufferHighWater and MaxQueuedBytes.
  static std::shared_ptr<fileService> New(std::shared_ptr<peer::DataChannel> dc,
                                          std::string downloadDir, Agent& agent, std::string actor,
                                          uint64_t highWater = fileBufferHighWater,
                                          size_t queueLimit = MaxQueuedBytes);
  // Stop and Wait.
  ~fileService();
  fileService(const fileService&) = delete;
  fileService& operator=(const fileService&) = delete;

  // One message of the channel, on the library's thread: queued, never
  // blocks; refused when the queue is full (see Limits above).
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
    bool done = false;  // under dlMu: the thread has taken its last download
  };

  fileService(std::shared_ptr<peer::DataChannel> dc, std::string downloadDir, Agent& agent,
              std::string actor, uint64_t highWater, size_t queueLimit);

  void refuse(std::span<const uint8_t> data, bool binary);
  void dropUpload(uint32_t id);
  void downloadWorker(worker* self);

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
  void recordPartial(const std::string& path, int64_t sent, int64_t size, std::string_view why,
                     std::string_view error = {});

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

  const size_t queueLimit;
  std::atomic<size_t> queued{0};            // bytes counted for messages not yet handled
  std::atomic<bool> busyNoticeSent{false};  // a refusal was reported since the queue was low

  std::mutex mu;  // guards cancelled and overrun
  // Running downloads by id, true once the technician cancelled one; an
  // entry lives as long as its download.
  std::map<uint32_t, bool> cancelled;
  // Uploads whose chunk was refused and that the sequence has yet to end;
  // capped (file_service.cc).
  std::set<uint32_t> overrun;

  // Only the sequence's closures touch it.
  std::map<uint32_t, incomingFile> incoming;

  std::atomic<uint32_t> nextID{0};  // the last download id given

  std::mutex dlMu;                  // guards waiting and workers (never held while joining)
  std::deque<std::string> waiting;  // paths of "get"s not yet started
  // At most MaxRunningDownloads not done; stable addresses for the threads.
  std::list<worker> workers;
  std::mutex waitMu;  // one Wait joins at a time

  base::Sequence seq;  // control messages, in order; last, so it goes first
};

}  // namespace agent
