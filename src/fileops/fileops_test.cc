/*
 * Checks the file operations against real files, links, permissions and environment variables
 * rather than fakes. The fixture gives a test its own temporary folder, and the small helpers put
 * files there, read them back and list names, so a test compares what is on disk with what a call
 * returned. Incoming files are followed through their whole life: created under a temporary name,
 * written, then committed under a free name or dropped. Many tests run a table of cases in one
 * shared folder, so the order of the cases can decide which numbered name is expected. The umask,
 * the environment and the thread's file-system uid are state outside the fixture, and the helpers
 * that change them put them back.
 */
#include "fileops/fileops.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/strings.h"
#include "fileops/internal.h"

namespace fileops {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

Bytes bytesOf(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// The ASSERT ends only this helper, not the test that called it: after a failed write the test is
// marked as failed but runs on. A fatal assertion also requires the helper to return void.
void writeFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
  ASSERT_TRUE(out.good()) << path;
}

// A missing or unreadable file gives an empty string, not a failure. Comparing with non-empty
// content therefore also proves that the file exists, while comparing with "" would not.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Uses lstat, so a link counts as present even when its target is gone. A stat here would report a
// dangling link as a free name.
bool lexists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Names in a folder, sorted, links and all.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    out.push_back(e.path().filename().string());
  // The directory iterator gives names in no set order, so the exact comparisons in the tests need
  // the sort. It goes by bytes: "one (1).txt" comes before "one.txt" because a space is lower than
  // a dot.
  std::sort(out.begin(), out.end());
  return out;
}

// The mask can only be read by setting it, so it is set to 0 for a moment and put back. It belongs
// to the whole process: a file made by another thread in between would get unmasked permissions.
mode_t currentUmask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// Sets or unsets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // The old value is copied into a string before the variable changes, because the pointer from
  // getenv may not survive the setenv or unsetenv that follows.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that was set to an empty string comes back as empty, and one that was unset is
  // unset again. The optional keeps these two apart.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object. The tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Every test gets a fresh folder of real files, removed afterwards (links are
// removed, not followed).
class FileopsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, which is why it gets the string's own
    // writable buffer and root_ is set only after the call.
    std::string tmpl = ::testing::TempDir() + "fileops_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  // Cleanup goes through error codes, so a folder that cannot be removed neither throws nor fails
  // a test that has passed.
  void TearDown() override {
    std::error_code ec;
    // Some tests take read, write or search rights away from folders, and remove_all could not
    // empty those as an ordinary user. The owner's rights are therefore restored first, starting
    // at the root.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (const auto& e : fs::recursive_directory_iterator(root_, ec)) {
      // The rights come back before the iterator's next step enters the folder, so even an
      // unsearchable one is walked. is_directory follows links and so does fs::permissions, so
      // without the link check the mode of a folder outside the tree would change.
      if (e.is_directory(ec) && !e.is_symlink(ec))
        fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(root_, ec);
  }

  std::string path(std::string_view rel) const { return joinPath(root_, rel); }
  // Makes missing parents too and accepts a folder that already exists. It returns the full path,
  // so a test can create and name a folder in one step.
  std::string mkdir(std::string_view rel) const {
    std::string p = path(rel);
    fs::create_directories(p);
    return p;
  }

  std::string root_;
};

// ---- List

TEST_F(FileopsTest, ListOrdersFoldersFirstThenByLoweredName) {
  std::string dir = mkdir("d");
  for (std::string_view f : {"b.txt", "A.txt", "ärmel.txt", "Ärger.txt", "_under", "Zed.txt"}) {
    writeFile(joinPath(dir, f), "12345");
  }
  for (std::string_view d : {"Zeta", "alpha", "Éclair", "beta"})
    mkdir(std::string("d/") + std::string(d));
  // Sits one level down in a listed folder. It must not show up in the names below, which proves
  // that the listing does not descend.
  writeFile(joinPath(dir, "alpha/inner.txt"), "x");

  auto got = List(dir);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(got->Drives.empty());
  std::vector<std::string> names;
  for (const auto& e : got->Entries)
    names.push_back(e.Name);
  // Lowered byte order: "_" (0x5F) sorts before letters, and "ä"/"é" (0xC3..)
  // after "z".
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "Zeta", "Éclair", "_under", "A.txt",
                                             "b.txt", "Zed.txt", "Ärger.txt", "ärmel.txt"}));
}

