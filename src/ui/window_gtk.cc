// Windows on GTK 3: one toplevel holding one drawing area, its events turned
// into the Window callbacks.

#include <cmath>

#include "base/log.h"
#include "base/strings.h"
#include "ui/ui_gtk.h"

namespace ui {
namespace internal {
namespace {

// The first window made in the process ends the loop when destroyed.
bool primaryMade = false;  // UI thread only

std::string titleText(std::string_view s) {
  s = s.substr(0, s.find('\0'));
  if (base::IsValidUtf8(s)) return std::string(s);
  gchar* fixed = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
  std::string out(fixed);
  g_free(fixed);
  return out;
}

// Event coordinates are GTK units; the application works in device pixels.
int devicePx(double v, int scale) {
  return static_cast<int>(std::floor(v * scale));
}

int buttonOf(guint gdkButton) {
  switch (gdkButton) {
    case 1:
      return MouseLeft;
    case 2:
      return MouseMiddle;
    case 3:
      return MouseRight;
    default:
      return -1;
  }
}

// ---- GTK signal handlers; data is the NativeWindow ----

gboolean onDraw(GtkWidget*, cairo_t* cr, gpointer data) {
  static_cast<NativeWindow*>(data)->Paint(cr);
  return TRUE;
}

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  // Closing goes through OnClose; the window is destroyed by RequestClose.
  static_cast<NativeWindow*>(data)->RequestClose();
  return TRUE;
}

void onDestroy(GtkWidget*, gpointer data) {
  static_cast<NativeWindow*>(data)->OnDestroyed();
}

void onSizeAllocate(GtkWidget*, GdkRectangle* alloc, gpointer data) {
  auto* n = static_cast<NativeWindow*>(data);
  n->clientW = alloc->width * n->scale;
  n->clientH = alloc->height * n->scale;
}

void onScaleChanged(GObject*, GParamSpec*, gpointer data) {
  static_cast<NativeWindow*>(data)->UpdateDPI();
}

void onRealizeArea(GtkWidget*, gpointer data) {
  static_cast<NativeWindow*>(data)->ApplyCursor();
}

gboolean onMotion(GtkWidget*, GdkEventMotion* ev, gpointer data) {
  auto* n = static_cast<NativeWindow*>(data);
  n->tracking = true;
  if (n->owner) {
    if (auto f = n->owner->OnMouseMove) f(devicePx(ev->x, n->scale), devicePx(ev->y, n->scale));
  }
  return TRUE;
}

gboolean onButton(GtkWidget* w, GdkEventButton* ev, gpointer data) {
  auto* n = static_cast<NativeWindow*>(data);
  // Double and triple clicks also arrive as single presses; the extra
  // events would report one press twice.
  if (ev->type != GDK_BUTTON_PRESS && ev->type != GDK_BUTTON_RELEASE) return TRUE;
  int b = buttonOf(ev->button);
  if (b < 0) return FALSE;
  const bool down = ev->type == GDK_BUTTON_PRESS;
  const int x = devicePx(ev->x, n->scale), y = devicePx(ev->y, n->scale);
  if (down && !gtk_widget_has_focus(w)) gtk_widget_grab_focus(w);
  // The X server keeps an implicit grab while any button is held, so moves
  // and the release keep coming here from outside the window.
  if (down) {
    n->buttons |= 1 << b;
  } else {
    n->buttons &= ~(1 << b);
  }
  Window* owner = n->owner;
  if (owner && b == MouseLeft) {
    if (auto f = down ? owner->OnMouseDown : owner->OnMouseUp) f(x, y);
  }
  if (n->owner) {
    if (auto f = n->owner->OnMouseButton) f(x, y, b, down);
  }
  return TRUE;
}

gboolean onScroll(GtkWidget*, GdkEventScroll* ev, gpointer data) {
  auto* n = static_cast<NativeWindow*>(data);
  if (!n->owner || !n->owner->OnMouseWheel) return FALSE;
  double dx = 0, dy = 0;
  switch (ev->direction) {
    case GDK_SCROLL_UP:
      dy = 1;
      break;
    case GDK_SCROLL_DOWN:
      dy = -1;
      break;
    case GDK_SCROLL_LEFT:
      dx = -1;
      break;
    case GDK_SCROLL_RIGHT:
      dx = 1;
      break;
    case GDK_SCROLL_SMOOTH:
      // GDK counts downwards and rightwards in notches; away from the user is positive here.
      dx = ev->delta_x;
      dy = -ev->delta_y;
      break;
  }
  if (dx == 0 && dy == 0) return TRUE;
  if (auto f = n->owner->OnMouseWheel) {
    f(devicePx(ev->x, n->scale), devicePx(ev->y, n->scale), dx, dy);
  }
  return TRUE;
}

gboolean onLeave(GtkWidget*, GdkEventCrossing* ev, gpointer data) {
  auto* n = static_cast<NativeWindow*>(data);
  if (ev->detail == GDK_NOTIFY_INFERIOR) return FALSE;
  // While a button is held the pointer is still ours; X reports the leave
  // again when the grab ends outside the window.
  if (n->buttons != 0 || !n->tracking) return FALSE;
  n->tracking = false;
  if (n->owner) {
    if (auto f = n->owner->OnMouseLeave) f();
  }
  return FALSE;
}

gboolean onKey(GtkWidget*, GdkEventKey* ev, gpointer data) {
  auto* n = static_cast<NativeWindow*>(data);
  const bool down = ev->type == GDK_KEY_PRESS;
  bool handled = false;
  if (n->owner) {
    KeyEvent ke;
    ke.VK = VirtualKeyOf(ev);
    ke.Scan = ev->hardware_keycode >= 8 ? ev->hardware_keycode - 8 : 0;
    ke.Extended = IsExtendedKey(ke.Scan);
    ke.Down = down;
    if (down) {
      ke.Repeat = !n->keysDown.insert(ev->hardware_keycode).second;
    } else {
      n->keysDown.erase(ev->hardware_keycode);
    }
    if (auto f = n->owner->OnKeyEvent) {
      f(ke);
      handled = true;
    } else if (down) {
      if (auto k = n->owner->OnKey) {
        k(ke.VK);
        handled = true;
      }
    }
  }
  // Characters come after the key, as the key's own message comes first
  // elsewhere too. The window may have been closed by the key handler.
  if (n->im && n->window) {
    if (gtk_im_context_filter_keypress(n->im, ev)) return TRUE;
    if (down && n->owner) {
      if (int32_t c = ControlCharOf(ev)) {
        if (auto f = n->owner->OnChar) f(c);
        return TRUE;
      }
    }
  }
  return handled ? TRUE : FALSE;
}

void onCommit(GtkIMContext*, const gchar* text, gpointer data) {
  auto* n = static_cast<NativeWindow*>(data);
  for (const gchar* p = text; *p; p = g_utf8_next_char(p)) {
    if (!n->owner) return;
    if (auto f = n->owner->OnChar) f(static_cast<int32_t>(g_utf8_get_char(p)));
  }
}

gboolean onFocusIn(GtkWidget* w, GdkEventFocus*, gpointer data) {
  auto* n = static_cast<NativeWindow*>(data);
  if (n->im) gtk_im_context_focus_in(n->im);
  // The attention request lasts until the user turns to the window.
  gtk_window_set_urgency_hint(GTK_WINDOW(w), FALSE);
  return FALSE;
}

gboolean onFocusOut(GtkWidget*, GdkEventFocus*, gpointer data) {
  auto* n = static_cast<NativeWindow*>(data);
  if (n->im) gtk_im_context_focus_out(n->im);
  // Releases made elsewhere never reach us; without this the next press of
  // a key held when focus left would read as a repeat.
  n->keysDown.clear();
  return FALSE;
}

// Focus as X reports it. GTK's focus events also come and go with keyboard
// grabs (a handler that lets its grab go on focus loss would take its own
// grab for a focus change) and miss the moves made while a grab is held.
GdkFilterReturn onXEvent(GdkXEvent* xev, GdkEvent*, gpointer data) {
  auto* n = static_cast<NativeWindow*>(data);
  switch (FocusMoveOf(xev, n->xid)) {
    case FocusMove::In:
      n->SetFocused(true);
      break;
    case FocusMove::Out:
      n->SetFocused(false);
      break;
    case FocusMove::Stays:
      break;
  }
  return GDK_FILTER_CONTINUE;
}

void onUnrealize(GtkWidget* w, gpointer data) {
  if (GdkWindow* gw = gtk_widget_get_window(w)) gdk_window_remove_filter(gw, onXEvent, data);
}

void onUnmap(GtkWidget*, gpointer data) {
  // The server ends a grab whose window leaves the screen; GDK is told too.
  static_cast<NativeWindow*>(data)->UngrabKeyboard();
}

gboolean onGrabBroken(GtkWidget*, GdkEventGrabBroken* ev, gpointer data) {
  if (ev->keyboard) static_cast<NativeWindow*>(data)->keyboardGrabbed = false;
  return FALSE;
}

const char* grabRefusal(GdkGrabStatus st) {
  switch (st) {
    case GDK_GRAB_ALREADY_GRABBED:
      return "another program holds the keyboard";
    case GDK_GRAB_NOT_VIEWABLE:
      return "the window is not on the screen";
    case GDK_GRAB_FROZEN:
      return "the keyboard is frozen by another grab";
    case GDK_GRAB_INVALID_TIME:
      return "a later grab came first";
    default:
      return "the grab failed";
  }
}

void onClipboardOwnerChange(GtkClipboard*, GdkEvent*, gpointer data) {
  auto* n = static_cast<NativeWindow*>(data);
  if (n->owner) {
    if (auto f = n->owner->OnClipboardChange) f();
  }
}

gboolean onTimer(gpointer data) {
  auto* n = static_cast<NativeWindow*>(data);
  if (n->area) gtk_widget_queue_draw(n->area);
  return G_SOURCE_CONTINUE;
}

const char* cursorName(Cursor c) {
  switch (c) {
    case CursorHand:
      return "pointer";
    case CursorText:
      return "text";
    default:
      return "default";
  }
}

}  // namespace

void NativeWindow::RequestClose() {
  if (!window) return;
  if (owner && owner->OnClose) {
    auto f = owner->OnClose;
    if (!f()) return;
  }
  if (window) gtk_widget_destroy(window);
}

void NativeWindow::OnDestroyed() {
  for (auto& [id, source] : timers)
    g_source_remove(source);
  timers.clear();
  if (clipWatched) {
    g_signal_handler_disconnect(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), clipHandler);
    clipWatched = false;
  }
  if (settingsHandler) {
    g_signal_handler_disconnect(gtk_settings_get_default(), settingsHandler);
    settingsHandler = 0;
  }
  if (im) {
    gtk_im_context_set_client_window(im, nullptr);
    g_object_unref(im);
    im = nullptr;
  }
  if (back) {
    cairo_surface_destroy(back);
    back = nullptr;
  }
  window = nullptr;
  area = nullptr;
  buttons = 0;
  keysDown.clear();
  keyboardGrabbed = false;
  focused = false;
  if (owner && owner->QuitOnDestroy) RequestQuit();
}

