// Click to pixel: the time from the viewer sending a button press to its
// frame buffer showing what the click changed on the shared screen. A real
// agent, the signalling service on loopback and a viewer session, as in a
// call, on a private Xvfb. A client of that display maps a window over the
// whole screen and flips it between black and white at every button press;
// the viewer clicks at the centre and looks at the centre pixel at every
// repaint. Prints p50 and p99 per preset (frame rate / quality).
//
//   click_to_pixel [-clicks N] [-warmup N]   (defaults 100 and 10)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include "agent/agent.h"
#include "base/log.h"
#include "capture/testing/xvfb.h"
#include "command_line.h"
#include "private_home.h"
#include "protocol/input.h"
#include "rtc/peer.h"
#include "server/testing/signal_server_process.h"
#include "viewer/session.h"

// Last: Xlib defines macros (Status, None) that clash with names above.
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr int screenW = 1280;
constexpr int screenH = 720;

template <typename Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds timeout = 20s) {
  auto deadline = steady::now() + timeout;
  while (steady::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(200us);
  }
  return false;
}

// The test client: a full-screen window that turns white at one press and
// black at the next, on its own connection and thread.
class Flipper {
 public:
  explicit Flipper(const std::string& display) : dpy(XOpenDisplay(display.c_str())) {
    if (dpy == nullptr) return;
    const int scr = DefaultScreen(dpy);
    black = BlackPixel(dpy, scr);
    white = WhitePixel(dpy, scr);
    XSetWindowAttributes wa{};
    wa.override_redirect = True;
    wa.background_pixel = black;
    wa.event_mask = ButtonPressMask;
    win = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, screenW, screenH, 0, CopyFromParent,
                        InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask,
                        &wa);
    XMapRaised(dpy, win);
    XSync(dpy, False);
    loop = std::thread([this] { run(); });
  }
  ~Flipper() {
    stop = true;
    if (loop.joinable()) loop.join();
    if (dpy != nullptr) XCloseDisplay(dpy);
  }
  Flipper(const Flipper&) = delete;
  Flipper& operator=(const Flipper&) = delete;

  bool Ok() const { return dpy != nullptr; }

 private:
  void run() {
    pollfd pfd{.fd = ConnectionNumber(dpy), .events = POLLIN, .revents = 0};
    bool isWhite = false;
    while (!stop) {
      if (XPending(dpy) == 0) {
        poll(&pfd, 1, 50);
        continue;
      }
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type != ButtonPress) continue;
      isWhite = !isWhite;
      XSetWindowBackground(dpy, win, isWhite ? white : black);
      XClearWindow(dpy, win);
      XFlush(dpy);
    }
  }

  Display* dpy;
  Window win = 0;
  unsigned long black = 0, white = 0;
  std::atomic<bool> stop{false};
  std::thread loop;
};

// What the viewer's repaints saw of the centre pixel.
struct Watch {
  std::mutex mu;
  std::condition_variable cv;
  int want = -1;  // 0 black, 1 white, -1 not watching
  steady::time_point seen;
  bool got = false;

