#include "server/hub.h"

#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace signal_server {
namespace {

using protocol::Signal;

std::array<unsigned char, 32> randomKey() {
  std::array<unsigned char, 32> key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) std::abort();
  return key;
}

bool validNumber(std::string_view id) {
  return !id.empty() && id.size() <= MaxNumberLen;
}

std::string encodeError(std::string_view text) {
  return protocol::EncodeSignal(
      Signal{.Type = std::string(protocol::SigError), .Msg = std::string(text)});
}

bool isRelayed(std::string_view type) {
  return type == protocol::SigAwaiting || type == protocol::SigDeclined ||
         type == protocol::SigOffer || type == protocol::SigAnswer || type == protocol::SigICE;
}

}  // namespace

Hub::Hub(HubOptions options) : options_(std::move(options)), passKey_(randomKey()) {}

Hub::Digest Hub::digestOf(std::string_view pass) const {
  Digest out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), passKey_.data(), static_cast<int>(passKey_.size()),
       reinterpret_cast<const unsigned char*>(pass.data()), pass.size(), out.data(), &len);
  return out;
}

std::string Hub::Attach(std::shared_ptr<Endpoint> endpoint, std::string sourceKey) {
  std::string address = RandomHex(16);
  std::lock_guard lock(mu_);
  // 128 random bits do not collide in practice; the loop only guards the map.
  while (peers_.contains(address))
    address = RandomHex(16);
  peers_.emplace(address, Peer{.endpoint = std::move(endpoint), .sourceKey = std::move(sourceKey)});
  return address;
}

void Hub::Detach(const std::string& address) {
  std::shared_ptr<Endpoint> last;  // released after the lock
  std::lock_guard lock(mu_);
  auto it = peers_.find(address);
  if (it == peers_.end()) return;
  if (it->second.role == Role::RoleAgent) {
    auto b = numbers_.find(it->second.number);
    if (b != numbers_.end() && b->second.address == address) numbers_.erase(b);
  }
  last = std::move(it->second.endpoint);
  peers_.erase(it);
}

void Hub::DetachAll() {
  std::unordered_map<std::string, Peer> gone;  // destroyed after the lock
  std::lock_guard lock(mu_);
  gone.swap(peers_);
  numbers_.clear();
}

bool Hub::throttled(const std::string& sourceKey, Clock::time_point now) {
  if (options_.MaxFailedConnects <= 0) return false;
  auto it = failures_.find(sourceKey);
  if (it == failures_.end()) return false;
  if (now - it->second.windowStart >= options_.FailureWindow) {
    failures_.erase(it);
    return false;
  }
  return it->second.count >= options_.MaxFailedConnects;
}

void Hub::noteFailure(const std::string& sourceKey, Clock::time_point now) {
  ++failedConnects_;
  if (options_.MaxFailedConnects <= 0) return;
  if (failures_.size() >= 4096) {
    std::erase_if(failures_, [&](const auto& e) {
      return now - e.second.windowStart >= options_.FailureWindow;
    });
  }
  Failures& f = failures_[sourceKey];
  if (f.count == 0 || now - f.windowStart >= options_.FailureWindow) f = {.windowStart = now};
  ++f.count;
}

