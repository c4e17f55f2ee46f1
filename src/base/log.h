// The process-wide log.
//
// One line per entry: "YYYY/MM/DD HH:MM:SS message" in local time, control
// characters in the message escaped (\n, \x1b, ...) so that text from another
// machine cannot start a line of its own or reach a terminal. Lines go to
// standard error until OpenLogFile succeeds, then are appended to that file.
// Safe to call from any thread; a line is never split or interleaved.
// Messages begin with their component ("agent: ", "viewer: ", ...); there are
// no levels.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"

namespace base {

void Log(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> text, Args&&... args) {
  Log(fmt::format(text, std::forward<Args>(args)...));
}

// Appends to path from now on. The file is created with mode 0600 when
// missing; an existing one loses any group and other permissions.
Status OpenLogFile(const std::filesystem::path& path);

// Tests: receive every complete line (with its time stamp, without the line
// feed) instead of the file or standard error. Pass nullptr to restore.
using LogSink = std::function<void(std::string_view line)>;
void SetLogSink(LogSink sink);

// "YYYY/MM/DD HH:MM:SS " for the given moment, local time.
std::string LogTimestamp(std::time_t when);

}  // namespace base
