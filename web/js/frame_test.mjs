import { test } from 'node:test';
import assert from 'node:assert/strict';
import { deflateSync, deflateRawSync } from 'node:zlib';
import { inflateZlib } from './inflate.js';
import {
  parseScreenMessage, acceptableSize, paletteHeader, expandPalette, decodePalette,
  clipCopy, fitRect, actualViewport, fraction, RateSampler, shownPercent, jpegFrameSize, planBatch,
  decodeBatch, Picture, decodeTile,
} from './frame.js';

const bytes = (...a) => new Uint8Array(a.flat());
const be16 = (v) => [(v >> 8) & 255, v & 255];
const be32 = (v) => [(v >>> 24) & 255, (v >> 16) & 255, (v >> 8) & 255, v & 255];

test('screen messages parsed, bad ones dropped', () => {
  const cases = [
    ['init', bytes(1, be16(1920), be16(1080)), { kind: 'init', width: 1920, height: 1080 }],
    ['init with extra bytes', bytes(1, be16(800), be16(600), 9, 9), { kind: 'init', width: 800, height: 600 }],
    ['init short', bytes(1, be16(800), 0), null],
    ['tile', bytes(2, be16(64), be16(128), be16(32), be16(16), 0xff, 0xd8), { kind: 'tile', x: 64, y: 128, w: 32, h: 16, jpeg: [0xff, 0xd8] }],
    ['tile header only', bytes(2, be16(0), be16(0), be16(1), be16(1)), { kind: 'tile', x: 0, y: 0, w: 1, h: 1, jpeg: [] }],
    ['tile short', bytes(2, be16(0), be16(0), be16(1)), null],
    ['stat', bytes(3, be32(0xfffffffe), be16(7), be32(123456)), { kind: 'stat', frame: 0xfffffffe, tiles: 7, bytes: 123456 }],
    ['stat short', bytes(3, be32(1), be16(1), 0, 0, 0), null],
    ['palette', bytes(4, be16(1), be16(2), be16(3), be16(4), 1, 2), { kind: 'palette', x: 1, y: 2, w: 3, h: 4, body: [1, 2] }],
    ['fill', bytes(5, be16(10), be16(20), be16(30), be16(40), 1, 2, 3), { kind: 'fill', x: 10, y: 20, w: 30, h: 40, r: 1, g: 2, b: 3 }],
    ['fill short', bytes(5, be16(10), be16(20), be16(30), be16(40), 1, 2), null],
    ['copy', bytes(6, be16(0), be16(100), be16(640), be16(380), be16(0), be16(80)), { kind: 'copy', srcX: 0, srcY: 100, w: 640, h: 380, dstX: 0, dstY: 80 }],
    ['copy short', bytes(6, be16(0), be16(100), be16(640), be16(380), be16(0), 0), null],
    ['unknown kind', bytes(9, 0, 0, 0, 0), null],
    ['kind zero', bytes(0, 1, 2), null],
    ['empty', bytes(), null],
  ];
  for (const [name, msg, want] of cases) {
    const got = parseScreenMessage(msg.buffer);
    if (got && got.jpeg) got.jpeg = [...got.jpeg];
    if (got && got.body) got.body = [...got.body];
    assert.deepEqual(got, want, name);
  }
});

test('screen sizes within the viewer limits', () => {
  const cases = [
    [0, 0, true],
    [1920, 1080, true],
    [16384, 16384, true],
    [16385, 1, false],
    [1, 65535, false],
  ];
  for (const [w, h, want] of cases) assert.equal(acceptableSize(w, h), want, `${w}x${h}`);
});

// Packs indices MSB first, rows padded to a byte.
function pack(rows, bits) {
  const out = [];
  for (const row of rows) {
    let acc = 0;
    let n = 0;
    for (const idx of row) {
      acc = (acc << bits) | idx;
      n += bits;
      if (n === 8) {
        out.push(acc);
        acc = 0;
        n = 0;
      }
    }
    if (n) out.push(acc << (8 - n));
  }
  return new Uint8Array(out);
}

