// The program's icon: the header's logo mark, an accent square with rounded
// corners and a white square in its lower right quarter. Drawn rather than
// loaded, so the windows have it whether or not the program is installed;
// the PNG files of the icon theme come from the same drawing.
#pragma once

#include <span>
#include <string>

#include "base/error.h"

namespace app {

// Name of the icon in the desktop's icon theme and of the .desktop entry.
inline constexpr std::string_view IconName = "brenvoconnect";
// The sizes drawn for the windows and installed in the icon theme.
inline constexpr int IconSizes[] = {16, 24, 32, 48, 64, 128, 256};

// Writes the icon as a size x size PNG file.
base::Status WriteIconPng(int size, const std::string& path);

// Gives every window made from now on the icon (all sizes). UI thread, after
// ui::SetDPIAware.
void UseProgramIcon();

}  // namespace app
