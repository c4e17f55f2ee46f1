#include "app/arrivals.h"

#include "base/log.h"

namespace app {

Arrivals::Arrivals(base::Sequence& timers, Offer offer, Batch onBatch)
    : timers(timers), offer(std::move(offer)), onBatch(std::move(onBatch)) {}

Arrivals::~Arrivals() {
  std::lock_guard lock(mu);
  if (timerSet) timers.Cancel(timer);
}

void Arrivals::Add(const std::string& path) {
  std::lock_guard lock(mu);
  pending.push_back(path);
  // A cancel that comes too late finds the flush running; that flush takes
  // this file too, and the new timer then finds nothing to do.
  if (timerSet) timers.Cancel(timer);
  timer = timers.PostDelayed(ArrivalWindow, [this] { flush(); });
  timerSet = true;
}

void Arrivals::flush() {
  std::vector<std::string> batch;
  {
    std::lock_guard lock(mu);
    batch.swap(pending);
  }
  if (batch.empty()) return;
  if (auto st = offer ? offer(batch) : base::Status{}; !st) {
    base::Logf("clipboard: could not offer {} received file(s) for pasting: {}", batch.size(),
               st.error());
  } else {
    base::Logf("clipboard: {} received file(s) ready to paste", batch.size());
  }
  if (onBatch) onBatch(std::move(batch));
}

}  // namespace app
