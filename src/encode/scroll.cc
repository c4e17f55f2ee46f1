#include "encode/scroll.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>

#include "encode/hash.h"

namespace encode {

namespace {

// A row hash met more often than this among a column's previous rows (blank
// lines, rules, runs of one colour) says nothing about where a row came from:
// it votes for no shift.
constexpr size_t maxRepeats = 4;

bool fits(const Image& img) {
  return img.W > 0 && img.H > 0 &&
         img.Pix.size() >= 4 * static_cast<size_t>(img.W) * static_cast<size_t>(img.H);
}

// Hashes of the rows y0..y1-1 of the strip x0..x0+w-1, eight rows at a time
// so that eight multiply chains run side by side.
void hashRows(const Image& img, int x0, int w, int y0, int y1, std::vector<uint64_t>& out) {
  const size_t stride = 4 * static_cast<size_t>(img.W);
  out.resize(static_cast<size_t>(y1 - y0));
  int y = y0;
  for (; y + 8 <= y1; y += 8) {
    const auto h = HashRects8(img.Pix, stride, {x0, x0, x0, x0, x0, x0, x0, x0},
                              {y, y + 1, y + 2, y + 3, y + 4, y + 5, y + 6, y + 7}, w, 1);
    std::copy(h.begin(), h.end(), out.begin() + (y - y0));
  }
  for (; y < y1; ++y)
    out[static_cast<size_t>(y - y0)] = HashRect(img.Pix, stride, x0, y, w, 1);
}

// cur rows [Y, Y + Len) equal prev rows [Y + K, Y + K + Len), indices
// relative to the column's first row.
struct Run {
  int K = 0, Y = 0, Len = 0;
  bool operator==(const Run&) const = default;
};

struct Scratch {
  std::vector<uint64_t> prev, cur;
  // The rows of prev by hash: an open-addressed table of chains. slot holds
  // the last row of a chain (-1: empty), chain the row before it with the
  // same hash (-1: none), count the chain's length.
  std::vector<int> slot, chain, count;
  std::vector<int> votes;
  int shift = 0;

  size_t find(uint64_t h) const {
    size_t at = static_cast<size_t>((h * 0x9E3779B97F4A7C15ULL) >> shift);
    while (slot[at] >= 0 && prev[static_cast<size_t>(slot[at])] != h)
      at = (at + 1) & (slot.size() - 1);
    return at;
  }
  void index(int n) {
    size_t size = 64;
    shift = 58;
    while (size < 2 * static_cast<size_t>(n))
      size *= 2, --shift;
    slot.assign(size, -1);
    count.assign(size, 0);
    chain.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      const size_t at = find(prev[static_cast<size_t>(i)]);
      chain[static_cast<size_t>(i)] = slot[at];
      slot[at] = i;
      ++count[at];
    }
  }
};

// The one move that explains most of a column's changed rows, if any covers
// at least minRows rows.
std::optional<Run> columnMove(Scratch& s, int minRows) {
  const int n = static_cast<int>(s.cur.size());
  if (n < minRows || n < 2 || s.cur == s.prev) return std::nullopt;
  s.index(n);

  // Each changed row votes for every shift that would bring it from a row of
  // prev holding the same content.
  s.votes.assign(static_cast<size_t>(2 * n - 1), 0);
  bool any = false;
  for (int i = 0; i < n; ++i) {
    const uint64_t h = s.cur[static_cast<size_t>(i)];
    if (h == s.prev[static_cast<size_t>(i)]) continue;
    const size_t at = s.find(h);
    if (s.slot[at] < 0 || static_cast<size_t>(s.count[at]) > maxRepeats) continue;
    for (int j = s.slot[at]; j >= 0; j = s.chain[static_cast<size_t>(j)]) {
      ++s.votes[static_cast<size_t>(j - i + n - 1)];
      any = true;
    }
  }
  if (!any) return std::nullopt;
  int bestK = 0, bestVotes = 0;
  for (int k = 1; k < n; ++k)
    for (const int sk : {k, -k}) {
      const int v = s.votes[static_cast<size_t>(sk + n - 1)];
      if (v > bestVotes) bestVotes = v, bestK = sk;
    }
  if (bestVotes == 0) return std::nullopt;

  // The run of rows that match under that shift and repairs the most changed
  // rows; rows that match without moving (blank ones) extend it.
  const int k = bestK;
  Run best;
  int bestFixed = 0;
  const int from = std::max(0, -k), to = std::min(n, n - k);
  for (int i = from; i < to;) {
    if (s.cur[static_cast<size_t>(i)] != s.prev[static_cast<size_t>(i + k)]) {
      ++i;
      continue;
    }
    const int start = i;
    int fixed = 0;
    for (; i < to && s.cur[static_cast<size_t>(i)] == s.prev[static_cast<size_t>(i + k)]; ++i)
      if (s.cur[static_cast<size_t>(i)] != s.prev[static_cast<size_t>(i)]) ++fixed;
    const int len = i - start;
    if (fixed > bestFixed || (fixed == bestFixed && fixed > 0 && len > best.Len)) {
      bestFixed = fixed;
      best = {k, start, len};
    }
  }
  if (bestFixed == 0 || best.Len < minRows) return std::nullopt;
  return best;
}

}  // namespace

