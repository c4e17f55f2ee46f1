#include "encode/tiler.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <sched.h>

#include "encode/hash.h"
#include "encode/jpeg.h"

namespace encode {

namespace {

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
  int workers = 1;

  // Grid, touched by the calling thread only between passes and read by the
  // workers during one.
  int w = 0, h = 0, cols = 0, rows = 0;

  // mu guards hashes, out and firstErr.
  std::mutex mu;
  std::vector<uint64_t> hashes;
  std::vector<Tile> out;
  std::optional<base::Error> firstErr;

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
  // order, each exactly once, takeAtOnce of them to a worker at a time so
  // that it can hash them together (HashRects4).
  static constexpr int takeAtOnce = 4;
  std::atomic<int> next{0};

  std::vector<std::thread> threads;

  base::Status startWorkers();
  void workerLoop();
  struct Cell {
    int X = 0, Y = 0, W = 0, H = 0;
  };
  Cell cell(int index) const;
  void listCells(const Image& frame, bool all);
  void runPass(JpegEncoder& enc);
  void doTile(JpegEncoder& enc, int index, const Cell& c, uint64_t hash);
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
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock lock(passMu);
      passCv.wait(lock, [&] { return quit || passGen != seen; });
      if (quit) return;
      seen = passGen;
    }
    runPass(enc);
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

void Tiler::Impl::listCells(const Image& f, bool all) {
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
  for (int i = 0; i < cells; ++i)
    if (marks[static_cast<size_t>(i)]) todo.push_back(i);
}

void Tiler::Impl::runPass(JpegEncoder& enc) {
  const size_t stride = 4 * static_cast<size_t>(frame.W);
  const int count = static_cast<int>(todo.size());
  for (int first = next.fetch_add(takeAtOnce); first < count; first = next.fetch_add(takeAtOnce)) {
    const int n = std::min(takeAtOnce, count - first);
    std::array<Cell, takeAtOnce> cs;
    for (int i = 0; i < n; ++i)
      cs[i] = cell(todo[static_cast<size_t>(first + i)]);
    std::array<uint64_t, takeAtOnce> hs;
    const bool sameSize = n == 4 && std::all_of(cs.begin(), cs.end(), [&](const Cell& c) {
                            return c.W == cs[0].W && c.H == cs[0].H;
                          });
    if (sameSize) {
      hs = HashRects4(frame.Pix, stride, {cs[0].X, cs[1].X, cs[2].X, cs[3].X},
                      {cs[0].Y, cs[1].Y, cs[2].Y, cs[3].Y}, cs[0].W, cs[0].H);
    } else {
      for (int i = 0; i < n; ++i)
        hs[i] = HashRect(frame.Pix, stride, cs[i].X, cs[i].Y, cs[i].W, cs[i].H);
    }
    for (int i = 0; i < n; ++i)
      doTile(enc, todo[static_cast<size_t>(first + i)], cs[i], hs[i]);
  }
}

void Tiler::Impl::doTile(JpegEncoder& enc, int index, const Cell& c, uint64_t hash) {
  const size_t stride = 4 * static_cast<size_t>(frame.W);
  const int x0 = c.X, y0 = c.Y, tw = c.W, th = c.H;

  {
    std::lock_guard lock(mu);
    if (hashes[index] == hash) return;
  }

  base::Result<std::span<const uint8_t>> jpeg = [&]() -> base::Result<std::span<const uint8_t>> {
    if (opts.EncodeFault) {
      if (base::Status st = opts.EncodeFault(x0, y0); !st) return base::Fail(std::move(st.error()));
    }
    const uint8_t* src =
        frame.Pix.data() + stride * static_cast<size_t>(y0) + 4 * static_cast<size_t>(x0);
    return enc.Encode(src, stride, tw, th, passQuality);
  }();
  if (!jpeg) {
    base::Error err = base::Wrapf(std::move(jpeg.error()), "encode tile at {},{}", x0, y0);
    std::lock_guard lock(mu);
    if (!firstErr) firstErr = std::move(err);
    return;
  }

  Tile tile{.X = x0, .Y = y0, .W = tw, .H = th, .HeaderLen = opts.HeaderRoom};
  tile.Data.reserve(opts.HeaderRoom + jpeg->size());
  tile.Data.resize(opts.HeaderRoom);
  tile.Data.insert(tile.Data.end(), jpeg->begin(), jpeg->end());

  std::lock_guard lock(mu);
  hashes[index] = hash;
  out.push_back(std::move(tile));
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
    }
    d.out.clear();
    d.firstErr.reset();
  }

  d.listCells(frame, all);
  // Nothing to look at: the workers stay asleep.
  if (d.todo.empty()) return res;

  d.frame = frame;
  d.passQuality = d.quality.load();
  d.next = 0;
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
}

void Tiler::SetQuality(int quality) {
  impl_->quality = quality;
}
int Tiler::Quality() const {
  return impl_->quality;
}
int Tiler::Size() const {
  return impl_->size;
}
int Tiler::Workers() const {
  return impl_->workers;
}

}  // namespace encode
