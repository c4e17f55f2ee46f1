// What the test-only host programs share. They report events as lines on
// standard output, one event a line, flushed at once, so a test can wait for
// each as it happens, and stop on SIGTERM or SIGINT.
#pragma once

#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include <pthread.h>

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

// Ignores SIGPIPE and blocks SIGTERM and SIGINT, returning the set for a
// sigwait. Call before any thread starts, so every thread inherits the mask
// and only the sigwait takes them.
inline sigset_t BlockStopSignals() {
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  return stop;
}

}  // namespace host
