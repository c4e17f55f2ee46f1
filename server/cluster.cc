/*
 * Lets several nodes act as one server: a number registered on one node can be dialled from
 * another. Redis holds the registrations, key bindings and failure counts, and its channels carry
 * messages between nodes. Handle asks Redis before a register, or before a connect to a number not
 * held here, then either lets the local hub decide or hands the viewer to the holder's node. After
 * a hand-over the viewer's signals travel there as 'S' messages and the answers return as 'D'
 * messages through a RemoteEndpoint. Maps keyed by connection address, guarded by one mutex, tie
 * these steps together.
 */
#include "server/cluster.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/log.h"

namespace signal_server {
namespace {

namespace net = boost::asio;
using protocol::Signal;
using Reply = redis::Reply;

// The registration record, which expires unless KeepAlive or a new write renews it.
std::string numKey(std::string_view number) {
  return fmt::format("brenvo:num:{}", number);
}
// The hex digest of the key bound to a number, stored with an absolute expiry.
std::string bindKey(std::string_view number) {
  return fmt::format("brenvo:bind:{}", number);
}
// The count of failed connects from one source within the current window.
std::string failKey(std::string_view source) {
  return fmt::format("brenvo:fail:{}", source);
}
std::string channelOf(std::string_view node) {
  return fmt::format("brenvo:node:{}", node);
}

// Writes lowercase digits, the only letters fromHex accepts, so the two have to change together.
std::string toHex(std::span<const unsigned char> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes)
    out += fmt::format("{:02x}", b);
  return out;
}

// Needs exactly 2 * N lowercase digits and fails otherwise. For "1f" the first digit gives 1, the
// shift makes it 16, and the second digit makes it 31.
template <size_t N>
std::optional<std::array<unsigned char, N>> fromHex(std::string_view hex) {
  if (hex.size() != 2 * N) return std::nullopt;
  std::array<unsigned char, N> out{};
  for (size_t i = 0; i < N; ++i) {
    unsigned v = 0;
    for (char c : hex.substr(2 * i, 2)) {
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<unsigned>(c - 'a' + 10);
      else
        return std::nullopt;
    }
    out[i] = static_cast<unsigned char>(v);
  }
  return out;
}

// A password as the other nodes may check it: salted PBKDF2, never the
// password itself, and slow enough that a copy of Redis is no list of them.
constexpr int passRounds = 2000;
using Salt = std::array<unsigned char, 16>;
using PassDigest = std::array<unsigned char, 32>;

// The same password and salt give the same digest, which is how finishRegister checks a password
// against another node's record. All nodes need the same round count and sizes, or their digests
// never match.
PassDigest stretch(std::string_view pass, const Salt& salt) {
  PassDigest out{};
  PKCS5_PBKDF2_HMAC(pass.data(), static_cast<int>(pass.size()), salt.data(),
                    static_cast<int>(salt.size()), passRounds, EVP_sha256(),
                    static_cast<int>(out.size()), out.data());
  return out;
}

// brenvo:num:<number> holds "node address key-or-dash salt-or-dash digest-or-dash".
struct Record {
  // Encode joins the fields with spaces, so neither the node nor the address may contain one.
  std::string Node;
  std::string Address;
  std::optional<KeyDigest> Key;
  std::optional<Salt> PassSalt;
  // Has meaning only while PassSalt is set; otherwise it stays zero and Encode writes a dash.
  PassDigest Pass{};

