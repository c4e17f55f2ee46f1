// Lossless against JPEG tiles on screens of text: the sharing side's encode
// time and bytes per 64x64 tile, and the viewer's decode and draw time.
//
// Screens (1920x1080, drawn with cairo and Pango into memory, the same text
// every run):
//   0 terminal: light text on a dark ground, a few coloured spans, greyscale
//     anti-aliasing.
//   1 editor: dark text on white with syntax colours, greyscale anti-aliasing.
//   2 editor, subpixel: the same with subpixel anti-aliasing (colour fringes,
//     many more colours a tile).
//
//  BM_Lossless/screen: encode::LosslessEncoder on every tile (us_per_tile
//    over all of them, fills included). Tiles over 256 colours come back as
//    JPEG and are counted (jpeg_tiles), not encoded.
//  BM_Jpeg/screen/quality: encode::JpegEncoder on every tile that is not one
//    colour, at 55, 78, 92; palette_bytes over the tiles BM_Lossless makes
//    palette tiles, to set against its own.
//  BM_Deflate/screen/level/memLevel/strategy/windowBits: deflate alone on the packed
//    indices of every palette tile, for choosing the encoder's settings.
//  BM_DrawPalette/screen, BM_DrawJpeg/screen/quality: the viewer's decode and
//    draw of every tile into a frame (palette tiles and fills; JPEG tiles).
//
// Counters: us_per_tile (CPU microseconds a tile, printed with an "s"),
// bytes_per_tile and palette_bytes (the body, without the 9-byte message
// header, the mean over the JPEG or palette tiles), palette_colours (the mean
// palette size).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <cairo.h>
#include <pango/pangocairo.h>
#include <zlib.h>

#include "encode/jpeg.h"
#include "encode/lossless.h"
#include "viewer/frame.h"

