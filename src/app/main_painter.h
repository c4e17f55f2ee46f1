// Paints the main window from its model: header with the status pill, THIS
// DESK with the session number, the hint and the activity feed, HELP SOMEONE
// ELSE with the two fields, Connect and the RECENT list, the footer, and the
// arrival bar and the consent card when they are due. Every paint lays the
// window out afresh.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "agent/agent.h"
#include "app/main_model.h"
#include "ui/canvas.h"

namespace app {

// The window's palette (0x00BBGGRR words from #RRGGBB).
inline constexpr ui::Color ColGround = ui::Hex(0xEFF6FF);
inline constexpr ui::Color ColCard = ui::Hex(0xFFFFFF);
inline constexpr ui::Color ColInk = ui::Hex(0x0B1B2B);
inline constexpr ui::Color ColMuted = ui::Hex(0x55677C);
inline constexpr ui::Color ColFaint = ui::Hex(0x8CA3BC);
inline constexpr ui::Color ColLine = ui::Hex(0xD8E7F7);
inline constexpr ui::Color ColAccent = ui::Hex(0x0369A1);
inline constexpr ui::Color ColAccentTop = ui::Hex(0x0EA5E9);
inline constexpr ui::Color ColAccentH = ui::Hex(0x0284C7);
inline constexpr ui::Color ColScrim = ui::Hex(0x0A1725);
inline constexpr ui::Color ColReady = ui::Hex(0x15803D);
inline constexpr ui::Color ColLive = ui::Hex(0xB45309);
inline constexpr ui::Color ColLiveBg = ui::Hex(0xFDF3E3);
inline constexpr ui::Color ColError = ui::Hex(0xB91C1C);
inline constexpr ui::Color ColWaiting = ui::Hex(0x94A0B4);

// Fonts: Size in pixels at 96 DPI, Weight, Spacing; the default family.
inline const ui::Font FontWordmark{.Size = 15, .Weight = 600};
inline const ui::Font FontHeadline{.Size = 22, .Weight = 600};
inline const ui::Font FontEyebrow{.Size = 10, .Weight = 700, .Spacing = 1};
inline const ui::Font FontLabel{.Size = 12, .Weight = 400};
inline const ui::Font FontID{.Size = 52, .Weight = 600, .Spacing = 2};
inline const ui::Font FontBody{.Size = 12, .Weight = 400};
inline const ui::Font FontButton{.Size = 13, .Weight = 600};
inline const ui::Font FontMicro{.Size = 11, .Weight = 600};
inline const ui::Font FontField{.Size = 17, .Weight = 500, .Spacing = 1};
inline const ui::Font FontFooter{.Size = 11, .Weight = 400};
inline const ui::Font FontRecentID{.Size = 14, .Weight = 600, .Spacing = 1};
inline const ui::Font FontDetail{.Size = 11, .Weight = 400};
inline const ui::Font FontName{.Size = 15, .Weight = 500};

// Beside the check code on the live card.
inline constexpr std::string_view CheckCodeHint = "should match what your technician sees";

// The whole window; b is the client area.
void PaintMain(ui::Canvas& c, ui::Rect b, MainModel& m);

// The header pill's text and dot colour for a state.
std::pair<std::string, ui::Color> StatusLabel(const agent::State& st);
// The footer's service text for the agent's phase.
std::string_view ServiceStatus(agent::Phase p);
// The arrival bar's text for n received files.
std::string ArrivalText(size_t n);
// s cut to max code points, the last being "…", when longer.
std::string Truncate(std::string_view s, size_t max);

}  // namespace app
