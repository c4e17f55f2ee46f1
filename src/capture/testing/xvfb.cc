/*
 * Runs an Xvfb child process and ties its life to an object. Start spawns the server with the
 * write end of a pipe, then reads the display number from the other end, which doubles as the
 * signal that the server is ready. Kill ends and reaps the child, and the destructor goes through
 * it too.
 */
#include "capture/testing/xvfb.h"

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace capture::testing {

namespace {

constexpr int displayFd = 3;  // the descriptor number the server writes to
constexpr auto startTimeout = std::chrono::seconds(20);

}  // namespace

base::Result<std::unique_ptr<Xvfb>> Xvfb::Start(int w, int h, bool shm, bool damage) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    return base::Fail(base::Wrap(base::Error::FromErrno(errno), "xvfb: pipe"));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate does not inherit O_CLOEXEC, so the server keeps this descriptor across exec.
  posix_spawn_file_actions_adddup2(&actions, fds[1], displayFd);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  const std::string screen = std::to_string(w) + "x" + std::to_string(h) + "x24";
  std::vector<std::string> args = {"Xvfb",       "-displayfd", std::to_string(displayFd),
                                   "-screen",    "0",          screen,
                                   "-nolisten",  "tcp",        "-noreset",
                                   "+extension", "RANDR",      shm ? "+extension" : "-extension",
                                   "MIT-SHM"};
  if (!damage) args.insert(args.end(), {"-extension", "DAMAGE"});
  // These pointers reach into the strings of args, so args must be complete by here and stay
  // unchanged until the spawn.
  std::vector<char*> argv;
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's copy of the write end open, a server that died would never show up as end of
  // file below.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return base::Fail(base::Wrap(base::Error::FromErrno(rc), "xvfb: start Xvfb"));
  }

  // The server writes its display number and a line feed once it accepts
  // connections; end of file means it gave up.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + startTimeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{.fd = fds[0], .events = POLLIN, .revents = 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[16];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    // The number may come in pieces: "9" and then "9\n" make "99", and the display ":99".
    number.append(buf, static_cast<size_t>(n));
    if (number.find('\n') != std::string::npos) break;
  }
  close(fds[0]);
  // Timeout, poll or read failure and early end of file all land here; waitpid keeps the killed
  // child from staying a zombie.
  if (number.empty() || number.find('\n') == std::string::npos) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return base::Fail("xvfb: server did not start");
  }
  number.erase(number.find('\n'));
  return std::unique_ptr<Xvfb>(new Xvfb(pid, ":" + number));
}

void Xvfb::Kill() {
  // Zero marks a server already reaped, so the destructor may follow an explicit Kill; kill with
  // pid 0 would signal the caller's own process group.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // A server stuck in its shutdown gets five seconds, then SIGKILL.
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = 0;
      return;
    }
    usleep(10000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = 0;
}

Xvfb::~Xvfb() {
  Kill();
}

}  // namespace capture::testing