namespace {

constexpr int screenW = 1920, screenH = 1080, tileSize = 64;

struct Screen {
  std::vector<uint8_t> Pix;  // BGRX, rows screenW * 4 bytes
  std::vector<encode::Picture> Tiles;
  std::vector<std::pair<int, int>> Origins;
};

std::string line(std::mt19937& rng, bool code) {
  static const char* words[] = {
      "stream", "tile",   "encode", "capture", "viewer", "session", "frame",  "buffer",
      "queue",  "thread", "signal", "channel", "jpeg",   "quality", "socket", "result",
      "status", "error",  "config", "object",  "main",   "return",  "const",  "static",
      "int",    "size_t", "vector", "string",  "mutex",  "lock",    "wait",   "done"};
  static const char* keywords[] = {"if", "for", "return", "const", "auto", "while", "static"};
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  std::string s(pick(4) * 2, ' ');
  const size_t len = (code ? 60 : 120) + pick(code ? 160 : 150);
  while (s.size() < len) {
    if (code && pick(5) == 0) {
      s += "<span foreground=\"#a626a4\">";
      s += keywords[pick(std::size(keywords))];
      s += "</span> ";
    } else if (pick(9) == 0) {
      s += code ? "<span foreground=\"#50a14f\">\"" : "<span foreground=\"#8ae234\">";
      s += words[pick(std::size(words))];
      s += code ? "\"</span>" : "</span>";
    } else {
      s += words[pick(std::size(words))];
    }
    s += pick(4) == 0 ? "(" + std::to_string(pick(4096)) + "); " : " ";
  }
  return s;
}

Screen makeScreen(int which) {
  Screen scr;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, screenW, screenH);
  cairo_t* cr = cairo_create(surface);
  const bool dark = which == 0;
  if (dark)
    cairo_set_source_rgb(cr, 0.11, 0.11, 0.12);
  else
    cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  PangoLayout* layout = pango_cairo_create_layout(cr);
  cairo_font_options_t* opts = cairo_font_options_create();
  cairo_font_options_set_antialias(opts,
                                   which == 2 ? CAIRO_ANTIALIAS_SUBPIXEL : CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_subpixel_order(opts, CAIRO_SUBPIXEL_ORDER_RGB);
  cairo_font_options_set_hint_style(opts, CAIRO_HINT_STYLE_SLIGHT);
  pango_cairo_context_set_font_options(pango_layout_get_context(layout), opts);
  pango_layout_context_changed(layout);
  cairo_font_options_destroy(opts);
  PangoFontDescription* font =
      pango_font_description_from_string(dark ? "DejaVu Sans Mono" : "DejaVu Sans");
  pango_font_description_set_absolute_size(font, 12 * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  std::mt19937 rng(42 + static_cast<unsigned>(which));
  for (int y = 4; y + 16 < screenH; y += 17) {
    const std::string markup = line(rng, !dark);
    pango_layout_set_markup(layout, markup.c_str(), -1);
    if (dark)
      cairo_set_source_rgb(cr, 0.85, 0.85, 0.82);
    else
      cairo_set_source_rgb(cr, 0.22, 0.23, 0.26);
    cairo_move_to(cr, 6, y);
    pango_cairo_show_layout(cr, layout);
  }
  g_object_unref(layout);
  cairo_surface_flush(surface);
  // LOSSLESS_BENCH_PNG=dir writes the screens there, for a look.
  if (const char* dir = std::getenv("LOSSLESS_BENCH_PNG"))
    cairo_surface_write_to_png(
        surface, (std::string(dir) + "/screen" + std::to_string(which) + ".png").c_str());
  const uint8_t* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  scr.Pix.resize(4 * static_cast<size_t>(screenW) * screenH);
  for (int y = 0; y < screenH; ++y)
    std::copy_n(data + static_cast<size_t>(y) * stride, 4 * screenW,
                scr.Pix.begin() + 4 * static_cast<ptrdiff_t>(y) * screenW);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  for (int y = 0; y < screenH; y += tileSize)
    for (int x = 0; x < screenW; x += tileSize) {
      scr.Tiles.push_back({.Src = scr.Pix.data() + 4 * (static_cast<size_t>(y) * screenW + x),
                           .Stride = 4 * static_cast<size_t>(screenW),
                           .W = std::min(tileSize, screenW - x),
                           .H = std::min(tileSize, screenH - y)});
      scr.Origins.emplace_back(x, y);
    }
  return scr;
}

const Screen& screen(int which) {
  static const std::vector<Screen> screens = [] {
    std::vector<Screen> s;
    for (int i = 0; i < 3; ++i)
      s.push_back(makeScreen(i));
    return s;
  }();
  return screens[static_cast<size_t>(which)];
}

// Microseconds of CPU a tile, from the count of tiles over all iterations.
benchmark::Counter perTile(double tiles) {
  return benchmark::Counter(tiles * 1e-6,
                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

const char* screenName(int which) {
  static const char* names[] = {"terminal", "editor", "editor-subpixel"};
  return names[which];
}

// Every tile's lossless body (empty for those that are JPEG) and kind.
struct Encoded {
  std::vector<encode::TileKind> Kinds;
  std::vector<std::vector<uint8_t>> Bodies;
};

Encoded encodeAll(const Screen& scr) {
  Encoded e;
  encode::LosslessEncoder enc;
  for (const auto& t : scr.Tiles) {
    std::vector<uint8_t> body;
    e.Kinds.push_back(enc.Encode(t, body).value_or(encode::TileKind::Jpeg));
    e.Bodies.push_back(std::move(body));
  }
  return e;
}

void BM_Lossless(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const Screen& scr = screen(which);
  encode::LosslessEncoder enc;
  std::vector<uint8_t> body;
  size_t bytes = 0, palettes = 0, jpeg = 0, fills = 0, colours = 0;
  for (auto _ : state) {
    bytes = palettes = jpeg = fills = colours = 0;
    for (const auto& t : scr.Tiles) {
      body.clear();
      auto kind = enc.Encode(t, body);
      if (!kind) {
        state.SkipWithError(kind.error().Message().c_str());
        break;
      }
      if (*kind == encode::TileKind::Jpeg) {
        ++jpeg;
      } else if (*kind == encode::TileKind::Fill) {
        ++fills;
      } else {
        ++palettes;
        bytes += body.size();
        colours += size_t{body[0]} + 1;
      }
    }
  }
  state.SetLabel(screenName(which));
  state.counters["us_per_tile"] =
      perTile(static_cast<double>(state.iterations() * scr.Tiles.size()));
  state.counters["palette_bytes"] = palettes ? static_cast<double>(bytes) / palettes : 0;
  state.counters["palette_colours"] = palettes ? static_cast<double>(colours) / palettes : 0;
  state.counters["palette_tiles"] = static_cast<double>(palettes);
  state.counters["jpeg_tiles"] = static_cast<double>(jpeg);
  state.counters["fill_tiles"] = static_cast<double>(fills);
}
BENCHMARK(BM_Lossless)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_Jpeg(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const int quality = static_cast<int>(state.range(1));
  const Screen& scr = screen(which);
  const Encoded lossless = encodeAll(scr);
  encode::JpegEncoder enc;
  size_t bytes = 0, tiles = 0, asPalette = 0, palettes = 0;
  for (auto _ : state) {
    bytes = tiles = asPalette = palettes = 0;
    for (size_t i = 0; i < scr.Tiles.size(); ++i) {
      const auto& t = scr.Tiles[i];
      if (encode::ScanPixels(t.Src, t.Stride, t.W, t.H).Solid) continue;
      auto jpeg = enc.Encode(t.Src, t.Stride, t.W, t.H, quality);
      if (!jpeg) {
        state.SkipWithError(jpeg.error().Message().c_str());
        break;
      }
      ++tiles;
      bytes += jpeg->size();
      if (lossless.Kinds[i] == encode::TileKind::Palette) {
        ++palettes;
        asPalette += jpeg->size();
      }
    }
  }
  state.SetLabel(screenName(which));
  state.counters["us_per_tile"] = perTile(static_cast<double>(state.iterations() * tiles));
  state.counters["bytes_per_tile"] = tiles ? static_cast<double>(bytes) / tiles : 0;
  state.counters["palette_bytes"] = palettes ? static_cast<double>(asPalette) / palettes : 0;
}
BENCHMARK(BM_Jpeg)->ArgsProduct({{0, 1, 2}, {55, 78, 92}})->Unit(benchmark::kMillisecond);

// The packed indices of every palette tile of a screen, inflated back out of
// the encoder's bodies.
std::vector<std::vector<uint8_t>> packedRows(const Screen& scr) {
  const Encoded e = encodeAll(scr);
  std::vector<std::vector<uint8_t>> rows;
  for (size_t i = 0; i < e.Kinds.size(); ++i) {
    if (e.Kinds[i] != encode::TileKind::Palette) continue;
    const auto& b = e.Bodies[i];
    const size_t head = 1 + 3 * (size_t{b[0]} + 1);
    std::vector<uint8_t> out(256 * 256);
    uLongf len = out.size();
    if (uncompress(out.data(), &len, b.data() + head, static_cast<uLong>(b.size() - head)) != Z_OK)
      continue;
    out.resize(len);
    rows.push_back(std::move(out));
  }
  return rows;
}

void BM_Deflate(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const int level = static_cast<int>(state.range(1));
  const int memLevel = static_cast<int>(state.range(2));
  const int strategy = static_cast<int>(state.range(3));
  const int windowBits = static_cast<int>(state.range(4));
  const auto rows = packedRows(screen(which));
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, windowBits, memLevel, strategy);
  std::vector<uint8_t> out(64 * 1024);
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const auto& r : rows) {
      deflateReset(&z);
      z.next_in = const_cast<Bytef*>(r.data());
      z.avail_in = static_cast<uInt>(r.size());
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      if (deflate(&z, Z_FINISH) != Z_STREAM_END) state.SkipWithError("deflate");
      bytes += out.size() - z.avail_out;
    }
  }
  deflateEnd(&z);
  state.SetLabel(screenName(which));
  state.counters["us_per_tile"] = perTile(static_cast<double>(state.iterations() * rows.size()));
  state.counters["bytes_per_tile"] = rows.empty() ? 0 : static_cast<double>(bytes) / rows.size();
}
BENCHMARK(BM_Deflate)
    ->ArgsProduct({{0, 1, 2}, {1, 2, 3, 6}, {5, 8}, {Z_DEFAULT_STRATEGY}, {12}})
    ->ArgsProduct({{0}, {1}, {2, 9}, {Z_DEFAULT_STRATEGY}, {10, 15}})
    ->ArgsProduct({{0, 1}, {1}, {5}, {Z_RLE, Z_HUFFMAN_ONLY}, {12}})
    ->ArgsProduct({{0, 1}, {6}, {5}, {Z_FILTERED}, {12}})
    ->Unit(benchmark::kMicrosecond);

void BM_DrawPalette(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const Screen& scr = screen(which);
  const Encoded e = encodeAll(scr);
  viewer::Frame frame;
  frame.Resize(screenW, screenH);
  viewer::TileDecoder dec;
  size_t drawn = 0;
  for (auto _ : state) {
    drawn = 0;
    for (size_t i = 0; i < e.Kinds.size(); ++i) {
      const auto& t = scr.Tiles[i];
      const auto [x, y] = scr.Origins[i];
      const auto& b = e.Bodies[i];
      if (e.Kinds[i] == encode::TileKind::Palette) {
        if (!frame.DrawPalette(x, y, t.W, t.H, b, dec)) state.SkipWithError("draw");
      } else if (e.Kinds[i] == encode::TileKind::Fill) {
        frame.Fill(x, y, t.W, t.H, b[0], b[1], b[2]);
      } else {
        continue;
      }
      ++drawn;
    }
  }
  state.SetLabel(screenName(which));
  state.counters["us_per_tile"] = perTile(static_cast<double>(state.iterations() * drawn));
}
BENCHMARK(BM_DrawPalette)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_DrawJpeg(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const int quality = static_cast<int>(state.range(1));
  const Screen& scr = screen(which);
  std::vector<std::vector<uint8_t>> jpegs;
  encode::JpegEncoder enc;
  for (const auto& t : scr.Tiles) {
    auto j = enc.Encode(t.Src, t.Stride, t.W, t.H, quality);
    jpegs.emplace_back(j->begin(), j->end());
  }
  viewer::Frame frame;
  frame.Resize(screenW, screenH);
  viewer::TileDecoder dec;
  for (auto _ : state) {
    for (size_t i = 0; i < jpegs.size(); ++i) {
      const auto [x, y] = scr.Origins[i];
      if (!frame.DrawTile(x, y, jpegs[i], dec)) state.SkipWithError("draw");
    }
  }
  state.SetLabel(screenName(which));
  state.counters["us_per_tile"] = perTile(static_cast<double>(state.iterations() * jpegs.size()));
}
BENCHMARK(BM_DrawJpeg)->ArgsProduct({{0, 1, 2}, {55, 78, 92}})->Unit(benchmark::kMillisecond);

}  // namespace
