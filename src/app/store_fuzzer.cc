// settings.json and recent.json as the program reads them at start-up: any
// contents load as something (empty at worst), and what loads survives a
// save and a second load unchanged.
//
// Input: one byte picking the file (bit 0: recent.json, else settings.json),
// then the file's contents.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "app/store.h"
#include "base/testing/fuzz_check.h"

namespace fs = std::filesystem;

namespace {

struct Scratch {
  fs::path root;
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "store_fuzzer.XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(tmpl.data()) != nullptr);
    root = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

bool NineDigits(const std::string& id) {
  if (id.size() != 9) return false;
  for (char c : id)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Scratch scratch;
  if (size == 0) return 0;
  const app::Store store(app::UserFolders{.Config = (scratch.root / "config").string(),
                                          .State = (scratch.root / "state").string()});
  const bool recents = data[0] & 1;
  auto path = recents ? store.RecentsPath() : store.SettingsPath();
  FUZZ_CHECK(path.has_value());
  {
    std::ofstream out(*path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }

  if (recents) {
    const auto list = store.LoadRecents();
    FUZZ_CHECK(list.size() <= app::MaxRecents);
    for (const auto& r : list) {
      FUZZ_CHECK(NineDigits(r.ID));
      FUZZ_CHECK(r.Pass.empty());
    }
    if (!list.empty()) {
      // Remembering the newest again rewrites the file with the same entries.
      auto again = store.RememberRecent(list, list.front().ID, "", list.front().LastUsed);
      auto reread = store.LoadRecents();
      FUZZ_CHECK(reread == again);
    }
  } else {
    const app::Settings s = store.LoadSettings();
    FUZZ_CHECK(store.SaveSettings(s).has_value());
    const app::Settings back = store.LoadSettings();
    FUZZ_CHECK(back.TechnicianName == s.TechnicianName && back.SessionID == s.SessionID &&
               back.RegistrationKey == s.RegistrationKey);
  }
  return 0;
}
