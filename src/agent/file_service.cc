#include "agent/file_service.h"

#include <array>
#include <chrono>

#include "audit/audit.h"
#include "base/log.h"
#include "base/strings.h"
#include "protocol/files.h"
#include "rtc/peer.h"

namespace agent {
namespace {

// How long a download waits for room before it looks at the buffered amount
// again even without news from the channel.
constexpr std::chrono::milliseconds roomPoll{5};

// The part of a path after its last slash or backslash (all of it when it
// has none).
std::string lastElement(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

}  // namespace

std::shared_ptr<fileService> fileService::New(std::shared_ptr<peer::DataChannel> dc,
                                              std::string downloadDir, Agent& agent,
                                              std::string actor, uint64_t highWater) {
  return std::shared_ptr<fileService>(
      new fileService(std::move(dc), std::move(downloadDir), agent, std::move(actor), highWater));
}

fileService::fileService(std::shared_ptr<peer::DataChannel> d, std::string dir, Agent& a,
                         std::string who, uint64_t hw)
    : dc(std::move(d)),
      downloadDir(std::move(dir)),
      agent(a),
      actor(std::move(who)),
      highWater(hw) {}

void fileService::OnMessage(std::span<const uint8_t> data, bool binary) {
  {
    std::lock_guard lock(queueMu);
    if (closed.Fired()) return;
    queue.push_back({binary, std::vector<uint8_t>(data.begin(), data.end())});
    if (draining) return;
    draining = true;
  }
  agent.tasks.Go([self = shared_from_this()] { self->drain(); });
}

void fileService::drain() {
  for (;;) {
    queued m;
    {
      std::lock_guard lock(queueMu);
      if (closed.Fired()) queue.clear();
      if (queue.empty()) {
        draining = false;
        break;
      }
      m = std::move(queue.front());
      queue.pop_front();
    }
    if (m.binary) {
      handleChunk(m.data);
    } else {
      handleControl(std::string_view(reinterpret_cast<const char*>(m.data.data()), m.data.size()));
    }
  }
  // Stop leaves the uploads to a running worker, so that no file is removed
  // while a chunk is being written to it.
  if (closed.Fired()) discardAll();
}

void fileService::OnBufferedAmountLow() {
  {
    std::lock_guard lock(roomMu);
    ++roomGeneration;
  }
  roomCv.notify_all();
}

void fileService::Stop() {
  if (!closed.Fire()) return;
  OnBufferedAmountLow();  // wakes downloads waiting for room
  bool workerRunning;
  {
    std::lock_guard lock(queueMu);
    queue.clear();
    workerRunning = draining;
  }
  if (!workerRunning) discardAll();
}

void fileService::discardAll() {
  std::map<uint32_t, incomingFile> abandoned;
  {
    std::lock_guard lock(mu);
    abandoned.swap(incoming);
  }
  for (auto& [id, in] : abandoned) {
    std::string path = in.f.Path();
    in.f.Abort();
    base::Logf("files: upload {} ended with the session, discarded {}", id, path);
  }
}

// ---- control records, one at a time on the worker

void fileService::handleControl(std::string_view data) {
  auto decoded = protocol::DecodeFileMsg(data);
  if (!decoded) return;
  const protocol::FileMsg& m = *decoded;
  if (m.Op == protocol::FileList) {
    listFolder(m);
  } else if (m.Op == protocol::FileGet) {
    agent.tasks.Go([self = shared_from_this(), path = m.Path] { self->streamFile(path); });
  } else if (m.Op == protocol::FilePutStart) {
    putStart(m);
  } else if (m.Op == protocol::FileEnd) {
    finishIncoming(m.ID);
  } else if (m.Op == protocol::FileCancel) {
    cancel(m.ID);
  }
}

void fileService::listFolder(const protocol::FileMsg& m) {
  auto listed = fileops::List(m.Path);
  if (!listed) {
    fail(0, listed.error());
    return;
  }
  record("file.directory_listed", m.Path, 0);
  activity(FolderBrowsed, m.Path.empty() ? std::string(RootsName) : m.Path, m.Path, 0);
  send({.Op = std::string(protocol::FileListResult),
        .Path = m.Path,
        .Entries = std::move(listed->Entries),
        .Drives = std::move(listed->Drives)});
}

void fileService::putStart(const protocol::FileMsg& m) {
  auto created = m.Rel.empty() ? fileops::CreateInDownloads(downloadDir, m.Name)
                               : fileops::CreateInTree(downloadDir, m.Rel);
  if (!created) {
    fail(m.ID, created.error());
    return;
  }
  std::string path = created->Path();
  std::optional<incomingFile> replaced;
  {
    std::lock_guard lock(mu);
    // The viewer never reuses an id; should it do so, the earlier file is
    // unfinished and goes.
    if (auto it = incoming.find(m.ID); it != incoming.end()) replaced = std::move(it->second);
    incoming[m.ID] = incomingFile{std::move(*created), m.Size};
  }
  if (replaced) replaced->f.Abort();
  base::Logf("files: receiving {} ({} bytes) -> {}", base::Quote(m.Name), m.Size, path);
}

void fileService::handleChunk(std::span<const uint8_t> data) {
  if (data.size() < protocol::ChunkHeaderLen) return;
  auto header = protocol::DecodeChunk(data.first(protocol::ChunkHeaderLen));
  if (!header) return;
  uint32_t id = header->ID;
  incomingFile* in = nullptr;
  {
    std::lock_guard lock(mu);
    if (auto it = incoming.find(id); it != incoming.end()) in = &it->second;
  }
  if (in == nullptr) return;
  // Only this worker adds or removes uploads while it runs, so the entry stays.
  auto st = in->f.Write(data.subspan(protocol::ChunkHeaderLen));
  if (st) return;
  std::optional<incomingFile> failed;
  {
    std::lock_guard lock(mu);
    if (auto it = incoming.find(id); it != incoming.end()) {
      failed = std::move(it->second);
      incoming.erase(it);
    }
  }
  if (failed) failed->f.Abort();
  fail(id, st.error());
}

void fileService::finishIncoming(uint32_t id) {
  std::optional<incomingFile> in;
  {
    std::lock_guard lock(mu);
    if (auto it = incoming.find(id); it != incoming.end()) {
      in = std::move(it->second);
      incoming.erase(it);
    }
  }
  if (!in) return;
  int64_t written = in->f.Written();
  if (in->size > 0 && in->size != written) {
    in->f.Abort();
    fail(id, base::Errorf("incomplete upload: expected {} bytes, received {}", in->size, written));
    return;
  }
  // Closing and naming fail together: a file that could not be closed cleanly
  // may be short, so it is removed rather than left under its final name.
  if (auto st = in->f.Commit(); !st) {
    fail(id, st.error());
    return;
  }
  std::string path = in->f.Path();
  base::Logf("files: received {} ({} bytes)", path, written);
  record("file.received_from_technician", path, written);
  activity(FileArrived, lastElement(path), path, written);
  send({.Op = std::string(protocol::FileEnd), .ID = id, .Path = path, .Size = written});
  if (agent.cfg.OnFileReceived) agent.cfg.OnFileReceived(path);
}

void fileService::cancel(uint32_t id) {
  std::optional<incomingFile> in;
  {
    std::lock_guard lock(mu);
    cancelled[id] = true;
    if (auto it = incoming.find(id); it != incoming.end()) {
      in = std::move(it->second);
      incoming.erase(it);
    }
  }
  if (!in) return;
  std::string path = in->f.Path();
  in->f.Abort();
  base::Logf("files: upload {} cancelled, discarded {}", id, path);
}

// ---- downloads, each on a task of its own

bool fileService::isCancelled(uint32_t id) {
  std::lock_guard lock(mu);
  auto it = cancelled.find(id);
  return it != cancelled.end() && it->second;
}

bool fileService::waitForRoom() {
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard lock(roomMu);
      seen = roomGeneration;
    }
    // Read with no lock held: the library may call OnBufferedAmountLow meanwhile.
    if (dc->BufferedAmount() <= highWater) return true;
    if (closed.Fired()) return false;
    std::unique_lock lock(roomMu);
    roomCv.wait_for(lock, roomPoll, [&] { return roomGeneration != seen; });
    if (closed.Fired()) return false;
  }
}

