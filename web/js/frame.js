// The "video" channel's messages (src/protocol/screen.h) and the picture they
// build. The parsers at the top touch no DOM, so node can test them; the
// ScreenPipeline below them draws into canvases.
import { inflateZlib } from './inflate.js';

export const MsgInit = 1;
export const MsgTile = 2;
export const MsgStat = 3;
export const MsgPalette = 4;
export const MsgFill = 5;
export const MsgCopy = 6;
export const TileHeaderLen = 9;
export const InitLen = 5;
export const StatLen = 11;
export const FillLen = 12;
export const CopyLen = 13;

// What the C++ viewer accepts (src/viewer/session.h, frame.h).
export const MaxScreenSide = 16384;
export const MaxScreenPixels = 2 ** 28;
export const MaxTilePixels = 2 ** 22;

function u16(b, i) {
  return (b[i] << 8) | b[i + 1];
}

function u32(b, i) {
  return ((b[i] << 24) >>> 0) + ((b[i + 1] << 16) | (b[i + 2] << 8) | b[i + 3]);
}

function bytesOf(data) {
  if (data instanceof Uint8Array) return data;
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  return null;
}

// One message as an object, or null when it is empty, of an unknown kind or
// shorter than its header. Byte arrays in the result are views into data.
export function parseScreenMessage(data) {
  const b = bytesOf(data);
  if (!b || b.length === 0) return null;
  const kind = b[0];
  const rect = () => ({ x: u16(b, 1), y: u16(b, 3), w: u16(b, 5), h: u16(b, 7) });
  switch (kind) {
    case MsgInit:
      if (b.length < InitLen) return null;
      return { kind: 'init', width: u16(b, 1), height: u16(b, 3) };
    case MsgTile:
      if (b.length < TileHeaderLen) return null;
      return { kind: 'tile', ...rect(), jpeg: b.subarray(TileHeaderLen) };
    case MsgPalette:
      if (b.length < TileHeaderLen) return null;
      return { kind: 'palette', ...rect(), body: b.subarray(TileHeaderLen) };
    case MsgFill:
      if (b.length < FillLen) return null;
      return { kind: 'fill', ...rect(), r: b[9], g: b[10], b: b[11] };
    case MsgCopy:
      if (b.length < CopyLen) return null;
      return {
        kind: 'copy',
        srcX: u16(b, 1),
        srcY: u16(b, 3),
        w: u16(b, 5),
        h: u16(b, 7),
        dstX: u16(b, 9),
        dstY: u16(b, 11),
      };
    case MsgStat:
      if (b.length < StatLen) return null;
      return { kind: 'stat', frame: u32(b, 1), tiles: u16(b, 5), bytes: u32(b, 7) };
    default:
      return null;
  }
}

// A screen size the viewer takes: 0 × 0 (no picture) or within the limits.
export function acceptableSize(w, h) {
  return w <= MaxScreenSide && h <= MaxScreenSide && w * h <= MaxScreenPixels;
}

// A tile the viewer draws: not empty, not over the pixel limit.
export function acceptableTile(w, h) {
  return w > 0 && h > 0 && w * h <= MaxTilePixels;
}

// The size a JPEG's frame header gives, or null unless the image is
// baseline (SOF0) or extended sequential Huffman (SOF1): the C++ viewer
// decodes nothing else, and reading the size first keeps a tile that claims
// a huge picture from being decoded at all.
export function jpegFrameSize(jpeg) {
  const n = jpeg.length;
  if (n < 4 || jpeg[0] !== 0xff || jpeg[1] !== 0xd8) return null;
  let i = 2;
  while (i + 1 < n) {
    if (jpeg[i] !== 0xff) return null;
    const marker = jpeg[i + 1];
    if (marker === 0xff) {
      ++i;
      continue;
    }
    i += 2;
    if (marker === 0x01 || (marker >= 0xd0 && marker <= 0xd7)) continue;
    if (marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc) {
      if (marker !== 0xc0 && marker !== 0xc1) return null;
      if (i + 7 > n) return null;
      return { h: (jpeg[i + 3] << 8) | jpeg[i + 4], w: (jpeg[i + 5] << 8) | jpeg[i + 6] };
    }
    if (marker === 0xda || marker === 0xd9 || marker === 0xd8) return null;
    if (i + 1 >= n) return null;
    const len = (jpeg[i] << 8) | jpeg[i + 1];
    if (len < 2) return null;
    i += len;
  }
  return null;
}

