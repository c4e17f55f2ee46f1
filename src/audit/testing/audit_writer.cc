// Writes audit records through the audit module as fast as it can, for the
// tests that kill a writer part-way.
//
//   audit_writer PATH ACTOR COUNT [FILE_SIZE_LIMIT]
//
// COUNT 0 writes until killed. Every record is as long as every other (a
// fixed time, the number in a fixed-width detail), so a file size limit that
// is no multiple of it cuts the last record short, as a full disk does.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <sys/resource.h>

#include "audit/audit.h"

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fprintf(stderr, "usage: audit_writer PATH ACTOR COUNT [FILE_SIZE_LIMIT]\n");
    return 2;
  }
  const uint64_t count = std::strtoull(argv[3], nullptr, 10);
  if (argc == 5) {
    // Past the limit a write stops part-way and later ones fail, instead of
    // the signal ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{};
    lim.rlim_cur = lim.rlim_max = std::strtoull(argv[4], nullptr, 10);
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) {
      std::perror("setrlimit");
      return 1;
    }
  }
  auto log = audit::Log::Open(argv[1]);
  if (!log) {
    std::fprintf(stderr, "%s\n", log.error().Message().c_str());
    return 1;
  }
  const base::Time at{std::chrono::seconds(1709294400)};
  for (uint64_t i = 0; count == 0 || i < count; ++i) {
    (*log)->Write(
        {.Time = at, .Kind = "test.record", .Actor = argv[2], .Detail = fmt::format("{:010d}", i)});
  }
  return 0;
}
