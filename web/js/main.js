// Page wiring: the dial form, the session view and its bar, the picture,
// the pointer, the keys and the clipboard.
import { mountFiles } from './files_panel.js';
import {
  Session, PhaseDialling, PhaseAwaitingConsent, PhaseNegotiating, PhaseLive, PhaseDeclined,
  PhaseFailed, PhaseClosed, TextPeerLost, groupCheckCode, socketURL,
} from './session.js';
import { ScreenPipeline, RateSampler, fitRect, actualViewport, fraction, shownPercent } from './frame.js';
import { WheelAccumulator, KeyTracker, digitsOnly, groupDigits, cleanName, MaxPartnerDigits } from './input.js';


const $ = (id) => document.getElementById(id);

// The presets the bar's button cycles through: frame rate and JPEG quality.
const Presets = [
  { name: 'Sharp', fps: 5, q: 92 },
  { name: 'Balanced', fps: 12, q: 78 },
  { name: 'Smooth', fps: 20, q: 55 },
];

const store = {
  get(k) {
    try {
      return localStorage.getItem(k) || '';
    } catch {
      return '';
    }
  },
  set(k, v) {
    try {
      localStorage.setItem(k, v);
    } catch {
      // Private windows may refuse; nothing is lost but the convenience.
    }
  },
};

// What the session view says for a phase (the C++ window's texts).
function statusFor(phase, detail, id) {
  switch (phase) {
    case PhaseDialling:
      return ['Connecting…', `Reaching the machine with ID ${groupDigits(id)}.`];
    case PhaseAwaitingConsent:
      return [
        'Waiting for permission',
        'The person at that machine has been asked to approve this session. Nothing is captured until they do.',
      ];
    case PhaseNegotiating:
      return ['Permission granted', 'Setting up the screen connection…'];
    case PhaseDeclined:
      return [
        'Session declined',
        'The person at that machine did not approve the session, or the request timed out.',
      ];
    case PhaseFailed:
      return [detail === TextPeerLost ? 'Connection lost' : 'Could not connect', detail];
    case PhaseClosed:
      return ['Session ended', 'The connection to that machine has closed.'];
    default:
      return ['', ''];
  }
}

const view = {
  fit: true,
  panU: 0.5,
  panV: 0.5,
  preset: 0,
  keyboard: false,
  filesOpen: false,
};

let session = null;
let pipeline = null;
let sampler = null;
let dialled = '';
let repaintQueued = false;
// Repaints of #screen that drew something new, for tests and benchmarks.
let framesShown = 0;
let barTimer = null;
let filesAttached = false;
const wheel = new WheelAccumulator();
const keys = new KeyTracker();

const files = mountFiles($('files-panel'), { announce });

function announce(text) {
  const el = $('announce');
  // A repeat of the same words is still read out.
  el.textContent = '';
  requestAnimationFrame(() => (el.textContent = text));
}

// ---- the dial form

function setupDial() {
  const number = $('number');
  const name = $('name');
  name.value = cleanName(store.get('brenvo.name'));
  number.value = groupDigits(digitsOnly(store.get('brenvo.number')).slice(0, MaxPartnerDigits));
  const update = () => ($('connect').disabled = digitsOnly(number.value).length !== MaxPartnerDigits);
  number.addEventListener('input', () => {
    // Keep the caret after the same count of digits once regrouped.
    const caret = number.selectionStart ?? number.value.length;
    const before = digitsOnly(number.value.slice(0, caret)).length;
    const digits = digitsOnly(number.value).slice(0, MaxPartnerDigits);
    number.value = groupDigits(digits);
    let pos = 0;
    for (let seen = 0; pos < number.value.length && seen < before; ++pos) {
      if (number.value[pos] !== ' ') ++seen;
    }
    number.setSelectionRange(pos, pos);
    update();
  });
  name.addEventListener('input', () => {
    const clean = cleanName(name.value);
    if (clean !== name.value) name.value = clean;
    store.set('brenvo.name', clean);
  });
  $('dial').addEventListener('submit', (e) => {
    e.preventDefault();
    const digits = digitsOnly(number.value);
    if (digits.length !== MaxPartnerDigits) return;
    store.set('brenvo.number', digits);
    store.set('brenvo.name', name.value);
    start(digits, name.value);
  });
  update();
  (name.value ? number : name).focus();
}

