// The browser technician against the program's own remote-screen window,
// watching the same 1920x1080 animation at the Smooth preset (20 fps,
// quality 55): frames shown per second and CPU per frame shown.
//
// Sharing side: agent-host (-consent auto) on an Xvfb of 1920x1080x24 with
// screen_animation repainting all of it, real brenvo-signal on loopback.
// (a) the page in Debian's chromium, headless, launched by playwright-core;
// (b) `brenvo --connect NUMBER` on an Xvfb of its own, HOME in a temp dir.
//
// Frames shown: (a) the page's own count of repaints of #screen that drew
// something new (document.body.dataset.framesShown), and its #bar-fps;
// (b) the paints of at least 100000 pixels the program makes on its
// display, counted from outside with the DAMAGE extension (paint_count),
// less the rate it paints with the picture held still (the bar's one-second
// timer). CPU: user+system of the chromium process tree, or of the brenvo
// process, from /proc/PID/stat over the window, also by process kind and
// thread; resident memory; the X servers,
// agent-host and the animation apart.
//
//   node bench/web_animation.mjs [--build DIR] [--seconds 10] [--rounds 3]
//        [--only page|program] [--rate 30] [--profile] [--browser-arg ARG]...
// playwright-core is taken from web/node_modules or NODE_PATH; the page is the
// one brenvo-signal serves at /. --profile adds where the page's main thread
// spends its time.
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir, loadavg } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const { values: opt } = parseArgs({
  options: {
    build: { type: 'string', default: path.join(repo, 'build') },
    seconds: { type: 'string', default: '10' },
    rounds: { type: 'string', default: '3' },
    only: { type: 'string', default: '' },
    rate: { type: 'string', default: '30' },
    number: { type: 'string', default: '314159265' },
    'browser-arg': { type: 'string', multiple: true, default: [] },
    profile: { type: 'boolean', default: false },
  },
});
const seconds = Number(opt.seconds), rounds = Number(opt.rounds);
const bin = (p) => path.join(path.resolve(opt.build), p);
const TICK = Number(execFileSync('getconf', ['CLK_TCK']));

const children = [];
const work = mkdtempSync(path.join(tmpdir(), 'web-animation-'));
mkdirSync(path.join(work, 'agent'));
function cleanup() {
  for (const c of children.reverse()) if (c.exitCode === null) c.kill('SIGTERM');
  rmSync(work, { recursive: true, force: true });
}
process.on('exit', cleanup);
for (const s of ['SIGINT', 'SIGTERM']) process.on(s, () => process.exit(130));

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Starts a process; lines of its standard output go to onLine.
function start(file, args, { env = {}, onLine = () => {}, stdio } = {}) {
  const c = spawn(file, args, {
    env: { ...process.env, ...env },
    stdio: stdio ?? ['pipe', 'pipe', 'pipe'],
  });
  children.push(c);
  let buf = '';
  c.stdout?.on('data', (d) => {
    buf += d;
    for (let nl; (nl = buf.indexOf('\n')) >= 0; buf = buf.slice(nl + 1)) onLine(buf.slice(0, nl));
  });
  c.stderr?.on('data', () => {});
  return c;
}

