/*
 * Finds the per-user folders and moves settings and recent connections between memory and JSON
 * files. A load goes from folder to path to text to decoded value and turns a failure at any step
 * into an empty value; a save builds the JSON and hands it to replaceFile. Store keeps only the
 * folder names, so a load sees what the last successful save left on disk. The two ForRun
 * functions sit on top: they fill a gap in the caller's Settings and save the whole object.
 */
#include "app/store.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/times.h"
#include "base/log.h"
#include "protocol/json.h"

namespace app {

namespace {

// Adds a slash only where one is missing. An empty dir would give "/name", a path at the root, so
// callers rule out an empty folder first.
std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// Creates path and its missing parents with mode (less the umask).
base::Status mkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return base::Fail("empty path");
  // Makes one folder per prefix: for "/a/b" the cuts fall at i = 2 ("/a") and i = 4 ("/a/b").
  // Starting at 1 passes over the leading slash, which would otherwise give an empty prefix.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    std::string part = path.substr(0, i);
    if (::mkdir(part.c_str(), mode) == 0 || errno == EEXIST) continue;
    return base::Fail(base::Wrapf(base::Error::FromErrno(errno), "mkdir {}", part));
  }
  // EEXIST above is also what mkdir reports for a plain file of that name, so the last part still
  // has to be checked. stat follows links, so a link to a folder is accepted.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return base::Fail(base::Wrapf(base::Error::FromErrno(errno), "stat {}", path));
  if (!S_ISDIR(st.st_mode)) return base::Fail(base::Errorf("{} is not a folder", path));
  return {};
}

// The whole file, when it is a regular file of at most MaxStoredFileBytes.
// Opening never waits (a FIFO in its place is refused, not waited on).
base::Result<std::string> readSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Wrapf(base::Error::FromErrno(errno), "open {}", path));
  std::string out;
  base::Status st;
  struct stat info {};
  // Asks the open descriptor, not the path, so the file checked is the one that is read even if
  // the path is replaced in between.
  if (::fstat(fd, &info) != 0) {
    st = base::Fail(base::Wrapf(base::Error::FromErrno(errno), "stat {}", path));
  } else if (!S_ISREG(info.st_mode)) {
    st = base::Fail(base::Errorf("{} is not a regular file", path));
  } else {
    char buf[16384];
    // st doubles as the loop condition: an error set inside ends the loop, and the single close
    // below serves every outcome.
    while (st) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) st = base::Fail(base::Wrapf(base::Error::FromErrno(errno), "read {}", path));
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      // Checked after each piece, so out exceeds the limit by at most one buffer. A file of
      // exactly 1048576 bytes passes; one byte more is refused.
      if (out.size() > MaxStoredFileBytes) st = base::Fail(base::Errorf("{} is too large", path));
    }
  }
  ::close(fd);
  if (!st) return base::Fail(st.error());
  return out;
}

// Replaces path with content: written to a temporary file beside it (mode
// 0600) that is then renamed over it, so readers never see half a file.
base::Status replaceFile(const std::string& path, std::string_view content) {
  // The temporary file lies in the same folder because rename cannot cross file systems. mkostemp
  // puts the real name into tmp, which the later steps and messages use.
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return base::Fail(base::Wrapf(base::Error::FromErrno(errno), "create {}", tmp));
  base::Status st;
  // write may take fewer bytes than asked, so done records how far it got and the next turn goes
  // on from there.
  for (size_t done = 0; st && done < content.size();) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) st = base::Fail(base::Wrapf(base::Error::FromErrno(errno), "write {}", tmp));
    if (n > 0) done += static_cast<size_t>(n);
  }
  // close runs whatever happened before, but its error counts only if no earlier one is held. Some
  // file systems report a failed write only here, so it must come before the rename.
  if (::close(fd) != 0 && st)
    st = base::Fail(base::Wrapf(base::Error::FromErrno(errno), "close {}", tmp));
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0)
    st = base::Fail(base::Wrapf(base::Error::FromErrno(errno), "rename {}", path));
  // On failure the temporary file is removed and path keeps its old contents; after a successful
  // rename there is nothing left to remove.
  if (!st) ::unlink(tmp.c_str());
  return st;
}

