#include "encode/tiler.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <sched.h>

#include "encode/hash.h"
#include "encode/jpeg.h"
#include "encode/scroll.h"

namespace encode {

namespace {

// Choosing between a palette body and a JPEG. Exact text is worth a few
// bytes, and mostly costs none: anti-aliased text on a plain ground has
// 100-200 colours a cell and its palette body takes 2-3 bits a pixel, about
// what its JPEG takes at quality 55-78 and less than at 92. Scrolling text at
// quality 55 came to fewer bytes a second with every such palette sent than
// with the smaller of the two sent cell by cell (bench/text_stream), the
// exact lines never needing a second look. So a palette up to
// cheapPaletteBits a pixel goes as it is; a larger one (a band of a few rows
// whose palette outweighs its pixels) is weighed against the cell's JPEG at
// the pass's quality, and the smaller goes.
constexpr size_t cheapPaletteBits = 8;

size_t paletteBytes(int w, int h, size_t bitsPerPixel) {
  return static_cast<size_t>(w) * static_cast<size_t>(h) * bitsPerPixel / 8;
}

int defaultWorkers() {
  int cpus = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
  if (cpus <= 0) cpus = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(1, cpus - 1);
}

}  // namespace

struct Tiler::Impl {
  int size = DefaultTileSize;
  std::atomic<int> quality{DefaultQuality};
  TilerOptions opts;
  Extensions ext;
  // The extensions of the running pass, read by the workers.
  Extensions passExt;
  // Lossless tiles were switched on: the next pass looks at every cell and
  // offers the ones shown as JPEGs again (passUpgrade during that pass).
  bool upgradePending = false;
  bool passUpgrade = false;
  int workers = 1;

  // Grid, touched by the calling thread only between passes and read by the
  // workers during one.
  int w = 0, h = 0, cols = 0, rows = 0;

  // mu guards hashes, out and firstErr.
  std::mutex mu;
  std::vector<uint64_t> hashes;
  std::vector<Tile> out;
  std::optional<base::Error> firstErr;

  // The picture the receiver holds, as captured, of
  // every cell sent (W x H BGRX, packed), and whether each cell has been
  // sent since the picture started. A known cell's hash is the hash of its
  // shadow pixels. Workers write the pixels of the cells they send (each
  // its own cells); the calling thread moves and hashes between passes.
  std::vector<uint8_t> shadow;
  std::vector<uint8_t> known;
  bool shadowValid = false;

  // passMu guards passGen, busy and quit: the hand-off of a pass to the pool.
  std::mutex passMu;
  std::condition_variable passCv;
  std::condition_variable doneCv;
  uint64_t passGen = 0;
  int busy = 0;
  bool quit = false;

  // The pass's inputs, written by the caller before it bumps passGen.
  Image frame;
  int passQuality = DefaultQuality;
  // The grid indices to look at, in grid order, and a scratch mark per cell
  // for building that list from damage.
  std::vector<int> todo;
  std::vector<uint8_t> marks;
  // The work queue: the next position in todo to take. Cells come out in
  // order, each exactly once, `take` of them (up to takeAtOnce) to a worker
  // at a time so that it can hash several at once (HashRects8, HashRects4)
  // and encode them together (JpegEncoder::EncodeAll). More at once saves encoder
  // setup; fewer keep every worker busy on a small pass.
  static constexpr int takeAtOnce = 16;
  int take = takeAtOnce;
  std::atomic<int> next{0};

  std::vector<std::thread> threads;

  base::Status startWorkers();
  void workerLoop();
  struct Cell {
    int X = 0, Y = 0, W = 0, H = 0;
  };
  Cell cell(int index) const;
  void listCells(const Image& frame, bool all, std::span<const uint8_t> extra);
  void hashCells(std::span<const uint8_t> pix, std::span<const Cell> cs,
                 std::span<uint64_t> hs) const;
  void runPass(JpegEncoder& enc, std::optional<LosslessEncoder>& lossless);
  void encodeChanged(JpegEncoder& enc, std::optional<LosslessEncoder>& lossless,
                     std::span<const int> idx, std::span<const Cell> cs,
                     std::span<const uint64_t> hs);
  std::vector<uint8_t> applyScrolls(const Image& frame, std::vector<Copy>& copies);
  void fail(base::Error err);
};

base::Status Tiler::Impl::startWorkers() {
  while (static_cast<int>(threads.size()) < workers) {
    try {
      threads.emplace_back([this] { workerLoop(); });
    } catch (const std::system_error& e) {
      if (threads.empty()) return base::Fail(base::Errorf("encode: start workers: {}", e.what()));
      workers = static_cast<int>(threads.size());  // work with what started
    }
  }
  return {};
}

void Tiler::Impl::workerLoop() {
  JpegEncoder enc;
  // Made at the first lossless pass: its deflate state is not small.
  std::optional<LosslessEncoder> lossless;
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock lock(passMu);
      passCv.wait(lock, [&] { return quit || passGen != seen; });
      if (quit) return;
      seen = passGen;
    }
    runPass(enc, lossless);
    bool last = false;
    {
      std::lock_guard lock(passMu);
      last = --busy == 0;
    }
    if (last) doneCv.notify_one();
  }
}

