// Counts the pictures a program paints on an X display, from outside it: the
// DAMAGE extension reports every rectangle drawn on the screen (the root
// window's damage holds its children's), and the rectangles the server
// stamps within a few milliseconds of each other are one paint. A paint
// counts as a frame when it covers at least -area pixels, so a status bar's
// text changing alone is not one.
//
// Reads a line from standard input for each figure it prints:
//   frames N paints M
// (frames: large paints so far; paints: every paint), and ends at end of
// input.
//
//   paint_count [-display :6] [-area 100000] [-gap-ms 4]
#include <cstdio>
#include <cstdlib>
#include <string>

#include <poll.h>
#include <unistd.h>

#include "command_line.h"

// Last: Xlib's macros (Bool, Status) would rewrite the project's names.
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

int main(int argc, char** argv) {
  const char* env = std::getenv("DISPLAY");
  std::string display = env != nullptr ? env : "";
  int area = 100000, gapMs = 4;
  base::FlagSet flags("paint_count");
  flags.String("display", &display, "X display to watch (default: DISPLAY)");
  flags.Int("area", &area, "pixels a paint covers to count as a frame", {.Min = 1});
  flags.Int("gap-ms", &gapMs, "a quiet time that ends a paint (server milliseconds)", {.Min = 1});
  bench::ParseCommandLine(flags, argc, argv);

  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) {
    std::fprintf(stderr, "paint_count: cannot open display %s\n", display.c_str());
    return 1;
  }
  int damageEvent = 0, damageError = 0;
  if (!XDamageQueryExtension(dpy, &damageEvent, &damageError)) {
    std::fprintf(stderr, "paint_count: no DAMAGE extension on %s\n", display.c_str());
    return 1;
  }
  XDamageCreate(dpy, DefaultRootWindow(dpy), XDamageReportRawRectangles);
  XSync(dpy, False);

  long long frames = 0, paints = 0, covered = 0;
  Time last = 0;
  bool counted = false, any = false;
  auto drain = [&] {
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type != damageEvent + XDamageNotify) continue;
      const auto& d = reinterpret_cast<const XDamageNotifyEvent&>(ev);
      // Server time is milliseconds; a paint's requests come well within the gap.
      if (!any || d.timestamp - last > static_cast<Time>(gapMs)) {
        ++paints;
        covered = 0;
        counted = false;
      }
      any = true;
      last = d.timestamp;
      covered += static_cast<long long>(d.area.width) * d.area.height;
      if (!counted && covered >= area) {
        counted = true;
        ++frames;
      }
    }
  };
  std::string pending;
  for (;;) {
    drain();
    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {0, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents & (POLLERR | POLLHUP)) return 1;
    if (!fds[1].revents) continue;
    char buf[256];
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      pending.erase(0, nl + 1);
      // Takes in what the server has drawn up to now before answering.
      XSync(dpy, False);
      drain();
      std::printf("frames %lld paints %lld\n", frames, paints);
      std::fflush(stdout);
    }
  }
  XCloseDisplay(dpy);
  return 0;
}
