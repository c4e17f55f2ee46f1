/*
 * Turns the parsed options and the stored files into the configurations of one run, and masks the
 * password in argv. Prepare loads the settings once, lets the two ForRun helpers fill and save
 * what is missing in that one object, and only then copies from it, so those calls must stay ahead
 * of the copying.
 */
#include "app/startup.h"

#include <cstring>
#include <string_view>

namespace app {

Prepared Prepare(const Options& opts, const Store& store, const fileops::Location& upload,
                 const std::function<std::string()>& generate) {
  Prepared p;
  p.Saved = store.LoadSettings();
  p.SessionID = SessionNumberForRun(store, p.Saved, opts.ID, generate);
  p.Agent.RegistrationKey = RegistrationKeyForRun(store, p.Saved, agent::NewRegistrationKey);
  p.Main = MainConfig{.ServerURL = opts.Server,
                      .Recents = store.LoadRecents(),
                      .UploadLabel = upload.Label,
                      .UploadPath = upload.Path,
                      .TechName = p.Saved.TechnicianName,
                      .SessionID = p.Saved.SessionID,
                      .RegistrationKey = p.Saved.RegistrationKey};
  p.Agent.ServerURL = opts.Server;
  p.Agent.SessionID = p.SessionID;
  p.Agent.Password = opts.Password;
  p.Agent.FPS = opts.FPS;
  p.Agent.ShowCursor = true;
  p.Agent.RequireConsent = true;
  p.Agent.AuditPath = store.AuditPath();
  return p;
}

void HideSecretArguments(int argc, char** argv) {
  auto blank = [](char* s) { std::memset(s, '*', std::strlen(s)); };
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--") break;
    if (a.starts_with("--")) {
      a.remove_prefix(2);
    } else if (a.starts_with("-")) {
      a.remove_prefix(1);
    } else {
      continue;
    }
    if (a.starts_with("password=")) {
      // a is the tail of argv[i], so the size difference is the number of dashes removed. For
      // "-password=ab" that is 11 - 10 = 1, and 9 more reaches "ab".
      blank(argv[i] + (std::string_view(argv[i]).size() - a.size()) + std::strlen("password="));
    } else if (a == "password" && i + 1 < argc) {
      blank(argv[++i]);
    }
  }
}

}  // namespace app
