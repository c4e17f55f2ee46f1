// Canvas over cairo and Pango. Colours cross into cairo here: our words are
// 0x00BBGGRR, cairo takes red, green and blue as fractions.

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>
#include <vector>

#include <pango/pangocairo.h>

#include "base/strings.h"
#include "ui/ui_gtk.h"

namespace ui {
namespace internal {

std::string ValidText(std::string_view s) {
  if (base::IsValidUtf8(s)) return std::string(s);
  gchar* fixed = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
  std::string out(fixed);
  g_free(fixed);
  return out;
}

namespace {

std::mutex fontMu;  // guards fontCache
std::map<std::pair<Font, int>, PangoFontDescription*> fontCache;

// The one Pango context of the UI thread; layouts are made on it per paint.
PangoContext* sharedContext = nullptr;

}  // namespace

const PangoFontDescription* FontHandle(const Font& f, int dpi) {
  std::lock_guard lock(fontMu);
  auto key = std::make_pair(f, dpi);
  if (auto it = fontCache.find(key); it != fontCache.end()) return it->second;
  std::string family = f.Family.empty() ? std::string(DefaultFontFamily) : f.Family;
  if (family.find('\0') != std::string::npos || !base::IsValidUtf8(family)) return nullptr;
  PangoFontDescription* d = pango_font_description_new();
  pango_font_description_set_family(d, family.c_str());
  // Size is the character (em) height in pixels at 96 DPI.
  pango_font_description_set_absolute_size(d, double(f.Size * dpi / 96) * PANGO_SCALE);
  pango_font_description_set_weight(d, static_cast<PangoWeight>(f.Weight == 0 ? 400 : f.Weight));
  fontCache.emplace(key, d);
  return d;
}

CanvasState::~CanvasState() {
  if (layout) g_object_unref(layout);
}

PangoLayout* CanvasState::Layout() {
  if (!layout) {
    if (!sharedContext) {
      sharedContext = pango_font_map_create_context(pango_cairo_font_map_get_default());
      if (GdkScreen* screen = gdk_screen_get_default()) {
        if (const cairo_font_options_t* opts = gdk_screen_get_font_options(screen)) {
          pango_cairo_context_set_font_options(sharedContext, opts);
        }
      }
    }
    // Sizes are absolute pixels, so the resolution only matters for points.
    pango_cairo_context_set_resolution(sharedContext, 96);
    pango_cairo_update_context(cr, sharedContext);
    layout = pango_layout_new(sharedContext);
  }
  return layout;
}

}  // namespace internal

namespace {

void setColor(cairo_t* cr, Color c) {
  cairo_set_source_rgb(cr, (c & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0,
                       ((c >> 16) & 0xFF) / 255.0);
}

void roundedPath(cairo_t* cr, double x, double y, double w, double h, double r) {
  r = std::min({r, w / 2, h / 2});
  if (r <= 0) {
    cairo_rectangle(cr, x, y, w, h);
    return;
  }
  constexpr double pi = std::numbers::pi;
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -pi / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, pi / 2);
  cairo_arc(cr, x + r, y + h - r, r, pi / 2, pi);
  cairo_arc(cr, x + r, y + r, r, pi, 3 * pi / 2);
  cairo_close_path(cr);
}

size_t utf16Units(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) n += c >= 0xF0 ? 2 : 1;  // a lead byte; 4-byte sequences need a pair
  }
  return n;
}

// Puts s into the canvas's layout with the font, spacing and no width limit;
// callers set width, wrapping and ellipsis after.
PangoLayout* prepare(internal::CanvasState& st, const std::string& s, const Font& f,
                     bool withSpacing) {
  PangoLayout* layout = st.Layout();
  pango_layout_set_font_description(layout, internal::FontHandle(f, st.dpi));
  int spacing = f.Spacing * st.dpi / 96;
  if (withSpacing && spacing != 0) {
    PangoAttrList* attrs = pango_attr_list_new();
    pango_attr_list_insert(attrs, pango_attr_letter_spacing_new(spacing * PANGO_SCALE));
    pango_layout_set_attributes(layout, attrs);
    pango_attr_list_unref(attrs);
  } else {
    pango_layout_set_attributes(layout, nullptr);
  }
  pango_layout_set_text(layout, s.data(), static_cast<int>(s.size()));
  pango_layout_set_width(layout, -1);
  pango_layout_set_height(layout, -1);
  pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_NONE);
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD);
  pango_layout_set_single_paragraph_mode(layout, FALSE);
  pango_layout_set_alignment(layout, PANGO_ALIGN_LEFT);
  return layout;
}

