// The desktop's file and folder choosers, modal to a window. UI thread only:
// they run the loop until the user answers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ui/window.h"

namespace ui {

// Chooses any number of existing files. Cancelling gives an empty list and no error.
base::Result<std::vector<std::string>> PickFiles(Window& owner, std::string_view title);

// Chooses a folder. Cancelling gives "" and no error; a choice that is not a
// folder on this computer gives "that item is not a folder on this computer".
base::Result<std::string> PickFolder(Window& owner, std::string_view title);

}  // namespace ui