test('palette rows unpacked at every index width', () => {
  const palette = (n) => Array.from({ length: n }, (_, i) => [i, 255 - i, (i * 7) & 255]);
  const cases = [
    // n colours, rows of indices (width 5 leaves a part byte at 1, 2 and 4 bits)
    [2, 1, [[0, 1, 1, 0, 1], [1, 0, 0, 0, 0]]],
    [3, 2, [[0, 1, 2, 2, 1], [2, 2, 0, 0, 1]]],
    [16, 4, [[15, 0, 7, 8, 3], [1, 2, 3, 4, 5]]],
    [200, 8, [[199, 0, 100, 5, 6], [7, 8, 9, 10, 11]]],
  ];
  for (const [n, bits, rows] of cases) {
    const colours = new Uint8Array(palette(n).flat());
    const got = expandPalette(pack(rows, bits), 5, rows.length, n, colours);
    const want = new Uint8ClampedArray(rows.flat().flatMap((i) => [...palette(n)[i], 255]));
    assert.deepEqual(got, want, `${n} colours`);
  }
});

test('an index past the palette drops the tile', () => {
  // 3 colours use 2 bits; index 3 is out of range.
  assert.equal(expandPalette(pack([[0, 3]], 2), 2, 1, 3, new Uint8Array(9)), null);
});

test('palette tiles inflate to exactly their rows', async () => {
  const rows = [[0, 1, 1], [1, 0, 1]]; // 2 colours: 1 byte per row
  const packed = pack(rows, 1);
  const head = [1, 10, 20, 30, 40, 50, 60]; // n - 1 = 1, then two RGB entries
  const body = (z) => new Uint8Array([...head, ...z]);
  const good = deflateSync(packed);
  const cases = [
    ['exact', body(good), true],
    ['short stream', body(deflateSync(packed.subarray(0, 1))), false],
    ['long stream', body(deflateSync(new Uint8Array([...packed, 0]))), false],
    ['bytes after the end', body([...good, 0]), false],
    ['raw deflate, no zlib header', body([...deflateRawSync(packed), 0, 0, 0, 0, 0, 0]), false],
    ['corrupt', body(good.map((b, i) => (i === 3 ? b ^ 0x55 : b))), false],
    ['too short for a stream', body([0x78, 0x9c]), false],
  ];
  for (const [name, b, ok] of cases) {
    const px = await decodePalette(b, 3, 2);
    assert.equal(px !== null, ok, name);
  }
  const px = await decodePalette(body(good), 3, 2);
  assert.deepEqual([...px.subarray(0, 8)], [10, 20, 30, 255, 40, 50, 60, 255]);
});

test('a stream that inflates far past the tile stops early', async () => {
  const huge = deflateSync(new Uint8Array(32 << 20));
  assert.equal(inflateZlib(huge, 16), null);
});

test('palette header needs a palette and a stream', () => {
  assert.equal(paletteHeader(new Uint8Array([0, 1, 2, 3, 0x78, 0x9c, 0, 0, 0]), 4, 4), null);
  const h = paletteHeader(new Uint8Array([0, 1, 2, 3, 0x78, 0x9c, 0, 0, 0, 0]), 10, 3);
  assert.equal(h.n, 1);
  assert.equal(h.rowBytes, 2);
  assert.equal(h.need, 6);
});