void NativeWindow::SetFocused(bool in) {
  if (focused == in || !window) return;
  focused = in;
  if (!owner) return;
  if (auto f = owner->OnFocus) f(in);
}

void NativeWindow::UngrabKeyboard() {
  if (!keyboardGrabbed) return;
  keyboardGrabbed = false;
  if (!window) return;
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkDevice* kbd = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
  if (!kbd) return;
  // The keyboard alone: gdk_seat_ungrab would also end the pointer's grab,
  // and with it a drag in progress (a held button's moves and release).
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gdk_device_ungrab(kbd, GDK_CURRENT_TIME);
  G_GNUC_END_IGNORE_DEPRECATIONS
  // Other programs get the keyboard back now, not when the loop next runs.
  gdk_display_flush(display);
}

void NativeWindow::UpdateDPI() {
  if (!window) return;
  scale = gtk_widget_get_scale_factor(window);
  double res = gdk_screen_get_resolution(gtk_widget_get_screen(window));
  if (res <= 0) res = 96;
  dpi.store(static_cast<int>(std::lround(scale * res)));
  ApplyMinSize();
  if (area) gtk_widget_queue_draw(area);
}

void NativeWindow::ApplyMinSize() {
  if (!window) return;
  const int d = dpi.load();
  GdkGeometry geom{};
  geom.min_width = std::max(1, minW * d / 96 / scale);
  geom.min_height = std::max(1, minH * d / 96 / scale);
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geom, GDK_HINT_MIN_SIZE);
}