TEST_F(FileopsTest, ListReportsSizesTimesAndLinksWithoutFollowing) {
  std::string dir = mkdir("d");
  std::string outside = mkdir("outside");
  writeFile(joinPath(outside, "secret.txt"), "not to be listed");
  writeFile(joinPath(dir, "file.bin"), std::string(70000, 'x'));
  mkdir("d/sub");
  ASSERT_EQ(::symlink(outside.c_str(), joinPath(dir, "linkdir").c_str()), 0);
  ASSERT_EQ(::symlink("/nowhere/at/all", joinPath(dir, "dangling").c_str()), 0);

  const int64_t when = 1700000123;
  // The first element is the access time, the second the modification time. The half second on the
  // latter must be dropped, not rounded: 1700000123.5 is expected back as 1700000123.
  struct timespec times[2] = {{when, 0}, {when, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, joinPath(dir, "file.bin").c_str(), times, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, joinPath(dir, "sub").c_str(), times, 0), 0);
  // Without the no-follow flag the time would land on the outside folder, and the link would keep
  // the moment of its creation.
  ASSERT_EQ(::utimensat(AT_FDCWD, joinPath(dir, "linkdir").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);

  auto got = List(dir);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // Four entries also shows that secret.txt was not reached through linkdir. The real folder comes
  // first, then the rest by name, with linkdir sorted among the files.
  ASSERT_EQ(got->Entries.size(), 4u);
  // A link is a file entry of its own size (its target text), never the folder
  // it points at.
  EXPECT_EQ(got->Entries[0], (protocol::FileEntry{"sub", 0, true, when}));
  EXPECT_EQ(got->Entries[1].Name, "dangling");
  EXPECT_FALSE(got->Entries[1].Dir);
  // The text "/nowhere/at/all" has 15 bytes, so 15 is the size expected for a link whose target
  // does not exist.
  EXPECT_EQ(got->Entries[1].Size, static_cast<int64_t>(std::string("/nowhere/at/all").size()));
  EXPECT_EQ(got->Entries[2], (protocol::FileEntry{"file.bin", 70000, false, when}));
  EXPECT_EQ(got->Entries[3],
            (protocol::FileEntry{"linkdir", static_cast<int64_t>(outside.size()), false, when}));
}

TEST_F(FileopsTest, ListBlankPathGivesRootsAndEmptyFolderGivesNothing) {
  // White space alone counts as no path and gives the roots. Spaces are not trimmed from a path
  // that has other characters, as the next test shows.
  for (std::string blank : {"", "   ", " \t\n"}) {
    auto got = List(blank);
    ASSERT_TRUE(got.has_value()) << base::Quote(blank);
    EXPECT_TRUE(got->Entries.empty());
    ASSERT_FALSE(got->Drives.empty());
    EXPECT_EQ(got->Drives[0], "/");
  }
  // An existing but empty folder succeeds with both lists empty. That keeps it distinct from a
  // blank path, which fills Drives.
  auto empty = List(mkdir("empty"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->Entries.empty());
  EXPECT_TRUE(empty->Drives.empty());
}

TEST_F(FileopsTest, ListFailsWithTheSystemError) {
  writeFile(path("file.txt"), "x");
  mkdir("d");
  struct Case {
    std::string path;
    std::errc code;
    // The full message to expect. When it is empty, only the error code is checked.
    std::string text;
  };
  const Case cases[] = {
      {path("missing"), std::errc::no_such_file_or_directory,
       "open " + path("missing") + ": No such file or directory"},
      {path("file.txt"), std::errc::not_a_directory,
       "open " + path("file.txt") + ": Not a directory"},
      // A NUL would cut the path short and list the folder before it.
      {path("d") + std::string("\0x", 2), std::errc::invalid_argument, ""},
      // Untrimmed: a trailing space names another folder.
      {path("d") + " ", std::errc::no_such_file_or_directory, ""},
  };
  for (const auto& c : cases) {
    auto got = List(c.path);
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_TRUE(base::Is(got.error(), c.code)) << got.error().Message();
    if (!c.text.empty()) {
      EXPECT_EQ(got.error().Message(), c.text);
    }
  }
}

// Runs fn with the permission checks of an ordinary user. Root bypasses
// permissions, so as root fn runs with the file-system uid of nobody (setfsuid
// changes only this thread's file access checks and is undone afterwards).
// False when that cannot be arranged.
bool asOrdinaryUser(const std::function<void()>& fn) {
  // An ordinary user already meets the permission checks, so fn runs as it is. The result tells
  // only whether fn ran, not whether what it checked came out well.
  if (::geteuid() != 0) {
    fn();
    return true;
  }
  // On Linux, moving the file-system uid from 0 to another value also drops the file-related
  // capabilities in effect, which is what ends root's bypass. Going back to 0 restores them.
  const uid_t nobody = 65534;
  ::setfsuid(nobody);
  // setfsuid reports no failure; it returns the previous uid whether or not the change was made.
  // The invalid uid -1 changes nothing, so this second call just reads the current value and shows
  // whether the first one took effect.
  if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != nobody) return false;
  fn();
  ::setfsuid(0);
  return true;
}

constexpr const char* noFsuid = "running as root without the right to change the file-system uid";

// Entries whose metadata cannot be read are left out, and the listing still
// succeeds. A folder that may be read but not searched gives exactly that.
TEST_F(FileopsTest, ListLeavesOutEntriesWhoseMetadataCannotBeRead) {
  std::string dir = mkdir("noexec");
  writeFile(joinPath(dir, "a.txt"), "a");
  mkdir("noexec/sub");
  // mkdtemp makes the root folder for its owner only. When the test runs as root, the borrowed uid
  // is not the owner and could not even pass through to the folder under test.
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  // The names can still be read from the folder, but looking up the details of each one is denied.
  // The same bits stand for owner and others, so the result does not depend on which uid runs the
  // listing.
  ASSERT_EQ(::chmod(dir.c_str(), 0444), 0);  // read, no search

  // Starts out as a failure, so the assertion below cannot pass on a default value if the lambda
  // did not store a result.
  base::Result<ListResult> got = base::Fail("not run");
  if (!asOrdinaryUser([&] { got = List(dir); })) GTEST_SKIP() << noFsuid;
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(got->Entries.empty()) << got->Entries.size() << " entries listed";
}

// ---- OpenForRead

TEST_F(FileopsTest, OpenForReadGivesSizeAndContent) {
  std::string content(40000, '\0');
  // The fixed seed gives the same bytes on every run. Random bytes take in zeros and line ends, so
  // a read that treated the content as text would be noticed.
  std::mt19937 rng(7);
  for (char& c : content)
    c = static_cast<char>(rng());
  std::string p = path("data.bin");
  writeFile(p, content);

  auto got = OpenForRead(p);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Size, 40000);
  std::string read;
  std::array<uint8_t, protocol::FileChunkSize> buf;
  // A read may give less than a full buffer, so only zero bytes means the end. The 40000 bytes
  // need at least three reads: two chunks of 16384 and the remaining 7232.
  while (true) {
    auto n = got->Handle.Read(buf);
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    read.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  EXPECT_EQ(read, content);
}

TEST_F(FileopsTest, OpenForReadRefusesFoldersAndMissingFiles) {
  std::string dir = mkdir("folder");
  auto got = OpenForRead(dir);
  // On Linux a folder can be opened read-only without an error, so the refusal has to come from a
  // check of what was opened, and it carries its own message.
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), dir + " is a directory");

  auto missing = OpenForRead(path("nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), std::errc::no_such_file_or_directory));
}

// A fault here shows up as a test that hangs, not as a failed expectation. With no writer on the
// other end the size is reported as 0.
TEST_F(FileopsTest, OpenForReadOfAFifoDoesNotWaitForAWriter) {
  std::string p = path("fifo");
  ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
  auto got = OpenForRead(p);  // would block forever in a plain open
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Size, 0);
}

