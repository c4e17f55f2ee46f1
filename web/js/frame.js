// The "video" channel's messages (src/protocol/screen.h) and the picture they
// build. The parsers at the top touch no DOM, so node can test them; the
// ScreenPipeline below them draws into canvases.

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

// Rows of packed indices (most significant bits first, rows padded to a
// byte) as RGBA pixels, or null when an index is n or more.
export function expandPalette(indices, w, h, n, colours) {
  const bits = paletteBits(n);
  const rowBytes = paletteRowBytes(w, n);
  const perByte = 8 / bits;
  const mask = (1 << bits) - 1;
  const out = new Uint8ClampedArray(w * h * 4);
  let o = 0;
  for (let y = 0; y < h; ++y) {
    const row = y * rowBytes;
    for (let x = 0; x < w; ++x) {
      const v = indices[row + Math.floor(x / perByte)];
      const idx = (v >> (8 - bits * ((x % perByte) + 1))) & mask;
      if (idx >= n) return null;
      out[o] = colours[3 * idx];
      out[o + 1] = colours[3 * idx + 1];
      out[o + 2] = colours[3 * idx + 2];
      out[o + 3] = 255;
      o += 4;
    }
  }
  return out;
}

// Inflates a zlib stream into exactly `size` bytes; null for anything else
// (short, long, corrupt, bytes after the end). Reading stops as soon as the
// output runs past the size, so a stream built to inflate to gigabytes costs
// no more than the tile.
export async function inflateExactly(zlib, size) {
  if (zlib.length < 6) return null;
  let ds;
  try {
    ds = new DecompressionStream('deflate');
  } catch {
    return null;
  }
  const writer = ds.writable.getWriter();
  const reader = ds.readable.getReader();
  writer.write(zlib).catch(() => {});
  writer.close().catch(() => {});
  const out = new Uint8Array(size);
  let got = 0;
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      if (got + value.length > size) {
        reader.cancel().catch(() => {});
        return null;
      }
      out.set(value, got);
      got += value.length;
    }
  } catch {
    return null;
  }
  if (got !== size) return null;
  // Some inflaters let bytes after the stream's end pass; the stream's last
  // four bytes must then still be the check of what came out.
  const t = zlib.length - 4;
  const check = ((zlib[t] << 24) >>> 0) + ((zlib[t + 1] << 16) | (zlib[t + 2] << 8) | zlib[t + 3]);
  return adler32(out) === check ? out : null;
}

export function adler32(data) {
  let a = 1;
  let b = 0;
  for (let i = 0; i < data.length; ) {
    const end = Math.min(i + 3800, data.length);
    for (; i < end; ++i) {
      a += data[i];
      b += a;
    }
    a %= 65521;
    b %= 65521;
  }
  return ((b << 16) | a) >>> 0;
}

