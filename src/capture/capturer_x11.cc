// The capturer on X11: the root window through MIT-SHM, XGetImage when
// shared memory is not available, the pointer from XFixes, the changed areas
// from XDamage on a connection and thread of their own.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include "base/log.h"
#include "capture/capturer.h"
#include "capture/cursor.h"
#include "capture/xlib.h"

namespace capture {

namespace {

// ---- X errors ---------------------------------------------------------------
//
// Xlib sends protocol errors to one process-wide handler whose default ends
// the process, and a lost connection to another that exits as well. Requests
// that may fail here for ordinary reasons (shared memory the server cannot
// attach, a copy racing a shrinking screen) must come back as errors instead.
// Our handlers take the errors of our own connections and pass every other
// display's errors on to whatever handler was there before (GTK's, say).

struct XTrap;

// trapMu guards ourDisplays and the previous handlers.
std::mutex trapMu;
std::vector<Display*> ourDisplays;
XErrorHandler prevErrorHandler = nullptr;
XIOErrorHandler prevIOErrorHandler = nullptr;

// Errors of a connection arrive on the thread using it, inside its Xlib call.
thread_local XTrap* activeTrap = nullptr;

struct XTrap {
  Display* Dpy = nullptr;
  int Code = 0;  // first error seen, 0 when none
  int Request = 0;
  int Minor = 0;
};

bool isOurs(Display* dpy) {
  std::lock_guard lock(trapMu);
  return std::find(ourDisplays.begin(), ourDisplays.end(), dpy) != ourDisplays.end();
}

int onXError(Display* dpy, XErrorEvent* ev) {
  if (activeTrap != nullptr && activeTrap->Dpy == dpy) {
    if (activeTrap->Code == 0) {
      activeTrap->Code = ev->error_code;
      activeTrap->Request = ev->request_code;
      activeTrap->Minor = ev->minor_code;
    }
    return 0;
  }
  bool ours = false;
  XErrorHandler prev = nullptr;
  {
    std::lock_guard lock(trapMu);
    ours = std::find(ourDisplays.begin(), ourDisplays.end(), dpy) != ourDisplays.end();
    prev = prevErrorHandler;
  }
  if (ours) {
    base::Logf("capture: X error {} on request {}.{}", int{ev->error_code}, int{ev->request_code},
               int{ev->minor_code});
    return 0;
  }
  return prev != nullptr ? prev(dpy, ev) : 0;
}

int onXIOError(Display* dpy) {
  if (isOurs(dpy)) return 0;  // the connection's exit handler marks it dead
  XIOErrorHandler prev = nullptr;
  {
    std::lock_guard lock(trapMu);
    prev = prevIOErrorHandler;
  }
  if (prev != nullptr) return prev(dpy);
  return 0;
}

void onXIOErrorExit(Display*, void* data) {
  *static_cast<bool*>(data) = true;
}

// Puts our handlers in front (again, should someone have replaced them since)
// and counts dpy among our connections.
void adoptDisplay(Display* dpy, bool* dead) {
  std::lock_guard lock(trapMu);
  if (XErrorHandler old = XSetErrorHandler(onXError); old != onXError) prevErrorHandler = old;
  if (XIOErrorHandler old = XSetIOErrorHandler(onXIOError); old != onXIOError)
    prevIOErrorHandler = old;
  ourDisplays.push_back(dpy);
  XSetIOErrorExitHandler(dpy, onXIOErrorExit, dead);
}

void forgetDisplay(Display* dpy) {
  std::lock_guard lock(trapMu);
  std::erase(ourDisplays, dpy);
}

// Collects the errors of dpy raised by the requests made while it lives.
// The owner must XSync (or make a request with a reply) before reading Code.
class ScopedTrap {
 public:
  explicit ScopedTrap(Display* dpy) : prev_(activeTrap) {
    trap_.Dpy = dpy;
    activeTrap = &trap_;
  }
  ~ScopedTrap() { activeTrap = prev_; }
  ScopedTrap(const ScopedTrap&) = delete;
  ScopedTrap& operator=(const ScopedTrap&) = delete;

