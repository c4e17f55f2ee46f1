// X clients that give the sharing side something to stream: a thread with a
// display connection of its own repaints a window at a fixed period, as a
// terminal or an animated program would. Every picture is a function of the
// step number and a fixed seed, never of the time, so runs are comparable.
//
// Drawing is Xlib and cairo/Pango straight to the X server; each step ends
// with XSync, so a step counted is a step the server has drawn.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo-xlib.h>
#include <pango/pangocairo.h>

namespace bench {

// 0xRRGGBB on a 24-bit TrueColor visual (what Xvfb gives).
inline unsigned long Rgb(int r, int g, int b) {
  return (static_cast<unsigned long>(r & 255) << 16) | (static_cast<unsigned long>(g & 255) << 8) |
         static_cast<unsigned long>(b & 255);
}

// A colour of the hue circle (degrees), full saturation, as 0-1 channels.
inline void Hue(double deg, double& r, double& g, double& b) {
  double h = std::fmod(deg, 360.0) / 60.0;
  if (h < 0) h += 6;
  double x = 1 - std::fabs(std::fmod(h, 2.0) - 1);
  int i = static_cast<int>(h);
  double rgb[6][3] = {{1, x, 0}, {x, 1, 0}, {0, 1, x}, {0, x, 1}, {x, 0, 1}, {1, 0, x}};
  r = rgb[i % 6][0];
  g = rgb[i % 6][1];
  b = rgb[i % 6][2];
}

struct WinRect {
  int X = 0, Y = 0, W = 0, H = 0;
};

// What a painter draws: the first picture, then one change per step.
// The painter's connection, window and size are the scene's to draw with,
// and a GC without graphics exposures (copies within the window are not
// answered with expose events).
class Scene {
 public:
  virtual ~Scene() = default;
  void Start(Display* d, Window w, int width_, int height_) {
    dpy = d;
    win = w;
    width = width_;
    height = height_;
    gc = XCreateGC(dpy, win, 0, nullptr);
    XSetGraphicsExposures(dpy, gc, False);
    begin();
  }
  virtual void Step(int64_t n) = 0;
  // Releases what Start made, on the painter's thread, before the
  // connection closes.
  void Finish() {
    end();
    XFreeGC(dpy, gc);
  }

 protected:
  // The first picture, once the fields below are set.
  virtual void begin() = 0;
  // Releases what begin made.
  virtual void end() {}

