// The sharing side's handlers of "input" and "clip" messages, driven
// directly. The injector here is a recording fake implementing
// input::Injector: what reaches a real X server is tested with the XTEST
// injector in src/input and end to end in remote_input_session_test.cc; these
// tests are about what the handlers pass on, drop and clamp, and about the
// lock they hold while doing it.
#include "agent/remote_input.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "base/log.h"
#include "input/injector.h"
#include "protocol/input.h"

namespace agent::internal {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Records every call as a line of text and whether injMu was held during it.
class RecordingInjector : public input::Injector {
 public:
  RecordingInjector(std::mutex& injMu, std::vector<std::string>& calls)
      : injMu(injMu), calls(calls) {}

  void Resize(int left, int top, int w, int h) override {
    geometry[0] = left, geometry[1] = top, geometry[2] = w, geometry[3] = h;
  }
  void MoveTo(double fx, double fy) override { record(fmt::format("move {} {}", fx, fy)); }
  void Button(int button, bool down, double fx, double fy) override {
    record(fmt::format("button {} {} {} {}", button, down ? "down" : "up", fx, fy));
  }
  void Scroll(double fx, double fy, double dx, double dy) override {
    record(fmt::format("scroll {} {} dx={} dy={}", fx, fy, dx, dy));
  }
  void Key(std::string_view code, bool down) override {
    record(fmt::format("key {} {}", code, down ? "down" : "up"));
  }

  // Calls made while injMu was not held.
  std::atomic<int> Unlocked{0};
  // Read by every call, written by Resize: a race here shows under TSan.
  int geometry[4] = {0, 0, 1920, 1080};
  int seenWidth = 0;

 private:
  void record(std::string line) {
    // Another thread can take the lock only when the handler does not hold it.
    bool free = false;
    std::thread([&] {
      if (injMu.try_lock()) {
        free = true;
        injMu.unlock();
      }
    }).join();
    if (free) Unlocked++;
    seenWidth = geometry[2];
    calls.push_back(std::move(line));
  }

  std::mutex& injMu;
  std::vector<std::string>& calls;
};

class RemoteInputTest : public ::testing::Test {
 protected:
  void Install() { injector = std::make_unique<RecordingInjector>(injMu, calls); }
  RecordingInjector& Fake() { return static_cast<RecordingInjector&>(*injector); }
  void Send(std::string_view msg) { HandleInput(msg, target); }