// ---- CreateInDownloads

TEST_F(FileopsTest, CreateInDownloadsKeepsOnlyTheLastElement) {
  std::string dir = mkdir("dl");
  struct Case {
    std::string name;
    std::string stored;
  };
  // The cases share one folder and run in order. "..\..\x.txt" is stored as x.txt, so "C:x.txt",
  // which also comes down to x.txt, has to become "x (1).txt". Both kinds of slash and a drive
  // prefix are cut off on every platform, and three dots are an ordinary name.
  const Case cases[] = {
      {"plain.txt", "plain.txt"},         {"a/b/c.txt", "c.txt"},
      {"..\\..\\x.txt", "x.txt"},         {"C:x.txt", "x (1).txt"},
      {"C:\\dir\\y.txt", "y.txt"},        {"folder/", "folder"},
      {"/etc/passwd", "passwd"},          {"...", "..."},
      {"sp ace\"q.txt", "sp ace\"q.txt"},
  };
  for (const auto& c : cases) {
    auto got = CreateInDownloads(dir, c.name);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->Path(), joinPath(dir, c.stored)) << c.name;
    // The content is the name that was asked for, so each stored file can be matched to the case
    // that made it.
    ASSERT_TRUE(got->Write(bytesOf(c.name)).has_value());
    ASSERT_TRUE(got->Commit().has_value());
    EXPECT_EQ(readFile(joinPath(dir, c.stored)), c.name);
  }
}

TEST_F(FileopsTest, CreateInDownloadsRefusesNamesWithoutAFile) {
  std::string dir = mkdir("dl");
  // A name whose last element is "." or ".." is refused, not resolved. The explicit length 6 keeps
  // the NUL inside the string; without it the case would shrink to the valid name "x".
  const std::string cases[] = {"",   ".",    "..",  "/",    "\\",   "//",
                               "C:", "C:\\", "C:/", "a/..", "a\\.", std::string("x\0.txt", 6)};
  for (const auto& name : cases) {
    auto got = CreateInDownloads(dir, name);
    ASSERT_FALSE(got.has_value()) << base::Quote(name);
    EXPECT_EQ(got.error().Message(), "invalid file name " + base::Quote(name));
  }
  // Refused names leave no temporary file behind either.
  EXPECT_TRUE(namesIn(dir).empty());
}

TEST_F(FileopsTest, CreateInDownloadsNumbersClashes) {
  std::string dir = mkdir("dl");
  writeFile(joinPath(dir, "report.pdf"), "old");
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i) {
    auto got = CreateInDownloads(dir, "report.pdf");
    ASSERT_TRUE(got.has_value());
    // Committing inside the loop makes each file real before the next round, so the numbers climb
    // from 1 to 3. Nothing was written, and an empty file may be committed too.
    ASSERT_TRUE(got->Commit().has_value());
    paths.push_back(got->Path());
  }
  EXPECT_EQ(paths, (std::vector<std::string>{joinPath(dir, "report (1).pdf"),
                                             joinPath(dir, "report (2).pdf"),
                                             joinPath(dir, "report (3).pdf")}));
  EXPECT_EQ(readFile(joinPath(dir, "report.pdf")), "old");
}

TEST_F(FileopsTest, CreateFailsWithFileExistsWhenAllNumbersAreTaken) {
  std::string dir = mkdir("dl");
  writeFile(joinPath(dir, "f.txt"), "");
  // Together with the plain name this takes all 1000 candidates: f.txt and the numbers 1 to 999.
  for (int n = 1; n <= 999; ++n)
    writeFile(joinPath(dir, numberedName("f.txt", n)), "");
  // With no number free, uniquePath hands back the path it was given. Its result is thus no
  // promise that the name is free, and the creating code must still refuse an existing file.
  EXPECT_EQ(uniquePath(joinPath(dir, "f.txt")), joinPath(dir, "f.txt"));
  auto got = CreateInDownloads(dir, "f.txt");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), std::errc::file_exists)) << got.error().Message();
}

// A folder the receiver may not write to gives the system's reason, not a
// made-up "File exists".
TEST_F(FileopsTest, CreateReportsWhyAFolderRefusesTheFile) {
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  struct Case {
    std::string dir;
    mode_t mode;
  };
  // Mode 0555 lets the folder be searched but not changed; 0666 has the write bit but no search
  // bit, so no name in it can be reached. Both must end in the same error.
  const Case cases[] = {{mkdir("readonly"), 0555}, {mkdir("nosearch"), 0666}};
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod(c.dir.c_str(), c.mode), 0);
    base::Result<IncomingFile> got = base::Fail("not run");
    if (!asOrdinaryUser([&] { got = CreateInDownloads(c.dir, "x.txt"); })) GTEST_SKIP() << noFsuid;
    ASSERT_FALSE(got.has_value()) << c.dir;
    // The message names the file the caller asked for, without the ending of the temporary file.
    EXPECT_EQ(got.error().Message(), "open " + joinPath(c.dir, "x.txt") + ": Permission denied");
  }
}

