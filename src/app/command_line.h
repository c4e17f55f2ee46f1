// The program's command line: -server, -id, -password, -fps, -connect and
// -name, with one or two leading dashes and the value after "=" or as the
// next argument.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace app {

struct Options {
  std::string Server;    // signalling server URL
  std::string ID;        // session number for this run only; empty: the saved one
  std::string Password;  // empty: none (every request needs the user's consent)
  int FPS = 15;          // target capture frames per second
  // The machine to open a remote-screen window for at start-up (nine digits);
  // empty: none.
  std::string Connect;
  // The technician's name shown to that machine; none: the saved one.
  std::optional<std::string> Name;
};

// What main does after reading its arguments: run with Opts, or write Out to
// standard output and Err to standard error and exit with ExitCode.
struct Invocation {
  bool Run = false;
  Options Opts;
  int ExitCode = 0;
  std::string Out;
  std::string Err;
};

// args without the program name. -h/-help: the usage on standard output and
// exit 0. An unknown option, a missing value or a value that does not parse:
// the reason and the usage on standard error and exit 2.
Invocation ParseCommandLine(const std::vector<std::string>& args);

}  // namespace app
