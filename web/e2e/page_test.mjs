// The page end to end: the real signalling service serving it, the real
// sharing side (agent-host) on a private X server with a window that reports
// what reaches it, and Debian's Chromium driven by playwright-core.
//   BRENVO_SIGNAL_BINARY, AGENT_HOST_BINARY: the built programs (ctest sets
//     them; by default those of build/, for `npm test` in web/)
//   CHROMIUM: the browser (default /usr/bin/chromium)
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes, randomInt } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import * as h from './harness.mjs';

const built = (rel) => new URL(`../../build/${rel}`, import.meta.url).pathname;
const SIGNAL = process.env.BRENVO_SIGNAL_BINARY ?? built('server/brenvo-signal');
const AGENT = process.env.AGENT_HOST_BINARY ?? built('src/agent/agent-host');
const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';
const W = 1280, H = 720;
// The test window: a white square on a coloured root, so the picture the
// canvas shows has content at known places; beside it a picture of smooth
// colours, which goes as JPEG tiles.
const WIN = { x: 240, y: 160, w: 400, h: 300 };
const ROOT = '#2a6fb0';
const PIC = { x: 760, y: 120, w: 320, h: 240 };
const picture = (x, y) => [Math.round((x * 255) / (PIC.w - 1)), Math.round((y * 255) / (PIC.h - 1)),
                           Math.round(128 + 100 * Math.sin((x + y) / 12))];
const NAME = 'Alex Tester';
// A safety net; every wait ends on its event first.
const LONG = Number(process.env.E2E_WAIT_MS ?? 120000);

let tmp, xvfb, signal, agent, xev, browser, origin, number;
let failed = false;
const pages = new Set();
const homeDir = () => path.join(tmp, 'home');

// A test body whose failure prints every process's output in the after hook
// and what its pages showed. A session left live by a failure is ended from
// the sharing side, so that the next test finds it ready.
const guarded = (fn) => async (t) => {
  try {
    await fn(t);
  } catch (e) {
    failed = true;
    for (const { page, problems } of pages) {
      const shown = await page.evaluate(() => `phase ${document.body.dataset.phase}\n` +
        (window.brenvoPeers ?? []).map(({ pc, channels }) => `peer ${pc.connectionState}: ` +
          channels.map((c) => `${c.label} ${c.readyState}`).join(', ')).join('\n') + '\n' +
        document.body.innerText).catch((x) => x.message);
      console.error(`page ${page.url()}:\n${shown}\n${problems.join('\n')}`);
    }
    if (agent && !agent.exited) {
      agent.send('disconnect');
      await agent.waitLine(/^state 1 /, { timeout: LONG, what: 'ready' }).catch(() => {});
    }
    throw e;
  } finally {
    for (const p of pages) await p.context.close().catch(() => {});
    pages.clear();
  }
};

before(async () => {
  for (const p of [SIGNAL, AGENT]) {
    assert.ok(fs.existsSync(p), `${p} is not built (or set BRENVO_SIGNAL_BINARY, AGENT_HOST_BINARY)`);
  }
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'brenvo-web-e2e-'));
  for (const d of ['home/.config', 'home/.cache', 'home/.local/share', 'home/Downloads', 'runtime',
                   'browser-downloads']) {
    fs.mkdirSync(path.join(tmp, d), { recursive: true, mode: 0o700 });
  }
  xvfb = await h.startXvfb(W, H);
  h.run(['xsetroot', '-display', xvfb.display, '-solid', ROOT]);
  xev = h.startXev(xvfb.display, WIN);
  await h.waitXevEvent(xev, (e) => e.type === 'MapNotify', { timeout: LONG });
  const xwd = path.join(tmp, 'picture.xwd');
  fs.writeFileSync(xwd, h.xwdFile(PIC.w, PIC.h, picture));
  new h.Proc('xwud', ['xwud', '-display', xvfb.display, '-noclick', '-in', xwd, '-geometry',
                      `+${PIC.x}+${PIC.y}`]);
  await h.waitScreen(xvfb.display, (s) => [[0, 0], [PIC.w - 1, PIC.h - 1], [PIC.w >> 1, 7]]
    .every(([x, y]) => {
      const i = ((PIC.y + y) * s.width + PIC.x + x) * 3;
      return picture(x, y).every((c, k) => s.rgb[i + k] === c);
    }), { timeout: LONG, what: 'the picture' });

  signal = await h.startSignal(SIGNAL);
  origin = `http://${signal.address}`;
  number = String(randomInt(100000000, 1000000000));
  const home = homeDir();
  agent = new h.Proc('agent-host', [AGENT, '--server', `ws://${signal.address}/ws`, '--id', number,
                                    '--consent', 'ask', '--loopback'], {
    env: {
      PATH: process.env.PATH,
      DISPLAY: xvfb.display,
      HOME: home,
      XDG_CONFIG_HOME: path.join(home, '.config'),
      XDG_CACHE_HOME: path.join(home, '.cache'),
      XDG_DATA_HOME: path.join(home, '.local/share'),
      XDG_RUNTIME_DIR: path.join(tmp, 'runtime'),
      // Sanitizer builds: their options reach the agent as ctest gave them.
      ...Object.fromEntries(Object.entries(process.env).filter(([k]) => /SAN_OPTIONS$/.test(k))),
    },
  });
  await agent.waitLine(/^state 1 /, { timeout: LONG, what: 'the ready state' });

  // The loopback test needs real addresses in the candidates: with the mDNS
  // names Chromium puts there by default, the sharing side (which does not
  // resolve .local names) would find no path to the browser.
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: ['--disable-features=WebRtcHideLocalIpsWithMdns'],
    downloadsPath: path.join(tmp, 'browser-downloads'),
  });
});