// ---- the session

function wsURL() {
  const meta = document.querySelector('meta[name="brenvo-ws"]');
  return socketURL(location, (meta && meta.getAttribute('content')) || '/ws');
}

function start(id, name) {
  dialled = id;
  $('dial-view').hidden = true;
  $('session-view').hidden = false;
  $('again').hidden = true;
  $('disconnect').hidden = false;
  $('check-code').textContent = '';
  $('check-code-line').hidden = true;
  $('clip-received').textContent = '';
  $('clip-copy').hidden = true;
  $('bar-relayed').hidden = true;
  filesAttached = false;
  keys.clear();
  wheel.reset();
  sampler = new RateSampler();
  pipeline = new ScreenPipeline({
    onSize: () => {
      layout();
      requestRepaint();
      if (session) session.liveWhenReady();
    },
    onFrame: () => requestRepaint(),
  });
  const s = new Session({
    url: wsURL(),
    id,
    name,
    screenReady: () => pipeline && pipeline.width > 0,
    callbacks: {
      onPhase: (p, d) => {
        if (s === session) onPhase(p, d);
      },
      onCheckCode: (code) => {
        $('check-code').textContent = groupCheckCode(code);
        $('check-code-line').hidden = !code || !s.isLive();
      },
      onVideo: (data) => pipeline.push(data),
      onClipboard: (text) => onClipboard(text),
      onFilesChannel: (ch) => {
        filesAttached = true;
        files.attach(ch);
        files.setLive(s.isLive());
      },
      onPath: (path) => ($('bar-relayed').hidden = !path.relayed),
    },
  });
  session = s;
  onPhase(PhaseDialling, '');
  clearInterval(barTimer);
  barTimer = setInterval(updateBar, 1000);
  s.start();
}

function onPhase(phase, detail) {
  document.body.dataset.phase = phase;
  const live = phase === PhaseLive;
  const [head, body] = statusFor(phase, detail, dialled);
  $('phase').textContent = live ? `Connected to ${groupDigits(dialled)}` : head;
  $('status-head').textContent = head;
  $('status-body').textContent = body;
  $('status').hidden = live;
  $('screen').hidden = !live;
  $('figures').hidden = !live;
  $('clip-send').disabled = !live;
  // The code is what the two people compare while connected.
  $('check-code-line').hidden = !live || !$('check-code').textContent;
  if (live) {
    applyPreset();
  } else {
    // Nothing can be sent any more: what was held is gone with the stream.
    keys.clear();
  }
  files.setLive(live);
  const ended = phase === PhaseDeclined || phase === PhaseFailed || phase === PhaseClosed;
  if (ended) endSession();
  layout();
  updateBar();
}

function endSession() {
  if (filesAttached) files.detach();
  filesAttached = false;
  if (pipeline) pipeline.stop();
  if (session) session.close({ quiet: true });
  clearInterval(barTimer);
  $('disconnect').hidden = true;
  $('again').hidden = false;
}

function applyPreset() {
  const p = Presets[view.preset];
  if (session) session.tune(p.fps, p.q);
}

// ---- the picture

function requestRepaint() {
  if (repaintQueued) return;
  repaintQueued = true;
  requestAnimationFrame(() => {
    repaintQueued = false;
    // The bar's fps counts what reached the screen, as the C++ window's.
    if (pipeline && pipeline.paint($('screen'))) {
      if (session) session.stats.frames++;
      document.body.dataset.framesShown = String(++framesShown);
    }
    layout();
  });
}

// Where the picture sits in the viewport, in CSS pixels: { screen } is the
// shown rectangle pointer fractions are taken against.
let shown = { x: 0, y: 0, w: 0, h: 0 };

