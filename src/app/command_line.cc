/*
 * Turns the program's arguments into an Invocation that tells main either to run with the parsed
 * options or to print something and exit. Flags write straight into the options as they are
 * parsed; the number and the name first pass through a checker each, whose error becomes part of
 * the message. The outcome of the parse then picks one of three results: run, usage on request, or
 * a reason followed by the usage.
 */
#include "app/command_line.h"

#include <algorithm>

#include "app/buildinfo.h"
#include "app/main_model.h"
#include "base/flags.h"
#include "base/strings.h"

namespace app {

namespace {

// The number field's rule: digits, spaces between groups dropped, exactly nine.
base::Result<std::string> parseNumber(std::string_view text) {
  // Kept as text, so leading zeros survive: " 0 0 0 0 0 0 0 0 7 " gives "000000007".
  std::string digits;
  for (char c : text) {
    if (c == ' ') continue;
    // Compares bytes, so digits of other scripts fail here. A wrong character is reported ahead of
    // a wrong length.
    if (c < '0' || c > '9') return base::Fail("want digits only");
    digits += c;
  }
  if (digits.size() != MaxPartnerDigits) return base::Fail("want 9 digits");
  return digits;
}

// The name field's rule: at most MaxNameChars characters, none of them a
// control character.
base::Status checkName(std::string_view text) {
  // Must come first: the loop steps by sequence length and reads the byte after a C2, which valid
  // UTF-8 guarantees is there.
  if (!base::IsValidUtf8(text)) return base::Fail("not UTF-8 text");
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); i += base::Utf8SequenceLength(text.substr(i))) {
    const auto c = static_cast<unsigned char>(text[i]);
    // C0 and DEL are one byte; C1 is U+0080..U+009F, encoded C2 80..C2 9F.
    const bool c1 = c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (c < 0x20 || c == 0x7F || c1) return base::Fail("holds a control character");
    ++chars;
  }
  if (chars > MaxNameChars) return base::Fail("want at most 40 characters");
  return {};
}

}  // namespace

Invocation ParseCommandLine(const std::vector<std::string>& args) {
  Invocation inv;
  Options& o = inv.Opts;
  // Stands when -server is not given, and is the default the usage shows.
  o.Server = std::string(DefaultServer);
  base::FlagSet flags("brenvo");
  flags.String("server", &o.Server, "signalling server URL");
  flags.String("id", &o.ID, "session ID; generated when empty");
  flags.String("password", &o.Password, "session password; generated when empty");
  flags.Int("fps", &o.FPS, "target capture frames per second");
  flags.Func("connect", "open the remote screen of the machine with this 9-digit number",
             [&o](std::string_view v) -> base::Status {
               auto n = parseNumber(v);
               if (!n) return base::Fail(n.error());
               o.Connect = *n;
               return {};
             });
  flags.SetValueName("connect", "NUMBER");
  flags.Func("name", "the name -connect shows to that machine; the saved name when not given",
             [&o](std::string_view v) -> base::Status {
               if (auto st = checkName(v); !st) return st;
               // Assigned even when empty, so "-name=" differs from no -name at all, which leaves
               // the option unset and means the saved name.
               o.Name = std::string(v);
               return {};
             });
  flags.SetValueName("name", "NAME");
  auto st = flags.Parse(args);
  if (st) {
    inv.Run = true;
    return inv;
  }
  // Asking for help comes back as an error too, but leaves ExitCode at 0 and Err empty.
  if (base::Is(st.error(), base::ErrHelp)) {
    inv.Out = flags.Usage();
    return inv;
  }
  inv.ExitCode = 2;
  // The reason goes on the first line, ahead of the usage.
  inv.Err = st.error().Message() + "\n" + flags.Usage();
  return inv;
}

}  // namespace app