// The two programs end cleanly on SIGTERM: in sanitizer builds a leak or a
// fault at exit shows as their status.
after(async () => {
  await browser?.close().catch(() => {});
  const ends = [];
  for (const p of [agent, signal]) {
    if (p) ends.push([p, await p.stop()]);
  }
  const unclean = ends.filter(([, e]) => e.code !== 0);
  if (failed || unclean.length) {
    console.error(ends.map(([p]) => p.output()).join('\n') + '\n' + h.outputOfAll());
  }
  await h.stopAll();
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
  assert.deepEqual(unclean.map(([p, e]) => `${p.name} ${JSON.stringify(e)}`), []);
});

async function openPage() {
  const context = await browser.newContext({ acceptDownloads: true,
                                             viewport: { width: 1600, height: 1000 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
  // The peer connections and their channels, kept for the failure report.
  await context.addInitScript(() => {
    const Native = window.RTCPeerConnection;
    window.brenvoPeers = [];
    window.RTCPeerConnection = class extends Native {
      constructor(...args) {
        super(...args);
        const seen = { pc: this, channels: [] };
        window.brenvoPeers.push(seen);
        this.addEventListener('datachannel', (e) => seen.channels.push(e.channel));
      }
    };
  });
  const page = await context.newPage();
  page.setDefaultTimeout(LONG);
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  // Failed loads are told by URL below (a browser asks for /favicon.ico
  // on its own); every other console error is a fault of the page.
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) {
      problems.push(`console: ${m.text()}`);
    }
  });
  page.on('response', (r) => {
    if (r.status() >= 400 && new URL(r.url()).pathname !== '/favicon.ico') {
      problems.push(`${r.status()} ${r.url()}`);
    }
  });
  await page.goto(origin + '/');
  const opened = { context, page, problems };
  pages.add(opened);
  return opened;
}

// Types the number and the name as a person would, then Connect; returns the
// consent request's id once the sharing side asks.
async function dial(page) {
  await page.locator('#number').pressSequentially(number);
  await page.locator('#name').pressSequentially(NAME);
  await page.locator('#connect').click();
  const [, id, name] = await agent.waitLine(/^consent (\d+) (.*)$/,
                                            { timeout: LONG, what: 'a consent request' });
  assert.equal(name, NAME);
  return id;
}

// True once every cell x cell square of the canvas has, on average, the
// colours of the X screen's (want) within tol; the worst difference seen is
// kept on window for the failure message.
const CELL = 16;
function canvasMatches([want, cell, tol]) {
  const c = document.getElementById('screen');
  const copy = new OffscreenCanvas(c.width, c.height);
  const g = copy.getContext('2d');
  g.drawImage(c, 0, 0);
  const { data } = g.getImageData(0, 0, c.width, c.height);
  const cw = Math.floor(c.width / cell), ch = Math.floor(c.height / cell);
  const sum = new Array(cw * ch * 3).fill(0);
  for (let y = 0; y < ch * cell; y++) {
    for (let x = 0; x < cw * cell; x++) {
      const i = (y * c.width + x) * 4, o = (Math.floor(y / cell) * cw + Math.floor(x / cell)) * 3;
      for (let k = 0; k < 3; k++) sum[o + k] += data[i + k];
    }
  }
  let worst = 0;
  sum.forEach((v, i) => { worst = Math.max(worst, Math.abs(v / (cell * cell) - want[i])); });
  window.brenvoWorstCell = worst;
  return worst <= tol;
}

