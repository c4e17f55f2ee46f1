// The remote-screen window's geometry: every rectangle of the window in device
// pixels from the client size, the DPI and the view switches, plus the
// viewport maths that place the remote picture. Pure functions, recomputed for
// every paint and every pointer event.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/canvas.h"

namespace app {

// The window's logical size when it opens, and the smallest it may become.
inline constexpr int ViewerWidth = 1100;
inline constexpr int ViewerHeight = 720;
inline constexpr int ViewerMinWidth = 560;
inline constexpr int ViewerMinHeight = 380;
// Logical lengths of the bar, the file panel, a file row and the transfer list.
inline constexpr int BarHeight = 44;
inline constexpr int PanelWidth = 330;
inline constexpr int RowHeight = 26;
inline constexpr int TransferRows = 3;

// How the remote picture is shown.
struct ViewMode {
  bool ActualSize = false;    // 100 %: remote pixels one to one with device pixels
  double PanU = 0, PanV = 0;  // which part of a larger screen, 0..1 across and down
};

struct ViewerLayout {
  ui::Rect Bar, Status, Zoom, Quality, Files, Kbd, Stop;
  ui::Rect Area;    // below the bar, less the panel when it is open
  ui::Rect Screen;  // where the remote picture is drawn; empty without a picture
  ui::Rect Src;     // the part of the remote picture shown, in remote pixels
  ui::Rect Panel, PanelUp, PanelPath, PanelList;
  std::vector<ui::Rect> PanelRows;  // the row slots that fit wholly in PanelList
  ui::Rect PanelSend, PanelSendDir, PanelXfer;
  std::vector<ui::Rect> XferRows;  // TransferRows of them
};

// b: the client area; frameW x frameH: the remote picture's size (0 for none).
// The panel's rectangles are computed even when the panel is closed.
ViewerLayout LayoutViewer(ui::Rect b, int dpi, bool filesOpen, int frameW, int frameH,
                          const ViewMode& mode);

// The w x h picture scaled to fit area, aspect kept, centred; it enlarges a
// smaller picture too. Empty when any size is not positive.
ui::Rect FitRect(ui::Rect area, int w, int h);

// (source rectangle in remote pixels, screen rectangle in the window) for a
// picture of iw x ih in area; both empty when any size is not positive.
std::pair<ui::Rect, ui::Rect> Viewport(ui::Rect area, int iw, int ih, const ViewMode& mode);

// The point's position across and down screen, each clamped to 0..1;
// (0, 0) for an empty rectangle.
std::pair<double, double> Frac(int x, int y, ui::Rect screen);

// A nine-character id as three groups of three split by single spaces;
// anything else unchanged.
std::string GroupedID(std::string_view id);

}  // namespace app