// A received-files folder that is missing (deleted, or never made, like a
// probe's --out folder) is made with its parents; one that cannot be made
// says why.
TEST_F(FileopsTest, CreateInDownloadsMakesAMissingFolder) {
  const mode_t mask = currentUmask();
  writeFile(path("plain"), "");
  struct Case {
    std::string dir;
    std::string err;  // empty: the file is created
  };
  // Cases with a regular file in the way must name the element that blocks: for "plain/dl" the
  // error speaks of "plain", not of the full path.
  const Case cases[] = {
      {path("dl"), ""},
      {path("new/deeper/dl"), ""},
      {path("trailing/"), ""},
      {path("plain"), "mkdir " + path("plain") + ": Not a directory"},
      {path("plain/dl"), "mkdir " + path("plain") + ": Not a directory"},
  };
  for (const auto& c : cases) {
    // The leading "../" is stripped like any other folder part. If it were followed, x.txt would
    // land in the root folder and show up in the list at the end of the test.
    auto got = CreateInDownloads(c.dir, "../x.txt");
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value()) << c.dir;
      EXPECT_EQ(got.error().Message(), c.err);
      EXPECT_TRUE(base::Is(got.error(), std::errc::not_a_directory)) << c.dir;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.dir << ": " << got.error().Message();
    ASSERT_TRUE(got->Write(bytesOf("data")).has_value());
    ASSERT_TRUE(got->Commit().has_value());
    EXPECT_EQ(readFile(joinPath(c.dir, "x.txt")), "data") << c.dir;
    struct stat st;
    ASSERT_EQ(::stat(c.dir.c_str(), &st), 0);
    // The umask can only take bits away. With 022, 0700 stays 0700 and the file's 0600 stays 0600,
    // so nothing is open to the group or others.
    EXPECT_EQ(st.st_mode & 0777, 0700 & ~mask) << c.dir;
    ASSERT_EQ(::stat(joinPath(c.dir, "x.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600 & ~mask) << c.dir;
  }
  EXPECT_EQ(namesIn(root_), (std::vector<std::string>{"dl", "new", "plain", "trailing"}));
}

// ---- CreateInTree

TEST_F(FileopsTest, CreateInTreeRecreatesFoldersAndReusesThem) {
  std::string dir = path("dl");  // missing: made on demand
  const mode_t mask = currentUmask();

  auto first = CreateInTree(dir, "Photos/sub/b.txt");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->Path(), dir + "/Photos/sub/b.txt");
  ASSERT_TRUE(first->Write(bytesOf("one")).has_value());
  ASSERT_TRUE(first->Commit().has_value());

  // The same path again reuses both folders and numbers only the file. Numbering a folder instead
  // would scatter one sent tree over several.
  auto second = CreateInTree(dir, "Photos/sub/b.txt");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->Path(), dir + "/Photos/sub/b (1).txt");
  ASSERT_TRUE(second->Write(bytesOf("two")).has_value());
  ASSERT_TRUE(second->Commit().has_value());

  auto top = CreateInTree(dir, "Photos/a.txt");
  ASSERT_TRUE(top.has_value());
  ASSERT_TRUE(top->Commit().has_value());

  EXPECT_EQ(readFile(dir + "/Photos/sub/b.txt"), "one");
  EXPECT_EQ(readFile(dir + "/Photos/sub/b (1).txt"), "two");
  EXPECT_EQ(namesIn(dir + "/Photos"), (std::vector<std::string>{"a.txt", "sub"}));

  struct stat st;
  // The empty string stands for the received-files folder itself, which was also made on demand.
  for (const char* folder : {"", "/Photos", "/Photos/sub"}) {
    ASSERT_EQ(::stat((dir + folder).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700 & ~mask) << folder;
  }
  ASSERT_EQ(::stat((dir + "/Photos/sub/b.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600 & ~mask);
}

TEST_F(FileopsTest, CreateInTreeRefusesUnsafeOrMalformedPaths) {
  std::string dir = mkdir("dl");
  // Unlike CreateInDownloads, which cuts a name down to its last element, a tree path is refused
  // as soon as one element is wrong. "C:/b.txt" and "Photos/" fail here although the other
  // function would accept them. The length 4 keeps the NUL and what follows it in the last case.
  const std::string cases[] = {"Photos\\sub\\b.txt",
                               "Photos//b.txt",
                               "/Photos/b.txt",
                               "Photos/../b.txt",
                               "Photos/./b.txt",
                               "C:/b.txt",
                               "",
                               "Photos/",
                               "../x",
                               "..",
                               "a/C:evil",
                               "a/b\\..\\c",
                               std::string("a\0/b", 4)};
  for (const auto& rel : cases) {
    auto got = CreateInTree(dir, rel);
    ASSERT_FALSE(got.has_value()) << base::Quote(rel);
    EXPECT_EQ(got.error().Message(), "invalid path " + base::Quote(rel));
  }
  // No "Photos" folder is left from "Photos/../b.txt" or "Photos/", so a bad path is refused
  // before any of its folders is made.
  EXPECT_TRUE(namesIn(dir).empty());
}

// ---- link safety: nothing outside the received-files folder is written

TEST_F(FileopsTest, LinksInsideTheFolderCannotRedirectWrites) {
  std::string dir = mkdir("dl");
  std::string outside = mkdir("outside");
  writeFile(joinPath(outside, "victim.txt"), "precious");
  mkdir("dl/A");
  ASSERT_EQ(::symlink(outside.c_str(), joinPath(dir, "Photos").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), joinPath(dir, "A/B").c_str()), 0);
  ASSERT_EQ(::symlink(joinPath(outside, "victim.txt").c_str(), joinPath(dir, "victim.txt").c_str()),
            0);
  // The target does not exist yet. Opening through this link for writing would create new.txt in
  // the outside folder, which the final listing would reveal.
  ASSERT_EQ(::symlink(joinPath(outside, "new.txt").c_str(), joinPath(dir, "new.txt").c_str()), 0);
  // A planted temporary name must not catch the data either.
  ASSERT_EQ(::symlink(joinPath(outside, "victim.txt").c_str(), joinPath(dir, "y.txt.part").c_str()),
            0);

  for (std::string rel : {"Photos/b.txt", "Photos/sub/b.txt", "A/B/c.txt", "A/B/victim.txt"}) {
    auto got = CreateInTree(dir, rel);
    ASSERT_FALSE(got.has_value()) << rel;
    // The error names the element that is the link, not the file asked for: "Photos/sub/b.txt"
    // stops at Photos, and "A/B/c.txt" passes the real folder A and stops at B.
    std::string link = rel.starts_with("A/") ? joinPath(dir, "A/B") : joinPath(dir, "Photos");
    EXPECT_EQ(got.error().Message(), link + " is a symbolic link");
  }

  struct Case {
    std::string name;
    std::string stored;
  };
  // A link takes up its name even when it dangles. For y.txt the name itself is free, but its
  // temporary name y.txt.part is taken, and that alone moves the file on to number 1.
  const Case cases[] = {
      {"victim.txt", "victim (1).txt"}, {"new.txt", "new (1).txt"}, {"y.txt", "y (1).txt"}};
  for (const auto& c : cases) {
    auto got = CreateInDownloads(dir, c.name);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->Path(), joinPath(dir, c.stored));
    ASSERT_TRUE(got->Write(bytesOf("overwritten")).has_value());
    ASSERT_TRUE(got->Commit().has_value());
  }

  EXPECT_EQ(namesIn(outside), (std::vector<std::string>{"victim.txt"}));
  EXPECT_EQ(readFile(joinPath(outside, "victim.txt")), "precious");
}

TEST_F(FileopsTest, CommitNeverReplacesWhatAppearedMeanwhile) {
  std::string dir = mkdir("dl");
  std::string outside = mkdir("outside");
  writeFile(joinPath(outside, "victim.txt"), "precious");

  // Both files are opened while their names are still free, so the numbering done at creation
  // cannot help. Only Commit can notice the clash and pick the next number.
  auto viaFile = CreateInDownloads(dir, "a.txt");
  auto viaLink = CreateInDownloads(dir, "b.txt");
  ASSERT_TRUE(viaFile.has_value() && viaLink.has_value());
  // Another program takes both names while the data is still arriving.
  writeFile(joinPath(dir, "a.txt"), "theirs");
  ASSERT_EQ(::symlink(joinPath(outside, "victim.txt").c_str(), joinPath(dir, "b.txt").c_str()), 0);

  ASSERT_TRUE(viaFile->Write(bytesOf("ours")).has_value());
  ASSERT_TRUE(viaFile->Commit().has_value());
  // Path is read after Commit because Commit may change it: it was a.txt at creation and is "a
  // (1).txt" now. A caller that reports the stored name has to ask at this point.
  EXPECT_EQ(viaFile->Path(), joinPath(dir, "a (1).txt"));
  ASSERT_TRUE(viaLink->Write(bytesOf("ours")).has_value());
  ASSERT_TRUE(viaLink->Commit().has_value());
  EXPECT_EQ(viaLink->Path(), joinPath(dir, "b (1).txt"));

  EXPECT_EQ(readFile(joinPath(dir, "a.txt")), "theirs");
  EXPECT_EQ(readFile(joinPath(dir, "a (1).txt")), "ours");
  EXPECT_EQ(readFile(joinPath(outside, "victim.txt")), "precious");
}

// ---- partial files

TEST_F(FileopsTest, IncomingFileAppearsOnlyOnCommit) {
  std::string dir = mkdir("dl");
  auto got = CreateInDownloads(dir, "big.bin");
  ASSERT_TRUE(got.has_value());
  IncomingFile f = std::move(*got);
  const std::string final = joinPath(dir, "big.bin");
  EXPECT_EQ(f.Path(), final);
  EXPECT_TRUE(f.IsOpen());

  Bytes block(protocol::FileChunkSize, 0xAB);
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(f.Write(block).has_value());
  // Counts bytes, not calls: four chunks of 16384 make 65536.
  EXPECT_EQ(f.Written(), 4 * 16384);
  EXPECT_FALSE(lexists(final));
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"big.bin.part"}));
  // While the transfer runs, its name is reserved for it.
  auto rival = CreateInDownloads(dir, "big.bin");
  ASSERT_TRUE(rival.has_value());
  // big.bin does not exist yet, but big.bin.part does, and that is enough for the second transfer
  // to move on to number 1.
  EXPECT_EQ(rival->Path(), joinPath(dir, "big (1).bin"));
  // Dropped before the commit, so its own temporary file is gone when the folder is listed below.
  rival->Abort();

  ASSERT_TRUE(f.Commit().has_value());
  EXPECT_FALSE(f.IsOpen());
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"big.bin"}));
  EXPECT_EQ(fs::file_size(final), 4u * 16384);
  // Once committed the object is closed. Later writes and commits return an error, so the finished
  // file cannot grow or be renamed again.
  EXPECT_FALSE(f.Write(block).has_value());
  EXPECT_FALSE(f.Commit().has_value());
}