void NativeWindow::ApplyCursor() {
  if (!area) return;
  GdkWindow* gw = gtk_widget_get_window(area);
  if (!gw) return;
  GdkCursor* c = gdk_cursor_new_from_name(gdk_window_get_display(gw), cursorName(cursor));
  gdk_window_set_cursor(gw, c);  // null restores the default arrow
  if (c) g_object_unref(c);
}

void NativeWindow::Paint(cairo_t* cr) {
  const int w = gtk_widget_get_allocated_width(area) * scale;
  const int h = gtk_widget_get_allocated_height(area) * scale;
  if (w <= 0 || h <= 0) return;
  // The whole client area is drawn into an off-screen image and copied to
  // the window in one step, so the screen never shows a half-drawn frame.
  if (back &&
      (cairo_image_surface_get_width(back) != w || cairo_image_surface_get_height(back) != h)) {
    cairo_surface_destroy(back);
    back = nullptr;
  }
  if (!back) {
    // An image the display can take without a copy (shared memory on X11),
    // falling back to a plain one.
    back = gdk_window_create_similar_image_surface(gtk_widget_get_window(area), CAIRO_FORMAT_RGB24,
                                                   w, h, scale);
    if (cairo_surface_status(back) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(back);
      back = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
      cairo_surface_set_device_scale(back, scale, scale);
    }
    if (cairo_surface_status(back) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(back);
      back = nullptr;
      return;
    }
  }
  if (owner && owner->OnPaint) {
    auto f = owner->OnPaint;
    cairo_t* bc = cairo_create(back);
    // Device pixels on the canvas, whatever the GDK scale.
    cairo_scale(bc, 1.0 / scale, 1.0 / scale);
    {
      CanvasState st(bc, dpi.load());
      Canvas canvas(st);
      f(canvas, Rect{0, 0, w, h});
    }
    cairo_destroy(bc);
  }
  cairo_surface_flush(back);
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, back, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
}

}  // namespace internal

