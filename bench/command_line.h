// The benchmarks' command lines: base::FlagSet, with -help printing the usage
// and a bad command line ending the program with the usage and status 2.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/flags.h"

namespace bench {

// Parses argv into flags' targets, or ends the program.
inline void ParseCommandLine(base::FlagSet& flags, int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  base::Status st = flags.Parse(args);
  if (!st && base::Is(st.error(), base::ErrHelp)) {
    std::fputs(flags.Usage().c_str(), stdout);
    std::exit(0);
  }
  if (st && !flags.Rest().empty())
    st = base::Fail(base::Errorf("unexpected argument {}", flags.Rest().front()));
  if (!st) {
    std::fprintf(stderr, "%s\n%s", st.error().Message().c_str(), flags.Usage().c_str());
    std::exit(2);
  }
}

}  // namespace bench
