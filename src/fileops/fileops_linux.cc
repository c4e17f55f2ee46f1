// File operations on Linux: descriptors, *at() calls relative to open folders
// for received files, and the XDG and mount-table sources of folders and roots.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/strings.h"
#include "fileops/fileops.h"
#include "fileops/internal.h"

namespace fileops {
namespace {

// Received files came from another machine and are the local user's alone
// until they choose otherwise, like the audit log.
constexpr mode_t fileMode = 0600;
// Used for folders made by both mkdirAll and CreateInTree.
constexpr mode_t dirMode = 0700;
// Shared by createIncoming, Commit and uniquePath, whose loops include this value, so a name has
// at most 1000 candidates: itself and the numbers 1 to 999.
constexpr int maxNumber = 999;  // numbered names stop at "stem (999).ext"

// Takes the error number as an argument so that a caller can save errno before cleanup calls
// overwrite it.
base::Error sysError(std::string_view op, std::string_view path, int errnum) {
  return base::Wrapf(base::Error::FromErrno(errnum), "{} {}", op, path);
}

// A path with a NUL byte would name a shorter path than the one asked for.
bool hasNul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

// Resetting the caller's variable to -1 makes a second call harmless; without it a descriptor
// number reused meanwhile could be closed by mistake.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A file that cannot be opened reads as empty, so the parsers fed from here simply find no
// entries. Streaming to the end, without asking for a size first, matters for /proc files, which
// report a size of 0.
std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A false result alone does not mean the name is free: err then holds the reason, and only ENOENT
// says that nothing is there. err is left untouched on true. A dangling link counts as existing
// because links are not followed.
bool lexists(int dirFd, const std::string& name, int& err) {
  struct stat st;
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  err = errno;
  return false;
}

// Renames within or across folders without ever replacing the target: 0, or
// -1 with errno (EEXIST when the target exists).
int renameNoReplace(int fromDir, const std::string& from, int toDir, const std::string& to) {
  if (::renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only errors that say the flag is unsupported lead to the fallbacks below; EEXIST, EXDEV and
  // others go straight back to the caller with errno intact.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
  // The file system lacks the flag: a hard link fails on an existing target.
  if (::linkat(fromDir, from.c_str(), toDir, to.c_str(), 0) == 0) {
    ::unlinkat(fromDir, from.c_str(), 0);
    return 0;
  }
  // An existing target is a final answer. Other link errors fall through to the plain rename.
  if (errno == EEXIST) return -1;
  // No hard links either (FAT and friends): check, then rename.
  int err = 0;
  if (lexists(toDir, to, err)) {
    // Set by hand because lexists succeeded and left no error; Commit tests for EEXIST to move on
    // to the next number.
    errno = EEXIST;
    return -1;
  }
  return ::renameat(fromDir, from.c_str(), toDir, to.c_str());
}

// Works from the deepest folder upwards: when path is missing, the parent is made first by
// recursion and then path itself. Stat follows links, so a link to a folder is accepted as a
// folder.
base::Status mkdirAll(const std::string& path) {
  if (hasNul(path)) return base::Fail(sysError("mkdir", path, EINVAL));
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Fail(sysError("mkdir", path, ENOTDIR));
  }
  // Trailing slashes are skipped before the parent is cut off: for "/a/b/c/" the last other
  // character is c, the slash before it is at 4, and the parent is "/a/b".
  size_t slash = path.find_last_not_of('/');
  slash = slash == std::string::npos ? std::string::npos : path.rfind('/', slash);
  // The recursion ends at a first-level folder such as "/a", whose slash is at 0, and at a
  // relative name without a slash.
  if (slash != std::string::npos && slash > 0) {
    if (auto st2 = mkdirAll(path.substr(0, slash)); !st2) return st2;
  }
  if (::mkdir(path.c_str(), dirMode) != 0) {
    // Saved because the stat below may overwrite errno.
    int err = errno;
    // Made meanwhile by someone else: fine when it is a folder.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::Fail(sysError("mkdir", path, err));
  }
  return {};
}

// Trailing slashes are ignored, so "/a/b/" gives "b"; "/" alone gives an empty string.
std::string lastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/')
    path.remove_suffix(1);
  size_t i = path.rfind('/');
  return std::string(i == std::string_view::npos ? path : path.substr(i + 1));
}

}  // namespace

// ---- File

File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  // Without this both objects would close the same descriptor.
  other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
  // On self-assignment closeFd would close the very descriptor that is to be kept.
  if (this != &other) {
    closeFd(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  closeFd(fd_);
}

base::Result<size_t> File::Read(std::span<uint8_t> buf) {
  if (fd_ < 0) return base::Fail(sysError("read", path_, EBADF));
  while (true) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    // An interrupted read is retried, as nothing was transferred. A short read is returned as it
    // is, so callers must loop until they get 0.
    if (errno != EINTR) return base::Fail(sysError("read", path_, errno));
  }
}

