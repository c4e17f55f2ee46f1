// The technician's end of the "files" channel: listings, downloads into local
// files and uploads of files and folders, with the short transfer list the
// window paints.

#include "protocol/files.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <thread>

#include <sys/stat.h>

#include "base/log.h"
#include "base/strings.h"
#include "fileops/fileops.h"
#include "rtc/peer.h"
#include "viewer/session.h"

namespace viewer {
namespace fs = std::filesystem;

struct Session::transfer {
  Transfer pub;                        // Moved, State and Detail under filesMu
  std::string rel;                     // a file of an uploaded folder: its path as sent
  std::mutex sinkMu;                   // guards sink
  std::unique_ptr<DownloadSink> sink;  // a download's local file until it ends
};

struct Session::upload {
  std::shared_ptr<peer::DataChannel> ch;
  fileops::File file;
  std::shared_ptr<transfer> t;
};

namespace {

// How long an upload waits for room before it looks at the buffered amount
// again even without news from the channel.
constexpr std::chrono::milliseconds roomPoll{5};

// The part of a path after its last slash or backslash.
std::string lastElement(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// A download written through fileops::IncomingFile: under a temporary name
// until Commit, removed on Abort or when dropped unfinished.
class incomingSink : public DownloadSink {
 public:
  explicit incomingSink(fileops::IncomingFile f) : file(std::move(f)) {}
  base::Status Write(std::span<const uint8_t> data) override { return file.Write(data); }
  base::Result<std::string> Commit() override {
    if (auto st = file.Commit(); !st) return base::Fail(st.error());
    return file.Path();
  }
  void Abort() override { file.Abort(); }

 private:
  fileops::IncomingFile file;
};

// One file of a folder upload.
struct item {
  std::string path;  // local path
  std::string rel;   // as sent: the folder's name, "/", the path below it
};

struct walkState {
  std::vector<item> items;
  int64_t total = 0;
  int skipped = 0;
  bool tooMany = false;
};

// Depth-first, each folder's entries in name order; links are not followed.
void walkFolder(const fs::path& dir, const std::string& relDir, walkState& w) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    ++w.skipped;
    return;
  }
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      ++w.skipped;
      break;
    }
    entries.push_back(*it);
  }
  std::sort(entries.begin(), entries.end(),
            [](const fs::directory_entry& a, const fs::directory_entry& b) {
              return a.path().filename().native() < b.path().filename().native();
            });
  for (const auto& e : entries) {
    const std::string name = e.path().filename().native();
    auto st = e.symlink_status(ec);
    if (ec) {
      ++w.skipped;
      continue;
    }
    if (fs::is_directory(st)) {
      walkFolder(e.path(), relDir + name + "/", w);
      if (w.tooMany) return;
      continue;
    }
    if (!fs::is_regular_file(st)) {
      ++w.skipped;
      continue;
    }
    uintmax_t size = e.file_size(ec);
    if (!ec) w.total += static_cast<int64_t>(size);
    w.items.push_back({e.path().native(), relDir + name});
    if (w.items.size() > static_cast<size_t>(FolderFileLimit)) {
      w.tooMany = true;
      return;
    }
  }
}

// The path with "." and ".." resolved and no trailing slash (except for "/").
fs::path cleaned(const std::string& path) {
  fs::path p = fs::path(path).lexically_normal();
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

base::Error statError(const std::string& path, int err) {
  return base::Wrapf(base::Error::FromErrno(err), "stat {}", path);
}

}  // namespace

base::Result<Download> DownloadInto(const std::string& folder, const std::string& name) {
  auto f = fileops::CreateInDownloads(folder, name);
  if (!f) return base::Fail(f.error());
  std::string path = f->Path();
  return Download{.Sink = std::make_unique<incomingSink>(std::move(*f)), .Path = std::move(path)};
}

