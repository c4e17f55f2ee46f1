// A zlib stream (RFC 1950) inflated with fflate, on the spot. Palette tiles
// are a few kilobytes each and come by the hundred a frame: a
// DecompressionStream per tile costs far more in its stream plumbing than
// the inflating.
import { inflateSync } from '../node_modules/fflate/esm/browser.js';

// The size bytes z inflates to, or null unless it is a zlib stream without
// a preset dictionary that gives exactly size bytes and whose Adler-32
// matches. The output buffer has room for one byte more, so a stream that
// runs past size is seen, and never grows past it.
export function inflateZlib(z, size) {
  if (z.length < 6) return null;
  const cmf = z[0];
  const flg = z[1];
  if ((cmf & 15) !== 8 || cmf >> 4 > 7 || flg & 0x20 || ((cmf << 8) | flg) % 31 !== 0) return null;
  let out;
  try {
    out = inflateSync(z.subarray(2, z.length - 4), { out: new Uint8Array(size + 1) });
  } catch {
    return null;
  }
  if (out.length !== size) return null;
  const t = z.length - 4;
  const check = ((z[t] << 24) >>> 0) + ((z[t + 1] << 16) | (z[t + 2] << 8) | z[t + 3]);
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
