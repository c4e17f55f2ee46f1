// A zlib stream inflated on the spot (RFC 1950/1951). Palette tiles are a
// few kilobytes each and come by the hundred a frame: a DecompressionStream
// per tile costs far more in its stream plumbing than the inflating.

class Bits {
  constructor(b, pos) {
    this.b = b;
    this.pos = pos;
    this.acc = 0;
    this.n = 0;
  }

  need(k) {
    while (this.n < k) {
      if (this.pos >= this.b.length) throw new Error('short');
      this.acc |= this.b[this.pos++] << this.n;
      this.n += 8;
    }
  }

  get(k) {
    if (k === 0) return 0;
    this.need(k);
    const v = this.acc & ((1 << k) - 1);
    this.acc >>>= k;
    this.n -= k;
    return v;
  }
}

// Canonical Huffman code from code lengths: counts per length and the
// symbols in code order.
function huffman(lengths) {
  const count = new Uint16Array(16);
  for (const l of lengths) ++count[l];
  count[0] = 0;
  const offs = new Uint16Array(16);
  for (let i = 1; i < 16; ++i) offs[i] = offs[i - 1] + count[i - 1];
  const symbol = new Uint16Array(lengths.length);
  lengths.forEach((l, s) => {
    if (l) symbol[offs[l]++] = s;
  });
  return { count, symbol };
}

function decodeSym(bits, h) {
  let code = 0;
  let first = 0;
  let index = 0;
  for (let len = 1; len < 16; ++len) {
    code |= bits.get(1);
    const c = h.count[len];
    if (code - first < c) return h.symbol[index + code - first];
    index += c;
    first = (first + c) << 1;
    code <<= 1;
  }
  throw new Error('bad code');
}

const LenBase = [
  3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258,
];
const LenExtra = [0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0];
const DistBase = [
  1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145,
  8193, 12289, 16385, 24577,
];
const DistExtra = [0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13];
const Order = [16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15];

let fixed = null;
function fixedCodes() {
  if (!fixed) {
    const l = new Uint8Array(288);
    l.fill(8, 0, 144);
    l.fill(9, 144, 256);
    l.fill(7, 256, 280);
    l.fill(8, 280, 288);
    fixed = { lit: huffman(l), dist: huffman(new Uint8Array(30).fill(5)) };
  }
  return fixed;
}

function dynamicCodes(bits) {
  const nlen = bits.get(5) + 257;
  const ndist = bits.get(5) + 1;
  const ncode = bits.get(4) + 4;
  if (nlen > 286 || ndist > 30) throw new Error('bad counts');
  const cl = new Uint8Array(19);
  for (let i = 0; i < ncode; ++i) cl[Order[i]] = bits.get(3);
  const ch = huffman(cl);
  const lengths = new Uint8Array(nlen + ndist);
  for (let i = 0; i < nlen + ndist; ) {
    const sym = decodeSym(bits, ch);
    if (sym < 16) {
      lengths[i++] = sym;
      continue;
    }
    let rep;
    let val = 0;
    if (sym === 16) {
      if (i === 0) throw new Error('repeat of nothing');
      val = lengths[i - 1];
      rep = 3 + bits.get(2);
    } else if (sym === 17) rep = 3 + bits.get(3);
    else rep = 11 + bits.get(7);
    if (i + rep > nlen + ndist) throw new Error('too many lengths');
    lengths.fill(val, i, i + rep);
    i += rep;
  }
  if (lengths[256] === 0) throw new Error('no end code');
  return { lit: huffman(lengths.subarray(0, nlen)), dist: huffman(lengths.subarray(nlen)) };
}

// Inflates a zlib stream into exactly `size` bytes whose check matches,
// with nothing after it; null for anything else. Stops as soon as the
// output would pass the size.
export function inflateZlib(z, size) {
  if (z.length < 6) return null;
  const cmf = z[0];
  const flg = z[1];
  if ((cmf & 15) !== 8 || cmf >> 4 > 7 || (cmf * 256 + flg) % 31 !== 0 || flg & 32) return null;
  const out = new Uint8Array(size);
  let o = 0;
  const bits = new Bits(z, 2);
  try {
    for (let last = 0; !last; ) {
      last = bits.get(1);
      const type = bits.get(2);
      if (type === 0) {
        bits.acc = 0;
        bits.n = 0;
        const p = bits.pos;
        if (p + 4 > z.length) return null;
        const len = z[p] | (z[p + 1] << 8);
        if ((len ^ (z[p + 2] | (z[p + 3] << 8))) !== 0xffff) return null;
        if (p + 4 + len > z.length || o + len > size) return null;
        out.set(z.subarray(p + 4, p + 4 + len), o);
        o += len;
        bits.pos = p + 4 + len;
        continue;
      }
      if (type === 3) return null;
      const { lit, dist } = type === 1 ? fixedCodes() : dynamicCodes(bits);
      for (;;) {
        const sym = decodeSym(bits, lit);
        if (sym < 256) {
          if (o >= size) return null;
          out[o++] = sym;
        } else if (sym === 256) {
          break;
        } else {
          const li = sym - 257;
          if (li >= 29) return null;
          const len = LenBase[li] + bits.get(LenExtra[li]);
          const di = decodeSym(bits, dist);
          if (di >= 30) return null;
          const d = DistBase[di] + bits.get(DistExtra[di]);
          if (d > o || o + len > size) return null;
          for (let k = 0; k < len; ++k, ++o) out[o] = out[o - d];
        }
      }
    }
  } catch {
    return null;
  }
  // The check follows at the next byte boundary, and ends the stream.
  const t = bits.pos - (bits.n >> 3);
  if (o !== size || t + 4 !== z.length) return null;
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