// Resolves with the first line matching re (its match), or fails after ms.
function lineOf(file, args, re, opts = {}, ms = 20000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${path.basename(file)}: no ${re} in ${ms} ms`)), ms);
    let c;
    const onLine = (l) => {
      opts.onLine?.(l);
      const m = re.exec(l);
      if (m && timer) {
        clearTimeout(timer);
        resolve({ child: c, match: m });
      }
    };
    c = start(file, args, { ...opts, onLine });
    c.on('exit', (code) => reject(new Error(`${path.basename(file)} exited ${code}`)));
  });
}

// An Xvfb of its own; the server writes its display number on fd 3.
async function xvfb(size) {
  return new Promise((resolve, reject) => {
    const c = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', size, '-nolisten', 'tcp', '-noreset'], {
      stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
    });
    children.push(c);
    let out = '';
    c.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve({ pid: c.pid, display: ':' + out.trim() });
    });
    c.on('exit', (code) => reject(new Error(`Xvfb exited ${code}`)));
  });
}

// user+system seconds of one process, or 0 once it is gone.
function cpuOf(pid) {
  try {
    const s = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = s.slice(s.lastIndexOf(')') + 2).split(' ');
    return (Number(f[11]) + Number(f[12])) / TICK; // fields 14, 15
  } catch {
    return 0;
  }
}
// The process and all its descendants.
function tree(root) {
  const parent = new Map();
  for (const e of readdirSync('/proc')) {
    if (!/^\d+$/.test(e)) continue;
    try {
      const s = readFileSync(`/proc/${e}/stat`, 'utf8');
      parent.set(Number(e), Number(s.slice(s.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {}
  }
  const out = [root];
  for (let grew = true; grew; ) {
    grew = false;
    for (const [pid, pp] of parent) {
      if (out.includes(pp) && !out.includes(pid)) {
        out.push(pid);
        grew = true;
      }
    }
  }
  return out;
}
// Resident memory of the trees, MiB.
function rssOf(roots) {
  let kb = 0;
  for (const r of roots)
    for (const p of tree(r)) {
      try {
        kb += Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${p}/status`, 'utf8'))?.[1] ?? 0);
      } catch {}
    }
  return kb / 1024;
}
// CPU seconds of a set of process trees, per pid (so a process that starts
// or ends inside the window is not counted from zero).
function cpuTrees(roots) {
  const m = new Map();
  for (const r of roots) for (const p of tree(r)) m.set(p, cpuOf(p));
  return m;
}
// The browser playwright-core started: a child of this process named chromium.
function browserPid() {
  for (const e of readdirSync('/proc')) {
    if (!/^\d+$/.test(e)) continue;
    try {
      const s = readFileSync(`/proc/${e}/stat`, 'utf8');
      const comm = s.slice(s.indexOf('(') + 1, s.lastIndexOf(')'));
      if (comm === 'chromium' && Number(s.slice(s.lastIndexOf(')') + 2).split(' ')[1]) === process.pid)
        return Number(e);
    } catch {}
  }
  throw new Error('no chromium process under this one');
}
// A chromium process's kind: its --type (browser when it has none).
function kindOf(pid) {
  try {
    const comm = readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
    if (comm !== 'chromium') return comm;
    // Children rewrite their command line into one space-separated string.
    const args = readFileSync(`/proc/${pid}/cmdline`, 'utf8').replaceAll('\0', ' ');
    const t = /--type=(\S+)/.exec(args), sub = /--utility-sub-type=\S*?(\w+)\.mojom/.exec(args);
    return t ? t[1] + (sub ? ':' + sub[1] : '') : 'browser';
  } catch {
    return 'gone';
  }
}
// CPU seconds of every thread of the trees, keyed "kind/thread name"
// (threads of one name summed).
function threadsOf(roots) {
  const m = new Map();
  for (const r of roots)
    for (const p of tree(r)) {
      const kind = kindOf(p);
      let tasks = [];
      try {
        tasks = readdirSync(`/proc/${p}/task`);
      } catch {}
      for (const t of tasks) {
        try {
          const st = readFileSync(`/proc/${p}/task/${t}/stat`, 'utf8');
          const name = st.slice(st.indexOf('(') + 1, st.lastIndexOf(')')).replace(/[\d:]+$/, '');
          const f = st.slice(st.lastIndexOf(')') + 2).split(' ');
          const key = `${p}:${t}`;
          m.set(key, { name: `${kind}/${name}`, cpu: (Number(f[11]) + Number(f[12])) / TICK });
        } catch {}
      }
    }
  return m;
}
function byThread(before, after, secs, top = 8) {
  const m = new Map();
  for (const [k, v] of after) {
    if (!before.has(k)) continue;
    m.set(v.name, (m.get(v.name) ?? 0) + v.cpu - before.get(k).cpu);
  }
  return [...m].filter(([, v]) => v > 0).sort((a, b) => b[1] - a[1]).slice(0, top)
    .map(([k, v]) => `${k} ${fmt((v * 100) / secs, 0)}%`).join(', ');
}
// CPU % per kind of process between two samples, largest first.
function byKind(before, after, secs) {
  const m = new Map();
  for (const [p, v] of after) {
    if (!before.has(p)) continue;
    const k = kindOf(p);
    m.set(k, (m.get(k) ?? 0) + v - before.get(p));
  }
  return [...m].filter(([, v]) => v > 0).sort((a, b) => b[1] - a[1])
    .map(([k, v]) => `${k} ${fmt((v * 100) / secs, 0)}%`).join(', ');
}
function cpuSpent(before, after) {
  let s = 0;
  for (const [p, v] of after) if (before.has(p)) s += v - before.get(p);
  return s;
}