TEST_F(FileopsTest, IncomingFileLeavesNothingWhenNotCommitted) {
  std::string dir = mkdir("dl");
  struct Case {
    const char* what;
    // Takes the optional by reference so that a case can destroy the object itself, not only call
    // a method on it.
    std::function<void(std::optional<IncomingFile>&)> end;
  };
  const Case cases[] = {
      {"abort", [](std::optional<IncomingFile>& f) { f->Abort(); }},
      {"abort twice",
       [](std::optional<IncomingFile>& f) {
         f->Abort();
         f->Abort();
       }},
      {"destroyed (session end)", [](std::optional<IncomingFile>& f) { f.reset(); }},
      {"moved over", [](std::optional<IncomingFile>& f) { *f = IncomingFile(); }},
  };
  for (const auto& c : cases) {
    auto got = CreateInTree(dir, "T/sub/part.bin");
    ASSERT_TRUE(got.has_value()) << c.what;
    // The object moves into an optional whose life a case can end early. The emptied one in got is
    // still alive when the folder is checked.
    std::optional<IncomingFile> f(std::move(*got));
    ASSERT_TRUE(f->Write(bytesOf("half of it")).has_value());
    c.end(f);
    // Only the partial file goes. T/sub stays and is reused by the next case; listing it would
    // throw if it had been removed.
    EXPECT_TRUE(namesIn(dir + "/T/sub").empty()) << c.what;
  }
}

