/*
 * Checks the audit log against real files: the exact JSON text of a record, folder and file modes,
 * appending, and what stays on disk when a write is cut short. The tests that touch files share a
 * fixture that names a separate folder for each of them, write through a log opened there and read
 * the file back. Write reports no failures, so the file's contents are what the tests judge by.
 * The last test starts a separate writer program, kills it and lets a second run append to the
 * same file.
 */
#include "audit/audit.h"

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "base/testing/eventually.h"
#include "protocol/json.h"

extern char** environ;

namespace audit {
namespace {

using namespace std::chrono_literals;

// The cast rounds toward zero if the system clock counts in steps coarser than a nanosecond, so
// the cases with fine fractions need a clock with nanosecond steps.
base::Time at(int64_t unixSeconds, int64_t nanos = 0) {
  return base::Time(std::chrono::seconds(unixSeconds)) +
         std::chrono::duration_cast<base::Time::duration>(std::chrono::nanoseconds(nanos));
}

// Keeps every byte, line feeds included, which readLines drops. A missing file reads as empty.
std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A last line without its line feed is returned like any other, so a cut record counts as a line
// here.
std::vector<std::string> readLines(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// SetUp only names the folder and clears leftovers; it does not create it. A test either creates
// it or leaves that to Log::Open.
class AuditFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdir and open strip the umask's bits from the mode they are given. 022 takes nothing from
    // 0750 or 0600, whereas an inherited 077 would turn 0750 into 0700 and fail the mode test.
    oldMask = ::umask(022);
    dir = std::filesystem::temp_directory_path() /
          ("audit_test_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir);
    ::umask(oldMask);
  }
  std::filesystem::path dir;
  mode_t oldMask = 0;
};

// Kind is written even when empty, and bytes is dropped only at zero, so -1 stays. The fraction is
// padded to nine digits before its trailing zeros go: 1000 ns becomes 000001000, then .000001. The
// case at time 0 prints the epoch because only Write replaces a zero time, not EncodeEvent.
TEST(AuditEncodeTest, KeysInOrderEmptyOnesLeftOut) {
  struct Case {
    Event e;
    std::string want;
  } cases[] = {
      {{.Time = at(1709294400),
        .Kind = "consent.requested",
        .Session = "123456789",
        .Actor = "Ann",
        .Peer = "v1"},
       R"({"time":"2024-03-01T12:00:00Z","kind":"consent.requested","session":"123456789","actor":"Ann","peer":"v1"})"},
      {{.Time = at(1709294400, 500000000),
        .Kind = "consent.denied",
        .Session = "1",
        .Actor = "Ann",
        .Peer = "v1",
        .Detail = "declined by the user"},
       R"({"time":"2024-03-01T12:00:00.5Z","kind":"consent.denied","session":"1","actor":"Ann","peer":"v1","detail":"declined by the user"})"},
      {{.Time = at(1709294400, 123456789),
        .Kind = "file.sent_to_technician",
        .Actor = "Ann",
        .Path = "/home/u/a.txt",
        .Bytes = 42},
       R"({"time":"2024-03-01T12:00:00.123456789Z","kind":"file.sent_to_technician","actor":"Ann","path":"/home/u/a.txt","bytes":42})"},
      {{.Time = at(1709294400, 1000),
        .Kind = "file.received_from_technician",
        .Bytes = 0,
        .Detail = ""},
       R"({"time":"2024-03-01T12:00:00.000001Z","kind":"file.received_from_technician"})"},
      {{.Time = at(0), .Kind = ""}, R"({"time":"1970-01-01T00:00:00Z","kind":""})"},
      {{.Time = at(1709294400), .Kind = "consent.requested", .Actor = "<b>Tom & Jerry</b>"},
       R"({"time":"2024-03-01T12:00:00Z","kind":"consent.requested","actor":"\u003cb\u003eTom \u0026 Jerry\u003c/b\u003e"})"},
      {{.Time = at(1709294400), .Kind = "session.ended", .Bytes = -1, .Detail = "a\"b\nc"},
       R"({"time":"2024-03-01T12:00:00Z","kind":"session.ended","bytes":-1,"detail":"a\"b\nc"})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EncodeEvent(c.e), c.want + "\n");
}

TEST_F(AuditFileTest, CreatesFoldersAndFileWithPrivateModes) {
  auto path = dir / "a" / "b" / "audit.jsonl";
  auto log = Log::Open(path);
  ASSERT_TRUE(log) << log.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (auto d : {dir, dir / "a", dir / "a" / "b"}) {
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u) << d;
  }
}

