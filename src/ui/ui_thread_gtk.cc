// The UI thread: GTK start-up, the loop, and calls marshalled onto it.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.h"
#include "ui/ui_gtk.h"

namespace ui::internal {
namespace {

std::mutex initMu;  // guards initDone and initResult
bool initDone = false;
std::optional<base::Error> initResult;  // the error of the one attempt, if any
std::atomic<bool> initialised{false};
std::atomic<std::thread::id> uiThread{};  // written once, before initialised

// UI thread only.
bool quitRequested = false;
// Set while no Run is in progress after one has ended: calls from other
// threads then fail at once instead of waiting for a loop that is gone.
std::atomic<bool> loopEnded{false};

// A call handed to the UI thread. GLib's own lock orders the hand-over, but
// the race checker cannot see inside GLib: the flag, set after the call is
// made and read before it runs, carries that order where it can.
struct Posted {
  std::function<void()> fn;
  std::atomic<bool> published{false};
};

gboolean runPosted(gpointer data) {
  auto* p = static_cast<Posted*>(data);
  if (p->published.load(std::memory_order_acquire)) p->fn();
  return G_SOURCE_REMOVE;
}

void freePosted(gpointer data) {
  delete static_cast<Posted*>(data);
}

}  // namespace

base::Status EnsureInit() {
  std::lock_guard lock(initMu);
  if (!initDone) {
    initDone = true;
    // The toolkit speaks X11 (capture, input and the clipboard formats all
    // assume it), also when a Wayland session offers itself first.
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) {
      const char* display = g_getenv("DISPLAY");
      initResult =
          base::Errorf("ui: cannot open display {}", display ? display : "(DISPLAY unset)");
    } else {
      uiThread.store(std::this_thread::get_id());
      initialised.store(true, std::memory_order_release);
    }
  }
  if (initResult) return base::Fail(*initResult);
  return {};
}

bool Initialised() {
  return initialised.load(std::memory_order_acquire);
}

bool OnUIThread() {
  return Initialised() && uiThread.load() == std::this_thread::get_id();
}

void PostToUI(std::function<void()> fn) {
  // GLib's default context accepts sources from any thread and wakes the loop.
  auto* p = new Posted{std::move(fn)};
  p->published.store(true, std::memory_order_release);
  g_idle_add_full(G_PRIORITY_DEFAULT, runPosted, p, freePosted);
}

namespace {

struct PendingCall {
  enum Stage { Queued, Running, Done, Dropped };
  std::mutex mu;  // guards stage
  std::condition_variable cv;
  Stage stage = Queued;
};

}  // namespace

base::Status CallOnUI(const std::function<void()>& fn) {
  if (!Initialised()) return base::Fail(base::Error("ui: no display"));
  if (OnUIThread()) {
    fn();
    return {};
  }
  if (loopEnded.load()) return base::Fail(base::Error(ErrUIUnavailable));
  auto call = std::make_shared<PendingCall>();
  // fn is captured by pointer: it is only run while this function waits,
  // which the Running stage guarantees.
  PostToUI([call, f = &fn] {
    {
      std::lock_guard lock(call->mu);
      if (call->stage == PendingCall::Dropped) return;
      call->stage = PendingCall::Running;
    }
    (*f)();
    {
      std::lock_guard lock(call->mu);
      call->stage = PendingCall::Done;
    }
    call->cv.notify_all();
  });
  std::unique_lock lock(call->mu);
  if (!call->cv.wait_for(lock, uiAnswerTimeout,
                         [&] { return call->stage != PendingCall::Queued; })) {
    call->stage = PendingCall::Dropped;
    return base::Fail(base::Error(ErrUIUnavailable));
  }
  // Started: it finishes on its own, so wait for the end.
  call->cv.wait(lock, [&] { return call->stage == PendingCall::Done; });
  return {};
}

void RunLoop() {
  if (!OnUIThread()) {
    base::Log("ui: Run called off the UI thread");
    return;
  }
  loopEnded.store(false);
  while (!quitRequested)
    g_main_context_iteration(nullptr, TRUE);
  quitRequested = false;
  loopEnded.store(true);
}

void RequestQuit() {
  quitRequested = true;
  g_main_context_wakeup(nullptr);
}

}  // namespace ui::internal