std::vector<Copy> FindScrolls(const Image& prev, const Image& cur, std::span<const Rect> damage,
                              int tileSize, int minRows) {
  std::vector<Copy> out;
  if (tileSize <= 0 || !fits(prev) || !fits(cur) || prev.W != cur.W || prev.H != cur.H) return out;
  minRows = std::max(minRows, 1);
  Scratch s;
  // The column's run under construction, waiting for neighbours to join.
  std::optional<Copy> open;
  for (int x0 = 0; x0 < cur.W; x0 += tileSize) {
    const int w = std::min(tileSize, cur.W - x0);
    // The stretch of the column the damage rectangles meeting it span, in 64
    // bits so that rectangles far off the frame do not wrap. Left of and
    // right of it nothing changed: a window scrolling among static content
    // moves as a whole even where it cuts a column.
    int64_t xa = x0 + w, xb = x0, y0 = cur.H, y1 = 0;
    for (const Rect& r : damage) {
      const int64_t rx1 = int64_t{r.X} + r.W, ry1 = int64_t{r.Y} + r.H;
      if (r.W <= 0 || r.H <= 0 || rx1 <= x0 || r.X >= x0 + w || ry1 <= 0 || r.Y >= cur.H) continue;
      xa = std::min(xa, std::max<int64_t>(r.X, x0));
      xb = std::max(xb, std::min<int64_t>(rx1, x0 + w));
      y0 = std::min(y0, std::max<int64_t>(r.Y, 0));
      y1 = std::max(y1, std::min<int64_t>(ry1, cur.H));
    }
    std::optional<Run> run;
    if (y1 - y0 >= minRows && xb > xa) {
      const int sx = static_cast<int>(xa), sw = static_cast<int>(xb - xa);
      hashRows(prev, sx, sw, static_cast<int>(y0), static_cast<int>(y1), s.prev);
      hashRows(cur, sx, sw, static_cast<int>(y0), static_cast<int>(y1), s.cur);
      run = columnMove(s, minRows);
    }
    if (!run) {
      if (open) out.push_back(*open), open.reset();
      continue;
    }
    const Copy c{.SrcX = static_cast<int>(xa),
                 .SrcY = static_cast<int>(y0) + run->Y + run->K,
                 .W = static_cast<int>(xb - xa),
                 .H = run->Len,
                 .DstX = static_cast<int>(xa),
                 .DstY = static_cast<int>(y0) + run->Y};
    if (open && open->SrcY == c.SrcY && open->DstY == c.DstY && open->H == c.H &&
        open->SrcX + open->W == c.SrcX) {
      open->W += c.W;
      continue;
    }
    if (open) out.push_back(*open);
    open = c;
  }
  if (open) out.push_back(*open);
  return out;
}

void ApplyCopy(uint8_t* pix, size_t stride, int w, int h, const Copy& c) {
  if (pix == nullptr || w <= 0 || h <= 0) return;
  // The offsets into the rectangle at which both the source and the
  // destination lie inside the picture, in 64 bits: any int may come in.
  const int64_t sx = c.SrcX, sy = c.SrcY, dx = c.DstX, dy = c.DstY;
  const int64_t x0 = std::max({int64_t{0}, -sx, -dx});
  const int64_t x1 = std::min({int64_t{c.W}, w - sx, w - dx});
  const int64_t y0 = std::max({int64_t{0}, -sy, -dy});
  const int64_t y1 = std::min({int64_t{c.H}, h - sy, h - dy});
  if (x1 <= x0 || y1 <= y0) return;
  const size_t bytes = 4 * static_cast<size_t>(x1 - x0);
  auto row = [&](int64_t y) {
    std::memmove(pix + stride * static_cast<size_t>(dy + y) + 4 * static_cast<size_t>(dx + x0),
                 pix + stride * static_cast<size_t>(sy + y) + 4 * static_cast<size_t>(sx + x0),
                 bytes);
  };
  // Moving down, the bottom rows go first so that no source row is
  // overwritten before it is read; within a row memmove handles the overlap.
  if (dy > sy)
    for (int64_t y = y1 - 1; y >= y0; --y)
      row(y);
  else
    for (int64_t y = y0; y < y1; ++y)
      row(y);
}

}  // namespace encode