  Display* dpy = nullptr;
  Window win = 0;
  GC gc = nullptr;
  int width = 0, height = 0;
};

// A thread that owns an X connection and an override-redirect window at
// place, paints the scene's first picture, then one step every period until
// stopped. The root window is painted a flat colour first, so what is not
// the window is a plain desktop.
class XPainter {
 public:
  XPainter(std::string display, WinRect place, std::chrono::nanoseconds period,
           std::unique_ptr<Scene> scene)
      : display(std::move(display)), place(place), period(period), scene(std::move(scene)) {
    thread = std::thread([this] { run(); });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ready; });
  }
  ~XPainter() { Stop(); }
  XPainter(const XPainter&) = delete;
  XPainter& operator=(const XPainter&) = delete;

  // Whether the window came up.
  bool Ok() const { return ok; }

  // Stops changing the picture; returns once no step is being drawn, so the
  // screen then stays as it is.
  void Pause() {
    std::unique_lock lock(mu);
    paused = true;
    cv.notify_all();
    cv.wait(lock, [&] { return !painting; });
  }
  void Resume() {
    std::lock_guard lock(mu);
    paused = false;
    cv.notify_all();
  }
  // Steps drawn so far.
  int64_t Steps() const { return steps.load(); }
  // Steps that started later than a period after their due time.
  int64_t Late() const { return late.load(); }

  void Stop() {
    {
      std::lock_guard lock(mu);
      stopping = true;
      cv.notify_all();
    }
    if (thread.joinable()) thread.join();
  }

 private:
  void run() {
    Display* dpy = XOpenDisplay(display.c_str());
    Window win = 0;
    if (dpy != nullptr) {
      int screen = DefaultScreen(dpy);
      Window root = RootWindow(dpy, screen);
      XSetWindowBackground(dpy, root, Rgb(0x2d, 0x4a, 0x6b));
      XClearWindow(dpy, root);
      XSetWindowAttributes attrs{};
      attrs.override_redirect = True;
      attrs.background_pixel = Rgb(0, 0, 0);
      attrs.event_mask = StructureNotifyMask;
      win = XCreateWindow(dpy, root, place.X, place.Y, static_cast<unsigned>(place.W),
                          static_cast<unsigned>(place.H), 0, CopyFromParent, InputOutput,
                          CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
      XMapRaised(dpy, win);
      XEvent ev;
      do
        XWindowEvent(dpy, win, StructureNotifyMask, &ev);
      while (ev.type != MapNotify);
      scene->Start(dpy, win, place.W, place.H);
      XSync(dpy, False);
      ok = true;
    }
    {
      std::lock_guard lock(mu);
      ready = true;
      cv.notify_all();
    }
    if (dpy == nullptr) return;

    auto next = std::chrono::steady_clock::now() + period;
    int64_t n = 0;
    for (;;) {
      {
        std::unique_lock lock(mu);
        cv.wait_until(lock, next, [&] { return stopping; });
        if (stopping) break;
        if (paused) {
          cv.wait(lock, [&] { return stopping || !paused; });
          if (stopping) break;
          next = std::chrono::steady_clock::now() + period;
          continue;
        }
        if (std::chrono::steady_clock::now() < next) continue;  // spurious wake
        painting = true;
      }
      auto now = std::chrono::steady_clock::now();
      if (now - next > period) ++late;
      scene->Step(++n);
      XSync(dpy, False);
      ++steps;
      next += period;
      if (next < now) next = now;  // a step missed is skipped, not caught up
      std::lock_guard lock(mu);
      painting = false;
      cv.notify_all();
    }
    scene->Finish();
    XDestroyWindow(dpy, win);
    XCloseDisplay(dpy);
  }

  const std::string display;
  const WinRect place;
  const std::chrono::nanoseconds period;
  std::unique_ptr<Scene> scene;
  std::thread thread;
  std::atomic<bool> ok{false};
  std::atomic<int64_t> steps{0}, late{0};
  std::mutex mu;  // guards the flags below
  std::condition_variable cv;
  bool ready = false, paused = false, painting = false, stopping = false;
};

// How a terminal looks: colours (0-1), the font's pixel size, the height of
// a line (0: the font's own) and whether prompts and warnings are coloured.
struct TerminalStyle {
  double Bg[3] = {0.11, 0.11, 0.12};
  double Fg[3] = {0.85, 0.85, 0.82};
  int FontPx = 12;
  int LineH = 0;
  bool Colours = true;
};
// Light text on dark, with coloured prompts.
inline constexpr TerminalStyle DarkTerminal{};
// Black text on white in 16-pixel lines, nothing coloured: a plain editor
// or a terminal with a light profile.
inline constexpr TerminalStyle PaperTerminal{
    .Bg = {1, 1, 1}, .Fg = {0, 0, 0}, .FontPx = 13, .LineH = 16, .Colours = false};

// A terminal scrolling text in DejaVu Sans Mono, dark or paper style. Each
// step scrolls one line the way a terminal does: the rest moves up with
// XCopyArea and only the new bottom line is drawn. A painter with a period
// longer than the run shows a page of static text.
class TerminalScene : public Scene {
 public:
  explicit TerminalScene(uint32_t seed = 17, TerminalStyle style = DarkTerminal)
      : rng(seed), style(style) {}