test('copies clipped to the picture as the C++ frame clips them', () => {
  const c = (srcX, srcY, w, h, dstX, dstY) => ({ srcX, srcY, w, h, dstX, dstY });
  const cases = [
    ['inside', c(0, 10, 100, 50, 0, 0), c(0, 10, 100, 50, 0, 0)],
    ['destination past the bottom', c(0, 0, 100, 100, 0, 50), c(0, 0, 100, 50, 0, 50)],
    ['source past the right', c(150, 0, 100, 10, 0, 0), c(150, 0, 50, 10, 0, 0)],
    ['in place', c(5, 5, 10, 10, 5, 5), null],
    ['empty', c(0, 0, 0, 10, 5, 5), null],
    ['wholly outside', c(300, 0, 10, 10, 0, 0), null],
  ];
  for (const [name, copy, want] of cases) assert.deepEqual(clipCopy(copy, 200, 100), want, name);
  assert.equal(clipCopy(c(0, 0, 1, 1, 1, 1), 0, 0), null);
});

test('fit keeps the aspect and centres', () => {
  const cases = [
    [{ w: 1000, h: 600 }, 1920, 1080, { x: 0, y: 19, w: 1000, h: 562 }],
    [{ w: 800, h: 800 }, 400, 800, { x: 200, y: 0, w: 400, h: 800 }],
    [{ w: 0, h: 600 }, 1920, 1080, { x: 0, y: 0, w: 0, h: 0 }],
  ];
  for (const [area, w, h, want] of cases) assert.deepEqual(fitRect(area, w, h), want);
});

test('at 100 % the pointer fraction names the remote point under it', () => {
  const area = { w: 800, h: 600 };
  for (const [u, v] of [[0, 0], [0.25, 0.5], [1, 1]]) {
    const vp = actualViewport(area, 1920, 1080, u, v);
    const px = vp.screen.x + u * vp.screen.w;
    const py = vp.screen.y + v * vp.screen.h;
    const [fx, fy] = fraction(px, py, vp.screen);
    assert.ok(Math.abs(px - vp.offsetX - fx * 1920) < 1, `x at ${u}`);
    assert.ok(Math.abs(py - vp.offsetY - fy * 1080) < 1, `y at ${v}`);
  }
  // A picture smaller than the area sits in the middle, unpanned.
  assert.deepEqual(actualViewport(area, 400, 300, 1, 1), { offsetX: 200, offsetY: 150, screen: { x: 200, y: 150, w: 400, h: 300 } });
});

test('pointer fractions clamp to the edges', () => {
  const s = { x: 10, y: 20, w: 100, h: 50 };
  const cases = [
    [10, 20, [0, 0]],
    [60, 45, [0.5, 0.5]],
    [500, -5, [1, 0]],
  ];
  for (const [x, y, want] of cases) assert.deepEqual(fraction(x, y, s), want);
});

test('rates sampled at most once a second', () => {
  const r = new RateSampler();
  const steps = [
    // now ms, bytes, frames -> KB/s, fps after the step
    [0, 0, 0, 0, 0],
    [500, 50000, 5, 0, 0],
    [2000, 204800, 24, 100, 12],
    [2500, 999999, 99, 100, 12],
  ];
  for (const [now, bytes, frames, kb, fps] of steps) {
    r.sample(now, bytes, frames);
    assert.equal(r.kbps, kb, `KB/s at ${now}`);
    assert.equal(r.fps, fps, `fps at ${now}`);
  }
});

test('the "shown at" figure', () => {
  const cases = [
    [960, 1920, true, 50],
    [1920, 1920, true, null],
    [10, 1920, true, null],
    [960, 1920, false, null],
    [960, 0, true, null],
  ];
  for (const [shown, w, fit, want] of cases) assert.equal(shownPercent(shown, w, fit), want);
});