TEST_F(FileopsTest, VeryLongNamesGetAShortenedTemporaryName) {
  std::string dir = mkdir("dl");
  std::string name = std::string(250, 'n') + ".txt";  // 254 bytes: no room for ".part"
  auto first = CreateInDownloads(dir, name);
  // Opened while the first is still running. The two names share their first 250 bytes, so merely
  // cutting them to length would give both transfers the same temporary name.
  auto second = CreateInDownloads(dir, std::string(250, 'n') + ".dat");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_NE(partialName(name), partialName(std::string(250, 'n') + ".dat"));
  // 255 bytes is the usual limit for one name on Linux file systems. The 254-byte name plus
  // ".part" would be 259, so it has to be shortened to fit.
  EXPECT_EQ(partialName(name).size(), 255u);
  ASSERT_TRUE(first->Commit().has_value());
  second->Abort();
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{name}));

  // One byte over the limit. Only the temporary name is shortened; a final name that is too long
  // is an error, not a silently different file.
  auto tooLong = CreateInDownloads(dir, std::string(256, 'x'));
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_TRUE(base::Is(tooLong.error(), std::errc::filename_too_long)) << tooLong.error().Message();
}

// ---- uniquePath

TEST_F(FileopsTest, UniquePathNumbersBeforeTheLastDot) {
  std::string dir = mkdir("u");
  for (std::string_view f :
       {"report.pdf", "report (1).pdf", "archive.tar.gz", "README", ".bashrc"}) {
    writeFile(joinPath(dir, f), "");
  }
  ASSERT_EQ(::symlink("/nowhere", joinPath(dir, "dangling.txt").c_str()), 0);
  struct Case {
    std::string name;
    std::string want;
  };
  // The number goes before the last dot only, so "archive.tar.gz" becomes "archive.tar (1).gz". In
  // ".bashrc" the last dot is the first character, which leaves nothing before it and gives "
  // (1).bashrc". report.pdf gets 2 because 1 is taken.
  const Case cases[] = {
      {"report.pdf", "report (2).pdf"}, {"archive.tar.gz", "archive.tar (1).gz"},
      {"README", "README (1)"},         {".bashrc", " (1).bashrc"},
      {"free.txt", "free.txt"},         {"dangling.txt", "dangling (1).txt"},
  };
  // uniquePath only looks for a free name and creates nothing, so these cases do not affect one
  // another.
  for (const auto& c : cases)
    EXPECT_EQ(uniquePath(joinPath(dir, c.name)), joinPath(dir, c.want)) << c.name;
}

// ---- Parent

TEST(FileopsParentTest, StepsUpOneFolder) {
  struct Case {
    std::string path;
    std::string want;
  };
  // The form of the path, not the platform, decides the rules, so Windows paths work here too and
  // come back with backslashes. Dots are resolved first: "/home/./bob/../ann/x" is /home/ann/x,
  // whose parent is /home/ann. A root has no parent and gives "", which List answers with the
  // roots; a drive root keeps its backslash.
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"/", ""},
      {"//", ""},
      {"/home", "/"},
      {"/home/bob/", "/home"},
      {"/home/bob", "/home"},
      {"/home/./bob/../ann/x", "/home/ann"},
      {"/..", ""},
      {"C:\\Users\\Bob\\", "C:\\Users"},
      {"C:\\Users", "C:\\"},
      {"C:\\", ""},
      {"C:/Users/Bob", "C:\\Users"},
      {"C:\\a\\..\\b", "C:\\"},
      {"D:\\x\\.\\y\\", "D:\\x"},
      {"\\Users\\Bob", "\\Users"},
      {"C:", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Parent(c.path), c.want) << base::Quote(c.path);
}

// ---- MoveInto and copyFile

std::string otherFileSystemDir() {
  // Gives a new folder on /dev/shm, or "" when that is missing, shares the device number of the
  // temp folder or cannot be written. The folder lies outside root_, so the caller has to remove
  // it.
  struct stat a, b;
  if (::stat("/dev/shm", &b) != 0 || ::stat(::testing::TempDir().c_str(), &a) != 0) return "";
  if (a.st_dev == b.st_dev) return "";
  std::string tmpl = "/dev/shm/fileops_test_XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return "";
  return tmpl;
}

TEST_F(FileopsTest, MoveIntoAcrossFileSystemsCopiesThenDeletes) {
  std::string src = otherFileSystemDir();
  if (src.empty())
    GTEST_SKIP() << "/dev/shm is missing or on the same file system as the temp folder; "
                    "MoveIntoCopiesWhenRenameFails covers the copy path";
  // The 17 extra bytes make 3145745 in all, which is no multiple of a power-of-two buffer, so the
  // last piece of the copy is a short one.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  std::mt19937 rng(1);
  for (char& c : big)
    c = static_cast<char>(rng());
  writeFile(joinPath(src, "a.bin"), big);
  writeFile(joinPath(src, "b.txt"), "bee");
  std::string target = path("saved/deeper");
  fs::create_directories(target);
  writeFile(joinPath(target, "b.txt"), "already here");

  MoveResult got = MoveInto({joinPath(src, "a.bin"), joinPath(src, "b.txt")}, target);
  std::error_code ec;
  // Comes before the assertions because a failed ASSERT leaves the test at once, and TearDown
  // removes only root_.
  fs::remove_all(src, ec);

  ASSERT_TRUE(got.Status.has_value()) << got.Status.error().Message();
  EXPECT_EQ(got.Targets,
            (std::vector<std::string>{joinPath(target, "a.bin"), joinPath(target, "b (1).txt")}));
  EXPECT_EQ(readFile(joinPath(target, "a.bin")), big);
  EXPECT_EQ(readFile(joinPath(target, "b (1).txt")), "bee");
  EXPECT_EQ(readFile(joinPath(target, "b.txt")), "already here");
}

