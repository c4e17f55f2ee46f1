#include "encode/jpeg.h"

#include <algorithm>
#include <bit>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// jpeglib.h needs FILE and size_t declared first.
#include <jerror.h>
#include <jpeglib.h>

namespace encode {

// A pixel read as one little-endian word has B in its low byte.
static_assert(std::endian::native == std::endian::little);

PixelKind ScanPixels(const uint8_t* src, size_t stride, int w, int h) {
  PixelKind k;
  if (w <= 0 || h <= 0) return k;
  uint32_t first;
  std::memcpy(&first, src, 4);
  first &= 0xFFFFFF;
  // OR together what differs: between B and G and between G and R (grey),
  // and from the first pixel (solid); stop once both are known to be false.
  uint32_t notGrey = 0, notSolid = 0;
#if defined(__SSE2__)
  const __m128i firsts = _mm_set1_epi32(static_cast<int>(first));
  const __m128i rgb = _mm_set1_epi32(0xFFFFFF), low = _mm_set1_epi32(0xFFFF);
#endif
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = src + stride * static_cast<size_t>(y);
    int x = 0;
#if defined(__SSE2__)
    __m128i grey = _mm_setzero_si128(), solid = _mm_setzero_si128();
    for (; x + 4 <= w; x += 4) {
      const __m128i v =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 4 * static_cast<size_t>(x)));
      grey = _mm_or_si128(grey, _mm_and_si128(_mm_xor_si128(v, _mm_srli_epi32(v, 8)), low));
      solid = _mm_or_si128(solid, _mm_and_si128(_mm_xor_si128(v, firsts), rgb));
    }
    const __m128i zero = _mm_setzero_si128();
    notGrey |= _mm_movemask_epi8(_mm_cmpeq_epi8(grey, zero)) != 0xFFFF;
    notSolid |= _mm_movemask_epi8(_mm_cmpeq_epi8(solid, zero)) != 0xFFFF;
#endif
    for (; x < w; ++x) {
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
  // For stacked runs: everything of a lone image's JPEG before its scan
  // data at this quality (empty until built), and where its SOF0 sits.
  std::vector<uint8_t> Head;
  size_t SofAt = 0;
  bool Created = false;  // C needs jpeg_destroy_compress
  bool Ready = false;    // and is set up
};