using internal::NativeWindow;

Window::Window(std::shared_ptr<NativeWindow> n) : native(std::move(n)) {}

Window::~Window() {
  NativeWindow& n = *native;
  if (n.window) gtk_widget_destroy(n.window);
  n.owner = nullptr;
}

base::Status SetDPIAware() {
  return internal::EnsureInit();
}

base::Result<std::unique_ptr<Window>> NewWindow(std::string_view title, std::string_view className,
                                                int logicalW, int logicalH) {
  if (auto st = internal::EnsureInit(); !st)
    return base::Fail(base::Wrap(st.error(), "new window"));
  if (!internal::OnUIThread()) return base::Fail("new window: called off the UI thread");
  if (title.find('\0') != std::string_view::npos) {
    return base::Fail(
        base::Errorf("new window: title {} holds a zero character", base::Quote(title)));
  }
  if (className.find('\0') != std::string_view::npos) {
    return base::Fail(
        base::Errorf("new window: class name {} holds a zero character", base::Quote(className)));
  }
  if (logicalW <= 0 || logicalH <= 0) {
    return base::Fail(base::Errorf("new window: size {}x{} is not positive", logicalW, logicalH));
  }

  auto native = std::make_shared<NativeWindow>();
  NativeWindow* n = native.get();
  std::unique_ptr<Window> win(new Window(native));
  n->owner = win.get();
  n->minW = logicalW;
  n->minH = logicalH;

  GtkWidget* top = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  n->window = top;
  gtk_window_set_title(GTK_WINDOW(top), internal::titleText(title).c_str());
  gtk_window_set_role(GTK_WINDOW(top), internal::titleText(className).c_str());
  n->area = gtk_drawing_area_new();
  gtk_widget_set_can_focus(n->area, TRUE);
  gtk_widget_add_events(n->area, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK |
                                     GDK_BUTTON_RELEASE_MASK | GDK_SCROLL_MASK |
                                     GDK_SMOOTH_SCROLL_MASK | GDK_LEAVE_NOTIFY_MASK |
                                     GDK_ENTER_NOTIFY_MASK | GDK_KEY_PRESS_MASK |
                                     GDK_KEY_RELEASE_MASK | GDK_FOCUS_CHANGE_MASK);
  gtk_container_add(GTK_CONTAINER(top), n->area);

  g_signal_connect(top, "delete-event", G_CALLBACK(internal::onDelete), n);
  g_signal_connect(top, "destroy", G_CALLBACK(internal::onDestroy), n);
  g_signal_connect(top, "notify::scale-factor", G_CALLBACK(internal::onScaleChanged), n);
  // Keys are taken at the toplevel, before GTK's own key bindings see them.
  g_signal_connect(top, "key-press-event", G_CALLBACK(internal::onKey), n);
  g_signal_connect(top, "key-release-event", G_CALLBACK(internal::onKey), n);
  g_signal_connect(top, "focus-in-event", G_CALLBACK(internal::onFocusIn), n);
  g_signal_connect(top, "focus-out-event", G_CALLBACK(internal::onFocusOut), n);
  g_signal_connect(top, "grab-broken-event", G_CALLBACK(internal::onGrabBroken), n);
  g_signal_connect(top, "unmap", G_CALLBACK(internal::onUnmap), n);
  g_signal_connect(top, "unrealize", G_CALLBACK(internal::onUnrealize), n);
  g_signal_connect(n->area, "draw", G_CALLBACK(internal::onDraw), n);
  g_signal_connect(n->area, "size-allocate", G_CALLBACK(internal::onSizeAllocate), n);
  g_signal_connect(n->area, "realize", G_CALLBACK(internal::onRealizeArea), n);
  g_signal_connect(n->area, "motion-notify-event", G_CALLBACK(internal::onMotion), n);
  g_signal_connect(n->area, "button-press-event", G_CALLBACK(internal::onButton), n);
  g_signal_connect(n->area, "button-release-event", G_CALLBACK(internal::onButton), n);
  g_signal_connect(n->area, "scroll-event", G_CALLBACK(internal::onScroll), n);
  g_signal_connect(n->area, "leave-notify-event", G_CALLBACK(internal::onLeave), n);
  n->settingsHandler = g_signal_connect(gtk_settings_get_default(), "notify::gtk-xft-dpi",
                                        G_CALLBACK(internal::onScaleChanged), n);

  n->im = gtk_im_multicontext_new();
  g_signal_connect(n->im, "commit", G_CALLBACK(internal::onCommit), n);

  n->scale = gtk_widget_get_scale_factor(top);
  // NewWindow's size is in device pixels, GTK's default size in its own units.
  n->clientW = logicalW;
  n->clientH = logicalH;
  gtk_window_set_default_size(GTK_WINDOW(top), std::max(1, logicalW / n->scale),
                              std::max(1, logicalH / n->scale));

  // Centred 20 pixels above the middle of the primary monitor.
  GdkDisplay* display = gtk_widget_get_display(top);
  GdkMonitor* mon = gdk_display_get_primary_monitor(display);
  if (!mon) mon = gdk_display_get_monitor(display, 0);
  if (mon) {
    GdkRectangle geo;
    gdk_monitor_get_geometry(mon, &geo);
    const int sw = geo.width * n->scale, sh = geo.height * n->scale;
    const int x = (sw - logicalW) / 2, y = (sh - logicalH) / 2 - 20;
    gtk_window_move(GTK_WINDOW(top), geo.x + x / n->scale, geo.y + y / n->scale);
  }

  gtk_widget_realize(top);
  n->xid = internal::XidOf(gtk_widget_get_window(top));
  gdk_window_add_filter(gtk_widget_get_window(top), internal::onXEvent, n);
  gtk_im_context_set_client_window(n->im, gtk_widget_get_window(top));
  n->UpdateDPI();

  if (!internal::primaryMade) {
    internal::primaryMade = true;
    win->QuitOnDestroy = true;
  }
  return win;
}