std::string JoinRemote(std::string_view dir, std::string_view name) {
  const bool posix = !dir.empty() && dir.front() == '/';
  const std::string_view seps = posix ? "/" : "/\\";
  while (!dir.empty() && seps.find(dir.back()) != std::string_view::npos)
    dir.remove_suffix(1);
  std::string out(dir);
  out += posix ? '/' : '\\';
  out += name;
  return out;
}

std::string humanBytes(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  static constexpr std::array<std::string_view, 4> units{"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(n) / 1024;
  size_t unit = 0;
  while (v >= 1024 && unit + 1 < units.size()) {
    v /= 1024;
    ++unit;
  }
  if (v < 10) return fmt::format("{:.1f} {}", v, units[unit]);
  return fmt::format("{:.0f} {}", v, units[unit]);
}

// ---- reading the list

bool Session::Files() const {
  std::lock_guard lock(filesMu);
  return filesCh != nullptr;
}

std::string Session::Path() const {
  std::lock_guard lock(filesMu);
  return curPath;
}

std::vector<Transfer> Session::Transfers() const {
  std::lock_guard lock(filesMu);
  std::vector<Transfer> out;
  out.reserve(order.size());
  for (const auto& t : order)
    out.push_back(t->pub);
  return out;
}

void Session::remember(const std::shared_ptr<transfer>& t) {
  order.push_front(t);
  if (order.size() > maxTransfers) order.resize(maxTransfers);
}

void Session::notifyTransfers() {
  if (cfg.OnTransfers) cfg.OnTransfers();
}

void Session::finish(const std::shared_ptr<transfer>& t, TransferState state,
                     const std::string& detail) {
  {
    std::lock_guard lock(filesMu);
    t->pub.State = state;
    t->pub.Detail = detail;
  }
  notifyTransfers();
}

void Session::Note(const std::string& name, const std::string& detail) {
  auto t = std::make_shared<transfer>();
  {
    std::lock_guard lock(filesMu);
    t->pub = {.ID = ++nextUpload,
              .Dir = Outgoing,
              .Name = name,
              .State = Failed,
              .Detail = detail,
              .At = clock().Now()};
    remember(t);
  }
  notifyTransfers();
}

// ---- requests

base::Status Session::sendFile(const protocol::FileMsg& m) {
  std::shared_ptr<peer::DataChannel> ch;
  {
    std::lock_guard lock(filesMu);
    ch = filesCh;
  }
  if (!ch) return base::Fail(base::Error(errNoFiles));
  return ch->SendText(protocol::EncodeFileMsg(m));
}

base::Status Session::List(const std::string& path) {
  {
    std::lock_guard lock(filesMu);
    curPath = path;
  }
  return sendFile({.Op = std::string(protocol::FileList), .Path = path});
}

base::Status Session::Get(const std::string& remotePath) {
  if (!cfg.CreateDownload) return base::Fail(base::Error(errNoSink));
  return sendFile({.Op = std::string(protocol::FileGet), .Path = remotePath});
}

// ---- uploads

base::Status Session::Put(const std::string& localPath) {
  struct stat st;
  if (::stat(localPath.c_str(), &st) != 0) return base::Fail(statError(localPath, errno));
  if (S_ISDIR(st.st_mode)) {
    return base::Fail(
        base::Errorf("{} is a folder; use Send folder", cleaned(localPath).filename().native()));
  }
  auto u = prepareUpload(localPath, "");
  if (!u) return base::Fail(u.error());
  std::thread([self = shared_from_this(), u = std::move(*u)]() mutable {
    self->pump(std::move(u));
  }).detach();
  return {};
}

base::Status Session::PutFolder(const std::string& root) {
  struct stat st;
  if (::stat(root.c_str(), &st) != 0) return base::Fail(statError(root, errno));
  if (!S_ISDIR(st.st_mode)) return Put(root);

  const fs::path clean = cleaned(root);
  const std::string base = clean.filename().native();
  if (base.empty() || base == "." || base == "\\" || clean == clean.root_path()) {
    return base::Fail(std::string("choose a folder rather than a whole drive"));
  }

  walkState w;
  walkFolder(clean, base + "/", w);
  if (w.tooMany) {
    return base::Fail(base::Errorf("{} holds more than {} files; send it as a zip instead", base,
                                   FolderFileLimit));
  }
  if (w.items.empty()) return base::Fail(base::Errorf("{} has no files in it", base));
  base::Logf("viewer: sending folder {}: {} files, {} bytes, {} skipped", base, w.items.size(),
             w.total, w.skipped);
  if (w.skipped > 0) {
    Note(base, fmt::format("{} item(s) skipped: unreadable, or not a regular file", w.skipped));
  }
  std::thread([self = shared_from_this(), items = std::move(w.items)] {
    for (const auto& it : items) {
      if (self->closed.Fired()) return;
      auto u = self->prepareUpload(it.path, it.rel);
      if (!u) {
        self->Note(it.rel, u.error().Message());
        continue;
      }
      self->pump(std::move(*u));
    }
  }).detach();
  return {};
}

base::Result<Session::upload> Session::prepareUpload(const std::string& localPath,
                                                     const std::string& rel) {
  std::shared_ptr<peer::DataChannel> ch;
  {
    std::lock_guard lock(filesMu);
    ch = filesCh;
  }
  if (!ch) return base::Fail(base::Error(errNoFiles));
  auto opened = fileops::OpenForRead(localPath);
  if (!opened) {
    if (base::Is(opened.error(), std::errc::is_a_directory)) {
      return base::Fail(base::Errorf("{} is a folder", lastElement(localPath)));
    }
    return base::Fail(opened.error());
  }
  auto t = std::make_shared<transfer>();
  t->rel = rel;
  {
    std::lock_guard lock(filesMu);
    t->pub = {.ID = ++nextUpload,
              .Dir = Outgoing,
              .Name = rel.empty() ? lastElement(localPath) : rel,
              .Size = opened->Size,
              .State = Running,
              .At = clock().Now()};
    uploads[t->pub.ID] = t;
    remember(t);
  }
  notifyTransfers();
  return upload{.ch = std::move(ch), .file = std::move(opened->Handle), .t = std::move(t)};
}

void Session::onFilesDrained() {
  {
    std::lock_guard lock(roomMu);
    ++roomGeneration;
  }
  roomCv.notify_all();
}

bool Session::waitForRoom(peer::DataChannel& ch) {
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard lock(roomMu);
      seen = roomGeneration;
    }
    // Read with no lock held: the library may call onFilesDrained meanwhile.
    if (ch.BufferedAmount() <= uploadHighWater) return true;
    if (closed.Fired()) return false;
    std::unique_lock lock(roomMu);
    roomCv.wait_for(lock, roomPoll, [&] { return roomGeneration != seen; });
    if (closed.Fired()) return false;
  }
}