// Averages 2 x 1, 1 x 2 or 2 x 2 blocks of a BGRX image into out (tightly
// packed). An odd last column or row is averaged with itself.
void halve(const uint8_t* src, int w, int h, int stride, bool halveX, bool halveY,
           std::vector<uint8_t>& out) {
  const int nw = halveX ? (w + 1) / 2 : w, nh = halveY ? (h + 1) / 2 : h;
  out.resize(static_cast<size_t>(nw) * nh * 4);
  for (int y = 0; y < nh; y++) {
    const int y0 = halveY ? 2 * y : y, y1 = halveY ? std::min(2 * y + 1, h - 1) : y;
    const uint8_t* r0 = src + static_cast<size_t>(y0) * stride;
    const uint8_t* r1 = src + static_cast<size_t>(y1) * stride;
    uint8_t* o = out.data() + static_cast<size_t>(y) * nw * 4;
    if (halveX) {
      for (int x = 0; x < nw; x++) {
        const int a = 8 * x, b = std::min(2 * x + 1, w - 1) * 4;
        for (int c = 0; c < 4; c++) {
          o[4 * x + c] =
              static_cast<uint8_t>((r0[a + c] + r0[b + c] + r1[a + c] + r1[b + c] + 2) >> 2);
        }
      }
    } else {
      for (int i = 0; i < nw * 4; i++)
        o[i] = static_cast<uint8_t>((r0[i] + r1[i] + 1) >> 1);
    }
  }
}

}  // namespace

Canvas::Canvas(internal::CanvasState& state) : state(state) {}

int Canvas::DPI() const {
  return state.dpi;
}

void Canvas::Fill(Rect r, Color col) {
  if (r.W <= 0 || r.H <= 0) return;
  cairo_t* cr = state.cr;
  cairo_rectangle(cr, r.X, r.Y, r.W, r.H);
  setColor(cr, col);
  cairo_fill(cr);
}

void Canvas::HLine(int x, int y, int w, int thickness, Color col) {
  Fill(Rect{x, y, w, thickness}, col);
}

void Canvas::RoundRect(Rect r, int radius, Color fill, Color border) {
  if (r.W <= 0 || r.H <= 0) return;
  cairo_t* cr = state.cr;
  // The border colour fills the outline, the fill colour the shape one device
  // pixel inside it: straight edges get a border exactly one pixel wide.
  roundedPath(cr, r.X, r.Y, r.W, r.H, radius);
  setColor(cr, border);
  cairo_fill(cr);
  if (r.W > 2 && r.H > 2) {
    roundedPath(cr, r.X + 1, r.Y + 1, r.W - 2, r.H - 2, std::max(0, radius - 1));
    setColor(cr, fill);
    cairo_fill(cr);
  }
}

void Canvas::Circle(int cx, int cy, int r, Color col) {
  if (r <= 0) return;
  cairo_t* cr = state.cr;
  cairo_new_sub_path(cr);
  cairo_arc(cr, cx, cy, r, 0, 2 * std::numbers::pi);
  setColor(cr, col);
  cairo_fill(cr);
}

void Canvas::Text(std::string_view s, Rect r, const Font& f, Color col, Align a) {
  if (s.empty() || s.find('\0') != std::string_view::npos) return;
  if (r.W <= 0 || r.H <= 0) return;
  PangoLayout* layout = prepare(state, internal::ValidText(s), f, true);
  pango_layout_set_single_paragraph_mode(layout, TRUE);
  pango_layout_set_width(layout, r.W * PANGO_SCALE);
  pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
  pango_layout_set_alignment(layout, a == AlignCenter  ? PANGO_ALIGN_CENTER
                                     : a == AlignRight ? PANGO_ALIGN_RIGHT
                                                       : PANGO_ALIGN_LEFT);
  int w = 0, h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  cairo_t* cr = state.cr;
  cairo_save(cr);
  cairo_rectangle(cr, r.X, r.Y, r.W, r.H);
  cairo_clip(cr);
  setColor(cr, col);
  cairo_move_to(cr, r.X, r.Y + (r.H - h) / 2);
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
}

void Canvas::TextWrapped(std::string_view s, Rect r, const Font& f, Color col) {
  if (s.empty() || s.find('\0') != std::string_view::npos) return;
  if (r.W <= 0 || r.H <= 0) return;
  PangoLayout* layout = prepare(state, internal::ValidText(s), f, true);
  pango_layout_set_width(layout, r.W * PANGO_SCALE);
  cairo_t* cr = state.cr;
  cairo_save(cr);
  cairo_rectangle(cr, r.X, r.Y, r.W, r.H);
  cairo_clip(cr);
  setColor(cr, col);
  cairo_move_to(cr, r.X, r.Y);
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
}

std::pair<int, int> Canvas::Measure(std::string_view s, const Font& f) {
  if (s.empty() || s.find('\0') != std::string_view::npos) return {0, 0};
  std::string text = internal::ValidText(s);
  PangoLayout* layout = prepare(state, text, f, false);
  pango_layout_set_single_paragraph_mode(layout, TRUE);
  int w = 0, h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  int spacing = f.Spacing * state.dpi / 96;
  return {static_cast<int>(utf16Units(text)) * spacing + w, h};
}

