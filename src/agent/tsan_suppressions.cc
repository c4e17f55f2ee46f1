// Linked into the agent's session tests under ThreadSanitizer. libwebrtc and
// libX11 are not built with it, so it cannot see the ordering their own
// threads and locks give: libwebrtc hands each received message's buffer from
// its network thread to its signalling thread through reference counts and
// queues of its own, two factories in one process (a test's technician has
// its own) set up libsrtp's shared state under libsrtp's own lock, and Xlib releases the display
// lock on its own path when the X server is gone. Only those places are excused; races in our code,
// and any other report inside the libraries, still fail the test.
extern "C" const char* __tsan_default_suppressions();
extern "C" __attribute__((weak)) const char* __tsan_default_suppressions() {
  return "race:rtc::CopyOnWriteBuffer\n"
         "race:rtc::internal::WeakReferenceOwner::GetRef\n"
         "race:cricket::SrtpSession::SetKey\n"
         "mutex:XGetGeometry\n"
         "mutex:XPending\n";
}