export function paletteBits(n) {
  return n <= 2 ? 1 : n <= 4 ? 2 : n <= 16 ? 4 : 8;
}

export function paletteRowBytes(w, n) {
  return Math.floor((w * paletteBits(n) + 7) / 8);
}

// The palette tile's body split up: { n, colours (RGB triples), zlib,
// rowBytes, need }, or null when it is too short to hold a palette and a
// zlib stream (at least its 2-byte header and 4-byte check).
export function paletteHeader(body, w, h) {
  if (!body || body.length === 0) return null;
  const n = body[0] + 1;
  const head = 1 + 3 * n;
  if (body.length < head + 6) return null;
  const rowBytes = paletteRowBytes(w, n);
  return {
    n,
    colours: body.subarray(1, head),
    zlib: body.subarray(head),
    rowBytes,
    need: rowBytes * h,
  };
}

const littleEndian = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;

// Rows of packed indices (most significant bits first, rows padded to a
// byte) as RGBA pixels, or null when an index is n or more. Pixels are
// written whole, as 32-bit words, where the byte order allows.
export function expandPalette(indices, w, h, n, colours) {
  const bits = paletteBits(n);
  const rowBytes = paletteRowBytes(w, n);
  const mask = (1 << bits) - 1;
  const out = new Uint8ClampedArray(w * h * 4);
  const table = new Uint32Array(n);
  for (let i = 0; i < n; ++i) {
    const r = colours[3 * i];
    const g = colours[3 * i + 1];
    const b = colours[3 * i + 2];
    table[i] = littleEndian ? ((255 << 24) | (b << 16) | (g << 8) | r) >>> 0 : ((r << 24) | (g << 16) | (b << 8) | 255) >>> 0;
  }
  const px = new Uint32Array(out.buffer);
  let o = 0;
  for (let y = 0; y < h; ++y) {
    let at = y * rowBytes;
    let shift = 8 - bits;
    for (let x = 0; x < w; ++x) {
      const idx = (indices[at] >> shift) & mask;
      if (idx >= n) return null;
      px[o++] = table[idx];
      shift -= bits;
      if (shift < 0) {
        shift = 8 - bits;
        ++at;
      }
    }
  }
  return out;
}

// A palette tile's pixels (RGBA, w × h), or null when the tile is dropped.
// Inflating stops as soon as the output runs past the tile's size, so a
// stream built to inflate to gigabytes costs no more than the tile.
export function decodePalette(body, w, h) {
  if (!acceptableTile(w, h)) return null;
  const head = paletteHeader(body, w, h);
  if (!head) return null;
  const indices = inflateZlib(head.zlib, head.need);
  if (!indices) return null;
  return expandPalette(indices, w, h, head.n, head.colours);
}

// One axis of a copy clipped to [0, limit), both runs cut alike (as the C++
// frame's clipRun). Returns [src, dst, len]; len <= 0 when nothing is left.
function clipRun(src, dst, len, limit) {
  const under = Math.max(-src, -dst);
  if (under > 0) {
    src += under;
    dst += under;
    len -= under;
  }
  return [src, dst, Math.min(len, limit - src, limit - dst)];
}