Tiler::Impl::Cell Tiler::Impl::cell(int index) const {
  Cell c;
  c.X = (index % cols) * size;
  c.Y = (index / cols) * size;
  c.W = std::min(size, frame.W - c.X);
  c.H = std::min(size, frame.H - c.Y);
  return c;
}

void Tiler::Impl::listCells(const Image& f, bool all, std::span<const uint8_t> extra) {
  todo.clear();
  const int cells = cols * rows;
  if (all) {
    for (int i = 0; i < cells; ++i)
      todo.push_back(i);
    return;
  }
  marks.assign(static_cast<size_t>(cells), 0);
  for (const Rect& r : f.Damage) {
    // In 64 bits: a rectangle far off the frame must not wrap around.
    const int64_t x0 = std::max<int64_t>(r.X, 0), y0 = std::max<int64_t>(r.Y, 0);
    const int64_t x1 = std::min<int64_t>(int64_t{r.X} + r.W, w);
    const int64_t y1 = std::min<int64_t>(int64_t{r.Y} + r.H, h);
    if (x1 <= x0 || y1 <= y0) continue;
    for (int64_t cy = y0 / size; cy <= (y1 - 1) / size; ++cy)
      for (int64_t cx = x0 / size; cx <= (x1 - 1) / size; ++cx)
        marks[static_cast<size_t>(cy * cols + cx)] = 1;
  }
  for (size_t i = 0; i < extra.size() && i < marks.size(); ++i)
    marks[i] |= extra[i];
  for (int i = 0; i < cells; ++i)
    if (marks[static_cast<size_t>(i)]) todo.push_back(i);
}

void Tiler::Impl::hashCells(std::span<const uint8_t> pix, std::span<const Cell> cs,
                            std::span<uint64_t> hs) const {
  const size_t stride = 4 * static_cast<size_t>(w);
  const size_t n = cs.size();
  // Eight or four cells of one size at once where possible (more hash
  // chains in flight), the rest one by one.
  auto sameSize = [&](size_t from, size_t len) {
    return from + len <= n && std::all_of(&cs[from], &cs[from] + len, [&](const Cell& c) {
             return c.W == cs[from].W && c.H == cs[from].H;
           });
  };
  for (size_t i = 0; i < n;) {
    if (sameSize(i, 8)) {
      std::array<int, 8> xs, ys;
      for (size_t k = 0; k < 8; ++k)
        xs[k] = cs[i + k].X, ys[k] = cs[i + k].Y;
      const auto got = HashRects8(pix, stride, xs, ys, cs[i].W, cs[i].H);
      std::copy(got.begin(), got.end(), &hs[i]);
      i += 8;
    } else if (sameSize(i, 4)) {
      const auto got =
          HashRects4(pix, stride, {cs[i].X, cs[i + 1].X, cs[i + 2].X, cs[i + 3].X},
                     {cs[i].Y, cs[i + 1].Y, cs[i + 2].Y, cs[i + 3].Y}, cs[i].W, cs[i].H);
      std::copy(got.begin(), got.end(), &hs[i]);
      i += 4;
    } else {
      hs[i] = HashRect(pix, stride, cs[i].X, cs[i].Y, cs[i].W, cs[i].H);
      ++i;
    }
  }
}

void Tiler::Impl::runPass(JpegEncoder& enc, std::optional<LosslessEncoder>& lossless) {
  const int count = static_cast<int>(todo.size());
  for (int first = next.fetch_add(take); first < count; first = next.fetch_add(take)) {
    const int n = std::min(take, count - first);
    std::array<int, takeAtOnce> idx;
    std::array<Cell, takeAtOnce> cs;
    for (int i = 0; i < n; ++i) {
      idx[i] = todo[static_cast<size_t>(first + i)];
      cs[i] = cell(idx[i]);
    }
    std::array<uint64_t, takeAtOnce> hs;
    hashCells(frame.Pix, std::span(cs).first(n), std::span(hs).first(n));
    encodeChanged(enc, lossless, std::span(idx).first(n), std::span(cs).first(n),
                  std::span(hs).first(n));
  }
}

