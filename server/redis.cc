/*
 * Connects hiredis, which formats commands and parses replies, to Asio, which waits on the
 * sockets. Public calls post to one strand, where connections, channels and contexts are handled
 * without a lock; the mutex covers only closing and the mark of a running user callback. A
 * connection goes through connect, a handshake ending in PING, and handshakeDone; when its context
 * is freed, lost runs and posts a retry. Replies come back through onReply and onMessage and reach
 * the user through callUser, which stays silent once closed.
 */
#include "server/redis.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include "base/log.h"
#include "base/url.h"

namespace signal_server::redis {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Covers the whole way from connecting to the PING reply, not just the TCP connect. The logged
// text spells the 2 s out separately, so change both together.
constexpr auto connectTimeout = 2s;
constexpr auto firstBackoff = 100ms;
// The waits run 100, 200, 400, 800, 1600 and then 2000 ms, since doubling 1600 would pass the cap.
constexpr auto maxBackoff = 2000ms;

// Returns -1 for a character that is no hex digit; 'B' gives 11.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every "%" is followed by two hex digits (a password may hold ':', '@' or
// '/' escaped).
bool percentValid(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Both digits must exist: in "p%4" the sign is at 1 and 1 + 2 reaches the size 3, so it is
    // refused.
    if (i + 2 >= s.size()) return false;
    if (hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

// Makes a deep copy, recursing into arrays, because hiredis frees its reply after the callback
// returns. r must not be null; callers handle a lost connection first.
Reply convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STATUS:
      out.Type = Reply::Kind::Status;
      // Copies by length, as the text may hold NUL bytes.
      out.Str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.Type = Reply::Kind::Error;
      out.Str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.Type = Reply::Kind::Integer;
      out.Integer = r->integer;
      break;
    case REDIS_REPLY_STRING:
      out.Type = Reply::Kind::String;
      out.Str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ARRAY:
      out.Type = Reply::Kind::Array;
      out.Elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i)
        out.Elements.push_back(convert(r->element[i]));
      break;
    // Nil lands here, and so does a reply type not listed above.
    default:
      out.Type = Reply::Kind::Nil;
  }
  return out;
}

class ClientImpl;

// One hiredis connection and the Asio descriptor that waits on its socket.
// Touched only on the client's strand.
struct Conn {
  // The descriptor and both timers are built on the strand, so their handlers run there without a
  // lock.
  Conn(ClientImpl* c, asio::strand<asio::io_context::executor_type>& strand, bool sub)
      : client(c), subscriber(sub), socket(strand), connectTimer(strand), retryTimer(strand) {}

  // Not owning: a Conn is a member of the client it points to.
  ClientImpl* client;
  bool subscriber;
  // Null while there is no connection. Freed with redisAsyncFree, whose cleanup hook calls lost,
  // and lost sets this back to null.
  redisAsyncContext* ac = nullptr;
  // Bumped for every new context, so waits of an old one do nothing.
  uint64_t generation = 0;
  bool ready = false;  // handshake done
  // What hiredis asks for at the moment; it may change while a wait is under way.
  bool wantRead = false, wantWrite = false;
  // Whether an Asio wait is outstanding, which keeps it to one for each direction.
  bool reading = false, writing = false;
  std::chrono::milliseconds backoff = firstBackoff;
  // Borrows the descriptor that hiredis owns, so it must be released, not closed.
  asio::posix::stream_descriptor socket;
  asio::steady_timer connectTimer;
  asio::steady_timer retryTimer;
};

// What hiredis hands back with a reply.
struct Pending {
  // Allocated for each command. Once hiredis accepts the command, onReply owns and deletes the
  // Pending; if it refuses, issue does.
  Conn* conn;
  // A Handshake reply matters only when it is an error, HandshakeLast completes the handshake, and
  // Command belongs to the user.
  enum { Handshake, HandshakeLast, Command } role;
  Client::Done done;
};

