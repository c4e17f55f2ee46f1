#include "encode/jpeg.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <turbojpeg.h>

namespace encode {
namespace {

// BGRX pixels the tests own.
struct Pic {
  int W, H;
  std::vector<uint8_t> Pix;

  Pic(int w, int h) : W(w), H(h), Pix(4 * static_cast<size_t>(w) * h) {}
  Picture View() const {
    return {.Src = Pix.data(), .Stride = 4 * static_cast<size_t>(W), .W = W, .H = H};
  }
  void Set(int x, int y, uint8_t b, uint8_t g, uint8_t r) {
    uint8_t* p = &Pix[4 * (static_cast<size_t>(y) * W + x)];
    p[0] = b, p[1] = g, p[2] = r, p[3] = 0;
  }
  const uint8_t* At(int x, int y) const { return &Pix[4 * (static_cast<size_t>(y) * W + x)]; }
};

enum Content { ContentFlat, ContentText, ContentColourText, ContentPhoto, ContentGreyRamp };

// Deterministic pictures: flat (grey or colour), black-on-white text marks,
// coloured text on a coloured ground, a noisy photo-like field, a grey ramp.
Pic make(Content what, int w, int h, int seed = 1, uint8_t flat = 200) {
  Pic p(w, h);
  uint32_t r = static_cast<uint32_t>(seed) * 2654435761u + 1;
  auto rnd = [&] { return r = r * 1664525u + 1013904223u, r >> 8; };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      switch (what) {
        case ContentFlat:
          p.Set(x, y, flat, static_cast<uint8_t>(seed == 0 ? flat : flat / 2), flat);
          break;
        case ContentText: {
          const bool ink = (y % 14) < 10 && (x % 7) < 5 && (rnd() % 3 == 0);
          const uint8_t v = ink ? 20 : 245;
          p.Set(x, y, v, v, v);
          break;
        }
        case ContentColourText: {
          const bool ink = (y % 14) < 10 && (x % 7) < 5 && (rnd() % 3 == 0);
          if (ink)
            p.Set(x, y, 160, 40, 30);
          else
            p.Set(x, y, 250, 235, 225);
          break;
        }
        case ContentPhoto:
          p.Set(x, y, static_cast<uint8_t>(100 + 60 * std::sin(x * 0.1) + rnd() % 20),
                static_cast<uint8_t>(120 + 50 * std::cos(y * 0.13) + rnd() % 20),
                static_cast<uint8_t>(90 + (x * y) % 50));
          break;
        case ContentGreyRamp: {
          const uint8_t v = static_cast<uint8_t>((x + y * w + seed) % 256);
          p.Set(x, y, v, v, v);
          break;
        }
      }
    }
  return p;
}

// The markers before the scan data, in order (SOI first), as a decoder
// walks them.
std::vector<uint8_t> markers(std::span<const uint8_t> j) {
  std::vector<uint8_t> out;
  if (j.size() < 2 || j[0] != 0xFF) return out;
  out.push_back(j[1]);
  size_t i = 2;
  while (i + 4 <= j.size() && j[i] == 0xFF) {
    out.push_back(j[i + 1]);
    if (j[i + 1] == 0xDA) break;
    i += 2 + ((size_t{j[i + 2]} << 8) | j[i + 3]);
  }
  return out;
}

// The SOF0 segment's component count, or -1 without one.
int components(std::span<const uint8_t> j) {
  size_t i = 2;
  while (i + 10 <= j.size() && j[i] == 0xFF) {
    if (j[i + 1] == 0xC0) return j[i + 9];
    i += 2 + ((size_t{j[i + 2]} << 8) | j[i + 3]);
  }
  return -1;
}

// How many Huffman tables the DHT segments before the scan define.
int huffmanTables(std::span<const uint8_t> j) {
  int n = 0;
  size_t i = 2;
  while (i + 4 <= j.size() && j[i] == 0xFF && j[i + 1] != 0xDA) {
    const size_t end = i + 2 + ((size_t{j[i + 2]} << 8) | j[i + 3]);
    if (j[i + 1] == 0xC4) {
      for (size_t t = i + 4; t + 17 <= end; ++n) {
        size_t symbols = 0;
        for (size_t c = 1; c <= 16; ++c)
          symbols += j[t + c];
        t += 17 + symbols;
      }
    }
    i = end;
  }
  return n;
}

struct Decoded {
  int W = 0, H = 0, Space = -1;
  std::vector<uint8_t> Pix;  // BGRX
};

Decoded decode(std::span<const uint8_t> j) {
  Decoded d;
  tjhandle h = tjInitDecompress();
  int sub = 0;
  if (tjDecompressHeader3(h, j.data(), j.size(), &d.W, &d.H, &sub, &d.Space) == 0) {
    d.Pix.resize(4 * static_cast<size_t>(d.W) * d.H);
    if (tjDecompress2(h, j.data(), j.size(), d.Pix.data(), d.W, 4 * d.W, d.H, TJPF_BGRX, 0) != 0)
      d.Pix.clear();
  }
  tjDestroy(h);
  return d;
}

double psnr(const Pic& src, const Decoded& d) {
  double se = 0;
  for (int y = 0; y < src.H; ++y)
    for (int x = 0; x < src.W; ++x)
      for (int c = 0; c < 3; ++c) {
        const double e =
            double(src.At(x, y)[c]) - d.Pix[4 * (static_cast<size_t>(y) * d.W + x) + c];
        se += e * e;
      }
  const double mse = se / (3.0 * src.W * src.H);
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// What the tiles were before: TurboJPEG's defaults, 4:2:0, at the same quality.
std::vector<uint8_t> turboJpeg(const Pic& p, int quality) {
  tjhandle h = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long len = 0;
  std::vector<uint8_t> res;
  if (tjCompress2(h, p.Pix.data(), p.W, 4 * p.W, p.H, TJPF_BGRX, &out, &len, TJSAMP_420, quality,
                  0) == 0)
    res.assign(out, out + len);
  tjFree(out);
  tjDestroy(h);
  return res;
}

TEST(ScanPixels, FindsGreyAndSolid) {
  struct Case {
    std::string Name;
    Pic P;
    bool Grey, Solid;
  };
  Pic oneOff = make(ContentFlat, 20, 9, 0, 90);
  oneOff.Set(19, 8, 90, 91, 90);  // last pixel, green off by one
  Pic redOff = make(ContentText, 64, 64);
  redOff.Set(0, 63, 245, 245, 244);
  Pic tail = make(ContentFlat, 7, 3, 0, 50);  // past the last group of four
  tail.Set(6, 2, 50, 50, 51);
  Pic fourth = make(ContentFlat, 8, 8, 0, 7);
  fourth.Pix[4 * 10 + 3] = 99;  // the unused byte does not count
  const Case cases[] = {
      {"flat grey", make(ContentFlat, 64, 64, 0, 90), true, true},
      {"flat colour", make(ContentFlat, 64, 64, 1, 90), false, true},
      {"grey text", make(ContentText, 64, 64), true, false},
      {"colour text", make(ContentColourText, 64, 64), false, false},
      {"one pixel", make(ContentFlat, 1, 1, 1, 3), false, true},
      {"last pixel not grey", oneOff, false, false},
      {"red off in grey text", redOff, false, false},
      {"blue off in the row's tail", tail, false, false},
      {"fourth byte ignored", fourth, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const PixelKind k = ScanPixels(c.P.Pix.data(), 4 * static_cast<size_t>(c.P.W), c.P.W, c.P.H);
    EXPECT_EQ(k.Grey, c.Grey);
    EXPECT_EQ(k.Solid, c.Solid);
  }
}

// Every output is a baseline JPEG without a JFIF block that decodes to its
// size; grey pictures come out with one component, others with three, and
// all carry just one pair of Huffman tables.
TEST(JpegEncoder, BaselineWithoutJfifGreyAsOneComponent) {
  struct Case {
    std::string Name;
    Pic P;
    bool Grey;
  };
  const Case cases[] = {
      {"grey text", make(ContentText, 64, 64), true},
      {"colour text", make(ContentColourText, 64, 64), false},
      {"photo", make(ContentPhoto, 64, 64), false},
      {"flat grey", make(ContentFlat, 64, 64, 0), true},
      {"flat colour", make(ContentFlat, 64, 64, 1), false},
      {"cut colour", make(ContentPhoto, 40, 56), false},
      {"cut grey", make(ContentText, 17, 33), true},
      {"one pixel", make(ContentFlat, 1, 1, 1), false},
  };
  JpegEncoder enc;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    base::Result<std::span<const uint8_t>> j =
        enc.Encode(c.P.Pix.data(), 4 * static_cast<size_t>(c.P.W), c.P.W, c.P.H, 70);
    ASSERT_TRUE(j) << j.error().Message();
    const std::vector<uint8_t> ms = markers(*j);
    ASSERT_FALSE(ms.empty());
    EXPECT_EQ(ms.front(), 0xD8);
    EXPECT_EQ(ms.back(), 0xDA);
    for (uint8_t m : ms) {
      EXPECT_NE(m, 0xE0) << "JFIF block";
      EXPECT_FALSE(m >= 0xC1 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC)
          << "SOF other than baseline: " << int(m);
    }
    EXPECT_EQ(std::count(ms.begin(), ms.end(), 0xC0), 1);
    EXPECT_EQ(components(*j), c.Grey ? 1 : 3);
    // One DC and one AC table, shared by all components.
    EXPECT_EQ(huffmanTables(*j), 2);
    const Decoded d = decode(*j);
    EXPECT_EQ(d.W, c.P.W);
    EXPECT_EQ(d.H, c.P.H);
    EXPECT_EQ(d.Space, c.Grey ? TJCS_GRAY : TJCS_YCbCr);
    ASSERT_FALSE(d.Pix.empty());
  }
}

// A grey picture keeps its grey: the colour conversion maps B == G == R to
// exactly that level, so at quality 100 only rounding is left, and every
// decoded pixel is grey again.
TEST(JpegEncoder, GreyStaysTheSameGrey) {
  JpegEncoder enc;
  for (int seed : {0, 100}) {
    const Pic p = make(ContentGreyRamp, 64, 64, seed);
    base::Result<std::span<const uint8_t>> j = enc.Encode(p.Pix.data(), 4 * 64, 64, 64, 100);
    ASSERT_TRUE(j);
    ASSERT_EQ(components(*j), 1);
    const Decoded d = decode(*j);
    ASSERT_EQ(d.Pix.size(), p.Pix.size());
    int worst = 0;
    for (size_t i = 0; i < p.Pix.size(); i += 4) {
      EXPECT_TRUE(d.Pix[i] == d.Pix[i + 1] && d.Pix[i + 1] == d.Pix[i + 2]);
      worst = std::max(worst, std::abs(int(d.Pix[i]) - int(p.Pix[i])));
    }
    EXPECT_LE(worst, 1);
  }
}

// Pictures given together (stacked in one run and cut apart) come out byte
// for byte as each would alone, behind whatever their output held before,
// across quality changes and mixed sizes and kinds.
TEST(JpegEncoder, TogetherEqualsAlone) {
  std::vector<Pic> pics;
  for (int i = 0; i < 4; ++i)
    pics.push_back(make(ContentPhoto, 64, 64, i + 1));
  for (int i = 0; i < 3; ++i)
    pics.push_back(make(ContentText, 64, 64, i + 1));
  pics.push_back(make(ContentFlat, 64, 64, 1));
  pics.push_back(make(ContentColourText, 64, 56));  // not whole MCU rows for colour
  pics.push_back(make(ContentColourText, 64, 56, 2));
  pics.push_back(make(ContentText, 64, 56, 3));  // whole MCU rows for grey
  pics.push_back(make(ContentText, 64, 56, 4));
  pics.push_back(make(ContentPhoto, 40, 64, 9));  // MCUs cut at the right edge
  pics.push_back(make(ContentPhoto, 64, 64, 10));
  pics.push_back(make(ContentPhoto, 40, 64, 11));
  pics.push_back(make(ContentColourText, 17, 32, 12));
  pics.push_back(make(ContentColourText, 17, 32, 13));
  pics.push_back(make(ContentText, 23, 8, 14));
  pics.push_back(make(ContentText, 23, 8, 15));
  std::vector<Picture> views;
  for (const Pic& p : pics)
    views.push_back(p.View());

  JpegEncoder together, alone;
  for (int quality : {70, 20, 95, 70}) {
    SCOPED_TRACE(quality);
    std::vector<std::vector<uint8_t>> outs(pics.size(), std::vector<uint8_t>{1, 2, 3});
    base::Status st = together.EncodeAll(views, quality, outs);
    ASSERT_TRUE(st) << st.error().Message();
    for (size_t i = 0; i < pics.size(); ++i) {
      SCOPED_TRACE(i);
      base::Result<std::span<const uint8_t>> j =
          alone.Encode(views[i].Src, views[i].Stride, views[i].W, views[i].H, quality);
      ASSERT_TRUE(j);
      std::vector<uint8_t> want{1, 2, 3};
      want.insert(want.end(), j->begin(), j->end());
      EXPECT_EQ(outs[i], want);
    }
  }
}

// Against the former encoder at the same quality, a decoded picture is not
// worse, nor bigger.
TEST(JpegEncoder, NoWorseThanBefore) {
  struct Case {
    std::string Name;
    Pic P;
  };
  const Case cases[] = {
      {"grey text", make(ContentText, 64, 64)},
      {"colour text", make(ContentColourText, 64, 64)},
      {"photo", make(ContentPhoto, 64, 64)},
  };
  JpegEncoder enc;
  for (int quality : {30, 70, 90}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.Name << " at " << quality);
      base::Result<std::span<const uint8_t>> j =
          enc.Encode(c.P.Pix.data(), 4 * static_cast<size_t>(c.P.W), c.P.W, c.P.H, quality);
      ASSERT_TRUE(j);
      const std::vector<uint8_t> before = turboJpeg(c.P, quality);
      ASSERT_FALSE(before.empty());
      const Decoded now = decode(*j), then = decode(before);
      ASSERT_FALSE(now.Pix.empty());
      ASSERT_FALSE(then.Pix.empty());
      EXPECT_GE(psnr(c.P, now), psnr(c.P, then) - 0.05);
      EXPECT_LE(j->size(), before.size());
    }
  }
}