void Session::pump(upload u) {
  const std::shared_ptr<transfer>& t = u.t;
  peer::DataChannel& ch = *u.ch;
  uint32_t id = t->pub.ID;  // fixed at creation
  auto abandon = [&](const std::string& why) {
    (void)ch.SendText(protocol::EncodeFileMsg({.Op = std::string(protocol::FileCancel), .ID = id}));
    // Close() fires `closed` before it shuts the channels, so a send that
    // failed because of the close still reads as the session's end.
    finish(t, Failed, closed.Fired() ? std::string("session ended") : why);
  };

  std::string name;
  int64_t size;
  {
    std::lock_guard lock(filesMu);
    name = lastElement(t->pub.Name);
    size = t->pub.Size;
  }
  auto start = protocol::EncodeFileMsg({.Op = std::string(protocol::FilePutStart),
                                        .ID = id,
                                        .Rel = t->rel,
                                        .Name = name,
                                        .Size = size});
  if (auto st = ch.SendText(start); !st) return abandon(st.error().Message());

  std::array<uint8_t, protocol::ChunkHeaderLen + protocol::FileChunkSize> msg;
  auto header = protocol::EncodeChunkHeader(id);
  std::copy(header.begin(), header.end(), msg.begin());
  const std::span<uint8_t> block(msg.data() + protocol::ChunkHeaderLen, protocol::FileChunkSize);

  while (!closed.Fired()) {
    auto n = u.file.Read(block);
    if (!n) return abandon(n.error().Message());
    if (*n == 0) {
      auto end = protocol::EncodeFileMsg({.Op = std::string(protocol::FileEnd), .ID = id});
      if (auto st = ch.SendText(end); !st) return abandon(st.error().Message());
      return;  // complete once the other side acknowledges it
    }
    if (!waitForRoom(ch)) return abandon("session ended");
    if (auto st =
            ch.SendBinary(std::span<const uint8_t>(msg.data(), protocol::ChunkHeaderLen + *n));
        !st) {
      return abandon(st.error().Message());
    }
    {
      std::lock_guard lock(filesMu);
      t->pub.Moved += static_cast<int64_t>(*n);
    }
    notifyTransfers();
  }
  abandon("session ended");
}

