// Capturing a 1920x1080 screen of a private Xvfb: the capturer through
// MIT-SHM and through XGetImage (pointer drawing off and on), next to a bare
// XShmGetImage into a ready segment, the floor any capturer can reach.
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
std::string display;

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
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4 * screenW * screenH);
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
  XImage* img =
      XShmCreateImage(dpy, DefaultVisual(dpy, 0), static_cast<unsigned>(DefaultDepth(dpy, 0)),
                      ZPixmap, nullptr, &info, screenW, screenH);
  info.shmid =
      shmget(IPC_PRIVATE, static_cast<size_t>(img->bytes_per_line) * screenH, IPC_CREAT | 0600);
  info.shmaddr = img->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
  info.readOnly = False;
  XShmAttach(dpy, &info);
  XSync(dpy, False);
  shmctl(info.shmid, IPC_RMID, nullptr);
  for (auto _ : state) {
    XShmGetImage(dpy, root, img, 0, 0, AllPlanes);
    benchmark::DoNotOptimize(img->data);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4 * screenW * screenH);
  XShmDetach(dpy, &info);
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

// Puts the synthetic desktop on the screen.
bool paintDesktop() {
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return false;
  bench::DesktopImage desk(screenW, screenH);
  XImage* img =
      XCreateImage(dpy, DefaultVisual(dpy, 0), 24, ZPixmap, 0,
                   reinterpret_cast<char*>(desk.Pix.data()), screenW, screenH, 32, 4 * screenW);
  XPutImage(dpy, DefaultRootWindow(dpy), DefaultGC(dpy, 0), img, 0, 0, 0, 0, screenW, screenH);
  XSync(dpy, False);
  img->data = nullptr;
  XDestroyImage(img);
  XCloseDisplay(dpy);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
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
