#include "app/command_line.h"

#include "app/buildinfo.h"
#include "base/flags.h"

namespace app {

Invocation ParseCommandLine(const std::vector<std::string>& args) {
  Invocation inv;
  Options& o = inv.Opts;
  o.Server = std::string(DefaultServer);
  base::FlagSet flags("brenvo");
  flags.String("server", &o.Server, "signalling server URL");
  flags.String("id", &o.ID, "session ID; generated when empty");
  flags.String("password", &o.Password, "session password; generated when empty");
  flags.Int("fps", &o.FPS, "target capture frames per second");
  auto st = flags.Parse(args);
  if (st) {
    inv.Run = true;
    return inv;
  }
  if (base::Is(st.error(), base::ErrHelp)) {
    inv.Out = flags.Usage();
    return inv;
  }
  inv.ExitCode = 2;
  inv.Err = st.error().Message() + "\n" + flags.Usage();
  return inv;
}

}  // namespace app