void Window::Show() {
  NativeWindow& n = *native;
  if (!n.window) return;
  gtk_widget_show_all(n.window);
  gtk_window_present(GTK_WINDOW(n.window));
  gtk_widget_grab_focus(n.area);
}

void Window::Maximize() {
  NativeWindow& n = *native;
  if (!n.window) return;
  gtk_window_maximize(GTK_WINDOW(n.window));
  Show();
}

void Window::Run() {
  internal::RunLoop();
}

std::pair<int, int> Window::ClientSize() const {
  return {native->clientW, native->clientH};
}

void Window::Invalidate() {
  // One posted request at a time: a burst from other threads costs one trip
  // through the loop, and GTK merges queued redraws into one paint.
  if (native->refreshPending.exchange(true)) return;
  internal::PostToUI([n = native] {
    n->refreshPending.store(false);
    if (n->area) gtk_widget_queue_draw(n->area);
  });
}

void Window::StartTimer(int id, int millis) {
  NativeWindow& n = *native;
  if (!n.window) return;
  StopTimer(id);
  // Periods below 10 ms are raised to 10: every tick queues a repaint, and
  // faster ones would keep the loop busy without showing anything more.
  n.timers[id] = g_timeout_add(static_cast<guint>(std::max(millis, 10)), internal::onTimer, &n);
}

