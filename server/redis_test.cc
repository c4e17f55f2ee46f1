/*
 * Tests URL parsing by table and runs the client against real Redis processes and one silent
 * listener. Client callbacks run on a Pool of two threads and record what they see in a Harness
 * under its Waiter's mutex, while the test thread sleeps in Wait until a condition holds. The
 * cases cover values, ordering, subscriptions, restart, login, timeouts and closing. A Harness
 * must go away before its Pool, because its Close ends the reconnecting that would otherwise keep
 * the pool's threads busy.
 */
#include "server/redis.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "base/log.h"
#include "server/testing/redis_process.h"

namespace signal_server::redis {
namespace {

using brenvo::testing::RedisProcess;
using namespace std::chrono_literals;

// Generous bounds for waiting on events (sanitizer builds are slow).
constexpr auto eventTimeout = 30s;

// Waits on conditions that callbacks on the pool make true.
class Waiter {
 public:
  // Changes state under the mutex that Wait checks it with, so a wake-up can't fall between the
  // check and the sleep.
  void Change(const std::function<void()>& fn) {
    {
      std::lock_guard lock(mu_);
      fn();
    }
    cv_.notify_all();
  }
  // Evaluates ready with the mutex held, so ready must not call Change or Wait. Returns false if
  // it still doesn't hold after 30 s.
  bool Wait(const std::function<bool()>& ready) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, eventTimeout, ready);
  }
  // For reading recorded state after a Wait, while callbacks may still be adding to it.
  std::mutex& Mutex() { return mu_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

// An io_context run by two threads, as the service runs its pool.
class Pool {
 public:
  Pool() {
    for (int i = 0; i < 2; ++i)
      threads_.emplace_back([this] { io_.run(); });
  }
  ~Pool() {
    // Lets run return once no work is left; without it the joins below would never end.
    work_.reset();
    for (auto& t : threads_)
      t.join();
  }
  boost::asio::io_context& IO() { return io_; }

 private:
  // Declared first, so it outlives the work guard and the threads that use it.
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  std::vector<std::thread> threads_;
};

URL urlOf(const RedisProcess& redis, std::string password = {}) {
  auto url = ParseURL(redis.URL());
  EXPECT_TRUE(url) << url.error().Message();
  // Set after parsing, so the password needs no percent escapes.
  url->Password = std::move(password);
  return *url;
}

// A client with its up/down/message events recorded.
struct Harness {
  Waiter w;
  // Totals since the start, not the current state; guarded by w, like the messages.
  int ups = 0, downs = 0;
  std::vector<std::pair<std::string, std::string>> messages;
  size_t received = 0;  // messages other than probes, counted as they come
  std::shared_ptr<Client> client;

  Harness(boost::asio::io_context& io, URL url) {
    client = Client::New(io, std::move(url),
                         {.OnUp = [this] { w.Change([&] { ++ups; }); },
                          .OnDown = [this] { w.Change([&] { ++downs; }); },
                          .OnMessage =
                              [this](const std::string& c, const std::string& m) {
                                w.Change([&] {
                                  messages.emplace_back(c, m);
                                  if (m != "probe") ++received;
                                });
                              }});
  }
  // After Close no callback runs, so none can touch the members about to be destroyed.
  ~Harness() { client->Close(); }

  bool WaitUps(int n) {
    // Compares with at least n, since a further reconnect may come before the test looks.
    return w.Wait([&] { return ups >= n; });
  }
  // Waits until the server counts a subscriber on channel: publishes probes,
  // each sent when the last one's reply said nobody listened.
  bool WaitSubscribed(const std::string& channel) {
    // OnUp speaks of the command connection only; the subscription has its own and may come later,
    // hence the probes.
    bool done = false;
    std::function<void()> probe = [&] {
      client->Command({"PUBLISH", channel, "probe"}, [&](base::Result<Reply> r) {
        // PUBLISH answers with the number of receivers. Zero or an error sends another probe, so
        // one is in flight at a time.
        if (r && r->Integer > 0) {
          w.Change([&] { done = true; });
        } else {
          probe();
        }
      });
    };
    probe();
    bool ok = w.Wait([&] { return done; });
    return ok;
  }
  // The messages that are not probes.
  std::vector<std::string> Received() {
    // Takes no lock: call it with the mutex held or from inside a Wait condition.
    std::vector<std::string> out;
    for (auto& [c, m] : messages)
      if (m != "probe") out.push_back(m);
    return out;
  }
  // Runs one command and waits for its result.
  base::Result<Reply> Do(std::vector<std::string> args) {
    // Empty until the callback has run, which tells no reply yet from a reply that is an error.
    std::optional<base::Result<Reply>> result;
    client->Command(std::move(args), [&](base::Result<Reply> r) { w.Change([&] { result = r; }); });
    // Blocks the caller, so it must not be used in a client callback, which would hold up the
    // strand that delivers the reply.
    if (!w.Wait([&] { return result.has_value(); })) return base::Fail("no reply in time");
    return *result;
  }
};

TEST(RedisURL, Parses) {
  struct Case {
    std::string text;
    bool ok;
    // Compared only when ok is true; fields left out keep the defaults, port 6379 and database 0.
    URL want;
  };
  // "default:p%40ss%3Aw" splits at its raw colon and then decodes to p@ss:w. Refused are, among
  // others, port 0, 65536, an empty password, a user other than default and a cut-off escape.
  std::vector<Case> cases = {
      {"redis://127.0.0.1", true, {.Host = "127.0.0.1"}},
      {"redis://cache:6380", true, {.Host = "cache", .Port = 6380}},
      {"redis://cache:6380/", true, {.Host = "cache", .Port = 6380}},
      {"redis://cache/3", true, {.Host = "cache", .DB = 3}},
      {"redis://:s3cret@cache:7000/2",
       true,
       {.Host = "cache", .Port = 7000, .Password = "s3cret", .DB = 2}},
      {"redis://default:p%40ss%3Aw@h", true, {.Host = "h", .Password = "p@ss:w"}},
      {"redis://[::1]:6390", true, {.Host = "::1", .Port = 6390}},
      {"redis://[::1]", true, {.Host = "::1"}},
      {"http://cache:6379", false, {}},
      {"cache:6379", false, {}},
      {"redis://", false, {}},
      {"redis://:6379", false, {}},
      {"redis://cache:", false, {}},
      {"redis://cache:0", false, {}},
      {"redis://cache:65536", false, {}},
      {"redis://cache:12x", false, {}},
      {"redis://cache/x", false, {}},
      {"redis://cache/-1", false, {}},
      {"redis://secret@cache", false, {}},
      {"redis://:@cache", false, {}},
      {"redis://alice:pw@cache", false, {}},
      {"redis://:p%4@cache", false, {}},
      {"redis://[::1", false, {}},
      {"redis://cache?db=1", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseURL(c.text);
    // Stops at a wrong outcome, because the lines below read either the error or the value.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().Message());
    if (!got) {
      EXPECT_EQ(got.error().Message().find("s3cret"), std::string::npos);
      continue;
    }
    EXPECT_EQ(got->Host, c.want.Host);
    EXPECT_EQ(got->Port, c.want.Port);
    EXPECT_EQ(got->Password, c.want.Password);
    EXPECT_EQ(got->DB, c.want.DB);
  }
}

class RedisClient : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = RedisProcess::Start();
    ASSERT_TRUE(r) << r.error().Message();
    redis_ = std::move(*r);
  }
  // Declared before pool_, so the pool's threads are joined before the server object is destroyed.
  std::unique_ptr<RedisProcess> redis_;
  Pool pool_;
};

TEST_F(RedisClient, ValuesRoundTrip) {
  Harness h(pool_.IO(), urlOf(*redis_));
  h.client->Start();
  ASSERT_TRUE(h.WaitUps(1));
  EXPECT_TRUE(h.client->Up());
  // Holds a NUL, a CR LF and a byte that is not valid UTF-8, which text handling or a C string
  // length would spoil. The length 6 is given because of the NUL.
  const std::string binary("a\0b\r\n\xff", 6);
  struct Step {
    std::vector<std::string> args;
    Reply::Kind kind;
    // Left empty where the text isn't compared.
    std::string str;
    long long integer = 0;
  };
  // The steps build on each other: INCR makes n 1 and INCRBY 41 makes it 42, while INCR on k fails
  // because it holds "v1".
  std::vector<Step> steps = {
      {{"SET", "k", "v1"}, Reply::Kind::Status, "OK"},
      {{"GET", "k"}, Reply::Kind::String, "v1"},
      {{"SET", binary, binary}, Reply::Kind::Status, "OK"},
      {{"GET", binary}, Reply::Kind::String, binary},
      {{"INCR", "n"}, Reply::Kind::Integer, "", 1},
      {{"INCRBY", "n", "41"}, Reply::Kind::Integer, "", 42},
      {{"EXPIRE", "k", "100"}, Reply::Kind::Integer, "", 1},
      {{"EXPIRE", "missing", "100"}, Reply::Kind::Integer, "", 0},
      {{"GET", "missing"}, Reply::Kind::Nil, ""},
      {{"INCR", "k"}, Reply::Kind::Error, "ERR value is not an integer or out of range"},
      {{"NOSUCHCOMMAND"}, Reply::Kind::Error, ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.args[0]);
    auto r = h.Do(s.args);
    // Holds for the error replies too: they arrive as values of Kind::Error, not as a failed
    // Result.
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Type, s.kind);
    if (!s.str.empty()) {
      EXPECT_EQ(r->Str, s.str);
    }
    EXPECT_EQ(r->Integer, s.integer);
  }
  // Asks the server by another route than the client under test, to show that the commands really
  // took effect there.
  auto ttl = redis_->Run({"TTL", "k"});
  ASSERT_TRUE(ttl);
  EXPECT_GT(std::stoi(*ttl), 0);
  EXPECT_EQ(redis_->Run({"GET", binary}).value(), binary);

