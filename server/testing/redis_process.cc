/*
 * Starts a private redis-server child on a loopback port and talks to it over blocking hiredis
 * connections. Start picks a port, builds the object and calls launch, which forks on the keeper
 * thread, follows the child's log through a pipe until the ready line and then confirms with a
 * PING. Port and extra arguments stay in the object, so Restart can call launch again and keep the
 * address. pid_ tells whether there is a child: launch sets it, and Kill reaps the child and puts
 * it back to -1.
 */
#include "server/testing/redis_process.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "server/testing/keeper_thread.h"

namespace brenvo::testing {
namespace {

constexpr auto startTimeout = std::chrono::seconds(15);
// redis-server prints this once it accepts connections (log to standard output).
constexpr std::string_view readyText = "Ready to accept connections";

base::Result<uint16_t> freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno));
  // The port in a stays zero, which asks the kernel to pick an unused one; getsockname then reads
  // the chosen number back into a.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return base::Fail(base::Error::FromErrno(e));
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string render(const redisReply* r) {
  switch (r->type) {
    case REDIS_REPLY_INTEGER:
      return std::to_string(r->integer);
    case REDIS_REPLY_NIL:
      return "(nil)";
    case REDIS_REPLY_ARRAY: {
      std::string out;
      for (size_t i = 0; i < r->elements; ++i) {
        if (i > 0) out += '\n';
        out += render(r->element[i]);
      }
      return out;
    }
    default:
      // Strings, statuses and error texts; taking the length from the reply keeps zero bytes
      // inside a value.
      return std::string(r->str, r->len);
  }
}

}  // namespace

base::Result<std::unique_ptr<RedisProcess>> RedisProcess::Start(
    std::vector<std::string> extraArgs) {
  auto port = freePort();
  if (!port) return base::Fail(base::Wrap(port.error(), "start redis-server: free port"));
  std::unique_ptr<RedisProcess> p(new RedisProcess(*port, std::move(extraArgs)));
  if (auto st = p->launch(); !st) return base::Fail(st.error());
  return p;
}

base::Status RedisProcess::launch() {
  std::vector<std::string> args = {
      "redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1",   "--save", "",
      "--appendonly", "no",     "--logfile",           "",       "--daemonize", "no"};
  args.insert(args.end(), extraArgs_.begin(), extraArgs_.end());
  // argv points into the strings of args, so args must not change from here until exec. It is
  // built before the fork because allocating memory in the child would not be async-signal-safe.
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  // With O_CLOEXEC other children of this process do not keep the write end open across exec. The
  // copy dup2 makes on standard output does not carry the flag, so redis-server keeps that one.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return base::Fail(base::Wrap(base::Error::FromErrno(errno), "start redis-server: pipe"));
  }
  pid_t parent = ::getpid();
  pid_t pid = OnKeeperThread([&]() -> pid_t {
    pid_t child = ::fork();
    if (child == 0) {
      // Only async-signal-safe calls between fork and exec.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The death signal covers only a parent that ends after prctl. If it had already ended, the
      // child has a new parent by now and must leave by itself.
      if (::getppid() != parent) ::_exit(127);
      ::dup2(fds[1], STDOUT_FILENO);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    return child;
  });
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return base::Fail("start redis-server: fork failed");
  }
  pid_ = pid;

  // Its log until the ready line, then one PING to be sure.
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + startTimeout;
  bool ready = false;
  while (!ready) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The time left is worked out anew each round, so the limit covers the entire start, however
    // many pieces the log arrives in.
    if (left.count() <= 0) break;
    pollfd pfd{.fd = fds[0], .events = POLLIN, .revents = 0};
    int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (r <= 0) continue;
    char buf[1024];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of output before the ready line: the server has most likely exited, and waiting longer
    // would gain nothing.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Searches everything read so far, since the ready text may be split between two reads.
    ready = out.find(readyText) != std::string::npos;
  }
  ::close(fds[0]);  // redis-server ignores SIGPIPE, so its later lines are dropped
  if (ready) {
    // Any reply will do: with --requirepass, PING answers NOAUTH.
    redisContext* c = redisConnect("127.0.0.1", port_);
    bool answered = false;
    if (c != nullptr && c->err == 0) {
      auto* reply = static_cast<redisReply*>(redisCommand(c, "PING"));
      answered = reply != nullptr;
      if (reply != nullptr) freeReplyObject(reply);
    }
    // A failed connect still returns a context, with err set, and that one has to be freed too.
    if (c != nullptr) redisFree(c);
    if (answered) return {};
  }
  // Reached after a timeout, an early end of output or an unanswered PING. The log collected so
  // far goes into the error.
  Kill();
  return base::Fail(base::Errorf("start redis-server on port {}: not ready ({})", port_,
                                 out.empty() ? "no output" : out));
}

std::string RedisProcess::URL() const {
  return fmt::format("redis://127.0.0.1:{}", port_);
}

// Does nothing without a child, so repeated calls are fine. pid_ is cleared after the wait because
// the kernel may give a reaped number to another process, which a second kill would hit.
void RedisProcess::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

base::Status RedisProcess::Restart() {
  // The old server must be gone first, as the new one binds the same port.
  Kill();
  return launch();
}

base::Result<std::string> RedisProcess::Run(const std::vector<std::string>& args,
                                            const std::string& password) const {
  redisContext* c = redisConnect("127.0.0.1", port_);
  if (c == nullptr || c->err != 0) {
    // Copied before redisFree, which releases errstr along with the context.
    std::string why = c != nullptr ? c->errstr : "out of memory";
    if (c != nullptr) redisFree(c);
    return base::Fail(base::Errorf("redis-cli: connect: {}", why));
  }
  // Lengths go along with the pointers, so an argument may contain spaces or zero bytes without
  // being split or cut.
  auto command = [&](const std::vector<std::string>& a) -> base::Result<std::string> {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (auto& s : a) {
      argv.push_back(s.data());
      lens.push_back(s.size());
    }
    auto* r = static_cast<redisReply*>(
        redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
    if (r == nullptr) return base::Fail(base::Errorf("redis: {}", c->errstr));
    base::Result<std::string> out = render(r);
    if (r->type == REDIS_REPLY_ERROR) out = base::Fail(std::string(r->str, r->len));
    freeReplyObject(r);
    return out;
  };
  base::Result<std::string> out = std::string();
  if (!password.empty()) out = command({"AUTH", password});
  // A refused AUTH leaves its error in out, so the command is not sent and the caller gets that
  // error.
  if (out) out = command(args);
  redisFree(c);
  return out;
}

RedisProcess::~RedisProcess() {
  Kill();
}

}  // namespace brenvo::testing