TEST_F(AuditFileTest, AppendsAndNeverTruncates) {
  std::filesystem::create_directories(dir);
  auto path = dir / "audit.jsonl";
  std::ofstream(path) << "existing line\n";
  // Each round's log is destroyed at the end of the loop body, which closes the file, so round 1
  // opens a file that already holds two lines.
  for (int round = 0; round < 2; round++) {
    auto log = Log::Open(path);
    ASSERT_TRUE(log) << log.error().Message();
    (*log)->Write({.Time = at(1709294400), .Kind = "round" + std::to_string(round)});
  }
  EXPECT_THAT(
      readLines(path),
      ::testing::ElementsAre("existing line", R"({"time":"2024-03-01T12:00:00Z","kind":"round0"})",
                             R"({"time":"2024-03-01T12:00:00Z","kind":"round1"})"));
}

TEST_F(AuditFileTest, ZeroTimeMeansNow) {
  auto path = dir / "audit.jsonl";
  auto log = Log::Open(path);
  ASSERT_TRUE(log);
  auto before = std::chrono::system_clock::now();
  (*log)->Write({.Kind = "consent.granted"});
  auto after = std::chrono::system_clock::now();
  auto lines = readLines(path);
  ASSERT_EQ(lines.size(), 1u);
  auto obj = protocol::ParseJson(lines[0]);
  ASSERT_TRUE(obj);
  std::string stamp = (*obj)["time"];
  // Same second as the clock around the call, in UTC.
  EXPECT_THAT(stamp, ::testing::EndsWith("Z"));
  // The first 19 characters reach to the seconds (2024-03-01T12:00:00); the fraction after them
  // varies in length. Either bound may match, since the second can change during the call.
  std::string lo = FormatTime(before).substr(0, 19), hi = FormatTime(after).substr(0, 19);
  EXPECT_TRUE(stamp.substr(0, 19) == lo || stamp.substr(0, 19) == hi) << stamp;
}

// Each thread fills its actor with 500 copies of one letter. Records that mixed would break the
// JSON, change the count of 100 lines or put two letters in one actor.
TEST_F(AuditFileTest, ConcurrentRecordsComeOutAsWholeLines) {
  auto path = dir / "audit.jsonl";
  auto log = Log::Open(path);
  ASSERT_TRUE(log);
  const int threads = 4, each = 25;
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; t++) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < each; i++) {
        (*log)->Write({.Kind = "file.directory_listed",
                       .Actor = std::string(500, static_cast<char>('a' + t)),
                       .Path = std::to_string(i)});
      }
    });
  }
  for (auto& w : writers)
    w.join();
  auto lines = readLines(path);
  ASSERT_EQ(lines.size(), static_cast<size_t>(threads * each));
  for (const auto& line : lines) {
    auto obj = protocol::ParseJson(line);
    ASSERT_TRUE(obj) << line;
    std::string actor = (*obj)["actor"];
    EXPECT_EQ(actor, std::string(500, actor[0]));
  }
}

TEST_F(AuditFileTest, ARecordCutShortDoesNotSpoilTheNextOne) {
  auto path = dir / "audit.jsonl";
  auto log = Log::Open(path);
  ASSERT_TRUE(log);
  (*log)->Write({.Time = at(1709294400), .Kind = "first"});
  auto size = std::filesystem::file_size(path);

  // A file size limit stands in for a full disk: the next write stops part-way.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered, so an unprivileged process may raise it again afterwards.
  // SIGXFSZ has to be ignored meanwhile, because its default action ends the process.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  // Leaves room for 20 bytes of the second record. The first write call stores those, the next one
  // fails, and Write marks the record as partial, so the third record begins with a line feed.
  small.rlim_cur = size + 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  (*log)->Write({.Time = at(1709294400), .Kind = "cut short", .Detail = std::string(100, 'x')});
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, oldHandler);

  (*log)->Write({.Time = at(1709294400), .Kind = "third"});
  auto lines = readLines(path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].size(), 20u);  // the stump of the cut record
  EXPECT_EQ(lines[2], R"({"time":"2024-03-01T12:00:00Z","kind":"third"})");
}