  // An array holding each kind a nested reply can have.
  ASSERT_TRUE(h.Do({"RPUSH", "l", "x", "y"}));
  // Redis turns Lua numbers into integers, strings into strings, nested tables into arrays and
  // false into nil, so one reply goes through the recursive conversion.
  auto arr = h.Do({"EVAL", "return {1, 'two', redis.status_reply('ST'), {3}, false}", "0"});
  ASSERT_TRUE(arr) << arr.error().Message();
  ASSERT_EQ(arr->Type, Reply::Kind::Array);
  ASSERT_EQ(arr->Elements.size(), 5u);
  EXPECT_EQ(arr->Elements[0].Type, Reply::Kind::Integer);
  EXPECT_EQ(arr->Elements[1].Str, "two");
  EXPECT_EQ(arr->Elements[2].Type, Reply::Kind::Status);
  EXPECT_EQ(arr->Elements[3].Elements.at(0).Integer, 3);
  EXPECT_EQ(arr->Elements[4].Type, Reply::Kind::Nil);
  auto list = h.Do({"LRANGE", "l", "0", "-1"});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Elements.size(), 2u);
  EXPECT_EQ(list->Elements[1].Str, "y");
}

TEST_F(RedisClient, EachThreadKeepsItsOrder) {
  Harness h(pool_.IO(), urlOf(*redis_));
  h.client->Start();
  ASSERT_TRUE(h.WaitUps(1));
  constexpr int perThread = 3000;
  std::vector<std::vector<long long>> seen(2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    // t is captured by value, as the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      // A list for each thread, so the lengths returned depend on that thread's pushes alone.
      std::string list = "list" + std::to_string(t);
      for (int i = 0; i < perThread; ++i) {
        h.client->Command({"RPUSH", list, std::to_string(i)}, [&, t](base::Result<Reply> r) {
          // A failed command is stored as -1, which can't match an expected length.
          h.w.Change([&] { seen[t].push_back(r ? r->Integer : -1); });
        });
      }
    });
  }
  for (auto& t : threads)
    t.join();
  ASSERT_TRUE(h.w.Wait([&] { return seen[0].size() == perThread && seen[1].size() == perThread; }));
  for (int t = 0; t < 2; ++t) {
    // Replies in call order: RPUSH answers the new length.
    for (int i = 0; i < perThread; ++i) {
      // The first push answers 1 and the last 3000; a swapped or lost reply breaks the sequence.
      ASSERT_EQ(seen[t][i], i + 1) << "thread " << t;
    }
    auto items = redis_->Run({"LRANGE", "list" + std::to_string(t), "0", "-1"});
    ASSERT_TRUE(items);
    // The expected text is the numbers 0 to 2999 joined by line feeds, which checks the order in
    // which the server ran the commands.
    std::string want;
    for (int i = 0; i < perThread; ++i)
      want += (i ? "\n" : "") + std::to_string(i);
    EXPECT_EQ(*items, want);
  }
}