  bool Failed() const { return trap_.Code != 0; }
  // The error's text as Xlib names it ("BadAccess (attempt to access private resource denied)").
  std::string Text() const {
    char buf[160] = {};
    XGetErrorText(trap_.Dpy, trap_.Code, buf, sizeof buf);
    return fmt::format("{} (request {}.{})", buf, trap_.Request, trap_.Minor);
  }

 private:
  XTrap trap_;
  XTrap* prev_;
};

// ---- RAII around X resources --------------------------------------------------

struct XImageDeleter {
  void operator()(XImage* img) const { XDestroyImage(img); }
};
using ImagePtr = std::unique_ptr<XImage, XImageDeleter>;

struct XFreeDeleter {
  void operator()(void* p) const { XFree(p); }
};
using CursorImagePtr = std::unique_ptr<XFixesCursorImage, XFreeDeleter>;

// A System V shared memory segment attached both here and in the X server.
class ShmSegment {
 public:
  static base::Result<std::unique_ptr<ShmSegment>> Create(Display* dpy, size_t bytes) {
    auto seg = std::unique_ptr<ShmSegment>(new ShmSegment(dpy));
    seg->info_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (seg->info_.shmid < 0)
      return base::Fail(base::Wrap(base::Error::FromErrno(errno), "shmget"));
    void* addr = shmat(seg->info_.shmid, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1))
      return base::Fail(base::Wrap(base::Error::FromErrno(errno), "shmat"));
    seg->info_.shmaddr = static_cast<char*>(addr);
    seg->info_.readOnly = False;

    ScopedTrap trap(dpy);
    const Bool ok = XShmAttach(dpy, &seg->info_);
    XSync(dpy, False);
    if (!ok || trap.Failed()) {
      return base::Fail(base::Errorf("XShmAttach: {}", trap.Failed() ? trap.Text() : "refused"));
    }
    seg->attached_ = true;
    // Both sides hold it now; mark it for removal so it goes away with us
    // even if we never get to detach.
    shmctl(seg->info_.shmid, IPC_RMID, nullptr);
    seg->removed_ = true;
    return seg;
  }

  ~ShmSegment() {
    if (attached_) {
      ScopedTrap trap(dpy_);
      XShmDetach(dpy_, &info_);
      XSync(dpy_, False);
    }
    if (info_.shmaddr != nullptr) shmdt(info_.shmaddr);
    if (info_.shmid >= 0 && !removed_) shmctl(info_.shmid, IPC_RMID, nullptr);
  }
  ShmSegment(const ShmSegment&) = delete;
  ShmSegment& operator=(const ShmSegment&) = delete;

  XShmSegmentInfo* Info() { return &info_; }

 private:
  explicit ShmSegment(Display* dpy) : dpy_(dpy) { info_.shmid = -1; }

