#include "encode/jpeg.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

// jpeglib.h needs FILE and size_t declared first.
#include <jerror.h>
#include <jpeglib.h>

namespace encode {

PixelKind ScanPixels(const uint8_t* src, size_t stride, int w, int h) {
  PixelKind k;
  if (w <= 0 || h <= 0) return k;
  uint32_t first;
  std::memcpy(&first, src, 4);
  first &= 0xFFFFFF;
  // Per row, OR together what differs: between B and G and between G and R
  // (grey), and from the first pixel (solid). Branch-free so it vectorises.
  uint32_t notGrey = 0, notSolid = 0;
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = src + stride * static_cast<size_t>(y);
    for (int x = 0; x < w; ++x) {
      uint32_t px;
      std::memcpy(&px, row + 4 * static_cast<size_t>(x), 4);
      notGrey |= (px ^ (px >> 8)) & 0xFFFF;
      notSolid |= (px ^ first) & 0xFFFFFF;
    }
    if (notGrey != 0 && notSolid != 0) break;
  }
  k.Grey = notGrey == 0;
  k.Solid = notSolid == 0;
  k.First = first;
  return k;
}

namespace {

// libjpeg reports a fatal error by calling error_exit, which must not
// return: it jumps back into compress() with the message kept here.
struct ErrorMgr {
  jpeg_error_mgr Pub;
  std::jmp_buf Jump;
  char Message[JMSG_LENGTH_MAX];
};

[[noreturn]] void onError(j_common_ptr c) {
  auto* e = reinterpret_cast<ErrorMgr*>(c->err);
  (*c->err->format_message)(c, e->Message);
  std::longjmp(e->Jump, 1);
}

// Warnings (corrupt-data notices are for decoders) are not printed.
void onMessage(j_common_ptr, int) {}

// Writes into the encoder's own buffer, growing it if an image ever needs
// more than its first size.
struct Destination {
  jpeg_destination_mgr Pub;
  std::vector<uint8_t>* Buf;
};

void destInit(j_compress_ptr c) {
  auto* d = reinterpret_cast<Destination*>(c->dest);
  d->Pub.next_output_byte = d->Buf->data();
  d->Pub.free_in_buffer = d->Buf->size();
}

boolean destGrow(j_compress_ptr c) {
  auto* d = reinterpret_cast<Destination*>(c->dest);
  const size_t used = d->Buf->size();
  bool grown = true;
  try {
    d->Buf->resize(2 * used);
  } catch (const std::bad_alloc&) {
    grown = false;
  }
  // Outside the handler: error_exit jumps away.
  if (!grown) ERREXIT1(c, JERR_OUT_OF_MEMORY, 0);
  d->Pub.next_output_byte = d->Buf->data() + used;
  d->Pub.free_in_buffer = d->Buf->size() - used;
  return TRUE;
}

void destTerm(j_compress_ptr) {}

// One libjpeg compressor for one output colour space.
struct Codec {
  jpeg_compress_struct C;
  ErrorMgr Err;
  Destination Dest;
  int Quality = 0;
  bool Created = false;  // C needs jpeg_destroy_compress
  bool Ready = false;    // and is set up
};

// The libjpeg calls of one image. Only plain data lives in this frame, so
// the jump back from onError skips no destructor.
bool compress(Codec& k, const uint8_t* src, size_t stride, int w, int h) {
  if (setjmp(k.Err.Jump)) {
    jpeg_abort_compress(&k.C);
    return false;
  }
  k.C.image_width = static_cast<JDIMENSION>(w);
  k.C.image_height = static_cast<JDIMENSION>(h);
  jpeg_start_compress(&k.C, TRUE);
  constexpr int batch = 16;
  JSAMPROW rows[batch];
  while (k.C.next_scanline < k.C.image_height) {
    const JDIMENSION y = k.C.next_scanline;
    const JDIMENSION n = std::min<JDIMENSION>(batch, k.C.image_height - y);
    for (JDIMENSION i = 0; i < n; ++i)
      rows[i] = const_cast<JSAMPROW>(src + stride * (y + i));
    jpeg_write_scanlines(&k.C, rows, n);
  }
  jpeg_finish_compress(&k.C);
  return true;
}

bool setUp(Codec& k, J_COLOR_SPACE space, std::vector<uint8_t>& buf) {
  k.C.err = jpeg_std_error(&k.Err.Pub);
  k.Err.Pub.error_exit = onError;
  k.Err.Pub.emit_message = onMessage;
  k.Err.Message[0] = 0;
  if (setjmp(k.Err.Jump)) return false;
  if (!k.Created) jpeg_create_compress(&k.C);
  k.Created = true;
  k.C.in_color_space = JCS_EXT_BGRX;
  k.C.input_components = 4;
  jpeg_set_defaults(&k.C);
  jpeg_set_colorspace(&k.C, space);
  // 4:2:0 for colour is what jpeg_set_defaults chose; no JFIF block.
  k.C.write_JFIF_header = FALSE;
  k.C.write_Adobe_marker = FALSE;
  k.C.dct_method = JDCT_ISLOW;
  k.Dest.Pub.init_destination = destInit;
  k.Dest.Pub.empty_output_buffer = destGrow;
  k.Dest.Pub.term_destination = destTerm;
  k.Dest.Buf = &buf;
  k.C.dest = &k.Dest.Pub;
  k.Ready = true;
  return true;
}

bool setQuality(Codec& k, int quality) {
  if (setjmp(k.Err.Jump)) return false;
  jpeg_set_quality(&k.C, quality, TRUE);
  k.Quality = quality;
  return true;
}

}  // namespace