  // With neither key nor password, node "n1" and address "a7" give "n1 a7 - - -". The exact text
  // matters, because forget compares it with what Redis holds.
  std::string Encode() const {
    return fmt::format("{} {} {} {} {}", Node, Address, Key ? toHex(*Key) : "-",
                       PassSalt ? toHex(*PassSalt) : "-", PassSalt ? toHex(Pass) : "-");
  }
  // Returns nothing for a malformed record, which holderIn then treats as no holder at all.
  static std::optional<Record> Decode(std::string_view text) {
    std::vector<std::string_view> f;
    while (!text.empty()) {
      size_t sp = text.find(' ');
      f.push_back(text.substr(0, sp));
      // Without the npos case, npos + 1 would wrap to 0, substr would return the whole text again
      // and the loop would never end.
      text = sp == std::string_view::npos ? std::string_view{} : text.substr(sp + 1);
    }
    if (f.size() != 5 || f[0].empty() || f[1].empty()) return std::nullopt;
    Record r{.Node = std::string(f[0]), .Address = std::string(f[1])};
    if (f[2] != "-") {
      r.Key = fromHex<32>(f[2]);
      if (!r.Key) return std::nullopt;
    }
    if (f[3] != "-") {
      // A salt requires a digest: if either fails to parse, the whole record is rejected.
      r.PassSalt = fromHex<16>(f[3]);
      auto d = fromHex<32>(f[4]);
      if (!r.PassSalt || !d) return std::nullopt;
      r.Pass = *d;
    }
    return r;
  }
};

// Deletes a registration's record only if it is still the one this node wrote.
constexpr std::string_view deleteIfSame =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end "
    "return 0";

// Numbers outside these bounds never become part of a Redis key; Handle passes them straight to
// the hub.
bool validNumber(std::string_view id) {
  return !id.empty() && id.size() <= MaxNumberLen;
}

std::string encodeError(std::string_view text) {
  return protocol::EncodeSignal(
      Signal{.Type = std::string(protocol::SigError), .Msg = std::string(text)});
}

// Splits "A\nB\n...\nrest" into n fields and the rest (which may hold anything).
std::optional<std::vector<std::string>> splitFields(std::string_view text, size_t n) {
  // The result has n + 1 entries. With n = 2, "n2\na5\nx\ny" gives "n2", "a5" and "x\ny"; fewer
  // than n newlines give nothing.
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    out.emplace_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  out.emplace_back(text);
  return out;
}

// RemoteEndpoint needs this name first, and its Deliver is defined after the class, where publish
// is known.
class ClusterImpl;

// A viewer whose connection is on another node, as this node's hub sees it.
class RemoteEndpoint : public Endpoint {
 public:
  // The weak pointer lets the cluster go while an endpoint is still held; Deliver then drops the
  // message.
  RemoteEndpoint(std::weak_ptr<ClusterImpl> cluster, std::string node, std::string address)
      : cluster_(std::move(cluster)), node_(std::move(node)), address_(std::move(address)) {}
  void Deliver(std::string message) override;

 private:
  std::weak_ptr<ClusterImpl> cluster_;
  const std::string node_;
  const std::string address_;
};

// Has to be owned by a shared_ptr, since Init and the lookups call shared_from_this.
class ClusterImpl : public Cluster, public std::enable_shared_from_this<ClusterImpl> {
 public:
  // Node IDs have to differ, because they name the channels and tell own records from foreign
  // ones. With an unset NodeID, records left by an earlier run look like another node's until they
  // expire.
  ClusterImpl(net::io_context& io, Hub& hub, std::shared_ptr<SharedBindingStore> bindings,
              ClusterOptions options)
      : io_(io),
        hub_(hub),
        bindings_(std::move(bindings)),
        options_(std::move(options)),
        node_(options_.NodeID.empty() ? RandomHex(8) : options_.NodeID) {}

  // Separate from the constructor because shared_from_this throws until a shared_ptr owns the
  // object. The callbacks hold weak pointers, since the client they are stored in is itself owned
  // by this object.
  void Init() {
    std::weak_ptr<ClusterImpl> weak = shared_from_this();
    client_ = redis::Client::New(io_, options_.Redis,
                                 {.OnUp =
                                      [weak] {
                                        if (auto self = weak.lock()) self->onUp();
                                      },
                                  .OnDown =
                                      [weak] {
                                        if (auto self = weak.lock()) self->onDown();
                                      },
                                  .OnMessage =
                                      [weak](const std::string&, const std::string& message) {
                                        if (auto self = weak.lock()) self->onMessage(message);
                                      }});
    // From here on, each Put on the shared bindings also reaches Redis through writeBinding.
    bindings_->SetWriter([weak](const std::string& number, const KeyBinding& b) {
      if (auto self = weak.lock()) self->writeBinding(number, b);
    });
  }

  // Stores ready before the client starts, because heard may want it as soon as the connection is
  // up.
  void Start(std::function<void()> ready) override {
    {
      std::lock_guard lock(mu_);
      ready_ = std::move(ready);
    }
    // Asked for before Start, so the subscription is already known when the client connects.
    client_->Subscribe(channelOf(node_));
    client_->Start();
    base::Logf("signal: node {} shares its registrations through redis at {}:{}", node_,
               options_.Redis.Host, options_.Redis.Port);
  }

