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
#include <turbojpeg.h>

#include "encode/hash.h"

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

struct TjDestroy {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using TjHandle = std::unique_ptr<void, TjDestroy>;

// One worker's encoder: a compressor and an output buffer big enough for a
// full tile, both kept for the worker's life so a tile costs no allocation
// besides its own copy of the bytes.
class JpegEncoder {
 public:
  explicit JpegEncoder(int size) : buf_(tjBufSize(size, size, TJSAMP_420)) {}

  // Encodes w x h BGRX pixels starting at src, rows stride bytes apart. The
  // result stays valid until the next call.
  base::Result<std::span<const uint8_t>> Encode(const uint8_t* src, size_t stride, int w, int h,
                                                int quality) {
    if (!handle_) {
      handle_.reset(tjInitCompress());
      if (!handle_) return base::Fail(base::Errorf("tjInitCompress: {}", tjGetErrorStr2(nullptr)));
    }
    unsigned char* out = buf_.data();
    unsigned long outLen = buf_.size();
    if (tjCompress2(handle_.get(), src, w, static_cast<int>(stride), h, TJPF_BGRX, &out, &outLen,
                    TJSAMP_420, quality, TJFLAG_NOREALLOC) != 0) {
      return base::Fail(base::Error(tjGetErrorStr2(handle_.get())));
    }
    return std::span<const uint8_t>(out, outLen);
  }

 private:
  TjHandle handle_;
  std::vector<unsigned char> buf_;
};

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
  int cells = 0;
  // The work queue: the next grid index to take. Indices come out in order,
  // each exactly once, takeAtOnce consecutive ones to a worker at a time so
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
  JpegEncoder enc(size);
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

void Tiler::Impl::runPass(JpegEncoder& enc) {
  const size_t stride = 4 * static_cast<size_t>(frame.W);
  for (int first = next.fetch_add(takeAtOnce); first < cells; first = next.fetch_add(takeAtOnce)) {
    const int n = std::min(takeAtOnce, cells - first);
    std::array<Cell, takeAtOnce> cs;
    for (int i = 0; i < n; ++i)
      cs[i] = cell(first + i);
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
      doTile(enc, first + i, cs[i], hs[i]);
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

  {
    std::lock_guard lock(d.mu);
    if (frame.W != d.w || frame.H != d.h) {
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

  d.frame = frame;
  d.passQuality = d.quality.load();
  d.cells = d.cols * d.rows;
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
