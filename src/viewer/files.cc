/*
 * Moves files and folder listings over a data channel and keeps a list of transfer lines for
 * display. Messages from the other side are copied and handled in order on seq, the one place that
 * touches downloads, asked, partial and stale; uploads are read and sent one after another on
 * uploadWorker. What these two and the callers share (the lines' pub, uploads, order, the channel,
 * its sender and closed) is under mu. Listing and transfer callbacks are posted to notify, while
 * CreateDownload runs on seq itself. Requests need SetChannel first, and Close ends the client for
 * good.
 */
#include "viewer/files.h"

#include <algorithm>
#include <array>
#include <filesystem>

#include <sys/stat.h>

#include "base/log.h"
#include "base/strings.h"
#include "fileops/fileops.h"
#include "rtc/chunk_sender.h"
#include "rtc/peer.h"

namespace viewer {
namespace fs = std::filesystem;

// SetChannel gives ChunkSender the first of these; the build stops if it drifts from the peer's
// own mark.
static_assert(uploadHighWater == peer::FileHighWater);

// Held by shared pointer from order and from uploads or downloads at once, so a line that falls
// off the displayed list can still run to its end.
struct FileClient::transfer {
  Transfer pub;                        // Moved, State and Detail under mu
  std::unique_ptr<DownloadSink> sink;  // a download's local file until it ends; the sequence's
};

// A listing that comes in several messages. It is whole once Entries holds as many as size.
struct FileClient::partialListing {
  int64_t size = 0;  // the entries announced
  Listing listing;   // the parts so far
};

namespace {

// The part of a path after its last slash or backslash.
std::string lastElement(std::string_view path) {
  // Both separators count on every system, as remote paths may use either: "docs/a\b.txt" gives
  // "b.txt". A path that ends in a separator gives an empty string.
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

// One of these goes through the whole recursion. The total is for the log alone; tooMany tells
// each level to unwind.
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
  // A folder that cannot be opened counts as one skipped item, and the walk goes on with its
  // siblings.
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
  // The comparison is by bytes, so "B.txt" comes before "a.txt".
  std::sort(entries.begin(), entries.end(),
            [](const fs::directory_entry& a, const fs::directory_entry& b) {
              return a.path().filename().native() < b.path().filename().native();
            });
  for (const auto& e : entries) {
    const std::string name = e.path().filename().native();
    // Looks at the link itself, not its target. A link is then neither a folder nor a regular file
    // and ends up skipped, which also keeps a link to a parent folder from looping the walk.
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
    // A file whose size cannot be read stays in the list and only the total misses it; uploadFile
    // reports the trouble if opening fails too.
    if (!ec) w.total += static_cast<int64_t>(size);
    w.items.push_back({e.path().native(), relDir + name});
    // Tested after the push, so exactly FolderFileLimit files pass and one more ends the walk.
    if (w.items.size() > static_cast<size_t>(FolderFileLimit)) {
      w.tooMany = true;
      return;
    }
  }
}

// The path with "." and ".." resolved and no trailing slash (except for "/").
fs::path cleaned(const std::string& path) {
  // "/home/a/../docs/" first becomes "/home/docs/", whose filename is empty, and parent_path then
  // takes the slash off. For "/" there is no relative part, so it stays as it is.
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
  // Read before the move below: the initialisers run in order, so Sink would have taken the file
  // by the time Path asked for it.
  std::string path = f->Path();
  return Download{.Sink = std::make_unique<incomingSink>(std::move(*f)), .Path = std::move(path)};
}

std::string JoinRemote(std::string_view dir, std::string_view name) {
  // The remote system is told from the first character. In a path that starts with "/" a backslash
  // may be part of a name, so only slashes are trimmed there. "/" with "a" is trimmed to nothing
  // and gives "/a"; "C:\" with "a" gives "C:\a".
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
  // 1536 bytes give 1.5 and print as "1.5 KB"; 20480 give 20 and print as "20 KB". The loop stops
  // at the last unit, so larger values just grow as TB.
  while (v >= 1024 && unit + 1 < units.size()) {
    v /= 1024;
    ++unit;
  }
  if (v < 10) return fmt::format("{:.1f} {}", v, units[unit]);
  return fmt::format("{:.0f} {}", v, units[unit]);
}

// ---- the client

FileClient::FileClient(FileCallbacks callbacks, base::Notifier& n, base::Clock& c)
    : cb(std::move(callbacks)), notify(n), clock(c) {}

// Close comes first because it wakes an upload that waits for room, which would otherwise hold up
// the worker's shutdown. Both queues are shut down here, while the members their jobs reach
// through this still exist.
FileClient::~FileClient() {
  Close();
  uploadWorker.Shutdown();
  seq.Shutdown();
}

void FileClient::SetChannel(std::shared_ptr<peer::DataChannel> channel) {
  auto s = std::make_shared<peer::ChunkSender>(channel, uploadHighWater);
  std::lock_guard lock(mu);
  if (closed) return;
  // Channel and sender change under one lock, and uploadFile reads them under one, so an upload
  // never pairs one channel with another's sender. After Close a new channel is ignored.
  ch = std::move(channel);
  sender = std::move(s);
}

std::shared_ptr<peer::DataChannel> FileClient::Channel() const {
  std::lock_guard lock(mu);
  return ch;
}

void FileClient::Close() {
  std::shared_ptr<peer::ChunkSender> s;
  {
    std::lock_guard lock(mu);
    if (closed) return;
    // Set before the sender is stopped: the upload that wakes up asks isClosed to choose its
    // closing words. Later calls of Close return above and post nothing.
    closed = true;
    s = sender;
  }
  // An upload waiting for room sees the end at once.
  if (s) s->Stop();
  // Posted rather than called, since the downloads belong to seq. Messages queued earlier are
  // handled first.
  seq.Post([this] { endDownloads(); });
}

bool FileClient::isClosed() const {
  std::lock_guard lock(mu);
  return closed;
}

void FileClient::Flush() {
  seq.Flush();
}

// ---- reading the list

bool FileClient::Files() const {
  std::lock_guard lock(mu);
  return ch != nullptr;
}

std::string FileClient::Path() const {
  std::lock_guard lock(mu);
  return curPath;
}

std::vector<Transfer> FileClient::Transfers() const {
  std::lock_guard lock(mu);
  std::vector<Transfer> out;
  out.reserve(order.size());
  for (const auto& t : order)
    out.push_back(t->pub);
  return out;
}

// Under mu.
void FileClient::remember(const std::shared_ptr<transfer>& t) {
  // Newest first. Trimming drops the oldest line from view only; uploads or downloads still hold a
  // transfer that is under way.
  order.push_front(t);
  if (order.size() > maxTransfers) order.resize(maxTransfers);
}

void FileClient::notifyTransfers() {
  // The callback is copied into the job, so the job does not reach back into this object when it
  // runs.
  if (cb.OnTransfers) notify.Post([f = cb.OnTransfers] { f(); });
}

void FileClient::finish(const std::shared_ptr<transfer>& t, TransferState state,
                        const std::string& detail) {
  {
    std::lock_guard lock(mu);
    // Overwrites whatever the line said before, so the last call wins. That is why abandon in
    // uploadFile looks at the state first.
    t->pub.State = state;
    t->pub.Detail = detail;
  }
  notifyTransfers();
}

// Adds a line that is failed from the start, for something that never became a transfer. It takes
// its id from the uploads' counter but is not entered in uploads, so no answer can change it.
void FileClient::Note(const std::string& name, const std::string& detail) {
  auto t = std::make_shared<transfer>();
  {
    std::lock_guard lock(mu);
    t->pub = {.ID = ++nextUpload,
              .Dir = DirectionOutgoing,
              .Name = name,
              .State = TransferStateFailed,
              .Detail = detail,
              .At = clock.Now()};
    remember(t);
  }
  notifyTransfers();
}

// ---- requests

base::Status FileClient::sendControl(const protocol::FileMsg& m) {
  // A copy of the pointer, so the send runs without mu and the channel lives through it even if
  // SetChannel replaces it meanwhile.
  auto channel = Channel();
  if (!channel) return base::Fail(base::Error(errNoFiles));
  return channel->SendText(protocol::EncodeFileMsg(m));
}

base::Status FileClient::List(const std::string& path) {
  {
    std::lock_guard lock(mu);
    // Noted before the check, so Path() gives the folder last asked for even when there is no
    // channel.
    curPath = path;
    if (!ch) return base::Fail(base::Error(errNoFiles));
  }
  seq.Post([this, path] {
    // Parts of an earlier listing still to come are of no use now; the rest
    // of them, still on the way, must not pass for the start of the answer.
    if (partial) {
      // With 500 entries announced and 200 gathered, Left is 300, and onListing swallows that
      // many. When nothing is partial, an earlier stale count is left to run on.
      stale = {.Path = partial->listing.Path,
               .Size = partial->size,
               .Left = partial->size - static_cast<int64_t>(partial->listing.Entries.size())};
      partial.reset();
    }
    if (auto st = sendControl({.Op = std::string(protocol::FileList), .Path = path}); !st)
      base::Logf("viewer: list: {}", st.error());
  });
  return {};
}

base::Status FileClient::Get(const std::string& remotePath) {
  if (!cb.CreateDownload) return base::Fail(base::Error(errNoSink));
  if (!Files()) return base::Fail(base::Error(errNoFiles));
  // Success means only that the request was queued. A send that fails later is logged, as the
  // caller has long returned.
  seq.Post([this, remotePath] {
    if (auto st = sendControl({.Op = std::string(protocol::FileGet), .Path = remotePath}); !st) {
      base::Logf("viewer: get: {}", st.error());
      return;
    }
    // The answer cannot overtake this line, because messages are handled on seq too. beginDownload
    // accepts only paths found here.
    asked.push_back(remotePath);
    // The oldest request is forgotten when too many wait, and a late answer to it is then dropped
    // as unasked.
    if (asked.size() > MaxWaitingGets) asked.pop_front();
  });
  return {};
}

// ---- uploads

base::Status FileClient::Put(const std::string& localPath) {
  struct stat st;
  // Checked on the caller's thread so that a wrong path is returned as an error at once; what goes
  // wrong later shows as a line in the list. stat follows links, so a link to a folder counts as a
  // folder.
  if (::stat(localPath.c_str(), &st) != 0) return base::Fail(statError(localPath, errno));
  if (S_ISDIR(st.st_mode)) {
    return base::Fail(
        base::Errorf("{} is a folder; use Send folder", cleaned(localPath).filename().native()));
  }
  if (!Files()) return base::Fail(base::Error(errNoFiles));
  // The empty rel marks a file sent by itself rather than as part of a folder.
  uploadWorker.Post([this, localPath] { uploadFile(localPath, ""); });
  return {};
}

base::Status FileClient::PutFolder(const std::string& root) {
  struct stat st;
  if (::stat(root.c_str(), &st) != 0) return base::Fail(statError(root, errno));
  if (!S_ISDIR(st.st_mode)) return Put(root);

  const fs::path clean = cleaned(root);
  const std::string base = clean.filename().native();
  // The folder's own name heads each path that is sent, so a root or ".", which has no name to
  // give, is refused.
  if (base.empty() || base == "." || base == "\\" || clean == clean.root_path()) {
    return base::Fail(std::string("choose a folder rather than a whole drive"));
  }
  if (!Files()) return base::Fail(base::Error(errNoFiles));
  uploadWorker.Post([this, root] { uploadFolder(root); });
  return {};
}

void FileClient::uploadFolder(const std::string& root) {
  if (isClosed()) return;
  const fs::path clean = cleaned(root);
  const std::string base = clean.filename().native();
  walkState w;
  // For /home/photos the prefix is "photos/", so /home/photos/2020/a.jpg is sent as
  // "photos/2020/a.jpg".
  walkFolder(clean, base + "/", w);
  // The walk is finished before the first file is sent, so a folder over the limit sends nothing
  // rather than a part.
  if (w.tooMany) {
    Note(base, fmt::format("{} holds more than {} files; send it as a zip instead", base,
                           FolderFileLimit));
    return;
  }
  if (w.items.empty()) {
    Note(base, fmt::format("{} has no files in it", base));
    return;
  }
  base::Logf("viewer: sending folder {}: {} files, {} bytes, {} skipped", base, w.items.size(),
             w.total, w.skipped);
  if (w.skipped > 0) {
    Note(base, fmt::format("{} item(s) skipped: unreadable, or not a regular file", w.skipped));
  }
  for (const auto& it : w.items) {
    if (isClosed()) return;
    uploadFile(it.path, it.rel);
  }
}

// Runs on uploadWorker and returns when the file is sent or given up. The line is made first, then
// come the start message, the chunks and the end message. A successful send leaves the line
// running: endTransfer completes it when the other side confirms, and failTransfer can fail it at
// any point before that.
void FileClient::uploadFile(const std::string& localPath, const std::string& rel) {
  std::shared_ptr<peer::DataChannel> channel;
  std::shared_ptr<peer::ChunkSender> s;
  {
    std::lock_guard lock(mu);
    if (closed) return;
    channel = ch;
    s = sender;
  }
  const std::string shown = rel.empty() ? lastElement(localPath) : rel;
  if (!channel) {
    Note(shown, base::Error(errNoFiles).Message());
    return;
  }
  auto opened = fileops::OpenForRead(localPath);
  if (!opened) {
    // Put has checked this already, but the path may have changed while the job waited in the
    // queue.
    if (base::Is(opened.error(), std::errc::is_a_directory)) {
      Note(shown, fmt::format("{} is a folder", lastElement(localPath)));
    } else {
      Note(shown, opened.error().Message());
    }
    return;
  }
  auto t = std::make_shared<transfer>();
  uint32_t id;
  {
    std::lock_guard lock(mu);
    id = ++nextUpload;
    t->pub = {.ID = id,
              .Dir = DirectionOutgoing,
              .Name = shown,
              .Size = opened->Size,
              .State = TransferStateRunning,
              .At = clock.Now()};
    // Entered before the start message goes out, because the answer is handled on another thread
    // and has to find the id.
    uploads[id] = t;
    remember(t);
  }
  notifyTransfers();

  // The other side's error (its disk is full, say) ends the line, and with
  // it the sending: the line keeps its words.
  auto failedThere = [this, &t] {
    std::lock_guard lock(mu);
    return t->pub.State != TransferStateRunning;
  };
  auto abandon = [&](const std::string& why) {
    // If the other side failed it, the line has its reason and no cancel is due. After Close,
    // endDownloads may have failed the line as well, so a closed session goes on to the cancel
    // regardless.
    if (failedThere() && !isClosed()) return;
    (void)channel->SendText(
        protocol::EncodeFileMsg({.Op = std::string(protocol::FileCancel), .ID = id}));
    // Close stops the sender before the channels shut, so a send that failed
    // because of the close still reads as the session's end.
    finish(t, TransferStateFailed, isClosed() ? std::string("session ended") : why);
  };

  // A folder's file goes out with Rel "photos/2020/a.jpg" and Name "a.jpg"; a single file has an
  // empty Rel. The size is that of the opened file, not of the earlier stat.
  auto start = protocol::EncodeFileMsg({.Op = std::string(protocol::FilePutStart),
                                        .ID = id,
                                        .Rel = rel,
                                        .Name = lastElement(shown),
                                        .Size = opened->Size});
  if (auto st = channel->SendText(start); !st) return abandon(st.error().Message());

  fileops::File& file = opened->Handle;
  // Send reports failed reads and failed sends through the same result. The read error is kept
  // aside here so that the line can show the file's own trouble.
  std::optional<base::Error> readErr;
  auto read = [&](std::span<uint8_t> into) -> base::Result<size_t> {
    auto n = file.Read(into);
    if (!n) readErr = n.error();
    return n;
  };
  auto progress = [&](int64_t total) {
    {
      std::lock_guard lock(mu);
      // The sender passes the running total, so it is assigned here, whereas onChunk adds each
      // payload.
      t->pub.Moved = total;
    }
    notifyTransfers();
  };
  auto outcome = s->Send(
      id, read, [&] { return isClosed() || failedThere(); }, progress);
  if (!outcome) {
    // The line shows the channel's own words, as for the other sends.
    const base::Error& err = outcome.error();
    if (readErr) return abandon(readErr->Message());
    return abandon(err.Cause() ? err.Cause()->Message() : err.Message());
  }
  // The send was stopped, by Close or by an error from the other side. In the second case abandon
  // leaves the line alone.
  if (*outcome != peer::ChunkSender::SendDone) return abandon("session ended");
  auto end = protocol::EncodeFileMsg({.Op = std::string(protocol::FileEnd), .ID = id});
  if (auto st = channel->SendText(end); !st) return abandon(st.error().Message());
  // Complete once the other side acknowledges it.
}

// ---- what the other side sends

void FileClient::OnOpen() {
  // List only takes note of the path and posts the request.
  if (auto st = List(""); !st) base::Logf("viewer: list: {}", st.error());
}

void FileClient::OnMessage(std::span<const uint8_t> data, bool binary) {
  // The bytes are copied because the job runs after the caller's span may be gone. A single queue
  // keeps the order of arrival, so a file's start is handled before its chunks.
  seq.Post([this, copy = std::vector<uint8_t>(data.begin(), data.end()), binary]() mutable {
    handle(std::move(copy), binary);
  });
}

void FileClient::OnBufferedAmountLow() {
  std::shared_ptr<peer::ChunkSender> s;
  {
    std::lock_guard lock(mu);
    s = sender;
  }
  // Called directly and not through seq, and outside mu: it is the upload worker that waits for
  // this.
  if (s) s->OnLow();
}

void FileClient::handle(std::vector<uint8_t> data, bool binary) {
  // Binary messages carry file chunks and text carries control messages. Text that does not
  // decode, or has another Op, is dropped without an answer.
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
    onListing(*m);
  }
}

void FileClient::onListing(protocol::FileMsg& m) {
  auto deliver = [this](Listing l) {
    if (cb.OnListing) notify.Post([f = cb.OnListing, l = std::move(l)] { f(l); });
  };
  // The other side answers one request after another, so the rest of a
  // dropped listing comes whole, before anything else.
  const auto n = static_cast<int64_t>(m.Entries.size());
  if (stale.Left > 0) {
    // With Left at 300, a matching part of 200 leaves 100 and the next 100 end the skipping. The
    // first message that does not fit clears stale and is taken as the new answer.
    if (m.Size > 0 && m.Path == stale.Path && m.Size == stale.Size && n <= stale.Left) {
      stale.Left -= n;
      return;
    }
    stale = {};
  }
  if (m.Size == 0) {
    // A listing in one message, as every small folder's is.
    partial.reset();
    deliver({.Path = m.Path, .Entries = std::move(m.Entries), .Drives = std::move(m.Drives)});
    return;
  }
  // Refused before anything is gathered, which bounds the memory one listing can take.
  if (m.Size < 0 || m.Size > MaxListingEntries) {
    base::Logf("viewer: dropping a listing of {} that announces {} entries", base::Quote(m.Path),
               m.Size);
    partial.reset();
    return;
  }
  if (!partial || partial->listing.Path != m.Path || partial->size != m.Size) {
    // Another folder's parts, or a new answer: what was gathered is dropped.
    partial = std::make_unique<partialListing>();
    partial->size = m.Size;
    partial->listing.Path = m.Path;
  }
  auto& entries = partial->listing.Entries;
  // Tested before appending, so the gathered entries never exceed the announced size. With 500
  // announced and 400 gathered, a part of 101 drops the listing.
  if (entries.size() + m.Entries.size() > static_cast<size_t>(partial->size)) {
    base::Logf("viewer: dropping a listing of {} with more entries than the {} it announced",
               base::Quote(m.Path), partial->size);
    partial.reset();
    return;
  }
  std::move(m.Entries.begin(), m.Entries.end(), std::back_inserter(entries));
  std::move(m.Drives.begin(), m.Drives.end(), std::back_inserter(partial->listing.Drives));
  if (entries.size() < static_cast<size_t>(partial->size)) return;
  Listing whole = std::move(partial->listing);
  partial.reset();
  deliver(std::move(whole));
}

void FileClient::beginDownload(const protocol::FileMsg& m) {
  // The session ended: no file is made.
  if (isClosed()) return;
  // Only an answer to a Get makes a file. No cancel goes back for the
  // others: "cancel" names no direction, and the id may be one of our
  // uploads'.
  auto ask = std::find(asked.begin(), asked.end(), m.Path);
  if (m.ID == 0 || ask == asked.end()) {
    base::Logf("viewer: dropping a download nobody asked for (id {}, {})", m.ID,
               base::Quote(m.Path));
    return;
  }
  // One start uses up one request, so a file asked for twice may start twice. The path has to
  // match the string given to Get exactly.
  asked.erase(ask);
  auto cancel = [&] { (void)sendControl({.Op = std::string(protocol::FileCancel), .ID = m.ID}); };
  if (!cb.CreateDownload) {
    cancel();
    return;
  }
  // A size is a count of bytes: a negative one announces no real file.
  base::Result<Download> created =
      m.Size < 0 ? base::Fail(base::Errorf("the remote machine announced {} bytes", m.Size))
                 : cb.CreateDownload(m.Name);
  auto t = std::make_shared<transfer>();
  // The other side is told to stop and the line gives the reason. The id never enters downloads,
  // so chunks already on their way are ignored by onChunk.
  if (!created) {
    base::Logf("viewer: cannot save {}: {}", base::Quote(m.Name), created.error());
    cancel();
    {
      std::lock_guard lock(mu);
      t->pub = {.ID = m.ID,
                .Dir = DirectionIncoming,
                .Name = m.Name,
                .Size = m.Size,
                .State = TransferStateFailed,
                .Detail = created.error().Message(),
                .At = clock.Now()};
      remember(t);
    }
    notifyTransfers();
    return;
  }
  t->sink = std::move(created->Sink);
  {
    std::lock_guard lock(mu);
    // The line shows the name the local file got, which need not be the one the other side sent.
    t->pub = {.ID = m.ID,
              .Dir = DirectionIncoming,
              .Name = lastElement(created->Path),
              .Size = m.Size,
              .State = TransferStateRunning,
              .At = clock.Now()};
    remember(t);
  }
  auto& slot = downloads[m.ID];
  if (slot && slot->sink) {
    // The other side never reuses a download id; a second start makes the
    // first one's file unusable.
    slot->sink->Abort();
    slot->sink.reset();
  }
  slot = t;
  notifyTransfers();
}

void FileClient::onChunk(std::span<const uint8_t> data) {
  if (data.size() < protocol::ChunkHeaderLen) return;
  auto header = protocol::DecodeChunk(data.first(protocol::ChunkHeaderLen));
  if (!header) return;
  const uint32_t id = header->ID;
  auto it = downloads.find(id);
  // Chunks may still arrive after a download was cancelled or failed; its entry is gone by then
  // and they are ignored.
  if (it == downloads.end()) return;
  std::shared_ptr<transfer> t = it->second;
  if (!t->sink) return;
  auto payload = data.subspan(protocol::ChunkHeaderLen);
  int64_t size, moved;
  {
    // A download's counts are written only on seq, where this runs, so both values still hold
    // after the lock is released.
    std::lock_guard lock(mu);
    size = t->pub.Size;
    moved = t->pub.Moved;
  }
  // The start announced the file's size (0 for an empty file): more than
  // that is not the file that was asked for, and would fill the disk.
  if (static_cast<int64_t>(payload.size()) > size - moved) {
    closeDownload(id);
    (void)sendControl({.Op = std::string(protocol::FileCancel), .ID = id});
    finish(t, TransferStateFailed,
           fmt::format("more data than the {} announced", humanBytes(size)));
    return;
  }
  if (auto st = t->sink->Write(payload); !st) {
    closeDownload(id);
    // Else the other side goes on sending the rest of the file for nothing.
    (void)sendControl({.Op = std::string(protocol::FileCancel), .ID = id});
    finish(t, TransferStateFailed, st.error().Message());
    return;
  }
  {
    std::lock_guard lock(mu);
    // Counted only after the write succeeded, so endTransfer compares the size with what the sink
    // really took.
    t->pub.Moved += static_cast<int64_t>(payload.size());
  }
  notifyTransfers();
}

// Removes the entry and discards the unfinished file, and does nothing for an unknown id. The line
// is left as it was, so the callers call finish themselves.
void FileClient::closeDownload(uint32_t id) {
  auto it = downloads.find(id);
  if (it == downloads.end()) return;
  std::shared_ptr<transfer> t = it->second;
  downloads.erase(it);
  if (t->sink) t->sink->Abort();
  t->sink.reset();
}

void FileClient::endTransfer(const protocol::FileMsg& m) {
  // The same message ends a download or confirms an upload. It names no direction, so downloads
  // are searched first and uploads only when none has the id.
  if (auto it = downloads.find(m.ID); it != downloads.end()) {
    std::shared_ptr<transfer> down = it->second;
    downloads.erase(it);
    std::unique_ptr<DownloadSink> sink = std::move(down->sink);
    int64_t size, moved;
    {
      std::lock_guard lock(mu);
      size = down->pub.Size;
      moved = down->pub.Moved;
    }
    // 600 bytes of 1000 read "incomplete: 600 B of 1000 B" and the file is discarded. A size of 0
    // needs no test, since onChunk lets no bytes through for it.
    if (size > 0 && size != moved) {
      if (sink) sink->Abort();
      finish(down, TransferStateFailed,
             fmt::format("incomplete: {} of {}", humanBytes(moved), humanBytes(size)));
      return;
    }
    if (!sink) return;  // ended meanwhile
    if (auto saved = sink->Commit(); !saved) {
      finish(down, TransferStateFailed, saved.error().Message());
      return;
    }
    finish(down, TransferStateComplete, "saved to " + cb.DownloadLabel);
    return;
  }
  std::shared_ptr<transfer> up;
  {
    // The upload is taken out under the lock and finished after it, because finish locks mu
    // itself.
    std::lock_guard lock(mu);
    if (auto u = uploads.find(m.ID); u != uploads.end()) {
      up = u->second;
      uploads.erase(u);
    }
  }
  if (up) {
    finish(up, TransferStateComplete,
           "sent to " + (m.Path.empty() ? std::string("the remote machine") : lastElement(m.Path)));
  }
}

// Failing an upload's line here is also what stops its sending: failedThere sees the new state on
// the worker's side.
void FileClient::failTransfer(const protocol::FileMsg& m) {
  std::shared_ptr<transfer> t;
  if (auto it = downloads.find(m.ID); it != downloads.end()) {
    t = it->second;
    closeDownload(m.ID);
  }
  {
    std::lock_guard lock(mu);
    if (auto u = uploads.find(m.ID); u != uploads.end()) {
      if (!t) t = u->second;
      uploads.erase(u);
    }
  }
  if (t) {
    finish(t, TransferStateFailed, m.Msg);
    return;
  }
  base::Logf("viewer: file error: {}", m.Msg);
  // The error belongs to no known transfer, as when a request is refused before any start message,
  // so it gets a line of its own.
  auto line = std::make_shared<transfer>();
  {
    std::lock_guard lock(mu);
    line->pub = {.ID = m.ID,
                 .Dir = DirectionIncoming,
                 .Name = "Could not open that file",
                 .State = TransferStateFailed,
                 .Detail = m.Msg,
                 .At = clock.Now()};
    remember(line);
  }
  notifyTransfers();
}

void FileClient::endDownloads() {
  std::map<uint32_t, std::shared_ptr<transfer>> unconfirmed;
  {
    std::lock_guard lock(mu);
    // Swapped out whole, so the loop below can call finish, which takes mu, and a late
    // confirmation finds nothing to complete.
    unconfirmed.swap(uploads);
  }
  // Sent or not, an upload the other side has not confirmed did not finish.
  for (auto& [id, t] : unconfirmed)
    finish(t, TransferStateFailed, "session ended");
  partial.reset();
  auto open = std::move(downloads);
  // A moved-from map may still hold something, so it is emptied explicitly.
  downloads.clear();
  for (auto& [id, t] : open) {
    // Discards the unfinished file now rather than when the last pointer to the line goes.
    if (t->sink) t->sink->Abort();
    t->sink.reset();
    finish(t, TransferStateFailed, "the session ended before this finished");
  }
}

}  // namespace viewer