  void Close() override {
    bindings_->SetWriter(nullptr);
    client_->Close();
    std::unordered_map<std::string, Pending> pending;
    {
      std::lock_guard lock(mu_);
      // Set under the same lock that empties pending_, so finishConnect can't add an entry
      // afterwards.
      closed_ = true;
      pending.swap(pending_);
    }
    // Cancelling ends each wait with an error, which the timer handler ignores. The waiting done
    // callbacks are dropped without being called.
    for (auto& [address, p] : pending)
      p.timer->cancel();
  }

  const std::string& NodeID() const override { return node_; }

  // ---- Router

  std::string Attach(std::shared_ptr<Endpoint> endpoint, std::string sourceKey) override {
    // Copied before the endpoint is moved into the hub. Being weak, it doesn't keep a finished
    // connection alive.
    std::weak_ptr<Endpoint> weak = endpoint;
    std::string address = hub_.Attach(std::move(endpoint), sourceKey);
    std::lock_guard lock(mu_);
    local_[address] = Local{.endpoint = std::move(weak), .sourceKey = std::move(sourceKey)};
    return address;
  }

  // Takes all of the address's state out under one lock and acts on it after release. An entry
  // taken here can't also be finished by a timeout or a late answer.
  void Detach(const std::string& address) override {
    std::optional<std::string> remoteNode;
    std::optional<Pending> pending;
    std::optional<Agent> agent;
    {
      std::lock_guard lock(mu_);
      local_.erase(address);
      if (auto n = remote_.extract(address)) remoteNode = std::move(n.mapped());
      if (auto p = pending_.extract(address)) pending = std::move(p.mapped());
      if (auto a = agents_.extract(address)) agent = std::move(a.mapped());
    }
    if (remoteNode) publish(*remoteNode, fmt::format("G\n{}", address));
    hub_.Detach(address);
    if (agent) forget(*agent);
    if (pending) {
      pending->timer->cancel();
      // Completes the waiting connect with an empty outcome, as nobody is left to answer.
      pending->done({});
    }
  }

  // Picks one of three routes: forward to the agent's node, look up in Redis first, or let the
  // local hub handle it at once. The maps are read under the lock and the choice is made after it.
  void Handle(const std::string& address, Signal sig, std::function<void(Outcome)> done) override {
    std::string home;
    std::string source;
    {
      std::lock_guard lock(mu_);
      if (auto it = remote_.find(address); it != remote_.end()) home = it->second;
      if (auto it = local_.find(address); it != local_.end()) source = it->second.sourceKey;
    }
    if (!home.empty()) {
      // Everything this viewer sends goes to its agent's node.
      if (sig.Type != protocol::SigRegister && sig.Type != protocol::SigConnect)
        publish(home, fmt::format("S\n{}\n{}", address, protocol::EncodeSignal(sig)));
      // A register or connect from a viewer already handed over is dropped, with an empty outcome.
      return done({});
    }
    const Role role = hub_.RoleOf(address);
    if (sig.Type == protocol::SigRegister && role != Role::RoleViewer && validNumber(sig.ID))
      return lookUp(address, std::move(source), std::move(sig), std::move(done), true);
    // A number registered on this node needs no lookup, so dialling it works without Redis.
    if (sig.Type == protocol::SigConnect && role == Role::RoleNone && validNumber(sig.ID) &&
        !hub_.HasNumber(sig.ID))
      return lookUp(address, std::move(source), std::move(sig), std::move(done), false);
    Outcome out = hub_.Handle(address, sig, Hub::Clock::now(), WallClock::now());
    if (out.SourceFailed) noteFailure(source);
    done(std::move(out));
  }

  // Extends the record's life while the agent stays connected; addresses without a registration
  // are ignored. EXPIRE does nothing on a missing key, so a lost record returns only through
  // write.
  void KeepAlive(const std::string& address) override {
    std::string number;
    {
      std::lock_guard lock(mu_);
      auto it = agents_.find(address);
      if (it == agents_.end()) return;
      number = it->second.number;
    }
    client_->Command({"EXPIRE", numKey(number), std::to_string(options_.RegistrationTTL.count())});
  }