  std::mutex injMu, tuneMu;
  std::unique_ptr<input::Injector> injector;
  int tuneFPS = 0, tuneQuality = 0;
  // Counts the calls of the hook that wakes the screen stream, and those
  // made while injMu was held (which could stall the stream against input).
  int injected = 0, injectedLocked = 0;
  InputTarget target{injMu, injector, tuneMu, tuneFPS, tuneQuality, [this] {
                       ++injected;
                       bool free = false;
                       std::thread([&] {
                         if (injMu.try_lock()) {
                           free = true;
                           injMu.unlock();
                         }
                       }).join();
                       if (!free) ++injectedLocked;
                     }};
  std::vector<std::string> calls;
};

TEST_F(RemoteInputTest, TuningIsClampedAndZeroKeepsTheValue) {
  struct Step {
    const char* msg;
    int fps, quality;  // stored after the message
  };
  const Step steps[] = {
      {R"({"t":"tune","fps":100,"q":10})", 30, 20},
      {R"({"t":"tune","q":50})", 30, 50},
      {R"({"t":"tune","fps":0,"q":0})", 30, 50},
      {R"({"t":"tune"})", 30, 50},
      {R"({"t":"tune","fps":-5})", 1, 50},
      {R"({"t":"tune","fps":60})", 30, 50},
      {R"({"t":"tune","fps":12})", 12, 50},
      {R"({"t":"tune","q":10})", 12, 20},
      {R"({"t":"tune","q":99})", 12, 95},
      {R"({"t":"tune","q":80})", 12, 80},
      {R"({"t":"tune","fps":1,"q":20})", 1, 20},
      // Clamped before narrowing: 2^32 + 1 would otherwise read as 1.
      {R"({"t":"tune","fps":4294967297,"q":-4294967200})", 30, 20},
      // Not a record of this channel: nothing changes.
      {R"({"t":"tune","fps":"10"})", 30, 20},
      {R"({"t":"tune","fps":2.5})", 30, 20},
  };
  // No injector: tuning is taken before streaming starts.
  for (const auto& s : steps) {
    Send(s.msg);
    std::lock_guard lock(tuneMu);
    EXPECT_EQ(tuneFPS, s.fps) << s.msg;
    EXPECT_EQ(tuneQuality, s.quality) << s.msg;
  }
}

TEST_F(RemoteInputTest, TuningNeverReachesTheInjector) {
  Install();
  Send(R"({"t":"tune","fps":20,"q":60,"x":0.5,"act":"down","code":"KeyA"})");
  EXPECT_THAT(calls, IsEmpty());
  EXPECT_EQ(injected, 0);
  EXPECT_EQ(tuneFPS, 20);
  EXPECT_EQ(tuneQuality, 60);
}

TEST_F(RemoteInputTest, EventsReachTheInjectorUnderInjMu) {
  struct Case {
    const char* msg;
    const char* call;  // nullptr: nothing injected
  };
  const Case cases[] = {
      {R"({"t":"mouse","act":"move","x":0.25,"y":0.75})", "move 0.25 0.75"},
      // The top-left corner travels without x and y.
      {R"({"t":"mouse","act":"move"})", "move 0 0"},
      {R"({"t":"mouse","act":"down","x":0.5,"y":0.5})", "button 0 down 0.5 0.5"},
      {R"({"t":"mouse","act":"up","x":0.5,"y":0.5,"btn":1})", "button 1 up 0.5 0.5"},
      {R"({"t":"mouse","act":"down","btn":2,"x":1,"y":1})", "button 2 down 1 1"},
      {R"({"t":"mouse","act":"down","btn":7})", "button 0 down 0 0"},
      {R"({"t":"mouse","act":"down","btn":-1})", "button 0 down 0 0"},
      {R"({"t":"mouse","act":"up","btn":4294967297})", "button 0 up 0 0"},
      {R"({"t":"mouse","act":"drag","x":0.5})", nullptr},
      {R"({"t":"mouse","x":0.5})", nullptr},
      // Positive dy scrolls towards the end, as the injector takes it.
      {R"({"t":"scroll","x":0.1,"y":0.2,"dy":-120})", "scroll 0.1 0.2 dx=0 dy=-120"},
      {R"({"t":"scroll","dy":60})", "scroll 0 0 dx=0 dy=60"},
      {R"({"t":"scroll","dx":240})", "scroll 0 0 dx=240 dy=0"},
      {R"({"t":"scroll","x":0.5,"y":0.5})", nullptr},
      {R"({"t":"key","code":"KeyA","act":"down"})", "key KeyA down"},
      {R"({"t":"key","code":"KeyA","act":"up"})", "key KeyA up"},
      // Anything but "down" releases.
      {R"({"t":"key","code":"ShiftLeft"})", "key ShiftLeft up"},
      {R"({"t":"key","code":"ShiftLeft","act":"press"})", "key ShiftLeft up"},
      {R"({"t":"key","code":"F07","act":"down"})", "key F07 down"},
      {R"({"t":"key","code":"NumpadEnter","act":"down"})", "key NumpadEnter down"},
      // Codes outside the vocabulary.
      {R"({"t":"key","code":"F0","act":"down"})", nullptr},
      {R"({"t":"key","code":"F25","act":"down"})", nullptr},
      {R"({"t":"key","code":"Key1","act":"down"})", nullptr},
      {R"({"t":"key","code":"Keya","act":"down"})", nullptr},
      {R"({"t":"key","code":"Digit12","act":"down"})", nullptr},
      {R"({"t":"key","code":"Numpad","act":"down"})", nullptr},
      {R"({"t":"key","act":"down"})", nullptr},
      // Unknown types and messages that are not records of this channel.
      {R"({"t":"wheel","dy":120})", nullptr},
      {R"({"act":"move","x":0.5})", nullptr},
      {R"({"t":"mouse","act":"move","x":"0.5"})", nullptr},
      {R"({"t":7})", nullptr},
      {R"(["mouse"])", nullptr},
      {R"({"t":"mouse","act":"move")", nullptr},
      {"not json", nullptr},
      {"", nullptr},
  };
  Install();
  for (const auto& c : cases) {
    calls.clear();
    injected = 0;
    Send(c.msg);
    if (c.call) {
      EXPECT_THAT(calls, ElementsAre(c.call)) << c.msg;
    } else {
      EXPECT_THAT(calls, IsEmpty()) << c.msg;
    }
    // The stream is woken for what was injected, and only for that.
    EXPECT_EQ(injected, c.call ? 1 : 0) << c.msg;
  }
  EXPECT_EQ(Fake().Unlocked, 0);
  EXPECT_EQ(injectedLocked, 0);
}

TEST_F(RemoteInputTest, EventsBeforeTheInjectorAreDropped) {
  Send(R"({"t":"mouse","act":"down","x":0.5,"y":0.5})");
  Send(R"({"t":"key","code":"KeyA","act":"down"})");
  Send(R"({"t":"scroll","dy":120})");
  Send(R"({"t":"tune","fps":5})");
  Install();
  Send(R"({"t":"mouse","act":"up","x":0.5,"y":0.5})");
  // Nothing held back for later: only the event after the injector arrives.
  EXPECT_THAT(calls, ElementsAre("button 0 up 0.5 0.5"));
  EXPECT_EQ(injected, 1);
  EXPECT_EQ(tuneFPS, 5);
}

// The viewer's announcement of stream extensions: the known names are
// taken, anything else is ignored, a later announcement replaces the earlier
// one, and an announcement that is not a list of names changes nothing.
TEST_F(RemoteInputTest, AnnouncedExtensionsReplaceTheEarlierOnes) {
  std::vector<std::string> logs;
  base::SetLogSink([&logs](std::string_view line) { logs.emplace_back(line); });
  ViewerCaps caps;
  InputTarget withCaps = target;
  withCaps.Caps = &caps;
  struct Step {
    const char* msg;
    ViewerCaps want;  // after the message
  };
  const Step steps[] = {
      // Not a list of names: not an announcement.
      {R"({"t":"caps","caps":"lossless"})", {}},
      {R"({"t":"caps","caps":{"lossless":true}})", {}},
      {R"({"t":"caps","caps":["lossless",1]})", {}},
      {R"({"t":"caps","caps":true})", {}},
      {R"({"t":"caps","caps":["lossless","zstd"]})", {.Lossless = true, .Announced = true}},
      {R"({"t":"caps","caps":["copy","lossless","copy"]})",
       {.Lossless = true, .Copy = true, .Announced = true}},
      // A broken one later keeps what was agreed.
      {R"({"t":"caps","caps":[null]})", {.Lossless = true, .Copy = true, .Announced = true}},
      {R"({"t":"caps","caps":["copy"]})", {.Copy = true, .Announced = true}},
      // Names are exact.
      {R"({"t":"caps","caps":["COPY"," lossless","copy2"]})", {.Announced = true}},
      {R"({"t":"caps","caps":["lossless"],"fps":5,"q":40})", {.Lossless = true, .Announced = true}},
      {R"({"t":"caps"})", {.Announced = true}},
      // Tuning leaves the extensions alone.
      {R"({"t":"tune","caps":["copy"],"fps":12})", {.Announced = true}},
  };
  Install();
  for (const auto& s : steps) {
    HandleInput(s.msg, withCaps);
    std::lock_guard lock(tuneMu);
    EXPECT_EQ(caps, s.want) << s.msg;
  }
  base::SetLogSink(nullptr);
  EXPECT_THAT(calls, IsEmpty());
  EXPECT_EQ(injected, 0);
  EXPECT_EQ(tuneFPS, 12) << "an announcement took the tuning";
  EXPECT_EQ(tuneQuality, 0) << "an announcement took the tuning";
  // Once per session, with what was agreed the first time.
  int agreed = 0;
  for (const auto& l : logs) {
    if (l.find("agent: stream extensions agreed:") == std::string::npos) continue;
    ++agreed;
    EXPECT_THAT(l, ::testing::EndsWith("agreed: lossless")) << l;
  }
  EXPECT_EQ(agreed, 1);

  // A session with nowhere to keep them drops announcements.
  Send(R"({"t":"caps","caps":["copy"]})");
  EXPECT_EQ(caps, (ViewerCaps{.Announced = true}));
}

// The streaming loop makes, resizes and (at its end) drops the injector under
// injMu while events arrive on another thread; under ThreadSanitizer a
// handler that touched the injector outside the lock shows here.
TEST_F(RemoteInputTest, EventsAndResizesDoNotOverlap) {
  std::atomic<bool> done{false};
  std::atomic<int> rounds{0};
  std::thread stream([&] {
    for (int i = 0; !done; i++, rounds++) {
      {
        std::lock_guard lock(injMu);
        if (i % 50 == 0) {
          injector = i % 100 == 0 ? std::make_unique<RecordingInjector>(injMu, calls) : nullptr;
        } else if (injector) {
          injector->Resize(0, 0, 1000 + i % 7, 800);
        }
      }
      std::this_thread::yield();
    }
  });
  // Until both sides have had their turns many times over.
  auto injected = [&] {
    std::lock_guard lock(injMu);
    return calls.size();
  };
  while (injected() < 100 || rounds < 500) {
    Send(R"({"t":"mouse","act":"move","x":0.5,"y":0.5})");
    Send(R"({"t":"tune","q":40})");
  }
  done = true;
  stream.join();
  EXPECT_GE(calls.size(), 100u);
  for (const auto& c : calls)
    EXPECT_EQ(c, "move 0.5 0.5");
}

class ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu);
      logs.emplace_back(line.size() > 20 ? line.substr(20) : line);
    });
  }
  void TearDown() override { base::SetLogSink(nullptr); }

  struct Offer {
    std::string Text, From;
    bool operator==(const Offer&) const = default;
  };

  std::vector<Offer> Receive(std::string_view msg) {
    std::vector<Offer> got;
    HandleClipboard(msg, "Ann", [&](const std::string& text, const std::string& from) {
      got.push_back({text, from});
    });
    return got;
  }

  std::vector<std::string> Logs() {
    std::lock_guard lock(mu);
    return logs;
  }

  std::mutex mu;
  std::vector<std::string> logs;
};