test('JPEG frame size read from the header, baseline only', () => {
  const seg = (marker, body) => [0xff, marker, ...be16(body.length + 2), ...body];
  const sof = (marker, w, h) => seg(marker, [8, ...be16(h), ...be16(w), 3]);
  const soi = [0xff, 0xd8];
  const cases = [
    ['baseline', [...soi, ...seg(0xe0, [1, 2, 3]), ...sof(0xc0, 64, 48)], { w: 64, h: 48 }],
    ['extended sequential', [...soi, ...sof(0xc1, 16, 8)], { w: 16, h: 8 }],
    ['tables first, fill bytes', [...soi, ...seg(0xc4, [0, 0]), 0xff, ...sof(0xc0, 640, 1)], { w: 640, h: 1 }],
    ['progressive', [...soi, ...sof(0xc2, 64, 48)], null],
    ['scan before a frame header', [...soi, ...seg(0xda, [0])], null],
    ['not a JPEG', [0x89, 0x50, 0x4e, 0x47, 0, 0, 0, 0, 0, 0, 0], null],
    ['cut short', [...soi, ...sof(0xc0, 64, 48)].slice(0, 8), null],
    ['zero length segment', [...soi, 0xff, 0xe0, 0, 0], null],
  ];
  for (const [name, b, want] of cases) assert.deepEqual(jpegFrameSize(new Uint8Array(b)), want, name);
});

// ---- batches

// A JPEG header of w × h (enough for jpegFrameSize).
const jpegOf = (w, h) => [0xff, 0xd8, 0xff, 0xc0, 0, 11, 8, ...be16(h), ...be16(w), 3];
const msg = {
  init: (w, h) => bytes(1, be16(w), be16(h)),
  tile: (x, y, s = 64) => bytes(2, be16(x), be16(y), be16(s), be16(s), jpegOf(s, s)),
  badTile: (x, y) => bytes(2, be16(x), be16(y), be16(64), be16(64), 1, 2, 3),
  palette: (x, y, w = 64, h = 64) => bytes(4, be16(x), be16(y), be16(w), be16(h), 0, 1, 2, 3),
  fill: (x, y, w, h) => bytes(5, be16(x), be16(y), be16(w), be16(h), 1, 2, 3),
  copy: (sy, dy) => bytes(6, be16(0), be16(sy), be16(640), be16(300), be16(0), be16(dy)),
  stat: () => bytes(3, be32(1), be16(1), be32(1)),
};

test('a batch drops what later messages draw over, and nothing else', () => {
  const { init, tile, badTile, palette, fill, copy, stat } = msg;
  const K = 'keep';
  const S = 'skip';
  const cases = [
    // name, messages, size before, plan
    ['one frame', [tile(0, 0), tile(64, 0), stat()], [640, 480], [K, K, K]],
    ['the later tile at the same place wins', [tile(0, 0), stat(), tile(64, 0), tile(0, 0), stat()], [640, 480], [3, K, K, K, K]],
    ['nearest later one is the fallback', [tile(0, 0), palette(0, 0), tile(0, 0)], [640, 480], [1, 2, K]],
    ['another size at the same place is kept', [tile(0, 0, 64), tile(0, 0, 32)], [640, 480], [K, K]],
    ['a fill covers the tiles inside it', [tile(0, 0), tile(64, 64), tile(600, 0), fill(0, 0, 128, 128)], [640, 480], [3, 3, K, K]],
    ['a copy between keeps both', [tile(0, 0), copy(0, 64), tile(0, 0)], [640, 480], [K, K, K]],
    ['drops resume after the copy', [tile(0, 0), copy(0, 64), tile(0, 0), tile(0, 0)], [640, 480], [K, K, 3, K]],
    ['a tile that draws nothing covers nothing', [tile(0, 0), badTile(0, 0)], [640, 480], [K, K]],
    ['a resize blanks what came before', [tile(0, 0), stat(), init(800, 600), tile(64, 0)], [640, 480], [S, S, K, K]],
    ['the same size again blanks nothing', [tile(0, 0), init(640, 480), tile(64, 0)], [640, 480], [K, K, K]],
    ['the last resize counts', [init(800, 600), tile(0, 0), init(640, 480), init(640, 480), tile(0, 0)], [0, 0], [S, S, K, K, K]],
    ['a refused size is ignored', [tile(0, 0), init(20000, 20000), tile(64, 0)], [640, 480], [K, S, K]],
    ['unparsable messages are skipped', [bytes(), tile(0, 0), bytes(9, 9)], [640, 480], [S, K, S]],
  ];
  for (const [name, raw, [w, h], want] of cases) {
    assert.deepEqual(planBatch(raw.map((b) => parseScreenMessage(b)), w, h), want, name);
  }
});

