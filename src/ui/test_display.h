// Test support for code that needs a real X server: a private Xvfb per
// process, commands run while the GTK loop keeps serving, and waits on
// conditions with bounded time. Used by the toolkit's tests and benchmark.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ui/canvas.h"
#include "ui/window.h"

namespace ui::testing {

// Starts `Xvfb :N -screen 0 1280x1024x24 -nolisten tcp` on the first free
// display number it can get, once per process, and points DISPLAY at it
// (with the GTK environment made quiet and deterministic). The server ends
// with the process, also when the process dies. Returns ":N". The screen
// size of the first call holds for the process.
base::Result<std::string> StartDisplay(std::string_view screen = "1280x1024x24");

struct CommandResult {
  int ExitCode = -1;  // -1 when the command did not end by itself in time
  std::string Out;    // its standard output
};

// Runs a command found in PATH, writing input to its standard input, while
// the GTK loop keeps running (so this process can answer clipboard requests
// the command makes). Gives up, killing it, after timeout. From a thread other
// than the UI thread pass serveLoop false.
CommandResult RunCommand(const std::vector<std::string>& argv, std::string_view input = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(10),
                         bool serveLoop = true);

// Runs the GTK loop until cond holds or the time is up; returns cond().
bool PumpUntil(const std::function<bool()>& cond,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Runs the GTK loop for a while (to see that something does NOT happen).
void PumpFor(std::chrono::milliseconds d);
// Handles everything already waiting in the loop, and what it leads to.
void PumpPending();
// Waits until the X server has handled everything sent to it so far.
void SyncDisplay();

// The window's client area as the X server holds it, one Color per pixel,
// row by row. Empty when it cannot be read.
struct Pixels {
  int W = 0, H = 0;
  std::vector<Color> Data;
  Color At(int x, int y) const { return Data[static_cast<size_t>(y) * W + x]; }
};
Pixels ReadPixels(const Window& w);

// True once the window is shown on the screen.
bool IsViewable(const Window& w);

// Paints with f on an off-screen canvas of the given size and DPI and
// returns the pixels, for canvas checks that need no window.
Pixels PaintOffscreen(int w, int h, int dpi, const std::function<void(Canvas&)>& f);

}  // namespace ui::testing
