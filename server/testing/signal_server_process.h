// Runs the real brenvo-signal binary for tests and benchmarks.
//
// Include as "server/testing/signal_server_process.h" and link the CMake
// target signal_server_process. Start launches the server on 127.0.0.1 with a
// port the kernel picks (so parallel tests never collide), waits until it
// accepts connections, and returns. The destructor sends SIGTERM and reaps the
// process (SIGKILL if it has not gone within a few seconds). The server also
// dies with the test process (whichever thread started it).
//
//   auto server = brenvo::testing::SignalServerProcess::Start();
//   ASSERT_TRUE(server) << server.error().Message();
//   dial((*server)->URL());  // ws://127.0.0.1:PORT/ws
//
// extraArgs are appended to the server's command line, e.g.
// {"--stun", "stun:stun.example:3478"} or {"--max-rate", "0"}. Number bindings
// are kept in memory unless extraArgs gives --bindings FILE. The server's log
// goes to this process's standard error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "base/error.h"

namespace brenvo::testing {

class SignalServerProcess {
 public:
  static base::Result<std::unique_ptr<SignalServerProcess>> Start(
      std::vector<std::string> extraArgs = {});

  // ws://127.0.0.1:PORT/ws (wss:// when extraArgs gave --tls-cert, and the
  // path of --path when given).
  std::string URL() const;
  uint16_t Port() const;
  pid_t Pid() const;

  ~SignalServerProcess();

  SignalServerProcess(const SignalServerProcess&) = delete;
  SignalServerProcess& operator=(const SignalServerProcess&) = delete;

 private:
  SignalServerProcess(pid_t pid, uint16_t port, bool tls, std::string path)
      : pid_(pid), port_(port), tls_(tls), path_(std::move(path)) {}

  pid_t pid_;
  uint16_t port_;
  bool tls_;
  std::string path_;
};

}  // namespace brenvo::testing
