// Command lines in the programs' usual style: options take one or two leading
// dashes, and a value follows after "=" or as the next argument. A boolean
// stands alone or takes "=true"/"=false". "-h" and "-help" ask for the usage.
//
//   base::FlagSet flags("brenvo-probe");
//   std::string server;
//   int seconds = 10;
//   flags.String("server", &server, "signalling server URL");
//   flags.Int("seconds", &seconds, "seconds of streaming to observe");
//   if (auto st = flags.Parse(args); !st) { ... base::Is(st.error(), ErrHelp) ... }
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// Parse's error for -h/-help: print the usage and exit 0.
inline const ErrorKind ErrHelp{"help requested"};

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program(std::move(program)) {}

  // Each registers an option writing to *target, whose current value is the
  // default shown in the usage.
  void String(std::string name, std::string* target, std::string usage);
  void Int(std::string name, int* target, std::string usage);
  void Bool(std::string name, bool* target, std::string usage);

  // Parses args (without the program name). Arguments that are not options
  // end up in Rest. Errors: ErrHelp, or a one-line reason ("flag provided but
  // not defined: -x", "invalid value \"a\" for flag -fps: ...").
  Status Parse(const std::vector<std::string>& args);
  const std::vector<std::string>& Rest() const { return rest; }

  // "Usage of <program>:" and one entry per option, ending with a line feed.
  std::string Usage() const;

 private:
  enum class Kind { String, Int, Bool };
  struct Flag {
    std::string Name;
    Kind Type;
    void* Target;
    std::string Usage;
    std::string Default;
  };
  Flag* find(std::string_view name);
  Status set(Flag& f, std::string_view value);

  std::string program;
  std::vector<Flag> flags;
  std::vector<std::string> rest;
};

}  // namespace base