  void begin() override {
    surface =
        cairo_xlib_surface_create(dpy, win, DefaultVisual(dpy, DefaultScreen(dpy)), width, height);
    cr = cairo_create(surface);
    layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = pango_font_description_from_string("DejaVu Sans Mono");
    pango_font_description_set_absolute_size(font, style.FontPx * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    pango_layout_set_text(layout, "Mg", -1);
    int cw = 0;
    pango_layout_get_pixel_size(layout, &cw, &fontH);
    lineH = style.LineH > 0 ? style.LineH : fontH;
    charW = std::max(1, cw / 2);
    rows = std::max(1, (height - 2 * pad) / lineH);
    cols = std::max(10, (width - 2 * pad) / charW);
    cairo_set_source_rgb(cr, style.Bg[0], style.Bg[1], style.Bg[2]);
    cairo_paint(cr);
    for (int r = 0; r < rows; ++r)
      drawLine(r);
    cairo_surface_flush(surface);
  }

  void Step(int64_t) override {
    cairo_surface_flush(surface);
    XCopyArea(dpy, win, win, gc, 0, pad + lineH, static_cast<unsigned>(width),
              static_cast<unsigned>((rows - 1) * lineH), 0, pad);
    cairo_surface_mark_dirty(surface);
    drawLine(rows - 1);
    cairo_surface_flush(surface);
  }

  void end() override {
    g_object_unref(layout);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
  }

 private:
  void drawLine(int row) {
    double y = pad + row * lineH;
    cairo_set_source_rgb(cr, style.Bg[0], style.Bg[1], style.Bg[2]);
    cairo_rectangle(cr, 0, y, width, lineH);
    cairo_fill(cr);
    std::string markup = nextLine();
    pango_layout_set_markup(layout, markup.c_str(), -1);
    cairo_set_source_rgb(cr, style.Fg[0], style.Fg[1], style.Fg[2]);
    cairo_move_to(cr, pad, y + (lineH - fontH) / 2);
    pango_cairo_show_layout(cr, layout);
  }

  int pick(int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); }

  // The next line of a plausible session: prompts with commands, listings,
  // compiler messages, log lines. No character that markup would need
  // escaped.
  std::string nextLine() {
    static const char* commands[] = {
        "make -j2",        "git log --oneline -20", "ls -la src/agent",       "grep -rn Tick .",
        "ctest -R stream", "cat build.log",         "tail -f /var/log/syslog"};
    static const char* words[] = {
        "stream", "tile",   "encode", "capture", "viewer", "session", "frame",  "buffer",
        "queue",  "thread", "signal", "channel", "jpeg",   "quality", "socket", "result",
        "status", "error",  "config", "object",  "main",   "return",  "const",  "static",
        "int",    "size_t", "vector", "string",  "mutex",  "lock",    "wait",   "done"};
    std::string s;
    int kind = pick(12);
    if (kind == 0 && !style.Colours) {
      s = "dev@buildhost:~/src/brenvo$ ";
      s += commands[pick(std::size(commands))];
      return s;
    }
    if (kind == 0) {
      s = "<span foreground=\"#8ae234\">dev@buildhost</span>:<span "
          "foreground=\"#729fcf\">~/src/brenvo</span>$ ";
      s += commands[pick(std::size(commands))];
      return s;
    }
    if (kind == 1) {
      s = "src/agent/" + std::string(words[pick(std::size(words))]) +
          ".cc:" + std::to_string(10 + pick(900)) + ":" + std::to_string(1 + pick(70)) +
          (style.Colours ? ": <span foreground=\"#fce94f\">warning:</span>" : ": warning:") +
          " unused variable '" + words[pick(std::size(words))] + "'";
      return s;
    }
    if (kind == 2) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "-rw-r--r-- 1 dev dev %7d Dec %2d %02d:%02d ", pick(200000),
                    1 + pick(28), pick(24), pick(60));
      return buf + std::string(words[pick(std::size(words))]) + "_" +
             words[pick(std::size(words))] + ".cc";
    }
    int len = 10 + pick(cols - 10);
    while (static_cast<int>(s.size()) < len) {
      if (!s.empty()) s += ' ';
      s += words[pick(std::size(words))];
      if (pick(5) == 0) s += "(" + std::to_string(pick(4096)) + ")";
    }
    s.resize(static_cast<size_t>(std::min(len, cols)));
    return s;
  }

  static constexpr int pad = 4;
  std::mt19937 rng;
  const TerminalStyle style;
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
  PangoLayout* layout = nullptr;
  int fontH = 14, lineH = 14, charW = 7, rows = 1, cols = 80;
};