void Tiler::Impl::encodeChanged(JpegEncoder& enc, std::optional<LosslessEncoder>& lossless,
                                std::span<const int> idx, std::span<const Cell> cs,
                                std::span<const uint64_t> hs) {
  const size_t stride = 4 * static_cast<size_t>(frame.W);
  std::array<bool, takeAtOnce> changed{};
  std::array<bool, takeAtOnce> held{};
  // Unchanged cells the receiver holds as JPEGs, offered again as lossless
  // tiles on the first pass after lossless tiles were agreed.
  std::array<bool, takeAtOnce> upgrade{};
  {
    std::lock_guard lock(mu);
    for (size_t i = 0; i < idx.size(); ++i) {
      const size_t at = static_cast<size_t>(idx[i]);
      changed[i] = hashes[at] != hs[i];
      held[i] = passExt.Copies && known[at];
      upgrade[i] = passUpgrade && !changed[i] && known[at];
    }
  }

  // Where the receiver holds a cell, only its rows that differ from the
  // frame go out: after a scroll, the line scrolled in rather than the
  // whole row of cells it falls into.
  std::array<Cell, takeAtOnce> send;
  for (size_t i = 0; i < idx.size(); ++i) {
    send[i] = cs[i];
    if (!changed[i] || !held[i]) continue;
    const Cell& c = cs[i];
    auto differs = [&](int y) {
      const size_t at = stride * static_cast<size_t>(y) + 4 * static_cast<size_t>(c.X);
      return std::memcmp(shadow.data() + at, frame.Pix.data() + at, 4 * static_cast<size_t>(c.W)) !=
             0;
    };
    int top = c.Y, bottom = c.Y + c.H;
    while (top < bottom && !differs(top))
      ++top;
    while (bottom > top && !differs(bottom - 1))
      --bottom;
    // A hash collision aside, some row differs; if not, send the cell whole.
    if (top < bottom) send[i].Y = top, send[i].H = bottom - top;
  }

  // Per cell of the batch: its body once encoded, and its kind. Cells with
  // few colours are done by the lossless encoder; the rest go to the JPEG
  // encoder together, so that cells alike share one compression run.
  std::array<std::vector<uint8_t>, takeAtOnce> data;
  std::array<TileKind, takeAtOnce> kinds{};
  std::array<bool, takeAtOnce> done{};
  std::array<size_t, takeAtOnce> pick;
  std::array<Picture, takeAtOnce> pics;
  std::array<std::vector<uint8_t>, takeAtOnce> jpegs;
  size_t m = 0;
  for (size_t i = 0; i < idx.size(); ++i) {
    if (!changed[i] && !upgrade[i]) continue;
    // Faults and errors name the cell's corner, whatever band of it goes out.
    const Cell& at = cs[i];
    if (opts.EncodeFault) {
      if (base::Status st = opts.EncodeFault(at.X, at.Y); !st) {
        fail(base::Wrapf(std::move(st.error()), "encode tile at {},{}", at.X, at.Y));
        continue;
      }
    }
    const Cell& c = send[i];
    const Picture pic{
        .Src = frame.Pix.data() + stride * static_cast<size_t>(c.Y) + 4 * static_cast<size_t>(c.X),
        .Stride = stride,
        .W = c.W,
        .H = c.H};
    if (passExt.Lossless) {
      if (!lossless) lossless.emplace();
      data[i].assign(opts.HeaderRoom, 0);
      base::Result<TileKind> kind = lossless->Encode(pic, data[i]);
      if (!kind) {
        fail(base::Wrapf(std::move(kind.error()), "encode tile at {},{}", at.X, at.Y));
        continue;
      }
      const size_t body = data[i].size() - opts.HeaderRoom;
      if (*kind == TileKind::Fill ||
          (*kind == TileKind::Palette && body <= paletteBytes(c.W, c.H, cheapPaletteBits))) {
        kinds[i] = *kind;
        done[i] = true;
        continue;
      }
      if (upgrade[i]) {
        // Already shown as a JPEG and not worth sending again as one.
        data[i].clear();
        continue;
      }
      // Kept, to be weighed against the JPEG below.
      if (*kind == TileKind::Palette)
        kinds[i] = TileKind::Palette;
      else
        data[i].clear();
    } else if (upgrade[i]) {
      continue;
    }
    pick[m] = i;
    pics[m] = pic;
    jpegs[m].assign(opts.HeaderRoom, 0);
    ++m;
  }
  if (m > 0) {
    if (base::Status st =
            enc.EncodeAll(std::span(pics).first(m), passQuality, std::span(jpegs).first(m));
        !st) {
      const Cell& c = cs[pick[0]];
      fail(base::Wrapf(std::move(st.error()), "encode tile at {},{}", c.X, c.Y));
    } else {
      for (size_t k = 0; k < m; ++k) {
        const size_t i = pick[k];
        // A palette of the cell that is no larger than its JPEG goes
        // instead: the same bytes or fewer, and exact.
        if (kinds[i] != TileKind::Palette || data[i].size() > jpegs[k].size()) {
          data[i] = std::move(jpegs[k]);
          kinds[i] = TileKind::Jpeg;
        }
        done[i] = true;
      }
    }
  }

  // The receiver will hold these cells as captured now, kept whatever the
  // extensions so that switching copies on needs no second picture. Each
  // cell belongs to one worker, so the writes never meet.
  {
    for (size_t i = 0; i < idx.size(); ++i) {
      if (!done[i]) continue;
      const Cell& c = send[i];
      for (int y = c.Y; y < c.Y + c.H; ++y) {
        const size_t at = stride * static_cast<size_t>(y) + 4 * static_cast<size_t>(c.X);
        std::memcpy(shadow.data() + at, frame.Pix.data() + at, 4 * static_cast<size_t>(c.W));
      }
    }
  }

  std::lock_guard lock(mu);
  for (size_t i = 0; i < idx.size(); ++i) {
    if (!done[i]) continue;
    const Cell& c = send[i];
    hashes[static_cast<size_t>(idx[i])] = hs[i];
    known[static_cast<size_t>(idx[i])] = 1;
    out.push_back(Tile{.X = c.X,
                       .Y = c.Y,
                       .W = c.W,
                       .H = c.H,
                       .Data = std::move(data[i]),
                       .HeaderLen = opts.HeaderRoom,
                       .Kind = kinds[i]});
  }
}

