// A home folder of the benchmark's own, so the settings, logs and downloads
// the program writes stay out of the user's.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace bench {

// Makes <temp>/<name>_<pid> and points HOME and XDG_CONFIG_HOME into it.
inline std::filesystem::path PrivateHome(const std::string& name) {
  auto home = std::filesystem::temp_directory_path() / (name + "_" + std::to_string(getpid()));
  std::filesystem::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  return home;
}

}  // namespace bench