const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
const load = () => loadavg().map((x) => x.toFixed(2)).join(' ');
const fmt = (x, d = 1) => x.toFixed(d);

// ---- the sharing side, once for both

const shareX = await xvfb('1920x1080x24');
const anim = await lineOf(bin('bench/screen_animation'), ['-display', shareX.display, '-rate', opt.rate], /^ready/);
const signal = await lineOf(bin('server/brenvo-signal'), ['-listen', '127.0.0.1:0', '-bindings='], /^listening on (\S+)/, {
  env: { HOME: work },
});
const signalAddr = signal.match[1];
const wsURL = `ws://${signalAddr}/ws`;
console.log(
  `web_animation: 1920x1080 animation at ${opt.rate} steps/s, Smooth (20 fps, q55), ` +
    `${rounds} rounds of ${seconds} s, 2 s warm-up; load ${load()}`,
);

// An agent-host for one viewer; resolves once it is registered.
async function agentHost() {
  const a = await lineOf(
    bin('src/agent/agent-host'),
    ['-server', wsURL, '-id', opt.number, '-consent', 'auto', '-loopback'],
    /^state 1 /,
    { env: { DISPLAY: shareX.display, HOME: path.join(work, 'agent') } },
  );
  return a.child;
}

// Samples the figures common to both parts over rounds; frames() gives the
// count of frames shown so far, viewerRoots the pids whose trees are the viewer.
async function measure(label, frames, viewerRoots, others, extra = async () => '', kinds = false) {
  await sleep(2000);
  await extra(); // drops what was gathered during the warm-up
  const perFrame = [], fps = [];
  for (let r = 0; r < rounds; r++) {
    const th0 = kinds ? threadsOf(viewerRoots) : null;
    const f0 = await frames(), c0 = cpuTrees(viewerRoots), o0 = others.map((o) => cpuOf(o.pid));
    const t0 = performance.now();
    await sleep(seconds * 1000);
    const f1 = await frames(), c1 = cpuTrees(viewerRoots), o1 = others.map((o) => cpuOf(o.pid));
    const secs = (performance.now() - t0) / 1000;
    const n = f1 - f0, cpu = cpuSpent(c0, c1);
    fps.push(n / secs);
    perFrame.push(n > 0 ? (cpu * 1000) / n : NaN);
    const apart = others.map((o, i) => `${o.name} ${fmt(((o1[i] - o0[i]) * 100) / secs, 0)}%`).join(', ');
    console.log(
      `${label} round ${r + 1}: ${fmt(n / secs, 2)} frames/s shown; viewer CPU ${fmt((cpu * 100) / secs, 0)}% ` +
        `= ${fmt(perFrame.at(-1), 2)} ms/frame, RSS ${fmt(rssOf(viewerRoots), 0)} MiB; ${apart}${await extra()}; ` +
        `load ${load()}`,
    );
    if (kinds) {
      console.log(`  ${label} processes: ${byKind(c0, c1, secs)}`);
      console.log(`  ${label} threads: ${byThread(th0, threadsOf(viewerRoots), secs)}`);
    }
  }
  console.log(`${label} median: ${fmt(median(fps), 2)} frames/s shown, ${fmt(median(perFrame), 2)} ms CPU/frame`);
}