TEST_F(RedisClient, PublishedMessagesArriveInOrder) {
  Harness h(pool_.IO(), urlOf(*redis_));
  // Made before Start, so it is only remembered and then sent when the subscriber's handshake
  // ends.
  h.client->Subscribe("relay");
  h.client->Start();
  ASSERT_TRUE(h.WaitUps(1));
  // Redis doesn't keep messages for later subscribers, so publishing any earlier could lose the
  // first ones.
  ASSERT_TRUE(h.WaitSubscribed("relay"));
  constexpr int count = 10000;
  for (int i = 0; i < count; ++i)
    h.client->Command({"PUBLISH", "relay", std::to_string(i)});
  // A count, not Received(): a copy at each of 10,000 wake-ups is
  // quadratic, too slow under a sanitizer.
  ASSERT_TRUE(h.w.Wait([&] { return h.received >= count; }));
  // Received and the loop over messages read shared state without locking it themselves.
  std::lock_guard lock(h.w.Mutex());
  auto got = h.Received();
  ASSERT_EQ(got.size(), size_t(count));
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(got[i], std::to_string(i));
  }
  for (auto& [channel, m] : h.messages)
    ASSERT_EQ(channel, "relay");
}

TEST_F(RedisClient, ServerRestartDownThenUpWithSubscriptions) {
  Harness h(pool_.IO(), urlOf(*redis_));
  h.client->Subscribe("news");
  h.client->Start();
  ASSERT_TRUE(h.WaitUps(1));
  ASSERT_TRUE(h.WaitSubscribed("news"));

  redis_->Kill();
  ASSERT_TRUE(h.w.Wait([&] { return h.downs == 1; }));
  EXPECT_FALSE(h.client->Up());
  auto r = h.Do({"PING"});
  ASSERT_FALSE(r);
  // The command fails at once and isn't kept for the reconnect.
  EXPECT_EQ(r.error().Message(), "redis: not connected");

  ASSERT_TRUE(redis_->Restart());
  // The count goes on from the first connection, so 2 means that the client came back.
  ASSERT_TRUE(h.WaitUps(2));
  ASSERT_TRUE(h.Do({"SET", "after", "1"}));
  // Nothing subscribed again in this test, so success shows that the client restored the channel
  // itself.
  ASSERT_TRUE(h.WaitSubscribed("news"));
  ASSERT_TRUE(redis_->Run({"PUBLISH", "news", "again"}));
  ASSERT_TRUE(h.w.Wait([&] { return !h.Received().empty(); }));
  std::lock_guard lock(h.w.Mutex());
  EXPECT_EQ(h.Received().back(), "again");
  // Attempts that fail while the server is away don't count as further losses.
  EXPECT_EQ(h.downs, 1);
}

