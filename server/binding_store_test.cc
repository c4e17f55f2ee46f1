/*
 * Checks that a file-backed store keeps number-to-key bindings across reopenings, drops those past
 * their lifetime and starts empty when its file can't be parsed. Each test works in a temporary
 * directory of its own and passes its own times to Open and Find, so expiry is tested without
 * waiting. Opening the same path again after a Put shows what reached the disk.
 */
#include "server/binding_store.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace signal_server {
namespace {

using namespace std::chrono_literals;

class TempDir {
 public:
  // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
  // pointer to a literal.
  TempDir() {
    char tmpl[] = "/tmp/binding-store-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whole seconds, as the file keeps them.
const WallClock::time_point t0 =
    std::chrono::floor<std::chrono::seconds>(WallClock::now() - 24h * 365);

TEST(BindingStoreTest, FileKeepsDigestsAcrossOpens) {
  TempDir dir;
  // The "state" directory doesn't exist yet, so the store has to create it.
  const std::string path = dir / "state/bindings.json";
  const KeyBinding a{.Digest = DigestKey("key-of-a"), .LastUsed = t0};
  const KeyBinding b{.Digest = DigestKey("key-of-b"), .LastUsed = t0 + 1h};
  {
    auto store = FileBindingStore::Open(path, t0);
    ASSERT_TRUE(store) << store.error().Message();
    EXPECT_EQ((*store)->Size(), 0u);
    ASSERT_TRUE((*store)->Put("111", a));
    // The quotes check that a number is escaped when written and comes back unchanged when read.
    ASSERT_TRUE((*store)->Put("number \"two\"", b));
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = readFile(path);
  EXPECT_EQ(text.find("key-of-a"), std::string::npos) << text;
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "state"),
                          std::filesystem::directory_iterator()),
            1);

  auto again = FileBindingStore::Open(path, t0 + 2h);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Find("111", t0 + 2h), a);
  EXPECT_EQ((*again)->Find("number \"two\"", t0 + 2h), b);
  EXPECT_EQ((*again)->Find("333", t0 + 2h), std::nullopt);
}

TEST(BindingStoreTest, BindingsExpireNinetyDaysAfterTheirLastUse) {
  TempDir dir;
  const std::string path = dir / "bindings.json";
  {
    auto store = FileBindingStore::Open(path, t0);
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->Put("old", {.Digest = DigestKey("k1"), .LastUsed = t0}));
    ASSERT_TRUE((*store)->Put("used", {.Digest = DigestKey("k2"), .LastUsed = t0}));
    // A use a month later moves its expiry on.
    ASSERT_TRUE((*store)->Put("used", {.Digest = DigestKey("k2"), .LastUsed = t0 + 24h * 30}));
    // The lifetime's end is exclusive: one second before it the binding is found, at that exact
    // moment it is gone.
    EXPECT_TRUE((*store)->Find("old", t0 + BindingLifetime - 1s));
    EXPECT_FALSE((*store)->Find("old", t0 + BindingLifetime));
  }
  // Expired entries are dropped when the file is read.
  auto later = FileBindingStore::Open(path, t0 + BindingLifetime + 1h);
  ASSERT_TRUE(later);
  // "used" was renewed at day 30, so it outlives "old" by 30 days and is the one entry left.
  EXPECT_EQ((*later)->Size(), 1u);
  EXPECT_TRUE((*later)->Find("used", t0 + BindingLifetime + 1h));

  MemoryBindingStore memory;
  ASSERT_TRUE(memory.Put("n", {.Digest = DigestKey("k"), .LastUsed = t0}));
  EXPECT_TRUE(memory.Find("n", t0 + BindingLifetime - 1s));
  EXPECT_FALSE(memory.Find("n", t0 + BindingLifetime));
}

TEST(BindingStoreTest, AnUnreadableFileIsSetAsideNotUsed) {
  // A well-formed digest of 64 hex digits, so the last case fails on its "used" value alone.
  const std::string digest(64, 'a');
  // The first three aren't complete JSON; the rest parse but have a wrong version, type, digest or
  // time.
  const std::string cases[] = {
      "",
      "not json",
      "{\"version\":1,\"bindings\":",
      R"({"version":2,"bindings":{}})",
      R"({"version":1,"bindings":[]})",
      R"({"version":1,"bindings":{"1":{"key":"zz","used":1}}})",
      R"({"version":1,"bindings":{"1":{"key":")" + digest + R"(","used":"soon"}}})",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    TempDir dir;
    const std::string path = dir / "bindings.json";
    std::ofstream(path) << text;
    auto store = FileBindingStore::Open(path, t0);
    ASSERT_TRUE(store) << store.error().Message();
    EXPECT_EQ((*store)->Size(), 0u);
    // The bad text has to survive unchanged beside the new file.
    EXPECT_EQ(readFile(path + ".corrupt"), text);
    // The next binding writes a good file again.
    ASSERT_TRUE((*store)->Put("1", {.Digest = DigestKey("k"), .LastUsed = t0}));
    auto again = FileBindingStore::Open(path, t0);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->Size(), 1u);
  }
}

}  // namespace
}  // namespace signal_server