  std::string StatsLine() override {
    std::lock_guard lock(mu_);
    return fmt::format(
        "signal: node {}: redis {}, {} registrations shared, {} viewers handed to other nodes, "
        "{} viewers from other nodes; since start: {} messages to other nodes, {} from them, {} "
        "hand-overs unanswered",
        node_, client_->Up() ? "up" : "down", agents_.size(), remote_.size(), proxies_.size(),
        sentOut_.load(), receivedIn_.load(), timedOut_);
  }

  // ---- For RemoteEndpoint

  void publish(const std::string& node, std::string message) {
    // Atomic because publish runs without the mutex.
    ++sentOut_;
    client_->Command({"PUBLISH", channelOf(node), std::move(message)});
  }

 private:
  struct Local {
    std::weak_ptr<Endpoint> endpoint;
    std::string sourceKey;
  };
  struct Agent {
    std::string number;
    std::string record;  // what brenvo:num:<number> holds
    // Kept so that heard can write the binding again after an outage.
    std::optional<KeyDigest> key;
  };
  struct Pending {
    // Whoever extracts the entry from pending_ owns this callback, so an answer, a timeout and a
    // Detach can't call it twice.
    std::function<void(Outcome)> done;
    std::shared_ptr<net::steady_timer> timer;
  };
  // What Redis said before a register or connect is handled.
  struct Lookup {
    // An empty optional means the question was not asked or not yet answered; a failed Result
    // means it got no reply. A connect leaves bind empty.
    std::optional<base::Result<Reply>> bind, num, fail;
  };

  // Null when the address isn't a local connection or its endpoint is already gone.
  std::shared_ptr<Endpoint> endpointOf(const std::string& address) {
    std::lock_guard lock(mu_);
    auto it = local_.find(address);
    return it == local_.end() ? nullptr : it->second.endpoint.lock();
  }

  Outcome refuse(const std::string& address, std::string_view text) {
    Outcome out;
    if (auto ep = endpointOf(address)) out.Deliveries.push_back({ep, encodeError(text)});
    out.CloseSender = true;
    return out;
  }

  // A missing key still counts as good, because Redis did answer; stringOf then returns nothing
  // for it.
  static bool good(const std::optional<base::Result<Reply>>& r) {
    return r && r->has_value() && (*r)->Type != Reply::Kind::Error;
  }
  static std::optional<std::string> stringOf(const std::optional<base::Result<Reply>>& r) {
    if (!good(r) || (*r)->Type != Reply::Kind::String) return std::nullopt;
    return (*r)->Str;
  }

  // Reads what the register or connect needs from Redis, then handles it.
  void lookUp(const std::string& address, std::string source, Signal sig,
              std::function<void(Outcome)> done, bool isRegister) {
    // Shared by the reply callbacks, each of which fills its own field.
    auto l = std::make_shared<Lookup>();
    // A strong reference, so the cluster lives until the last reply and done can still be called.
    auto self = shared_from_this();
    // Replies arrive in the order asked; the last one finishes the lookup.
    if (isRegister) {
      client_->Command({"GET", bindKey(sig.ID)},
                       [l](base::Result<Reply> r) { l->bind = std::move(r); });
    }
    client_->Command({"GET", numKey(sig.ID)},
                     [l](base::Result<Reply> r) { l->num = std::move(r); });
    // Has to stay the last command: it moves sig, which the earlier ones read, and its reply
    // starts the next step. The lambda is mutable so that done can be moved out.
    client_->Command({"GET", failKey(source)},
                     [self, l, address, source, isRegister, sig = std::move(sig),
                      done = std::move(done)](base::Result<Reply> r) mutable {
                       l->fail = std::move(r);
                       if (isRegister) {
                         self->finishRegister(address, source, sig, *l, std::move(done));
                       } else {
                         self->finishConnect(address, source, sig, *l, std::move(done));
                       }
                     });
  }

  // Reads leading digits only, so "12x" gives 12, and a missing count gives 0. It stops once n
  // passes a million, which keeps the multiplication by ten within an int.
  int failuresIn(const Lookup& l) {
    auto s = stringOf(l.fail);
    if (!s) return 0;
    int n = 0;
    for (char c : *s) {
      if (c < '0' || c > '9' || n > 1'000'000) return n;
      n = n * 10 + (c - '0');
    }
    return n;
  }

  // A record naming this node yields nothing, since the hub already knows its own registrations.
  std::optional<Record> holderIn(const Lookup& l) {
    auto s = stringOf(l.num);
    if (!s) return std::nullopt;
    auto rec = Record::Decode(*s);
    if (!rec || rec->Node == node_) return std::nullopt;
    return rec;
  }

