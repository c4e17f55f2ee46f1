/*
 * Keeps the tables of a signalling exchange and decides, one signal at a time, who may hold a
 * number, who may dial it and what gets passed on. Attach or AttachAt must come first: Handle
 * returns an empty Outcome for an address not in peers_. Handle does its digests and ICE settings
 * without the lock, then checks and changes all state under mu_, and the caller sends the returned
 * deliveries once the lock is gone. A peer's role and number, set by its first accepted register
 * or connect, steer every later relay. The private helpers take no lock and count on Handle
 * holding it.
 */
#include "server/hub.h"

#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "base/log.h"

namespace signal_server {
namespace {

using protocol::Signal;

std::array<unsigned char, 32> randomKey() {
  std::array<unsigned char, 32> key{};
  // Stopping the process is the only way out here: without random bytes the password digests would
  // be keyed with something predictable.
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) std::abort();
  return key;
}

// Counts bytes and looks at nothing else, so 1 to 64 bytes of any content pass.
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

bool agentToViewer(std::string_view type) {
  return type == protocol::SigAwaiting || type == protocol::SigDeclined ||
         type == protocol::SigOffer || type == protocol::SigICE;
}

bool viewerToAgent(std::string_view type) {
  return type == protocol::SigAnswer || type == protocol::SigICE;
}

// 43 characters of 6 bits carry 258 bits, two more than the 256 of a 32-byte key; those two spare
// bits are not looked at.
bool validKey(std::string_view key) {
  return key.size() == KeyLen &&
         key.find_first_not_of(
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
             std::string_view::npos;
}

// Takes the same time wherever the first difference lies, so response times do not show how much
// of a digest matched.
bool sameDigest(const std::array<unsigned char, 32>& a, const std::array<unsigned char, 32>& b) {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// bindings_ reads options_, which works because the class declares options_ first and members are
// initialised in that order.
Hub::Hub(HubOptions options)
    : options_(std::move(options)),
      passKey_(randomKey()),
      bindings_(options_.Bindings ? options_.Bindings : std::make_shared<MemoryBindingStore>()) {}

// passKey_ differs in each process, so these digests compare only within this hub. That is why a
// holder on another node arrives as a ready PassMatches flag and not as a digest.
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
  // The peer starts with RoleNone, from which only register or connect leads on.
  peers_.emplace(address, Peer{.endpoint = std::move(endpoint), .sourceKey = std::move(sourceKey)});
  return address;
}

void Hub::Detach(const std::string& address, WallClock::time_point wallNow) {
  std::shared_ptr<Endpoint> last;  // released after the lock
  std::lock_guard lock(mu_);
  auto it = peers_.find(address);
  if (it == peers_.end()) return;
  if (it->second.role == Role::RoleAgent) {
    auto b = numbers_.find(it->second.number);
    // The number may have passed to another connection while this peer still names it. Without the
    // address check, an old agent leaving would unregister the new holder.
    if (b != numbers_.end() && b->second.address == address) {
      // Registered all along: the binding's lifetime runs from now.
      if (b->second.hasKey) {
        if (auto st = bindings_->Put(b->first, {.Digest = b->second.key, .LastUsed = wallNow}); !st)
          base::Logf("signal: saving number bindings: {}", st.error());
      }
      numbers_.erase(b);
    }
  }
  // Moved out first, since erasing the peer with its endpoint inside could run the endpoint's
  // destructor while mu_ is held.
  last = std::move(it->second.endpoint);
  peers_.erase(it);
}

bool Hub::AttachAt(const std::string& address, std::shared_ptr<Endpoint> endpoint,
                   std::string sourceKey) {
  std::lock_guard lock(mu_);
  return peers_
      .try_emplace(address,
                   Peer{.endpoint = std::move(endpoint), .sourceKey = std::move(sourceKey)})
      .second;
}

// The address check makes a late call harmless: if the number has since gone to a different
// connection here, nothing changes and the result is false. The peer itself keeps its agent role
// and its number.
bool Hub::Unbind(const std::string& number, const std::string& address,
                 WallClock::time_point wallNow) {
  std::lock_guard lock(mu_);
  auto b = numbers_.find(number);
  if (b == numbers_.end() || b->second.address != address) return false;
  if (b->second.hasKey)
    (void)bindings_->Put(number, {.Digest = b->second.key, .LastUsed = wallNow});
  numbers_.erase(b);
  return true;
}

bool Hub::HasNumber(const std::string& number) {
  std::lock_guard lock(mu_);
  return numbers_.contains(number);
}

// Failure counts, guards and statistics survive; only peers and registrations go, with keyed
// bindings stamped as used now.
void Hub::DetachAll() {
  std::unordered_map<std::string, Peer> gone;  // destroyed after the lock
  std::lock_guard lock(mu_);
  gone.swap(peers_);
  const WallClock::time_point wallNow = WallClock::now();
  for (const auto& [number, b] : numbers_) {
    if (b.hasKey) (void)bindings_->Put(number, {.Digest = b.key, .LastUsed = wallNow});
  }
  numbers_.clear();
}

// The shared count and the local one are compared with the limit separately, never added, as the
// same failure may be in both. With a limit of 10, a shared count of 10 refuses at once, while 6
// shared and 6 local still pass.
bool Hub::throttled(const std::string& sourceKey, Clock::time_point now, int shared) {
  if (options_.MaxFailedConnects <= 0) return false;
  if (shared >= options_.MaxFailedConnects) return true;
  auto it = failures_.find(sourceKey);
  if (it == failures_.end()) return false;
  if (now - it->second.windowStart >= options_.FailureWindow) {
    failures_.erase(it);
    return false;
  }
  return it->second.count >= options_.MaxFailedConnects;
}

void Hub::noteFailure(const std::string& sourceKey, Clock::time_point now) {
  if (options_.MaxFailedConnects <= 0) return;
  // Expired entries are swept only once the map is this large, so small maps cost nothing extra;
  // entries still inside their window stay, even if the map then keeps growing.
  if (failures_.size() >= 4096) {
    std::erase_if(failures_, [&](const auto& e) {
      return now - e.second.windowStart >= options_.FailureWindow;
    });
  }
  Failures& f = failures_[sourceKey];
  // The window is fixed from its first failure, not sliding. With 60 seconds, failures at 0 and 59
  // count together, and one at 60 starts again at 1. The zero test catches an entry that the line
  // above has just created.
  if (f.count == 0 || now - f.windowStart >= options_.FailureWindow) f = {.windowStart = now};
  ++f.count;
}

Hub::Guard& Hub::guardOf(const std::string& number, Clock::time_point now) {
  if (guards_.size() >= 4096 && !guards_.contains(number)) {
    // Drops only guards whose lock-out, failure window and refill time have all run out. Such a
    // guard would act just like a fresh one, its bucket being full again after ConnectWindow, so
    // nobody gains attempts by the sweep.
    std::erase_if(guards_, [&](const auto& e) {
      const Guard& g = e.second;
      return now >= g.lockedUntil && now - g.failures.windowStart >= options_.FailureWindow &&
             now - g.refilled >= options_.ConnectWindow;
    });
  }
  return guards_[number];
}

bool Hub::locked(const std::string& number, Clock::time_point now) {
  auto it = guards_.find(number);
  return it != guards_.end() && now < it->second.lockedUntil;
}

// With the defaults, the tenth failure inside 60 seconds locks the number for 60 seconds. The
// count is cleared at that point, so after the lock-out it takes ten new failures to lock it
// again.
void Hub::noteNumberFailure(const std::string& number, Clock::time_point now) {
  if (options_.MaxFailedPerNumber <= 0) return;
  Guard& g = guardOf(number, now);
  Failures& f = g.failures;
  if (f.count == 0 || now - f.windowStart >= options_.FailureWindow) f = {.windowStart = now};
  if (++f.count >= options_.MaxFailedPerNumber) {
    g.lockedUntil = now + options_.NumberLockout;
    f = {};
    ++numberLockouts_;
  }
}

// A bucket of MaxConnectsPerNumber tokens, refilled over ConnectWindow.
bool Hub::takeConnectToken(const std::string& number, Clock::time_point now) {
  const int cap = options_.MaxConnectsPerNumber;
  if (cap <= 0) return true;
  Guard& g = guardOf(number, now);
  if (!g.bucketStarted) {
    g.connectTokens = cap;
    g.bucketStarted = true;
  } else {
    std::chrono::duration<double> dt = now - g.refilled;
    std::chrono::duration<double> window = options_.ConnectWindow;
    // With 5 tokens per 10 seconds, an empty bucket holds 3 / 10 * 5 = 1.5 tokens after 3 seconds;
    // one is taken and 0.5 remains. The cap stops a long quiet spell from saving up a larger
    // burst.
    g.connectTokens = std::min<double>(cap, g.connectTokens + dt / window * cap);
  }
  // Moves on even when the request is refused. The fraction earned so far is already in
  // connectTokens, and leaving the old time would credit it twice.
  g.refilled = now;
  if (g.connectTokens < 1.0) return false;
  g.connectTokens -= 1.0;
  return true;
}

// Runs in three parts: work that needs no lock, then register or connect, then relaying. Refusals
// answer the sender with an error and close it, whereas a relay with no valid target is dropped
// silently.
Outcome Hub::Handle(const std::string& address, const Signal& sig, Clock::time_point now,
                    std::chrono::system_clock::time_point wallNow, const SharedView* view) {
  const int sharedFailures = view ? view->SourceFailures : 0;
  Outcome out;
  const bool isRegister = sig.Type == protocol::SigRegister;
  const bool isConnect = sig.Type == protocol::SigConnect;
  const bool relayed = isRelayed(sig.Type);
  if (!isRegister && !isConnect && !relayed) return out;  // unknown types are ignored

  // Worked out before taking the lock: it signs TURN credentials.
  std::string ice, peerIce;
  Digest pass{};
  KeyDigest key{};
  const bool hasKey = isRegister && !sig.Key.empty();
  if (isRegister || isConnect) {
    ice = IssueIce(options_.Ice, wallNow, RandomHex(8));
    if (!sig.Pass.empty()) pass = digestOf(sig.Pass);
  }
  // The agent gets settings of its own, separate from those the viewer receives with its "ok".
  if (isConnect) peerIce = IssueIce(options_.Ice, wallNow, RandomHex(8));
  if (hasKey) key = DigestKey(sig.Key);

  std::lock_guard lock(mu_);
  auto self = peers_.find(address);
  if (self == peers_.end()) return out;
  Peer& me = self->second;

  // Returns a copy of out, so flags such as SourceFailed must be set before calling it; set
  // afterwards they would be lost.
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
    // Only viewers are turned away: an agent may register again, for the same number or a
    // different one.
    if (me.role == Role::RoleViewer) return fail(ErrTextRoleTaken);
    if (!validNumber(sig.ID)) return fail(ErrTextBadNumber);
    if (hasKey && !validKey(sig.Key)) return fail(ErrTextBadKey);
    auto bound = numbers_.find(sig.ID);
    // The holder on another node counts only when none is registered here.
    const SharedView::Holder* remote = bound == numbers_.end() && view && view->RemoteHolder &&
                                               view->RemoteHolder->Address != address
                                           ? &*view->RemoteHolder
                                           : nullptr;
    const bool heldByOther =
        (bound != numbers_.end() && bound->second.address != address) || remote;
    // The key the number belongs to: the stored binding, or the live
    // holder's key should the binding have lapsed while it stayed registered.
    std::optional<KeyDigest> owner;
    // The stored binding outranks the live holder's key, and a holder here outranks one on another
    // node.
    if (auto b = bindings_->Find(sig.ID, wallNow)) owner = b->Digest;
    if (!owner && bound != numbers_.end() && bound->second.hasKey) owner = bound->second.key;
    if (!owner && remote && remote->HasKey) owner = remote->Key;
    const bool rightKey = owner && hasKey && sameDigest(*owner, key);
    // The right key skips the failure limit, the lock-out and the password, so a computer can
    // reclaim its number even while its source is throttled.
    if (!rightKey) {
      // Refusals feed the failed-attempt limit, so probing numbers is slow.
      auto refuse = [&](std::string_view text) {
        ++refusedRegisters_;
        noteFailure(me.sourceKey, now);
        out.SourceFailed = true;
        return fail(text);
      };
      // A connection registering its own number again is not heldByOther and needs no password.
      // When remote is null here, heldByOther implies that bound is valid, which makes the
      // dereference sound.
      const bool passHeld = heldByOther && (remote ? remote->HasPass : bound->second.hasPass);
      // Throttling applies only where there is a key or password to guess; a number with neither
      // can still be registered from a throttled source.
      if ((owner || passHeld) && throttled(me.sourceKey, now, sharedFailures))
        return fail(ErrTextTooManyFailures);
      if (owner) return refuse(ErrTextNumberBound);
      if (passHeld) {
        // A number held with a password is only taken over by someone who
        // knows it (the same agent reconnecting); otherwise anybody could
        // capture the connection requests meant for that computer.
        if (locked(sig.ID, now)) return fail(ErrTextTooManyFailures);
        const bool passOK = remote ? !sig.Pass.empty() && remote->PassMatches
                                   : !sig.Pass.empty() && sameDigest(pass, bound->second.pass);
        if (!passOK) {
          noteNumberFailure(sig.ID, now);
          return refuse(ErrTextNumberTaken);
        }
      }
    }
    // An agent holds one number at a time, so the former one is released. This must happen before
    // me.number is overwritten below, and the address check spares a number that someone else has
    // taken over.
    if (me.role == Role::RoleAgent && me.number != sig.ID) {
      auto old = numbers_.find(me.number);
      if (old != numbers_.end() && old->second.address == address) {
        if (old->second.hasKey) {
          (void)bindings_->Put(old->first, {.Digest = old->second.key, .LastUsed = wallNow});
        }
        numbers_.erase(old);
      }
    }
    if (hasKey) {
      // Reached only after every refusal, so a rejected register cannot alter a binding. A failed
      // save is logged and the registration still goes ahead.
      if (auto st = bindings_->Put(sig.ID, {.Digest = key, .LastUsed = wallNow}); !st)
        base::Logf("signal: saving number bindings: {}", st.error());
    }
    numbers_[sig.ID] = Binding{.address = address,
                               .hasPass = !sig.Pass.empty(),
                               .pass = pass,
                               .hasKey = hasKey,
                               .key = key};
    me.role = Role::RoleAgent;
    me.number = sig.ID;
    out.Bound = true;
    ok();
    return out;
  }

  if (isConnect) {
    if (me.role != Role::RoleNone) return fail(ErrTextRoleTaken);
    // Checked before the lookup, so a throttled source gets the same answer whether or not the
    // number exists.
    if (throttled(me.sourceKey, now, sharedFailures)) return fail(ErrTextTooManyFailures);
    // A malformed number is treated as an absent one and counts as a failed attempt.
    auto bound = validNumber(sig.ID) ? numbers_.find(sig.ID) : numbers_.end();
    if (bound == numbers_.end()) {
      ++failedConnects_;
      noteFailure(me.sourceKey, now);
      out.SourceFailed = true;
      return fail(ErrTextNoNumber);
    }
    // Comes before the password check, so during a lock-out even the right password is refused,
    // and the refusal adds no failure.
    if (locked(sig.ID, now)) return fail(ErrTextTooManyFailures);
    if (bound->second.hasPass && (sig.Pass.empty() || !sameDigest(pass, bound->second.pass))) {
      ++failedConnects_;
      noteFailure(me.sourceKey, now);
      noteNumberFailure(sig.ID, now);
      out.SourceFailed = true;
      return fail(ErrTextWrongPass);
    }
    auto agent = peers_.find(bound->second.address);
    if (agent == peers_.end()) return fail(ErrTextNoNumber);  // not reached: Detach unbinds
    // Tokens are taken only after the password passes, so wrong guesses cannot use up the requests
    // meant for real viewers. Running out closes the viewer but is not counted against its source.
    if (!takeConnectToken(sig.ID, now)) {
      ++overConnectLimit_;
      return fail(ErrTextTooManyConnects);
    }
    me.role = Role::RoleViewer;
    me.number = sig.ID;
    out.Bound = true;
    ok();
    // Fresh ICE settings with each request: the agent's own date from its
    // register and may have run out.
    out.Deliveries.push_back({agent->second.endpoint,
                              protocol::EncodeSignal(Signal{.Type = std::string(protocol::SigPeer),
                                                            .Name = sig.Name,
                                                            .From = address,
                                                            .ICE = peerIce})});
    return out;
  }

  // Relayed types.
  if (me.role == Role::RoleNone) return fail(ErrTextNotFirst);
  auto target = peers_.find(sig.To);
  if (target == peers_.end()) return out;  // gone: dropped
  Peer& to = target->second;
  // Both ends must have opposite roles and the same number, so two viewers of one agent cannot
  // reach each other even if they know the addresses.
  if (to.role == Role::RoleNone || to.role == me.role || to.number != me.number) return out;
  // The offered condition binds viewers only: an agent may send "ice" before its offer, but a
  // viewer's "ice" or "answer" before it is dropped and counted as wrongDirection_.
  const bool allowed =
      me.role == Role::RoleAgent ? agentToViewer(sig.Type) : viewerToAgent(sig.Type) && me.offered;
  if (!allowed) {
    ++wrongDirection_;
    return out;
  }
  // The target is a viewer here, since only an agent's offer passes the check above and roles
  // differ. The flag is not cleared again while that viewer stays attached.
  if (sig.Type == protocol::SigOffer) to.offered = true;
  // Built afresh, so the receiver sees the sender's real address whatever From it claimed, and
  // fields that do not belong to the type are left behind.
  Signal fwd{.Type = sig.Type, .From = address, .To = sig.To};
  if (sig.Type == protocol::SigOffer || sig.Type == protocol::SigAnswer) fwd.SDP = sig.SDP;
  if (sig.Type == protocol::SigICE) fwd.Candidate = sig.Candidate;
  out.Deliveries.push_back({to.endpoint, protocol::EncodeSignal(fwd)});
  return out;
}

Hub::Stats Hub::GetStats() {
  std::lock_guard lock(mu_);
  return {.Connections = peers_.size(),
          .Numbers = numbers_.size(),
          .KeyBindings = bindings_->Size(),
          .FailedConnects = failedConnects_,
          .RefusedRegisters = refusedRegisters_,
          .OverConnectLimit = overConnectLimit_,
          .NumberLockouts = numberLockouts_,
          .WrongDirection = wrongDirection_};
}

// RoleNone also stands for an address that is not attached.
Role Hub::RoleOf(const std::string& address) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(address);
  return it == peers_.end() ? Role::RoleNone : it->second.role;
}

}  // namespace signal_server