// A busy region: a flat colour that walks round the hue circle, with a
// white bar sweeping across it, repainted whole at each step.
class PulseScene : public Scene {
 public:
  void begin() override { Step(0); }
  void Step(int64_t n) override {
    double r, g, b;
    Hue(static_cast<double>(n) * 7, r, g, b);
    XSetForeground(
        dpy, gc,
        Rgb(static_cast<int>(r * 200), static_cast<int>(g * 200), static_cast<int>(b * 200)));
    XFillRectangle(dpy, win, gc, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XSetForeground(dpy, gc, Rgb(255, 255, 255));
    XFillRectangle(dpy, win, gc, static_cast<int>((n * 9) % std::max(1, width - 16)), 0, 16,
                   static_cast<unsigned>(height));
  }
};

// t walked back and forth over [0, span]: 0, 1, ..., span, span - 1, ..., 0.
inline int Bounce(int64_t t, int span) {
  if (span <= 0) return 0;
  int64_t p = t % (2 * span);
  return static_cast<int>(p < span ? p : 2 * span - p);
}

// A scene drawn off screen with cairo (cr, on a pixmap the window's size)
// and copied to the window with Present, as a double-buffered program does.
class CairoScene : public Scene {
 protected:
  // Draws the first picture and presents it.
  virtual void first() = 0;
  // Copies a part of the off-screen picture to the window.
  void Present(int x, int y, int w, int h) {
    cairo_surface_flush(surface);
    XCopyArea(dpy, pixmap, win, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), x, y);
  }

  cairo_t* cr = nullptr;

 private:
  void begin() final {
    pixmap = XCreatePixmap(dpy, win, static_cast<unsigned>(width), static_cast<unsigned>(height),
                           static_cast<unsigned>(DefaultDepth(dpy, DefaultScreen(dpy))));
    surface = cairo_xlib_surface_create(dpy, pixmap, DefaultVisual(dpy, DefaultScreen(dpy)), width,
                                        height);
    cr = cairo_create(surface);
    first();
  }

  void end() final {
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    XFreePixmap(dpy, pixmap);
  }

  Pixmap pixmap = 0;
  cairo_surface_t* surface = nullptr;
};

// A 400x300 gradient rectangle that moves across the window (bouncing off
// its edges) and changes its colours at every step. Only the union of the
// rectangle's old and new places is copied to the window, as a program with
// damage tracking would.
class GradientScene : public CairoScene {
 public:
  static constexpr int RectW = 400, RectH = 300;

  void Step(int64_t n) override {
    int ox = x, oy = y;
    cairo_set_source_rgb(cr, 0.94, 0.94, 0.94);
    cairo_rectangle(cr, ox, oy, RectW, RectH);
    cairo_fill(cr);
    drawRect(n);
    int ux = std::min(ox, x), uy = std::min(oy, y);
    Present(ux, uy, std::max(ox, x) + RectW - ux, std::max(oy, y) + RectH - uy);
  }

 protected:
  void first() override {
    cairo_set_source_rgb(cr, 0.94, 0.94, 0.94);
    cairo_paint(cr);
    drawRect(0);
    Present(0, 0, width, height);
  }

 private:
  // Places the rectangle for step n (a bounce on each axis) and draws it.
  void drawRect(int64_t n) {
    x = Bounce(n * 5, width - RectW);
    y = Bounce(n * 3, height - RectH);
    double r1, g1, b1, r2, g2, b2;
    Hue(static_cast<double>(n) * 3, r1, g1, b1);
    Hue(static_cast<double>(n) * 3 + 150, r2, g2, b2);
    cairo_pattern_t* pat = cairo_pattern_create_linear(x, y, x + RectW, y + RectH);
    cairo_pattern_add_color_stop_rgb(pat, 0, r1, g1, b1);
    cairo_pattern_add_color_stop_rgb(pat, 1, r2, g2, b2);
    cairo_set_source(cr, pat);
    cairo_rectangle(cr, x, y, RectW, RectH);
    cairo_fill(cr);
    cairo_pattern_destroy(pat);
  }

  int x = 0, y = 0;
};

}  // namespace bench

// Xlib's macros of these names would rewrite base::Status and FlagSet::Bool
// in the code that includes this header.
#undef Bool
#undef Status
