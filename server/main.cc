// brenvo-signal: the signalling service both ends of a support call dial.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "base/log.h"
#include "server/listener.h"
#include "server/options.h"

namespace {

// Descriptors the process needs besides its connections.
constexpr int spareDescriptors = 64;

// Raises the open-file limit as far as allowed and lowers the connection
// limit to what fits in it.
void fitDescriptorLimit(signal_server::Options& opts) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    ::getrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur == RLIM_INFINITY) return;
  auto room = static_cast<long long>(lim.rlim_cur) - spareDescriptors;
  if (room < opts.Limit.MaxConnections) {
    int fit = static_cast<int>(std::max(1LL, room));
    base::Logf("signal: open-file limit {} allows {} connections, not {}", lim.rlim_cur, fit,
               opts.Limit.MaxConnections);
    opts.Limit.MaxConnections = fit;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const char* env = std::getenv("BRENVO_TURN_SECRET");
  const char* redisPassword = std::getenv("BRENVO_REDIS_PASSWORD");
  auto opts = signal_server::ParseOptions(args, env ? env : "", redisPassword ? redisPassword : "");
  if (!opts) {
    if (base::Is(opts.error(), signal_server::ErrHelp)) {
      std::fputs(signal_server::Usage().c_str(), stdout);
      return 0;
    }
    std::fprintf(stderr, "%s\n%s", opts.error().Message().c_str(), signal_server::Usage().c_str());
    return 2;
  }
  if (!opts->BindingsFile && !opts->Redis) {
    auto envOr = [](const char* name) -> std::string_view {
      const char* v = std::getenv(name);
      return v ? v : "";
    };
    opts->BindingsFile = signal_server::DefaultBindingsFile(envOr("STATE_DIRECTORY"),
                                                            envOr("XDG_STATE_HOME"), envOr("HOME"));
  }
  ::signal(SIGPIPE, SIG_IGN);
  fitDescriptorLimit(*opts);

  auto server = signal_server::Server::Listen(*opts);
  if (!server) {
    base::Logf("signal: {}", server.error());
    return 1;
  }
  // The one line on standard output: tells whoever started us which port
  // was bound (--listen with port 0 lets the kernel pick).
  std::printf("listening on %s\n", (*server)->Address().c_str());
  std::fflush(stdout);
  (*server)->Run();
  return 0;
}
