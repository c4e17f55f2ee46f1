// The toolkit's value types and the immediate-mode drawing surface.
//
// A Canvas is handed to a window's OnPaint for one paint and is only valid
// during that call. Everything given to it is in device pixels: application
// geometry is written at 96 DPI and converted with Scale first. Colours are
// 0x00BBGGRR words; palettes are written with Hex(0xRRGGBB).
#pragma once

#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace ui {

struct Rect {
  int X = 0;
  int Y = 0;
  int W = 0;
  int H = 0;

  // Left and top edges inside, right and bottom edges outside.
  bool Contains(int x, int y) const { return X <= x && x < X + W && Y <= y && y < Y + H; }
  Rect Inset(int d) const { return Rect{X + d, Y + d, W - 2 * d, H - 2 * d}; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// 0x00BBGGRR: red in the low byte.
using Color = uint32_t;

// A colour written as 0xRRGGBB.
constexpr Color Hex(uint32_t rgb) {
  return ((rgb & 0xFF) << 16) | (rgb & 0xFF00) | ((rgb >> 16) & 0xFF);
}

// a + (b - a) * t per channel, t clamped to [0, 1], truncated toward zero.
Color Mix(Color a, Color b, double t);
// Mix towards white.
Color Lighten(Color c, double t);

enum Align : int { AlignLeft = 0, AlignCenter = 1, AlignRight = 2 };

struct Font {
  std::string Family;  // empty: the toolkit's default face
  int Size = 0;        // character height in pixels at 96 DPI
  int Weight = 0;      // 400 normal .. 700 bold; 0 means 400
  int Spacing = 0;     // extra pixels between characters at 96 DPI

  friend auto operator<=>(const Font&, const Font&) = default;
};

// The face used for a Font with an empty Family.
inline constexpr std::string_view DefaultFontFamily = "Inter";

namespace internal {
struct CanvasState;  // the platform drawing state of one paint
}

class Canvas {
 public:
  // Made by the window's paint cycle (and tests) around platform state.
  explicit Canvas(internal::CanvasState& state);
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  int DPI() const;
  // v * DPI / 96, truncated toward zero.
  int Scale(int v) const { return v * DPI() / 96; }

  void Fill(Rect r, Color col);
  // A rule or separator: Fill of {x, y, w, thickness}.
  void HLine(int x, int y, int w, int thickness, Color col);
  // Filled rounded rectangle with a border one device pixel wide inside r.
  void RoundRect(Rect r, int radius, Color fill, Color border);
  void Circle(int cx, int cy, int r, Color col);
  // One line, vertically centred in r, cut with an ellipsis at the end when
  // too wide, clipped to r. No mnemonic processing: "&" is drawn as it is.
  void Text(std::string_view s, Rect r, const Font& f, Color col, Align a);
  // Word-wrapped from the top-left of r, clipped to r, no ellipsis.
  void TextWrapped(std::string_view s, Rect r, const Font& f, Color col);
  // Width and height of s on one line, including Spacing for each UTF-16 unit.
  std::pair<int, int> Measure(std::string_view s, const Font& f);
  // Top colour at the top edge, bottom colour at the bottom edge.
  void GradientV(Rect r, Color top, Color bottom);
  void RoundRectGradientV(Rect r, int radius, Color top, Color bottom);
  // Draws the part src of a srcW x srcH image into dst. The image is srcH rows
  // of srcW pixels, 4 bytes each (blue, green, red, ignored), no row gaps.
  // Nearest-neighbour when enlarging or copying 1:1, a smooth filter when
  // shrinking. Draws nothing for empty sizes, a short buffer, or a src that
  // does not lie inside the image.
  void DrawImage(Rect dst, int srcW, int srcH, std::span<const uint8_t> bgra, Rect src);

 private:
  internal::CanvasState& state;
};

}  // namespace ui