TEST_F(FileopsTest, MoveIntoRenamesWithinOneFileSystem) {
  std::string src = mkdir("src");
  writeFile(joinPath(src, "x.txt"), "x");
  // Neither "new" nor "new/folder" exists yet; the move makes both.
  MoveResult got = MoveInto({joinPath(src, "x.txt")}, path("new/folder"));
  ASSERT_TRUE(got.Status.has_value()) << got.Status.error().Message();
  EXPECT_EQ(got.Targets, (std::vector<std::string>{path("new/folder/x.txt")}));
  EXPECT_EQ(readFile(path("new/folder/x.txt")), "x");
  EXPECT_FALSE(lexists(joinPath(src, "x.txt")));
}

// Forces the copy path through the rename seam, whatever file systems the
// machine has.
TEST_F(FileopsTest, MoveIntoCopiesWhenRenameFailsAndStopsAtTheFirstFailedCopy) {
  std::string src = mkdir("src");
  writeFile(joinPath(src, "one.txt"), "1");
  writeFile(joinPath(src, "two.txt"), "2");
  std::string target = mkdir("target");
  writeFile(joinPath(target, "one.txt"), "old");
  // Stands in for rename and fails the way the real call does between two file systems: it returns
  // -1 with errno set to EXDEV.
  auto crossDevice = [](const std::string&, const std::string&) {
    errno = EXDEV;
    return -1;
  };

  MoveResult got =
      moveInto({joinPath(src, "one.txt"), joinPath(src, "gone.txt"), joinPath(src, "two.txt")},
               target, crossDevice);
  // The targets hold what was moved before the failure, so a caller can tell a partly done move
  // from one that did nothing.
  EXPECT_EQ(got.Targets, (std::vector<std::string>{joinPath(target, "one (1).txt")}));
  ASSERT_FALSE(got.Status.has_value());
  EXPECT_EQ(got.Status.error().Message(),
            "gone.txt: open " + joinPath(src, "gone.txt") + ": No such file or directory");
  EXPECT_EQ(readFile(joinPath(target, "one (1).txt")), "1");
  EXPECT_EQ(readFile(joinPath(target, "one.txt")), "old");
  // The source is gone only because its copy was completed. The file after the failed one keeps
  // its place.
  EXPECT_FALSE(lexists(joinPath(src, "one.txt")));
  EXPECT_TRUE(lexists(joinPath(src, "two.txt")));  // never reached
  EXPECT_EQ(namesIn(target), (std::vector<std::string>{"one (1).txt", "one.txt"}));
}

TEST_F(FileopsTest, MoveIntoFailsWhenTheFolderCannotBeMade) {
  writeFile(path("file"), "");
  // The source does not exist either, but the target folder is dealt with first, so the error is
  // about the folder.
  MoveResult got = MoveInto({path("whatever")}, path("file/sub"));
  EXPECT_TRUE(got.Targets.empty());
  ASSERT_FALSE(got.Status.has_value());
  EXPECT_TRUE(base::Is(got.Status.error(), std::errc::not_a_directory))
      << got.Status.error().Message();
}

TEST_F(FileopsTest, CopyFileNeverReplacesAndCleansUpOnFailure) {
  writeFile(path("src.txt"), "new");
  writeFile(path("dst.txt"), "old");
  auto exists = copyFile(path("src.txt"), path("dst.txt"));
  ASSERT_FALSE(exists.has_value());
  EXPECT_TRUE(base::Is(exists.error(), std::errc::file_exists));
  EXPECT_EQ(readFile(path("dst.txt")), "old");

  // A folder opens but cannot be read: the half-made target goes.
  std::string dir = mkdir("folder");
  auto unreadable = copyFile(dir, path("copy"));
  ASSERT_FALSE(unreadable.has_value());
  // Opening a folder for reading works and only the read fails, so this error code shows that the
  // copy got past the open.
  EXPECT_TRUE(base::Is(unreadable.error(), std::errc::is_a_directory))
      << unreadable.error().Message();
  EXPECT_FALSE(lexists(path("copy")));

  ASSERT_TRUE(copyFile(path("src.txt"), path("fresh.txt")).has_value());
  EXPECT_EQ(readFile(path("fresh.txt")), "new");
}

// ---- roots and the received-files folder