// Writes all of data to fd, retrying short writes and interruptions; errors
// name path. Adds the bytes written to *count when given.
static base::Status writeAll(int fd, const std::string& path, std::span<const uint8_t> data,
                             int64_t* count = nullptr) {
  if (fd < 0) return base::Fail(sysError("write", path, EBADF));
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(sysError("write", path, errno));
    }
    // Counted after each partial write, so after a failure the count still matches the bytes that
    // were accepted.
    if (count) *count += n;
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

base::Status File::Write(std::span<const uint8_t> data) {
  return writeAll(fd_, path_, data);
}

base::Status File::Close() {
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  // Cleared before the result is looked at, so the destructor does not close the number again,
  // even after a failed close.
  fd_ = -1;
  // After EINTR the descriptor is gone on Linux; nothing is lost that a retry could save.
  if (rc != 0 && errno != EINTR) return base::Fail(sysError("close", path_, errno));
  return {};
}

// ---- IncomingFile

IncomingFile::IncomingFile(IncomingFile&& other) noexcept {
  *this = std::move(other);
}

// Ownership lies in the two descriptors: setting both to -1 in other turns its later Abort into a
// no-op, so the temporary file is not deleted under the new owner.
IncomingFile& IncomingFile::operator=(IncomingFile&& other) noexcept {
  if (this != &other) {
    // The file this object held so far is given up and its temporary file removed before the
    // members are overwritten. In the move constructor the descriptors are still -1, so nothing
    // happens here.
    Abort();
    dirFd_ = std::exchange(other.dirFd_, -1);
    fd_ = std::exchange(other.fd_, -1);
    dirPath_ = std::move(other.dirPath_);
    base_ = std::move(other.base_);
    number_ = other.number_;
    name_ = std::move(other.name_);
    tempName_ = std::move(other.tempName_);
    path_ = std::move(other.path_);
    written_ = other.written_;
  }
  return *this;
}

IncomingFile::~IncomingFile() {
  Abort();
}

// Leaves the temporary name alone, unlike Abort. Commit uses it once the rename has already taken
// that name away.
void IncomingFile::closeAll() {
  closeFd(fd_);
  closeFd(dirFd_);
}

base::Status IncomingFile::Write(std::span<const uint8_t> data) {
  // Passing written_ keeps Written() exact even when the write fails halfway.
  return writeAll(fd_, path_, data, &written_);
}

// Tests dirFd_ and not fd_, because Commit has already closed fd_ when it calls this after a
// failure; a test of fd_ would leave the temporary file behind.
void IncomingFile::Abort() {
  if (dirFd_ < 0) return;
  closeFd(fd_);
  ::unlinkat(dirFd_, tempName_.c_str(), 0);
  // Closed last, since the removal above is relative to it. The -1 it leaves makes a second Abort
  // do nothing.
  closeFd(dirFd_);
}

base::Status IncomingFile::Commit() {
  if (fd_ < 0) return base::Fail(sysError("close", path_, EBADF));
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0 && errno != EINTR) {
    // Abort makes system calls of its own that may change errno, so the close error is saved
    // first.
    int err = errno;
    Abort();
    return base::Fail(sysError("close", path_, err));
  }
  // The final name was free when the file was created; if another program
  // took it since, move on to the next free number rather than replace it.
  for (int n = number_; n <= maxNumber; ++n) {
    // Numbers are applied to base_, not name_: a file first given "a (1).txt" moves on to "a
    // (2).txt" and not to "a (1) (1).txt".
    std::string candidate = n == 0 ? base_ : numberedName(base_, n);
    // The reservation check below leaves out n == number_, because the partial name found there
    // would be this object's own temporary file.
    int err = 0;
    // Skip names that another incoming file has reserved.
    if (n != number_ && lexists(dirFd_, partialName(candidate), err)) continue;
    if (renameNoReplace(dirFd_, tempName_, dirFd_, candidate) == 0) {
      name_ = candidate;
      path_ = joinPath(dirPath_, name_);
      closeAll();
      return {};
    }
    // Only a taken name is worth another number; other errors end the commit and remove the
    // temporary file.
    if (errno != EEXIST) {
      err = errno;
      Abort();
      return base::Fail(sysError("rename", path_, err));
    }
  }
  Abort();
  return base::Fail(sysError("rename", path_, EEXIST));
}

