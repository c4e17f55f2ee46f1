/*
 * Runs the brenvo-signal binary as a child process, learns which port it got and stops it when the
 * object is destroyed. Start builds the command line, forks on the keeper thread and reads the
 * child's standard output through a pipe until a line gives the bound address. Only then is the
 * object made, with pid, port, scheme and path fixed for its lifetime. Until that point Start
 * itself has to kill and reap the child on failure. The destructor sends SIGTERM first and turns
 * to SIGKILL if the child outlasts stopTimeout.
 */
#include "server/testing/signal_server_process.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "server/testing/keeper_thread.h"

#ifndef BRENVO_SIGNAL_BINARY
#error "BRENVO_SIGNAL_BINARY must name the brenvo-signal executable"
#endif

namespace brenvo::testing {
namespace {

// Has to match what the server prints: Start skips lines that begin otherwise and would wait until
// startTimeout.
constexpr std::string_view readyPrefix = "listening on ";
// The error text "within 15 s" in Start repeats this number, so change both together.
constexpr auto startTimeout = std::chrono::seconds(15);
constexpr auto stopTimeout = std::chrono::seconds(5);

// arg without its one or two leading dashes; nullopt when it is no option.
std::optional<std::string_view> optionText(std::string_view arg) {
  if (arg.starts_with("--")) return arg.substr(2);
  if (arg.starts_with("-")) return arg.substr(1);
  return std::nullopt;
}

bool hasInlineValue(std::string_view text, std::string_view name) {
  // The size test comes before the index. Requiring '=' right after the name keeps "path" from
  // matching a longer option such as "path-x=1".
  return text.starts_with(name) && text.size() > name.size() && text[name.size()] == '=';
}

// The value of the last "-name"/"--name" option in args, in either the
// "=value" or the separate-argument form.
std::string lastOption(const std::vector<std::string>& args, std::string_view name) {
  std::string value;
  for (size_t i = 0; i < args.size(); ++i) {
    auto a = optionText(args[i]);
    if (!a) continue;
    // Stepping over the value keeps one that begins with a dash from being read as an option. A
    // name at the very end has no value and is ignored. For example, --path /a -path=/b yields /b,
    // as the later one wins.
    if (*a == name && i + 1 < args.size()) {
      value = args[++i];
    } else if (hasInlineValue(*a, name)) {
      value = a->substr(name.size() + 1);
    }
  }
  return value;
}

// Whether args name the option at all.
bool hasOption(const std::vector<std::string>& args, std::string_view name) {
  for (std::string_view arg : args) {
    auto a = optionText(arg);
    if (a && (*a == name || hasInlineValue(*a, name))) return true;
  }
  return false;
}

// Waits for the child to exit for at most timeout; true when it was reaped.
bool reap(pid_t pid, std::chrono::milliseconds timeout, int* status) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pid_t r = ::waitpid(pid, status, WNOHANG);
    // An error other than EINTR means there is no such child to wait for. It counts as gone, and
    // status then keeps the value the caller gave it.
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    // Tested after waitpid, so even a zero timeout looks once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string describeExit(int status) {
  // A child that could not exec the binary left through _exit(127) and reads as "exited with
  // status 127".
  if (WIFEXITED(status)) return fmt::format("exited with status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("killed by signal {}", WTERMSIG(status));
  return "ended";
}

}  // namespace

base::Result<std::unique_ptr<SignalServerProcess>> SignalServerProcess::Start(
    std::vector<std::string> extraArgs) {
  // Port 0 makes the kernel choose, so the real number is known only from the ready line.
  std::vector<std::string> args = {BRENVO_SIGNAL_BINARY, "--listen", "127.0.0.1:0"};
  // Number bindings stay in the process unless the caller names a file:
  // tests must not share them through the user's state folder.
  if (!hasOption(extraArgs, "bindings")) args.push_back("--bindings=");
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  // These pointers lead into args, which must stay unchanged until exec.
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return base::Fail(base::Wrap(base::Error::FromErrno(errno), "start signal server: pipe"));
  }
  pid_t parent = ::getpid();
  // Set on the keeper thread, where fork ran; errno on this thread would not show that failure.
  int forkErr = 0;
  pid_t pid = OnKeeperThread([&]() -> pid_t {
    pid_t child = ::fork();
    if (child == 0) {
      // Only async-signal-safe calls between fork and exec.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // Covers a parent that ended before prctl took effect, for which no death signal would come.
      if (::getppid() != parent) ::_exit(127);
      ::dup2(fds[1], STDOUT_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    if (child < 0) forkErr = errno;
    return child;
  });
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return base::Fail(base::Wrap(base::Error::FromErrno(forkErr), "start signal server: fork"));
  }
  ::close(fds[1]);

  // For failures while the child has not yet been reaped: closes the pipe, kills and reaps. Its
  // callers must return right away, because pid and fds[0] are spent afterwards.
  auto fail = [&](std::string why) -> base::Result<std::unique_ptr<SignalServerProcess>> {
    ::close(fds[0]);
    ::kill(pid, SIGKILL);
    int status = 0;
    reap(pid, stopTimeout, &status);
    return base::Fail(base::Errorf("start signal server {}: {}", BRENVO_SIGNAL_BINARY, why));
  };

  // Read standard output until the line announcing the bound port.
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + startTimeout;
  for (;;) {
    size_t nl;
    // Handles each complete line in out; an unfinished last line waits there for the next read.
    while ((nl = out.find('\n')) != std::string::npos) {
      std::string line = out.substr(0, nl);
      out.erase(0, nl + 1);
      if (!line.starts_with(readyPrefix)) continue;
      std::string_view addr = std::string_view(line).substr(readyPrefix.size());
      size_t colon = addr.rfind(':');
      unsigned port = 0;
      if (colon == std::string_view::npos) return fail("bad ready line: " + line);
      auto [end, ec] = std::from_chars(addr.data() + colon + 1, addr.data() + addr.size(), port);
      // A number such as 70000 fits in unsigned, so the range is checked separately before the
      // cast to uint16_t.
      if (ec != std::errc() || port == 0 || port > 65535) return fail("bad ready line: " + line);
      ::close(fds[0]);
      // Only extraArgs are searched, since the arguments added by Start name neither --tls-cert
      // nor --path.
      bool tls = !lastOption(extraArgs, "tls-cert").empty();
      std::string path = lastOption(extraArgs, "path");
      // Must agree with the path the server uses when --path is absent.
      if (path.empty()) path = "/ws";
      return std::unique_ptr<SignalServerProcess>(
          new SignalServerProcess(pid, static_cast<uint16_t>(port), tls, std::move(path)));
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("no ready line within 15 s");
    pollfd p{.fd = fds[0], .events = POLLIN, .revents = 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char buf[512];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The child closed its output, usually by exiting, so its exit status makes the most useful
    // error.
    if (n <= 0) {
      int status = 0;
      ::close(fds[0]);
      if (reap(pid, stopTimeout, &status)) {
        // Returns without fail(), which would signal a pid that has already been reaped.
        return base::Fail(base::Errorf("start signal server {}: {} before it was ready",
                                       BRENVO_SIGNAL_BINARY, describeExit(status)));
      }
      fds[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // so fail() has something to close
      // The child is still running with its output closed, so fail() has to kill it.
      return fail("closed its output before it was ready");
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string SignalServerProcess::URL() const {
  return fmt::format("{}://127.0.0.1:{}{}", tls_ ? "wss" : "ws", port_, path_);
}

uint16_t SignalServerProcess::Port() const {
  return port_;
}

pid_t SignalServerProcess::Pid() const {
  return pid_;
}

SignalServerProcess::~SignalServerProcess() {
  ::kill(pid_, SIGTERM);
  int status = 0;
  // A child that has already died, as after SignalCluster::KillNode, is reaped at the first look
  // without any wait.
  if (!reap(pid_, stopTimeout, &status)) {
    ::kill(pid_, SIGKILL);
    reap(pid_, stopTimeout, &status);
  }
}

}  // namespace brenvo::testing