  Display* dpy_;
  XShmSegmentInfo info_{};
  bool attached_ = false;
  bool removed_ = false;
};

// An X connection of our own, with its error handling in place.
class Connection {
 public:
  static base::Result<std::unique_ptr<Connection>> Open(const std::string& name) {
    Display* dpy = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (dpy == nullptr) {
      const char* shown = name.empty() ? std::getenv("DISPLAY") : name.c_str();
      return base::Fail(
          base::Errorf("capture: XOpenDisplay: cannot open display \"{}\"", shown ? shown : ""));
    }
    auto conn = std::unique_ptr<Connection>(new Connection(dpy));
    adoptDisplay(dpy, &conn->dead_);
    return conn;
  }
  ~Connection() {
    {
      // Errors of requests still in flight land in the trap, not in a
      // handler that no longer knows the display.
      ScopedTrap trap(dpy_);
      XSync(dpy_, False);
    }
    forgetDisplay(dpy_);
    XCloseDisplay(dpy_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* Dpy() const { return dpy_; }
  // The server went away; every further request is pointless.
  bool Dead() const { return dead_; }

 private:
  explicit Connection(Display* dpy) : dpy_(dpy) {}
  Display* dpy_;
  bool dead_ = false;
};

bool isBGRX(const XImage& img) {
  return img.format == ZPixmap && img.bits_per_pixel == 32 && img.byte_order == LSBFirst &&
         img.red_mask == 0xFF0000 && img.green_mask == 0x00FF00 && img.blue_mask == 0x0000FF;
}

base::Error formatError(const XImage& img) {
  return base::Errorf("capture: unsupported root window format: depth {}, {} bits per pixel",
                      img.depth, img.bits_per_pixel);
}

// ---- changed areas -------------------------------------------------------------

// Xlib keeps each extension's per-display data in a process-wide list with a
// "last used" cache it writes on lookup, locked only after XInitThreads. The
// capture thread and the watcher both use XFixes, each on its own display, so
// their XFixes calls take turns.
std::mutex xfixesMu;

bool intersects(const Rect& a, const Rect& b) {
  return a.Left < b.Left + b.W && b.Left < a.Left + a.W && a.Top < b.Top + b.H &&
         b.Top < a.Top + a.H;
}

// a cut to the w x h frame; W or H 0 when nothing is left.
Rect clipTo(const Rect& a, int w, int h) {
  const int x0 = std::max(a.Left, 0), y0 = std::max(a.Top, 0);
  const int x1 = std::min(a.Left + a.W, w), y1 = std::min(a.Top + a.H, h);
  if (x1 <= x0 || y1 <= y0) return Rect{};
  return Rect{.Left = x0, .Top = y0, .W = x1 - x0, .H = y1 - y0};
}

Rect bounding(std::span<const Rect> rects) {
  int x0 = rects[0].Left, y0 = rects[0].Top;
  int x1 = x0 + rects[0].W, y1 = y0 + rects[0].H;
  for (const Rect& r : rects.subspan(1)) {
    x0 = std::min(x0, r.Left);
    y0 = std::min(y0, r.Top);
    x1 = std::max(x1, r.Left + r.W);
    y1 = std::max(y1, r.Top + r.H);
  }
  return Rect{.Left = x0, .Top = y0, .W = x1 - x0, .H = y1 - y0};
}

// Follows the root window's damage on a connection of its own (Xlib is not
// used from two threads on one display) and keeps what changed until Take.
class Watcher {
 public:
  // Beyond this many pending rectangles they are merged into one: the list
  // stays small however long nobody takes it.
  static constexpr size_t maxPending = 64;

  // nullptr when the server has no DAMAGE (or no XFixes) or the connection
  // or thread cannot be made.
  static std::unique_ptr<Watcher> Start(const std::string& display,
                                        std::function<void()> onChange) {
    base::Result<std::unique_ptr<Connection>> conn = Connection::Open(display);
    if (!conn) {
      base::Logf("capture: no connection for changes: {}", conn.error());
      return nullptr;
    }
    Display* dpy = (*conn)->Dpy();
    int damageEvent = 0, damageError = 0, fixesEvent = 0, fixesError = 0;
    if (!XDamageQueryExtension(dpy, &damageEvent, &damageError)) {
      base::Log("capture: DAMAGE not available, every capture copies everything");
      return nullptr;
    }
    auto w = std::unique_ptr<Watcher>(new Watcher(std::move(*conn), std::move(onChange)));
    w->damageEvent_ = damageEvent;
    {
      std::lock_guard lock(xfixesMu);
      if (!XFixesQueryExtension(dpy, &fixesEvent, &fixesError)) {
        base::Log("capture: XFixes not available, every capture copies everything");
        return nullptr;
      }
      ScopedTrap trap(dpy);
      w->region_ = XFixesCreateRegion(dpy, nullptr, 0);
      w->damage_ = XDamageCreate(dpy, DefaultRootWindow(dpy), XDamageReportNonEmpty);
      // Size changes (RandR) as ConfigureNotify.
      XSelectInput(dpy, DefaultRootWindow(dpy), StructureNotifyMask);
      // The server reports the whole window as damaged at once; the first
      // Take says "everything" anyway, so that report is dropped here rather
      // than arriving later as a stray whole-screen change.
      XDamageSubtract(dpy, w->damage_, None, None);
      XSync(dpy, True);
      if (trap.Failed()) {
        base::Logf("capture: XDamageCreate: {}", trap.Text());
        w->damage_ = w->region_ = 0;  // nothing to free
        return nullptr;
      }
    }
    w->wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (w->wakeFd_ < 0) {
      base::Logf("capture: eventfd: {}", base::Error::FromErrno(errno));
      return nullptr;
    }
    w->thread_ = std::thread([p = w.get()] { p->run(); });
    return w;
  }

  ~Watcher() {
    if (thread_.joinable()) {
      stop_.store(true);
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
      thread_.join();
    }
    if (wakeFd_ >= 0) close(wakeFd_);
    if (conn_) disconnect();  // the thread never ran
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Moves the areas changed since the last Take into out (appended, in screen
  // coordinates). False when they are not known, so everything counts as
  // changed: the first Take, a size change, a lost connection.
  bool Take(std::vector<Rect>& out) {
    std::lock_guard lock(mu_);
    const bool known = !all_ && !lost_;
    if (known) out.insert(out.end(), pending_.begin(), pending_.end());
    pending_.clear();
    all_ = false;
    return known;
  }

 private:
  Watcher(std::unique_ptr<Connection> conn, std::function<void()> onChange)
      : conn_(std::move(conn)), onChange_(std::move(onChange)) {}

  void run() {
    watch();
    // On this thread: when the server is gone, Xlib leaves the display
    // locked to the thread that met the loss, and anyone else would wait on
    // it for ever.
    disconnect();
  }

  void disconnect() {
    Display* dpy = conn_->Dpy();
    if (!conn_->Dead()) {
      ScopedTrap trap(dpy);
      if (damage_ != 0) XDamageDestroy(dpy, damage_);
      std::lock_guard lock(xfixesMu);
      if (region_ != 0) XFixesDestroyRegion(dpy, region_);
      XSync(dpy, False);
    }
    std::lock_guard lock(xfixesMu);  // closing drops the display from XFixes' list
    conn_.reset();
  }

  void watch() {
    Display* dpy = conn_->Dpy();
    const int xfd = ConnectionNumber(dpy);
    while (!stop_.load()) {
      // Events may sit in Xlib's queue, read along with an earlier reply,
      // while the socket has nothing more: drain the queue before polling.
      bool damaged = false;
      while (!stop_.load() && XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type == damageEvent_ + XDamageNotify) {
          damaged = true;
        } else if (ev.type == ConfigureNotify) {
          std::lock_guard lock(mu_);
          all_ = true;
          damaged = true;  // tell the owner
        }
      }
      if (conn_->Dead()) {
        lose();
        return;
      }
      if (stop_.load()) return;
      if (damaged) {
        collect();
        if (conn_->Dead()) {
          lose();
          return;
        }
        onChange_();
        continue;
      }
      pollfd fds[2] = {{.fd = xfd, .events = POLLIN, .revents = 0},
                       {.fd = wakeFd_, .events = POLLIN, .revents = 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) {
        base::Logf("capture: poll: {}", base::Error::FromErrno(errno));
        lose();
        return;
      }
    }
  }

  // Empties the damage (so the next drawing is reported again) and keeps the
  // areas it held.
  void collect() {
    Display* dpy = conn_->Dpy();
    XRectangle* rects = nullptr;
    int n = 0;
    {
      std::lock_guard lock(xfixesMu);
      ScopedTrap trap(dpy);
      XDamageSubtract(dpy, damage_, None, region_);
      rects = XFixesFetchRegion(dpy, region_, &n);
      if (trap.Failed()) {
        base::Logf("capture: fetching the changed areas: {}", trap.Text());
        n = -1;
      }
    }
    std::lock_guard lock(mu_);
    if (rects == nullptr || n < 0) {
      all_ = true;
    } else {
      for (int i = 0; i < n; ++i)
        pending_.push_back(
            Rect{.Left = rects[i].x, .Top = rects[i].y, .W = rects[i].width, .H = rects[i].height});
      if (pending_.size() > maxPending) {
        const Rect all = bounding(pending_);
        pending_.assign(1, all);
      }
    }
    if (rects != nullptr) XFree(rects);
  }

  // The connection is gone: no change can be followed any more. The owner
  // hears of it once, and captures everything from then on.
  void lose() {
    {
      std::lock_guard lock(mu_);
      lost_ = true;
      pending_.clear();
    }
    if (!stop_.load()) onChange_();
  }

  std::unique_ptr<Connection> conn_;
  std::function<void()> onChange_;
  int damageEvent_ = 0;
  Damage damage_ = 0;
  XserverRegion region_ = 0;
  int wakeFd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;

  std::mutex mu_;
  std::vector<Rect> pending_;  // guarded by mu_
  bool all_ = true;            // guarded by mu_
  bool lost_ = false;          // guarded by mu_
};

// ---- the capturer -------------------------------------------------------------

class X11Capturer final : public Capturer {
 public:
  X11Capturer(std::unique_ptr<Connection> conn, bool useShm)
      : conn_(std::move(conn)), useShm_(useShm) {
    Display* dpy = conn_->Dpy();
    root_ = DefaultRootWindow(dpy);
    if (useShm_ && !XShmQueryExtension(dpy)) {
      base::Log("capture: MIT-SHM not available, copying with XGetImage");
      useShm_ = false;
    }
    int event = 0, error = 0;
    hasXFixes_ = XFixesQueryExtension(dpy, &event, &error);
    if (!hasXFixes_) base::Log("capture: XFixes not available, frames carry no pointer");
  }

  ~X11Capturer() override { Close(); }

  Rect Bounds() const override { return Rect{.Left = left_, .Top = top_, .W = w_, .H = h_}; }

  std::string_view Method() const override { return useShm_ ? "MIT-SHM" : "XGetImage"; }

  base::Status Reinit() {
    Rect g;
    if (base::Status st = geometry(g); !st) return st;
    return reinit(g);
  }

  bool WatchChanges(std::function<void()> onChange) override {
    if (!conn_ || watcher_ || !onChange) return false;
    watcher_ = Watcher::Start(DisplayString(conn_->Dpy()), std::move(onChange));
    return watcher_ != nullptr;
  }

  base::Result<Frame> Capture(Scope scope) override {
    if (!conn_) return base::Fail("capture: capturer is closed");
    // The changes are taken before the pixels: whatever is drawn from here on
    // is reported again next time, even if this copy already shows it.
    damage_.clear();
    const bool known = watcher_ && watcher_->Take(damage_);
    bool all = !known || !havePrev_ || scope == Scope::Everything;
    // Until this capture has succeeded the buffer holds a mix.
    havePrev_ = false;

    // A size change reaches the watcher as well and makes the changes
    // unknown, so a partial copy needs no look at the geometry.
    if (all) {
      Rect g;
      if (base::Status st = geometry(g); !st) return base::Fail(std::move(st.error()));
      if (!built_ || g.Left != left_ || g.Top != top_ || g.W != w_ || g.H != h_) {
        if (base::Status st = reinit(g); !st) return base::Fail(std::move(st.error()));
      }
    }

    Pointer now;
    if (ShowCursor) queryCursor(now);

    std::span<uint8_t> pix;
    bool drawPointer = now.Visible;
    if (all) {
      damage_.clear();
      base::Result<std::span<uint8_t>> got = useShm_ ? grabShm() : grabImage();
      if (!got) return base::Fail(std::move(got.error()));
      pix = *got;
    } else {
      std::erase_if(damage_, [&](Rect& r) {
        r = clipTo(Rect{.Left = r.Left - left_, .Top = r.Top - top_, .W = r.W, .H = r.H}, w_, h_);
        return r.W == 0;
      });
      // The pointer drawn last time goes when it moved, changed or is no
      // longer wanted, and also when any of it is copied again: it is drawn
      // anew over clean pixels, never blended over itself.
      const bool same = drawn_.W > 0 && now.Visible && now.Serial == drawnSerial_ &&
                        now.Pos.X == cursorPos_.X && now.Pos.Y == cursorPos_.Y &&
                        now.Area.Left == drawn_.Left && now.Area.Top == drawn_.Top &&
                        now.Area.W == drawn_.W && now.Area.H == drawn_.H;
      if (drawn_.W > 0 && (!same || std::any_of(damage_.begin(), damage_.end(), [&](const Rect& r) {
            return intersects(r, drawn_);
          }))) {
        damage_.push_back(drawn_);
      } else if (same) {
        drawPointer = false;  // still there, untouched
      }
      // The new place needs no copy: outside drawn_ the buffer is clean.
      const size_t copied = damage_.size();
      if (drawPointer && now.Area.W > 0 && !same) damage_.push_back(now.Area);
      base::Result<std::span<uint8_t>> got = grabRows(std::span(damage_).first(copied));
      if (!got) return base::Fail(std::move(got.error()));
      pix = *got;
    }

    if (drawPointer) {
      drawn_ = now.Area;
      drawnSerial_ = now.Serial;
      cursorPos_ = now.Pos;
      const CursorImage c{.X = now.Pos.X,
                          .Y = now.Pos.Y,
                          .HotX = now.HotX,
                          .HotY = now.HotY,
                          .W = now.W,
                          .H = now.H,
                          .ARGB = cursorPix_};
      if (now.Area.W > 0) BlendCursor(pix, w_, h_, c);
    } else if (!now.Visible) {
      drawn_ = {};
      cursorPos_ = {};
    }
    havePrev_ = true;
    Frame f{.Pix = pix, .W = w_, .H = h_, .Cursor = cursorPos_, .All = all};
    if (!all) f.Damage = damage_;
    return f;
  }

  void Close() override {
    watcher_.reset();  // joins its thread: no onChange from here on
    release();
    conn_.reset();
  }

 private:
  // The root window's size; its corner is the origin of screen coordinates.
  base::Status geometry(Rect& g) {
    if (conn_->Dead()) return base::Fail(base::Error(ErrLost));
    Window root = 0;
    int x = 0, y = 0;
    unsigned w = 0, h = 0, border = 0, depth = 0;
    if (!XGetGeometry(conn_->Dpy(), root_, &root, &x, &y, &w, &h, &border, &depth)) {
      if (conn_->Dead()) return base::Fail(base::Error(ErrLost));
      return base::Fail("capture: XGetGeometry of the root window failed");
    }
    g = Rect{.Left = 0, .Top = 0, .W = static_cast<int>(w), .H = static_cast<int>(h)};
    return {};
  }

  base::Status reinit(const Rect& g) {
    release();
    if (g.W <= 0 || g.H <= 0)
      return base::Fail(base::Errorf("capture: bad virtual desktop size {}x{}", g.W, g.H));
    left_ = g.Left;
    top_ = g.Top;
    w_ = g.W;
    h_ = g.H;
    if (useShm_) {
      base::Status st = buildShm();
      if (!st) {
        base::Logf("capture: MIT-SHM unusable ({}), copying with XGetImage", st.error());
        release();
        useShm_ = false;
      }
    }
    built_ = true;
    return {};
  }

  base::Status buildShm() {
    Display* dpy = conn_->Dpy();
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(dpy, root_, &attrs))
      return base::Fail("XGetWindowAttributes of the root window failed");
    shmImage_.reset(
        XShmCreateImage(dpy, attrs.visual, attrs.depth, ZPixmap, nullptr, nullptr, w_, h_));
    if (!shmImage_) return base::Fail("XShmCreateImage failed");
    if (!isBGRX(*shmImage_)) return base::Fail(formatError(*shmImage_));
    const size_t bytes = static_cast<size_t>(shmImage_->bytes_per_line) * static_cast<size_t>(h_);
    base::Result<std::unique_ptr<ShmSegment>> seg = ShmSegment::Create(dpy, bytes);
    if (!seg) return base::Fail(std::move(seg.error()));
    shm_ = std::move(*seg);
    shmImage_->data = shm_->Info()->shmaddr;
    shmImage_->obdata = reinterpret_cast<char*>(shm_->Info());
    return {};
  }

  base::Result<std::span<uint8_t>> grabShm() {
    Display* dpy = conn_->Dpy();
    ScopedTrap trap(dpy);
    const Bool ok = XShmGetImage(dpy, root_, shmImage_.get(), 0, 0, AllPlanes);
    if (!ok || trap.Failed()) {
      std::string why = conn_->Dead()   ? "X connection lost"
                        : trap.Failed() ? trap.Text()
                                        : "failed";
      // A failure with an unchanged screen is not the race with a resize
      // that the next capture fixes; after two in a row, stop trying.
      if (++shmFailures_ >= 2 && !conn_->Dead()) {
        base::Logf("capture: XShmGetImage keeps failing ({}), copying with XGetImage", why);
        release();
        useShm_ = false;
        built_ = false;
      }
      return base::Fail(base::Errorf("capture: XShmGetImage: {}", why));
    }
    shmFailures_ = 0;
    return packed(*shmImage_);
  }

  base::Result<std::span<uint8_t>> grabImage() {
    Display* dpy = conn_->Dpy();
    ScopedTrap trap(dpy);
    ImagePtr img(XGetImage(dpy, root_, 0, 0, static_cast<unsigned>(w_), static_cast<unsigned>(h_),
                           AllPlanes, ZPixmap));
    if (!img || trap.Failed()) {
      std::string why = conn_->Dead()   ? "X connection lost"
                        : trap.Failed() ? trap.Text()
                                        : "failed";
      return base::Fail(base::Errorf("capture: XGetImage: {}", why));
    }
    if (!isBGRX(*img)) return base::Fail(formatError(*img));
    // The previous frame's memory goes only now: its frame is outdated.
    getImage_ = std::move(img);
    return packed(*getImage_);
  }

  // The image's pixels as packed rows of w * 4 bytes. X pads rows to 32
  // bits, which 32-bit pixels always meet, so the move is only a safeguard.
  std::span<uint8_t> packed(XImage& img) const {
    auto* data = reinterpret_cast<uint8_t*>(img.data);
    const size_t row = 4 * static_cast<size_t>(w_);
    const auto stride = static_cast<size_t>(img.bytes_per_line);
    if (stride != row) {
      for (int y = 1; y < h_; ++y)
        std::memmove(data + row * y, data + stride * y, row);
      img.bytes_per_line = static_cast<int>(row);
    }
    return {data, row * static_cast<size_t>(h_)};
  }

  // The pointer as it is now, its image in cursorPix_.
  struct Pointer {
    bool Visible = false;  // has a pixel to draw
    Point Pos;             // in the frame
    int HotX = 0, HotY = 0, W = 0, H = 0;
    unsigned long Serial = 0;  // changes with the image
    Rect Area;                 // what it covers, cut to the frame
  };

  void queryCursor(Pointer& p) {
    if (!hasXFixes_) return;
    CursorImagePtr img;
    {
      std::lock_guard lock(xfixesMu);
      img.reset(XFixesGetCursorImage(conn_->Dpy()));
    }
    if (!img || img->width == 0 || img->height == 0 || img->pixels == nullptr) return;
    // Xlib hands the 32-bit pixels out in longs.
    const size_t n = static_cast<size_t>(img->width) * img->height;
    cursorPix_.resize(n);
    bool any = false;
    for (size_t i = 0; i < n; ++i) {
      cursorPix_[i] = static_cast<uint32_t>(img->pixels[i]);
      any |= (cursorPix_[i] >> 24) != 0;
    }
    if (!any) return;  // a hidden pointer
    p.Visible = true;
    p.Pos = Point{.X = img->x - left_, .Y = img->y - top_};
    p.HotX = img->xhot;
    p.HotY = img->yhot;
    p.W = img->width;
    p.H = img->height;
    p.Serial = img->cursor_serial;
    p.Area =
        clipTo(Rect{.Left = p.Pos.X - p.HotX, .Top = p.Pos.Y - p.HotY, .W = p.W, .H = p.H}, w_, h_);
  }

  // Copies the full-width bands of rows the rects meet into the frame's
  // memory, which holds the previous frame.
  base::Result<std::span<uint8_t>> grabRows(std::span<const Rect> rects) {
    const size_t row = 4 * static_cast<size_t>(w_);
    // Rows between two bands cost less to copy than another round trip.
    constexpr int joinGap = 16;
    bands_.clear();
    for (const Rect& r : rects)
      bands_.push_back({r.Top, r.Top + r.H});
    std::sort(bands_.begin(), bands_.end());
    size_t n = 0;
    for (const auto& b : bands_) {
      if (n > 0 && b.first <= bands_[n - 1].second + joinGap)
        bands_[n - 1].second = std::max(bands_[n - 1].second, b.second);
      else
        bands_[n++] = b;
    }
    bands_.resize(n);

    Display* dpy = conn_->Dpy();
    if (useShm_) {
      auto* base = reinterpret_cast<uint8_t*>(shm_->Info()->shmaddr);
      for (const auto& [y0, y1] : bands_) {
        // The server writes full-width rows packed (4 * w bytes for 32-bit
        // pixels), so a band is one run of the segment from its first row.
        XImage band = *shmImage_;
        band.data = reinterpret_cast<char*>(base + row * static_cast<size_t>(y0));
        band.height = y1 - y0;
        ScopedTrap trap(dpy);
        const Bool ok = XShmGetImage(dpy, root_, &band, 0, y0, AllPlanes);
        if (!ok || trap.Failed()) {
          return base::Fail(base::Errorf("capture: XShmGetImage: {}", conn_->Dead()
                                                                          ? "X connection lost"
                                                                      : trap.Failed() ? trap.Text()
                                                                                      : "failed"));
        }
      }
      return std::span<uint8_t>(base, row * static_cast<size_t>(h_));
    }

    auto* data = reinterpret_cast<uint8_t*>(getImage_->data);
    for (const auto& [y0, y1] : bands_) {
      ScopedTrap trap(dpy);
      ImagePtr img(XGetImage(dpy, root_, 0, y0, static_cast<unsigned>(w_),
                             static_cast<unsigned>(y1 - y0), AllPlanes, ZPixmap));
      if (!img || trap.Failed()) {
        return base::Fail(base::Errorf("capture: XGetImage: {}", conn_->Dead() ? "X connection lost"
                                                                 : trap.Failed() ? trap.Text()
                                                                                 : "failed"));
      }
      if (!isBGRX(*img)) return base::Fail(formatError(*img));
      const auto stride = static_cast<size_t>(img->bytes_per_line);
      for (int y = y0; y < y1; ++y)
        std::memcpy(data + row * static_cast<size_t>(y),
                    reinterpret_cast<uint8_t*>(img->data) + stride * static_cast<size_t>(y - y0),
                    row);
    }
    return std::span<uint8_t>(data, row * static_cast<size_t>(h_));
  }

  // Frees the image memory and the segment; the connection and the stored
  // geometry stay.
  void release() {
    if (shmImage_) shmImage_->data = nullptr;  // the segment's memory, not the image's
    shmImage_.reset();
    shm_.reset();
    getImage_.reset();
    built_ = false;
    havePrev_ = false;
    drawn_ = {};
  }

  std::unique_ptr<Connection> conn_;
  // Stopped (its thread joined) first in Close.
  std::unique_ptr<Watcher> watcher_;
  Window root_ = 0;
  bool useShm_;
  bool hasXFixes_ = false;
  bool built_ = false;
  int shmFailures_ = 0;

  // Declared after conn_, so they go first.
  std::unique_ptr<ShmSegment> shm_;
  ImagePtr shmImage_;  // over shm_'s memory
  ImagePtr getImage_;  // the last XGetImage copy, the frame's memory on that path

  int left_ = 0, top_ = 0, w_ = 0, h_ = 0;
  Point cursorPos_;
  std::vector<uint32_t> cursorPix_;

  // The buffer holds a whole frame that later copies may update piecewise.
  bool havePrev_ = false;
  // Where the pointer is blended into the buffer, and its image's serial.
  Rect drawn_;
  unsigned long drawnSerial_ = 0;
  std::vector<Rect> damage_;                // the last frame's Damage
  std::vector<std::pair<int, int>> bands_;  // rows [first, second) to copy
};

}  // namespace

base::Result<std::unique_ptr<Capturer>> New(const Options& opts) {
  base::Result<std::unique_ptr<Connection>> conn = Connection::Open(opts.Display);
  if (!conn) return base::Fail(std::move(conn.error()));
  auto cap = std::make_unique<X11Capturer>(std::move(*conn), opts.UseShm);
  if (base::Status st = cap->Reinit(); !st) return base::Fail(std::move(st.error()));
  Rect b = cap->Bounds();
  base::Logf("capture: desktop {}x{}, copying with {}", b.W, b.H, cap->Method());
  return cap;
}

}  // namespace capture