// Takes over dirFd: it ends up in the returned IncomingFile or is closed on each failure path, so
// callers must not close it. A candidate is chosen when its final name is absent and its partial
// name can be created exclusively; that creation is what reserves it. If "a.txt" exists and "a
// (1).txt.part" is in use, the result is "a (2).txt".
base::Result<IncomingFile> createIncoming(int dirFd, std::string dirPath, std::string_view name) {
  for (int n = 0; n <= maxNumber; ++n) {
    std::string candidate = n == 0 ? std::string(name) : numberedName(name, n);
    int err = 0;
    if (lexists(dirFd, candidate, err)) continue;
    if (err != ENOENT) {
      // The name cannot even be looked at (too long, no permission): numbered
      // forms would fail alike, so report why rather than "File exists".
      if (n == 0) {
        ::close(dirFd);
        return base::Fail(sysError("open", joinPath(dirPath, candidate), err));
      }
      continue;  // anything but "no such file" counts as taken
    }

    std::string temp = partialName(candidate);
    // O_EXCL never follows a link at the name; O_NOFOLLOW says so twice.
    int fd = ::openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      fileMode);
    if (fd < 0) {
      if (errno == EEXIST) continue;  // reserved by another incoming file
      // Saved before the close of dirFd can change it.
      err = errno;
      ::close(dirFd);
      return base::Fail(sysError("open", joinPath(dirPath, candidate), err));
    }
    IncomingFile f;
    f.dirFd_ = dirFd;
    f.fd_ = fd;
    f.dirPath_ = std::move(dirPath);
    // The name as asked for, without a number, so that Commit can continue the numbering from it.
    f.base_ = std::string(name);
    f.number_ = n;
    f.name_ = candidate;
    f.tempName_ = temp;
    // Built from f.dirPath_ because the parameter dirPath was moved from above.
    f.path_ = joinPath(f.dirPath_, candidate);
    // The result takes f by move; the emptied f holds -1 in both descriptors, so its destructor
    // removes nothing.
    return f;
  }
  ::close(dirFd);
  return base::Fail(sysError("open", joinPath(dirPath, name), EEXIST));
}

// ---- creating received files

base::Result<IncomingFile> CreateInDownloads(const std::string& folder, std::string_view name) {
  // The name is checked before mkdirAll, so an invalid one leaves the disk untouched.
  std::optional<std::string> element = downloadName(name);
  if (!element) return base::Fail(base::Errorf("invalid file name {}", base::Quote(name)));
  // The folder is ours: made again, with its parents, when it has gone.
  if (auto st = mkdirAll(folder); !st) return base::Fail(st.error());
  // The file is created, renamed and removed through this descriptor, so all three act on the same
  // folder even if its path is renamed during the transfer.
  int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return base::Fail(sysError("open", folder, errno));
  return createIncoming(dirFd, folder, *element);
}