const sharers = (agent) => [
  { name: 'sharing X server', pid: shareX.pid },
  { name: 'agent-host', pid: agent.pid },
  { name: 'animation', pid: anim.child.pid },
];

// ---- (b) the program's own window

async function program() {
  const agent = await agentHost();
  const viewX = await xvfb('1920x1080x24');
  const home = mkdtempSync(path.join(work, 'program-'));
  const env = { DISPLAY: viewX.display, HOME: home, XDG_CONFIG_HOME: '', XDG_STATE_HOME: '' };
  const brenvo = start(bin('src/app/brenvo'), ['-server', wsURL, '-connect', opt.number, '-name', 'Bench'], {
    env,
  });
  const logOf = () => {
    const find = (d) => {
      for (const e of readdirSync(d, { withFileTypes: true })) {
        const p = path.join(d, e.name);
        if (e.isDirectory()) {
          const f = find(p);
          if (f) return f;
        } else if (e.name === 'brenvo.log') return p;
      }
      return '';
    };
    const f = find(home);
    return f ? readFileSync(f, 'utf8') : '';
  };
  const until = async (what, test, ms = 30000) => {
    for (const end = Date.now() + ms; Date.now() < end; await sleep(100)) if (test()) return;
    throw new Error(`program: ${what} did not happen in ${ms} ms\n${logOf()}`);
  };
  await until('live', () => /viewer: live/.test(logOf()));
  const xdo = (...a) => execFileSync('xdotool', a, { env: { ...process.env, DISPLAY: viewX.display } }).toString();
  let win = '';
  await until('the remote-screen window', () => {
    try {
      win = xdo('search', '--name', 'Remote screen').trim().split('\n')[0];
    } catch {}
    return win !== '';
  });
  const [, width, height] = /Geometry: (\d+)x(\d+)/.exec(xdo('getwindowgeometry', win)).map(Number);
  console.log(`program: remote-screen window ${width}x${height}`);
  // The bar's preset button (app/viewer_layout.cc at 96 dpi): Sharp, Balanced, Smooth.
  for (let i = 0; i < 2; i++) {
    xdo('mousemove', '--window', win, String(width - 364), '22', 'click', '1');
    await sleep(300);
  }
  await until('Smooth', () => /tune fps=20 quality=55/.test(logOf()));
  xdo('mousemove', '--window', win, String(Math.floor(width / 2)), '5'); // off the picture, on the bar
  const count = start(bin('bench/paint_count'), ['-display', viewX.display]);
  const answers = [];
  count.stdout.on('data', (d) => answers.push(...String(d).trim().split('\n')));
  const frames = async () => {
    const had = answers.length;
    count.stdin.write('\n');
    while (answers.length === had) await sleep(5);
    return Number(/frames (\d+)/.exec(answers.at(-1))[1]);
  };
  // The window also repaints whole on its own (the bar's one-second timer):
  // that rate, with the picture still, is taken off the count.
  anim.child.kill('SIGUSR1');
  await sleep(1500);
  const i0 = await frames(), it0 = performance.now();
  await sleep(6000);
  const idle = ((await frames()) - i0) / ((performance.now() - it0) / 1000);
  anim.child.kill('SIGUSR2');
  console.log(`program: ${fmt(idle, 2)} large paints/s with the picture still; taken off below`);
  const seen = [];
  const shown = async () => {
    const n = await frames(), t = performance.now() / 1000;
    seen.push([n, t]);
    return n - idle * t;
  };
  const raw = async () => {
    if (seen.length < 2) return '';
    const [[n0, t0], [n1, t1]] = seen.slice(-2);
    return `; ${fmt((n1 - n0) / (t1 - t0), 2)} large paints/s counted`;
  };
  await measure(
    'program',
    shown,
    [brenvo.pid],
    [{ name: 'viewer X server', pid: viewX.pid }, ...sharers(agent)],
    raw,
    true,
  );
  count.stdin.end();
  brenvo.kill('SIGTERM');
  agent.kill('SIGTERM');
  await sleep(500);
}