test('a batch decodes what it keeps, and what a failed tile was to cover', async () => {
  const cases = [
    // name, plan, batch indices that fail, indices decoded, results
    ['all kept', ['keep', 'keep'], [], [0, 1], { 0: true, 1: true }],
    ['covered ones wait', [1, 'keep'], [], [1], { 1: true }],
    ['a failed cover brings back what it covered', [1, 2, 'keep'], [2], [2, 1], { 1: true, 2: false }],
    ['down the chain', [1, 2, 'keep'], [2, 1], [2, 1, 0], { 0: true, 1: false, 2: false }],
    ['skipped ones never', ['skip', 'keep'], [], [1], { 1: true }],
  ];
  for (const [name, plan, failing, wantOrder, want] of cases) {
    const order = [];
    const jobs = plan.map((_, i) => ({ i }));
    const got = await decodeBatch(jobs, plan, async (j) => {
      order.push(j.i);
      if (failing.includes(j.i)) throw new Error('bad tile');
      return { i: j.i };
    });
    assert.deepEqual(order, wantOrder, name);
    assert.deepEqual(Object.fromEntries([...got].map(([i, r]) => [i, r !== null])), want, name);
  }
});

// Node has no canvas: a stand-in that records the drawing calls.
function recordingCanvas() {
  const calls = [];
  const canvas = {
    _w: 0,
    _h: 0,
    set width(v) {
      this._w = v;
      calls.push(['width', v]);
    },
    get width() {
      return this._w;
    },
    set height(v) {
      this._h = v;
    },
    get height() {
      return this._h;
    },
    getContext: () => ctx,
  };
  const ctx = {
    set fillStyle(v) {
      calls.push(['style', v]);
    },
    fillRect: (...a) => calls.push(['fill', ...a]),
    drawImage: (img, ...a) => calls.push(['draw', img === canvas ? 'self' : img.name, ...a]),
    putImageData: (img, x, y) => calls.push(['put', img.width, img.height, x, y]),
  };
  return { canvas, calls };
}

test('a batch is drawn in order, over the picture it was sent for', async () => {
  globalThis.ImageData ??= class {
    constructor(data, width, height) {
      Object.assign(this, { data, width, height });
    }
  };
  const { init, tile, fill, copy, stat } = msg;
  // A 2 × 1 palette tile of two colours.
  const palette = bytes(4, be16(128), be16(0), be16(2), be16(1), 1, 9, 9, 9, 8, 8, 8, ...deflateSync(new Uint8Array([0x40])));
  const { canvas, calls } = recordingCanvas();
  const pic = new Picture(canvas);
  const decode = async (job) => (job.kind === 'jpeg' ? { image: { name: `jpeg@${job.i}`, close() {} } } : decodeTile(job));
  const batch = [tile(0, 0), init(640, 480), tile(0, 0), tile(64, 0), palette, stat(), tile(64, 0), copy(0, 64), fill(0, 0, 640, 64), stat()];
  const got = await pic.apply(batch.map((b) => b.buffer), decode);
  assert.deepEqual(got, { sized: true, frames: 2, drew: true });
  assert.deepEqual(calls.slice(2), [
    ['style', '#000'],
    ['fill', 0, 0, 640, 480],
    ['draw', 'jpeg@2', 0, 0],
    ['put', 2, 1, 128, 0],
    ['draw', 'jpeg@6', 64, 0],
    ['draw', 'self', 0, 0, 640, 300, 0, 64, 640, 300],
    ['style', 'rgb(1,2,3)'],
    ['fill', 0, 0, 640, 64],
  ]);
});
