// Real processes for the page's end-to-end tests: an Xvfb, the signalling
// service, the sharing side (agent-host), an X client that reports what it
// receives, and the X screen read back. Every process started here is kept in
// one list so that a failing test still ends them all.
import { spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import { setTimeout as delay } from 'node:timers/promises';

const all = new Set();

// Lines a process printed, and waits on them. The wait scans from a cursor so
// that a line is consumed once: two waits for "consent" see two requests.
export class Proc {
  constructor(name, args, opts = {}) {
    this.name = name;
    this.lines = [];  // [stream, text]
    this.waiters = new Set();
    this.blocks = opts.blocks ?? false;
    this.cursor = 0;
    this.exited = null;
    const stdio = ['pipe', 'pipe', 'pipe', ...(opts.extraFds ?? [])];
    this.child = spawn(args[0], args.slice(1), { env: opts.env ?? process.env, stdio });
    this.exit = new Promise((resolve) => {
      this.child.on('exit', (code, signal) => {
        this.exited = { code, signal };
        this.notify();
        resolve(this.exited);
      });
      this.child.on('error', (err) => {
        this.exited = { code: null, signal: null, error: err.message };
        this.notify();
        resolve(this.exited);
      });
    });
    for (const s of ['stdout', 'stderr']) this.collect(s);
    // A command to a process that has gone fails at its wait, not here.
    this.child.stdin.on('error', () => {});
    all.add(this);
  }

  collect(stream) {
    let pending = '';
    this.child[stream].setEncoding('utf8');
    let block = [];
    this.child[stream].on('data', (chunk) => {
      pending += chunk;
      let nl;
      while ((nl = pending.indexOf('\n')) >= 0) {
        const line = pending.slice(0, nl);
        pending = pending.slice(nl + 1);
        if (this.blocks && stream === 'stdout') {
          // xev's events are blocks: a header line, then indented ones, the
          // last without a trailing comma (a key press's lookups follow it).
          if (line === '') continue;
          if (!/^\s/.test(line) && block.length) {
            this.lines.push([stream, block.join(' ')]);
            block = [];
          }
          block.push(line.trim());
          if (!line.endsWith(',') && !/^\s*Xmb?LookupString/.test(line)) {
            this.lines.push([stream, block.join(' ')]);
            block = [];
          }
          continue;
        }
        this.lines.push([stream, line]);
      }
      this.notify();
    });
  }

  notify() {
    for (const w of [...this.waiters]) w();
  }

  // The first standard-output line from the cursor on that matches (a RegExp:
  // its match is returned; a function: the line), moving the cursor past it.
  waitLine(pattern, { timeout = 60000, what = String(pattern) } = {}) {
    const test = typeof pattern === 'function' ? pattern : (l) => l.match(pattern);
    return new Promise((resolve, reject) => {
      const check = () => {
        for (let i = this.cursor; i < this.lines.length; i++) {
          const [stream, line] = this.lines[i];
          if (stream !== 'stdout') continue;
          const m = test(line);
          if (m) {
            this.cursor = i + 1;
            finish();
            resolve(typeof pattern === 'function' ? line : m);
            return;
          }
        }
        if (this.exited) {
          finish();
          reject(new Error(`${this.name} exited (${JSON.stringify(this.exited)}) before ${what}`));
        }
      };
      const timer = setTimeout(() => {
        finish();
        reject(new Error(`${this.name}: no ${what} within ${timeout} ms`));
      }, timeout);
      const finish = () => {
        clearTimeout(timer);
        this.waiters.delete(check);
      };
      this.waiters.add(check);
      check();
    });
  }

  send(line) {
    this.child.stdin.write(line + '\n');
  }

  // SIGTERM, then SIGKILL if it has not gone after a while.
  async stop(graceMs = 10000) {
    if (!this.exited) {
      this.child.kill('SIGTERM');
      const t = setTimeout(() => this.child.kill('SIGKILL'), graceMs);
      await this.exit;
      clearTimeout(t);
    }
    all.delete(this);
    return this.exited;
  }

  output() {
    return this.lines.map(([s, l]) => `${this.name}${s === 'stderr' ? '!' : ':'} ${l}`).join('\n');
  }
}

// Ends whatever is still running (a test that threw before its own stop).
export async function stopAll() {
  await Promise.all([...all].map((p) => p.stop()));
}
export function outputOfAll() {
  return [...all].map((p) => p.output()).join('\n');
}
// Node ending without the after hook (a signal from ctest's time-out): no
// process is left behind.
process.on('exit', () => {
  for (const p of all) if (!p.exited) p.child.kill('SIGKILL');
});

// A private X server; -displayfd lets it pick a free display and say which.
export async function startXvfb(width, height) {
  const p = new Proc('Xvfb', ['Xvfb', '-displayfd', '3', '-screen', '0', `${width}x${height}x24`,
                              '-nolisten', 'tcp', '-noreset'],
                     { extraFds: ['pipe'] });
  const fd = p.child.stdio[3];
  fd.setEncoding('utf8');
  let got = '';
  while (!got.includes('\n')) {
    const r = await Promise.race([once(fd, 'data').then(([d]) => d), p.exit.then(() => null)]);
    if (r === null) throw new Error('Xvfb exited before naming its display\n' + p.output());
    got += r;
  }
  p.display = ':' + got.trim();
  return p;
}

export async function startSignal(binary) {
  // --bindings= : the numbers live in memory, nothing written outside the test.
  const p = new Proc('brenvo-signal', [binary, '--listen', '127.0.0.1:0', '--bindings=']);
  const [, addr] = await p.waitLine(/^listening on (\S+)$/, { what: 'its address' });
  p.address = addr;
  return p;
}

// xev on a window of known place and size. Its events are blocks of lines
// ("ButtonPress event, serial ..." and the lines indented under it), turned
// into one line each for waitLine. stdbuf: xev writes with stdio, which a
// pipe would otherwise buffer until exit.
export function startXev(display, { x, y, w, h }) {
  const p = new Proc('xev', ['stdbuf', '-oL', 'xev', '-display', display, '-geometry',
                             `${w}x${h}+${x}+${y}`, '-name', 'brenvo-e2e', '-event', 'mouse',
                             '-event', 'keyboard', '-event', 'structure'],
                 { blocks: true });
  return p;
}

// One xev event from its block of lines.
export function parseXevEvent(block) {
  const m = block.match(/^(\w+) event,/);
  if (!m) return null;
  const ev = { type: m[1] };
  const root = block.match(/root:\((-?\d+),(-?\d+)\)/);
  if (root) ev.root = { x: +root[1], y: +root[2] };
  const button = block.match(/button (\d+)/);
  if (button) ev.button = +button[1];
  const keysym = block.match(/keysym 0x([0-9a-f]+), ([^)]+)\)/);
  if (keysym) ev.keysym = keysym[2];
  return ev;
}

