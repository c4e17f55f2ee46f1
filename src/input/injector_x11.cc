// The injector on X11: XTEST fake input over an XCB connection of its own.
//
// XCB rather than Xlib: an XCB connection is safe to use from any thread and
// reports a lost server or a refused request as values, where Xlib sends both
// to process-wide handlers whose defaults end the process (and which the
// capturer and GTK already claim for their own connections).
#include <bitset>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include "base/log.h"
#include "input/injector.h"
#include "input/mapping.h"
#include "protocol/keycodes.h"

namespace input {

namespace {

// X keycodes are the Linux evdev codes shifted by 8.
constexpr int evdevToX = 8;

// Core pointer buttons and the wheel as buttons.
constexpr uint8_t buttonLeft = 1, buttonMiddle = 2, buttonRight = 3;
constexpr uint8_t wheelUp = 4, wheelDown = 5, wheelLeft = 6, wheelRight = 7;

std::string connectionErrorText(int code) {
  switch (code) {
    case XCB_CONN_ERROR:
      return "connection failed";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
      return "extension not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
      return "request too long";
    case XCB_CONN_CLOSED_PARSE_ERR:
      return "bad display name";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "no such screen";
    default:
      return fmt::format("error {}", code);
  }
}

struct Geometry {
  int Left = 0, Top = 0, W = 0, H = 0;
};

class InjectorX11 final : public Injector {
 public:
  InjectorX11(xcb_connection_t* conn, xcb_window_t root, uint8_t minKeycode, uint8_t maxKeycode,
              Geometry area)
      : conn(conn), root(root), minKeycode(minKeycode), maxKeycode(maxKeycode), area(area) {}

  ~InjectorX11() override {
    if (alive()) {
      for (int kc = 0; kc < static_cast<int>(keysDown.size()); ++kc)
        if (keysDown[kc]) fake(XCB_KEY_RELEASE, static_cast<uint8_t>(kc));
      for (int b = 0; b < static_cast<int>(buttonsDown.size()); ++b)
        if (buttonsDown[b]) fake(XCB_BUTTON_RELEASE, static_cast<uint8_t>(b));
      // A reply, not just a flush, so the releases are in before we hang up.
      free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
    }
    xcb_disconnect(conn);
  }
  InjectorX11(const InjectorX11&) = delete;
  InjectorX11& operator=(const InjectorX11&) = delete;

  void Resize(int left, int top, int w, int h) override { area = {left, top, w, h}; }

  void MoveTo(double fx, double fy) override {
    auto p = point(fx, fy);
    if (!p) return;
    fakeMotion(*p);
    xcb_flush(conn);
  }

  void Button(int button, bool down, double fx, double fy) override {
    auto p = point(fx, fy);
    if (!p) return;
    const uint8_t b = button == 1 ? buttonMiddle : button == 2 ? buttonRight : buttonLeft;
    fakeMotion(*p);
    fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, b);
    buttonsDown[b] = down;
    xcb_flush(conn);
  }

  void Scroll(double, double, double dx, double dy) override {
    if (!alive()) return;
    const int ny = wheelY.Notches(dy, MaxScrollNotches);
    const int nx = wheelX.Notches(dx, MaxScrollNotches);
    if (ny == 0 && nx == 0) return;
    click(ny > 0 ? wheelDown : wheelUp, ny);
    click(nx > 0 ? wheelRight : wheelLeft, nx);
    xcb_flush(conn);
  }

  void Key(std::string_view code, bool down) override {
    const std::optional<uint16_t> evdev = protocol::EvdevFromCode(code);
    if (!evdev) return;
    const int kc = *evdev + evdevToX;
    // The server refuses a keycode outside its range; skip it here instead.
    if (kc < minKeycode || kc > maxKeycode || !alive()) return;
    fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, static_cast<uint8_t>(kc));
    keysDown[static_cast<size_t>(kc)] = down;
    xcb_flush(conn);
  }

 private:
  struct Point {
    int16_t X = 0, Y = 0;
  };