// An image of one colour encodes to the same bytes whatever its position:
// keep the last few, so a screen turning to one flat colour costs a copy
// per tile after the first.
struct SolidTile {
  uint32_t Colour = 0;
  int W = 0, H = 0, Quality = 0;
  std::vector<uint8_t> Bytes;
};

struct JpegEncoder::Impl {
  // [grey][optimised Huffman tables]: optimising overwrites a compressor's
  // tables, so the compressors with standard tables never optimise.
  Codec Codecs[2][2];
  std::vector<uint8_t> Buf = std::vector<uint8_t>(64 * 1024);
  static constexpr size_t solidKept = 8;
  std::vector<SolidTile> Solid;
  size_t SolidNext = 0;

  ~Impl() {
    for (auto& pair : Codecs)
      for (Codec& k : pair)
        if (k.Created) jpeg_destroy_compress(&k.C);
  }
};

JpegEncoder::JpegEncoder() : impl_(std::make_unique<Impl>()) {}
JpegEncoder::~JpegEncoder() = default;

base::Result<std::span<const uint8_t>> JpegEncoder::Encode(const uint8_t* src, size_t stride, int w,
                                                           int h, int quality) {
  Impl& d = *impl_;
  if (quality < 1 || quality > 100)
    return base::Fail(base::Errorf("jpeg: quality {} out of range 1-100", quality));
  if (w <= 0 || h <= 0 || w > JPEG_MAX_DIMENSION || h > JPEG_MAX_DIMENSION)
    return base::Fail(base::Errorf("jpeg: image size {}x{}", w, h));

  const PixelKind kind = ScanPixels(src, stride, w, h);
  if (kind.Solid) {
    for (const SolidTile& t : d.Solid)
      if (t.Colour == kind.First && t.W == w && t.H == h && t.Quality == quality) return t.Bytes;
  }

  // Optimised tables shrink a tile by a quarter to a third but cost more
  // than the rest of its encoding; only solid tiles, encoded once and then
  // cached, get them.
  Codec& k = d.Codecs[kind.Grey][kind.Solid];
  if (!k.Ready) {
    if (!setUp(k, kind.Grey ? JCS_GRAYSCALE : JCS_YCbCr, d.Buf))
      return base::Fail(base::Errorf("jpeg: set up: {}", k.Err.Message));
    k.C.optimize_coding = kind.Solid ? TRUE : FALSE;
  }
  if (k.Quality != quality && !setQuality(k, quality))
    return base::Fail(base::Errorf("jpeg: quality {}: {}", quality, k.Err.Message));
  if (!compress(k, src, stride, w, h)) return base::Fail(base::Errorf("jpeg: {}", k.Err.Message));
  std::span<const uint8_t> out(d.Buf.data(), d.Buf.size() - k.Dest.Pub.free_in_buffer);
  if (!kind.Solid) return out;

  if (d.Solid.size() < Impl::solidKept) d.Solid.emplace_back();
  SolidTile& t = d.Solid[d.SolidNext];
  d.SolidNext = (d.SolidNext + 1) % Impl::solidKept;
  t = SolidTile{.Colour = kind.First,
                .W = w,
                .H = h,
                .Quality = quality,
                .Bytes = std::vector<uint8_t>(out.begin(), out.end())};
  return std::span<const uint8_t>(t.Bytes);
}

}  // namespace encode
