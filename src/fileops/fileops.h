// Local file operations behind file transfer, used on both ends: where
// received files are stored, listing roots and folders for the technician,
// opening a file to send, creating received files safely, the parent of a
// folder for the viewer's "up" step, and moving received files elsewhere.
//
// Every operation is a plain function returning its result or an error; the
// module keeps no state and logs nothing (callers log and report). Errors from
// the system read "<operation> <path>: <system text>" and keep the errno code,
// so callers can test them with base::Is(err, std::errc::...). The fixed texts
// are "%s is a directory", "invalid file name %q", "invalid path %q" and
// MoveInto's "%s: %w".
//
// Paths are POSIX paths. Folders are created with mode 0700 and files with
// 0600 (both less the process umask): what arrives from another machine is
// the local user's alone.
//
// Received files and links. Names and relative paths of received files come
// from the other machine. CreateInDownloads and CreateInTree never write
// outside the folder they are given: every folder below it is created and
// entered relative to an open descriptor without following links, and every
// file is created exclusively (O_EXCL), so a symbolic link that already sits
// inside the received-files folder (say Photos -> /etc) cannot redirect a
// write. The folder passed in is trusted and is followed like any path, so a
// download folder that is itself a link (to another disk) still works.
//
// Partial files. A received file is written under a temporary name beside its
// final one (see IncomingFile) and appears under its final name only when the
// receiver commits it; a failed, cancelled or abandoned transfer leaves
// nothing behind. Receivers (the sharing side's uploads, the viewer's
// downloads) should take every incoming file through IncomingFile and commit
// only once the transfer is complete and its size checked.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "protocol/files.h"

namespace fileops {

// Last element of the received-files folder, on both machines.
inline constexpr std::string_view ReceivedFolderName = "BrenvoConnect";
// Label shown for the received-files folder when no home folder is known.
inline constexpr std::string_view UnknownDownloadLabel = "Downloads > BrenvoConnect";
// An incoming file is written under its final name plus this suffix
// (shortened for very long names) and renamed when committed.
inline constexpr std::string_view PartialSuffix = ".part";

// An open file descriptor, closed when the object goes. Move-only. Not safe to
// use from two threads at once.
class File {
 public:
  File() = default;
  // Takes ownership of fd; path is only used in error texts.
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  const std::string& Path() const { return path_; }

  // Reads up to buf.size() bytes. Returns the count read; 0 means end of file.
  base::Result<size_t> Read(std::span<uint8_t> buf);
  // Writes all of data, looping over short writes.
  base::Status Write(std::span<const uint8_t> data);
  // Closes the descriptor and reports the close's own error. Closing a closed
  // File succeeds.
  base::Status Close();

 private:
  int fd_ = -1;
  std::string path_;
};

// A received file on its way in. The data goes to a temporary file in the
// same folder (Path() + PartialSuffix; for names too long for that, a
// shortened name with a hash); Commit() renames it to its final name. An
// IncomingFile that is destroyed, aborted or whose Commit() fails removes its
// temporary file, so no truncated file ever sits under a final name. While it
// is open its temporary name also keeps other incoming files from choosing
// the same final name.
//
// Path() is fixed at creation and is what callers log and report; Commit()
// keeps it unless another program created a file of that name meanwhile, in
// which case the file takes the next free numbered name (never replacing
// anything) and Path() changes to it. Read Path() again after Commit().
//
// How a receiver uses it: create it at the transfer's start record; Write
// each chunk; at the end record compare Written() with the announced size and
// Commit() when they agree (or nothing was announced), Abort() when not. Abort
// (or destroy) it on cancellation, on a write error and when the session ends.
// Report Path() only after a successful Commit() as where the file now lies.
//
// Move-only; not thread-safe. Use it from one thread at a time: a receiver
// that ends transfers from another thread (a session's end) must make sure no
// Write on the same object is still running, for instance by sharing it
// through a pointer and a lock of its own.
class IncomingFile {
 public:
  IncomingFile() = default;
  IncomingFile(IncomingFile&& other) noexcept;
  IncomingFile& operator=(IncomingFile&& other) noexcept;
  IncomingFile(const IncomingFile&) = delete;
  IncomingFile& operator=(const IncomingFile&) = delete;
  // Aborts when neither committed nor aborted.
  ~IncomingFile();

  // True from creation until Commit() or Abort().
  bool IsOpen() const { return fd_ >= 0; }
  // The final path (see above).
  const std::string& Path() const { return path_; }
  // Bytes written so far.
  int64_t Written() const { return written_; }

  // Appends data. A failure leaves the file open; the caller decides (usually
  // Abort). Fails when the file is no longer open.
  base::Status Write(std::span<const uint8_t> data);
  // Closes the file and gives it its final name. On any failure (the close,
  // the rename) the temporary file is removed and the error returned; either
  // way the object is no longer open.
  base::Status Commit();
  // Closes and removes the temporary file. Does nothing when already closed.
  void Abort();

 private:
  friend base::Result<IncomingFile> createIncoming(int dirFd, std::string dirPath,
                                                   std::string_view name);
  void closeAll();

