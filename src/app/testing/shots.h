// What the painters' tests share: the pictures they keep for people to look
// at, and a search for a colour in a region of a picture.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include <cairo.h>
#include <gtest/gtest.h>

#include "ui/test_display.h"

namespace app::testing {

// Writes the picture to $BRENVO_SHOT_DIR/name.png when that is set.
inline void KeepPicture(const ui::testing::Pixels& px, const std::string& name) {
  const char* dir = std::getenv("BRENVO_SHOT_DIR");
  if (dir == nullptr) return;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, px.W, px.H);
  cairo_surface_flush(s);
  unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < px.H; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride);
    for (int x = 0; x < px.W; ++x) {
      const ui::Color c = px.At(x, y);  // 0x00BBGGRR
      row[x] = ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF);
    }
  }
  cairo_surface_mark_dirty(s);
  EXPECT_EQ(cairo_surface_write_to_png(s, (std::string(dir) + "/" + name + ".png").c_str()),
            CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(s);
}

// Whether any pixel of r (cut to the picture) has colour c.
inline bool AnyPixel(const ui::testing::Pixels& px, ui::Rect r, ui::Color c) {
  for (int y = std::max(r.Y, 0); y < r.Y + r.H && y < px.H; ++y)
    for (int x = std::max(r.X, 0); x < r.X + r.W && x < px.W; ++x)
      if (px.At(x, y) == c) return true;
  return false;
}

}  // namespace app::testing