TEST(RedisAuth, PasswordAndDatabase) {
  auto r = RedisProcess::Start({"--requirepass", "pw"});
  ASSERT_TRUE(r) << r.error().Message();
  auto& redis = **r;
  Pool pool;

  URL good = urlOf(redis, "pw");
  good.DB = 5;
  Harness ok(pool.IO(), good);
  ok.client->Start();
  ASSERT_TRUE(ok.WaitUps(1));
  ASSERT_TRUE(ok.Do({"SET", "k", "in5"}));
  // The key is missing in database 0, so the SET above went to the one chosen with SELECT.
  EXPECT_EQ(redis.Run({"GET", "k"}, "pw").value(), "(nil)");  // database 0
  auto in5 = ok.Do({"GET", "k"});
  ASSERT_TRUE(in5);
  EXPECT_EQ(in5->Str, "in5");

  // A wrong password never comes up, and keeps trying (each try is logged).
  // The log sink owns what it counts into: a line being logged as the sink
  // is replaced still finds it.
  struct Refusals {
    Waiter w;
    int n = 0;
  };
  auto refusals = std::make_shared<Refusals>();
  Harness bad(pool.IO(), urlOf(redis, "wrong"));
  base::SetLogSink([refusals](std::string_view line) {
    if (line.find("WRONGPASS") != std::string_view::npos)
      refusals->w.Change([&] { ++refusals->n; });
  });
  bad.client->Start();
  // Two connections log one refusal for each try, so four lines mean that at least one of them has
  // tried again.
  bool retried = refusals->w.Wait([&] { return refusals->n >= 4; });
  bad.client->Close();
  // Restored before the assertion, which would leave the test early with the sink still in place.
  base::SetLogSink(nullptr);
  ASSERT_TRUE(retried);
  EXPECT_FALSE(bad.client->Up());
  std::lock_guard lock(bad.w.Mutex());
  EXPECT_EQ(bad.ups, 0);
}