// A copy clipped to a w × h picture, or null when it moves nothing.
export function clipCopy(c, w, h) {
  if (w <= 0 || h <= 0 || c.w <= 0 || c.h <= 0) return null;
  const [sx, dx, cw] = clipRun(c.srcX, c.dstX, c.w, w);
  const [sy, dy, ch] = clipRun(c.srcY, c.dstY, c.h, h);
  if (cw <= 0 || ch <= 0 || (sx === dx && sy === dy)) return null;
  return { srcX: sx, srcY: sy, w: cw, h: ch, dstX: dx, dstY: dy };
}

// ---- the view (pure geometry, as src/app/viewer_layout.cc)

// The picture scaled into the area, aspect kept, centred.
export function fitRect(area, w, h) {
  if (w <= 0 || h <= 0 || area.w <= 0 || area.h <= 0) return { x: 0, y: 0, w: 0, h: 0 };
  const scale = Math.min(area.w / w, area.h / h);
  const fw = Math.floor(w * scale);
  const fh = Math.floor(h * scale);
  return { x: Math.floor((area.w - fw) / 2), y: Math.floor((area.h - fh) / 2), w: fw, h: fh };
}

// At 100 %: the shown part of an iw × ih picture in an area, panned by
// (u, v) in 0..1, so that the remote point under the pointer is the one the
// pointer's fraction names. Returns the picture's offset in the area and the
// shown rectangle.
export function actualViewport(area, iw, ih, u, v) {
  const sw = Math.min(iw, area.w);
  const sh = Math.min(ih, area.h);
  const cu = Math.min(Math.max(u, 0), 1);
  const cv = Math.min(Math.max(v, 0), 1);
  const srcX = Math.floor((iw - sw) * cu);
  const srcY = Math.floor((ih - sh) * cv);
  const screen = { x: Math.floor((area.w - sw) / 2), y: Math.floor((area.h - sh) / 2), w: sw, h: sh };
  return { offsetX: screen.x - srcX, offsetY: screen.y - srcY, screen };
}

// The fraction of a point within the shown rectangle, clamped to 0..1.
export function fraction(x, y, screen) {
  if (screen.w <= 0 || screen.h <= 0) return [0, 0];
  const clamp = (f) => Math.min(Math.max(f, 0), 1);
  return [clamp((x - screen.x) / screen.w), clamp((y - screen.y) / screen.h)];
}

// ---- the bar's figures

// Rates from counters sampled at most once a second (as the C++ window).
export class RateSampler {
  constructor() {
    this.sampled = false;
    this.at = 0;
    this.bytes = 0;
    this.frames = 0;
    this.kbps = 0;
    this.fps = 0;
  }

  sample(nowMs, bytes, frames) {
    if (this.sampled) {
      const d = (nowMs - this.at) / 1000;
      if (d < 1) return;
      this.kbps = (bytes - this.bytes) / d / 1024;
      this.fps = (frames - this.frames) / d;
    }
    this.sampled = true;
    this.at = nowMs;
    this.bytes = bytes;
    this.frames = frames;
  }
}

// The "shown at N%" figure: a whole percentage 1..99 when fitted smaller,
// else null.
export function shownPercent(shownW, remoteW, fit) {
  if (!fit || remoteW <= 0) return null;
  const pct = Math.floor((shownW * 100) / remoteW);
  return pct >= 1 && pct <= 99 ? pct : null;
}

// ---- batches of messages

// The rectangle a tile-shaped message draws over, or null when it draws
// nothing: a JPEG tile is drawn at its image's own size, a palette tile at
// its header's, a fill always.
export function drawnRect(m) {
  switch (m.kind) {
    case 'tile': {
      const size = jpegFrameSize(m.jpeg);
      return size && acceptableTile(size.w, size.h) ? { x: m.x, y: m.y, w: size.w, h: size.h } : null;
    }
    case 'palette':
      return acceptableTile(m.w, m.h) ? { x: m.x, y: m.y, w: m.w, h: m.h } : null;
    case 'fill':
      return { x: m.x, y: m.y, w: m.w, h: m.h };
    default:
      return null;
  }
}

