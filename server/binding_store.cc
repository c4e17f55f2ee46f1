/*
 * Keeps number-to-key bindings in a map under one mutex, and for the file-backed store mirrors
 * that map to a JSON file. Open parses the file into the map, and later lookups are answered from
 * memory alone. Put changes the map first and then decides whether the change merits rewriting the
 * whole file through writeAtomically. The mutex stays held during that write, so saves cannot
 * overlap, and lookups wait for the disk meanwhile.
 */
#include "server/binding_store.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.h"
#include "protocol/json.h"

namespace signal_server {
namespace {

constexpr int fileVersion = 1;
// A use moves the expiry on; writing that down once a day is enough.
constexpr auto refreshGranularity = std::chrono::hours(24);

// High nibble first, lower case: byte 0xaf gives 10 and 15, hence "af". fromHex accepts exactly
// this form.
std::string toHex(const KeyDigest& d) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * d.size());
  for (unsigned char c : d) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Strict inverse of toHex: any other length, an upper-case digit or a stray character yields
// nullopt. For "3c", 3 << 4 | 12 gives 60.
std::optional<KeyDigest> fromHex(std::string_view s) {
  KeyDigest d{};
  if (s.size() != 2 * d.size()) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < d.size(); ++i) {
    int hi = nibble(s[2 * i]), lo = nibble(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    d[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return d;
}

int64_t unixSeconds(WallClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The bound is inclusive: a binding last used exactly 90 days ago is already expired.
bool expired(const KeyBinding& b, WallClock::time_point now) {
  return now - b.LastUsed >= BindingLifetime;
}

using Bindings = std::unordered_map<std::string, KeyBinding>;

// All or nothing: one bad entry fails the whole parse, so the caller never gets a partial map. The
// error names the entry's number where there is one.
base::Result<Bindings> parseFile(std::string_view text) {
  auto doc = protocol::ParseJson(text);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) return base::Fail("not a JSON object");
  int64_t version = 0;
  if (auto st = protocol::json_field::Int64(*doc, "version", version); !st)
    return base::Fail(st.error());
  if (version != fileVersion) return base::Fail(base::Errorf("unknown version {}", version));
  auto it = doc->find("bindings");
  if (it == doc->end() || !it->is_object()) return base::Fail("no bindings object");
  Bindings out;
  for (const auto& [number, entry] : it->items()) {
    if (!entry.is_object()) return base::Fail(base::Errorf("binding {}: not an object", number));
    std::string key;
    int64_t used = 0;
    if (auto st = protocol::json_field::String(entry, "key", key); !st)
      return base::Fail(base::Wrapf(st.error(), "binding {}", number));
    if (auto st = protocol::json_field::Int64(entry, "used", used); !st)
      return base::Fail(base::Wrapf(st.error(), "binding {}", number));
    auto digest = fromHex(key);
    if (!digest) return base::Fail(base::Errorf("binding {}: bad key digest", number));
    out[number] = {.Digest = *digest,
                   .LastUsed = WallClock::time_point(std::chrono::seconds(used))};
  }
  return out;
}

// Writes text to path through a temporary file beside it, so a reader sees
// the old file or the new one, never a part.
base::Status writeAtomically(const std::string& path, std::string_view text) {
  std::filesystem::path p(path);
  std::string tmpl = (p.parent_path() / (p.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Wrapf(base::Error::FromErrno(errno), "create {}", tmpl));
  // The error is built before close and unlink, since either may overwrite errno.
  auto failWith = [&](std::string_view what) {
    base::Error err = base::Wrapf(base::Error::FromErrno(errno), "{} {}", what, tmpl);
    ::close(fd);
    ::unlink(tmpl.c_str());
    return base::Fail(err);
  };
  if (::fchmod(fd, 0600) != 0) return failWith("chmod");
  size_t done = 0;
  // write may take only part of the text, so the loop resumes at done. An interrupted call is
  // retried, and a return of 0 counts as failure, which keeps the loop from spinning.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failWith("write");
    done += static_cast<size_t>(n);
  }
  // The contents must be on disk before the rename, or a crash could leave the final name pointing
  // at an incomplete file.
  if (::fsync(fd) != 0) return failWith("fsync");
  // failWith is not used from here on because it would close the descriptor a second time.
  if (::close(fd) != 0) {
    base::Error err = base::Wrapf(base::Error::FromErrno(errno), "close {}", tmpl);
    ::unlink(tmpl.c_str());
    return base::Fail(err);
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    base::Error err = base::Wrapf(base::Error::FromErrno(errno), "rename to {}", path);
    ::unlink(tmpl.c_str());
    return base::Fail(err);
  }
  // The rename itself must reach the disk too.
  std::string dir = p.parent_path().empty() ? "." : p.parent_path().string();
  // Best effort: the new file is already in place, so a failure here is not reported.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace

KeyDigest DigestKey(std::string_view key) {
  KeyDigest out{};
  unsigned int len = 0;
  EVP_Digest(key.data(), key.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

std::optional<KeyBinding> MemoryBindingStore::Find(const std::string& number,
                                                   WallClock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = bindings_.find(number);
  if (it == bindings_.end()) return std::nullopt;
  // Expired entries are removed lazily, when someone looks them up.
  if (expired(it->second, now)) {
    bindings_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

base::Status MemoryBindingStore::Put(const std::string& number, const KeyBinding& binding) {
  std::lock_guard lock(mu_);
  // 4096 is a threshold for sweeping, not a cap: the full scan runs only when a new number arrives
  // at that size, and if nothing has expired the map still grows.
  if (bindings_.size() >= 4096 && !bindings_.contains(number)) pruneLocked(binding.LastUsed);
  bindings_[number] = binding;
  return {};
}

size_t MemoryBindingStore::Size() {
  std::lock_guard lock(mu_);
  return bindings_.size();
}

void MemoryBindingStore::pruneLocked(WallClock::time_point now) {
  std::erase_if(bindings_, [&](const auto& e) { return expired(e.second, now); });
}

base::Result<std::unique_ptr<FileBindingStore>> FileBindingStore::Open(std::string path,
                                                                       WallClock::time_point now) {
  std::filesystem::path p(path);
  std::error_code ec;
  if (!p.parent_path().empty()) {
    std::filesystem::create_directories(p.parent_path(), ec);
    if (ec)
      return base::Fail(
          base::Errorf("bindings folder {}: {}", p.parent_path().string(), ec.message()));
  }
  std::unique_ptr<FileBindingStore> store(new FileBindingStore(std::move(path)));
  std::ifstream in(store->path_, std::ios::binary);
  if (!in) {
    // A file that exists but cannot be opened is an error, because starting empty would let the
    // next save replace its contents.
    if (std::filesystem::exists(store->path_, ec)) {
      return base::Fail(base::Errorf("bindings file {}: cannot read it", store->path_));
    }
    base::Logf("signal: no bindings file {} yet; starting with none", store->path_);
    return store;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  auto loaded = parseFile(ss.str());
  if (!loaded) {
    // Keep the bad file for a look; starting over beats refusing to serve.
    std::string aside = store->path_ + ".corrupt";
    std::filesystem::rename(store->path_, aside, ec);
    base::Logf("signal: bindings file {} is unreadable ({}); set aside as {}, starting with none",
               store->path_, loaded.error(), aside);
    return store;
  }
  // pruneLocked expects the mutex to be held, even though no other thread can know this store yet.
  std::lock_guard lock(store->mu_);
  store->bindings_ = std::move(*loaded);
  for (const auto& [number, b] : store->bindings_)
    store->saved_[number] = b.LastUsed;
  size_t before = store->bindings_.size();
  // Only memory is pruned here; the expired entries leave the file at the next save.
  store->pruneLocked(now);
  base::Logf("signal: loaded {} number bindings from {} ({} expired)", store->bindings_.size(),
             store->path_, before - store->bindings_.size());
  return store;
}

base::Status FileBindingStore::Put(const std::string& number, const KeyBinding& binding) {
  std::lock_guard lock(mu_);
  auto it = bindings_.find(number);
  bool changed = it == bindings_.end() || it->second.Digest != binding.Digest;
  // Uses may arrive out of order; an older or equal time for the same key must not move the expiry
  // back.
  if (!changed && binding.LastUsed <= it->second.LastUsed) return {};
  bindings_[number] = binding;
  auto saved = saved_.find(number);
  // With 10:00 on file, a use at 09:00 the next day is 23 hours on and stays in memory, while one
  // at 10:00 is written. After a restart a binding may therefore expire up to a day early.
  if (!changed && saved != saved_.end() && binding.LastUsed - saved->second < refreshGranularity)
    return {};  // only the expiry in memory moves
  return saveLocked(binding.LastUsed);
}

// Caller holds mu_. The binding just put has age zero at now, so pruning cannot drop it.
base::Status FileBindingStore::saveLocked(WallClock::time_point now) {
  pruneLocked(now);
  nlohmann::json all = nlohmann::json::object();
  for (const auto& [number, b] : bindings_) {
    all[number] = {{"key", toHex(b.Digest)}, {"used", unixSeconds(b.LastUsed)}};
  }
  nlohmann::json doc = {{"version", fileVersion}, {"bindings", std::move(all)}};
  if (auto st = writeAtomically(path_, protocol::WriteJson(doc, 1) + "\n"); !st) return st;
  // Rebuilt only after a successful write, so saved_ keeps describing the file. A new number whose
  // save failed stays absent from it, and its next later use tries the write again.
  saved_.clear();
  for (const auto& [number, b] : bindings_)
    saved_[number] = b.LastUsed;
  return {};
}

}  // namespace signal_server