void Window::StopTimer(int id) {
  NativeWindow& n = *native;
  if (auto it = n.timers.find(id); it != n.timers.end()) {
    g_source_remove(it->second);
    n.timers.erase(it);
  }
}

void Window::SetMinSize(int logicalW, int logicalH) {
  native->minW = logicalW;
  native->minH = logicalH;
  native->ApplyMinSize();
}

void Window::SetTitle(std::string_view text) {
  if (native->window) {
    gtk_window_set_title(GTK_WINDOW(native->window), internal::titleText(text).c_str());
  }
}

void Window::SetCursorShape(Cursor c) {
  if (native->cursor == c) return;
  native->cursor = c;
  native->ApplyCursor();
}

void Window::Close() {
  internal::PostToUI([n = native] { n->RequestClose(); });
}

uint64_t Window::Handle() const {
  if (!native->window) return 0;
  GdkWindow* gw = gtk_widget_get_window(native->window);
  return gw ? internal::XidOf(gw) : 0;
}

int Window::DPI() const {
  return native->dpi.load();
}

void Window::WatchClipboard() {
  NativeWindow& n = *native;
  if (n.clipWatched || !n.window) return;
  GtkClipboard* clip = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  // Change notices need XFixes; without it the window never hears of changes.
  if (!gdk_display_supports_selection_notification(gtk_widget_get_display(n.window))) return;
  n.clipHandler =
      g_signal_connect(clip, "owner-change", G_CALLBACK(internal::onClipboardOwnerChange), &n);
  n.clipWatched = true;
}

void Window::RequestAttention() {
  auto attend = [n = native] {
    if (!n->window) return;
    GtkWindow* w = GTK_WINDOW(n->window);
    GdkWindow* gw = gtk_widget_get_window(n->window);
    if (gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED)) gtk_window_deiconify(w);
    if (gtk_window_is_active(w)) return;
    gtk_window_present(w);
    gtk_window_set_urgency_hint(w, TRUE);
    gdk_display_beep(gtk_widget_get_display(n->window));
  };
  if (internal::OnUIThread()) {
    attend();
  } else {
    internal::PostToUI(attend);
  }
}

bool Window::IsOpen() const {
  return native->window != nullptr;
}

void Window::GrabKeyboard() {
  NativeWindow& n = *native;
  if (!n.window || n.keyboardGrabbed) return;
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(n.window));
  // Without owner events: keys go here even over the process's other windows.
  const GdkGrabStatus st =
      gdk_seat_grab(seat, gtk_widget_get_window(n.window), GDK_SEAT_CAPABILITY_KEYBOARD, FALSE,
                    nullptr, nullptr, nullptr, nullptr);
  if (st != GDK_GRAB_SUCCESS) {
    base::Logf("ui: keyboard grab refused: {}", internal::grabRefusal(st));
    return;
  }
  n.keyboardGrabbed = true;
}

void Window::ReleaseKeyboard() {
  native->UngrabKeyboard();
}

bool Window::KeyboardGrabbed() const {
  return native->keyboardGrabbed;
}

void Post(std::function<void()> fn) {
  internal::PostToUI(std::move(fn));
}

}  // namespace ui
