#include "base/log.h"

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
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

// Appends message with its control characters escaped as the "%q" form
// writes them (\n, \r, \x1b, ...; C1 controls as \u0080 to \u009f), tabs
// and a final line feed aside. Messages carry text from other machines; one
// entry must stay one line and send nothing to a terminal showing the log.
void appendEscaped(std::string& line, std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  for (size_t i = 0; i < message.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(message[i]);
    if (c == 0xC2 && i + 1 < message.size()) {
      unsigned char next = static_cast<unsigned char>(message[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        line += fmt::format("\\u{:04x}", next);
        ++i;
        continue;
      }
    }
    if (c == '\t' || (c >= 0x20 && c != 0x7F)) {
      line.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else {
      line += fmt::format("\\x{:02x}", c);
    }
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
  appendEscaped(line, message);
  line.push_back('\n');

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
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Wrapf(Error::FromErrno(errno), "open {}", path.string()));
  // A log made by an earlier version may be readable by others: it names
  // files and people, so it is closed to them too.
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0 &&
      ::fchmod(fd, st.st_mode & 0700) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(Wrapf(Error::FromErrno(err), "restrict {} to its owner", path.string()));
  }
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