// ---- what the other side sends, on the library's thread

void Session::onFilesOpen() {
  if (auto st = List(""); !st) base::Logf("viewer: list: {}", st.error());
}

void Session::onFilesMessage(std::span<const uint8_t> data, bool binary) {
  if (binary) {
    onChunk(data);
    return;
  }
  auto m = protocol::DecodeFileMsg(
      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (!m) return;
  if (m->Op == protocol::FileEnd) {
    endTransfer(*m);
  } else if (m->Op == protocol::FileError) {
    failTransfer(*m);
  } else if (m->Op == protocol::FileGetStart) {
    beginDownload(*m);
  } else if (m->Op == protocol::FileListResult) {
    if (cfg.OnListing)
      cfg.OnListing(
          {.Path = m->Path, .Entries = std::move(m->Entries), .Drives = std::move(m->Drives)});
  }
}

void Session::beginDownload(const protocol::FileMsg& m) {
  auto cancel = [&] { (void)sendFile({.Op = std::string(protocol::FileCancel), .ID = m.ID}); };
  if (!cfg.CreateDownload) {
    cancel();
    return;
  }
  auto created = cfg.CreateDownload(m.Name);
  auto t = std::make_shared<transfer>();
  if (!created) {
    base::Logf("viewer: cannot save {}: {}", base::Quote(m.Name), created.error());
    cancel();
    {
      std::lock_guard lock(filesMu);
      t->pub = {.ID = m.ID,
                .Dir = Incoming,
                .Name = m.Name,
                .Size = m.Size,
                .State = Failed,
                .Detail = created.error().Message(),
                .At = clock().Now()};
      remember(t);
    }
    notifyTransfers();
    return;
  }
  t->sink = std::move(created->Sink);
  std::shared_ptr<transfer> replaced;
  bool refused = false;
  {
    std::lock_guard lock(filesMu);
    if (filesClosed) {
      refused = true;
    } else {
      t->pub = {.ID = m.ID,
                .Dir = Incoming,
                .Name = lastElement(created->Path),
                .Size = m.Size,
                .State = Running,
                .At = clock().Now()};
      if (auto it = downloads.find(m.ID); it != downloads.end()) replaced = it->second;
      downloads[m.ID] = t;
      remember(t);
    }
  }
  if (refused) {
    // The session ended while the file was being made.
    t->sink->Abort();
    return;
  }
  if (replaced) {
    // The other side never reuses a download id; a second start makes the
    // first one's file unusable.
    std::lock_guard lock(replaced->sinkMu);
    if (replaced->sink) replaced->sink->Abort();
    replaced->sink.reset();
  }
  notifyTransfers();
}

void Session::onChunk(std::span<const uint8_t> data) {
  if (data.size() < protocol::ChunkHeaderLen) return;
  auto header = protocol::DecodeChunk(data.first(protocol::ChunkHeaderLen));
  if (!header) return;
  const uint32_t id = header->ID;
  std::shared_ptr<transfer> t;
  {
    std::lock_guard lock(filesMu);
    auto it = downloads.find(id);
    if (it == downloads.end()) return;
    t = it->second;
  }
  auto payload = data.subspan(protocol::ChunkHeaderLen);
  base::Status st;
  {
    std::lock_guard lock(t->sinkMu);
    if (!t->sink) return;  // ended meanwhile
    st = t->sink->Write(payload);
  }
  if (!st) {
    closeDownload(id);
    finish(t, Failed, st.error().Message());
    return;
  }
  {
    std::lock_guard lock(filesMu);
    t->pub.Moved += static_cast<int64_t>(payload.size());
  }
  notifyTransfers();
}

void Session::closeDownload(uint32_t id) {
  std::shared_ptr<transfer> t;
  {
    std::lock_guard lock(filesMu);
    auto it = downloads.find(id);
    if (it == downloads.end()) return;
    t = it->second;
    downloads.erase(it);
  }
  std::lock_guard lock(t->sinkMu);
  if (t->sink) t->sink->Abort();
  t->sink.reset();
}

void Session::endTransfer(const protocol::FileMsg& m) {
  std::shared_ptr<transfer> down, up;
  int64_t size = 0, moved = 0;
  {
    std::lock_guard lock(filesMu);
    if (auto it = downloads.find(m.ID); it != downloads.end()) {
      down = it->second;
      downloads.erase(it);
      size = down->pub.Size;
      moved = down->pub.Moved;
    } else if (auto u = uploads.find(m.ID); u != uploads.end()) {
      up = u->second;
      uploads.erase(u);
    }
  }
  if (down) {
    std::unique_ptr<DownloadSink> sink;
    {
      std::lock_guard lock(down->sinkMu);
      sink = std::move(down->sink);
    }
    if (size > 0 && size != moved) {
      if (sink) sink->Abort();
      finish(down, Failed,
             fmt::format("incomplete: {} of {}", humanBytes(moved), humanBytes(size)));
      return;
    }
    if (!sink) return;  // ended meanwhile
    if (auto saved = sink->Commit(); !saved) {
      finish(down, Failed, saved.error().Message());
      return;
    }
    finish(down, Complete, "saved to " + cfg.DownloadLabel);
    return;
  }
  if (up) {
    finish(up, Complete,
           "sent to " + (m.Path.empty() ? std::string("the remote machine") : lastElement(m.Path)));
  }
}

void Session::failTransfer(const protocol::FileMsg& m) {
  std::shared_ptr<transfer> t;
  bool download = false;
  {
    std::lock_guard lock(filesMu);
    if (auto it = downloads.find(m.ID); it != downloads.end()) {
      t = it->second;
      download = true;
    } else if (auto u = uploads.find(m.ID); u != uploads.end()) {
      t = u->second;
    }
    uploads.erase(m.ID);
  }
  if (t) {
    if (download) closeDownload(m.ID);
    finish(t, Failed, m.Msg);
    return;
  }
  base::Logf("viewer: file error: {}", m.Msg);
  auto line = std::make_shared<transfer>();
  {
    std::lock_guard lock(filesMu);
    line->pub = {.ID = m.ID,
                 .Dir = Incoming,
                 .Name = "Could not open that file",
                 .State = Failed,
                 .Detail = m.Msg,
                 .At = clock().Now()};
    remember(line);
  }
  notifyTransfers();
}

void Session::closeFiles() {
  std::map<uint32_t, std::shared_ptr<transfer>> open;
  {
    std::lock_guard lock(filesMu);
    filesClosed = true;
    open.swap(downloads);
    uploads.clear();
  }
  onFilesDrained();  // uploads waiting for room see the end at once
  for (auto& [id, t] : open) {
    {
      std::lock_guard lock(t->sinkMu);
      if (t->sink) t->sink->Abort();
      t->sink.reset();
    }
    finish(t, Failed, "the session ended before this finished");
  }
}

}  // namespace viewer
