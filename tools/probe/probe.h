// brenvo-probe: a command-line technician. It runs the viewer session the
// remote-screen window uses and reports what happens, for diagnostics ("can a
// technician reach this machine from here, directly or only through the
// relay, and how well does the screen come through?") and for scripted
// end-to-end checks. It sends nothing the viewer window would not send; the
// consent on the other side still decides.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace probe {

// Exit statuses.
inline constexpr int ExitOK = 0;
inline constexpr int ExitUsage = 2;
inline constexpr int ExitDeclined = 3;
inline constexpr int ExitFailed = 4;
inline constexpr int ExitTimeout = 5;

struct Options {
  std::string Server;
  std::string ID;
  std::string Name = "brenvo-probe";
  int Seconds = 10;
  std::optional<std::pair<int, int>> Tune;         // fps, quality
  std::string Screenshot;                          // PNG file
  std::optional<std::pair<double, double>> Click;  // fractions of the remote screen
  std::string Key;                                 // a key code ("KeyA")
  std::string List;                                // remote folder to list ("" = none)
  bool ListRoot = false;                           // --list given with an empty path
  std::string Get;                                 // remote file to download
  std::string Out = ".";                           // where downloads go (made when missing)
  bool JSON = false;
  bool Plain = false;  // announce no stream extensions: JPEG tiles only
  int Timeout = 90;    // seconds to reach live
};

// Parses the command line (without the program name). Fails with
// base::ErrHelp for -h/-help, otherwise with the reason.
base::Result<Options> ParseOptions(const std::vector<std::string>& args);
std::string Usage();

// Runs one probe, printing to out, and returns the exit status.
int Run(const Options& opts, std::FILE* out);

}  // namespace probe