// Posted work and waits hold a shared_ptr to the client, so it can't go away under a handler. The
// private methods that touch a connection expect to be on the strand, or in the destructor when no
// handler is left.
class ClientImpl final : public Client, public std::enable_shared_from_this<ClientImpl> {
 public:
  ClientImpl(asio::io_context& io, URL url, Callbacks callbacks)
      : strand_(asio::make_strand(io)),
        url_(std::move(url)),
        callbacks_(std::move(callbacks)),
        cmd_(this, strand_, false),
        sub_(this, strand_, true) {}

  ~ClientImpl() override {
    {
      // Must come before the drops. Freeing a context answers pending commands with null and calls
      // lost; with closed_ set, neither calls the user nor reaches shared_from_this, which throws
      // during destruction.
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    drop(cmd_);
    drop(sub_);
  }

  void Start() override {
    asio::post(strand_, [self = shared_from_this()] {
      if (self->isClosed()) return;
      self->connect(self->cmd_);
      self->connect(self->sub_);
    });
  }

  void Close() override {
    {
      std::unique_lock lock(mu_);
      // Also stops a Close made from inside a callback from repeating the work.
      if (closed_) return;
      closed_ = true;
      auto me = std::this_thread::get_id();
      // Waits for a callback on another thread to finish. When that callback is the one calling
      // Close, running_ is this thread and waiting would never end.
      idle_.wait(lock, [&] { return running_ == std::thread::id() || running_ == me; });
    }
    up_ = false;
    // The contexts may be in use on the strand right now, so they are freed there and not here.
    asio::post(strand_, [self = shared_from_this()] {
      self->drop(self->cmd_);
      self->drop(self->sub_);
    });
  }

  void Command(std::vector<std::string> args, Done done) override {
    // Posting even from the strand itself keeps the order of calls and keeps done from running
    // inside Command.
    asio::post(strand_, [self = shared_from_this(), args = std::move(args),
                         done = std::move(done)]() mutable {
      self->send(std::move(args), std::move(done));
    });
  }

  void Subscribe(std::string channel) override {
    asio::post(strand_, [self = shared_from_this(), channel = std::move(channel)] {
      // A channel already in the set is ignored, so repeating a call sends nothing.
      if (self->isClosed() || !self->channels_.insert(channel).second) return;
      // If the handshake isn't finished, the set is enough: handshakeDone subscribes to what it
      // holds.
      if (self->sub_.ready) self->subscribe(channel);
    });
  }

  bool Up() const override { return up_; }

 private:
  bool isClosed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Runs a user callback unless closed, marking it as running so that Close
  // from another thread waits for it.
  template <typename F>
  void callUser(F&& fn) {
    {
      std::lock_guard lock(mu_);
      // The check and the mark share one lock. Otherwise Close could find nobody running and
      // return just before fn starts.
      if (closed_) return;
      running_ = std::this_thread::get_id();
    }
    // No lock is held here, so fn may call Close or Command.
    fn();
    {
      std::lock_guard lock(mu_);
      running_ = std::thread::id();
    }
    idle_.notify_all();
  }

  void send(std::vector<std::string> args, Done done) {
    // After Close, done is dropped without a call.
    if (isClosed()) return;
    // A command is refused until PING is answered, so it can't run before AUTH and SELECT have
    // succeeded.
    if (!cmd_.ready || cmd_.ac == nullptr) {
      if (done) callUser([&] { done(base::Fail("redis: not connected")); });
      return;
    }
    if (args.empty()) {
      if (done) callUser([&] { done(base::Fail("redis: empty command")); });
      return;
    }
    issue(cmd_, args, new Pending{&cmd_, Pending::Command, std::move(done)});
  }

  // Hands one command to hiredis; one it refuses (its context is going away)
  // fails as when down.
  void issue(Conn& c, const std::vector<std::string>& args, Pending* p) {
    // The pointers refer to the strings in args, which need to live only for this call, as hiredis
    // formats the command into its own buffer.
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    int rc = redisAsyncCommandArgv(c.ac, &ClientImpl::onReply, p, static_cast<int>(argv.size()),
                                   argv.data(), lens.data());
    // From here on onReply owns p.
    if (rc == REDIS_OK) return;
    if (p->role == Pending::Command && p->done) {
      callUser([&] { p->done(base::Fail("redis: not connected")); });
    }
    delete p;
  }

  void subscribe(const std::string& channel) {
    std::vector<std::string> args = {"SUBSCRIBE", channel};
    const char* argv[2] = {args[0].data(), args[1].data()};
    size_t lens[2] = {args[0].size(), args[1].size()};
    // Passes the Conn and not a Pending: the callback runs again for each message on the channel,
    // so there is no last reply that could free one.
    redisAsyncCommandArgv(sub_.ac, &ClientImpl::onMessage, &sub_, 2, argv, lens);
  }

  // Either leaves c.ac set with a handshake under way or schedules a retry. Expects c.ac to be
  // null on entry.
  void connect(Conn& c) {
    if (isClosed()) return;
    redisAsyncContext* ac = redisAsyncConnect(url_.Host.c_str(), url_.Port);
    if (ac == nullptr) {
      retry(c, "out of memory");
      return;
    }
    // hiredis can return a context that already failed. Its cleanup hook isn't set yet, so freeing
    // it doesn't reach lost, and retry is called here.
    if (ac->err != 0) {
      std::string why = ac->errstr;
      redisAsyncFree(ac);
      retry(c, why);
      return;
    }
    // Handlers left over from the previous context compare this number and give up.
    ++c.generation;
    c.ac = ac;
    c.ready = false;
    c.wantRead = c.wantWrite = false;
    c.reading = c.writing = false;
    boost::system::error_code ec;
    c.socket.assign(ac->c.fd, ec);
    if (ec) {
      c.ac = nullptr;
      redisAsyncFree(ac);
      retry(c, ec.message());
      return;
    }
    // The hooks are plain C function pointers and can't capture, so they find the connection
    // through data.
    ac->ev.data = &c;
    ac->ev.addRead = [](void* d) {
      static_cast<Conn*>(d)->client->want(*static_cast<Conn*>(d), true, true);
    };
    // Only clears the wish; a wait already started ends later, finds the flag false and does
    // nothing.
    ac->ev.delRead = [](void* d) { static_cast<Conn*>(d)->wantRead = false; };
    ac->ev.addWrite = [](void* d) {
      static_cast<Conn*>(d)->client->want(*static_cast<Conn*>(d), false, true);
    };
    ac->ev.delWrite = [](void* d) { static_cast<Conn*>(d)->wantWrite = false; };
    // hiredis runs this hook while freeing the context, before it closes the socket.
    ac->ev.cleanup = [](void* d) { static_cast<Conn*>(d)->client->lost(*static_cast<Conn*>(d)); };

    c.connectTimer.expires_after(connectTimeout);
    c.connectTimer.async_wait(
        [self = shared_from_this(), &c, gen = c.generation](boost::system::error_code e) {
          // A timer that was cancelled, belongs to an older context or comes after the handshake
          // must not close a working connection.
          if (e || gen != c.generation || c.ac == nullptr || c.ready) return;
          self->failed(c, "no answer within 2 s");
        });

    // Pipelined behind the connect: hiredis sends them once the socket is up.
    if (!url_.Password.empty())
      issue(c, {"AUTH", url_.Password}, new Pending{&c, Pending::Handshake, {}});
    if (url_.DB != 0)
      issue(c, {"SELECT", std::to_string(url_.DB)}, new Pending{&c, Pending::Handshake, {}});
    // Replies come in the order of the commands, so this answer shows that AUTH and SELECT were
    // answered before it.
    issue(c, {"PING"}, new Pending{&c, Pending::HandshakeLast, {}});
  }

  // A connection that failed before or after its handshake.
  void failed(Conn& c, const std::string& why) {
    if (c.ac == nullptr) return;
    if (!isClosed()) base::Logf("redis: {}:{}: {}", url_.Host, url_.Port, why);
    // Leads to lost, which posts the retry with an empty reason, so a failed handshake is logged
    // once.
    redisAsyncFree(c.ac);  // deferred by hiredis when inside one of its callbacks
  }

  void retry(Conn& c, const std::string& why) {
    if (isClosed()) return;
    if (!why.empty()) base::Logf("redis: {}:{}: {}", url_.Host, url_.Port, why);
    c.retryTimer.expires_after(c.backoff);
    // The timer already has the old value; this sets the wait for the next failure.
    c.backoff = std::min(c.backoff * 2, maxBackoff);
    c.retryTimer.async_wait([self = shared_from_this(), &c](boost::system::error_code e) {
      if (e || c.ac != nullptr) return;
      self->connect(c);
    });
  }

  void want(Conn& c, bool read, bool on) {
    (read ? c.wantRead : c.wantWrite) = on;
    arm(c, read);
  }

  void arm(Conn& c, bool read) {
    bool& busy = read ? c.reading : c.writing;
    if (busy || c.ac == nullptr || !(read ? c.wantRead : c.wantWrite)) return;
    busy = true;
    auto what = read ? asio::posix::stream_descriptor::wait_read
                     : asio::posix::stream_descriptor::wait_write;
    // shared_from_this would throw when the client is being destroyed; lock gives null instead.
    auto self = weak_from_this().lock();
    auto handler = [self, this, &c, read, gen = c.generation](boost::system::error_code e) {
      // Must come before the flag is cleared, because that flag now belongs to the newer context.
      if (gen != c.generation) return;  // a wait of a context already gone
      (read ? c.reading : c.writing) = false;
      if (e || c.ac == nullptr) return;
      if (read ? c.wantRead : c.wantWrite) {
        if (read)
          redisAsyncHandleRead(c.ac);
        else
          redisAsyncHandleWrite(c.ac);
      }
      // The handler above may have freed the context through lost, so both are checked again. An
      // Asio wait fires once and has to be renewed.
      if (gen == c.generation && c.ac != nullptr) arm(c, read);
    };
    if (self) {
      c.socket.async_wait(what, std::move(handler));
    } else {
      busy = false;  // only while destroying: nothing waits any more
    }
  }

  // hiredis is freeing c's context: the socket goes back before it closes it.
  void lost(Conn& c) {
    if (c.ac == nullptr) return;
    c.ac = nullptr;
    ++c.generation;
    c.socket.release();  // cancels the waits
    c.connectTimer.cancel();
    // Read before it is cleared: only a connection that finished its handshake reports OnDown.
    bool wasUp = c.ready;
    c.ready = false;
    if (!c.subscriber) up_ = false;
    // Also keeps the destructor's drops away from shared_from_this below.
    if (isClosed()) return;
    // Out of hiredis' call stack before calling anyone or reconnecting.
    asio::post(strand_, [self = shared_from_this(), &c, wasUp] {
      if (wasUp && !c.subscriber)
        self->callUser([&] {
          if (self->callbacks_.OnDown) self->callbacks_.OnDown();
        });
      // Comes after OnDown, so the user hears of the loss before the next OnUp.
      self->retry(c, wasUp ? "connection lost" : "");
    });
  }

  void drop(Conn& c) {
    c.retryTimer.cancel();
    c.connectTimer.cancel();
    if (c.ac != nullptr) redisAsyncFree(c.ac);
  }

  void handshakeDone(Conn& c) {
    // Set before the channels are sent. Subscribe runs on the same strand, so a channel is either
    // in the set by now or sent by Subscribe itself, not both.
    c.ready = true;
    c.backoff = firstBackoff;
    c.connectTimer.cancel();
    if (c.subscriber) {
      for (auto& ch : channels_)
        subscribe(ch);
      return;
    }
    // Set before OnUp, so Up is already true inside that callback.
    up_ = true;
    callUser([&] {
      if (callbacks_.OnUp) callbacks_.OnUp();
    });
  }

  static void onReply(redisAsyncContext*, void* r, void* data) {
    // Frees the Pending on each return path below.
    std::unique_ptr<Pending> p(static_cast<Pending*>(data));
    auto* reply = static_cast<redisReply*>(r);
    Conn& c = *p->conn;
    ClientImpl& self = *c.client;
    if (p->role == Pending::Command) {
      if (!p->done) return;
      // hiredis passes null for commands still pending when it frees the context.
      if (reply == nullptr) {
        self.callUser([&] { p->done(base::Fail("redis: connection lost before the reply")); });
      } else {
        Reply out = convert(reply);
        self.callUser([&] { p->done(std::move(out)); });
      }
      return;
    }
    if (reply == nullptr || c.ac == nullptr) return;
    // For example a wrong password: the connection is dropped and tried again after the back-off.
    if (reply->type == REDIS_REPLY_ERROR) {
      self.failed(c, std::string(reply->str, reply->len));
      return;
    }
    if (p->role == Pending::HandshakeLast && !c.ready) self.handshakeDone(c);
  }

  static void onMessage(redisAsyncContext*, void* r, void* data) {
    auto* reply = static_cast<redisReply*>(r);
    Conn& c = *static_cast<Conn*>(data);
    if (reply == nullptr || reply->type != REDIS_REPLY_ARRAY || reply->elements != 3) return;
    auto* kind = reply->element[0];
    // Subscribe confirmations are arrays of three too, but their third element is an integer
    // without text, so the kind is checked before it is read.
    if (kind->type != REDIS_REPLY_STRING || std::string_view(kind->str, kind->len) != "message")
      return;
    std::string channel(reply->element[1]->str, reply->element[1]->len);
    std::string message(reply->element[2]->str, reply->element[2]->len);
    ClientImpl& self = *c.client;
    self.callUser([&] {
      if (self.callbacks_.OnMessage) self.callbacks_.OnMessage(channel, message);
    });
  }

  // Declared before cmd_ and sub_, whose sockets and timers are built from it.
  asio::strand<asio::io_context::executor_type> strand_;
  const URL url_;
  const Callbacks callbacks_;
  // Atomic because Up reads it from any thread without the mutex.
  std::atomic<bool> up_{false};

  std::mutex mu_;  // guards closed_ and running_
  std::condition_variable idle_;
  bool closed_ = false;
  std::thread::id running_;  // the thread in a user callback, if any

  // On the strand only.
  std::set<std::string> channels_;
  Conn cmd_;
  Conn sub_;
};

}  // namespace

