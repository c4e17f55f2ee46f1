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

// Uploads whose refused chunk waits for the sequence to end them. The
// sequence ends them quickly; the cap only bounds a technician sending chunks
// of ever new ids while the sequence is stuck.
constexpr size_t maxOverrun = 4096;

}  // namespace

std::shared_ptr<fileService> fileService::New(std::shared_ptr<peer::DataChannel> dc,
                                              std::string downloadDir, Agent& agent,
                                              std::string actor, uint64_t highWater,
                                              size_t queueLimit) {
  return std::shared_ptr<fileService>(new fileService(std::move(dc), std::move(downloadDir), agent,
                                                      std::move(actor), highWater, queueLimit));
}

fileService::fileService(std::shared_ptr<peer::DataChannel> d, std::string dir, Agent& a,
                         std::string who, uint64_t hw, size_t limit)
    : dc(std::move(d)),
      downloadDir(std::move(dir)),
      agent(a),
      actor(std::move(who)),
      sender(dc, hw),
      queueLimit(limit),
      seq("files") {}

fileService::~fileService() {
  Stop();
  Wait();
}

void fileService::OnMessage(std::span<const uint8_t> data, bool binary) {
  if (closed.Fired()) return;
  const size_t cost = data.size() + MessageOverhead;
  if (queued.fetch_add(cost) + cost > queueLimit) {
    queued.fetch_sub(cost);
    refuse(data, binary);
    return;
  }
  // The message's share of the queue is given back when its closure goes,
  // run or dropped.
  struct message {
    fileService* svc;
    size_t cost;
    std::vector<uint8_t> bytes;
    ~message() {
      size_t left = svc->queued.fetch_sub(cost) - cost;
      if (left <= svc->queueLimit / 2) svc->busyNoticeSent.store(false);
    }
  };
  auto m = std::make_shared<message>(this, cost, std::vector<uint8_t>(data.begin(), data.end()));
  seq.Post([this, binary, m = std::move(m)] {
    // Messages still queued when the session ended are dropped.
    if (closed.Fired()) return;
    if (binary) {
      handleChunk(m->bytes);
    } else {
      handleControl(
          std::string_view(reinterpret_cast<const char*>(m->bytes.data()), m->bytes.size()));
    }
  });
}

// On the library's thread, with the queue full. A chunk's upload ends on the
// sequence, after the chunks queued before it; a control record draws one
// "error" until the queue has drained to half.
void fileService::refuse(std::span<const uint8_t> data, bool binary) {
  if (binary) {
    if (data.size() < protocol::ChunkHeaderLen) return;
    auto header = protocol::DecodeChunk(data.first(protocol::ChunkHeaderLen));
    if (!header) return;
    bool first = false;
    {
      std::lock_guard lock(mu);
      if (overrun.size() < maxOverrun) first = overrun.insert(header->ID).second;
    }
    if (first) seq.Post([this, id = header->ID] { dropUpload(id); });
    return;
  }
  if (busyNoticeSent.exchange(true)) return;
  base::Logf("files: more than {} bytes of messages waiting; refusing requests", queueLimit);
  send({.Op = std::string(protocol::FileError),
        .Msg = "the sharing machine is busy and dropped a request; try again shortly"});
}