  // False once the connection is gone; says so in the log the first time.
  bool alive() {
    if (lost) return false;
    if (const int err = xcb_connection_has_error(conn); err != 0) {
      lost = true;
      base::Logf("input: lost the X connection ({}); input is no longer injected",
                 connectionErrorText(err));
      return false;
    }
    return true;
  }

  // Requests the server refused come back as events on this connection
  // (nothing else does: it selects no events). Logged and discarded.
  void drainErrors() {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn)) {
      if (ev->response_type == 0) {
        const auto* err = reinterpret_cast<const xcb_generic_error_t*>(ev);
        base::Logf("input: X error {} on request {}.{}", int{err->error_code}, int{err->major_code},
                   int{err->minor_code});
      }
      free(ev);
    }
  }

  // The root pixel the fractions name on the desktop as it is now: the root
  // window, whose size follows RandR, read for every event.
  std::optional<Point> point(double fx, double fy) {
    if (!alive()) return std::nullopt;
    xcb_get_geometry_reply_t* g =
        xcb_get_geometry_reply(conn, xcb_get_geometry(conn, root), nullptr);
    drainErrors();
    if (g == nullptr) {
      alive();  // a lost connection is the only way the root has no geometry
      return std::nullopt;
    }
    const int dw = g->width, dh = g->height;
    free(g);
    // The root's origin is the desktop's: (0, 0). Root sizes fit in 16 bits.
    return Point{static_cast<int16_t>(PixelFromFraction(fx, area.Left, area.W, 0, dw)),
                 static_cast<int16_t>(PixelFromFraction(fy, area.Top, area.H, 0, dh))};
  }

  void fakeMotion(Point p) {
    // detail 0: absolute, in root coordinates.
    xcb_test_fake_input(conn, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, p.X, p.Y, 0);
  }

  void fake(uint8_t type, uint8_t detail) {
    xcb_test_fake_input(conn, type, detail, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  }

  // |n| presses and releases of button b.
  void click(uint8_t b, int n) {
    for (int i = 0; i < std::abs(n); ++i) {
      fake(XCB_BUTTON_PRESS, b);
      fake(XCB_BUTTON_RELEASE, b);
    }
  }

  xcb_connection_t* conn;
  xcb_window_t root;
  uint8_t minKeycode, maxKeycode;
  Geometry area;
  WheelAxis wheelX, wheelY;
  // What this injector holds down, released when it goes away.
  std::bitset<256> keysDown;
  std::bitset<8> buttonsDown;
  bool lost = false;
};

}  // namespace

base::Result<std::unique_ptr<Injector>> New(int left, int top, int w, int h, const Options& opts) {
  const char* envDisplay = std::getenv("DISPLAY");
  const std::string name = !opts.Display.empty()   ? opts.Display
                           : envDisplay != nullptr ? envDisplay
                                                   : "";
  int screenNum = 0;
  xcb_connection_t* conn =
      xcb_connect(opts.Display.empty() ? nullptr : opts.Display.c_str(), &screenNum);
  if (const int err = xcb_connection_has_error(conn); err != 0) {
    xcb_disconnect(conn);
    return base::Fail(
        base::Errorf("input: open display \"{}\": {}", name, connectionErrorText(err)));
  }
  auto fail = [&](std::string text) {
    xcb_disconnect(conn);
    return base::Fail(base::Errorf("input: display \"{}\": {}", name, text));
  };

  const xcb_setup_t* setup = xcb_get_setup(conn);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screenNum && it.rem > 0; ++i)
    xcb_screen_next(&it);
  if (it.rem == 0) return fail("no such screen");
  const xcb_window_t root = it.data->root;

  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_test_id);
  if (ext == nullptr || !ext->present) return fail("no XTEST extension");
  xcb_test_get_version_reply_t* version =
      xcb_test_get_version_reply(conn, xcb_test_get_version(conn, 2, 2), nullptr);
  if (version == nullptr) return fail("XTEST does not answer");
  free(version);

  return std::unique_ptr<Injector>(
      new InjectorX11(conn, root, setup->min_keycode, setup->max_keycode, {left, top, w, h}));
}

}  // namespace input
