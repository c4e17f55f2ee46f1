// An asynchronous Redis client driven by the service's own Asio event loop
// (hiredis parses and formats; the sockets are Asio's).
//
// One Client holds two connections to one server: one for commands and one
// for its subscriptions (a subscribed Redis connection takes no other
// commands). Both reconnect on their own after a failure, with a back-off of
// 100 ms doubling to 2 s, until Close; subscriptions are made again on every
// reconnect.
//
// Threads: every method may be called from any thread and never blocks.
// Every callback runs on the client's own strand, one at a time, never with
// a lock of the client's held. Commands are sent in the order the calls were
// made (calls from one thread, or from one strand, keep their order), and
// their callbacks run in that order. Nothing is called after Close returns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "base/error.h"

namespace signal_server::redis {

// Where the server is: redis://[[user]:password@]host[:port][/db].
struct URL {
  std::string Host;
  uint16_t Port = 6379;
  std::string Password;  // sent with AUTH when not empty
  int DB = 0;            // sent with SELECT when not 0
};
base::Result<URL> ParseURL(std::string_view text);

// One reply, as Redis sent it.
struct Reply {
  enum class Kind { Nil, Status, Error, Integer, String, Array };
  Kind Type = Kind::Nil;
  long long Integer = 0;
  std::string Str;  // Status, Error and String
  std::vector<Reply> Elements;
};

class Client {
 public:
  struct Callbacks {
    // The command connection came up (first time, or after a failure).
    std::function<void()> OnUp;
    // The command connection was lost; commands fail until OnUp.
    std::function<void()> OnDown;
    // A message published on a subscribed channel, in the order Redis sent them.
    std::function<void(const std::string& channel, const std::string& message)> OnMessage;
  };

  static std::shared_ptr<Client> New(boost::asio::io_context& io, URL url, Callbacks callbacks);
  virtual ~Client() = default;

  // Starts connecting; returns at once.
  virtual void Start() = 0;
  // Drops both connections. Callbacks of commands still pending are never
  // called; one already running finishes before Close returns.
  virtual void Close() = 0;

  // Sends one command (arguments are binary-safe). done, when set, gets the
  // reply, or an error when the connection is down or drops before the
  // reply; a reply of Kind::Error is a reply, not an error. A command issued
  // while down is not queued: it fails at once.
  using Done = std::function<void(base::Result<Reply>)>;
  virtual void Command(std::vector<std::string> args, Done done = {}) = 0;

  // Subscribes to channel, now and after every reconnect.
  virtual void Subscribe(std::string channel) = 0;

  // Whether the command connection is up (a snapshot).
  virtual bool Up() const = 0;
};

}  // namespace signal_server::redis
