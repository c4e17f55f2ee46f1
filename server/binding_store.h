// Which registration key owns which session number.
//
// An agent registers with a random key; the number is then bound to that key
// for BindingLifetime after its last use, and only a "register" carrying the
// same key may take it. Only the SHA-256 digest of a key is kept.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"

namespace signal_server {

using WallClock = std::chrono::system_clock;
using KeyDigest = std::array<unsigned char, 32>;

inline constexpr std::chrono::hours BindingLifetime{90 * 24};

// SHA-256 of a registration key.
KeyDigest DigestKey(std::string_view key);

struct KeyBinding {
  KeyDigest Digest{};
  WallClock::time_point LastUsed{};

  bool operator==(const KeyBinding&) const = default;
};

// Number-to-key bindings. Callable from any thread.
class BindingStore {
 public:
  virtual ~BindingStore() = default;
  // The binding of number still live at now; an expired one reads as absent.
  virtual std::optional<KeyBinding> Find(const std::string& number, WallClock::time_point now) = 0;
  // Binds number, or notes its use. A binding that cannot be persisted stays
  // in force in memory; the failure is returned for the log.
  virtual base::Status Put(const std::string& number, const KeyBinding& binding) = 0;
  // Live bindings held (for the stats line).
  virtual size_t Size() = 0;
};

// Bindings held in memory only: they end with the process.
class MemoryBindingStore : public BindingStore {
 public:
  std::optional<KeyBinding> Find(const std::string& number, WallClock::time_point now) override;
  base::Status Put(const std::string& number, const KeyBinding& binding) override;
  size_t Size() override;

 protected:
  // Drops bindings expired at now. Caller holds mu_.
  void pruneLocked(WallClock::time_point now);

  std::mutex mu_;  // guards bindings_
  std::unordered_map<std::string, KeyBinding> bindings_;
};

// Bindings in memory and in a JSON file (mode 0600) that is rewritten whole,
// atomically (temporary file, fsync, rename), when a binding is made or
// changes owner, and when a use moves its expiry on by more than a day.
class FileBindingStore : public MemoryBindingStore {
 public:
  // Loads path. A missing file is an empty store; a file that cannot be read
  // as bindings is logged, set aside as path + ".corrupt" and not used.
  // Expired entries are dropped. Fails only when the folder cannot be made.
  static base::Result<std::unique_ptr<FileBindingStore>> Open(std::string path,
                                                              WallClock::time_point now);

  base::Status Put(const std::string& number, const KeyBinding& binding) override;

 private:
  explicit FileBindingStore(std::string path) : path_(std::move(path)) {}
  base::Status saveLocked(WallClock::time_point now);

  const std::string path_;
  // The last use of each binding as the file has it. Guarded by mu_.
  std::unordered_map<std::string, WallClock::time_point> saved_;
};

}  // namespace signal_server