// {"text":"xxx..."} of exactly n bytes.
std::string clipMessage(size_t n) {
  const size_t overhead = protocol::EncodeClipMsg({""}).size();
  return protocol::EncodeClipMsg({std::string(n - overhead, 'x')});
}

TEST_F(ClipboardTest, OffersTextWithTheTechniciansName) {
  EXPECT_THAT(Receive(R"({"text":"h\u00e9llo <b>"})"), ElementsAre(Offer{"h\u00e9llo <b>", "Ann"}));
  EXPECT_THAT(Receive(protocol::EncodeClipMsg({"a&b\n"})), ElementsAre(Offer{"a&b\n", "Ann"}));
  // With no handler the text goes nowhere, quietly.
  HandleClipboard(R"({"text":"x"})", "Ann", nullptr);
  EXPECT_THAT(Logs(), IsEmpty());
}

TEST_F(ClipboardTest, DropsEmptyAndMalformedMessagesSilently) {
  for (const char* msg : {R"({"text":""})", "{}", R"({"text":5})", R"(["text"])", "text", ""}) {
    EXPECT_THAT(Receive(msg), IsEmpty()) << msg;
  }
  EXPECT_THAT(Logs(), IsEmpty());
}

TEST_F(ClipboardTest, TheWholeMessageCountsAgainstTheLimit) {
  const std::string atLimit = clipMessage(protocol::MaxClipboardBytes);
  ASSERT_EQ(atLimit.size(), 262144u);
  auto got = Receive(atLimit);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Text.size(), 262144u - 11);
  EXPECT_THAT(Logs(), IsEmpty());

  EXPECT_THAT(Receive(clipMessage(protocol::MaxClipboardBytes + 1)), IsEmpty());
  EXPECT_THAT(Logs(), ElementsAre("agent: refusing a 262145 byte clipboard update"));

  // 50000 bytes of text, but each '<' travels as \u003c: refused.
  const std::string escaped = protocol::EncodeClipMsg({std::string(50000, '<')});
  ASSERT_GT(escaped.size(), protocol::MaxClipboardBytes);
  EXPECT_THAT(Receive(escaped), IsEmpty());
  EXPECT_EQ(Logs().back(),
            fmt::format("agent: refusing a {} byte clipboard update", escaped.size()));

  // Refused before decoding: not even valid JSON gets further.
  EXPECT_THAT(Receive(std::string(300000, '{')), IsEmpty());
  EXPECT_EQ(Logs().back(), "agent: refusing a 300000 byte clipboard update");
}