function contains(a, b) {
  return a.x <= b.x && a.y <= b.y && a.x + a.w >= b.x + b.w && a.y + a.h >= b.y + b.h;
}

// Which messages of a batch (parsed, null for unparsable ones) need
// applying, given the picture's size before it. Returns one entry per
// message: 'skip' (nothing it draws can be seen), 'keep', or the index of
// the later tile-shaped message that draws over all of it (it is drawn
// after all should that one fail to decode). Everything before an init
// that changes the size is skipped, as the resize blanks the picture; a
// copy reads what came before it, so nothing is dropped across one.
export function planBatch(msgs, width = 0, height = 0) {
  const plan = msgs.map((m) => (m ? 'keep' : 'skip'));
  let start = 0;
  let w = width;
  let h = height;
  msgs.forEach((m, i) => {
    if (!m || m.kind !== 'init') return;
    if (!acceptableSize(m.width, m.height)) {
      plan[i] = 'skip';
      return;
    }
    if (m.width !== w || m.height !== h) start = i;
    w = m.width;
    h = m.height;
  });
  for (let i = 0; i < start; ++i) plan[i] = 'skip';
  // Walking back: the last draw over each exact rectangle, and the fills,
  // since the latest copy.
  let exact = new Map();
  let fills = [];
  for (let i = msgs.length - 1; i >= start; --i) {
    const m = msgs[i];
    if (!m || plan[i] === 'skip') continue;
    if (m.kind === 'copy') {
      exact = new Map();
      fills = [];
      continue;
    }
    if (m.kind !== 'tile' && m.kind !== 'palette' && m.kind !== 'fill') continue;
    const r = drawnRect(m);
    // One that draws nothing covers nothing.
    if (!r) continue;
    const key = `${r.x},${r.y},${r.w},${r.h}`;
    let over = exact.get(key);
    if (over === undefined) over = fills.find((f) => contains(f.r, r))?.i;
    if (over !== undefined) plan[i] = over;
    // The nearest later draw is the one to fall back from.
    exact.set(key, i);
    if (m.kind === 'fill' && fills.length < 64) fills.unshift({ r, i });
  }
  return plan;
}

// Decodes the jobs of a batch ({ i, ...}: i its index in the batch) that
// are kept, all at once; for each that fails, the jobs it was to draw over
// are then decoded too. decode(job) resolves to a result or null. Returns
// a Map of batch index to result (null when it failed).
export async function decodeBatch(jobs, plan, decode) {
  const results = new Map();
  let todo = jobs.filter((j) => plan[j.i] === 'keep');
  while (todo.length > 0) {
    const got = await Promise.all(todo.map((j) => Promise.resolve(decode(j)).catch(() => null)));
    const failed = new Set();
    todo.forEach((j, k) => {
      results.set(j.i, got[k] ?? null);
      if (!got[k]) failed.add(j.i);
    });
    todo = jobs.filter((j) => failed.has(plan[j.i]));
  }
  return results;
}

// A picture to draw batches on: a canvas (an OffscreenCanvas in the
// worker) and its size.
export class Picture {
  constructor(canvas) {
    this.canvas = canvas;
    this.canvas.width = 0;
    this.canvas.height = 0;
    this.ctx = canvas.getContext('2d', { alpha: false });
    this.width = 0;
    this.height = 0;
  }

  resize(w, h) {
    if (w === this.width && h === this.height) return;
    this.width = w;
    this.height = h;
    this.canvas.width = w;
    this.canvas.height = h;
    this.ctx.fillStyle = '#000';
    this.ctx.fillRect(0, 0, w, h);
  }

