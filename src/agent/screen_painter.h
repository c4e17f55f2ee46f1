// Tests: draws on an X display through a connection of its own, so tests
// can show known content to the capturer without including X headers.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace agent::testing {

// Puts a w x h picture of BGRX bytes (rows packed) on the root window of
// display at (0, 0) and waits until the server has drawn it.
base::Status PaintRoot(const std::string& display, std::span<const uint8_t> bgrx, int w, int h);

// Changes the screen's size through RandR, as plugging in or removing a
// monitor does (Xvfb started with RandR on).
base::Status ResizeRoot(const std::string& display, int w, int h);

}  // namespace agent::testing
