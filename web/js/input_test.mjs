import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  encodeInputEvent, encodeClip, decodeClip, clipboardRefusal, WheelAccumulator, MoveThinner, KeyTracker,
  MaxClipboardBytes, digitsOnly, groupDigits, cleanName,
} from './input.js';
import { wireCode, KeyCodes } from './keycodes.js';

test('input records as the C++ encoder writes them', () => {
  const cases = [
    [{ t: 'mouse', x: 0.25, y: 0.5, act: 'move' }, '{"t":"mouse","x":0.25,"y":0.5,"act":"move"}'],
    [{ t: 'mouse', x: 0, y: 1, btn: 2, act: 'down' }, '{"t":"mouse","y":1,"btn":2,"act":"down"}'],
    [{ t: 'scroll', x: 0.5, y: 0.5, dy: 240, dx: 0 }, '{"t":"scroll","x":0.5,"y":0.5,"dy":240}'],
    [{ t: 'scroll', dy: -120, dx: 120 }, '{"t":"scroll","dy":-120,"dx":120}'],
    [{ t: 'key', act: 'up', code: 'KeyA' }, '{"t":"key","act":"up","code":"KeyA"}'],
    [{ t: 'tune', fps: 12, q: 78 }, '{"t":"tune","fps":12,"q":78}'],
    [{ t: 'caps', caps: ['lossless', 'copy'] }, '{"t":"caps","caps":["lossless","copy"]}'],
    [{ t: 'caps', caps: [] }, '{"t":"caps"}'],
  ];
  for (const [ev, want] of cases) assert.equal(encodeInputEvent(ev), want);
});

test('clipboard messages as the C++ encoder writes them', () => {
  const cases = [
    ['plain', '{"text":"plain"}'],
    ['a<b>&"c"\n', '{"text":"a\\u003cb\\u003e\\u0026\\"c\\"\\n"}'],
  ];
  for (const [text, want] of cases) assert.equal(encodeClip(text), want);
});

test('clipboard messages read', () => {
  const enc = (s) => new TextEncoder().encode(s).buffer;
  const cases = [
    ['{"text":"hello"}', 'hello'],
    [enc('{"text":"h\u00e9"}'), 'h\u00e9'],
    ['{"text":""}', ''],
    ['{"text":5}', ''],
    ['["text"]', ''],
    ['nope', ''],
    [new Uint8Array([0x7b, 0xff, 0x7d]).buffer, ''],
  ];
  for (const [data, want] of cases) assert.equal(decodeClip(data), want);
});

test('clipboard size check counts UTF-8 bytes of the text and of the message', () => {
  const cases = [
    ['a'.repeat(100), ''],
    ['a'.repeat(MaxClipboardBytes - 11), ''],
    ['a'.repeat(MaxClipboardBytes - 10), `clipboard is too large to share (${MaxClipboardBytes + 1} bytes, limit ${MaxClipboardBytes})`],
    ['\u00e9'.repeat(MaxClipboardBytes / 2 + 1), `clipboard is too large to share (${MaxClipboardBytes + 2} bytes, limit ${MaxClipboardBytes})`],
    // Fits as text, but each <, > and & is six bytes in the message.
    ['<&>'.repeat(30000), `clipboard is too large to share (${90000 * 6 + 11} bytes, limit ${MaxClipboardBytes})`],
    // Fits as text, but each quote doubles in the message.
    ['"'.repeat(MaxClipboardBytes / 2), `clipboard is too large to share (${MaxClipboardBytes + 11} bytes, limit ${MaxClipboardBytes})`],
  ];
  for (const [text, want] of cases) assert.equal(clipboardRefusal(text), want, `${text.length} chars`);
});