TEST(FileopsDrivesTest, RootThenHomeThenMountsByPlace) {
  // The table has the layout of /proc/mounts, where a space in a path is written as \040 in octal.
  // /proc and /mediaextra must be left out, the latter because it merely begins like /media. The
  // second /mnt/backup, "/" and /home/ann check that no place is listed twice.
  const std::string mounts =
      "proc /proc proc rw 0 0\n"
      "/dev/sdc1 /mnt/backup ext4 rw 0 0\n"
      "/dev/sdb1 /run/media/ann/USB\\040STICK vfat rw 0 0\n"
      "/dev/sdd1 /media/ann/Camera vfat rw 0 0\n"
      "/dev/sde1 /media/ann/Archive ext4 rw 0 0\n"
      "/dev/sdf1 /mediaextra ext4 rw 0 0\n"
      "/dev/sdc1 /mnt/backup ext4 rw 0 0\n"
      "/dev/vda / ext4 rw 0 0\n"
      "tmpfs /home/ann tmpfs rw 0 0\n";
  struct Case {
    std::string home;
    std::string table;
    std::vector<std::string> want;
  };
  // Mounts under /media come first, then /run/media, then /mnt, whatever their order in the table;
  // within /media, Archive precedes Camera. A home that is empty, relative or the root itself adds
  // nothing.
  const Case cases[] = {
      {"/home/ann",
       mounts,
       {"/", "/home/ann", "/media/ann/Archive", "/media/ann/Camera", "/run/media/ann/USB STICK",
        "/mnt/backup"}},
      {"/home/ann/", "", {"/", "/home/ann"}},
      {"/", "", {"/"}},
      {"", "x /mnt ext4 rw 0 0\n", {"/", "/mnt"}},
      {"relative/home", "", {"/"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(drivesFrom(c.home, c.table), c.want) << c.home;
}

TEST(FileopsDrivesTest, RealRootsStartWithRootAndHome) {
  ScopedEnv home("HOME", "/srv/somebody");
  std::vector<std::string> got = Drives();
  // Further entries depend on what the machine has mounted, so only the first two are compared.
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0], "/");
  EXPECT_EQ(got[1], "/srv/somebody");
}

TEST(FileopsDownloadDirTest, ParsesUserDirsLikeXdgUserDir) {
  const std::string home = "/home/ann";
  struct Case {
    std::string text;
    // No value means that the text holds no usable download folder.
    std::optional<std::string> want;
  };
  // The last valid line wins. Quotes are required, a backslash escapes the next character and a
  // trailing slash is dropped. $HOME counts only as a whole word, so $HOMEWORK is not expanded,
  // and the result must be absolute.
  const Case cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "/home/ann/Downloads"},
      {"# comment\n  XDG_DOWNLOAD_DIR = \"$HOME/T\\\"l\\\\charge ments/\"\n",
       "/home/ann/T\"l\\charge ments"},
      {"XDG_DOWNLOAD_DIR=\"/data/dl\"\nXDG_MUSIC_DIR=\"$HOME/Music\"\n", "/data/dl"},
      {"XDG_DOWNLOAD_DIR=\"/first\"\nXDG_DOWNLOAD_DIR=\"/second\"\n", "/second"},
      {"XDG_DOWNLOAD_DIR=\"relative/dir\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOMEWORK/x\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOME/unterminated\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=$HOME/unquoted\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", std::nullopt},  // the home folder itself disables it
      {"XDG_DOWNLOAD_DIRX=\"/x\"\n#XDG_DOWNLOAD_DIR=\"/y\"\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(downloadDirFrom(c.text, home), c.want) << c.text;
}

class FileopsDownloadDirEnvTest : public FileopsTest {};

TEST_F(FileopsDownloadDirEnvTest, UsesTheXdgDownloadFolderElseDownloads) {
  std::string home = mkdir("home/ann");
  std::string config = mkdir("config");
  ScopedEnv homeEnv("HOME", home);
  ScopedEnv configEnv("XDG_CONFIG_HOME", config);

  // No user-dirs.dirs: ~/Downloads.
  Location loc = ReceivedFilesLocation();
  EXPECT_EQ(loc.Path, home + "/Downloads/BrenvoConnect");
  // The label starts at the home folder's own name and leaves out the path above it, which makes
  // it shorter than the real path.
  EXPECT_EQ(loc.Label, "ann/Downloads/BrenvoConnect");

  writeFile(joinPath(config, "user-dirs.dirs"), "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n");
  // The settings are read again on each call, so a changed user-dirs.dirs takes effect without a
  // restart.
  loc = ReceivedFilesLocation();
  EXPECT_EQ(loc.Path, home + "/Téléchargements/BrenvoConnect");
  EXPECT_EQ(loc.Label, "ann/Téléchargements/BrenvoConnect");

  auto made = DefaultDownloadDir();
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_EQ(*made, loc.Path);
  EXPECT_TRUE(fs::is_directory(*made));
  // Deleting it between transfers does no harm: the next call makes it again.
  fs::remove_all(*made);
  ASSERT_TRUE(DefaultDownloadDir().has_value());
  EXPECT_TRUE(fs::is_directory(loc.Path));
  // Only its owner may enter it, also when an earlier version opened it up.
  const mode_t mask = currentUmask();
  struct stat st;
  ASSERT_EQ(::stat(loc.Path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700 & ~mask);
  ASSERT_EQ(::chmod(loc.Path.c_str(), 0755), 0);
  ASSERT_TRUE(DefaultDownloadDir().has_value());
  ASSERT_EQ(::stat(loc.Path.c_str(), &st), 0);
  // No mask here, unlike above: a new folder's mode passes through the umask, but chmod on an
  // existing one sets the exact bits.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  writeFile(joinPath(config, "user-dirs.dirs"), "XDG_DOWNLOAD_DIR=\"/dl\"\n");
  // Only the location is asked for. DefaultDownloadDir would try to create /dl on the machine that
  // runs the test.
  loc = ReceivedFilesLocation();
  EXPECT_EQ(loc.Path, "/dl/BrenvoConnect");
  EXPECT_EQ(loc.Label, "dl/BrenvoConnect");
}

TEST_F(FileopsDownloadDirEnvTest, ReportsTheMkdirError) {
  std::string home = mkdir("home");
  writeFile(joinPath(home, "Downloads"), "a file, not a folder");
  ScopedEnv homeEnv("HOME", home);
  // An empty configuration folder keeps the user's real user-dirs.dirs out of the test, so the
  // path leads through home/Downloads, where the regular file blocks it.
  ScopedEnv configEnv("XDG_CONFIG_HOME", mkdir("config"));
  auto got = DefaultDownloadDir();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), std::errc::not_a_directory)) << got.error().Message();
}

TEST(FileopsLowerNameTest, LowersLettersOfCommonScripts) {
  EXPECT_EQ(lowerName("ABC xyz"), "abc xyz");
  // The sign × lies among the capital letters of Latin-1 but has no lower case; adding the usual
  // 32 would turn it into ÷. Ÿ lies outside that block, at U+0178, while its small letter is
  // U+00FF.
  EXPECT_EQ(lowerName("ÄÖÜ×Ÿ"), "äöü×ÿ");
  // The distance between the two cases differs: 1 for Ł, 32 for Σ and Ж, 38 for Ά and 80 for Ё.
  // One fixed offset would not do.
  EXPECT_EQ(lowerName("ŁĄĘ ΣΩ Ά ЖЁ"), "łąę σω ά жё");
  // Bytes that are not valid UTF-8 pass through unchanged, and lowering goes on after them. The
  // literal is split because the hex escape would otherwise take the A as a further digit.
  EXPECT_EQ(lowerName("日本\xff\xfe"
                      "A"),
            "日本\xff\xfe"
            "a");
}

}  // namespace
}  // namespace fileops