void Canvas::GradientV(Rect r, Color top, Color bottom) {
  if (r.W <= 0 || r.H <= 0) return;
  if (r.H == 1) {
    Fill(r, top);
    return;
  }
  cairo_t* cr = state.cr;
  // Stops at the centres of the first and last rows: the top row is exactly
  // the top colour and the bottom row exactly the bottom colour.
  cairo_pattern_t* p = cairo_pattern_create_linear(0, r.Y + 0.5, 0, r.Y + r.H - 0.5);
  cairo_pattern_add_color_stop_rgb(p, 0, (top & 0xFF) / 255.0, ((top >> 8) & 0xFF) / 255.0,
                                   ((top >> 16) & 0xFF) / 255.0);
  cairo_pattern_add_color_stop_rgb(p, 1, (bottom & 0xFF) / 255.0, ((bottom >> 8) & 0xFF) / 255.0,
                                   ((bottom >> 16) & 0xFF) / 255.0);
  cairo_rectangle(cr, r.X, r.Y, r.W, r.H);
  cairo_set_source(cr, p);
  cairo_fill(cr);
  cairo_pattern_destroy(p);
}

void Canvas::RoundRectGradientV(Rect r, int radius, Color top, Color bottom) {
  if (r.W <= 0 || r.H <= 0) return;
  cairo_t* cr = state.cr;
  cairo_save(cr);
  roundedPath(cr, r.X, r.Y, r.W, r.H, radius);
  cairo_clip(cr);
  GradientV(r, top, bottom);
  cairo_restore(cr);
}

void Canvas::DrawImage(Rect dst, int srcW, int srcH, std::span<const uint8_t> bgra, Rect src) {
  if (srcW <= 0 || srcH <= 0 || dst.W <= 0 || dst.H <= 0 || src.W <= 0 || src.H <= 0) return;
  if (bgra.size() / 4 / static_cast<size_t>(srcW) < static_cast<size_t>(srcH)) return;
  // A part outside the image would read past the buffer.
  if (src.X < 0 || src.Y < 0 || src.X > srcW - src.W || src.Y > srcH - src.H) return;
  if (srcW > (1 << 29)) return;
  // The BGRX layout is cairo's RGB24 on a little-endian machine: the pixels
  // are read in place, starting at the top-left of the part.
  const uint8_t* pixels =
      bgra.data() + static_cast<size_t>(src.Y) * srcW * 4 + static_cast<size_t>(src.X) * 4;
  int w = src.W, h = src.H, stride = srcW * 4;
  const bool shrinking = dst.W < w || dst.H < h;
  // Smooth shrinking: halve by averaging while an axis is at least twice its
  // target, then bilinear, whose 2 x 2 taps then cover every source pixel.
  // Much cheaper than a general convolution, and the figure that matters is
  // a full-screen frame every paint.
  static thread_local std::vector<uint8_t> scratch[2];
  int turn = 0;
  while (dst.W * 2 <= w || dst.H * 2 <= h) {
    std::vector<uint8_t>& out = scratch[turn];
    turn ^= 1;
    const bool halveX = dst.W * 2 <= w, halveY = dst.H * 2 <= h;
    const int nw = halveX ? (w + 1) / 2 : w, nh = halveY ? (h + 1) / 2 : h;
    halve(pixels, w, h, stride, halveX, halveY, out);
    pixels = out.data();
    w = nw;
    h = nh;
    stride = nw * 4;
  }
  cairo_surface_t* img = cairo_image_surface_create_for_data(const_cast<uint8_t*>(pixels),
                                                             CAIRO_FORMAT_RGB24, w, h, stride);
  if (cairo_surface_status(img) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(img);
    return;
  }
  cairo_pattern_t* p = cairo_pattern_create_for_surface(img);
  cairo_matrix_t m;
  cairo_matrix_init_scale(&m, double(w) / dst.W, double(h) / dst.H);
  cairo_matrix_translate(&m, -dst.X, -dst.Y);
  cairo_pattern_set_matrix(p, &m);
  cairo_pattern_set_filter(p, shrinking ? CAIRO_FILTER_BILINEAR : CAIRO_FILTER_NEAREST);
  // Edge pixels repeat outward, so the filter never blends in black.
  cairo_pattern_set_extend(p, CAIRO_EXTEND_PAD);
  cairo_t* cr = state.cr;
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source(cr, p);
  cairo_rectangle(cr, dst.X, dst.Y, dst.W, dst.H);
  cairo_fill(cr);
  cairo_restore(cr);
  cairo_pattern_destroy(p);
  cairo_surface_destroy(img);
}

}  // namespace ui
