// The key-code vocabulary both ends share (src/protocol/keycodes.h): W3C
// KeyboardEvent.code values. A key outside it is not sent.

const named = [
  'Escape', 'Tab', 'CapsLock', 'Enter', 'Space', 'Backspace',
  'ShiftLeft', 'ShiftRight', 'ControlLeft', 'ControlRight', 'AltLeft', 'AltRight',
  'MetaLeft', 'MetaRight', 'ContextMenu',
  'Minus', 'Equal', 'BracketLeft', 'BracketRight', 'Backslash', 'Semicolon', 'Quote',
  'Backquote', 'Comma', 'Period', 'Slash', 'IntlBackslash', 'IntlRo', 'IntlYen',
  'Insert', 'Delete', 'Home', 'End', 'PageUp', 'PageDown',
  'ArrowLeft', 'ArrowUp', 'ArrowRight', 'ArrowDown',
  'PrintScreen', 'ScrollLock', 'Pause', 'NumLock',
  'NumpadDivide', 'NumpadMultiply', 'NumpadSubtract', 'NumpadAdd', 'NumpadDecimal',
  'NumpadEnter',
];

export const KeyCodes = Object.freeze([
  ...named,
  ...Array.from({ length: 26 }, (_, i) => 'Key' + String.fromCharCode(65 + i)),
  ...Array.from({ length: 10 }, (_, i) => 'Digit' + i),
  ...Array.from({ length: 10 }, (_, i) => 'Numpad' + i),
  ...Array.from({ length: 24 }, (_, i) => 'F' + (i + 1)),
]);

const known = new Set(KeyCodes);

// Older browsers' names for the same keys.
const aliases = new Map([
  ['OSLeft', 'MetaLeft'],
  ['OSRight', 'MetaRight'],
]);

// The code to send for a KeyboardEvent.code, or '' when the key is not sent.
export function wireCode(code) {
  const c = aliases.get(code) || code;
  return known.has(c) ? c : '';
}
