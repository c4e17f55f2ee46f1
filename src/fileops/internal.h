// Helpers of the file operations, reachable for their tests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fileops/fileops.h"

namespace fileops {

// path when nothing exists there (by lstat: a dangling link counts as taken,
// and so does any error other than "no such file"), otherwise the first free
// "stem (n).ext" for n = 1..999, the extension being the final element from
// its last dot on (archive.tar.gz -> archive.tar (1).gz, .bashrc -> " (1).bashrc").
// When all are taken, path itself: the exclusive create that follows fails.
std::string uniquePath(const std::string& path);

// The n-th numbered form of a file name: "stem (n).ext".
std::string numberedName(std::string_view name, int n);

// The temporary name of an incoming file whose final name is name: name +
// PartialSuffix, or for names too long for that a shortened name carrying a
// hash of the full one.
std::string partialName(std::string_view name);

// Copies src to a new file dst (created exclusively, 0600) without reading the
// whole file into memory. On failure dst is removed; src is always closed.
base::Status copyFile(const std::string& src, const std::string& dst);

// MoveInto with the rename step supplied, so tests can force the copy path
// when the test machine has one file system only. rename returns 0 or -1 with
// errno set, like rename(2).
using RenameFn = std::function<int(const std::string& from, const std::string& to)>;
MoveResult moveInto(const std::vector<std::string>& paths, const std::string& folder,
                    const RenameFn& rename);

// The stored name of a received file's name (see CreateInDownloads), or
// nothing when the name is refused.
std::optional<std::string> downloadName(std::string_view name);

// The elements of a received folder file's rel path (see CreateInTree), or
// nothing when rel is refused.
std::optional<std::vector<std::string>> relParts(std::string_view rel);

// dir and name joined by one "/".
std::string joinPath(std::string_view dir, std::string_view name);

// Creates an incoming file named after name (numbered on a clash) in the open
// folder dirFd, which the new object takes over (closed on failure too).
// dirPath is the folder's path, for Path() and error texts.
base::Result<IncomingFile> createIncoming(int dirFd, std::string dirPath, std::string_view name);

// Drives() from the given home folder (may be empty) and the text of a mount
// table in /proc/self/mounts form (octal escapes such as \040 decoded).
std::vector<std::string> drivesFrom(std::string_view home, std::string_view mountTable);

// XDG_DOWNLOAD_DIR from the text of a user-dirs.dirs file: "$HOME/yyy" or
// "/yyy" in double quotes with backslash escapes; other forms are ignored and
// the last valid line wins. Trailing slashes are removed. Empty when absent or
// when the value is the home folder itself (which disables the folder).
std::optional<std::string> downloadDirFrom(std::string_view userDirs, std::string_view home);

// The home folder: $HOME when set, otherwise the password database entry of
// the real user; empty when neither gives one.
std::string homeDir();

// A file name lowered for sorting: ASCII, Latin-1, Latin Extended-A, Greek and
// Cyrillic capitals become small letters; other bytes, invalid UTF-8 included,
// stay as they are.
std::string lowerName(std::string_view name);

}  // namespace fileops