  // Combines what Redis said with the hub's decision, then publishes the new registration. The
  // steps after the hub's yes run in order: record it locally, drop the old number, tell the
  // former holder, write to Redis.
  void finishRegister(const std::string& address, const std::string& source, const Signal& sig,
                      const Lookup& l, std::function<void(Outcome)> done) {
    const auto wallNow = WallClock::now();
    // One failed reply is enough to treat the cluster's state as unknown.
    const bool known = good(l.bind) && good(l.num) && good(l.fail);
    if (known) {
      std::optional<KeyDigest> digest;
      if (auto s = stringOf(l.bind)) digest = fromHex<32>(*s);
      // Redis has the last word: with no valid digest there, Learn removes the local binding too.
      bindings_->Learn(sig.ID, digest, wallNow);
    } else if (!hub_.HasNumber(sig.ID)) {
      // The cluster may hold this number elsewhere: only its key lets it in.
      auto b = bindings_->Find(sig.ID, wallNow);
      // The binding remembered locally has to exist and match the offered key; the comparison
      // takes constant time.
      bool ownKey = b && !sig.Key.empty() &&
                    CRYPTO_memcmp(b->Digest.data(), DigestKey(sig.Key).data(), 32) == 0;
      if (!ownKey) return done(refuse(address, ErrTextUnavailable));
    }
    // Carries the facts from other nodes into the hub, which still makes the decision.
    SharedView view{.SourceFailures = failuresIn(l)};
    std::optional<Record> holder = holderIn(l);
    if (holder) {
      // Key is all zeros when the holder has none, so HasKey has to be read first. An empty
      // password never matches.
      view.RemoteHolder = SharedView::Holder{
          .Address = holder->Address,
          .HasPass = holder->PassSalt.has_value(),
          .PassMatches = holder->PassSalt && !sig.Pass.empty() &&
                         CRYPTO_memcmp(stretch(sig.Pass, *holder->PassSalt).data(),
                                       holder->Pass.data(), holder->Pass.size()) == 0,
          .HasKey = holder->Key.has_value(),
          .Key = holder->Key.value_or(KeyDigest{})};
    }
    Outcome out = hub_.Handle(address, sig, Hub::Clock::now(), wallNow, &view);
    if (out.SourceFailed) noteFailure(source);
    if (out.Bound) {
      Record rec{.Node = node_, .Address = address};
      if (!sig.Key.empty()) rec.Key = DigestKey(sig.Key);
      if (!sig.Pass.empty()) {
        // A new salt each time, so the same password gives a different digest in each record.
        Salt salt{};
        if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) == 1) {
          rec.PassSalt = salt;
          rec.Pass = stretch(sig.Pass, salt);
        }
      }
      Agent agent{.number = sig.ID, .record = rec.Encode(), .key = rec.Key};
      std::optional<Agent> before;
      {
        std::lock_guard lock(mu_);
        // Detach may have run while Redis was answering. An entry added now would stay behind,
        // with no later Detach to remove it.
        if (!local_.contains(address)) return done(std::move(out));  // gone meanwhile
        auto [it, fresh] = agents_.try_emplace(address, agent);
        // The same connection registered again; its former entry is kept to clean up below.
        if (!fresh) {
          before = std::move(it->second);
          it->second = agent;
        }
      }
      // A record for the same number needs no deletion, because the SET below replaces it.
      if (before && before->number != agent.number) forget(*before);
      // Asks the node that held the number to unbind its old connection.
      if (holder) publish(holder->Node, fmt::format("U\n{}\n{}", sig.ID, holder->Address));
      // "ok" only once Redis has the record: a viewer dialling on any node
      // from then on reaches this connection, not the one it replaced.
      return write(agent, [done = std::move(done), out = std::move(out)](auto) mutable {
        done(std::move(out));
      });
    }
    done(std::move(out));
  }

  // Hands the viewer to the node that holds the number, or lets the local hub answer when there is
  // none or the source has failed too often. With a limit of 5, a count of 4 is handed over and a
  // count of 5 is not; a limit of 0 turns the check off.
  void finishConnect(const std::string& address, const std::string& source, const Signal& sig,
                     const Lookup& l, std::function<void(Outcome)> done) {
    SharedView view{.SourceFailures = failuresIn(l)};
    std::optional<Record> holder = holderIn(l);
    if (!holder ||
        (options_.MaxFailedConnects > 0 && view.SourceFailures >= options_.MaxFailedConnects)) {
      Outcome out = hub_.Handle(address, sig, Hub::Clock::now(), WallClock::now(), &view);
      if (out.SourceFailed) noteFailure(source);
      return done(std::move(out));
    }
    auto timer = std::make_shared<net::steady_timer>(io_, options_.RemoteTimeout);
    {
      std::lock_guard lock(mu_);
      // The server may have closed, or the viewer left, during the lookup.
      if (closed_ || !local_.contains(address)) return done({});
      // Both entries have to exist before the publish, or a quick answer would find no pending
      // connect. From here on Handle forwards this viewer's signals.
      remote_[address] = holder->Node;
      pending_[address] = Pending{.done = std::move(done), .timer = timer};
    }
    std::weak_ptr<ClusterImpl> weak = shared_from_this();
    timer->async_wait([weak, address](boost::system::error_code ec) {
      // An error means the timer was cancelled because the connect ended another way.
      if (ec) return;
      if (auto self = weak.lock()) self->remoteTimedOut(address);
    });
    // Carries this node's ID so that answers find the way back, and the source so that the other
    // node counts failures against the real caller.
    publish(holder->Node,
            fmt::format("C\n{}\n{}\n{}\n{}", node_, address, source, protocol::EncodeSignal(sig)));
  }

  void remoteTimedOut(const std::string& address) {
    std::optional<Pending> p;
    std::string node;
    {
      std::lock_guard lock(mu_);
      auto it = pending_.extract(address);
      // The answer or a Detach came first and has already taken the entry.
      if (!it) return;
      p = std::move(it.mapped());
      if (auto n = remote_.extract(address)) node = std::move(n.mapped());
      ++timedOut_;
    }
    // The other node may have attached the viewer already, so it is told to let go.
    if (!node.empty()) publish(node, fmt::format("G\n{}", address));
    p->done(refuse(address, ErrTextNoNumber));
  }

  // ---- Messages from other nodes, in the order they were published.

  void onMessage(const std::string& message) {
    // A message is one letter, a newline and its fields: "G\na5" has kind 'G' and address "a5".
    // The "P\n" that checkHeard sends matches no case and is ignored.
    ++receivedIn_;
    if (message.empty()) return;
    const char kind = message[0];
    std::string_view rest = std::string_view(message).substr(1);
    if (rest.empty() || rest[0] != '\n') return;
    rest.remove_prefix(1);
    switch (kind) {
      case 'C':
        if (auto f = splitFields(rest, 3)) onConnect((*f)[0], (*f)[1], (*f)[2], (*f)[3]);
        return;
      case 'S':
        if (auto f = splitFields(rest, 1)) onSignal((*f)[0], (*f)[1]);
        return;
      case 'G': {
        const std::string address(rest);
        bool was;
        {
          std::lock_guard lock(mu_);
          // Only addresses that came from another node are in proxies_, so this message can't
          // detach a local connection.
          was = proxies_.erase(address) > 0;
        }
        if (was) hub_.Detach(address);
        return;
      }
      case 'D':
        if (auto f = splitFields(rest, 1)) onDeliver((*f)[0], std::move((*f)[1]));
        return;
      case 'U':
        if (auto f = splitFields(rest, 1)) {
          if (hub_.Unbind((*f)[0], (*f)[1])) {
            std::lock_guard lock(mu_);
            // Erased without forget, because the number's record now belongs to the new holder.
            agents_.erase((*f)[1]);
          }
        }
        return;
      default:
        return;
    }
  }

  // A viewer on another node dials a number held here.
  void onConnect(const std::string& node, const std::string& address, const std::string& source,
                 const std::string& payload) {
    // Anything but a valid connect is dropped; the dialling node's timer then ends the attempt.
    auto sig = protocol::DecodeSignal(payload);
    if (!sig || sig->Type != protocol::SigConnect) return;
    auto ep = std::make_shared<RemoteEndpoint>(weak_from_this(), node, address);
    // The viewer keeps the address it has on its own node, so both sides name it alike in later
    // messages.
    if (!hub_.AttachAt(address, ep, source)) return;
    {
      std::lock_guard lock(mu_);
      // Entered before the hub runs, as onSignal and 'G' accept only addresses found here.
      proxies_[address] = node;
    }
    Outcome out = hub_.Handle(address, *sig, Hub::Clock::now(), WallClock::now());
    if (out.SourceFailed) noteFailure(source);
    // Answers to the viewer go back through its RemoteEndpoint, and they are sent before a failed
    // viewer is detached below.
    for (Delivery& d : out.Deliveries)
      d.To->Deliver(std::move(d.Message));
    // A viewer the hub didn't bind leaves no trace here, and its node needs to send no 'G'.
    if (!out.Bound) {
      {
        std::lock_guard lock(mu_);
        proxies_.erase(address);
      }
      hub_.Detach(address);
    }
  }

  void onSignal(const std::string& address, const std::string& payload) {
    {
      std::lock_guard lock(mu_);
      // Signals count only for viewers attached by onConnect, not for this node's own connections.
      if (!proxies_.contains(address)) return;
    }
    auto sig = protocol::DecodeSignal(payload);
    if (!sig) return;
    Outcome out = hub_.Handle(address, *sig, Hub::Clock::now(), WallClock::now());
    for (Delivery& d : out.Deliveries)
      d.To->Deliver(std::move(d.Message));
  }

  // A message for a connection of this node.
  void onDeliver(const std::string& address, std::string message) {
    std::optional<Pending> p;
    std::shared_ptr<Endpoint> ep;
    {
      std::lock_guard lock(mu_);
      // Taking the entry out makes this message the answer; later ones find none and pass straight
      // through.
      if (auto it = pending_.extract(address)) p = std::move(it.mapped());
      if (auto it = local_.find(address); it != local_.end()) ep = it->second.endpoint.lock();
    }
    if (!ep) return;
    if (!p) return ep->Deliver(std::move(message));
    // The first message back answers the "connect": "ok", or "error" and the end.
    p->timer->cancel();
    Outcome out;
    auto sig = protocol::DecodeSignal(message);
    out.Bound = sig && sig->Type == protocol::SigOK;
    out.CloseSender = !out.Bound;
    if (!out.Bound) {
      std::lock_guard lock(mu_);
      // The other node has already dropped the viewer, so a later Detach need not tell it.
      remote_.erase(address);
    }
    out.Deliveries.push_back({ep, std::move(message)});
    p->done(std::move(out));
  }

  // ---- Writes to Redis.

  void write(const Agent& a, redis::Client::Done done = {}) {
    client_->Command(
        {"SET", numKey(a.number), a.record, "EX", std::to_string(options_.RegistrationTTL.count())},
        std::move(done));
  }

  void forget(const Agent& a) {
    // The "1" says that one key follows; the rest are arguments, here the text to compare.
    client_->Command({"EVAL", std::string(deleteIfSame), "1", numKey(a.number), a.record});
  }

  void writeBinding(const std::string& number, const KeyBinding& b) {
    // PXAT takes an absolute time in milliseconds, so the expiry counts from the last use and not
    // from this write. With ninety days, a use at second 1,000 expires at 7,777,000,000 ms.
    auto until = std::chrono::duration_cast<std::chrono::milliseconds>(
        (b.LastUsed + BindingLifetime).time_since_epoch());
    client_->Command(
        {"SET", bindKey(number), toHex(b.Digest), "PXAT", std::to_string(until.count())});
  }

  void noteFailure(const std::string& source) {
    // Nothing is counted when the limit is off or there is no source to count against.
    if (options_.MaxFailedConnects <= 0 || source.empty()) return;
    // The first creates the count with its window; INCR keeps the expiry.
    client_->Command(
        {"SET", failKey(source), "0", "EX", std::to_string(options_.FailureWindow.count()), "NX"});
    client_->Command({"INCR", failKey(source)});
  }

  // Ready once this node's channel is heard: its own publish reaches a
  // subscriber. Until then a hand-over to this node would be lost.
  void checkHeard() {
    std::weak_ptr<ClusterImpl> weak = weak_from_this();
    client_->Command({"PUBLISH", channelOf(node_), "P\n"}, [weak](base::Result<Reply> r) {
      auto self = weak.lock();
      if (!self) return;
      // PUBLISH returns how many subscribers got the message. Zero means the subscription isn't
      // active yet, so the check repeats after 10 ms.
      if (r && r->Type == Reply::Kind::Integer && r->Integer >= 1) {
        self->heard();
        return;
      }
      if (!r) return;  // down again: the next onUp starts over
      auto timer = std::make_shared<net::steady_timer>(self->io_, std::chrono::milliseconds(10));
      // The handler holds the timer, which would otherwise be destroyed on return and cancel its
      // own wait.
      timer->async_wait([weak, timer](boost::system::error_code ec) {
        if (ec) return;
        if (auto s = weak.lock()) s->checkHeard();
      });
    });
  }

  // Redis answers and this node hears its channel: the other nodes may
  // find its registrations now, and hand technicians over to it.
  void heard() {
    std::function<void()> ready;
    std::vector<Agent> agents;
    {
      std::lock_guard lock(mu_);
      // Taken out so that it runs once; on later reconnections it is null.
      ready = std::exchange(ready_, nullptr);
      // Copied under the lock so that the writes below run without it.
      for (const auto& [address, a] : agents_)
        agents.push_back(a);
    }
    if (!agents.empty())
      base::Logf("signal: redis is back; writing {} registrations", agents.size());
    const auto now = WallClock::now();
    // Records may have expired during the outage. Their agents are still connected, so each
    // binding counts as used now.
    for (const Agent& a : agents) {
      write(a);
      if (a.key) writeBinding(a.number, {.Digest = *a.key, .LastUsed = now});
    }
    if (ready) ready();
  }

  void onUp() { checkHeard(); }

  void onDown() { base::Log("signal: redis is down; serving this node's registrations only"); }

  // Held by reference, so the io_context and the hub have to outlive this object.
  net::io_context& io_;
  Hub& hub_;
  const std::shared_ptr<SharedBindingStore> bindings_;
  const ClusterOptions options_;
  const std::string node_;
  // Null until Init has run.
  std::shared_ptr<redis::Client> client_;

  std::mutex mu_;  // guards what follows; never held across a call out
  bool closed_ = false;
  std::function<void()> ready_;                           // until this node's channel is heard
  std::unordered_map<std::string, Local> local_;          // this node's connections
  std::unordered_map<std::string, Agent> agents_;         // registered here, by address
  std::unordered_map<std::string, std::string> remote_;   // viewer handed over → node
  std::unordered_map<std::string, Pending> pending_;      // its "connect" not yet answered
  std::unordered_map<std::string, std::string> proxies_;  // other nodes' viewers → node
  uint64_t timedOut_ = 0;
  std::atomic<uint64_t> sentOut_{0};
  std::atomic<uint64_t> receivedIn_{0};
};

