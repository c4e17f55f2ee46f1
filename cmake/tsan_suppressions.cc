// Linked into every program of a ThreadSanitizer build: the tests and the
// programs they start. libwebrtc, OpenSSL, X11, GTK, GLib, fontconfig and
// cairo are not built with it, so it cannot see the ordering their own
// threads, atomics and locks give. Weak, so a test may define its own list.
//
// Those libraries' accesses reach the sanitizer only through its
// interceptors, so a report's innermost frame there is always memcpy, free
// or a lock and race_top cannot name the library. libwebrtc is linked in
// statically, so its entries name leaf functions of its own that never call
// our code: a race of ours, also in a callback a libwebrtc thread runs,
// still fails.
extern "C" const char* __tsan_default_suppressions();
extern "C" __attribute__((weak)) const char* __tsan_default_suppressions() {
  return
      // A received message's buffer is shared by reference count between
      // libwebrtc's network thread and the signalling thread that delivers
      // it; the count's atomics are invisible, so the network thread's
      // reuse of the buffer looks unordered with the delivery.
      "race:rtc::CopyOnWriteBuffer::\n"
      // A weak pointer's shared flag, made on one thread and checked on
      // another after libwebrtc's own (atomic) hand-over.
      "race:rtc::internal::WeakReferenceOwner::GetRef\n"
      // Two factories in one process (a test's technician has its own) set
      // up libsrtp's shared state under libsrtp's own lock.
      "race:cricket::SrtpSession::SetKey\n"
      // GTK and GLib hand data between their own threads (GIO's workers
      // behind the file pickers, pango's fontconfig start-up thread) with
      // GLib's futex-based locks and slice magazines. called_from_lib
      // ignores only what these libraries do through the sanitizer's
      // interceptors; our callbacks they run are still checked. The whole
      // stack is listed because GLib's lock functions tail-call pthread's,
      // so a lock counts as taken by whichever of them called it.
      "called_from_lib:libglib-2.0.so\n"
      "called_from_lib:libgobject-2.0.so\n"
      "called_from_lib:libgio-2.0.so\n"
      "called_from_lib:libgdk-3.so\n"
      "called_from_lib:libgtk-3.so\n"
      "called_from_lib:libgdk_pixbuf-2.0.so\n"
      "called_from_lib:libpango-1.0.so\n"
      "called_from_lib:libpangocairo-1.0.so\n"
      "called_from_lib:libpangoft2-1.0.so\n"
      "called_from_lib:libfontconfig.so\n"
      "called_from_lib:libcairo.so\n"
      "called_from_lib:libcairo-gobject.so\n"
      // Xlib's display lock is released through a tail call, so the
      // release counts as made by Xlib's caller; from GDK (excused above) it
      // is not seen, and the lock looks held for ever, any lock taken later
      // in an inverted order, or destroyed while held (a display closed
      // after cairo drew on it). Xlib also releases it on its own path when
      // the X server is gone. GLX (loaded by GDK) and Xlib take their display
      // locks in either order.
      "deadlock:libX11.so\n"
      "deadlock:libGLX.so\n"
      "mutex:libX11.so\n"
      // cairo takes its device and cache locks in one order when a surface
      // is made and in another when it is destroyed.
      "deadlock:libcairo.so\n";
}
