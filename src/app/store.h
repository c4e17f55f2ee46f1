// The small per-user files of the program: settings.json and recent.json in
// the configuration folder, brenvo.log and audit.jsonl in the state folder.
//
// Both files are small and written by this program only; what cannot be read
// back as written (missing, not JSON, wrong types, too large, not a regular
// file) counts as empty, silently. Writes replace a file whole (a temporary
// file renamed over it), so a failed or interrupted write leaves the old
// contents; their failures are returned for callers that want them, and the
// program carries on without saving.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace app {

// The subfolder of both per-user folders.
inline constexpr std::string_view AppFolderName = "BrenvoConnect";
// At most this many remembered connections, newest first.
inline constexpr size_t MaxRecents = 4;
// Larger settings or recents files are not read.
inline constexpr size_t MaxStoredFileBytes = 1 << 20;

struct Settings {
  std::string TechnicianName;  // the name last typed into the name field
  std::string SessionID;       // this machine's persistent session number
  // The secret that lets only this machine take its number back from the
  // service (base64url, no padding). Never shown or logged.
  std::string RegistrationKey;
};

// One remembered outgoing connection.
struct Recent {
  std::string ID;    // the session number dialled: nine ASCII digits
  std::string Pass;  // written as "", never read back
  base::Time LastUsed;

  friend bool operator==(const Recent&, const Recent&) = default;
};

// The program's per-user folders, "" when unknown (then nothing is stored
// there).
struct UserFolders {
  std::string Config;  // $XDG_CONFIG_HOME/BrenvoConnect, default ~/.config/BrenvoConnect
  std::string State;   // $XDG_STATE_HOME/BrenvoConnect, default ~/.local/state/BrenvoConnect
};

// Reads the environment through env (null for unset). XDG_* values that are
// not absolute paths are ignored, as the XDG rules say; without them the
// folders lie under HOME, and without HOME they are unknown.
UserFolders FindUserFolders(const std::function<const char*(const char*)>& env);
// The same from this process's environment, with the home folder from the
// password database when HOME is unset.
UserFolders FindUserFolders();

class Store {
 public:
  explicit Store(UserFolders folders) : folders(std::move(folders)) {}
  const UserFolders& Folders() const { return folders; }

  // The file's path, after making sure the configuration folder exists
  // (created with missing parents, mode 0700).
  base::Result<std::string> SettingsPath() const;
  base::Result<std::string> RecentsPath() const;

  // Empty settings on any failure.
  Settings LoadSettings() const;
  // JSON indented by two spaces, mode 0600.
  base::Status SaveSettings(const Settings& s) const;

  // The first MaxRecents entries (entries without a nine-digit number are
  // skipped); empty on any failure.
  std::vector<Recent> LoadRecents() const;
  // {id, pass, now} followed by the entries of list with another number, cut
  // to MaxRecents; written to recent.json (mode 0600, Pass as "") when it can
  // be, and returned in every case.
  std::vector<Recent> RememberRecent(const std::vector<Recent>& list, const std::string& id,
                                     const std::string& pass, base::Time now) const;

  // "" when the state folder is unknown.
  std::string LogPath() const;
  std::string AuditPath() const;

  // Creates the state folder (0755), sends the process-wide log to
  // brenvo.log (appended, 0600) and writes "-- BrenvoConnect <version>
  // starting --". On failure the log stays on standard error.
  base::Status SetupLogging(std::string_view version) const;

 private:
  base::Result<std::string> configFile(std::string_view name) const;

  UserFolders folders;
};

// Creates path and its missing parents with mode (less the umask); fails
// when something other than a folder stands there.
base::Status MakeFolders(const std::string& path, unsigned mode);

// The session number of this run (start-up step 5). With flagID (-id) given,
// that number, leaving the saved one alone. Otherwise the saved number;
// when there is none, one is made with generate, stored in settings and
// saved at once (a failed save is ignored: the number holds for this run).
std::string SessionNumberForRun(const Store& store, Settings& settings, const std::string& flagID,
                                const std::function<std::string()>& generate);

// The registration key of this run: the saved one; when there is none, one
// is made with generate, stored in settings and saved at once (a failed save
// is ignored: the key holds for this run).
std::string RegistrationKeyForRun(const Store& store, Settings& settings,
                                  const std::function<std::string()>& generate);

}  // namespace app
