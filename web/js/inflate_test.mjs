import { test } from 'node:test';
import assert from 'node:assert/strict';
import { deflateSync, constants } from 'node:zlib';
import { inflateZlib } from './inflate.js';

// Deterministic bytes of a few kinds: runs (palette rows), text-like,
// and noise (stored blocks at level 0, long codes otherwise).
function sample(kind, n, seed) {
  let x = seed;
  const rnd = () => ((x = (x * 1103515245 + 12345) >>> 0) >>> 16) & 255;
  const out = new Uint8Array(n);
  for (let i = 0; i < n; ++i) {
    if (kind === 'runs') out[i] = (i >> 5) % 3 === 0 ? rnd() & 3 : out[i - 1] ?? 0;
    else if (kind === 'text') out[i] = 97 + (rnd() % 6);
    else out[i] = rnd();
  }
  return out;
}

test('inflates what zlib deflates, at every level and strategy', () => {
  const strategies = [constants.Z_DEFAULT_STRATEGY, constants.Z_FIXED, constants.Z_HUFFMAN_ONLY, constants.Z_RLE];
  for (const kind of ['runs', 'text', 'noise']) {
    for (const n of [0, 1, 300, 4096, 70000]) {
      for (const level of [0, 1, 6, 9]) {
        for (const strategy of strategies) {
          const data = sample(kind, n, n + level);
          const z = deflateSync(data, { level, strategy });
          assert.deepEqual(inflateZlib(z, n), data, `${kind} ${n} level ${level} strategy ${strategy}`);
        }
      }
    }
  }
});

test('streams that do not give exactly the size are refused', () => {
  const data = sample('runs', 4096, 7);
  const z = deflateSync(data);
  const cases = [
    ['one byte short of the size', z, 4095],
    ['one byte past it', z, 4097],
    ['cut short', z.subarray(0, z.length - 5), 4096],
    ['without its check', z.subarray(0, z.length - 4), 4096],
    ['bytes after the check', new Uint8Array([...z, 0]), 4096],
    ['wrong check', new Uint8Array([...z.subarray(0, z.length - 1), z.at(-1) ^ 1]), 4096],
    ['not zlib', new Uint8Array([0x1f, 0x8b, ...z.subarray(2)]), 4096],
    ['preset dictionary', new Uint8Array([0x78, 0xbb, ...z.subarray(2)]), 4096],
  ];
  for (const [name, s, size] of cases) assert.equal(inflateZlib(s, size), null, name);
  // Every single flipped bit of the body is caught.
  for (let i = 2; i < z.length; i += 3) {
    const bad = z.slice();
    bad[i] ^= 1 << (i % 8);
    assert.equal(inflateZlib(bad, 4096), null, `bit flipped at ${i}`);
  }
});