  void Check(viewer::Frame& frame) {
    int centre = -1;
    frame.WithPixels([&](int w, int h, const uint8_t* bgra) {
      const uint8_t* p = bgra + 4 * (static_cast<size_t>(h / 2) * w + w / 2);
      if (p[0] > 200 && p[1] > 200 && p[2] > 200) centre = 1;
      if (p[0] < 50 && p[1] < 50 && p[2] < 50) centre = 0;
    });
    auto now = steady::now();
    std::lock_guard lock(mu);
    if (want < 0 || got || centre != want) return;
    got = true;
    seen = now;
    cv.notify_all();
  }
};

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * double(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  int clicks = 100, warmup = 10;
  base::FlagSet flags("click_to_pixel");
  flags.Int("clicks", &clicks, "clicks measured at each preset", {.Min = 1});
  flags.Int("warmup", &warmup, "clicks before measuring at each preset", {.Min = 0});
  bench::ParseCommandLine(flags, argc, argv);
  base::SetLogSink([](std::string_view) {});
  const auto home = bench::PrivateHome("click_to_pixel");
  auto xvfb = capture::testing::Xvfb::Start(screenW, screenH);
  if (!xvfb) {
    std::fprintf(stderr, "Xvfb: %s\n", xvfb.error().Message().c_str());
    return 1;
  }
  setenv("DISPLAY", (*xvfb)->Display().c_str(), 1);
  peer::Factory::ConfigureShared({.AllowLoopback = true});

  Flipper flipper((*xvfb)->Display());
  if (!flipper.Ok()) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }

  auto server = brenvo::testing::SignalServerProcess::Start({});
  if (!server) {
    std::fprintf(stderr, "signalling service: %s\n", server.error().Message().c_str());
    return 1;
  }
  auto agent = agent::Agent::New(
      {.ServerURL = (*server)->URL(), .SessionID = "123456789", .RequireConsent = true});
  std::thread runner([&] { agent->Run(); });
  waitUntil([&] { return agent->State().Phase == agent::PhaseReady; });

  Watch watch;
  std::shared_ptr<viewer::Session> v;
  v = viewer::Session::New(
      {.ServerURL = (*server)->URL(), .SessionID = "123456789", .Name = "Bench", .OnFrame = [&] {
         watch.Check(v->FrameBuffer());
       }});
  v->Start();
  if (!waitUntil([&] { return agent->State().Phase == agent::PhaseConsent; })) {
    std::fprintf(stderr, "no consent request\n");
    return 1;
  }
  agent->Approve(agent->State().RequestID);
  if (!waitUntil([&] {
        auto in = v->InputChannel();
        return v->CurrentPhase() == viewer::PhaseLive && in &&
               in->State() == peer::ChannelState::Open && v->GetStats().Frames > 0;
      })) {
    std::fprintf(stderr, "session did not open\n");
    return 1;
  }

  struct preset {
    const char* name;
    int fps, quality;
  };
  const preset presets[] = {{"Sharp", 5, 92}, {"Balanced", 12, 78}, {"Smooth", 20, 55}};
  int white = 0;  // what the window shows now
  for (const preset& p : presets) {
    if (auto st = v->Tune(p.fps, p.quality); !st) {
      std::fprintf(stderr, "tune: %s\n", st.error().Message().c_str());
      return 1;
    }
    std::vector<double> ms;
    for (int i = 0; i < warmup + clicks; ++i) {
      // Quiet between clicks, as a person's are, so each starts afresh.
      std::this_thread::sleep_for(300ms);
      {
        std::lock_guard lock(watch.mu);
        watch.want = 1 - white;
        watch.got = false;
      }
      const auto start = steady::now();
      protocol::InputEvent ev{.Type = std::string(protocol::InputMouse),
                              .X = 0.5,
                              .Y = 0.5,
                              .Action = std::string(protocol::ActDown)};
      if (auto st = v->SendInput(ev); !st) {
        std::fprintf(stderr, "send: %s\n", st.error().Message().c_str());
        return 1;
      }
      ev.Action = std::string(protocol::ActUp);
      (void)v->SendInput(ev);
      std::unique_lock lock(watch.mu);
      if (!watch.cv.wait_for(lock, 10s, [&] { return watch.got; })) {
        std::fprintf(stderr, "%s: click %d never reached the viewer\n", p.name, i + 1);
        return 1;
      }
      white = watch.want;
      watch.want = -1;
      if (i >= warmup)
        ms.push_back(std::chrono::duration<double, std::milli>(watch.seen - start).count());
    }
    std::printf(
        "%-8s %2d fps q%2d: click to pixel p50 %.1f ms, p99 %.1f ms (best %.1f, worst %.1f, %d "
        "clicks)\n",
        p.name, p.fps, p.quality, pct(ms, 0.5), pct(ms, 0.99), pct(ms, 0), pct(ms, 1), clicks);
    std::fflush(stdout);
  }
  v->Close();
  v.reset();
  agent->Stop();
  runner.join();
  std::filesystem::remove_all(home);
  return 0;
}
