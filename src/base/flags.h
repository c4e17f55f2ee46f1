// Command lines in the programs' usual style: options take one or two leading
// dashes, and a value follows after "=" or as the next argument. A boolean
// stands alone or takes "=true"/"=false". "-h" and "-help" ask for the usage.
//
//   base::FlagSet flags("brenvo-probe");
//   std::string server;
//   int seconds = 10;
//   flags.String("server", &server, "signalling server URL");
//   flags.Int("seconds", &seconds, "seconds of streaming to observe", {.Min = 1});
//   if (auto st = flags.Parse(args); !st) { ... base::Is(st.error(), ErrHelp) ... }
//
// Values that need checking or converting beyond that, and options that may
// be given more than once, go through Func.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// Parse's error for -h/-help: print the usage and exit 0.
inline const ErrorKind ErrHelp{"help requested"};

// The values an integer option accepts, bounds included.
struct IntRange {
  int64_t Min = std::numeric_limits<int>::min();
  int64_t Max = std::numeric_limits<int>::max();
};

// The decimal integer text within range, or the reason it is refused ("not an
// integer", "want 0 to 64"). For Func options that hold integers.
Result<int64_t> ParseFlagInt(std::string_view text, IntRange range = {});

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program(std::move(program)) {}

  // Each registers an option writing to *target, whose current value is the
  // default shown in the usage.
  void String(std::string name, std::string* target, std::string usage);
  void Int(std::string name, int* target, std::string usage, IntRange range = {});
  void Bool(std::string name, bool* target, std::string usage);

  // Registers an option whose every occurrence, in order, is handed to set.
  // A failure's message is the reason in "invalid value "v" for flag -name:
  // reason". defaultText, when not empty, is shown in the usage as it is.
  void Func(std::string name, std::string usage, std::function<Status(std::string_view)> set,
            std::string defaultText = {});

  // Names the value of an option in the usage ("-listen HOST:PORT") instead
  // of its type ("-listen string").
  void SetValueName(std::string_view name, std::string valueName);

  // Parses args (without the program name). Arguments that are not options
  // end up in Rest. Errors: ErrHelp, or a one-line reason ("flag provided but
  // not defined: -x", "invalid value \"a\" for flag -fps: not an integer").
  Status Parse(const std::vector<std::string>& args);
  const std::vector<std::string>& Rest() const { return rest; }

  // "Usage of <program>:" and then Entries().
  std::string Usage() const;
  // One entry per option, in the order registered, each ending with a line
  // feed: "  -name value\n    \tusage (default ...)\n".
  std::string Entries() const;

 private:
  enum class Kind { KindString, KindInt, KindBool, KindFunc };
  struct Flag {
    std::string Name;
    Kind Type;
    void* Target;
    std::string Usage;
    std::string Default;
    std::string ValueName;
    IntRange Range;
    std::function<Status(std::string_view)> Set;
  };
  Flag* find(std::string_view name);
  Status set(Flag& f, std::string_view value);

  std::string program;
  std::vector<Flag> flags;
  std::vector<std::string> rest;
};

}  // namespace base
