// The service's handling of its connections' messages: four connections of
// the hub, each fed the signals a client might send, in any order, with
// time moving on. Every delivery must decode; relayed messages reach only the
// other role; nothing reaches a connection that has left.
//
// Input: lines. A line's first byte picks the connection (low two bits), how
// far the clock moves (next three bits, in 10 s steps) and whether the
// connection leaves and a new one takes its place (top bit); the rest of the
// line is its message, as the WebSocket layer would hand it in.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/testing/fuzz_check.h"
#include "protocol/signal.h"
#include "server/hub.h"

namespace ss = signal_server;

namespace {

struct Conn : ss::Endpoint {
  void Deliver(std::string message) override {
    FUZZ_CHECK(protocol::DecodeSignal(message).has_value());
  }
};

struct Slot {
  std::shared_ptr<Conn> conn;
  std::string address;
};

bool Relayed(std::string_view type) {
  return type == protocol::SigAwaiting || type == protocol::SigDeclined ||
         type == protocol::SigOffer || type == protocol::SigAnswer || type == protocol::SigICE;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ss::Hub hub(ss::HubOptions{.Ice = {.StunURLs = {"stun:stun.example.net:3478"},
                                     .TurnURLs = {"turn:turn.example.net:3478"},
                                     .TurnSecret = "fuzz"}});
  std::array<Slot, 4> slots;
  for (size_t i = 0; i < slots.size(); ++i) {
    slots[i].conn = std::make_shared<Conn>();
    slots[i].address = hub.Attach(slots[i].conn, i < 2 ? "10.0.0.1" : "10.0.0.2");
  }
  auto now = ss::Hub::Clock::time_point{} + std::chrono::hours(1);
  auto wall = std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 50);

  std::string_view text(reinterpret_cast<const char*>(data), size);
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty()) continue;
    const auto op = static_cast<uint8_t>(line[0]);
    line.remove_prefix(1);
    Slot& s = slots[op & 3];
    const auto step = std::chrono::seconds(10 * ((op >> 2) & 7));
    now += step;
    wall += step;
    if (op & 0x80) {
      hub.Detach(s.address, wall);
      s.conn = std::make_shared<Conn>();
      s.address = hub.Attach(s.conn, "10.0.0.3");
      continue;
    }
    auto sig = protocol::DecodeSignal(line);
    if (!sig) continue;  // the listener closes such a connection
    const ss::Role from = hub.RoleOf(s.address);
    ss::Outcome out = hub.Handle(s.address, *sig, now, wall);
    for (const ss::Delivery& d : out.Deliveries) {
      auto msg = protocol::DecodeSignal(d.Message);
      FUZZ_CHECK(msg.has_value());
      FUZZ_CHECK(d.To != nullptr);
      if (d.To.get() == s.conn.get()) continue;
      // Another connection hears only what it may: relayed types from the
      // other role, or "peer" news about a connection of its number.
      const ss::Role to = [&] {
        for (const Slot& o : slots)
          if (o.conn == d.To) return hub.RoleOf(o.address);
        return ss::Role::RoleNone;
      }();
      FUZZ_CHECK(to != ss::Role::RoleNone);
      if (Relayed(msg->Type)) FUZZ_CHECK(from != ss::Role::RoleNone && from != to);
    }
    if (out.CloseSender) {
      hub.Detach(s.address, wall);
      s.conn = std::make_shared<Conn>();
      s.address = hub.Attach(s.conn, "10.0.0.4");
    }
  }
  hub.DetachAll();
  return 0;
}
