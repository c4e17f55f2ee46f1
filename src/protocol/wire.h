// Big-endian integer helpers for the binary messages. Writers keep the low
// bits of wider values.
#pragma once

#include <cstdint>

namespace protocol::wire {

inline void PutU16(uint8_t* p, int64_t v) {
  auto u = static_cast<uint64_t>(v);
  p[0] = static_cast<uint8_t>(u >> 8);
  p[1] = static_cast<uint8_t>(u);
}

inline void PutU32(uint8_t* p, uint64_t u) {
  p[0] = static_cast<uint8_t>(u >> 24);
  p[1] = static_cast<uint8_t>(u >> 16);
  p[2] = static_cast<uint8_t>(u >> 8);
  p[3] = static_cast<uint8_t>(u);
}

inline uint16_t GetU16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

inline uint32_t GetU32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

}  // namespace protocol::wire