  // Applies a batch of raw messages in order, decoding its tiles at once
  // with decode(job). Returns { sized (an init was applied), frames (stats
  // seen), drew (the picture changed) }.
  async apply(raw, decode) {
    const msgs = raw.map((d) => (d ? parseScreenMessage(d) : null));
    const plan = planBatch(msgs, this.width, this.height);
    const jobs = [];
    msgs.forEach((m, i) => {
      if (m && m.kind === 'init' && !acceptableSize(m.width, m.height)) {
        console.warn(`viewer: ignoring a screen size of ${m.width}x${m.height}`);
      }
      if (plan[i] === 'skip' || !drawnRect(m)) return;
      if (m.kind === 'tile') jobs.push({ i, kind: 'jpeg', bytes: m.jpeg });
      else if (m.kind === 'palette') jobs.push({ i, kind: 'palette', w: m.w, h: m.h, bytes: m.body });
    });
    const results = jobs.length > 0 ? await decodeBatch(jobs, plan, decode) : new Map();
    const out = { sized: false, frames: 0, drew: false };
    const ctx = this.ctx;
    const inside = (m) => this.width > 0 && m.x < this.width && m.y < this.height;
    msgs.forEach((m, i) => {
      const p = plan[i];
      if (p === 'skip') return;
      const r = results.get(i);
      // Drawn over by a later message that did draw.
      if (typeof p === 'number' && r === undefined) return;
      switch (m.kind) {
        case 'init':
          this.resize(m.width, m.height);
          out.sized = true;
          out.drew = true;
          return;
        case 'tile':
          if (!r) return;
          if (inside(m)) ctx.drawImage(r.image, m.x, m.y);
          r.image.close();
          out.drew = true;
          return;
        case 'palette':
          if (!r) return;
          if (inside(m)) ctx.putImageData(new ImageData(r.rgba, m.w, m.h), m.x, m.y);
          out.drew = true;
          return;
        case 'fill':
          if (this.width > 0) {
            ctx.fillStyle = `rgb(${m.r},${m.g},${m.b})`;
            ctx.fillRect(m.x, m.y, m.w, m.h);
          }
          out.drew = true;
          return;
        case 'copy': {
          const c = clipCopy(m, this.width, this.height);
          // The canvas draws from a snapshot of itself, so overlap is safe.
          if (c) ctx.drawImage(this.canvas, c.srcX, c.srcY, c.w, c.h, c.dstX, c.dstY, c.w, c.h);
          out.drew = true;
          return;
        }
        case 'stat':
          ++out.frames;
          return;
      }
    });
    return out;
  }
}

// One tile decoded: { image } (an ImageBitmap or a VideoFrame, to close
// once drawn) or { rgba }, or null when the tile is dropped. ImageDecoder
// reads the bytes where they are and is many times faster per small tile
// than createImageBitmap, which needs a Blob (a trip to the browser
// process each).
export async function decodeTile(job) {
  if (job.kind === 'palette') {
    const rgba = decodePalette(job.bytes, job.w, job.h);
    return rgba ? { rgba } : null;
  }
  try {
    if (typeof ImageDecoder === 'function') {
      const d = new ImageDecoder({ data: job.bytes, type: 'image/jpeg' });
      try {
        return { image: (await d.decode()).image };
      } finally {
        d.close();
      }
    }
    if (typeof createImageBitmap !== 'function') return null;
    return { image: await createImageBitmap(new Blob([job.bytes], { type: 'image/jpeg' })) };
  } catch {
    return null;
  }
}

// ---- the picture (DOM from here on)

// Keeps the screen picture and applies messages in the order they came.
// Messages queue while one batch is being drawn; the next batch is all
// that queued meanwhile, less what later messages of it draw over, so a
// slow machine shows fewer frames instead of falling behind. With a worker
// the picture lives there and each batch comes back as one ImageBitmap;
// without one it is drawn here.
export class ScreenPipeline {
  // onSize(w, h): a size was applied; onFrame(): a batch ending one or more
  // frames was drawn.
  constructor({ onSize, onFrame } = {}) {
    this.onSize = onSize || (() => {});
    this.onFrame = onFrame || (() => {});
    this.width = 0;
    this.height = 0;
    this.local = null; // the Picture when drawn on this thread
    this.shown = null; // the worker's latest picture
    this.queue = [];
    this.busy = false;
    this.stopped = false;
    this.dirty = false;
    this.worker = null;
    this.pending = null; // the batch at the worker: { id, resolve }
    this.nextBatch = 1;
    this.startWorker();
  }