function layout() {
  const vp = $('viewport');
  const canvas = $('screen');
  const iw = pipeline ? pipeline.width : 0;
  const ih = pipeline ? pipeline.height : 0;
  const area = { w: vp.clientWidth, h: vp.clientHeight };
  if (iw <= 0 || ih <= 0 || area.w <= 0) {
    shown = { x: 0, y: 0, w: 0, h: 0 };
    return;
  }
  if (view.fit) {
    const r = fitRect(area, iw, ih);
    canvas.style.width = `${r.w}px`;
    canvas.style.height = `${r.h}px`;
    canvas.style.transform = `translate(${r.x}px, ${r.y}px)`;
    shown = r;
  } else {
    // One remote pixel on one device pixel.
    const dpr = window.devicePixelRatio || 1;
    const cw = iw / dpr;
    const ch = ih / dpr;
    const v = actualViewport(area, cw, ch, view.panU, view.panV);
    canvas.style.width = `${cw}px`;
    canvas.style.height = `${ch}px`;
    canvas.style.transform = `translate(${v.offsetX}px, ${v.offsetY}px)`;
    shown = v.screen;
  }
}

function updateBar() {
  if (!session) return;
  sampler.sample(performance.now(), session.stats.bytes, session.stats.frames);
  const w = pipeline ? pipeline.width : 0;
  const h = pipeline ? pipeline.height : 0;
  $('bar-size').textContent = `${w} × ${h}`;
  $('bar-rate').textContent = `${Math.round(sampler.kbps)} KB/s`;
  $('bar-fps').textContent = `${Math.round(sampler.fps)} fps`;
  const pct = shownPercent(Math.round(shown.w * (window.devicePixelRatio || 1)), w, view.fit);
  $('bar-scale').textContent = pct ? `shown at ${pct}%` : '';
  $('bar-scale-wrap').hidden = !pct;
}

// ---- pointer, wheel and keys

function live() {
  return session && session.isLive();
}

function pointAt(e) {
  const r = $('viewport').getBoundingClientRect();
  return fraction(e.clientX - r.left, e.clientY - r.top, shown);
}

function setupInput() {
  const canvas = $('screen');
  // Buttons by the pointer's button mask, so presses of a second button
  // while one is held (which come as moves) are sent too.
  const maskButtons = [
    [1, 0],
    [4, 1],
    [2, 2],
  ];
  let mask = 0;
  const buttons = (e) => {
    const now = e.buttons & 7;
    if (now === mask) return;
    const [x, y] = pointAt(e);
    for (const [bit, btn] of maskButtons) {
      if ((now & bit) === (mask & bit)) continue;
      session.sendInput({ t: 'mouse', x, y, btn, act: now & bit ? 'down' : 'up' });
    }
    mask = now;
  };
  canvas.addEventListener('pointermove', (e) => {
    if (!live()) return;
    const [x, y] = pointAt(e);
    if (!view.fit) {
      // At 100 % the view pans with the pointer.
      view.panU = x;
      view.panV = y;
      layout();
    }
    session.sendInput({ t: 'mouse', x, y, act: 'move' });
    buttons(e);
  });
  canvas.addEventListener('pointerdown', (e) => {
    if (!live()) return;
    e.preventDefault();
    canvas.focus({ preventScroll: true });
    canvas.setPointerCapture(e.pointerId);
    buttons(e);
  });
  canvas.addEventListener('pointerup', (e) => {
    if (!live()) return;
    e.preventDefault();
    buttons(e);
  });
  canvas.addEventListener('contextmenu', (e) => e.preventDefault());
  canvas.addEventListener(
    'wheel',
    (e) => {
      if (!live()) return;
      e.preventDefault();
      const { dx, dy } = wheel.add(e.deltaX, e.deltaY, e.deltaMode);
      if (!dx && !dy) return;
      const [x, y] = pointAt(e);
      session.sendInput({ t: 'scroll', x, y, dy, dx });
    },
    { passive: false },
  );
  // Escape three times within a second leaves the screen (the presses are
  // sent as well): with the keyboard on, Tab goes to the other computer.
  let escapes = [];
  const leaveOnEscapes = (e) => {
    if (e.code !== 'Escape' || e.repeat) return;
    const now = performance.now();
    escapes = [...escapes.filter((t) => now - t < 1000), now];
    if (escapes.length < 3) return;
    escapes = [];
    setTimeout(() => $('keyboard-toggle').focus(), 0);
  };
  const onKey = (down) => (e) => {
    if (down) leaveOnEscapes(e);
    if (!view.keyboard || !live()) return;
    const rec = keys.event(e.code, down, e.repeat);
    if (!rec) {
      // An auto-repeat of a key that is sent stays with the remote side.
      if (e.repeat && keys.held.has(e.code)) e.preventDefault();
      return;
    }
    e.preventDefault();
    keys.sent(rec, session.sendInput(rec) === '');
  };
  canvas.addEventListener('keydown', onKey(true));
  canvas.addEventListener('keyup', onKey(false));
  canvas.addEventListener('blur', releaseKeys);
  window.addEventListener('blur', releaseKeys);
  canvas.addEventListener('paste', (e) => {
    const text = e.clipboardData ? e.clipboardData.getData('text/plain') : '';
    if (!text || !live()) return;
    e.preventDefault();
    shareClipboard(text);
  });
}