// The page point over a point of the remote screen, from the canvas's place
// and scale (fit mode scales it by CSS).
async function pagePoint(page, sx, sy) {
  const r = await page.locator('#screen').evaluate((c) => {
    const b = c.getBoundingClientRect();
    return { x: b.left + c.clientLeft, y: b.top + c.clientTop, w: c.clientWidth, cw: c.width };
  });
  const s = r.w / r.cw;
  return { x: r.x + (sx + 0.5) * s, y: r.y + (sy + 0.5) * s };
}

describe('browser technician', () => {
  test('a whole session: picture, input, tuning, clipboard, files, disconnect', guarded(async () => {
    const home = homeDir();
    const download = randomBytes(300 * 1024 + 17);
    fs.writeFileSync(path.join(home, 'report.bin'), download);
    const { page, problems } = await openPage();
    if (process.env.BRENVO_SHOT_DIR) {
      await page.screenshot({ path: path.join(process.env.BRENVO_SHOT_DIR, 'web-dial.png') });
    }

    const id = await dial(page);
    agent.send(`allow ${id}`);
    await page.waitForSelector('body[data-phase="live"]');
    const [, code] = await agent.waitLine(/^check (\d{6})$/, { timeout: LONG, what: 'the check code' });
    await page.waitForFunction((want) => document.getElementById('check-code').textContent === want,
                               `${code.slice(0, 3)} ${code.slice(3)}`);

    // The picture: the canvas has the screen's size and, cell by cell, its
    // colours within what JPEG changes.
    await page.waitForFunction(([w, hh]) => {
      const c = document.getElementById('screen');
      return c.width === w && c.height === hh;
    }, [W, H]);
    await page.waitForFunction((want) => document.getElementById('bar-size').textContent
                                 .replace(/\s+/g, ' ').includes(want), `${W} × ${H}`);
    const want = h.cellMeans(h.readScreen(xvfb.display), CELL);
    await page.waitForFunction(canvasMatches, [want, CELL, 8], { polling: 100 }).catch(async (e) => {
      const worst = await page.evaluate(() => window.brenvoWorstCell);
      throw new Error(`the canvas differs from the X screen by ${worst} in a cell: ${e.message}`);
    });

    // A click over the test window lands where it was aimed.
    const target = { x: WIN.x + 123, y: WIN.y + 77 };
    const p = await pagePoint(page, target.x, target.y);
    await page.mouse.click(p.x, p.y);
    const press = await h.waitXevEvent(xev, (e) => e.type === 'ButtonPress', { timeout: LONG });
    assert.equal(press.button, 1);
    assert.ok(Math.abs(press.root.x - target.x) <= 2 && Math.abs(press.root.y - target.y) <= 2,
              `click at ${JSON.stringify(press.root)}, aimed at ${JSON.stringify(target)}`);

    // Keys with the keyboard switch on reach the window under the pointer.
    await page.locator('#keyboard-toggle').click();
    await page.waitForSelector('#keyboard-toggle[aria-pressed="true"]');
    for (const [key, keysym] of [['q', 'q'], ['Enter', 'Return'], ['Shift+K', 'K']]) {
      await page.keyboard.press(key);
      const ev = await h.waitXevEvent(xev, (e) => e.type === 'KeyPress' && e.keysym !== 'Shift_L',
                                      { timeout: LONG });
      assert.equal(ev.keysym, keysym, `key ${key}`);
    }
    await page.locator('#keyboard-toggle').click();
    await page.waitForSelector('#keyboard-toggle[aria-pressed="false"]');
    // With the switch off a key stays in the page: the next key the window
    // gets is the one pressed after switching on again.
    await page.keyboard.press('x');
    await page.locator('#keyboard-toggle').click();
    await page.waitForSelector('#keyboard-toggle[aria-pressed="true"]');
    await page.keyboard.press('y');
    const next = await h.waitXevEvent(xev, (e) => e.type === 'KeyPress', { timeout: LONG });
    assert.equal(next.keysym, 'y', 'a key pressed with the keyboard switch off reached the window');
    await page.locator('#keyboard-toggle').click();
    await page.waitForSelector('#keyboard-toggle[aria-pressed="false"]');

    // Tuning: with something moving on the screen, the frame rate the page
    // shows follows the preset the sharing side was told (Sharp 5 fps,
    // Smooth 20 fps), so the stat messages carry the change back.
    const ico = new h.Proc('ico', ['ico', '-display', xvfb.display, '-geometry', '220x220+900+420']);
    const choose = async (name) => {
      for (let i = 0; i < 3; i++) {
        if ((await page.locator('#preset').textContent()).trim() === name) return;
        await page.locator('#preset').click();
      }
      assert.equal((await page.locator('#preset').textContent()).trim(), name);
    };
    await choose('Sharp');
    await page.waitForFunction(() => {
      const f = parseInt(document.getElementById('bar-fps').textContent, 10);
      return f > 0 && f <= 6;
    });
    await choose('Smooth');
    await page.waitForFunction(() => parseInt(document.getElementById('bar-fps').textContent, 10) >= 12);
    await ico.stop();

    // Clipboard, browser to sharing side and back.
    const toAgent = 'from the browser ✓ ' + randomInt(1e9);
    await page.evaluate((t) => navigator.clipboard.writeText(t), toAgent);
    await page.locator('#clip-send').click();
    const [, clipped] = await agent.waitLine(/^clip (.*)$/, { timeout: LONG, what: 'the clipboard' });
    assert.equal(clipped, toAgent);
    const toPage = 'from the desk ✓ ' + randomInt(1e9);
    agent.send(`clip ${toPage}`);
    await page.waitForFunction((t) => document.getElementById('clip-received').textContent.includes(t),
                               toPage);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), toPage);

    // Files: the panel starts at the machine's places, the home folder among
    // them; a download from there, byte for byte.
    await page.locator('#files-toggle').click();
    await page.waitForSelector('#files-toggle[aria-expanded="true"]');
    await page.locator(`#files-list li[data-kind="dir"][data-name="${home}"] .open`).click();
    await page.waitForFunction((want) => document.getElementById('files-path').textContent === want,
                               home);
    const row = page.locator('#files-list li[data-name="report.bin"][data-kind="file"]');
    const [dl] = await Promise.all([page.waitForEvent('download'),
                                    row.locator('.download').click()]);
    assert.equal(dl.suggestedFilename(), 'report.bin');
    assert.ok(fs.readFileSync(await dl.path()).equals(download), 'downloaded bytes differ');
    await page.waitForSelector('#transfers li[data-name="report.bin"][data-dir="get"][data-state="done"]');

    // An upload arrives on the sharing side byte for byte.
    const up = path.join(tmp, 'upload.bin');
    const upBytes = randomBytes(200 * 1024 + 5);
    fs.writeFileSync(up, upBytes);
    await page.locator('#files-upload').setInputFiles(up);
    const [, stored] = await agent.waitLine(/^file (.*upload.*\.bin)$/,
                                            { timeout: LONG, what: 'the uploaded file' });
    assert.ok(fs.readFileSync(stored).equals(upBytes), 'uploaded bytes differ');
    await page.waitForSelector('#transfers li[data-name="upload.bin"][data-dir="put"][data-state="done"]');

    // A folder upload keeps the folder's layout.
    const folder = path.join(tmp, 'album');
    fs.mkdirSync(path.join(folder, 'inner'), { recursive: true });
    const parts = { 'one.txt': randomBytes(1000), 'inner/two.bin': randomBytes(70 * 1024) };
    for (const [rel, b] of Object.entries(parts)) fs.writeFileSync(path.join(folder, rel), b);
    await page.locator('#files-upload-folder').setInputFiles(folder);
    const seen = {};
    while (Object.keys(seen).length < Object.keys(parts).length) {
      const [, f] = await agent.waitLine(/^file (.*)$/, { timeout: LONG, what: 'a folder file' });
      const rel = Object.keys(parts).find((r) => f.endsWith(path.join('album', r)));
      assert.ok(rel, `unexpected file ${f}`);
      seen[rel] = f;
    }
    for (const [rel, f] of Object.entries(seen)) {
      assert.ok(fs.readFileSync(f).equals(parts[rel]), `${rel} differs`);
    }

    // The README's picture of the page, when asked for (scripts/screenshots.sh).
    if (process.env.BRENVO_SHOT_DIR) {
      await page.waitForSelector('#transfers li[data-state="done"]');
      await page.screenshot({ path: path.join(process.env.BRENVO_SHOT_DIR, 'web-live.png') });
    }

    // Disconnect: the page closes the session and the sharing side is ready again.
    await page.locator('#disconnect').click();
    await page.waitForSelector('body[data-phase="closed"]');
    await agent.waitLine(/^state 1 /, { timeout: LONG, what: 'ready again' });
    assert.deepEqual(problems, []);
  }));

  test('a declined request shows that it was declined', guarded(async () => {
    const { page } = await openPage();
    const id = await dial(page);
    agent.send(`decline ${id}`);
    await page.waitForSelector('body[data-phase="declined"]');
    await page.waitForFunction(() => document.body.textContent.includes(
      'The person at that machine did not approve the session, or the request timed out.'));
    assert.match(await page.locator('#phase').textContent(), /Session declined/);
    await agent.waitLine(/^state 1 /, { timeout: LONG, what: 'ready again' });
  }));
});
