// Linked into every program under AddressSanitizer. OpenSSL keeps per-thread
// state (error queues, DRBG) for the threads of the process-wide WebRTC
// factory, which live until exit; LeakSanitizer counts it as leaked. Only
// allocations made inside libcrypto are excused; leaks of our own code still
// fail the test. Weak, so a test may define its own list instead.
extern "C" const char* __lsan_default_suppressions();
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() {
  return "leak:libcrypto.so\n";
}