bool isSessionNumber(std::string_view s) {
  if (s.size() != 9) return false;
  for (char ch : s)
    if (ch < '0' || ch > '9') return false;
  return true;
}

// JSON null gives empty settings. An error in one field fails the whole decode, so a half-filled
// Settings is not returned.
base::Result<Settings> decodeSettings(std::string_view text) {
  auto v = protocol::ParseJson(text);
  if (!v) return base::Fail(v.error());
  Settings s;
  if (v->is_null()) return s;
  if (!v->is_object()) return base::Fail("settings: not an object");
  if (auto st = protocol::json_field::String(*v, "technicianName", s.TechnicianName); !st)
    return base::Fail(st.error());
  if (auto st = protocol::json_field::String(*v, "sessionId", s.SessionID); !st)
    return base::Fail(st.error());
  if (auto st = protocol::json_field::String(*v, "registrationKey", s.RegistrationKey); !st)
    return base::Fail(st.error());
  return s;
}

// Null entries and entries with an unfit number are skipped, but an entry of the wrong type or
// with an unreadable time fails the whole list. The stored "pass" is not looked at, so Pass stays
// empty.
base::Result<std::vector<Recent>> decodeRecents(std::string_view text) {
  auto v = protocol::ParseJson(text);
  if (!v) return base::Fail(v.error());
  std::vector<Recent> out;
  if (v->is_null()) return out;
  if (!v->is_array()) return base::Fail("recents: not a list");
  for (const auto& e : *v) {
    if (e.is_null()) continue;
    if (!e.is_object()) return base::Fail("recents: an entry is not an object");
    Recent r;
    std::string when;
    if (auto st = protocol::json_field::String(e, "id", r.ID); !st) return base::Fail(st.error());
    if (auto st = protocol::json_field::String(e, "lastUsed", when); !st)
      return base::Fail(st.error());
    // Without a time the entry is kept with the default LastUsed.
    if (!when.empty()) {
      auto t = ParseRFC3339(when);
      if (!t) return base::Fail(t.error());
      r.LastUsed = *t;
    }
    // The number goes into the number field, which holds nine digits only.
    if (!isSessionNumber(r.ID)) continue;
    out.push_back(std::move(r));
    // Counted after the skips above, so unfit entries use up no place. Entries after the last one
    // kept are not examined.
    if (out.size() == MaxRecents) break;
  }
  return out;
}

// A HOME that is unset or not absolute falls back to the password database, and "" means neither
// gave an absolute path.
std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') return h;
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  // getpwuid_r returns 0 with found left null when the user has no entry, so both are tested.
  // pw_dir points into buf, and returning a std::string copies it out in time.
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/')
    return found->pw_dir;
  return "";
}

}  // namespace

base::Status MakeFolders(const std::string& path, unsigned mode) {
  return mkdirAll(path, static_cast<mode_t>(mode));
}

UserFolders FindUserFolders(const std::function<const char*(const char*)>& env) {
  auto absolute = [&](const char* name) -> std::string {
    const char* v = env(name);
    return v != nullptr && v[0] == '/' ? v : "";
  };
  std::string home = absolute("HOME");
  // With HOME=/home/u and XDG_STATE_HOME unset, the base is /home/u/.local/state; with
  // XDG_STATE_HOME=/s it is /s. The app folder is added to either, and no base at all gives "".
  auto folder = [&](const char* var, std::string_view fallback) -> std::string {
    std::string base = absolute(var);
    if (base.empty() && !home.empty()) base = join(home, fallback);
    return base.empty() ? "" : join(base, AppFolderName);
  };
  return UserFolders{.Config = folder("XDG_CONFIG_HOME", ".config"),
                     .State = folder("XDG_STATE_HOME", ".local/state")};
}

UserFolders FindUserFolders() {
  std::string home = homeDir();
  // The lambda hands out a pointer into home, which outlives the call. An empty home is passed on
  // as null, the same as an unset variable.
  return FindUserFolders([&](const char* name) -> const char* {
    if (std::string_view(name) == "HOME") return home.empty() ? nullptr : home.c_str();
    return std::getenv(name);
  });
}

