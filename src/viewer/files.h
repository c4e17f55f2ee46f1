// The technician's end of the "files" channel: listings, downloads into local
// files and uploads of files and folders, with the short transfer list the
// window paints.
//
// Threads. The client owns two sequences: "viewer-files" takes what the
// channel delivers (listings, download starts, chunks written to disk, ends,
// errors) and the control messages sent back; "viewer-uploads" runs uploads,
// one file after another in the order they were asked for, waiting for room
// on the channel without polling. The library's callbacks (OnOpen, OnMessage,
// OnBufferedAmountLow) only copy what they got and post it. The calls of the
// window (List, Get, Put, PutFolder, Note) make a quick check, post their work
// and return: none of them waits for the channel or the disk beyond one look-up
// of the path Put and PutFolder were given. What they lead to comes back
// through OnListing and OnTransfers, on the owner's notifier, in order.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/sequence.h"
#include "protocol/files.h"

namespace peer {
class DataChannel;
class ChunkSender;
}  // namespace peer

namespace viewer {

enum Direction : int {
  DirectionIncoming = 0,  // a download
  DirectionOutgoing = 1,  // an upload or a note
};

enum TransferState : int {
  TransferStateRunning = 0,
  TransferStateComplete = 1,
  TransferStateFailed = 2,
};

// The names these had before they took their type's prefix, for the callers
// in other folders (the sharing side's tests, the benchmarks) until they move
// to the prefixed ones.
inline constexpr Direction Incoming = DirectionIncoming;
inline constexpr Direction Outgoing = DirectionOutgoing;
inline constexpr TransferState Running = TransferStateRunning;
inline constexpr TransferState Complete = TransferStateComplete;
inline constexpr TransferState Failed = TransferStateFailed;

// One line of the transfer list.
struct Transfer {
  uint32_t ID = 0;  // the id on the channel (notes take an upload number)
  Direction Dir = DirectionIncoming;
  std::string Name;
  int64_t Size = 0;   // bytes expected: a download brings no more
  int64_t Moved = 0;  // bytes sent or received so far
  TransferState State = TransferStateRunning;
  std::string Detail;  // the result, for finished lines
  base::Time At;       // when the line was made
};

// One answer to List.
struct Listing {
  std::string Path;  // the path listed; empty for the roots
  std::vector<protocol::FileEntry> Entries;
  std::vector<std::string> Drives;
};

// The local file a download is written to. The client calls it from one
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
// buffering only; see peer::FileHighWater for why it is small).
inline constexpr uint64_t uploadHighWater = 65536;
// A listing sent in parts announces its number of entries; more than this is
// no real folder, and such a listing is dropped.
inline constexpr int64_t MaxListingEntries = 1000000;
// Files asked for with Get and not yet started by the other side. A download
// the other side starts must answer one of them (by its path); when more are
// waiting, the oldest is forgotten and its start, should it still come, is
// dropped.
inline constexpr size_t MaxWaitingGets = 256;

// What the client needs from its owner.
struct FileCallbacks {
  // Creates the local file for a download named name (see DownloadInto).
  // When absent, downloads are refused. Called on the client's sequence.
  std::function<base::Result<Download>(const std::string& name)> CreateDownload;
  // Where downloads are stored, shown after "saved to ".
  std::string DownloadLabel;
  // Each listing the other side sends, whole.
  std::function<void(const Listing&)> OnListing;
  // The transfer list or a transfer's progress changed.
  std::function<void()> OnTransfers;
};

class FileClient {
 public:
  // OnListing and OnTransfers go through notify; notify and clock must
  // outlive the client.
  FileClient(FileCallbacks callbacks, base::Notifier& notify, base::Clock& clock);
  // Close, then waits for both sequences to finish. Not from inside one of
  // them (CreateDownload, or an upload's own channel).
  ~FileClient();
  FileClient(const FileClient&) = delete;
  FileClient& operator=(const FileClient&) = delete;

