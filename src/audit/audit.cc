#include "audit/audit.h"

#include <cerrno>
#include <ctime>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "protocol/json.h"

namespace audit {
namespace {

void putString(protocol::OrderedJson& obj, const char* key, const std::string& value) {
  if (!value.empty()) obj[key] = value;
}

// mkdir -p with the given mode for each folder it creates.
base::Status makeFolders(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0750) == 0 || errno == EEXIST) continue;
    return base::Fail(base::Wrapf(base::Error::FromErrno(errno), "mkdir {}", partial.string()));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0)
    return base::Fail(base::Wrapf(base::Error::FromErrno(errno), "stat {}", dir.string()));
  if (!S_ISDIR(st.st_mode))
    return base::Fail(
        base::Wrapf(base::Error::FromCode(std::make_error_code(std::errc::not_a_directory)),
                    "mkdir {}", dir.string()));
  return {};
}

}  // namespace

std::string FormatTime(base::Time t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    secs--;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm utc{};
  gmtime_r(&tt, &utc);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", utc.tm_year + 1900,
                                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  if (frac != 0) {
    std::string f = fmt::format("{:09d}", frac);
    while (f.back() == '0')
      f.pop_back();
    out += '.';
    out += f;
  }
  out += 'Z';
  return out;
}

std::string EncodeEvent(const Event& e) {
  protocol::OrderedJson obj = protocol::OrderedJson::object();
  obj["time"] = FormatTime(e.Time);
  obj["kind"] = e.Kind;
  putString(obj, "session", e.Session);
  putString(obj, "actor", e.Actor);
  putString(obj, "peer", e.Peer);
  putString(obj, "path", e.Path);
  if (e.Bytes != 0) obj["bytes"] = e.Bytes;
  putString(obj, "detail", e.Detail);
  return protocol::WriteJson(obj) + "\n";
}

base::Result<std::unique_ptr<Log>> Log::Open(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  if (!dir.empty() && dir != ".") {
    if (auto st = makeFolders(dir); !st) return base::Fail(st.error());
  }
  // Read too: the last byte tells whether an earlier writer left a record cut short.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return base::Fail(base::Wrapf(base::Error::FromErrno(errno), "open {}", path.string()));
  auto log = std::unique_ptr<Log>(new Log(fd));
  // A writer killed (or a machine stopped) after part of a record leaves a
  // last line without its line feed: the next record starts on a line of
  // its own instead of merging into it.
  struct stat st {};
  char last = '\n';
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1)
    log->partial = last != '\n';
  return log;
}

Log::~Log() {
  if (fd >= 0) ::close(fd);
}

void Log::Write(Event e) {
  if (e.Time == base::Time{}) e.Time = std::chrono::system_clock::now();
  std::string line = EncodeEvent(e);
  std::lock_guard lock(mu);
  if (fd < 0) return;
  // After a record cut short (disk full), start on a fresh line so the
  // records that follow stay whole.
  if (partial) line = std::string(1, '\n').append(line);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      partial = rest.size() != line.size();
      return;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  partial = false;
  while (::fsync(fd) != 0 && errno == EINTR) {
  }
}

base::Status Log::Close() {
  std::lock_guard lock(mu);
  if (fd < 0) return {};
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return base::Fail(base::Wrap(base::Error::FromErrno(errno), "close audit log"));
  return {};
}

}  // namespace audit