// A palette tile's pixels (RGBA, w × h), or null when the tile is dropped.
export async function decodePalette(body, w, h) {
  if (!acceptableTile(w, h)) return null;
  const head = paletteHeader(body, w, h);
  if (!head) return null;
  const indices = await inflateExactly(head.zlib, head.need);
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

// ---- the picture (DOM from here on)

// Keeps the screen picture in a backing canvas and applies messages in the
// order they came: a tile's decode starts at once (in a worker when there is
// one), but what is drawn waits for everything before it, so a copy moves
// what the tiles before it drew and a frame is shown whole at its stat.
export class ScreenPipeline {
  // onSize(w, h): the picture's size changed; onFrame(): a frame is complete;
  // onDrawn(kind, ok): one tile-shaped message applied (or dropped).
  constructor({ onSize, onFrame, onDrawn } = {}) {
    this.onSize = onSize || (() => {});
    this.onFrame = onFrame || (() => {});
    this.onDrawn = onDrawn || (() => {});
    this.width = 0;
    this.height = 0;
    this.backing = document.createElement('canvas');
    this.backing.width = 0;
    this.backing.height = 0;
    this.ctx = this.backing.getContext('2d', { alpha: false });
    this.chain = Promise.resolve();
    this.stopped = false;
    this.pending = new Map(); // decode job id -> resolve
    this.nextJob = 1;
    this.worker = null;
    this.workerBroken = false;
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
    this.worker.onmessage = (e) => {
      const r = e.data;
      const done = this.pending.get(r.id);
      if (!done) {
        if (r.bitmap) r.bitmap.close();
        return;
      }
      this.pending.delete(r.id);
      if (r.unsupported) {
        // No createImageBitmap in workers here: the main thread decodes.
        this.workerBroken = true;
        done(null, true);
        return;
      }
      done(r);
    };
    this.worker.onerror = () => {
      this.workerBroken = true;
      for (const done of this.pending.values()) done(null, true);
      this.pending.clear();
    };
  }

  // Hands one job to the worker; resolves to its reply, or to a main-thread
  // decode when the worker cannot do it.
  viaWorker(job, transfer, fallback) {
    if (!this.worker || this.workerBroken) return fallback();
    return new Promise((resolve) => {
      const id = this.nextJob++;
      this.pending.set(id, (reply, redo) => resolve(redo ? fallback() : reply));
      this.worker.postMessage({ id, ...job }, transfer);
    });
  }

  decodeJPEG(jpeg) {
    const bytes = jpeg.slice(); // its own buffer, to hand over
    const local = async () => {
      try {
        return { bitmap: await createImageBitmap(new Blob([bytes], { type: 'image/jpeg' })) };
      } catch {
        return {};
      }
    };
    if (!this.worker || this.workerBroken) return local();
    return this.viaWorker({ kind: 'jpeg', bytes: bytes.buffer }, [bytes.buffer], local);
  }

  decodePaletteTile(m) {
    const body = m.body.slice();
    const local = async () => ({ rgba: await decodePalette(body, m.w, m.h) });
    if (!this.worker || this.workerBroken) return local();
    return this.viaWorker({ kind: 'palette', w: m.w, h: m.h, body: body.buffer }, [body.buffer], local);
  }

  // After everything queued before it.
  then(fn) {
    this.chain = this.chain.then(() => (this.stopped ? undefined : fn())).catch(() => {});
  }

  push(data) {
    if (this.stopped) return;
    const m = parseScreenMessage(data);
    if (!m) return;
    switch (m.kind) {
      case 'init':
        if (!acceptableSize(m.width, m.height)) {
          console.warn(`viewer: ignoring a screen size of ${m.width}x${m.height}`);
          return;
        }
        this.then(() => this.resize(m.width, m.height));
        return;
      case 'tile': {
        // The image's own size is what is drawn, as in the C++ frame.
        const size = jpegFrameSize(m.jpeg);
        if (!size || !acceptableTile(size.w, size.h)) {
          this.then(() => this.onDrawn(MsgTile, false));
          return;
        }
        const decoded = this.decodeJPEG(m.jpeg);
        this.then(async () => {
          const r = await decoded;
          if (!r || !r.bitmap) return this.onDrawn(MsgTile, false);
          if (!this.stopped && this.width > 0 && m.x < this.width && m.y < this.height) {
            this.ctx.drawImage(r.bitmap, m.x, m.y);
          }
          r.bitmap.close();
          this.onDrawn(MsgTile, true);
        });
        return;
      }
      case 'palette': {
        const decoded = this.decodePaletteTile(m);
        this.then(async () => {
          const r = await decoded;
          if (!r || !r.rgba) return this.onDrawn(MsgPalette, false);
          if (this.width > 0 && m.x < this.width && m.y < this.height) {
            this.ctx.putImageData(new ImageData(r.rgba, m.w, m.h), m.x, m.y);
          }
          this.onDrawn(MsgPalette, true);
        });
        return;
      }
      case 'fill':
        this.then(() => {
          if (this.width > 0) {
            this.ctx.fillStyle = `rgb(${m.r},${m.g},${m.b})`;
            this.ctx.fillRect(m.x, m.y, m.w, m.h);
          }
          this.onDrawn(MsgFill, true);
        });
        return;
      case 'copy':
        this.then(() => {
          const c = clipCopy(m, this.width, this.height);
          // The canvas draws from a snapshot of itself, so overlap is safe.
          if (c) this.ctx.drawImage(this.backing, c.srcX, c.srcY, c.w, c.h, c.dstX, c.dstY, c.w, c.h);
        });
        return;
      case 'stat':
        this.then(() => this.onFrame());
        return;
    }
  }

  resize(w, h) {
    if (w === this.width && h === this.height) {
      this.onSize(w, h);
      return;
    }
    this.width = w;
    this.height = h;
    this.backing.width = w;
    this.backing.height = h;
    this.ctx.fillStyle = '#000';
    this.ctx.fillRect(0, 0, w, h);
    this.onSize(w, h);
  }

  // Copies the picture into a visible canvas of the same size.
  paint(target) {
    if (this.width <= 0) return;
    if (target.width !== this.width || target.height !== this.height) {
      target.width = this.width;
      target.height = this.height;
    }
    target.getContext('2d', { alpha: false }).drawImage(this.backing, 0, 0);
  }

  // Queued messages are dropped undecoded; the picture stays as it is.
  stop() {
    this.stopped = true;
    for (const done of this.pending.values()) done(null, false);
    this.pending.clear();
    if (this.worker) this.worker.terminate();
    this.worker = null;
  }
}