  // The "files" channel was announced. Uploads send on it through one
  // chunk sender, whose low-water notification is OnBufferedAmountLow.
  void SetChannel(std::shared_ptr<peer::DataChannel> ch);
  std::shared_ptr<peer::DataChannel> Channel() const;

  // The channel's callbacks, called on the library's thread.
  void OnOpen();
  void OnMessage(std::span<const uint8_t> data, bool binary);
  void OnBufferedAmountLow();

  // Whether the "files" channel has been announced.
  bool Files() const;
  // The path last asked for with List.
  std::string Path() const;
  // The transfer list, newest first.
  std::vector<Transfer> Transfers() const;
  // Asks for a folder's contents; an empty path asks for the roots.
  base::Status List(const std::string& path);
  // Asks for a remote file; it is saved through CreateDownload. Only a
  // download the other side starts for a path asked for here (once per ask)
  // makes a file; it may bring no more bytes than its start announced.
  base::Status Get(const std::string& remotePath);
  // Uploads one local file. A path that is missing or a folder is refused
  // here; a file that cannot be read fails its line.
  base::Status Put(const std::string& localPath);
  // Uploads the regular files of a local folder, depth-first in name order,
  // at most FolderFileLimit of them. A folder with too many files or none
  // gets a failed line of its own, and nothing is sent.
  base::Status PutFolder(const std::string& root);
  // Adds a failed outgoing line for something that never became a transfer.
  void Note(const std::string& name, const std::string& detail);

  // Ends every transfer: running ones fail with "session ended" (uploads) or
  // "the session ended before this finished" (downloads), partial files are
  // removed, and nothing new starts. Returns at once, from any thread.
  void Close();
  // Waits until everything the channel delivered so far has been handled.
  void Flush();

 private:
  struct transfer;
  struct partialListing;

  base::Status sendControl(const protocol::FileMsg& m);
  void notifyTransfers();
  void remember(const std::shared_ptr<transfer>& t);
  void finish(const std::shared_ptr<transfer>& t, TransferState state, const std::string& detail);
  bool isClosed() const;

  // On the upload worker.
  void uploadFile(const std::string& localPath, const std::string& rel);
  void uploadFolder(const std::string& root);

  // On the client's sequence.
  void handle(std::vector<uint8_t> data, bool binary);
  void onListing(protocol::FileMsg& m);
  void beginDownload(const protocol::FileMsg& m);
  void onChunk(std::span<const uint8_t> data);
  void endTransfer(const protocol::FileMsg& m);
  void failTransfer(const protocol::FileMsg& m);
  void closeDownload(uint32_t id);
  void endDownloads();

  const FileCallbacks cb;
  base::Notifier& notify;
  base::Clock& clock;

  // Guards the fields below and Moved, State and Detail of every transfer.
  // Never held across a send, a disk access or a callback.
  mutable std::mutex mu;
  std::shared_ptr<peer::DataChannel> ch;
  std::shared_ptr<peer::ChunkSender> sender;
  std::string curPath;
  std::map<uint32_t, std::shared_ptr<transfer>> uploads;  // started, not yet acknowledged
  std::deque<std::shared_ptr<transfer>> order;            // shown, newest first
  uint32_t nextUpload = 0;                                // the last upload or note number given
  bool closed = false;

  // The client's sequence only.
  std::map<uint32_t, std::shared_ptr<transfer>> downloads;  // in progress
  std::unique_ptr<partialListing> partial;                  // a listing sent in parts, so far
  std::deque<std::string> asked;  // paths of Get not yet started, oldest first
  struct {
    std::string Path;
    int64_t Size = 0;
    int64_t Left = 0;  // entries of it still to come
  } stale;             // the rest of a listing dropped by a new request

  // Last: they stop first, while everything their closures touch is alive.
  base::Sequence uploadWorker{"viewer-uploads"};
  base::Sequence seq{"viewer-files"};
};

}  // namespace viewer
