// brenvo-probe: see probe.h.
#include <csignal>
#include <cstdio>

#include "base/flags.h"
#include "base/log.h"
#include "probe/probe.h"
#include "rtc/peer.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  auto opts = probe::ParseOptions(args);
  if (!opts) {
    if (base::Is(opts.error(), base::ErrHelp)) {
      std::fputs(probe::Usage().c_str(), stdout);
      return 0;
    }
    std::fprintf(stderr, "brenvo-probe: %s\n%s", opts.error().Message().c_str(),
                 probe::Usage().c_str());
    return probe::ExitUsage;
  }
  // The session's own log lines would mix with the report; keep them for
  // debugging on standard error only when asked.
  if (!std::getenv("BRENVO_PROBE_LOG")) base::SetLogSink([](std::string_view) {});
  // A technician and a machine on one host (tests, demos) reach each other
  // only over loopback.
  peer::Factory::ConfigureShared({.AllowLoopback = true});
  return probe::Run(*opts, stdout);
}