test('wheel deltas build up to whole notches', () => {
  const cases = [
    // [deltaX, deltaY, deltaMode] steps -> { dx, dy } after each
    ['one mouse notch in pixels', [[0, 100, 0]], [{ dx: 0, dy: 120 }]],
    ['up is negative', [[0, -100, 0]], [{ dx: 0, dy: -120 }]],
    ['touchpad pixels add up', [[0, 40, 0], [0, 40, 0], [0, 40, 0]], [{ dx: 0, dy: 0 }, { dx: 0, dy: 0 }, { dx: 0, dy: 120 }]],
    ['lines', [[0, 3, 1], [0, 6, 1]], [{ dx: 0, dy: 120 }, { dx: 0, dy: 240 }]],
    ['page', [[0, 1, 2]], [{ dx: 0, dy: 120 }]],
    ['sideways', [[250, 0, 0]], [{ dx: 240, dy: 0 }]],
    ['a change of direction cancels', [[0, 60, 0], [0, -60, 0], [0, 60, 0]], [{ dx: 0, dy: 0 }, { dx: 0, dy: 0 }, { dx: 0, dy: 0 }]],
  ];
  for (const [name, steps, want] of cases) {
    const w = new WheelAccumulator();
    const got = steps.map(([x, y, m]) => w.add(x, y, m));
    assert.deepEqual(got.map((g) => ({ dx: g.dx + 0, dy: g.dy + 0 })), want, name);
  }
});

test('mouse moves thinned to one per 8 ms', () => {
  const t = new MoveThinner();
  const steps = [[0, true], [3, false], [7.9, false], [8, true], [15, false], [16, true], [100, true]];
  for (const [now, want] of steps) assert.equal(t.take(now), want, `at ${now}`);
});

test('keys: known codes only, no repeats, no release of a key not sent down', () => {
  const k = new KeyTracker();
  const steps = [
    // code, down, repeat, sent ok -> record or null
    ['KeyA', true, false, true, { t: 'key', act: 'down', code: 'KeyA' }],
    ['KeyA', true, true, true, null],
    ['KeyA', false, false, true, { t: 'key', act: 'up', code: 'KeyA' }],
    ['KeyA', false, false, true, null],
    ['MediaPlayPause', true, false, true, null],
    ['OSLeft', true, false, true, { t: 'key', act: 'down', code: 'MetaLeft' }],
    ['ShiftLeft', true, false, false, { t: 'key', act: 'down', code: 'ShiftLeft' }],
    ['ShiftLeft', false, false, true, null],
    ['ControlLeft', true, false, true, { t: 'key', act: 'down', code: 'ControlLeft' }],
  ];
  for (const [code, down, repeat, ok, want] of steps) {
    const rec = k.event(code, down, repeat);
    assert.deepEqual(rec, want, `${code} ${down ? 'down' : 'up'}`);
    if (rec) k.sent(rec, ok);
  }
  // Focus lost: what is held is let go, once.
  assert.deepEqual(k.releaseAll().map((r) => r.code).sort(), ['ControlLeft', 'MetaLeft']);
  assert.deepEqual(k.releaseAll(), []);
});

test('key codes of the shared vocabulary', () => {
  const cases = [
    ['KeyZ', 'KeyZ'], ['Digit0', 'Digit0'], ['Numpad9', 'Numpad9'], ['F24', 'F24'],
    ['F25', ''], ['NumpadEnter', 'NumpadEnter'], ['IntlBackslash', 'IntlBackslash'],
    ['ContextMenu', 'ContextMenu'], ['Fn', ''], ['', ''], ['keya', ''], ['OSRight', 'MetaRight'],
  ];
  for (const [code, want] of cases) assert.equal(wireCode(code), want, code);
  // 49 named keys, 26 letters, 10 digits, 10 keypad digits, 24 function keys.
  assert.equal(new Set(KeyCodes).size, 119);
});

test('the number field keeps up to nine digits, grouped', () => {
  const cases = [
    ['123456789', '123 456 789'],
    ['123 45a6-7', '123 456 7'],
    ['1234567890', '123 456 789'],
    ['', ''],
  ];
  for (const [typed, want] of cases) assert.equal(groupDigits(digitsOnly(typed).slice(0, 9)), want);
});

test('the name field: no control characters, 40 characters at most', () => {
  const cases = [
    ['Wenna', 'Wenna'],
    ['Tab\there\u0085', 'Tabhere'],
    ['x'.repeat(45), 'x'.repeat(40)],
    ['\u{1F600}'.repeat(41), '\u{1F600}'.repeat(40)],
    ['a\uD800b', 'a\uFFFDb'],
  ];
  for (const [typed, want] of cases) assert.equal(cleanName(typed), want, JSON.stringify(typed));
});