std::vector<uint8_t> Tiler::Impl::applyScrolls(const Image& f, std::vector<Copy>& copies) {
  std::vector<uint8_t> touched;
  // Only over a picture whose every cell is what the receiver holds: a copy
  // out of a cell never sent would spread pixels the receiver lacks.
  if (!std::all_of(known.begin(), known.end(), [](uint8_t k) { return k != 0; })) return touched;
  const Rect whole{.X = 0, .Y = 0, .W = w, .H = h};
  const Image sh{.Pix = shadow, .W = w, .H = h};
  copies = FindScrolls(sh, f, f.All ? std::span<const Rect>(&whole, 1) : f.Damage, size);
  if (copies.empty()) return touched;

  // Move the picture as the receiver will, then hash again every cell a
  // copy wrote into, so that the pass compares the frame with the moved
  // picture and sends only what the copies did not explain.
  const size_t stride = 4 * static_cast<size_t>(w);
  touched.assign(static_cast<size_t>(cols) * static_cast<size_t>(rows), 0);
  for (const Copy& c : copies) {
    ApplyCopy(shadow.data(), stride, w, h, c);
    const int64_t x0 = std::max<int64_t>(c.DstX, 0), y0 = std::max<int64_t>(c.DstY, 0);
    const int64_t x1 = std::min<int64_t>(int64_t{c.DstX} + c.W, w);
    const int64_t y1 = std::min<int64_t>(int64_t{c.DstY} + c.H, h);
    if (x1 <= x0 || y1 <= y0) continue;
    for (int64_t cy = y0 / size; cy <= (y1 - 1) / size; ++cy)
      for (int64_t cx = x0 / size; cx <= (x1 - 1) / size; ++cx)
        touched[static_cast<size_t>(cy * cols + cx)] = 1;
  }
  std::vector<int> idx;
  std::vector<Cell> cs;
  for (size_t i = 0; i < touched.size(); ++i)
    if (touched[i]) {
      idx.push_back(static_cast<int>(i));
      cs.push_back(cell(static_cast<int>(i)));
    }
  std::vector<uint64_t> hs(cs.size());
  hashCells(shadow, cs, hs);
  std::lock_guard lock(mu);
  for (size_t k = 0; k < idx.size(); ++k)
    hashes[static_cast<size_t>(idx[k])] = hs[k];
  return touched;
}

void Tiler::Impl::fail(base::Error err) {
  std::lock_guard lock(mu);
  if (!firstErr) firstErr = std::move(err);
}

