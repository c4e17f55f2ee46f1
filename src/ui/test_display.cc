/*
 * Gives tests a private X server, child processes to talk to it, and ways to drive the GTK loop
 * and read back pixels. StartDisplay launches the server through spawn and points the environment
 * at it, so it has to run before GTK is initialised: EnsureInit keeps its first outcome for the
 * life of the process. RunCommand shares spawn and findProgram, but turns the loop itself while
 * its child runs. The pump functions run the default GLib context on the calling thread.
 * ReadPixels and PaintOffscreen produce the same Color layout, so their results can be compared
 * directly.
 */
#include "ui/test_display.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ui/ui_gtk.h"

namespace ui::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Searches before the fork, because the child may neither allocate nor search. Directories are
// tried left to right, and empty PATH entries are skipped rather than read as the current
// directory.
std::optional<std::string> findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // The npos case needs its own branch: npos + 1 wraps to 0, which would hand back the same text
    // and loop forever.
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (dir.empty()) continue;
    std::string full = dir + "/" + name;
    if (access(full.c_str(), X_OK) == 0) return full;
  }
  return std::nullopt;
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Forks and execs; in the child, stdin/stdout come from the given fds (-1:
// /dev/null), stderr stays, and the child is killed when this process dies.
pid_t spawn(const std::string& program, const std::vector<std::string>& argv, int inFd, int outFd,
            int keepFd, bool quietErr) {
  // Built before the fork since push_back allocates. The pointers borrow argv's strings, which
  // outlive the call.
  std::vector<char*> args;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) return pid;
  // Child: async-signal-safe calls only.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The parent may have died before prctl took effect, and then no signal would ever come; a
  // changed parent pid reveals that.
  if (getppid() != parent) _exit(127);
  int devnull = open("/dev/null", O_RDWR);
  // dup2 clears close-on-exec on the copy, so pipe ends opened with O_CLOEXEC survive the exec as
  // 0 and 1.
  dup2(inFd >= 0 ? inFd : devnull, 0);
  dup2(outFd >= 0 ? outFd : devnull, 1);
  if (quietErr) dup2(devnull, 2);
  for (int fd = 3; fd < 1024; fd++) {
    if (fd != keepFd) close(fd);
  }
  // Returns only on failure. The 127 then reaches RunCommand's caller as the exit code; _exit
  // skips the exit handlers and stdio buffers copied from the parent.
  execv(program.c_str(), args.data());
  _exit(127);
}

std::mutex displayMu;  // guards displayName
// Empty until the first attempt. A failure is stored as well, so later calls return it without
// trying again.
std::optional<base::Result<std::string>> displayName;

base::Result<std::string> launchXvfb(std::string_view screen) {
  auto xvfb = findProgram("Xvfb");
  if (!xvfb) return base::Fail("Xvfb not found in PATH");
  // Spread parallel test processes over display numbers; collisions are
  // still handled by trying the next one.
  const int first = 100 + static_cast<int>(getpid() % 500);
  // With pid 1234, first is 100 + 234 = 334 and the numbers tried are 334 to 397.
  for (int i = 0; i < 64; i++) {
    const int n = first + i;
    if (exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
        exists("/tmp/.X" + std::to_string(n) + "-lock")) {
      continue;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::Error::FromErrno(errno));
    // -displayfd: the server writes its number there once it accepts clients.
    std::vector<std::string> argv = {"Xvfb",
                                     ":" + std::to_string(n),
                                     "-screen",
                                     "0",
                                     std::string(screen),
                                     "-nolisten",
                                     "tcp",
                                     "-noreset",
                                     "-displayfd",
                                     std::to_string(fds[1])};
    int writeFd = fcntl(fds[1], F_DUPFD, 0);  // without close-on-exec, for the child
    argv.back() = std::to_string(writeFd);
    pid_t pid = spawn(*xvfb, argv, -1, -1, writeFd, true);
    // Both write ends must be closed here, otherwise a server that exits early would not show up
    // as end of file and the loop below would wait out its 15 seconds.
    close(writeFd);
    close(fds[1]);
    std::string got;
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < deadline && got.find('\n') == std::string::npos) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[32];
      ssize_t r = read(fds[0], buf, sizeof buf);
      if (r <= 0) break;  // the server gave up (display taken meanwhile)
      got.append(buf, static_cast<size_t>(r));
    }
    close(fds[0]);
    // The newline marks a complete number. Its value isn't needed, as the server was told to use
    // n.
    if (got.find('\n') != std::string::npos) return ":" + std::to_string(n);
    // Covers a server that hangs as well as one that already quit; the wait reaps it before the
    // next number is tried.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return base::Fail("no free X display number");
}

}  // namespace

base::Result<std::string> StartDisplay(std::string_view screen) {
  // Held during the launch, so a concurrent caller waits and gets the same server.
  std::lock_guard lock(displayMu);
  if (!displayName) {
    displayName = launchXvfb(screen);
    if (*displayName) {
      setenv("DISPLAY", (*displayName)->c_str(), 1);
      unsetenv("WAYLAND_DISPLAY");
      setenv("GDK_BACKEND", "x11", 1);
      setenv("NO_AT_BRIDGE", "1", 1);
      setenv("GTK_A11Y", "none", 1);
      setenv("GSETTINGS_BACKEND", "memory", 1);
      setenv("GTK_IM_MODULE", "gtk-im-context-simple", 1);
      // No desktop session here: GIO's local backends answer at once.
      setenv("GIO_USE_VFS", "local", 1);
      setenv("GIO_USE_VOLUME_MONITOR", "unix", 1);
      // An inherited desktop scale would change the pixel sizes that tests see.
      unsetenv("GDK_SCALE");
      unsetenv("GDK_DPI_SCALE");
    }
  }
  return *displayName;
}

