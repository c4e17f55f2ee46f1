// The parts of the file operations that only work on text: names, paths,
// the user-dirs and mount table formats, and sorting keys.
#include "fileops/fileops.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "base/strings.h"
#include "fileops/internal.h"

namespace fileops {
namespace {

// These helpers work on text alone and never touch the disk: callers hand in names, paths or whole
// file contents and get back strings, lists or nullopt. Path handling cuts text with splitOn into
// views of the given buffer, tidies them in cleanElements and glues them with joinElements, so
// that buffer must outlive the views. Names sent from elsewhere go through downloadName or
// relParts, which reduce or refuse them, before numberedName and partialName derive names for the
// disk. downloadDirFrom and drivesFrom skip lines they cannot use, and lowerName builds sorting
// keys. No state is kept between calls.
constexpr size_t nameMax = 255;  // bytes in one path element (NAME_MAX)

bool isBlank(std::string_view s) {
  return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

bool asciiLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Two characters are enough, so "C:" and "C:x" both count: relParts refuses either as an element
// and downloadName strips the prefix from either.
bool hasDrivePrefix(std::string_view s) {
  return s.size() >= 2 && asciiLetter(s[0]) && s[1] == ':';
}

// Empty pieces are kept and there is at least one element: "" gives one empty view, "a//b" gives
// "a", "" and "b". relParts relies on this to notice leading, trailing and doubled separators.
std::vector<std::string_view> splitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, i - start));
    start = i + 1;
  }
}

// Elements of a path with "" and "." dropped and ".." resolved; ".." above the
// root is dropped when rooted and kept otherwise.
std::vector<std::string_view> cleanElements(std::string_view rest, char sep, bool rooted) {
  std::vector<std::string_view> out;
  for (std::string_view e : splitOn(rest, sep)) {
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // A ".." that was kept cannot be cancelled by the next one, so an unrooted "../../a" stays
      // whole while "a/../b" gives "b".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(e);
      }
      continue;
    }
    out.push_back(e);
  }
  return out;
}

std::string joinElements(const std::vector<std::string_view>& elems, char sep) {
  std::string out;
  for (size_t i = 0; i < elems.size(); ++i) {
    if (i > 0) out.push_back(sep);
    out.append(elems[i]);
  }
  return out;
}

std::string posixParent(std::string_view path) {
  // Cleaning resolves ".." before the last element is dropped: "/a/b/../c" becomes a, c and so
  // gives "/a".
  std::vector<std::string_view> elems = cleanElements(path, '/', true);
  if (elems.empty()) return "";  // the root
  elems.pop_back();
  return "/" + joinElements(elems, '/');
}

std::string windowsParent(std::string_view path) {
  std::string s(path);
  std::replace(s.begin(), s.end(), '/', '\\');
  std::string vol;
  // rest and the elements cut from it are views into s, so s must stay unchanged until the result
  // is built.
  std::string_view rest = s;
  if (hasDrivePrefix(rest)) {
    vol = std::string(rest.substr(0, 2));
    rest.remove_prefix(2);
  }
  bool rooted = !rest.empty() && rest[0] == '\\';
  std::vector<std::string_view> elems = cleanElements(rest, '\\', rooted);
  // A drive root ("C:\") or a lone element has nothing above it that the
  // viewer could list other than the roots.
  if (elems.empty() || (!rooted && elems.size() == 1)) return "";
  // For "C:\Users" the only element goes while vol and the root stay, which gives "C:\" and not
  // the drive-relative "C:".
  elems.pop_back();
  return vol + (rooted ? "\\" : "") + joinElements(elems, '\\');
}

