// The "input" and "clip" channels' records (src/protocol/input.h) and what
// turns pointer, wheel and key events into them. The encoders and counters
// touch no DOM.
import { wireCode } from './keycodes.js';

export const MaxClipboardBytes = 262144;
export const WheelStep = 120;
// The shortest spacing of two mouse moves that are sent, in ms.
export const MoveInterval = 8;

// One input record: fields in the wire order, each left out when zero or
// empty, as the C++ encoder writes them.
// JSON text as the C++ ends write it: <, > and & as \u escapes.
function jsonText(v) {
  return JSON.stringify(v).replace(/[<>&]/g, (c) => '\\u00' + c.charCodeAt(0).toString(16));
}

export function encodeInputEvent(ev) {
  const o = { t: ev.t || '' };
  if (ev.x) o.x = ev.x;
  if (ev.y) o.y = ev.y;
  if (ev.btn) o.btn = ev.btn;
  if (ev.act) o.act = ev.act;
  if (ev.dy) o.dy = ev.dy;
  if (ev.dx) o.dx = ev.dx;
  if (ev.code) o.code = ev.code;
  if (ev.fps) o.fps = ev.fps;
  if (ev.q) o.q = ev.q;
  if (ev.caps && ev.caps.length) o.caps = ev.caps;
  return jsonText(o);
}

export function encodeClip(text) {
  return jsonText({ text });
}

// The text of a "clip" message, or '' when it is not one (or carries none).
export function decodeClip(data) {
  let text = data;
  if (typeof text !== 'string') {
    try {
      text = new TextDecoder('utf-8', { fatal: true }).decode(data);
    } catch {
      return '';
    }
  }
  try {
    const o = JSON.parse(text);
    if (!o || typeof o !== 'object' || Array.isArray(o)) return '';
    return typeof o.text === 'string' ? o.text : '';
  } catch {
    return '';
  }
}

export function utf8Length(s) {
  return new TextEncoder().encode(s).length;
}

// Why a clipboard text cannot be shared ('' when it can), by the C++
// viewer's rule: the text and its encoded message both within the limit.
export function clipboardRefusal(text) {
  for (const n of [utf8Length(text), utf8Length(encodeClip(text))]) {
    if (n > MaxClipboardBytes)
      return `clipboard is too large to share (${n} bytes, limit ${MaxClipboardBytes})`;
  }
  return '';
}

// The wheel: browser deltas summed into whole notches of WheelStep.
// Pixel deltas count PixelsPerNotch to a notch, line deltas LinesPerNotch,
// a page one notch.
export const PixelsPerNotch = 100;
export const LinesPerNotch = 3;

export class WheelAccumulator {
  constructor() {
    this.x = 0;
    this.y = 0;
  }

  // Returns { dx, dy } on the wire (multiples of WheelStep, positive towards
  // the end / the right), zeros while less than a notch has built up.
  add(deltaX, deltaY, deltaMode) {
    const per = deltaMode === 1 ? LinesPerNotch : deltaMode === 2 ? 1 : PixelsPerNotch;
    this.x += deltaX / per;
    this.y += deltaY / per;
    const nx = Math.trunc(this.x);
    const ny = Math.trunc(this.y);
    this.x -= nx;
    this.y -= ny;
    return { dx: nx * WheelStep, dy: ny * WheelStep };
  }

  reset() {
    this.x = 0;
    this.y = 0;
  }
}

// Drops mouse moves closer than MoveInterval to the last one; a move
// refused for another reason still counts as the last move.
export class MoveThinner {
  constructor(interval = MoveInterval) {
    this.interval = interval;
    this.last = null;
  }

  take(nowMs) {
    if (this.last !== null && nowMs - this.last < this.interval) return false;
    this.last = nowMs;
    return true;
  }
}

// Keys held down on the other side, so that they can be let go.
export class KeyTracker {
  constructor() {
    this.held = new Set();
  }

  // The record for a key event, or null when nothing is sent: an unknown
  // key, an auto-repeat, or a release of a key not sent down.
  event(code, down, repeat) {
    if (repeat) return null;
    const c = wireCode(code);
    if (!c) return null;
    if (!down && !this.held.has(c)) return null;
    return { t: 'key', act: down ? 'down' : 'up', code: c };
  }

  // What a sent (or refused) record changes.
  sent(rec, ok) {
    if (rec.act === 'down') {
      if (ok) this.held.add(rec.code);
    } else {
      this.held.delete(rec.code);
    }
  }

  // Records that let go of every held key; the set is emptied.
  releaseAll() {
    const recs = [...this.held].map((code) => ({ t: 'key', act: 'up', code }));
    this.held.clear();
    return recs;
  }

  clear() {
    this.held.clear();
  }
}

// ---- the dial form's typing rules, as the main window's fields
// (src/app/main_model.cc): the number holds up to nine digits and nothing
// else, the name up to 40 characters and no control characters.

export const MaxPartnerDigits = 9;
export const MaxNameChars = 40;

export function digitsOnly(s) {
  return (s || '').replace(/[^0-9]/g, '');
}

// Digits in groups of three: "123 456 789".
export function groupDigits(digits) {
  return (digits.match(/.{1,3}/g) || []).join(' ');
}

function isControl(cp) {
  return cp < 32 || (cp >= 0x7f && cp <= 0x9f);
}

// The name as the field keeps it: control characters dropped, lone
// surrogates as U+FFFD, cut to MaxNameChars code points.
export function cleanName(s) {
  const out = [];
  for (const ch of s || '') {
    const cp = ch.codePointAt(0);
    if (isControl(cp)) continue;
    out.push(cp >= 0xd800 && cp <= 0xdfff ? '\uFFFD' : ch);
    if (out.length === MaxNameChars) break;
  }
  return out.join('');
}