void fileService::streamFile(const std::string& path) {
  auto opened = fileops::OpenForRead(path);
  if (!opened) {
    fail(0, opened.error());
    return;
  }
  fileops::File& file = opened->Handle;
  const int64_t size = opened->Size;
  const uint32_t id = nextID.fetch_add(1) + 1;
  const std::string name = lastElement(path);

  send({.Op = std::string(protocol::FileGetStart),
        .ID = id,
        .Path = path,
        .Name = name,
        .Size = size});
  activity(FileTaken, name, path, size);
  base::Logf("files: sending {} ({} bytes) as transfer {}", path, size, id);

  std::array<uint8_t, protocol::ChunkHeaderLen + protocol::FileChunkSize> msg;
  auto header = protocol::EncodeChunkHeader(id);
  std::copy(header.begin(), header.end(), msg.begin());
  const std::span<uint8_t> block(msg.data() + protocol::ChunkHeaderLen, protocol::FileChunkSize);

  for (;;) {
    if (closed.Fired()) return;
    if (isCancelled(id)) {
      base::Logf("files: transfer {} cancelled by viewer", id);
      return;
    }
    auto n = file.Read(block);
    if (!n) {
      fail(id, n.error());
      return;
    }
    if (*n == 0) {
      send({.Op = std::string(protocol::FileEnd), .ID = id, .Name = name, .Size = size});
      record("file.sent_to_technician", path, size);
      base::Logf("files: transfer {} complete", id);
      return;
    }
    if (!waitForRoom()) return;
    if (auto st =
            dc->SendBinary(std::span<const uint8_t>(msg.data(), protocol::ChunkHeaderLen + *n));
        !st) {
      fail(id, st.error());
      return;
    }
  }
}

// ---- replies, records and reports

void fileService::fail(uint32_t id, const base::Error& err) {
  base::Logf("files: transfer {}: {}", id, err);
  send({.Op = std::string(protocol::FileError), .ID = id, .Msg = err.Message()});
}

void fileService::send(const protocol::FileMsg& m) {
  if (auto st = dc->SendText(protocol::EncodeFileMsg(m)); !st) {
    base::Logf("files: send {}: {}", m.Op, st.error());
  }
}

void fileService::activity(FileActivityKind kind, const std::string& name, const std::string& path,
                           int64_t bytes) {
  if (!agent.cfg.OnFileActivity) return;
  agent.cfg.OnFileActivity(
      {.Kind = kind, .Name = name, .Path = path, .Bytes = bytes, .At = agent.clock.Now()});
}

void fileService::record(std::string_view kind, const std::string& path, int64_t bytes) {
  agent.writeAudit({.Kind = std::string(kind),
                    .Session = agent.cfg.SessionID,
                    .Actor = actor,
                    .Path = path,
                    .Bytes = bytes});
}

}  // namespace agent
