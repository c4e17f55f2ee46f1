#include "base/log.h"

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace base {
namespace {

struct LogState {
  std::mutex mu;  // guards fd and sink
  int fd = STDERR_FILENO;
  LogSink sink;
};

LogState& state() {
  static LogState* s = new LogState;  // never destroyed: threads may log during exit
  return *s;
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string LogTimestamp(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

void Log(std::string_view message) {
  std::string line = LogTimestamp(std::time(nullptr));
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');

  LogSink sink;
  int fd;
  {
    std::lock_guard lock(state().mu);
    sink = state().sink;
    fd = state().fd;
    if (!sink) {
      // One write per line, under the lock, so lines never interleave.
      writeAll(fd, line);
      return;
    }
  }
  line.pop_back();
  sink(line);
}

Status OpenLogFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Wrapf(Error::FromErrno(errno), "open {}", path.string()));
  int old;
  {
    std::lock_guard lock(state().mu);
    old = state().fd;
    state().fd = fd;
  }
  if (old != STDERR_FILENO) ::close(old);
  return {};
}

void SetLogSink(LogSink sink) {
  std::lock_guard lock(state().mu);
  state().sink = std::move(sink);
}

}  // namespace base