// The next event xev reported that matches.
export async function waitXevEvent(xev, pred, opts = {}) {
  const line = await xev.waitLine((l) => {
    const ev = parseXevEvent(l);
    return ev && pred(ev);
  }, { what: 'an xev event', ...opts });
  return parseXevEvent(line);
}

// The root window's pixels as RGB rows, read by the X server itself (xwd).
export function readScreen(display) {
  const r = spawnSync('xwd', ['-root', '-silent', '-display', display],
                      { maxBuffer: 64 << 20 });
  if (r.status !== 0) throw new Error('xwd: ' + r.stderr.toString());
  return parseXwd(r.stdout);
}

// XWD (X Window Dump) of a ZPixmap of 24 or 32 bits a pixel.
export function parseXwd(buf) {
  const u32 = (i) => buf.readUInt32BE(i * 4);
  const headerSize = u32(0), format = u32(2), width = u32(4), height = u32(5);
  const byteOrder = u32(7), bpp = u32(11), bytesPerLine = u32(12);
  const masks = [u32(14), u32(15), u32(16)];
  const ncolors = u32(19);
  if (format !== 2 || (bpp !== 32 && bpp !== 24)) throw new Error(`xwd: format ${format}/${bpp}`);
  const data = buf.subarray(headerSize + ncolors * 12);
  const shifts = masks.map((m) => Math.log2(m & -m));
  const rgb = new Uint8Array(width * height * 3);
  const step = bpp / 8;
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const o = y * bytesPerLine + x * step;
      let v = 0;
      for (let b = 0; b < step; b++) {
        v = byteOrder === 0 ? v + data[o + b] * 2 ** (8 * b) : v * 256 + data[o + b];
      }
      for (let c = 0; c < 3; c++) rgb[(y * width + x) * 3 + c] = (v & masks[c]) >>> shifts[c];
    }
  }
  return { width, height, rgb };
}

// Mean colour of every cell x cell square: what JPEG keeps well, so a
// comparison of these is strict about content and loose about ringing.
export function cellMeans({ width, height, rgb }, cell) {
  const cw = Math.floor(width / cell), ch = Math.floor(height / cell);
  const out = new Array(cw * ch * 3).fill(0);
  for (let y = 0; y < ch * cell; y++) {
    for (let x = 0; x < cw * cell; x++) {
      const i = (y * width + x) * 3, o = (Math.floor(y / cell) * cw + Math.floor(x / cell)) * 3;
      for (let c = 0; c < 3; c++) out[o + c] += rgb[i + c];
    }
  }
  return out.map((v) => Math.round(v / (cell * cell)));
}

// A process that ends by itself (xsetroot): its status, its output on failure.
export function run(args, env) {
  const r = spawnSync(args[0], args.slice(1), { env: { ...process.env, ...env } });
  if (r.status !== 0) {
    throw new Error(`${args.join(' ')}: ${r.status} ${r.stderr?.toString() ?? r.error}`);
  }
  return r.stdout.toString();
}

export { delay };

// An XWD file of a 24-bit picture (pixel(x, y) gives [r, g, b]), for xwud to
// show on the display: content the stream must carry as JPEG tiles.
export function xwdFile(width, height, pixel) {
  const name = Buffer.from('brenvo-e2e\0');
  const head = Buffer.alloc(100);
  const fields = [100 + name.length, 7, 2, 24, width, height, 0, 0, 32, 0, 32, 32, width * 4, 4,
                  0xff0000, 0xff00, 0xff, 8, 256, 0, width, height, 0, 0, 0];
  fields.forEach((v, i) => head.writeUInt32BE(v, i * 4));
  const data = Buffer.alloc(width * height * 4);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const [r, g, b] = pixel(x, y);
      data.set([b, g, r, 0], (y * width + x) * 4);
    }
  }
  return Buffer.concat([head, name, data]);
}

// Reads the screen until pred accepts it (a window being drawn, say): the
// X server has no event for "these pixels are on the screen now".
export async function waitScreen(display, pred, { timeout = 60000, what = 'the picture' } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const s = readScreen(display);
    if (pred(s)) return s;
    if (Date.now() > end) throw new Error(`the X screen did not show ${what} within ${timeout} ms`);
    await delay(50);
  }
}
