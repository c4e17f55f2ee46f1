// A synthetic desktop for screen benchmarks: a wallpaper gradient, windows
// with title bars and borders, lines of small glyph-like marks, and one
// photo-like noisy picture. Deterministic, BGRX, rows packed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace bench {

class DesktopImage {
 public:
  DesktopImage(int w, int h) : W(w), H(h), Pix(4 * static_cast<size_t>(w) * h) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        set(x, y, static_cast<uint8_t>(90 + 60 * y / h), static_cast<uint8_t>(60 + 40 * x / w),
            static_cast<uint8_t>(30 + 30 * (x + y) / (w + h)));
    window(80, 60, 900, 640, 0xF5F5F5);
    window(700, 300, 1000, 600, 0xFFFFFF);
    window(150, 720, 600, 300, 0x202428);
    photo(1100, 80, 640, 200);
    // Task bar.
    fill(0, h - 40, w, 40, 0x303030);
    for (int i = 0; i < 8; ++i)
      fill(10 + 52 * i, h - 34, 40, 28, 0x5080C0 + 0x101010 * i);
  }

  // Moves a small "text caret" block around: changes about `tiles` grid cells
  // of 64 px, spread over the screen, as typing and blinking in many places do.
  void Touch(int tiles, int step) {
    const int cols = (W + 63) / 64, rows = (H + 63) / 64;
    for (int i = 0; i < tiles; ++i) {
      const int cell =
          static_cast<int>((static_cast<uint64_t>(i + step * 7919) * 2654435761u) % (cols * rows));
      const int x = (cell % cols) * 64 + 10, y = (cell / cols) * 64 + 10;
      fill(x, y, std::min(8, W - x), std::min(16, H - y),
           0x000000 + static_cast<uint32_t>((step * 37 + i) & 0xFF));
    }
  }

  const int W, H;
  std::vector<uint8_t> Pix;

 private:
  void set(int x, int y, uint8_t r, uint8_t g, uint8_t b) {
    uint8_t* p = &Pix[4 * (static_cast<size_t>(y) * W + x)];
    p[0] = b, p[1] = g, p[2] = r, p[3] = 0;
  }
  void fill(int x0, int y0, int w, int h, uint32_t rgb) {
    for (int y = std::max(0, y0); y < std::min(H, y0 + h); ++y)
      for (int x = std::max(0, x0); x < std::min(W, x0 + w); ++x)
        set(x, y, static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8),
            static_cast<uint8_t>(rgb));
  }
  uint32_t rand() {
    seed_ = seed_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(seed_ >> 33);
  }
  void window(int x0, int y0, int w, int h, uint32_t bg) {
    fill(x0 - 1, y0 - 1, w + 2, h + 2, 0x707070);
    fill(x0, y0, w, h, bg);
    fill(x0, y0, w, 30, 0x3060A0);
    const bool dark = bg < 0x808080;
    // Lines of text: 7x11 marks with gaps between words.
    for (int line = y0 + 44; line + 12 < y0 + h; line += 18) {
      int x = x0 + 12;
      const int end = x0 + w - 20 - static_cast<int>(rand() % 200);
      while (x + 7 < end) {
        const int word = 2 + static_cast<int>(rand() % 9);
        for (int c = 0; c < word && x + 7 < end; ++c, x += 8) {
          const uint32_t glyph = rand();
          for (int gy = 0; gy < 11; ++gy)
            for (int gx = 0; gx < 6; ++gx)
              if ((glyph >> ((gy * 6 + gx) % 31)) & 1) {
                const uint8_t v = dark ? 220 : 20;
                set(x + gx, line + gy, v, v, v);
              }
        }
        x += 8;
      }
    }
  }
  void photo(int x0, int y0, int w, int h) {
    for (int y = y0; y < y0 + h; ++y)
      for (int x = x0; x < x0 + w; ++x) {
        const int n = static_cast<int>(rand() % 24);
        set(x, y, static_cast<uint8_t>(std::clamp(120 + (x - x0) / 6 + n, 0, 255)),
            static_cast<uint8_t>(std::clamp(150 - (y - y0) / 3 + n, 0, 255)),
            static_cast<uint8_t>(std::clamp(60 + (x + y) % 90 + n, 0, 255)));
      }
  }

  uint64_t seed_ = 12345;
};

}  // namespace bench
