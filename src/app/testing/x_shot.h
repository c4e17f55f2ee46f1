// Reads another program's window back from the X server, for the program's
// end-to-end tests and the README's pictures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "ui/canvas.h"

namespace app::testing {

// A window's contents, one ui::Color per pixel, row by row.
struct Shot {
  int W = 0, H = 0;
  std::vector<ui::Color> Data;
  ui::Color At(int x, int y) const { return Data[static_cast<size_t>(y) * W + x]; }
  // Whether c appears anywhere in r (clipped to the shot).
  bool Has(ui::Rect r, ui::Color c) const;
};

// The window xid on display (":N"; empty: the one DISPLAY names).
base::Result<Shot> CaptureWindow(uint64_t xid, const std::string& display = {});
// Part r of the window (its root window when xid is 0), clipped to it: a
// quick look at a few pixels, for waits that poll often.
base::Result<Shot> CaptureArea(const std::string& display, uint64_t xid, ui::Rect r);
base::Status WritePNG(const Shot& s, const std::string& path);
// Asks the window to close as a window manager's close button does
// (WM_DELETE_WINDOW).
base::Status AskToClose(uint64_t xid, const std::string& display = {});

}  // namespace app::testing
