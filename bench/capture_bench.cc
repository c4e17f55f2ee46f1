// Capturing a 1920x1080 screen of a private Xvfb: the capturer through
// MIT-SHM and through XGetImage (pointer drawing off and on), next to a bare
// XShmGetImage into a ready segment, the floor any capturer can reach; then
// watching the changes: a whole copy, a partial copy when nothing changed,
// and one after a 200x30 area was drawn.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "base/log.h"
#include "capture/capturer.h"
#include "capture/testing/xvfb.h"
#include "capture/xlib.h"  // X headers without the macro that clashes with base::Status
#include "desktop_image.h"

namespace {

constexpr int screenW = 1920, screenH = 1080;
// Registration happens before main, but the benchmark bodies read this name when they run, by
// which time main has set it from the started server. Each body opens its own connection with it.
std::string display;

// Builds the capturer before the timed loop, so connecting to the display stays out of the
// figures. The library may call this again with a larger iteration count, and each call makes a
// fresh capturer.
void capturerLoop(benchmark::State& state, bool shm, bool cursor) {
  auto cap = capture::New({.Display = display, .UseShm = shm});
  if (!cap) {
    state.SkipWithError(cap.error().Message().c_str());
    return;
  }
  (*cap)->ShowCursor = cursor;
  for (auto _ : state) {
    auto f = (*cap)->Capture();
    if (!f) {
      state.SkipWithError(f.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(f->Pix.data());
  }
  // A nominal size, not one read from the frame: 4 bytes a pixel gives 1920 * 1080 * 4 = 8,294,400
  // bytes per iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4 * screenW * screenH);
  // Taken from the capturer rather than from the shm argument, so the report shows the method it
  // says it uses.
  state.SetLabel(std::string((*cap)->Method()));
}

void BM_CaptureShm(benchmark::State& state) {
  capturerLoop(state, true, false);
}
void BM_CaptureShmWithPointer(benchmark::State& state) {
  capturerLoop(state, true, true);
}
void BM_CaptureXGetImage(benchmark::State& state) {
  capturerLoop(state, false, false);
}
// The copy is partly the X server's work in another process, which this process's CPU time leaves
// out; wall time includes the wait for it.
BENCHMARK(BM_CaptureShm)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_CaptureShmWithPointer)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_CaptureXGetImage)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

void BM_BareXShmGetImage(benchmark::State& state) {
  Display* dpy = XOpenDisplay(display.c_str());
  Window root = DefaultRootWindow(dpy);
  XShmSegmentInfo info{};
  // Made without pixel memory, because the segment's size depends on the bytes_per_line computed
  // here; data is filled in once the segment is attached.
  XImage* img =
      XShmCreateImage(dpy, DefaultVisual(dpy, 0), static_cast<unsigned>(DefaultDepth(dpy, 0)),
                      ZPixmap, nullptr, &info, screenW, screenH);
  info.shmid =
      shmget(IPC_PRIVATE, static_cast<size_t>(img->bytes_per_line) * screenH, IPC_CREAT | 0600);
  info.shmaddr = img->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
  info.readOnly = False;
  XShmAttach(dpy, &info);
  // Waits until the server has handled the attach. The id can then be marked for removal: the
  // memory lasts until both sides detach, and nothing stays behind if the program dies.
  XSync(dpy, False);
  shmctl(info.shmid, IPC_RMID, nullptr);
  for (auto _ : state) {
    XShmGetImage(dpy, root, img, 0, 0, AllPlanes);
    benchmark::DoNotOptimize(img->data);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4 * screenW * screenH);
  XShmDetach(dpy, &info);
  // The server lets go of the segment first; the shmdt below, through the address kept in info,
  // drops this process's mapping.
  XSync(dpy, False);
  img->data = nullptr;
  XDestroyImage(img);
  shmdt(info.shmaddr);
  XCloseDisplay(dpy);
}
BENCHMARK(BM_BareXShmGetImage)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// A capturer watching the changes, pointer drawn, with its first (whole)
// frame taken.
struct Watching {
  std::unique_ptr<capture::Capturer> Cap;
  // Raised by the change callback, which has to run on another thread, as BM_ChangesSmallArea
  // blocks its own until this moves.
  std::atomic<int> Notices{0};

