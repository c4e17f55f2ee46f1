/*
 * Supplies the machine's clocks and a clock that tests move by hand, plus the text form of a
 * duration. In the manual clock, sleepers register their deadlines in a shared map and wait on one
 * condition variable. Advance, a firing stop signal and a newly arrived sleeper all notify it, and
 * each waiter then checks its own condition again under the mutex.
 */
#include "base/clock.h"

#include <cstdint>
#include <thread>

namespace base {
namespace {

class systemClock final : public Clock {
 public:
  Time Now() override { return std::chrono::system_clock::now(); }
  MonoTime Mono() override { return std::chrono::steady_clock::now(); }
  bool SleepUntil(MonoTime deadline, const OnceSignal* stop) override {
    if (stop == nullptr) {
      std::this_thread::sleep_until(deadline);
      return true;
    }
    if (stop->Fired()) return false;
    return !stop->WaitUntil(deadline);
  }
};

// Appends v with its fraction of `digits` decimals, trailing zeros dropped.
void appendFraction(std::string& out, uint64_t v, int digits) {
  // For v = 1050 and digits = 3, scale is 1000: the whole part is 1 and the rest 50 fills in as
  // 050, which is trimmed to give 1.05.
  uint64_t scale = 1;
  for (int i = 0; i < digits; i++)
    scale *= 10;
  out += std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return;
  std::string f(static_cast<size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; i--) {
    f[static_cast<size_t>(i)] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (!f.empty() && f.back() == '0')
    f.pop_back();
  out += '.';
  out += f;
}

}  // namespace

Clock& SystemClock() {
  static systemClock* c = new systemClock;  // never destroyed: threads may sleep during exit
  return *c;
}

ManualClock::ManualClock() : ManualClock(Time(std::chrono::seconds(1709294400))) {}

ManualClock::ManualClock(Time start) : wall(start), mono(std::chrono::hours(24 * 365)) {}

Time ManualClock::Now() {
  std::lock_guard lock(mu);
  return wall;
}

MonoTime ManualClock::Mono() {
  std::lock_guard lock(mu);
  return mono;
}

bool ManualClock::SleepUntil(MonoTime deadline, const OnceSignal* stop) {
  OnceSignal::WakerID waker = 0;
  if (stop != nullptr) {
    if (stop->Fired()) return false;
    // Taking mu before notifying keeps the wake-up from falling between a sleeper's check of the
    // condition and its wait, where it would be lost.
    waker = stop->AddWaker([this] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
  }
  bool due;
  {
    std::unique_lock lock(mu);
    // Kept as an iterator so that the erase removes this sleeper's entry alone, even when others
    // share the deadline.
    auto it = sleepers.emplace(deadline, 0);
    cv.notify_all();  // WaitForSleepers
    cv.wait(lock, [&] { return mono >= deadline || (stop != nullptr && stop->Fired()); });
    sleepers.erase(it);
    due = mono >= deadline;
  }
  if (stop != nullptr) stop->RemoveWaker(waker);
  // A stop that fired wins over a deadline reached at the same moment.
  return due && (stop == nullptr || !stop->Fired());
}

void ManualClock::Advance(Duration d) {
  std::lock_guard lock(mu);
  wall += std::chrono::duration_cast<Time::duration>(d);
  mono += std::chrono::duration_cast<MonoTime::duration>(d);
  cv.notify_all();
}

std::vector<Duration> ManualClock::Sleepers() {
  std::lock_guard lock(mu);
  std::vector<Duration> out;
  for (const auto& [deadline, unused] : sleepers)
    out.push_back(deadline - mono);
  return out;
}

bool ManualClock::WaitForSleepers(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, timeout, [&] { return sleepers.size() >= n; });
}

bool ManualClock::WaitForSleeperAt(Duration d, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, timeout, [&] { return sleepers.contains(mono + d); });
}

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string out;
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose positive
  // counterpart does not fit the signed type.
  uint64_t u = ns < 0 ? uint64_t(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  if (ns < 0) out += '-';
  if (u < 1000000000) {
    if (u < 1000) {
      out += std::to_string(u) + "ns";
    } else if (u < 1000000) {
      appendFraction(out, u, 3);
      out += "\u00b5s";
    } else {
      appendFraction(out, u, 6);
      out += "ms";
    }
    return out;
  }
  // 3723s gives 1 hour, 62 % 60 = 2 minutes and a rest of 3 seconds: 1h2m3s. Minutes are printed
  // whenever hours are, hence 2h0m0s.
  uint64_t secsTotal = u / 1000000000;
  uint64_t hours = secsTotal / 3600;
  uint64_t minutes = secsTotal / 60 % 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  appendFraction(out, u % 60000000000, 9);
  out += 's';
  return out;
}

}  // namespace base