Tiler::Tiler(int size, int quality, TilerOptions opts) : impl_(std::make_unique<Impl>()) {
  impl_->size = size > 0 ? size : DefaultTileSize;
  impl_->quality = quality > 0 ? quality : DefaultQuality;
  impl_->workers = opts.Workers > 0 ? opts.Workers : defaultWorkers();
  impl_->opts = std::move(opts);
}

Tiler::~Tiler() {
  {
    std::lock_guard lock(impl_->passMu);
    impl_->quit = true;
  }
  impl_->passCv.notify_all();
  for (std::thread& t : impl_->threads)
    t.join();
}

Changes Tiler::Changed(const Image& frame) {
  Impl& d = *impl_;
  Changes res;
  const size_t need =
      4 * static_cast<size_t>(std::max(frame.W, 0)) * static_cast<size_t>(std::max(frame.H, 0));
  if (frame.W <= 0 || frame.H <= 0 || frame.Pix.size() < need) {
    res.Encoded = base::Fail(base::Errorf("encode: frame {}x{} with {} bytes of pixels", frame.W,
                                          frame.H, frame.Pix.size()));
    return res;
  }
  if (base::Status st = d.startWorkers(); !st) {
    res.Encoded = std::move(st);
    return res;
  }

  bool all = frame.All;
  const Extensions ext = d.ext;
  bool fresh = false;
  const bool upgrading = ext.Lossless && std::exchange(d.upgradePending, false);
  if (upgrading) all = true;
  {
    std::lock_guard lock(d.mu);
    if (frame.W != d.w || frame.H != d.h) {
      all = true;
      d.w = frame.W;
      d.h = frame.H;
      d.cols = (d.w + d.size - 1) / d.size;
      d.rows = (d.h + d.size - 1) / d.size;
      d.hashes.assign(static_cast<size_t>(d.cols) * static_cast<size_t>(d.rows), 0);
      res.Resized = true;
      d.shadowValid = false;
    }
    if (!d.shadowValid) {
      // The picture starts with this pass: every cell goes out.
      fresh = true;
      all = true;
      const size_t cells = static_cast<size_t>(d.cols) * static_cast<size_t>(d.rows);
      d.hashes.assign(cells, 0);
      d.known.assign(cells, 0);
      d.shadow.assign(4 * static_cast<size_t>(d.w) * static_cast<size_t>(d.h), 0);
      d.shadowValid = true;
    }
    d.out.clear();
    d.firstErr.reset();
  }

  d.frame = frame;
  std::vector<uint8_t> moved;
  if (ext.Copies && !fresh) moved = d.applyScrolls(frame, res.Copies);
  d.listCells(frame, all, moved);
  // Nothing to look at: the workers stay asleep.
  if (d.todo.empty()) {
    d.frame = {};
    return res;
  }

  d.passExt = ext;
  d.passUpgrade = upgrading;
  d.passQuality = d.quality.load();
  d.next = 0;
  const int perWorker = static_cast<int>(d.todo.size() / (2 * d.threads.size()));
  d.take = std::clamp(perWorker / 4 * 4, 4, Impl::takeAtOnce);
  {
    std::lock_guard lock(d.passMu);
    ++d.passGen;
    d.busy = static_cast<int>(d.threads.size());
  }
  d.passCv.notify_all();
  {
    std::unique_lock lock(d.passMu);
    d.doneCv.wait(lock, [&] { return d.busy == 0; });
  }

  std::lock_guard lock(d.mu);
  res.Tiles = std::move(d.out);
  d.out = {};
  if (d.firstErr) res.Encoded = base::Fail(std::move(*d.firstErr));
  d.firstErr.reset();
  d.frame = {};
  return res;
}

void Tiler::Invalidate() {
  Impl& d = *impl_;
  std::lock_guard lock(d.mu);
  d.w = d.h = d.cols = d.rows = 0;
  d.hashes.clear();
  d.shadowValid = false;
}

void Tiler::SetQuality(int quality) {
  impl_->quality = quality;
}
int Tiler::Quality() const {
  return impl_->quality;
}
void Tiler::SetExtensions(Extensions ext) {
  if (ext.Lossless && !impl_->ext.Lossless) impl_->upgradePending = true;
  impl_->ext = ext;
}
Extensions Tiler::GetExtensions() const {
  return impl_->ext;
}
int Tiler::Size() const {
  return impl_->size;
}
int Tiler::Workers() const {
  return impl_->workers;
}

}  // namespace encode
