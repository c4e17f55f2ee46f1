// Batches the files a technician sends: every file stored during a burst is
// offered on the clipboard as one file list, 1.5 s after the last of them,
// and then handed to the main window's list of received files.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/sequence.h"

namespace app {

// How long after a stored file its batch waits for more.
inline constexpr base::Duration ArrivalWindow = std::chrono::milliseconds(1500);

class Arrivals {
 public:
  using Offer = std::function<base::Status(const std::vector<std::string>& paths)>;
  using Batch = std::function<void(std::vector<std::string> paths)>;

  // timers: where the batches close (its clock times them). offer puts a
  // batch on the clipboard (ui::SetClipboardFiles); onBatch receives it
  // afterwards, whether or not the clipboard took it. Both run on timers.
  Arrivals(base::Sequence& timers, Offer offer, Batch onBatch);
  // Drops a batch still waiting (its files stay where they were stored).
  // Destroy it on timers or once timers has shut down, so no flush runs on.
  ~Arrivals();
  Arrivals(const Arrivals&) = delete;
  Arrivals& operator=(const Arrivals&) = delete;

  // Queues one stored file and restarts the batch's wait. Any thread.
  void Add(const std::string& path);

 private:
  void flush();

  base::Sequence& timers;
  const Offer offer;
  const Batch onBatch;
  std::mutex mu;  // guards pending and timer
  std::vector<std::string> pending;
  base::Sequence::TaskID timer = 0;
  bool timerSet = false;
};

}  // namespace app