  // On false the benchmark is already marked as skipped, so the caller just returns. The callback
  // holds this, so the object must stay where it is.
  bool Open(benchmark::State& state, bool shm) {
    auto cap = capture::New({.Display = display, .UseShm = shm});
    if (!cap) {
      state.SkipWithError(cap.error().Message().c_str());
      return false;
    }
    Cap = std::move(*cap);
    if (!Cap->WatchChanges([this] {
          Notices.fetch_add(1);
          Notices.notify_all();
        })) {
      state.SkipWithError("no DAMAGE");
      return false;
    }
    if (!Cap->Capture(capture::Scope::Changes)) {
      state.SkipWithError("first capture failed");
      return false;
    }
    return true;
  }
};

void changesLoop(benchmark::State& state, capture::Scope scope, bool shm) {
  Watching w;
  if (!w.Open(state, shm)) return;
  size_t damaged = 0;
  for (auto _ : state) {
    auto f = w.Cap->Capture(scope);
    if (!f) {
      state.SkipWithError(f.error().Message().c_str());
      break;
    }
    damaged += f->Damage.size();
    benchmark::DoNotOptimize(f->Pix.data());
  }
  // kAvgIterations divides the sum by the iterations: 50 rectangles over 1000 captures show as
  // 0.05.
  state.counters["damage_rects"] =
      benchmark::Counter(static_cast<double>(damaged), benchmark::Counter::kAvgIterations);
  state.SetLabel(std::string(w.Cap->Method()));
}

void BM_Everything(benchmark::State& state) {
  changesLoop(state, capture::Scope::Everything, state.range(0) != 0);
}
// Nothing drawn: the pointer query and nothing copied.
void BM_ChangesIdle(benchmark::State& state) {
  changesLoop(state, capture::Scope::Changes, state.range(0) != 0);
}

// Each round draws a 200x30 area in another colour, waits for the notice and
// times only the capture.
void BM_ChangesSmallArea(benchmark::State& state) {
  Watching w;
  if (!w.Open(state, state.range(0) != 0)) return;
  Display* dpy = XOpenDisplay(display.c_str());
  GC gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
  unsigned long colour = 0x103050;
  for (auto _ : state) {
    // Read before drawing; read afterwards, it could already include this round's notice, and the
    // wait below might not end.
    const int before = w.Notices.load();
    XSetForeground(dpy, gc, colour);
    // Alternates between 0x103050 and 0x10CFAF, so each round changes the pixels.
    colour ^= 0x00FFFF;
    XFillRectangle(dpy, DefaultRootWindow(dpy), gc, 700, 500, 200, 30);
    XSync(dpy, False);
    // The notice reaches the capturer separately from the XSync above, so it may still be on its
    // way. If the count has already moved, wait returns at once.
    for (int n = before; n == before; n = w.Notices.load())
      w.Notices.wait(n);
    const auto start = std::chrono::steady_clock::now();
    auto f = w.Cap->Capture(capture::Scope::Changes);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // A whole copy or an empty damage list would mean the time is not that of a partial copy, so
    // the run is reported as an error.
    if (!f || f->All || f->Damage.empty()) {
      state.SkipWithError(f ? "the change was not reported" : f.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(f->Pix.data());
  }
  XFreeGC(dpy, gc);
  XCloseDisplay(dpy);
  state.SetLabel(std::string(w.Cap->Method()));
}

// The argument is the shm switch read through state.range(0): 1 asks for shared memory, 0 for
// XGetImage.
BENCHMARK(BM_Everything)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChangesIdle)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();
// Manual time makes the library use the SetIterationTime values, leaving out the drawing and the
// wait for the notice.
BENCHMARK(BM_ChangesSmallArea)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseManualTime();

// Puts the synthetic desktop on the screen.
bool paintDesktop() {
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return false;
  bench::DesktopImage desk(screenW, screenH);
  // Wraps desk's pixels without copying them; rows are packed, so the stride is 4 * 1920 = 7680
  // bytes.
  XImage* img =
      XCreateImage(dpy, DefaultVisual(dpy, 0), 24, ZPixmap, 0,
                   reinterpret_cast<char*>(desk.Pix.data()), screenW, screenH, 32, 4 * screenW);
  XPutImage(dpy, DefaultRootWindow(dpy), DefaultGC(dpy, 0), img, 0, 0, 0, 0, screenW, screenH);
  XSync(dpy, False);
  // XDestroyImage would otherwise free the pixels, which belong to desk's vector.
  img->data = nullptr;
  XDestroyImage(img);
  XCloseDisplay(dpy);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Held in main's scope so that the server outlasts the painting and all the benchmark runs.
  auto server = capture::testing::Xvfb::Start(screenW, screenH);
  if (!server) {
    std::fprintf(stderr, "capture_bench: %s\n", server.error().Message().c_str());
    return 1;
  }
  display = (*server)->Display();
  if (!paintDesktop()) {
    std::fprintf(stderr, "capture_bench: cannot draw on %s\n", display.c_str());
    return 1;
  }
  base::SetLogSink(
      [](std::string_view) {});  // one "capture: desktop ..." line per run is noise here
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