// ---- (a) the page in chromium

async function page() {
  const require = createRequire(path.join(repo, 'web', 'package.json'));
  const { chromium } = require('playwright-core');
  const agent = await agentHost();
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--disable-features=WebRtcHideLocalIpsWithMdns', ...opt['browser-arg']],
  });
  const ctx = await browser.newContext({ viewport: { width: 1100, height: 720 } });
  const pg = await ctx.newPage();
  await pg.goto(`http://${signalAddr}/`);
  await pg.fill('#number', opt.number);
  await pg.fill('#name', 'Bench');
  await pg.click('#connect');
  await pg.waitForSelector('body[data-phase="live"]', { timeout: 30000 });
  for (let i = 0; i < 3 && (await pg.textContent('#preset')).trim() !== 'Smooth'; i++) {
    await pg.click('#preset');
    await sleep(300);
  }
  if ((await pg.textContent('#preset')).trim() !== 'Smooth') throw new Error('page: the preset is not Smooth');
  const frames = () => pg.evaluate(() => Number(document.body.dataset.framesShown ?? 0));
  // The page's own figure (frames shown in the last second), read once a second.
  const barFps = [], barRate = [];
  const reader = setInterval(async () => {
    const t = await pg.textContent('#bar-fps').catch(() => '');
    if (/^\d+ fps$/.test(t.trim())) barFps.push(Number.parseInt(t));
    const r = await pg.textContent('#bar-rate').catch(() => '');
    if (/^\d+ KB\/s$/.test(r.trim())) barRate.push(Number.parseInt(r));
  }, 1000);
  await measure(
    'page',
    frames,
    [browserPid()],
    sharers(agent),
    async () => {
      const mean = barFps.reduce((a, b) => a + b, 0) / Math.max(1, barFps.length);
      const kb = barRate.reduce((a, b) => a + b, 0) / Math.max(1, barRate.length);
      const out = `; #bar-fps mean ${fmt(mean)}, #bar-rate mean ${fmt(kb, 0)} KB/s (${barFps.length} samples)`;
      barFps.length = 0;
      barRate.length = 0;
      return out;
    },
    true,
  );
  clearInterval(reader);
  if (opt.profile) await profilePage(pg, ctx);
  await browser.close();
  agent.kill('SIGTERM');
  await sleep(500);
}

// Where the page's main thread spends its time: a sampling profile over one
// round, self time by function, largest first.
async function profilePage(pg, ctx) {
  const cdp = await ctx.newCDPSession(pg);
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
  await cdp.send('Profiler.start');
  await sleep(seconds * 1000);
  const { profile } = await cdp.send('Profiler.stop');
  const self = new Map();
  const dt = new Map(profile.nodes.map((n) => [n.id, 0]));
  profile.samples.forEach((id, i) => dt.set(id, dt.get(id) + (profile.timeDeltas[i] ?? 0)));
  let total = 0;
  for (const n of profile.nodes) {
    const f = n.callFrame;
    const name = `${f.functionName || '(anonymous)'} ${path.basename(f.url || '')}:${f.lineNumber + 1}`;
    self.set(name, (self.get(name) ?? 0) + dt.get(n.id));
    total += dt.get(n.id);
  }
  console.log(`page main thread over ${seconds} s (self time):`);
  for (const [k, v] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 12))
    console.log(`  ${fmt(v / 1000, 0)} ms ${fmt((v * 100) / total, 0)}% ${k}`);
}

try {
  if (opt.only !== 'page') await program();
  if (opt.only !== 'program') await page();
} catch (e) {
  console.error(String(e.stack ?? e));
  process.exitCode = 1;
}
console.log(`load ${load()}`);
process.exit();
