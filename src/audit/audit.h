// The audit log: a durable, append-only file of JSON lines on the shared
// machine recording who asked for access, what the local user answered, when
// sessions started and ended, and which files the technician touched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace audit {

// One record. Every key but time and kind is left out when empty or zero.
struct Event {
  base::Time Time;  // the zero value (the epoch) means "now"
  std::string Kind;
  std::string Session;
  std::string Actor;
  std::string Peer;
  std::string Path;
  int64_t Bytes = 0;
  std::string Detail;
};

// The record as one JSON line (with its line feed): keys in the order above,
// the time in UTC as RFC 3339 with nanoseconds (trailing zeros dropped), and
// <, > and & escaped.
std::string EncodeEvent(const Event& e);

// "2024-03-01T12:00:00.5Z": UTC, fraction to nanoseconds without trailing zeros.
std::string FormatTime(base::Time t);

class Log {
 public:
  // Creates the folder part of path and its missing parents (mode 0750)
  // unless it is empty or ".", and opens path for appending, creating it
  // (mode 0600) when missing. A last line left without its line feed (a
  // writer that died part-way through a record) is ended before the first
  // record this log writes.
  static base::Result<std::unique_ptr<Log>> Open(const std::filesystem::path& path);
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Appends e as one line and syncs it to disk before returning. A zero time
  // becomes the current time. Failures are ignored: the audit log never stops
  // the program.
  void Write(Event e);

  // Closes the file; later writes do nothing.
  base::Status Close();

 private:
  explicit Log(int fd) : fd(fd) {}

  std::mutex mu;  // guards fd and partial, and serialises whole records
  int fd;
  bool partial = false;  // the last record in the file was cut short
};

}  // namespace audit
