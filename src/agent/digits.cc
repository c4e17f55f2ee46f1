/*
 * Turns bytes from the kernel's random source into evenly spread decimal digits and a Base64URL
 * key, and puts separators into text. RandomDigits passes systemRandom to RandomDigitsFrom, which
 * takes any byte source so that tests can script one. Without random bytes the key comes back
 * empty, while digits end the process.
 */
#include <cerrno>
#include <cstdlib>
#include <vector>

#include <sys/random.h>

#include "agent/agent.h"
#include "base/log.h"
#include "base/strings.h"

namespace agent {
namespace {

base::Status systemRandom(uint8_t* buf, size_t len) {
  while (len > 0) {
    // May give fewer bytes than asked for, so the loop goes on with the rest; an interrupted call
    // is simply repeated.
    ssize_t n = ::getrandom(buf, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Wrap(base::Error::FromErrno(errno), "getrandom"));
    }
    buf += n;
    len -= static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

std::string NewRegistrationKey() {
  uint8_t buf[32];
  if (auto st = systemRandom(buf, sizeof buf); !st) {
    base::Logf("agent: no random source for the registration key: {}", st.error());
    return "";
  }
  return base::Base64URL(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf));
}

namespace internal {

std::string RandomDigitsFrom(int n, const std::function<base::Status(uint8_t*, size_t)>& fill) {
  std::string out;
  if (n <= 0) return out;
  out.reserve(static_cast<size_t>(n));
  std::vector<uint8_t> pool;
  size_t next = 0;
  while (out.size() < static_cast<size_t>(n)) {
    if (next == pool.size()) {
      // The 8 spare bytes make up for skipped ones, 6 values in 256; if they run out, the pool is
      // filled again.
      pool.assign(static_cast<size_t>(n) + 8, 0);
      next = 0;
      if (auto st = fill(pool.data(), pool.size()); !st) {
        base::Logf("agent: random source unavailable: {}", st.error());
        // Ends at once, so no digits are ever made from the zeroed pool.
        std::_Exit(1);
      }
    }
    uint8_t b = pool[next++];
    // 250 is the largest multiple of 10 a byte can hold; bytes above it would
    // favour the low digits, so they are drawn again.
    if (b >= 250) continue;
    out.push_back(static_cast<char>('0' + b % 10));
  }
  return out;
}

}  // namespace internal

std::string RandomDigits(int n) {
  return internal::RandomDigitsFrom(n, systemRandom);
}

std::string GroupDigits(std::string_view s, int n, std::string_view sep) {
  if (n <= 0) return std::string(s);
  std::string out;
  out.reserve(s.size() + s.size() / static_cast<size_t>(n) * sep.size());
  size_t i = 0;
  while (i < s.size()) {
    // A boundary inside a multi-byte character is passed over: with n = 2, a two-byte character at
    // offsets 1 and 2 moves the first separator to offset 4.
    if (i > 0 && i % static_cast<size_t>(n) == 0) out.append(sep);
    // Whole characters: a byte that starts no valid sequence counts as one.
    size_t len = std::max<size_t>(base::Utf8SequenceLength(s.substr(i)), 1);
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace agent
