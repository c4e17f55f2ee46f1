/*
 * Draws the mark with cairo and hands it on either as a PNG file or as GTK's default window icons.
 * Both ways start from drawIcon, which returns a new surface that its caller must destroy.
 */
#include <gtk/gtk.h>

#include "app/icon.h"
#include "app/main_painter.h"

namespace app {

namespace {

// Four quarter circles, clockwise from the top right; cairo joins each arc to the one before with
// a straight line, which makes the sides. The new sub-path keeps the first arc from being joined
// to an earlier point.
void roundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -G_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, G_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, G_PI / 2, G_PI);
  cairo_arc(cr, x + r, y + r, r, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
}

void setColor(cairo_t* cr, ui::Color c) {  // 0x00BBGGRR
  cairo_set_source_rgb(cr, (c & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0,
                       ((c >> 16) & 0xFF) / 255.0);
}

// The mark on an 18-unit grid, as the header draws it at 96 DPI.
cairo_surface_t* drawIcon(int size) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(s);
  // Pixels per grid unit: at size 36, k is 2, so the white square starts at 16 and is 14 wide.
  const double k = size / 18.0;
  roundedRect(cr, 0, 0, 18 * k, 18 * k, 4 * k);
  setColor(cr, ColAccent);
  cairo_fill(cr);
  roundedRect(cr, 8 * k, 8 * k, 7 * k, 7 * k, 2 * k);
  setColor(cr, ColCard);
  cairo_fill(cr);
  cairo_destroy(cr);
  // Completes pending drawing before the pixels are read directly.
  cairo_surface_flush(s);
  return s;
}

}  // namespace

base::Status WriteIconPng(int size, const std::string& path) {
  if (size <= 0) return base::Fail(base::Errorf("invalid icon size {}", size));
  cairo_surface_t* s = drawIcon(size);
  cairo_status_t st = cairo_surface_write_to_png(s, path.c_str());
  cairo_surface_destroy(s);
  if (st != CAIRO_STATUS_SUCCESS)
    return base::Fail(base::Errorf("write {}: {}", path, cairo_status_to_string(st)));
  return {};
}

void UseProgramIcon() {
  GList* icons = nullptr;
  for (int size : IconSizes) {
    cairo_surface_t* s = drawIcon(size);
    // The pixbuf holds its own copy of the pixels, so the surface can be destroyed at once.
    icons = g_list_append(icons, gdk_pixbuf_get_from_surface(s, 0, 0, size, size));
    cairo_surface_destroy(s);
  }
  gtk_window_set_default_icon_list(icons);
  // GTK keeps its own references to the icons, so the list and these references are released here.
  g_list_free_full(icons, g_object_unref);
}

}  // namespace app