TEST_F(AuditFileTest, OpenFailsWhereTheFolderCannotBe) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "file") << "x";
  // mkdir on the existing regular file gives EEXIST, which makeFolders accepts for any path. Its
  // final stat is what finds that this is no folder, and the error names the path.
  auto log = Log::Open(dir / "file" / "audit.jsonl");
  ASSERT_FALSE(log);
  EXPECT_THAT(log.error().Message(), ::testing::HasSubstr("file"));

  auto ok = Log::Open(dir / "audit.jsonl");
  ASSERT_TRUE(ok);
  ASSERT_TRUE((*ok)->Close());
  (*ok)->Write({.Kind = "after close"});  // ignored
  EXPECT_TRUE(readLines(dir / "audit.jsonl").empty());
}

// A writer process killed part-way (SIGKILL, nothing of it runs after):
// every record it finished stays a whole line, and the next run appends
// after them on a line of its own, also after a record a full disk cut short.
TEST_F(AuditFileTest, AWriterKilledPartWayLeavesWholeLinesAndTheNextRunAppends) {
  // Builds the line the writer program produces for number i, so the fields here must match those
  // in audit_writer.cc.
  auto record = [](const char* actor, int i) {
    return EncodeEvent({.Time = at(1709294400),
                        .Kind = "test.record",
                        .Actor = actor,
                        .Detail = fmt::format("{:010d}", i)});
  };
  // One size serves all records: the time is fixed, the number is padded to ten digits, and run1
  // and run2 have the same length.
  const uintmax_t size = record("run1", 0).size();
  // In the second case the limit falls half a record after the 40th, and killAt equals it because
  // the file can grow no further.
  struct Case {
    const char* name;
    uintmax_t limit;   // the file size the first run may reach; 0: none
    uintmax_t killAt;  // the first run is killed once the file is this long
  } cases[] = {
      {"killed while writing", 0, 300 * size},
      {"killed once the disk was full", 40 * size + size / 2, 40 * size + size / 2},
  };
  // args is taken by value so that its strings outlive the posix_spawn call. The pointers are
  // collected after the insert, which may move the strings.
  auto spawn = [](std::vector<std::string> args) {
    args.insert(args.begin(), AUDIT_WRITER_BINARY);
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    return pid;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    auto path = dir / "audit.jsonl";
    std::vector<std::string> first = {path.string(), "run1", "0"};
    if (c.limit != 0) first.push_back(std::to_string(c.limit));
    pid_t pid = spawn(first);
    // A failed spawn leaves pid at 0, and kill with pid 0 would signal the test's whole process
    // group.
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(base::testing::Eventually([&] {
      std::error_code ec;
      // On an error, such as the file not existing yet, file_size returns the largest uintmax_t,
      // which would pass the comparison; the check of ec rules that out.
      return std::filesystem::file_size(path, ec) >= c.killAt && !ec;
    }));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Proves that the signal ended the writer, not an early exit of its own.
    ASSERT_TRUE(WIFSIGNALED(status));

    std::string before = readAll(path);
    ASSERT_FALSE(before.empty());
    // With the limit, the file holds 40 * size + size / 2 bytes: whole is 40 and the remainder
    // makes torn true.
    const size_t whole = before.size() / size;
    const bool torn = before.size() % size != 0;
    EXPECT_EQ(torn, c.limit != 0);
    for (size_t i = 0; i < whole; ++i)
      ASSERT_EQ(before.substr(i * size, size), record("run1", static_cast<int>(i)));

    // This run gets no size limit, so it can append past the point where the first one stopped,
    // and it exits after five records.
    pid = spawn({path.string(), "run2", "5"});
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // The first run's bytes stay as they were; then the stump (if any) ends
    // its line, and the second run's records follow whole.
    std::string after = readAll(path);
    ASSERT_TRUE(after.starts_with(before));
    std::string expected = before + (torn ? "\n" : "");
    for (int i = 0; i < 5; ++i)
      expected += record("run2", i);
    EXPECT_EQ(after, expected);
    auto lines = readLines(path);
    // For the case with the limit this is 40 + 1 + 5 = 46 lines, with the stump at index 40.
    ASSERT_EQ(lines.size(), whole + (torn ? 1 : 0) + 5);
    for (size_t i = 0; i < lines.size(); ++i) {
      if (torn && i == whole) continue;  // the stump of the cut record
      EXPECT_TRUE(protocol::ParseJson(lines[i])) << "line " << i << ": " << lines[i];
    }
  }
}

}  // namespace
}  // namespace audit