// A server that accepts (in the kernel's backlog) but never answers.
TEST(RedisConnect, SilentServerCountsAsFailure) {
  // Never run, so nothing is accepted or read here; the kernel alone completes the TCP connect.
  boost::asio::io_context listenIO;
  // Port 0 lets the system choose a free port, which is read back below.
  boost::asio::ip::tcp::acceptor silent(listenIO, {boost::asio::ip::make_address("127.0.0.1"), 0});
  Pool pool;
  URL url{.Host = "127.0.0.1", .Port = silent.local_endpoint().port()};
  Harness h(pool.IO(), url);
  int timeouts = 0;
  base::SetLogSink([&](std::string_view line) {
    if (line.find("no answer within 2 s") != std::string_view::npos)
      h.w.Change([&] { ++timeouts; });
  });
  h.client->Start();
  bool timedOut = h.w.Wait([&] { return timeouts >= 2; });  // both connections
  // The handshake isn't finished, so the command is refused, although TCP may be connected.
  auto r = h.Do({"PING"});
  h.client->Close();
  // The sink refers to locals of this test, so it must be gone before they are.
  base::SetLogSink(nullptr);
  ASSERT_TRUE(timedOut);
  EXPECT_FALSE(h.client->Up());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "redis: not connected");
}

TEST_F(RedisClient, CloseFromInsideACallback) {
  Harness h(pool_.IO(), urlOf(*redis_));
  h.client->Start();
  ASSERT_TRUE(h.WaitUps(1));
  std::atomic<int> calls = 0;
  std::atomic<bool> closed = false;
  h.client->Command({"PING"}, [&](base::Result<Reply>) {
    ++calls;
    // Runs on the callback's own thread, where Close must return and not wait for itself.
    h.client->Close();
    closed = true;
    // Changes nothing, but takes the mutex and wakes the waiter after closed is set.
    h.w.Change([] {});
  });
  // Posted behind the first PING, so their replies come after the one that closes the client.
  for (int i = 0; i < 100; ++i)
    h.client->Command({"PING"}, [&](base::Result<Reply>) { ++calls; });
  ASSERT_TRUE(h.w.Wait([&] { return closed.load(); }));
  // The later replies arrive and are dropped; a last command proves they did.
  ASSERT_TRUE(redis_->Run({"PING"}));
  // Only the first callback ran; replies that reach a closed client are dropped.
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(h.client->Up());
}

TEST_F(RedisClient, CloseWhilePendingCallsNothing) {
  // Declared outside the block, so a callback that came too late would still have something valid
  // to count into.
  std::atomic<int> after = 0;
  std::atomic<bool> closed = false;
  {
    Harness h(pool_.IO(), urlOf(*redis_));
    h.client->Start();
    ASSERT_TRUE(h.WaitUps(1));
    // The server holds other clients' commands, so the replies are pending at Close.
    ASSERT_TRUE(redis_->Run({"CLIENT", "PAUSE", "300", "ALL"}));
    for (int i = 0; i < 1000; ++i)
      h.client->Command({"INCR", "c"}, [&](base::Result<Reply>) {
        // Counts only calls made once Close has returned; earlier ones are allowed.
        if (closed) ++after;
      });
    h.client->Close();
    // Set after Close and not before, since a callback may still be finishing while Close waits.
    closed = true;
  }
  // The server runs the commands it got once the pause ends; wait until it has.
  ASSERT_TRUE(redis_->Run({"PING"}));
  EXPECT_EQ(after, 0);
}

}  // namespace
}  // namespace signal_server::redis