// Bytes are read as unsigned so that those above 0x7F are not sign-extended into the upper bits,
// and the multiplication wraps modulo 2^64. The same name must give the same value on each call,
// because Commit recomputes temporary names to find reserved ones.
uint64_t fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Runes without a rule come back unchanged. A new rule must keep the rune's UTF-8 length, since
// appendUtf8 writes two bytes at most.
char32_t lowerRune(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + 32;
  if (r < 0xC0) return r;
  if (r <= 0xDE) return r == 0xD7 ? r : r + 32;  // Latin-1, but the multiplication sign
  // Capital and small letters alternate in these blocks, but the capital is even in some and odd
  // in others, so the parity test flips: 0x100 gives 0x101 and 0x139 gives 0x13A.
  if (r >= 0x100 && r <= 0x137) return (r % 2 == 0) ? r + 1 : r;
  if (r >= 0x139 && r <= 0x148) return (r % 2 == 1) ? r + 1 : r;
  if (r >= 0x14A && r <= 0x177) return (r % 2 == 0) ? r + 1 : r;
  if (r == 0x178) return 0xFF;
  if (r >= 0x179 && r <= 0x17E) return (r % 2 == 1) ? r + 1 : r;
  if (r == 0x386) return 0x3AC;
  if (r >= 0x388 && r <= 0x38A) return r + 37;
  if (r == 0x38C) return 0x3CC;
  if (r == 0x38E || r == 0x38F) return r + 63;
  // 0x3A2 is an unassigned gap among the Greek capitals and must not be shifted.
  if (r >= 0x391 && r <= 0x3A9) return r == 0x3A2 ? r : r + 32;
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  if (r >= 0x410 && r <= 0x42F) return r + 32;
  return r;
}

void appendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else {  // lowerRune maps two-byte runes to two-byte runes
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Decodes \ooo escapes of the mount table (space, tab, newline, backslash).
std::string unescapeMountPoint(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Three characters must follow the backslash, so a cut-off escape is copied literally. "\040"
    // gives 4 << 3, which is 32, a space.
    if (s[i] == '\\' && i + 3 < s.size()) {
      std::string_view oct = s.substr(i + 1, 3);
      if (oct.size() == 3 &&
          std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(
            static_cast<char>(((oct[0] - '0') << 6) | ((oct[1] - '0') << 3) | (oct[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string trimTrailingSlashes(std::string s) {
  // Stopping at one character keeps the root "/" from becoming an empty path.
  while (s.size() > 1 && s.back() == '/')
    s.pop_back();
  return s;
}

}  // namespace

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string Parent(std::string_view path) {
  // Has to come first: it also catches the empty path, for which path[0] would be out of range.
  if (isBlank(path)) return "";
  if (path[0] == '/') return posixParent(path);
  return windowsParent(path);
}

std::string numberedName(std::string_view name, int n) {
  // Only the last dot counts: "a.tar.gz" with 1 gives "a.tar (1).gz", and a name without a dot,
  // such as "README", gives "README (1)".
  size_t dot = name.rfind('.');
  std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  return fmt::format("{} ({}){}", stem, n, ext);
}

std::string partialName(std::string_view name) {
  if (name.size() + PartialSuffix.size() <= nameMax)
    return std::string(name) + std::string(PartialSuffix);
  // "~" + 16 hex digits of a hash keep shortened names of different files apart;
  // a remaining clash is caught by the exclusive create.
  std::string hash = fmt::format("~{:016x}", fnv1a(name));
  // 255 - 5 - 17 keeps 233 bytes, so the result is exactly nameMax long. The hash covers the full
  // name, including the part cut off here.
  size_t keep = nameMax - PartialSuffix.size() - hash.size();
  return std::string(name.substr(0, keep)) + hash + std::string(PartialSuffix);
}

std::optional<std::string> downloadName(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  std::string s(name);
  std::replace(s.begin(), s.end(), '/', '\\');
  while (!s.empty() && s.back() == '\\')
    s.pop_back();
  // Runs after the trailing separators are gone and before the last element is taken: "C:\"
  // shrinks to "C:" and then to nothing, which is refused below, while "C:x.txt" becomes "x.txt".
  if (hasDrivePrefix(s)) s.erase(0, 2);
  if (size_t i = s.rfind('\\'); i != std::string::npos) s.erase(0, i + 1);
  if (s.empty() || s == "." || s == "..") return std::nullopt;
  return s;
}

std::optional<std::vector<std::string>> relParts(std::string_view rel) {
  if (rel.find('\\') != std::string_view::npos || rel.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::vector<std::string> parts;
  for (std::string_view p : splitOn(rel, '/')) {
    // Bad elements are refused, not cleaned away. An empty rel splits into one empty element and
    // fails here too, so a returned list has at least one part, as CreateInTree needs.
    if (p.empty() || p == "." || p == ".." || hasDrivePrefix(p)) return std::nullopt;
    parts.emplace_back(p);
  }
  return parts;
}

std::optional<std::string> downloadDirFrom(std::string_view userDirs, std::string_view home) {
  constexpr std::string_view key = "XDG_DOWNLOAD_DIR";
  constexpr std::string_view homeVar = "$HOME";
  std::optional<std::string> found;
  for (std::string_view line : splitOn(userDirs, '\n')) {
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) continue;
    line.remove_prefix(start);
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    // When only blanks remain the search gives npos; min turns that into the line's length, which
    // leaves an empty line for the next test.
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    // Also drops longer variable names that merely begin with the key.
    if (line.empty() || line[0] != '=') continue;
    line.remove_prefix(1);
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    if (line.empty() || line[0] != '"') continue;
    line.remove_prefix(1);

    std::string value;
    bool closed = false;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        // The backslash is dropped and the next character taken as it is, so an escaped quote does
        // not end the value.
        value.push_back(line[++i]);
      } else if (line[i] == '"') {
        closed = true;
        break;
      } else {
        value.push_back(line[i]);
      }
    }
    if (!closed) continue;

    std::string dir;
    // A slash or the end must follow the variable, so "$HOMEWORK/x" is not expanded. With home
    // "/home/a", "$HOME/Dl" gives "/home/a/Dl".
    if (value.starts_with(homeVar) &&
        (value.size() == homeVar.size() || value[homeVar.size()] == '/')) {
      if (home.empty()) continue;
      dir = std::string(home) + value.substr(homeVar.size());
    } else if (value.starts_with("/")) {
      dir = value;
    } else {
      continue;  // relative paths are not part of the format
    }
    // A later usable line overwrites an earlier one. Trimming lets "$HOME/" compare equal to the
    // home folder below.
    found = trimTrailingSlashes(dir);
  }
  // Pointing a folder at the home folder is how the format disables it.
  if (found && *found == trimTrailingSlashes(std::string(home))) return std::nullopt;
  return found;
}

std::vector<std::string> drivesFrom(std::string_view home, std::string_view mountTable) {
  std::vector<std::string> out{"/"};
  auto add = [&](const std::string& p) {
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  if (!home.empty() && home[0] == '/') add(trimTrailingSlashes(std::string(home)));

  std::vector<std::string> points;
  for (std::string_view line : splitOn(mountTable, '\n')) {
    std::vector<std::string_view> fields;
    for (std::string_view f : splitOn(line, ' ')) {
      if (!f.empty()) fields.push_back(f);
    }
    if (fields.size() >= 2) points.push_back(unescapeMountPoint(fields[1]));
  }
  for (std::string_view prefix : {"/media", "/run/media", "/mnt"}) {
    std::vector<std::string> group;
    for (const std::string& p : points) {
      // Equality is tested first, so the index is only reached when p is longer than the prefix;
      // the slash keeps "/media2" out of the "/media" group.
      if (p == prefix || (p.starts_with(prefix) && p[prefix.size()] == '/')) {
        group.push_back(trimTrailingSlashes(p));
      }
    }
    std::sort(group.begin(), group.end());
    for (const std::string& p : group)
      add(p);
  }
  return out;
}

std::string lowerName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  while (!name.empty()) {
    size_t n = base::Utf8SequenceLength(name);
    if (n == 0 || n > 2) {  // invalid bytes and runes from U+0800 up stay as they are
      // At least one byte is consumed even when it is invalid, otherwise the loop would not end.
      size_t keep = n == 0 ? 1 : n;
      out.append(name.substr(0, keep));
      name.remove_prefix(keep);
      continue;
    }
    char32_t r = static_cast<unsigned char>(name[0]);
    // The lead byte gives five bits and the second byte six: C3 89 (É) becomes 3 << 6 | 9 = 0xC9,
    // which lowerRune turns into 0xE9.
    if (n == 2) r = ((r & 0x1F) << 6) | (static_cast<unsigned char>(name[1]) & 0x3F);
    appendUtf8(out, lowerRune(r));
    name.remove_prefix(n);
  }
  return out;
}

}  // namespace fileops