// The address ends at the first newline after it, so the message itself may contain newlines.
void RemoteEndpoint::Deliver(std::string message) {
  if (auto c = cluster_.lock()) c->publish(node_, fmt::format("D\n{}\n{}", address_, message));
}

}  // namespace

// Stores locally, then passes the binding to the writer. The returned status covers the local
// store alone.
base::Status SharedBindingStore::Put(const std::string& number, const KeyBinding& binding) {
  auto st = MemoryBindingStore::Put(number, binding);
  Writer w;
  {
    std::lock_guard lock(writerMu_);
    // Copied so that the writer runs outside the lock and can't block SetWriter.
    w = writer_;
  }
  if (w) w(number, binding);
  return st;
}

// A Put that has already copied the old writer may still call it after this returns.
void SharedBindingStore::SetWriter(Writer writer) {
  std::lock_guard lock(writerMu_);
  writer_ = std::move(writer);
}

void SharedBindingStore::Learn(const std::string& number, std::optional<KeyDigest> digest,
                               WallClock::time_point now) {
  // Changes the map directly and not through Put, so that what came from Redis isn't written back.
  // Redis keeps only the digest, hence the last use is set to now.
  std::lock_guard lock(mu_);
  if (digest) {
    bindings_[number] = KeyBinding{.Digest = *digest, .LastUsed = now};
  } else {
    bindings_.erase(number);
  }
}

// Creates the object before Init, which needs the owning shared_ptr; the caller still has to call
// Start.
std::shared_ptr<Cluster> Cluster::New(net::io_context& io, Hub& hub,
                                      std::shared_ptr<SharedBindingStore> bindings,
                                      ClusterOptions options) {
  auto c = std::make_shared<ClusterImpl>(io, hub, std::move(bindings), std::move(options));
  c->Init();
  return c;
}

}  // namespace signal_server