// The quality reaches the output alone and together: lower quality, fewer
// bytes and a less faithful picture.
TEST(JpegEncoder, QualityTakesEffect) {
  const Pic p = make(ContentPhoto, 64, 64);
  const Pic q = make(ContentPhoto, 64, 64, 5);
  const std::vector<Picture> views{p.View(), q.View()};
  JpegEncoder enc;
  size_t lastSize = 0;
  double lastPsnr = 0;
  for (int quality : {10, 50, 90}) {
    SCOPED_TRACE(quality);
    std::vector<std::vector<uint8_t>> outs(2);
    ASSERT_TRUE(enc.EncodeAll(views, quality, outs));
    const Decoded d = decode(outs[0]);
    ASSERT_FALSE(d.Pix.empty());
    EXPECT_GT(outs[0].size(), lastSize);
    EXPECT_GT(psnr(p, d), lastPsnr + 1);
    lastSize = outs[0].size();
    lastPsnr = psnr(p, d);
  }
}

// Flat pictures are handed out again from a small store: only for the same
// colour, size and quality.
TEST(JpegEncoder, FlatPicturesFollowColourSizeAndQuality) {
  struct Case {
    int W, H, Quality;
    uint8_t Level;
  };
  const Case cases[] = {{64, 64, 70, 200}, {64, 64, 20, 200}, {32, 64, 20, 200},
                        {32, 64, 20, 90},  {32, 16, 20, 90},  {64, 64, 70, 200}};
  JpegEncoder enc;
  std::vector<std::vector<uint8_t>> seen;
  for (int grey : {0, 1}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.W << "x" << c.H << " q" << c.Quality << " level "
                                      << int(c.Level) << (grey ? " grey" : " colour"));
      const Pic p = make(ContentFlat, c.W, c.H, grey ? 0 : 1, c.Level);
      base::Result<std::span<const uint8_t>> j =
          enc.Encode(p.Pix.data(), 4 * static_cast<size_t>(p.W), p.W, p.H, c.Quality);
      ASSERT_TRUE(j);
      const Decoded d = decode(*j);
      EXPECT_EQ(d.W, c.W);
      EXPECT_EQ(d.H, c.H);
      ASSERT_FALSE(d.Pix.empty());
      EXPECT_GT(psnr(p, d), 35.0);
      seen.emplace_back(j->begin(), j->end());
    }
    // The same request twice gives the same bytes; different ones differ.
    const size_t at = grey ? std::size(cases) : 0;
    EXPECT_EQ(seen[at], seen[at + 5]);
    for (size_t i = at; i + 1 < at + 5; ++i)
      EXPECT_NE(seen[i], seen[i + 1]) << i;
  }
}

TEST(JpegEncoder, RejectsBadArguments) {
  const Pic p = make(ContentPhoto, 16, 16);
  JpegEncoder enc;
  for (int quality : {0, -5, 101})
    EXPECT_FALSE(enc.Encode(p.Pix.data(), 64, 16, 16, quality)) << quality;
  EXPECT_FALSE(enc.Encode(p.Pix.data(), 64, 0, 16, 70));
  EXPECT_FALSE(enc.Encode(p.Pix.data(), 64, 16, -1, 70));
  const std::vector<Picture> views{p.View(), p.View()};
  std::vector<std::vector<uint8_t>> one(1);
  EXPECT_FALSE(enc.EncodeAll(views, 70, one));
  std::vector<std::vector<uint8_t>> two(2);
  EXPECT_FALSE(enc.EncodeAll(views, 101, two));
  // Still usable afterwards.
  EXPECT_TRUE(enc.EncodeAll(views, 70, two));
}

}  // namespace
}  // namespace encode
