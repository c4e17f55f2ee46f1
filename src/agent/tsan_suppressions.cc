// Linked into the agent's session tests under ThreadSanitizer. libwebrtc and
// libX11 are not built with it, so it cannot see the ordering their own
// threads and locks give: libwebrtc hands each received message's buffer from
// its network thread to its signalling thread through reference counts and
// queues of its own, two factories in one process (a test's technician has
// its own) set up libsrtp's shared state under libsrtp's own lock, Xlib releases the display
// lock on its own path when the X server is gone, and cairo (a test's own X client draws
// with it, on one thread) takes its device and cache locks in one order when a surface is
// made and in another when it is destroyed. Only those places are excused; races in our code,
// and any other report inside the libraries, still fail the test.
extern "C" const char* __tsan_default_suppressions();
extern "C" __attribute__((weak)) const char* __tsan_default_suppressions() {
  return "race:rtc::CopyOnWriteBuffer\n"
         "race:rtc::internal::WeakReferenceOwner::GetRef\n"
         "race:cricket::SrtpSession::SetKey\n"
         "mutex:XGetGeometry\n"
         "mutex:XPending\n"
         "deadlock:libcairo.so\n";
}
