// Paints the remote-screen window from its model: the bar with the label, the
// figures and the five buttons, the remote picture or the status screen of the
// phase, and the file panel with its rows and transfers. Every paint lays the
// window out afresh.
#pragma once

#include <string>
#include <string_view>

#include "app/viewer_model.h"
#include "ui/canvas.h"

namespace app {

// The window's palette (0x00BBGGRR words from #RRGGBB).
inline constexpr ui::Color VColGround = ui::Hex(0x11151C);
inline constexpr ui::Color VColBar = ui::Hex(0x1A202B);
inline constexpr ui::Color VColInk = ui::Hex(0xE8ECF3);
inline constexpr ui::Color VColMuted = ui::Hex(0x8B95A6);
inline constexpr ui::Color VColLine = ui::Hex(0x2A3341);
inline constexpr ui::Color VColBtn = ui::Hex(0x243043);
inline constexpr ui::Color VColBtnH = ui::Hex(0x2E3D54);
inline constexpr ui::Color VColOn = ui::Hex(0x1B3FA0);
inline constexpr ui::Color VColOnH = ui::Hex(0x244FBF);
inline constexpr ui::Color VColStop = ui::Hex(0x7F1D1D);
inline constexpr ui::Color VColStopH = ui::Hex(0x991B1B);
inline constexpr ui::Color VColWarn = ui::Hex(0xF59E0B);
inline constexpr ui::Color VColBad = ui::Hex(0xF87171);
// The check code: the one thing in the bar the two people read to each other.
inline constexpr ui::Color VColCode = ui::Hex(0xFCD34D);

// The whole window; b is the client area. Samples the session's counters.
void PaintViewer(ui::Canvas& c, ui::Rect b, ViewerModel& m);

// The status screen's headline, its colour and the body for a phase (empty
// headline for live).
struct StatusText {
  std::string Headline;
  ui::Color Color = 0;
  std::string Body;
};
StatusText StatusFor(viewer::Phase p, const std::string& detail, std::string_view id);

// The bar's figures while live, e.g. "1920 × 1080  ·  245 KB/s  ·  20 fps".
// screenW: the width the picture is shown at (for "shown at"); fit: fit mode.
std::string BarFigures(const viewer::Stats& s, double rateKB, double rateFPS, int screenW,
                       bool fit);

}  // namespace app