base::Result<std::string> Store::configFile(std::string_view name) const {
  if (folders.Config.empty()) return base::Fail("no configuration folder");
  // Loads come through here too, so even a first read creates the folder.
  if (auto st = mkdirAll(folders.Config, 0700); !st) return base::Fail(st.error());
  return join(folders.Config, name);
}

base::Result<std::string> Store::SettingsPath() const {
  return configFile("settings.json");
}

base::Result<std::string> Store::RecentsPath() const {
  return configFile("recent.json");
}

// A file that cannot be read looks the same as no file, so SessionNumberForRun then makes a new
// number and saves over it.
Settings Store::LoadSettings() const {
  auto path = SettingsPath();
  if (!path) return {};
  auto text = readSmallFile(*path);
  if (!text) return {};
  return decodeSettings(*text).value_or(Settings{});
}

// Writes the whole object, not a change to the file: a caller must pass on the fields it did not
// touch, or their stored values are lost.
base::Status Store::SaveSettings(const Settings& s) const {
  auto path = SettingsPath();
  if (!path) return base::Fail(path.error());
  protocol::OrderedJson v;
  v["technicianName"] = s.TechnicianName;
  v["sessionId"] = s.SessionID;
  if (!s.RegistrationKey.empty()) v["registrationKey"] = s.RegistrationKey;
  return replaceFile(*path, protocol::WriteJson(v, 2));
}

std::vector<Recent> Store::LoadRecents() const {
  auto path = RecentsPath();
  if (!path) return {};
  auto text = readSmallFile(*path);
  if (!text) return {};
  return decodeRecents(*text).value_or(std::vector<Recent>{});
}

// The new entry goes first and an older one with the same number is dropped. With four remembered,
// A B C D, using B gives B A C D, while using E gives E A B C and D falls off.
std::vector<Recent> Store::RememberRecent(const std::vector<Recent>& list, const std::string& id,
                                          const std::string& pass, base::Time now) const {
  std::vector<Recent> out{Recent{.ID = id, .Pass = pass, .LastUsed = now}};
  for (const auto& r : list) {
    if (out.size() == MaxRecents) break;
    if (r.ID != id) out.push_back(r);
  }
  if (auto path = RecentsPath(); path) {
    auto v = protocol::OrderedJson::array();
    for (const auto& r : out) {
      protocol::OrderedJson e;
      e["id"] = r.ID;
      e["pass"] = "";
      e["lastUsed"] = FormatRFC3339Local(r.LastUsed);
      v.push_back(std::move(e));
    }
    (void)replaceFile(*path, protocol::WriteJson(v, 2));
  }
  return out;
}

std::string Store::LogPath() const {
  return folders.State.empty() ? "" : join(folders.State, "brenvo.log");
}

std::string Store::AuditPath() const {
  return folders.State.empty() ? "" : join(folders.State, "audit.jsonl");
}

// The folder must exist before the log file can be opened in it, and the starting line is written
// only once the log goes there.
base::Status Store::SetupLogging(std::string_view version) const {
  if (folders.State.empty()) return base::Fail("no state folder");
  if (auto st = mkdirAll(folders.State, 0755); !st) return st;
  if (auto st = base::OpenLogFile(LogPath()); !st) return st;
  base::Logf("-- BrenvoConnect {} starting --", version);
  return {};
}

std::string RegistrationKeyForRun(const Store& store, Settings& settings,
                                  const std::function<std::string()>& generate) {
  if (settings.RegistrationKey.empty()) {
    settings.RegistrationKey = generate();
    // An empty result from generate is not saved, so the next start tries again.
    if (!settings.RegistrationKey.empty()) (void)store.SaveSettings(settings);
  }
  return settings.RegistrationKey;
}

std::string SessionNumberForRun(const Store& store, Settings& settings, const std::string& flagID,
                                const std::function<std::string()>& generate) {
  if (!flagID.empty()) return flagID;
  // Saving writes the name and key already in settings along with the new number, so the settings
  // must have been loaded before this call.
  if (settings.SessionID.empty()) {
    settings.SessionID = generate();
    (void)store.SaveSettings(settings);
  }
  return settings.SessionID;
}

}  // namespace app
