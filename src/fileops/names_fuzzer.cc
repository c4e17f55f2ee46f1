// Names and relative paths of received files, as the other machine sends
// them, through the creation that keeps them inside the receiving folder.
// The folder holds two links a hostile name might aim for: "out" to a folder
// beside it and "up" to its parent. Whatever the name, a created file lies
// inside the folder and nothing appears outside it.
//
// Input: one byte of mode (bit 0: a path of an uploaded folder, else a single
// name; bit 1: commit the file, else abort it), then the name.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/testing/fuzz_check.h"
#include "fileops/fileops.h"

namespace fs = std::filesystem;

namespace {

struct Scratch {
  fs::path root, in, outside;

  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "names_fuzzer.XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(tmpl.data()) != nullptr);
    root = fs::canonical(tmpl);
    in = root / "in";
    outside = root / "outside";
    fs::create_directory(in);
    fs::create_directory(outside);
    fs::create_directory_symlink(outside, in / "out");
    fs::create_directory_symlink("..", in / "up");
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Empties the folder but for its links.
  void Reset() {
    for (const auto& e : fs::directory_iterator(in)) {
      if (e.path().filename() == "out" || e.path().filename() == "up") continue;
      fs::remove_all(e.path());
    }
  }
};

bool Inside(const fs::path& dir, const fs::path& p) {
  const fs::path parent = fs::canonical(p.parent_path());
  auto [d, q] = std::mismatch(dir.begin(), dir.end(), parent.begin(), parent.end());
  return d == dir.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Scratch scratch;
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::string_view name(reinterpret_cast<const char*>(data + 1), size - 1);

  auto file = (mode & 1) ? fileops::CreateInTree(scratch.in.string(), name)
                         : fileops::CreateInDownloads(scratch.in.string(), name);
  if (file) {
    FUZZ_CHECK(file->IsOpen());
    const fs::path path = file->Path();
    if (mode & 2) {
      const uint8_t bytes[] = {'x'};
      FUZZ_CHECK(file->Write(bytes));
      FUZZ_CHECK(file->Commit());
      FUZZ_CHECK(fs::is_regular_file(fs::symlink_status(path)));
      FUZZ_CHECK(Inside(scratch.in, path));
    } else {
      file->Abort();
      FUZZ_CHECK(!fs::exists(fs::symlink_status(path)));
    }
  }
  FUZZ_CHECK(fs::is_empty(scratch.outside));
  FUZZ_CHECK(fs::exists(scratch.in / "out") && fs::exists(scratch.in / "up"));
  scratch.Reset();
  return 0;
}
