// Runs a real redis-server for tests and benchmarks.
//
// Include as "server/testing/redis_process.h" and link the CMake target
// redis_server_process. Start launches redis-server on 127.0.0.1 with a free
// port and no persistence, and returns once it answers PING. It dies with the
// test process; the destructor kills and reaps it.
//
//   auto redis = brenvo::testing::RedisProcess::Start();
//   ASSERT_TRUE(redis) << redis.error().Message();
//   auto v = (*redis)->Run({"GET", "k"});  // blocking, for assertions
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "base/error.h"

namespace brenvo::testing {

class RedisProcess {
 public:
  // extraArgs go to redis-server, e.g. {"--requirepass", "secret"}.
  static base::Result<std::unique_ptr<RedisProcess>> Start(std::vector<std::string> extraArgs = {});

  // redis://127.0.0.1:PORT
  std::string URL() const;
  uint16_t Port() const { return port_; }

  // SIGKILL, and waits until it is gone.
  void Kill();
  // Starts it again on the same port with the same arguments (after Kill).
  base::Status Restart();

  // Runs one command over a blocking connection (AUTH first when password is
  // given). Strings and statuses come back as they are, integers in decimal,
  // nil as "(nil)", arrays as their elements joined by '\n'; an error reply
  // is an error.
  base::Result<std::string> Run(const std::vector<std::string>& args,
                                const std::string& password = {}) const;

  ~RedisProcess();
  RedisProcess(const RedisProcess&) = delete;
  RedisProcess& operator=(const RedisProcess&) = delete;

 private:
  RedisProcess(uint16_t port, std::vector<std::string> extraArgs)
      : port_(port), extraArgs_(std::move(extraArgs)) {}
  base::Status launch();

  uint16_t port_;
  std::vector<std::string> extraArgs_;
  pid_t pid_ = -1;
};

}  // namespace brenvo::testing