// ExitCode stays -1 if the program isn't found, a pipe can't be made, time runs out or a signal
// ends the command. Output read before a timeout is still returned. An empty argv throws from
// at(0).
CommandResult RunCommand(const std::vector<std::string>& argv, std::string_view input,
                         std::chrono::milliseconds timeout, bool serveLoop) {
  CommandResult res;
  auto program = findProgram(argv.at(0));
  if (!program) return res;
  int out[2], in[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return res;
  pid_t pid = spawn(*program, argv, in[0], out[1], -1, false);
  close(out[1]);
  close(in[0]);
  // The input is small; write it all, then close so the command sees its end.
  size_t off = 0;
  while (off < input.size()) {
    ssize_t w = write(in[1], input.data() + off, input.size() - off);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  close(in[1]);
  // Lets drain return when the pipe is empty instead of blocking the loop and the deadline check.
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  const auto deadline = Clock::now() + timeout;
  bool exited = false;
  int status = 0;
  auto drain = [&] {
    char buf[4096];
    ssize_t r;
    while ((r = read(out[0], buf, sizeof buf)) > 0)
      res.Out.append(buf, static_cast<size_t>(r));
  };
  while (Clock::now() < deadline) {
    while (serveLoop && g_main_context_pending(nullptr))
      g_main_context_iteration(nullptr, FALSE);
    drain();
    // The command's own exit is the end, also when it leaves a child serving
    // in the background with the pipe still open (xclip -i).
    if (waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      // Picks up what the command wrote between the previous drain and its exit.
      drain();
      break;
    }
    // Sleeps at most 5 ms, so GTK events and the command's exit are noticed soon even without
    // output.
    pollfd p{out[0], POLLIN, 0};
    poll(&p, 1, 5);
  }
  close(out[0]);
  if (!exited) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return res;
  }
  res.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return res;
}

// cond is tested before each iteration and once more at the end, so it runs at least twice and
// should tolerate repeated calls. If it already holds, the loop isn't turned at all.
bool PumpUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // A short heartbeat so the blocking iteration comes back to check the
  // condition and the time even when nothing else happens.
  guint beat = g_timeout_add(
      5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!cond() && Clock::now() < deadline)
    g_main_context_iteration(nullptr, TRUE);
  // The heartbeat would otherwise keep firing after the return.
  g_source_remove(beat);
  return cond();
}

void PumpFor(std::chrono::milliseconds d) {
  PumpUntil([] { return false; }, d);
}

void PumpPending() {
  // The round trip brings in events caused by earlier requests, so the loop below finds them
  // pending.
  SyncDisplay();
  while (g_main_context_pending(nullptr))
    g_main_context_iteration(nullptr, FALSE);
}

void SyncDisplay() {
  if (GdkDisplay* d = gdk_display_get_default()) gdk_display_sync(d);
}

Pixels ReadPixels(const Window& w) {
  Pixels px;
  auto& n = internal::NativeWindow::Of(w);
  if (!n.area) return px;
  GdkWindow* gw = gtk_widget_get_window(n.area);
  if (!gw) return px;
  // Drawing requests still under way must reach the server before its pixels are copied.
  SyncDisplay();
  const int width = gdk_window_get_width(gw), height = gdk_window_get_height(gw);
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(gw, 0, 0, width, height);
  if (!pb) return px;
  // Rows may be padded, so they are stepped by stride, not by width times channels. Any fourth
  // channel is ignored.
  const int channels = gdk_pixbuf_get_n_channels(pb), stride = gdk_pixbuf_get_rowstride(pb);
  const guchar* data = gdk_pixbuf_read_pixels(pb);
  px.W = gdk_pixbuf_get_width(pb);
  px.H = gdk_pixbuf_get_height(pb);
  px.Data.resize(static_cast<size_t>(px.W) * px.H);
  for (int y = 0; y < px.H; y++) {
    for (int x = 0; x < px.W; x++) {
      const guchar* p = data + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * channels;
      // Red goes in the low byte: bytes 12 34 56 (hex) become 0x563412.
      px.Data[static_cast<size_t>(y) * px.W + x] =
          Color(p[0]) | Color(p[1]) << 8 | Color(p[2]) << 16;
    }
  }
  g_object_unref(pb);
  return px;
}

bool IsViewable(const Window& w) {
  auto& n = internal::NativeWindow::Of(w);
  if (!n.area) return false;
  GdkWindow* gw = gtk_widget_get_window(n.area);
  return gw && gdk_window_is_viewable(gw);
}

Pixels PaintOffscreen(int w, int h, int dpi, const std::function<void(Canvas&)>& f) {
  Pixels px;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  cairo_t* cr = cairo_create(s);
  {
    // The inner scope ends the canvas state, with any layout bound to cr, before cr is destroyed.
    internal::CanvasState st(cr, dpi);
    Canvas c(st);
    f(c);
  }
  cairo_destroy(cr);
  // Pending drawing must be finished before the surface's memory is read directly.
  cairo_surface_flush(s);
  px.W = w;
  px.H = h;
  px.Data.resize(static_cast<size_t>(w) * h);
  const unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < h; y++) {
    // The stride counts bytes, so the row offset is applied before the cast to 32-bit pixels.
    const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
    for (int x = 0; x < w; x++) {
      const uint32_t v = row[x];  // 0x00RRGGBB
      // Swaps red and blue to match ReadPixels: 0x00123456 becomes 0x563412.
      px.Data[static_cast<size_t>(y) * w + x] =
          ((v >> 16) & 0xFF) | (v & 0xFF00) | ((v & 0xFF) << 16);
    }
  }
  cairo_surface_destroy(s);
  return px;
}

}  // namespace ui::testing
