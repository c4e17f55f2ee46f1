// A file of mib MiB with a fixed byte pattern, for the transfer benchmarks.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace bench {

inline void WritePatternFile(const std::filesystem::path& path, int mib) {
  std::ofstream f(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  for (size_t i = 0; i < block.size(); ++i)
    block[i] = static_cast<char>(i * 131);
  for (int i = 0; i < mib; ++i)
    f.write(block.data(), static_cast<std::streamsize>(block.size()));
}

}  // namespace bench