Outcome Hub::Handle(const std::string& address, const Signal& sig, Clock::time_point now,
                    std::chrono::system_clock::time_point wallNow) {
  Outcome out;
  const bool isRegister = sig.Type == protocol::SigRegister;
  const bool isConnect = sig.Type == protocol::SigConnect;
  const bool relayed = isRelayed(sig.Type);
  if (!isRegister && !isConnect && !relayed) return out;  // unknown types are ignored

  // Worked out before taking the lock: it signs TURN credentials.
  std::string ice;
  Digest pass{};
  if (isRegister || isConnect) {
    ice = IssueIce(options_.Ice, wallNow, RandomHex(8));
    if (!sig.Pass.empty()) pass = digestOf(sig.Pass);
  }

  std::lock_guard lock(mu_);
  auto self = peers_.find(address);
  if (self == peers_.end()) return out;
  Peer& me = self->second;

  auto fail = [&](std::string_view text) {
    out.Deliveries.push_back({me.endpoint, encodeError(text)});
    out.CloseSender = true;
    return out;
  };
  auto ok = [&] {
    out.Deliveries.push_back({me.endpoint, protocol::EncodeSignal(Signal{
                                               .Type = std::string(protocol::SigOK), .ICE = ice})});
  };

  if (isRegister) {
    if (me.role == Role::RoleViewer) return fail(ErrTextRoleTaken);
    if (!validNumber(sig.ID)) return fail(ErrTextBadNumber);
    auto bound = numbers_.find(sig.ID);
    if (bound != numbers_.end() && bound->second.address != address && bound->second.hasPass) {
      // A number held with a password is only taken over by someone who
      // knows it (the same agent reconnecting); otherwise anybody could
      // capture the connection requests meant for that computer.
      if (sig.Pass.empty() ||
          CRYPTO_memcmp(pass.data(), bound->second.pass.data(), pass.size()) != 0) {
        return fail(ErrTextNumberTaken);
      }
    }
    if (me.role == Role::RoleAgent && me.number != sig.ID) {
      auto old = numbers_.find(me.number);
      if (old != numbers_.end() && old->second.address == address) numbers_.erase(old);
    }
    numbers_[sig.ID] = Binding{.address = address, .hasPass = !sig.Pass.empty(), .pass = pass};
    me.role = Role::RoleAgent;
    me.number = sig.ID;
    out.Bound = true;
    ok();
    return out;
  }

  if (isConnect) {
    if (me.role != Role::RoleNone) return fail(ErrTextRoleTaken);
    if (throttled(me.sourceKey, now)) return fail(ErrTextTooManyFailures);
    auto bound = validNumber(sig.ID) ? numbers_.find(sig.ID) : numbers_.end();
    if (bound == numbers_.end()) {
      noteFailure(me.sourceKey, now);
      return fail(ErrTextNoNumber);
    }
    if (bound->second.hasPass &&
        (sig.Pass.empty() ||
         CRYPTO_memcmp(pass.data(), bound->second.pass.data(), pass.size()) != 0)) {
      noteFailure(me.sourceKey, now);
      return fail(ErrTextWrongPass);
    }
    auto agent = peers_.find(bound->second.address);
    if (agent == peers_.end()) return fail(ErrTextNoNumber);  // not reached: Detach unbinds
    me.role = Role::RoleViewer;
    me.number = sig.ID;
    out.Bound = true;
    ok();
    out.Deliveries.push_back(
        {agent->second.endpoint,
         protocol::EncodeSignal(
             Signal{.Type = std::string(protocol::SigPeer), .Name = sig.Name, .From = address})});
    return out;
  }

  // Relayed types.
  if (me.role == Role::RoleNone) return fail(ErrTextNotFirst);
  auto target = peers_.find(sig.To);
  if (target == peers_.end()) return out;  // gone: dropped
  const Peer& to = target->second;
  if (to.role == Role::RoleNone || to.role == me.role || to.number != me.number) return out;
  Signal fwd{.Type = sig.Type, .From = address, .To = sig.To};
  if (sig.Type == protocol::SigOffer || sig.Type == protocol::SigAnswer) fwd.SDP = sig.SDP;
  if (sig.Type == protocol::SigICE) fwd.Candidate = sig.Candidate;
  out.Deliveries.push_back({to.endpoint, protocol::EncodeSignal(fwd)});
  return out;
}

Hub::Stats Hub::GetStats() {
  std::lock_guard lock(mu_);
  return {
      .Connections = peers_.size(), .Numbers = numbers_.size(), .FailedConnects = failedConnects_};
}

Role Hub::RoleOf(const std::string& address) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(address);
  return it == peers_.end() ? Role::RoleNone : it->second.role;
}

}  // namespace signal_server
