/*
 * Computes the viewer window's rectangles from its size, DPI and switches, and places the remote
 * picture in the space left. The bar is laid out from the right edge inwards and the file panel
 * from both ends towards the list, so later rectangles depend on earlier ones. The same viewport
 * maths serves fitted and 100% display.
 */
#include "app/viewer_layout.h"

#include <algorithm>
#include <tuple>

namespace app {

ViewerLayout LayoutViewer(ui::Rect b, int dpi, bool filesOpen, int frameW, int frameH,
                          const ViewMode& mode) {
  // Integer division cuts fractions: 26 at 120 DPI is 32, not 32.5.
  auto s = [dpi](int n) { return n * dpi / 96; };
  const int W = b.W, H = b.H;
  const int barH = s(BarHeight), btnH = s(28), gap = s(8), top = (barH - btnH) / 2;
  ViewerLayout l;
  l.Bar = {0, 0, W, barH};
  l.Area = {0, barH, filesOpen ? W - s(PanelWidth) : W, H - barH};
  l.Stop = {W - s(12) - s(104), top, s(104), btnH};
  // Each button is placed from its right-hand neighbour. At 1100 wide and 96 DPI, Stop starts at
  // 984, so this one starts at 984 - 8 - 112 = 864.
  l.Kbd = {l.Stop.X - gap - s(112), top, s(112), btnH};
  l.Files = {l.Kbd.X - gap - s(64), top, s(64), btnH};
  l.Quality = {l.Files.X - gap - s(96), top, s(96), btnH};
  l.Zoom = {l.Quality.X - gap - s(64), top, s(64), btnH};
  l.Status = {s(12), 0, l.Zoom.X - s(24), barH};

  l.Panel = {W - s(PanelWidth), barH, s(PanelWidth), H - barH};
  const int px = l.Panel.X + s(12), pw = s(PanelWidth) - s(24);
  const int bottom = l.Panel.Y + l.Panel.H;
  l.PanelUp = {px, l.Panel.Y + s(12), s(56), s(24)};
  l.PanelPath = {px + s(56) + gap, l.Panel.Y + s(12), pw - s(56) - gap, s(24)};
  const int half = (pw - gap) / 2;
  l.PanelSend = {px, bottom - s(12) - s(32), half, s(32)};
  // Takes what the first half leaves, so an odd pixel is not lost: 459 less a gap of 12 splits
  // into 223 and 224.
  l.PanelSendDir = {px + half + gap, l.PanelSend.Y, pw - half - gap, s(32)};
  const int xferH = TransferRows * s(34) + s(18);
  l.PanelXfer = {px, l.PanelSend.Y - s(10) - xferH, pw, xferH};
  for (int i = 0; i < TransferRows; ++i)
    l.XferRows.push_back({px, l.PanelXfer.Y + s(18) + i * s(34), pw, s(30)});
  // The list gets the height left between the path line and the transfers. In a very short window
  // that is negative, and no row slots are made.
  l.PanelList = {px, l.Panel.Y + s(48), pw, l.PanelXfer.Y - s(10) - (l.Panel.Y + s(48))};
  const int rowH = s(RowHeight);
  // A tiny DPI can scale the row height to zero, and the loop would then never end.
  if (rowH > 0) {
    for (int k = 0; (k + 1) * rowH <= l.PanelList.H; ++k)
      l.PanelRows.push_back({px, l.PanelList.Y + k * rowH, pw, rowH});
  }

  std::tie(l.Src, l.Screen) = Viewport(l.Area, frameW, frameH, mode);
  return l;
}

ui::Rect FitRect(ui::Rect area, int w, int h) {
  if (w <= 0 || h <= 0 || area.W <= 0 || area.H <= 0) return {};
  // The smaller ratio keeps both sides inside the area.
  const double scale = std::min(static_cast<double>(area.W) / w, static_cast<double>(area.H) / h);
  const int fw = static_cast<int>(w * scale), fh = static_cast<int>(h * scale);
  return {area.X + (area.W - fw) / 2, area.Y + (area.H - fh) / 2, fw, fh};
}

std::pair<ui::Rect, ui::Rect> Viewport(ui::Rect area, int iw, int ih, const ViewMode& mode) {
  if (iw <= 0 || ih <= 0 || area.W <= 0 || area.H <= 0) return {};
  if (!mode.ActualSize) return {ui::Rect{0, 0, iw, ih}, FitRect(area, iw, ih)};
  const int sw = std::min(iw, area.W), sh = std::min(ih, area.H);
  const double u = std::clamp(mode.PanU, 0.0, 1.0), v = std::clamp(mode.PanV, 0.0, 1.0);
  // The pan is a share of the hidden part: half way across 1920 shown in 1100 is 820 * 0.5 = 410.
  // A side that fits has nothing hidden, so its pan has no effect.
  ui::Rect src{static_cast<int>((iw - sw) * u), static_cast<int>((ih - sh) * v), sw, sh};
  ui::Rect screen{area.X + (area.W - sw) / 2, area.Y + (area.H - sh) / 2, sw, sh};
  return {src, screen};
}

std::pair<double, double> Frac(int x, int y, ui::Rect screen) {
  if (screen.W <= 0 || screen.H <= 0) return {0, 0};
  const double fx = static_cast<double>(x - screen.X) / screen.W;
  const double fy = static_cast<double>(y - screen.Y) / screen.H;
  return {std::clamp(fx, 0.0, 1.0), std::clamp(fy, 0.0, 1.0)};
}

std::string GroupedID(std::string_view id) {
  // An id already grouped is 11 long and passes through unchanged.
  if (id.size() != 9) return std::string(id);
  std::string out;
  out.reserve(11);
  out.append(id.substr(0, 3)).append(" ").append(id.substr(3, 3)).append(" ").append(id.substr(6));
  return out;
}

}  // namespace app