  startWorker() {
    if (typeof Worker === 'undefined') return;
    try {
      this.worker = new Worker(new URL('./decode_worker.js', import.meta.url), { type: 'module' });
    } catch {
      this.worker = null;
      return;
    }
    // Batches wait for the worker's hello: one posted to a worker that
    // fails to load would be lost.
    this.busy = true;
    const ready = (ok) => {
      if (!ok) this.dropWorker();
      this.busy = false;
      this.pump();
    };
    this.worker.onmessage = (e) => {
      const r = e.data;
      if (r.hello) return ready(r.ok);
      const p = this.pending;
      if (!p || p.id !== r.id) {
        if (r.bitmap) r.bitmap.close();
        return;
      }
      this.pending = null;
      p.resolve(r);
    };
    this.worker.onerror = () => {
      const p = this.pending;
      this.pending = null;
      const starting = this.busy && !p;
      this.dropWorker();
      if (p) p.resolve(null);
      if (starting) ready(false);
    };
  }

  dropWorker() {
    if (this.worker) this.worker.terminate();
    this.worker = null;
  }

  push(data) {
    if (this.stopped) return;
    this.queue.push(data);
    this.pump();
  }

  pump() {
    if (this.busy || this.stopped || this.queue.length === 0) return;
    this.busy = true;
    const batch = this.queue;
    this.queue = [];
    (this.worker ? this.viaWorker(batch) : this.here(batch))
      .catch(() => {})
      .finally(() => {
        this.busy = false;
        this.pump();
      });
  }

  // The batch drawn by the worker; its picture comes back whole.
  async viaWorker(batch) {
    const raw = batch.map((d) => (d instanceof ArrayBuffer ? d : bytesOf(d)?.slice().buffer));
    const r = await new Promise((resolve) => {
      const id = this.nextBatch++;
      this.pending = { id, resolve };
      this.worker.postMessage({ id, raw }, raw.filter(Boolean));
    });
    // A broken worker took the batch with it; later ones are drawn here.
    if (!r || this.stopped) {
      if (r && r.bitmap) r.bitmap.close();
      return;
    }
    if (r.bitmap) {
      if (this.shown) this.shown.close();
      this.shown = r.bitmap;
    }
    this.done(r, r.width, r.height);
  }

  async here(batch) {
    if (!this.local) {
      if (typeof document === 'undefined') return;
      this.local = new Picture(document.createElement('canvas'));
    }
    const r = await this.local.apply(batch, decodeTile);
    if (!this.stopped) this.done(r, this.local.width, this.local.height);
  }

  done(r, w, h) {
    if (r.drew) this.dirty = true;
    this.width = w;
    this.height = h;
    if (r.sized) this.onSize(w, h);
    if (r.frames > 0) this.onFrame();
  }

  // Copies the picture into a visible canvas of the same size; true when
  // it drew something new.
  paint(target) {
    const src = this.local ? this.local.canvas : this.shown;
    if (this.width <= 0 || !src) return false;
    if (target.width !== this.width || target.height !== this.height) {
      target.width = this.width;
      target.height = this.height;
      this.dirty = true;
    }
    if (!this.dirty) return false;
    this.dirty = false;
    target.getContext('2d', { alpha: false }).drawImage(src, 0, 0);
    return true;
  }

  // Queued messages are dropped undecoded; the picture stays as it is.
  stop() {
    this.stopped = true;
    this.queue = [];
    const p = this.pending;
    this.pending = null;
    if (p) p.resolve(null);
    this.dropWorker();
  }
}