base::Result<URL> ParseURL(std::string_view text) {
  // The text is left out: it may hold a password.
  auto bad = [](std::string_view why) { return base::Fail(base::Errorf("redis URL: {}", why)); };
  auto parsed = base::ParseURL(text);
  if (!parsed) return bad(parsed.error().Message());
  const base::URL& u = *parsed;
  if (u.Scheme != "redis") return bad("must start with redis://");
  if (u.Authority.ends_with(':')) return bad("empty port");
  URL url{.Host = u.Host};
  if (u.HasPort) url.Port = u.Port;
  if (u.UserInfo) {
    std::string_view userinfo = *u.UserInfo;
    // Splits before decoding, so an escaped colon (%3A) in the password is not taken for the
    // separator.
    size_t colon = userinfo.find(':');
    if (colon == std::string_view::npos)
      return bad("user without password (want [user]:password@)");
    if (!percentValid(userinfo)) return bad("bad % escape in user or password");
    std::string user = base::PercentDecode(userinfo.substr(0, colon));
    // The URL holds no user: only the default one, whom AUTH password names.
    if (!user.empty() && user != "default") return bad("only the default user is supported");
    url.Password = base::PercentDecode(userinfo.substr(colon + 1));
    if (url.Password.empty()) return bad("empty password");
  }
  // Drops the leading slash, so Target must hold at least one character. "/3" leaves "3"; "/"
  // leaves nothing and keeps database 0.
  std::string_view db = std::string_view(u.Target).substr(1);
  if (!db.empty()) {
    int n = -1;
    auto [end, ec] = std::from_chars(db.data(), db.data() + db.size(), n);
    // The number must use up the whole text: "12x" stops early and is refused, and "-1" parses but
    // is negative.
    if (ec != std::errc() || end != db.data() + db.size() || n < 0)
      return bad("bad database number");
    url.DB = n;
  }
  return url;
}

std::shared_ptr<Client> Client::New(boost::asio::io_context& io, URL url, Callbacks callbacks) {
  // Must be owned by a shared_ptr, as Start and the other calls use shared_from_this.
  return std::make_shared<ClientImpl>(io, std::move(url), std::move(callbacks));
}

}  // namespace signal_server::redis