base::Result<IncomingFile> CreateInTree(const std::string& folder, std::string_view rel) {
  std::optional<std::vector<std::string>> parts = relParts(rel);
  if (!parts) return base::Fail(base::Errorf("invalid path {}", base::Quote(rel)));
  // The received-files folder itself is ours and may be recreated; below it
  // nothing is followed.
  if (auto st = mkdirAll(folder); !st) return base::Fail(st.error());
  int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return base::Fail(sysError("open", folder, errno));

  std::string dirPath = folder;
  // Stops before the last part, which is the file's name: for "Photos/sub/b.txt" the loop enters
  // Photos and then sub.
  for (size_t i = 0; i + 1 < parts->size(); ++i) {
    const std::string& part = (*parts)[i];
    dirPath = joinPath(dirPath, part);
    // An element that already exists is let through, whatever it is; the open below decides
    // whether it is a real folder.
    if (::mkdirat(dirFd, part.c_str(), dirMode) != 0 && errno != EEXIST) {
      int err = errno;
      ::close(dirFd);
      return base::Fail(sysError("mkdir", dirPath, err));
    }
    // O_NOFOLLOW covers the last element of a path, and part is a single element, so no link below
    // the folder is followed. Opening the whole path at once would not give that.
    int sub = ::openat(dirFd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      int err = errno;
      struct stat st;
      // Asked separately because the errno of the failed open need not tell a link from a plain
      // file: with O_DIRECTORY both can give ENOTDIR.
      bool link =
          ::fstatat(dirFd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      ::close(dirFd);
      if (link) {
        return base::Fail(base::Error(fmt::format("{} is a symbolic link", dirPath),
                                      std::error_code(ELOOP, std::generic_category())));
      }
      return base::Fail(sysError("open", dirPath, err));
    }
    ::close(dirFd);
    // The subfolder becomes the base for the next part. Just one folder descriptor stays open from
    // step to step, and createIncoming takes over the last.
    dirFd = sub;
  }
  return createIncoming(dirFd, dirPath, parts->back());
}

// ---- reading

base::Result<ListResult> List(const std::string& path) {
  ListResult out;
  if (path.find_first_not_of(" \t\n\v\f\r") == std::string::npos) {
    out.Drives = Drives();
    return out;
  }
  if (hasNul(path)) return base::Fail(sysError("open", path, EINVAL));
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(sysError("open", path, errno));
  // On success the stream owns fd and closedir closes it; only on failure must fd be closed here.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(fd);
    return base::Fail(sysError("open", path, err));
  }
  while (true) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end.
    // Clearing it before each call lets the check after the loop tell the two apart, despite a
    // skipped entry's failed fstatat.
    errno = 0;
    struct dirent* de = ::readdir(dir);
    if (de == nullptr) break;
    std::string_view name = de->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    bool isDir = S_ISDIR(st.st_mode);
    out.Entries.push_back(protocol::FileEntry{
        .Name = std::string(name),
        .Size = isDir ? 0 : static_cast<int64_t>(st.st_size),
        .Dir = isDir,
        .Mod = static_cast<int64_t>(st.st_mtim.tv_sec),
    });
  }
  // Read before closedir, which may change errno.
  int err = errno;
  ::closedir(dir);
  if (err != 0) return base::Fail(sysError("readdir", path, err));

  std::vector<std::string> keys;
  keys.reserve(out.Entries.size());
  // Indices are sorted instead of entries, so each key stays lined up with its entry and is
  // computed once, not at each comparison.
  std::vector<size_t> order(out.Entries.size());
  for (size_t i = 0; i < out.Entries.size(); ++i) {
    keys.push_back(lowerName(out.Entries[i].Name));
    order[i] = i;
  }
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    // When just one of the two is a folder, a's own flag is the answer: true puts a first exactly
    // when a is the folder.
    if (out.Entries[a].Dir != out.Entries[b].Dir) return out.Entries[a].Dir;
    return keys[a] < keys[b];
  });
  std::vector<protocol::FileEntry> sorted;
  sorted.reserve(order.size());
  for (size_t i : order)
    sorted.push_back(std::move(out.Entries[i]));
  out.Entries = std::move(sorted);
  return out;
}

base::Result<OpenedFile> OpenForRead(const std::string& path) {
  if (hasNul(path)) return base::Fail(sysError("open", path, EINVAL));
  // O_NONBLOCK keeps a FIFO without a writer from holding the open forever;
  // it is cleared again right after.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return base::Fail(sysError("open", path, errno));
  // From here f owns fd, so the error returns below close it.
  File f(fd, path);
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::Fail(sysError("stat", path, errno));
  // A read-only open succeeds on a folder, so it has to be refused here. fstat looks at the opened
  // descriptor, which cannot be swapped the way a path can.
  if (S_ISDIR(st.st_mode)) {
    return base::Fail(base::Error(fmt::format("{} is a directory", path),
                                  std::error_code(EISDIR, std::generic_category())));
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return base::Fail(sysError("open", path, errno));
  }
  return OpenedFile{.Handle = std::move(f), .Size = static_cast<int64_t>(st.st_size)};
}

// ---- folders and roots

std::string homeDir() {
  // An empty HOME counts as unset and leads to the password database.
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  // sysconf may return -1 when there is no fixed limit; 16384 bytes are used then.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* res = nullptr;
  // A zero return with a null res means that the user has no entry, so both are tested.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr &&
      res->pw_dir != nullptr) {
    // pw_dir points into buf, so it must be copied into the returned string before buf goes.
    return res->pw_dir;
  }
  return "";
}

Location ReceivedFilesLocation() {
  std::string home = homeDir();
  if (home.empty()) return Location{.Path = "", .Label = std::string(UnknownDownloadLabel)};
  std::string config;
  // A relative value is ignored, as it would depend on the current folder.
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c != nullptr && c[0] == '/') {
    config = c;
  } else {
    config = joinPath(home, ".config");
  }
  // Downloads below the home folder is used when the file is missing, has no usable line, or names
  // the home folder itself.
  std::string downloads = downloadDirFrom(readWholeFile(joinPath(config, "user-dirs.dirs")), home)
                              .value_or(joinPath(home, "Downloads"));

  std::vector<std::string> elems;
  std::string_view rest = downloads;
  while (!rest.empty()) {
    size_t i = rest.find('/');
    std::string_view e = rest.substr(0, i);
    if (!e.empty()) elems.emplace_back(e);
    if (i == std::string_view::npos) break;
    rest.remove_prefix(i + 1);
  }
  std::string label;
  // Starts two elements from the end: "/home/alice/Downloads" has three, so it starts at index 1
  // and takes alice and Downloads. With two or fewer, all are taken.
  for (size_t i = elems.size() > 2 ? elems.size() - 2 : 0; i < elems.size(); ++i) {
    label += elems[i] + "/";
  }
  label += ReceivedFolderName;
  return Location{.Path = joinPath(downloads, ReceivedFolderName), .Label = label};
}