void fileService::dropUpload(uint32_t id) {
  {
    std::lock_guard lock(mu);
    overrun.erase(id);
  }
  if (closed.Fired()) return;
  auto it = incoming.find(id);
  if (it == incoming.end()) return;
  std::string path = it->second.f.Path();
  it->second.f.Abort();
  incoming.erase(it);
  fail(id,
       base::Errorf("upload dropped: it came faster than {} could be written", lastElement(path)));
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
  // The sequence starts no worker any more.
  std::list<worker> all;
  {
    std::lock_guard wlock(dlMu);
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
    base::Logf("files: upload {} ended with the session, discarded {}", id, base::Quote(path));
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
  if (!incoming.contains(m.ID) && incoming.size() >= MaxOpenUploads) {
    fail(m.ID, base::Errorf("too many uploads at once: at most {} may be open", MaxOpenUploads));
    return;
  }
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
  base::Logf("files: receiving {} ({} bytes) -> {}", base::Quote(m.Name), m.Size,
             base::Quote(path));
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
  base::Logf("files: received {} ({} bytes)", base::Quote(path), written);
  record("file.received_from_technician", path, written);
  activity(FileArrived, lastElement(path), path, written);
  send({.Op = std::string(protocol::FileEnd), .ID = id, .Path = path, .Size = written});
  if (agent.cfg.OnFileReceived) agent.notify([fn = agent.cfg.OnFileReceived, path] { fn(path); });
}

void fileService::cancel(uint32_t id) {
  {
    std::lock_guard lock(mu);
    if (auto it = cancelled.find(id); it != cancelled.end()) it->second = true;
  }
  auto it = incoming.find(id);
  if (it == incoming.end()) return;
  incomingFile in = std::move(it->second);
  incoming.erase(it);
  std::string path = in.f.Path();
  in.f.Abort();
  base::Logf("files: upload {} cancelled, discarded {}", id, base::Quote(path));
}

// ---- downloads, on at most MaxRunningDownloads workers

void fileService::startDownload(const std::string& path) {
  std::list<worker> finished;
  bool full = false;
  {
    std::lock_guard lock(dlMu);
    if (closed.Fired()) return;
    // Workers that have ended are joined here, so a long session does not
    // collect them; the rest are the ones running.
    for (auto it = workers.begin(); it != workers.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), workers, it);
      it = next;
    }
    if (waiting.size() >= MaxWaitingDownloads) {
      full = true;
    } else {
      waiting.push_back(path);
      // A running worker takes the next waiting download before it ends.
      if (workers.size() < MaxRunningDownloads) {
        worker& w = workers.emplace_back();
        w.thread = std::thread([this, &w] { downloadWorker(&w); });
      }
    }
  }
  for (auto& w : finished)
    w.thread.join();
  if (full) {
    fail(0, base::Errorf("too many downloads at once: {} are running and {} waiting; ask again "
                         "when one has finished",
                         MaxRunningDownloads, MaxWaitingDownloads));
  }
}

void fileService::downloadWorker(worker* self) {
  for (;;) {
    std::string path;
    {
      std::lock_guard lock(dlMu);
      if (waiting.empty() || closed.Fired()) {
        self->done = true;
        return;
      }
      path = std::move(waiting.front());
      waiting.pop_front();
    }
    streamFile(path);
  }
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
  {
    // Before "get-start", so a cancel that follows it finds the download.
    std::lock_guard lock(mu);
    cancelled[id] = false;
  }

  send({.Op = std::string(protocol::FileGetStart),
        .ID = id,
        .Path = path,
        .Name = name,
        .Size = size});
  activity(FileTaken, name, path, size);
  base::Logf("files: sending {} ({} bytes) as transfer {}", base::Quote(path), size, id);

  bool readFailed = false;
  int64_t sentBytes = 0;
  auto sent = sender.Send(
      id,
      [&](std::span<uint8_t> into) -> base::Result<size_t> {
        auto n = file.Read(into);
        if (!n) readFailed = true;
        return n;
      },
      [&] { return isCancelled(id); }, [&](int64_t total) { sentBytes = total; });
  {
    std::lock_guard lock(mu);
    cancelled.erase(id);
  }
  if (!sent) {
    // The viewer shows the channel's own words, without the sender's prefix.
    const base::Error& err = sent.error();
    const base::Error& shown = !readFailed && err.Cause() != nullptr ? *err.Cause() : err;
    fail(id, shown);
    // A channel closed under the download is the session ending.
    if (!readFailed && (sender.Stopped() || dc->State() != peer::ChannelState::Open)) {
      recordPartial(path, sentBytes, size, "cut by the session's end");
    } else {
      recordPartial(path, sentBytes, size, "failed", shown.Message());
    }
    return;
  }
  switch (*sent) {
    case peer::ChunkSender::SendDone:
      send({.Op = std::string(protocol::FileEnd), .ID = id, .Name = name, .Size = size});
      // What went, which differs from the size at opening when the file
      // changed meanwhile.
      record("file.sent_to_technician", path, sentBytes);
      base::Logf("files: transfer {} complete", id);
      return;
    case peer::ChunkSender::SendCancelled:
      base::Logf("files: transfer {} cancelled by viewer", id);
      recordPartial(path, sentBytes, size, "cancelled by the technician");
      return;
    case peer::ChunkSender::SendStopped:
      recordPartial(path, sentBytes, size, "cut by the session's end");
      return;
  }
}

// Detail: "<why> after N of M bytes", then ": <error>" when there is one.
void fileService::recordPartial(const std::string& path, int64_t sent, int64_t size,
                                std::string_view why, std::string_view error) {
  std::string detail = fmt::format("{} after {} of {} bytes", why, sent, size);
  if (!error.empty()) detail += fmt::format(": {}", error);
  agent.writeAudit({.Kind = "file.partly_sent_to_technician",
                    .Session = agent.cfg.SessionID,
                    .Actor = actor,
                    .Path = path,
                    .Bytes = sent,
                    .Detail = std::move(detail)});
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
