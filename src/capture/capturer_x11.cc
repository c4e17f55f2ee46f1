// The capturer on X11: the root window through MIT-SHM, XGetImage when
// shared memory is not available, the pointer from XFixes.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <sys/ipc.h>
#include <sys/shm.h>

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

  bool WatchChanges(std::function<void()>) override { return false; }

  base::Result<Frame> Capture(Scope) override {
    if (!conn_) return base::Fail("capture: capturer is closed");
    Rect g;
    if (base::Status st = geometry(g); !st) return base::Fail(std::move(st.error()));
    if (!built_ || g.Left != left_ || g.Top != top_ || g.W != w_ || g.H != h_) {
      if (base::Status st = reinit(g); !st) return base::Fail(std::move(st.error()));
    }

    std::span<uint8_t> pix;
    if (useShm_) {
      base::Result<std::span<uint8_t>> got = grabShm();
      if (!got) return base::Fail(std::move(got.error()));
      pix = *got;
    } else {
      base::Result<std::span<uint8_t>> got = grabImage();
      if (!got) return base::Fail(std::move(got.error()));
      pix = *got;
    }

    cursorPos_ = {};
    if (ShowCursor) drawCursor(pix);
    return Frame{.Pix = pix, .W = w_, .H = h_, .Cursor = cursorPos_};
  }

  void Close() override {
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

  void drawCursor(std::span<uint8_t> pix) {
    if (!hasXFixes_) return;
    CursorImagePtr img(XFixesGetCursorImage(conn_->Dpy()));
    if (!img || img->width == 0 || img->height == 0 || img->pixels == nullptr) return;
    // Xlib hands the 32-bit pixels out in longs.
    const size_t n = static_cast<size_t>(img->width) * img->height;
    cursorPix_.resize(n);
    for (size_t i = 0; i < n; ++i)
      cursorPix_[i] = static_cast<uint32_t>(img->pixels[i]);
    const Point pos{.X = img->x - left_, .Y = img->y - top_};
    const CursorImage c{.X = pos.X,
                        .Y = pos.Y,
                        .HotX = img->xhot,
                        .HotY = img->yhot,
                        .W = img->width,
                        .H = img->height,
                        .ARGB = cursorPix_};
    if (BlendCursor(pix, w_, h_, c)) cursorPos_ = pos;
  }

  // Frees the image memory and the segment; the connection and the stored
  // geometry stay.
  void release() {
    if (shmImage_) shmImage_->data = nullptr;  // the segment's memory, not the image's
    shmImage_.reset();
    shm_.reset();
    getImage_.reset();
    built_ = false;
  }

  std::unique_ptr<Connection> conn_;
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