base::Result<std::string> DefaultDownloadDir() {
  Location loc = ReceivedFilesLocation();
  if (loc.Path.empty()) return base::Fail("$HOME is not defined");
  if (auto st = mkdirAll(loc.Path); !st) return base::Fail(st.error());
  // A folder made by an earlier version may be open to others.
  struct stat st;
  // Only a folder owned by the effective user is tightened, and only if group or others have some
  // access: 0755 becomes 0700.
  if (::stat(loc.Path.c_str(), &st) == 0 && (st.st_mode & 077) != 0 && st.st_uid == ::geteuid())
    ::chmod(loc.Path.c_str(), st.st_mode & 0700);
  return loc.Path;
}

std::vector<std::string> Drives() {
  return drivesFrom(homeDir(), readWholeFile("/proc/self/mounts"));
}

// ---- names, copies and moves

std::string uniquePath(const std::string& path) {
  struct stat st;
  // Only ENOENT means free; a name that cannot be looked at counts as taken. lstat makes a
  // dangling link count as taken as well.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return path;
  // The folder is split off so that numberedName looks for a dot in the last element only:
  // "/a.d/file" gives "/a.d/file (1)", not a number inside "a.d".
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  for (int n = 1; n <= maxNumber; ++n) {
    std::string candidate = dir + numberedName(name, n);
    if (::lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) return candidate;
  }
  // With all numbers taken the original path goes back. moveInto can pass it on because neither
  // its non-replacing rename nor the exclusive create in copyFile overwrites an existing file.
  return path;
}

base::Status copyFile(const std::string& src, const std::string& dst) {
  if (hasNul(src)) return base::Fail(sysError("open", src, EINVAL));
  if (hasNul(dst)) return base::Fail(sysError("open", dst, EINVAL));
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Fail(sysError("open", src, errno));
  File source(in, src);
  // O_EXCL makes the copy fail if the target has appeared since uniquePath looked.
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, fileMode);
  if (out < 0) return base::Fail(sysError("open", dst, errno));
  File target(out, dst);

  std::vector<uint8_t> buf(256 * 1024);
  // Only called once this function has created dst itself, so the removal cannot hit a file that
  // was there before.
  auto fail = [&](base::Error err) -> base::Status {
    static_cast<void>(target.Close());
    ::unlink(dst.c_str());
    return base::Fail(std::move(err));
  };
  while (true) {
    auto n = source.Read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (auto st = target.Write(std::span(buf).first(*n)); !st) return fail(st.error());
  }
  return target.Close();
}

MoveResult moveInto(const std::vector<std::string>& paths, const std::string& folder,
                    const RenameFn& rename) {
  MoveResult out;
  if (auto st = mkdirAll(folder); !st) {
    out.Status = st;
    return out;
  }
  for (const std::string& src : paths) {
    std::string name = lastElement(src);
    // Asked anew for each source after the previous one has been placed, so two sources both named
    // "a.txt" become "a.txt" and "a (1).txt".
    std::string target = uniquePath(joinPath(folder, name));
    // Any failed rename leads to a copy, notably EXDEV, as a rename cannot cross file systems. If
    // the cause also stops the copy, the copy's error is the one reported.
    if (rename(src, target) != 0) {
      if (auto st = copyFile(src, target); !st) {
        out.Status = base::Fail(base::Wrap(st.error(), name));
        // Files moved earlier stay where they are and remain listed in Targets; later sources are
        // not touched.
        return out;
      }
      ::unlink(src.c_str());
    }
    out.Targets.push_back(target);
  }
  return out;
}

MoveResult MoveInto(const std::vector<std::string>& paths, const std::string& folder) {
  return moveInto(paths, folder, [](const std::string& from, const std::string& to) {
    if (hasNul(from) || hasNul(to)) {
      // The callback has to behave like a system call, returning -1 with errno set. copyFile then
      // refuses the same path with a proper error.
      errno = EINVAL;
      return -1;
    }
    return renameNoReplace(AT_FDCWD, from, AT_FDCWD, to);
  });
}

}  // namespace fileops