TEST(SendClipboardTest, LimitAndMissingTechnician) {
  auto agent = Agent::New({.ServerURL = "ws://127.0.0.1:1/ws", .SessionID = "123456789"});
  struct Case {
    std::string text;
    const char* err;  // nullptr: success
    bool noTechnician;
  };
  const Case cases[] = {
      {"", nullptr, false},
      {"hello", "no technician is connected", true},
      // Exactly at the limit passes the size test and fails only for want of a session.
      {std::string(262144, 'a'), "no technician is connected", true},
      {std::string(262145, 'a'), "that is too large to share (262145 bytes, limit 262144)", false},
      // Bytes of UTF-8 count, not characters: 131073 two-byte characters.
      {[] {
         std::string s;
         for (int i = 0; i < 131073; i++)
           s += "\u00e9";
         return s;
       }(),
       "that is too large to share (262146 bytes, limit 262144)", false},
  };
  for (const auto& c : cases) {
    auto st = agent->SendClipboard(c.text);
    if (!c.err) {
      EXPECT_TRUE(st) << c.text.size();
      continue;
    }
    ASSERT_FALSE(st) << c.text.size();
    EXPECT_EQ(st.error().Message(), c.err);
    EXPECT_EQ(base::Is(st.error(), ErrNoTechnician), c.noTechnician);
  }
}

}  // namespace
}  // namespace agent::internal
