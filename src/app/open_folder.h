// Shows a folder in the desktop's file manager.
#pragma once

#include <string>

#include "base/error.h"

namespace app {

// Launches the default handler of the folder's file:// URI. The folder must
// exist. Returns once the launch has been asked for.
base::Status OpenFolderInFileManager(const std::string& path);

}  // namespace app