function releaseKeys() {
  const recs = keys.releaseAll();
  if (!live()) return;
  for (const rec of recs) session.sendInput(rec);
}

// ---- the clipboard

function shareClipboard(text) {
  const err = session ? session.sendClipboard(text) : 'the session is not live';
  announce(err ? `Clipboard not sent: ${err}` : 'Clipboard sent to the other computer');
}

function onClipboard(text) {
  $('clip-received').textContent = text;
  $('clip-copy').hidden = false;
  if (navigator.clipboard && navigator.clipboard.writeText && document.hasFocus()) {
    navigator.clipboard.writeText(text).catch(() => {});
  }
  announce('Clipboard text received from the other computer');
}

// ---- the bar's buttons

function setupBar() {
  $('fit-toggle').addEventListener('click', () => {
    view.fit = !view.fit;
    $('fit-toggle').textContent = view.fit ? '100%' : 'Fit';
    $('fit-toggle').setAttribute('aria-pressed', String(!view.fit));
    $('viewport').classList.toggle('actual', !view.fit);
    layout();
    updateBar();
  });
  $('preset').addEventListener('click', () => {
    view.preset = (view.preset + 1) % Presets.length;
    $('preset').textContent = Presets[view.preset].name;
    applyPreset();
  });
  $('files-toggle').addEventListener('click', () => {
    view.filesOpen = !view.filesOpen;
    $('files-toggle').setAttribute('aria-expanded', String(view.filesOpen));
    $('files-panel').hidden = !view.filesOpen;
    files.show(view.filesOpen);
    layout();
    updateBar();
  });
  $('keyboard-toggle').addEventListener('click', () => {
    view.keyboard = !view.keyboard;
    $('keyboard-toggle').textContent = view.keyboard ? 'Keyboard on' : 'Keyboard off';
    $('keyboard-toggle').setAttribute('aria-pressed', String(view.keyboard));
    $('kbd-hint').hidden = !view.keyboard;
    if (!view.keyboard) releaseKeys();
    else if (live()) $('screen').focus({ preventScroll: true });
  });
  $('disconnect').addEventListener('click', () => {
    releaseKeys();
    if (session) session.close();
  });
  $('again').addEventListener('click', () => {
    session = null;
    pipeline = null;
    document.body.dataset.phase = '';
    $('session-view').hidden = true;
    $('dial-view').hidden = false;
    $('number').focus();
  });
  $('clip-send').addEventListener('click', async () => {
    if (!navigator.clipboard || !navigator.clipboard.readText) {
      announce('This browser does not let the page read the clipboard; paste into the screen instead.');
      return;
    }
    let text = '';
    try {
      text = await navigator.clipboard.readText();
    } catch {
      announce('The browser did not allow reading the clipboard.');
      return;
    }
    if (!text) {
      announce('The clipboard holds no text.');
      return;
    }
    shareClipboard(text);
  });
  $('clip-copy').addEventListener('click', () => {
    const text = $('clip-received').textContent;
    if (!navigator.clipboard) return;
    navigator.clipboard
      .writeText(text)
      .then(() => announce('Copied'))
      .catch(() => announce('The browser did not allow writing the clipboard.'));
  });
  window.addEventListener('resize', () => {
    layout();
    updateBar();
  });
  window.addEventListener('pagehide', () => {
    releaseKeys();
    if (session) session.close();
  });
}

files.show(false);
setupDial();
setupBar();
setupInput();
