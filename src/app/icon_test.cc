/*
 * Writes each size to a PNG file in a temporary folder, reads it back and samples a corner, the
 * accent and the white square. It then expects errors for a folder that does not exist and for
 * size 0.
 */
#include "app/icon.h"

#include <filesystem>

#include <cairo.h>
#include <gtest/gtest.h>

namespace app {
namespace {

// One pixel of an ARGB32 surface as 0xAARRGGBB.
uint32_t pixel(cairo_surface_t* s, int x, int y) {
  const unsigned char* data = cairo_image_surface_get_data(s);
  // The row offset is in bytes, so it is added before the cast; x then counts whole pixels.
  return reinterpret_cast<const uint32_t*>(data + y * cairo_image_surface_get_stride(s))[x];
}

TEST(IconTest, EverySizeShowsTheMark) {
  char tmpl[] = "/tmp/app_icon_test.XXXXXX";
  // mkdtemp replaces the X's in tmpl itself, so dir is copied from it only afterwards.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  for (int size : IconSizes) {
    const std::string path = dir + "/" + std::to_string(size) + ".png";
    ASSERT_TRUE(WriteIconPng(size, path)) << size;
    cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
    ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS) << size;
    EXPECT_EQ(cairo_image_surface_get_width(s), size);
    EXPECT_EQ(cairo_image_surface_get_height(s), size);
    EXPECT_EQ(pixel(s, 0, 0) >> 24, 0u) << size;                   // a rounded, clear corner
    EXPECT_EQ(pixel(s, size / 4, size / 4), 0xFF0369A1u) << size;  // the accent
    // 23/36 of the side is 11.5 of the 18 grid units, halfway between 8 and 15; at size 16 that is
    // pixel 10.
    const int inner = size * 23 / 36;                              // middle of the white square
    EXPECT_EQ(pixel(s, inner, inner), 0xFFFFFFFFu) << size;
    cairo_surface_destroy(s);
  }
  EXPECT_FALSE(WriteIconPng(16, dir + "/no/such/folder/x.png"));
  EXPECT_FALSE(WriteIconPng(0, dir + "/zero.png"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace app
