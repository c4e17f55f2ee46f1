// The test-only host programs report events as lines on standard output, one
// event a line, flushed at once, so a test can wait for each as it happens.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace host {

// Writes one event line, whole, from any thread.
inline void Line(const std::string& text) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fprintf(stdout, "%s\n", text.c_str());
  std::fflush(stdout);
}

// s with each line break made a space: a line feed inside an event would
// start a false one.
inline std::string OneLine(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

}  // namespace host
