#include "base/log.h"

#include <fstream>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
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

}  // namespace
}  // namespace base
