// Writes the icon theme's PNG files: <folder>/hicolor/<n>x<n>/apps/<name>.png
// for every size. Run by the build.

#include <cstdio>
#include <filesystem>
#include <string>

#include "app/icon.h"

// Exit status 2 means wrong usage and 1 a folder or file that could not be written. The first
// failure ends the run, and sizes written before it stay on disk.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  for (int size : app::IconSizes) {
    std::string dir = std::string(argv[1]) + "/hicolor/" + std::to_string(size) + "x" +
                      std::to_string(size) + "/apps";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // create_directories also returns false when the folder already exists, so the error code
    // decides, and a repeated run succeeds.
    if (ec) {
      std::fprintf(stderr, "mkdir %s: %s\n", dir.c_str(), ec.message().c_str());
      return 1;
    }
    if (auto st = app::WriteIconPng(size, dir + "/" + std::string(app::IconName) + ".png"); !st) {
      std::fprintf(stderr, "%s\n", st.error().Message().c_str());
      return 1;
    }
  }
  return 0;
}
