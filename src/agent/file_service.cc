#include "agent/file_service.h"

#include <algorithm>

#include "audit/audit.h"
#include "base/log.h"
#include "base/strings.h"
#include "protocol/files.h"
#include "rtc/peer.h"

namespace agent {
namespace {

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
      sender(dc, hw),
      seq("files") {}

fileService::~fileService() {
  Stop();
  Wait();
}

void fileService::OnMessage(std::span<const uint8_t> data, bool binary) {
  if (closed.Fired()) return;
  seq.Post([this, binary, m = std::vector<uint8_t>(data.begin(), data.end())] {
    // Messages still queued when the session ended are dropped.
    if (closed.Fired()) return;
    if (binary) {
      handleChunk(m);
    } else {
      handleControl(std::string_view(reinterpret_cast<const char*>(m.data()), m.size()));
    }
  });
}

void fileService::OnBufferedAmountLow() {
  sender.OnLow();
}

void fileService::Stop() {
  if (!closed.Fire()) return;
  sender.Stop();  // ends downloads waiting for room
  // Behind a chunk being written, so no file is removed under a write.
  seq.Post([this] { discardAll(); });
}

void fileService::Wait() {
  std::lock_guard lock(waitMu);
  seq.Shutdown();
  std::vector<worker> all;
  {
    std::lock_guard wlock(workersMu);
    all.swap(workers);
  }
  for (auto& w : all)
    if (w.thread.joinable()) w.thread.join();
}

void fileService::discardAll() {
  std::map<uint32_t, incomingFile> abandoned;
  abandoned.swap(incoming);
  for (auto& [id, in] : abandoned) {
    std::string path = in.f.Path();
    in.f.Abort();
    base::Logf("files: upload {} ended with the session, discarded {}", id, path);
  }
}

// ---- control records, one at a time on the sequence

void fileService::handleControl(std::string_view data) {
  auto decoded = protocol::DecodeFileMsg(data);
  if (!decoded) return;
  const protocol::FileMsg& m = *decoded;
  if (m.Op == protocol::FileList) {
    listFolder(m);
  } else if (m.Op == protocol::FileGet) {
    startDownload(m.Path);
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
  sendListing({.Op = std::string(protocol::FileListResult),
               .Path = m.Path,
               .Entries = std::move(listed->Entries),
               .Drives = std::move(listed->Drives)});
}

void fileService::sendListing(protocol::FileMsg m) {
  std::string whole = protocol::EncodeFileMsg(m);
  if (whole.size() <= MaxListingMessage || m.Entries.size() < 2) {
    sendText(m.Op, whole);
    return;
  }
  // Parts of the same folder, each under the limit. An entry's cost is
  // what it adds to an empty part, key included, so the sum over a part
  // overestimates it a little and the part's own encoding decides.
  std::vector<protocol::FileEntry> entries = std::move(m.Entries);
  m.Entries.clear();
  m.Size = static_cast<int64_t>(entries.size());
  const size_t empty = protocol::EncodeFileMsg(m).size();
  std::vector<size_t> cost(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    m.Entries.assign(1, entries[i]);
    cost[i] = protocol::EncodeFileMsg(m).size() - empty;
  }
  size_t next = 0;
  while (next < entries.size()) {
    size_t end = next + 1;
    size_t estimate = empty + cost[next];
    while (end < entries.size() && estimate + cost[end] <= MaxListingMessage)
      estimate += cost[end++];
    for (;;) {
      m.Entries.assign(entries.begin() + static_cast<ptrdiff_t>(next),
                       entries.begin() + static_cast<ptrdiff_t>(end));
      std::string part = protocol::EncodeFileMsg(m);
      if (part.size() <= MaxListingMessage || end == next + 1) {
        sendText(m.Op, part);
        break;
      }
      --end;
    }
    next = end;
  }
}

void fileService::putStart(const protocol::FileMsg& m) {
  auto created = m.Rel.empty() ? fileops::CreateInDownloads(downloadDir, m.Name)
                               : fileops::CreateInTree(downloadDir, m.Rel);
  if (!created) {
    fail(m.ID, created.error());
    return;
  }
  std::string path = created->Path();
  // The viewer never reuses an id; should it do so, the earlier file is
  // unfinished and goes.
  if (auto it = incoming.find(m.ID); it != incoming.end()) {
    it->second.f.Abort();
    incoming.erase(it);
  }
  incoming.emplace(m.ID, incomingFile{std::move(*created), m.Size});
  base::Logf("files: receiving {} ({} bytes) -> {}", base::Quote(m.Name), m.Size, path);
}

void fileService::handleChunk(std::span<const uint8_t> data) {
  if (data.size() < protocol::ChunkHeaderLen) return;
  auto header = protocol::DecodeChunk(data.first(protocol::ChunkHeaderLen));
  if (!header) return;
  uint32_t id = header->ID;
  auto it = incoming.find(id);
  if (it == incoming.end()) return;
  auto st = it->second.f.Write(data.subspan(protocol::ChunkHeaderLen));
  if (st) return;
  it->second.f.Abort();
  incoming.erase(it);
  fail(id, st.error());
}

void fileService::finishIncoming(uint32_t id) {
  auto it = incoming.find(id);
  if (it == incoming.end()) return;
  incomingFile in = std::move(it->second);
  incoming.erase(it);
  int64_t written = in.f.Written();
  if (in.size > 0 && in.size != written) {
    in.f.Abort();
    fail(id, base::Errorf("incomplete upload: expected {} bytes, received {}", in.size, written));
    return;
  }
  // Closing and naming fail together: a file that could not be closed cleanly
  // may be short, so it is removed rather than left under its final name.
  if (auto st = in.f.Commit(); !st) {
    fail(id, st.error());
    return;
  }
  std::string path = in.f.Path();
  base::Logf("files: received {} ({} bytes)", path, written);
  record("file.received_from_technician", path, written);
  activity(FileArrived, lastElement(path), path, written);
  send({.Op = std::string(protocol::FileEnd), .ID = id, .Path = path, .Size = written});
  if (agent.cfg.OnFileReceived) agent.notify([fn = agent.cfg.OnFileReceived, path] { fn(path); });
}

void fileService::cancel(uint32_t id) {
  {
    std::lock_guard lock(mu);
    cancelled[id] = true;
  }
  auto it = incoming.find(id);
  if (it == incoming.end()) return;
  incomingFile in = std::move(it->second);
  incoming.erase(it);
  std::string path = in.f.Path();
  in.f.Abort();
  base::Logf("files: upload {} cancelled, discarded {}", id, path);
}

// ---- downloads, each on a worker of its own

void fileService::startDownload(const std::string& path) {
  std::vector<worker> finished;
  {
    std::lock_guard lock(workersMu);
    if (closed.Fired()) return;
    // Workers of earlier downloads that are over are joined here, so a long
    // session does not collect them.
    auto over = std::stable_partition(workers.begin(), workers.end(),
                                      [](const worker& w) { return !w.done->load(); });
    std::move(over, workers.end(), std::back_inserter(finished));
    workers.erase(over, workers.end());
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers.push_back({std::thread([this, path, done] {
                         streamFile(path);
                         done->store(true);
                       }),
                       done});
  }
  for (auto& w : finished)
    w.thread.join();
}

bool fileService::isCancelled(uint32_t id) {
  std::lock_guard lock(mu);
  auto it = cancelled.find(id);
  return it != cancelled.end() && it->second;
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

  bool readFailed = false;
  auto sent = sender.Send(
      id,
      [&](std::span<uint8_t> into) -> base::Result<size_t> {
        auto n = file.Read(into);
        if (!n) readFailed = true;
        return n;
      },
      [&] { return isCancelled(id); });
  if (!sent) {
    // The viewer shows the channel's own words, without the sender's prefix.
    const base::Error& err = sent.error();
    fail(id, !readFailed && err.Cause() != nullptr ? *err.Cause() : err);
    return;
  }
  switch (*sent) {
    case peer::ChunkSender::SendDone:
      send({.Op = std::string(protocol::FileEnd), .ID = id, .Name = name, .Size = size});
      record("file.sent_to_technician", path, size);
      base::Logf("files: transfer {} complete", id);
      return;
    case peer::ChunkSender::SendCancelled:
      base::Logf("files: transfer {} cancelled by viewer", id);
      return;
    case peer::ChunkSender::SendStopped:
      return;
  }
}

// ---- replies, records and reports

void fileService::fail(uint32_t id, const base::Error& err) {
  base::Logf("files: transfer {}: {}", id, err);
  send({.Op = std::string(protocol::FileError), .ID = id, .Msg = err.Message()});
}

void fileService::send(const protocol::FileMsg& m) {
  sendText(m.Op, protocol::EncodeFileMsg(m));
}

void fileService::sendText(const std::string& op, const std::string& text) {
  if (auto st = dc->SendText(text); !st) {
    base::Logf("files: send {}: {}", op, st.error());
  }
}

void fileService::activity(FileActivityKind kind, const std::string& name, const std::string& path,
                           int64_t bytes) {
  if (!agent.cfg.OnFileActivity) return;
  agent.notify(
      [fn = agent.cfg.OnFileActivity,
       a = FileActivity{
           .Kind = kind, .Name = name, .Path = path, .Bytes = bytes, .At = agent.clock.Now()}] {
        fn(a);
      });
}

void fileService::record(std::string_view kind, const std::string& path, int64_t bytes) {
  agent.writeAudit({.Kind = std::string(kind),
                    .Session = agent.cfg.SessionID,
                    .Actor = actor,
                    .Path = path,
                    .Bytes = bytes});
}

}  // namespace agent
