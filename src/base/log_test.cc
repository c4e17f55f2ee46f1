#include "base/log.h"

#include <fstream>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace base {
namespace {

TEST(LogTest, LineFormatIsLocalDateTimeThenMessage) {
  std::vector<std::string> lines;
  SetLogSink([&](std::string_view line) { lines.emplace_back(line); });
  Logf("agent: phase {}", "ready");
  SetLogSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} agent: phase ready)")))
      << lines[0];
}

TEST(LogTest, TimestampUsesLocalTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(LogTimestamp(0), "1970/01/01 00:00:00 ");
  setenv("TZ", "Asia/Kolkata", 1);  // +05:30 from the tz database (falls back to UTC without it)
  tzset();
  std::string t = LogTimestamp(86399);
  EXPECT_TRUE(t == "1970/01/02 05:29:59 " || t == "1970/01/01 23:59:59 ") << t;
  unsetenv("TZ");
  tzset();
}

TEST(LogTest, FileIsAppendedAndLinesNeverInterleave) {
  std::string path = ::testing::TempDir() + "/log_test_" + std::to_string(getpid()) + ".log";
  { std::ofstream(path) << "earlier line\n"; }
  ASSERT_TRUE(OpenLogFile(path).has_value());
  constexpr int threads = 8, perThread = 500;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([t] {
      for (int i = 0; i < perThread; ++i)
        Logf("test: thread {} line {} {}", t, i, std::string(200, 'x'));
    });
  }
  for (auto& th : pool)
    th.join();

  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "earlier line");
  std::regex shape(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} test: thread \d line \d+ x{200})");
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    ASSERT_TRUE(std::regex_match(line, shape)) << line;
  }
  EXPECT_EQ(count, threads * perThread);

  EXPECT_FALSE(OpenLogFile("/nonexistent-dir/x.log").has_value());
  std::remove(path.c_str());
}

// The log names files and people: only its owner may read it, whether it is
// made now or was made before with wider permissions.
TEST(LogTest, FileIsTheOwnersOnly) {
  const ::mode_t old = ::umask(0);  // the mode must not depend on the caller's umask
  for (bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "existing file" : "new file");
    std::string path = ::testing::TempDir() + "/log_mode_test_" + std::to_string(getpid()) + ".log";
    std::remove(path.c_str());
    if (existed) {
      std::ofstream(path) << "earlier line\n";
      ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    }
    ASSERT_TRUE(OpenLogFile(path).has_value());
    Logf("test: mode");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << std::oct << (st.st_mode & 0777);
    std::remove(path.c_str());
  }
  ::umask(old);
}

// Text from another machine inside a message cannot start a line of its own
// or send escapes to a terminal showing the log.
TEST(LogTest, ControlCharactersAreEscaped) {
  std::vector<std::string> lines;
  SetLogSink([&](std::string_view line) { lines.emplace_back(line); });
  Logf("files: sending {} (3 bytes)", "/tmp/a\n2024/01/01 00:00:00 agent: forged\x1b[2J\r\xc2\x9b");
  Logf("plain\ttab, é and a final line feed\n");
  SetLogSink(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(
      lines[0].substr(20),
      "files: sending /tmp/a\\n2024/01/01 00:00:00 agent: forged\\x1b[2J\\r\\u009b (3 bytes)");
  EXPECT_EQ(lines[1].substr(20), "plain\ttab, é and a final line feed");
}

}  // namespace
}  // namespace base