  int dirFd_ = -1;  // the folder holding the file; renames and removals are relative to it
  int fd_ = -1;
  std::string dirPath_;
  std::string base_;      // the name asked for; numbered forms derive from it
  int number_ = 0;        // 0 for base_ itself, else the n of "stem (n).ext"
  std::string name_;      // final name within the folder
  std::string tempName_;  // temporary name within the folder
  std::string path_;      // dirPath_ + "/" + name_
  int64_t written_ = 0;
};

// The received-files folder and its label, without touching the disk.
struct Location {
  // <XDG download folder>/BrenvoConnect. The download folder is
  // XDG_DOWNLOAD_DIR from $XDG_CONFIG_HOME/user-dirs.dirs (default
  // ~/.config/user-dirs.dirs) when set there to a folder other than the home
  // folder itself, otherwise ~/Downloads. Empty when no home folder is known
  // ($HOME, else the password database).
  std::string Path;
  // The download folder's last two elements and BrenvoConnect, joined by "/"
  // (for /home/alice/Downloads: alice/Downloads/BrenvoConnect), or
  // UnknownDownloadLabel when Path is empty.
  std::string Label;
};
Location ReceivedFilesLocation();

// The received-files folder of Location, created with any missing parents
// (0700) at every call, so deleting it between transfers does no harm; an
// existing one of the user's loses any group and other permissions. Errors:
// "$HOME is not defined" when no home folder is known, or the mkdir error.
base::Result<std::string> DefaultDownloadDir();

// The machine's roots: "/" first, then the home folder, then the mount points
// at or below /media, /run/media and /mnt (in that order of the three; each
// group sorted by path) from /proc/self/mounts. No path appears twice. Never
// fails: unreadable sources are skipped.
std::vector<std::string> Drives();

struct ListResult {
  std::vector<protocol::FileEntry> Entries;
  std::vector<std::string> Drives;
};

// An empty or blank path gives no entries and the roots of Drives(). Any other
// path (used as given, untrimmed) gives its entries and no roots: every folder
// before every file, each group ordered by name after lowering its case
// (ASCII, Latin, Greek and Cyrillic letters), in byte order. Links are not
// followed: a symbolic link is listed as a file (Dir false) whatever it points
// at, with the link's own size (the length of its target text) and time.
// Entries whose metadata cannot be read (vanished, or no search permission on
// the folder) are left out silently. Mod is whole seconds since 1970. Fails
// with the system error when the folder cannot be opened or read (a file's
// path gives "open <path>: Not a directory").
base::Result<ListResult> List(const std::string& path);

struct OpenedFile {
  File Handle;
  int64_t Size = 0;  // at opening
};

// Opens a file to send, following links. A folder fails with
// "<path> is a directory" and leaves nothing open. Opening never blocks (a
// FIFO without a writer opens at once); reads behave normally afterwards.
base::Result<OpenedFile> OpenForRead(const std::string& path);

// Creates a received file in folder from a name sent by the other machine.
// Forward slashes count as backslashes and only the last element is kept,
// after dropping trailing backslashes and a leading drive prefix such as "C:"
// (so ..\..\x.txt is stored as x.txt). An empty result, ".", "..", a name of
// only separators, or a name holding a NUL byte fails with
// "invalid file name %q" quoting the name as received. The file gets the first
// free name of name, "stem (1).ext", ... "stem (999).ext" (see uniquePath);
// when all are taken the create fails with "File exists". The folder itself is
// made (0700, with missing parents) when it does not exist, as in CreateInTree;
// a folder that cannot be made fails with the mkdir error. A folder that
// cannot be opened, or a name that cannot be looked at or created in it (too
// long, no permission), fails with the system error ("open <path>: ...").
base::Result<IncomingFile> CreateInDownloads(const std::string& folder, std::string_view name);

// Creates a received file of an uploaded folder: rel is the folder's name and
// the file's path below it, separated by forward slashes (Photos/sub/b.txt).
// Fails with "invalid path %q" quoting rel as received when rel holds a
// backslash or a NUL byte, or when any element is empty (leading, trailing or
// doubled slash, empty rel), ".", "..", or starts with a drive prefix ("C:").
// The folder itself is made again when missing (it is ours; links in its own
// path are followed). The folders of rel are created (0700) or reused; an
// existing element that is a symbolic link fails with
// "<path> is a symbolic link" and nothing is written. Only the file's own name
// is numbered on a clash, as in CreateInDownloads.
base::Result<IncomingFile> CreateInTree(const std::string& folder, std::string_view rel);

// The parent folder of a path as the viewer shows it, or empty for the top
// (the list of roots). A path beginning with "/" is POSIX: "/home/bob/" ->
// "/home", "/home" -> "/", "/" -> "". Any other path is in Windows form (a
// Linux viewer browsing a Windows machine): "/" and "\" both separate,
// "C:\Users\Bob\" -> "C:\Users", "C:\Users" -> "C:\", "C:\" -> "". Both forms
// are cleaned first ("." removed, ".." resolved). Blank paths, and
// Windows-form paths of one element without a root ("C:", "name"), give "".
std::string Parent(std::string_view path);

struct MoveResult {
  // New paths of the files moved so far, in the order of the sources.
  std::vector<std::string> Targets;
  // The first failure: the mkdir error, or "<source name>: <copy error>".
  base::Status Status;
};

// Moves files into folder (created with missing parents), each under the first
// free name (uniquePath). A file is renamed when it can be, which never
// replaces an existing file; otherwise it is copied and the source deleted (a
// failed delete is ignored). Stops at the first failed copy.
MoveResult MoveInto(const std::vector<std::string>& paths, const std::string& folder);

}  // namespace fileops