// The libjpeg calls of one run over h rows. Only plain data lives in this
// frame, so the jump back from onError skips no destructor. tables: write
// the quantisation and Huffman tables; restartRows: a restart marker every
// that many MCU rows (0: none).
bool compress(Codec& k, JSAMPROW* rows, int w, int h, bool tables, int restartRows) {
  if (setjmp(k.Err.Jump)) {
    jpeg_abort_compress(&k.C);
    return false;
  }
  k.C.image_width = static_cast<JDIMENSION>(w);
  k.C.image_height = static_cast<JDIMENSION>(h);
  k.C.restart_interval = 0;
  k.C.restart_in_rows = restartRows;
  jpeg_start_compress(&k.C, tables ? TRUE : FALSE);
  while (k.C.next_scanline < k.C.image_height) {
    const JDIMENSION y = k.C.next_scanline;
    jpeg_write_scanlines(&k.C, rows + y, k.C.image_height - y);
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
  // Chroma coded with the luma Huffman tables: a few bits more in a tile's
  // scan, but only two tables in every tile's header instead of four
  // (about 200 bytes less).
  for (int c = 1; c < k.C.num_components; ++c)
    k.C.comp_info[c].dc_tbl_no = k.C.comp_info[c].ac_tbl_no = 0;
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
  k.Head.clear();
  return true;
}

// The offset just past the SOS segment of a JPEG as libjpeg writes it
// (markers with a length up to the scan), and where SOF0 is; 0 if not found.
size_t scanStart(std::span<const uint8_t> j, size_t* sofAt) {
  size_t i = 2;
  while (i + 4 <= j.size() && j[i] == 0xFF) {
    const uint8_t m = j[i + 1];
    const size_t len = (size_t{j[i + 2]} << 8) | j[i + 3];
    if (m == 0xC0 && sofAt) *sofAt = i;
    i += 2 + len;
    if (m == 0xDA) return i <= j.size() ? i : 0;
  }
  return 0;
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
  std::vector<JSAMPROW> Rows;
  std::vector<PixelKind> Kinds;
  std::vector<uint8_t> Done;
  std::vector<const Picture*> Group;
  std::vector<std::vector<uint8_t>*> GroupOuts;
  static constexpr size_t solidKept = 8;
  std::vector<SolidTile> Solid;
  size_t SolidNext = 0;

  ~Impl() {
    for (auto& pair : Codecs)
      for (Codec& k : pair)
        if (k.Created) jpeg_destroy_compress(&k.C);
  }

  base::Result<Codec*> codec(bool grey, bool optimise, int quality);
  base::Result<std::span<const uint8_t>> one(const Picture& p, const PixelKind& kind, int quality);
  base::Status stacked(std::span<const Picture* const> pics, bool grey, int quality,
                       std::span<std::vector<uint8_t>* const> outs);
};

namespace {

base::Status checkArgs(int w, int h, int quality) {
  if (quality < 1 || quality > 100)
    return base::Fail(base::Errorf("jpeg: quality {} out of range 1-100", quality));
  if (w <= 0 || h <= 0 || w > JPEG_MAX_DIMENSION || h > JPEG_MAX_DIMENSION)
    return base::Fail(base::Errorf("jpeg: image size {}x{}", w, h));
  return {};
}

}  // namespace

base::Result<Codec*> JpegEncoder::Impl::codec(bool grey, bool optimise, int quality) {
  Codec& k = Codecs[grey][optimise];
  if (!k.Ready) {
    if (!setUp(k, grey ? JCS_GRAYSCALE : JCS_YCbCr, Buf))
      return base::Fail(base::Errorf("jpeg: set up: {}", k.Err.Message));
    k.C.optimize_coding = optimise ? TRUE : FALSE;
  }
  if (k.Quality != quality && !setQuality(k, quality))
    return base::Fail(base::Errorf("jpeg: quality {}: {}", quality, k.Err.Message));
  return &k;
}

base::Result<std::span<const uint8_t>> JpegEncoder::Impl::one(const Picture& p,
                                                              const PixelKind& kind, int quality) {
  if (kind.Solid) {
    for (const SolidTile& t : Solid)
      if (t.Colour == kind.First && t.W == p.W && t.H == p.H && t.Quality == quality)
        return t.Bytes;
  }
  // Optimised tables shrink a tile by a quarter to a third but cost more
  // than the rest of its encoding; only solid tiles, encoded once and then
  // cached, get them.
  base::Result<Codec*> k = codec(kind.Grey, kind.Solid, quality);
  if (!k) return base::Fail(std::move(k.error()));
  Rows.resize(static_cast<size_t>(p.H));
  for (int y = 0; y < p.H; ++y)
    Rows[static_cast<size_t>(y)] = const_cast<JSAMPROW>(p.Src + p.Stride * static_cast<size_t>(y));
  if (!compress(**k, Rows.data(), p.W, p.H, true, 0))
    return base::Fail(base::Errorf("jpeg: {}", (*k)->Err.Message));
  std::span<const uint8_t> out(Buf.data(), Buf.size() - (*k)->Dest.Pub.free_in_buffer);
  if (!kind.Solid) return out;

  if (Solid.size() < solidKept) Solid.emplace_back();
  SolidTile& t = Solid[SolidNext];
  SolidNext = (SolidNext + 1) % solidKept;
  t = SolidTile{.Colour = kind.First,
                .W = p.W,
                .H = p.H,
                .Quality = quality,
                .Bytes = std::vector<uint8_t>(out.begin(), out.end())};
  return std::span<const uint8_t>(t.Bytes);
}

// Pictures of one size and kind, each a whole number of MCU rows high,
// compressed in one run and cut at the restart markers.
base::Status JpegEncoder::Impl::stacked(std::span<const Picture* const> pics, bool grey,
                                        int quality, std::span<std::vector<uint8_t>* const> outs) {
  base::Result<Codec*> got = codec(grey, false, quality);
  if (!got) return base::Fail(std::move(got.error()));
  Codec& k = **got;
  const int w = pics[0]->W, h = pics[0]->H;
  if (k.Head.empty()) {
    // The headers of a lone image at this quality: encode the smallest one.
    static const uint8_t black[16 * 16 * 4] = {};
    JSAMPROW rows[16];
    for (int y = 0; y < 16; ++y)
      rows[y] = const_cast<JSAMPROW>(black + 64 * y);
    if (!compress(k, rows, 16, 16, true, 0))
      return base::Fail(base::Errorf("jpeg: {}", k.Err.Message));
    std::span<const uint8_t> j(Buf.data(), Buf.size() - k.Dest.Pub.free_in_buffer);
    size_t sofAt = 0;
    const size_t end = scanStart(j, &sofAt);
    if (end == 0 || sofAt == 0) return base::Fail(base::Error("jpeg: unexpected header layout"));
    k.Head.assign(j.begin(), j.begin() + static_cast<ptrdiff_t>(end));
    k.SofAt = sofAt;
  }

  Rows.resize(pics.size() * static_cast<size_t>(h));
  for (size_t i = 0; i < pics.size(); ++i)
    for (int y = 0; y < h; ++y)
      Rows[i * static_cast<size_t>(h) + static_cast<size_t>(y)] =
          const_cast<JSAMPROW>(pics[i]->Src + pics[i]->Stride * static_cast<size_t>(y));
  // The tables went out with the headers above: this run need not write them.
  const int mcuRows = h / (grey ? 8 : 16);
  if (!compress(k, Rows.data(), w, h * static_cast<int>(pics.size()), false, mcuRows))
    return base::Fail(base::Errorf("jpeg: {}", k.Err.Message));
  std::span<const uint8_t> j(Buf.data(), Buf.size() - k.Dest.Pub.free_in_buffer);

  // Entropy-coded data escapes every 0xFF as FF 00, so the next FF Dn or
  // FF D9 ends an image's scan.
  size_t at = scanStart(j, nullptr);
  if (at == 0) return base::Fail(base::Error("jpeg: unexpected header layout"));
  for (size_t i = 0; i < pics.size(); ++i) {
    size_t end = at;
    for (;;) {
      const void* ff = std::memchr(j.data() + end, 0xFF, j.size() - end);
      if (!ff || static_cast<const uint8_t*>(ff) + 1 >= j.data() + j.size())
        return base::Fail(base::Error("jpeg: scan ends early"));
      end = static_cast<size_t>(static_cast<const uint8_t*>(ff) - j.data());
      const uint8_t m = j[end + 1];
      if (m == 0x00) {
        end += 2;
        continue;
      }
      const bool last = i + 1 == pics.size();
      if ((last && m == 0xD9) || (!last && m >= 0xD0 && m <= 0xD7)) break;
      return base::Fail(base::Errorf("jpeg: unexpected marker {:02X} in scan", m));
    }
    std::vector<uint8_t>& out = *outs[i];
    const size_t base = out.size();
    out.reserve(base + k.Head.size() + (end - at) + 2);
    out.insert(out.end(), k.Head.begin(), k.Head.end());
    uint8_t* sof = out.data() + base + k.SofAt;
    sof[5] = static_cast<uint8_t>(h >> 8), sof[6] = static_cast<uint8_t>(h);
    sof[7] = static_cast<uint8_t>(w >> 8), sof[8] = static_cast<uint8_t>(w);
    out.insert(out.end(), j.begin() + static_cast<ptrdiff_t>(at),
               j.begin() + static_cast<ptrdiff_t>(end));
    out.push_back(0xFF);
    out.push_back(0xD9);
    at = end + 2;
  }
  return {};
}

JpegEncoder::JpegEncoder() : impl_(std::make_unique<Impl>()) {}
JpegEncoder::~JpegEncoder() = default;

base::Result<std::span<const uint8_t>> JpegEncoder::Encode(const uint8_t* src, size_t stride, int w,
                                                           int h, int quality) {
  if (base::Status st = checkArgs(w, h, quality); !st) return base::Fail(std::move(st.error()));
  return impl_->one(Picture{.Src = src, .Stride = stride, .W = w, .H = h},
                    ScanPixels(src, stride, w, h), quality);
}

base::Status JpegEncoder::EncodeAll(std::span<const Picture> pics, int quality,
                                    std::span<std::vector<uint8_t>> outs) {
  Impl& d = *impl_;
  if (outs.size() < pics.size())
    return base::Fail(base::Errorf("jpeg: {} outputs for {} pictures", outs.size(), pics.size()));
  // Scratch kept from call to call.
  std::vector<PixelKind>& kinds = d.Kinds;
  std::vector<uint8_t>& done = d.Done;
  std::vector<const Picture*>& group = d.Group;
  std::vector<std::vector<uint8_t>*>& groupOuts = d.GroupOuts;
  kinds.resize(pics.size());
  done.assign(pics.size(), 0);
  for (size_t i = 0; i < pics.size(); ++i) {
    const Picture& p = pics[i];
    if (base::Status st = checkArgs(p.W, p.H, quality); !st) return st;
    kinds[i] = ScanPixels(p.Src, p.Stride, p.W, p.H);
  }
  for (size_t i = 0; i < pics.size(); ++i) {
    if (done[i]) continue;
    const bool grey = kinds[i].Grey;
    const int mcu = grey ? 8 : 16;
    group.clear();
    groupOuts.clear();
    if (!kinds[i].Solid && pics[i].H % mcu == 0) {
      for (size_t n = i; n < pics.size(); ++n) {
        const bool fits = (group.size() + 1) * static_cast<size_t>(pics[i].H) <= JPEG_MAX_DIMENSION;
        if (!done[n] && !kinds[n].Solid && kinds[n].Grey == grey && pics[n].W == pics[i].W &&
            pics[n].H == pics[i].H && fits) {
          group.push_back(&pics[n]);
          groupOuts.push_back(&outs[n]);
          done[n] = 1;
        }
      }
    }
    if (group.size() > 1) {
      if (base::Status st = d.stacked(group, grey, quality, groupOuts); !st) return st;
      continue;
    }
    done[i] = 1;
    base::Result<std::span<const uint8_t>> j = d.one(pics[i], kinds[i], quality);
    if (!j) return base::Fail(std::move(j.error()));
    outs[i].insert(outs[i].end(), j->begin(), j->end());
  }
  return {};
}

}  // namespace encode
