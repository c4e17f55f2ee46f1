// The web page's files, compiled into the service (cmake/EmbedFiles.cmake
// writes the definition from the files under web/).
#pragma once

#include <span>
#include <string_view>

namespace signal_server::web {

struct EmbeddedFile {
  std::string_view Path;  // "/index.html", "/js/main.js"
  std::string_view Body;
};

std::span<const EmbeddedFile> Files();

}  // namespace signal_server::web
