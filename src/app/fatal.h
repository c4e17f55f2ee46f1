// The one failure start-up shows to the user.
#pragma once

#include <string>
#include <string_view>

namespace app {

// Writes message to standard error on one line and, when a display can be
// opened, shows it in an error dialog titled "BrenvoConnect" until the user
// closes it; then ends the process with exit status 1.
[[noreturn]] void Fatal(std::string_view message);

// The dialog alone. False, at once, when no display can be opened.
bool ShowErrorDialog(std::string_view message);

// message with each run of line feeds turned into one blank.
std::string OneLine(std::string_view message);

}  // namespace app
