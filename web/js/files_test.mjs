import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  ListingAssembler,
  MAX_LISTING_ENTRIES,
  compareRel,
  decodeChunk,
  decodeFileMsg,
  encodeChunk,
  encodeFileMsg,
  formatModTime,
  humanBytes,
  joinRemote,
  lastElement,
  listingRows,
  parentPath,
  planFolder,
} from './files.js';

test('encodeFileMsg writes keys in order and leaves out zero and empty ones', () => {
  const cases = [
    [{ op: 'list' }, '{"op":"list"}'],
    [{ op: 'list', path: '' }, '{"op":"list"}'],
    [{ op: 'get', path: 'C:\\a.txt' }, '{"op":"get","path":"C:\\\\a.txt"}'],
    [
      { size: 10, name: 'b.txt', rel: 'Photos/sub/b.txt', id: 7, op: 'put-start' },
      '{"op":"put-start","id":7,"rel":"Photos/sub/b.txt","name":"b.txt","size":10}',
    ],
    [{ op: 'end', id: 4294967295 }, '{"op":"end","id":4294967295}'],
    [{ op: 'cancel', id: 0, size: 0, msg: '' }, '{"op":"cancel"}'],
    [
      { op: 'list-result', path: '/', entries: [{ name: 'a', size: 0, dir: true, mod: 0 }], drives: ['/'] },
      '{"op":"list-result","path":"/","entries":[{"name":"a","size":0,"dir":true,"mod":0}],"drives":["/"]}',
    ],
  ];
  for (const [msg, want] of cases) assert.equal(encodeFileMsg(msg), want);
});

test('encodeFileMsg refuses records no message could carry', () => {
  const cases = [{}, { op: '' }, { op: 'end', id: -1 }, { op: 'end', id: 2 ** 32 }, { op: 'end', id: 1.5 }, { op: 'get', path: 3 }, { op: 'put-start', size: 2 ** 53 }];
  for (const msg of cases) assert.throws(() => encodeFileMsg(msg), TypeError, JSON.stringify(msg));
});

test('decodeFileMsg reads every key and defaults the missing ones', () => {
  const d = decodeFileMsg(
    '{"op":"list-result","id":3,"path":"C:\\\\","rel":"r","name":"n","size":-2,"msg":"m",' +
      '"entries":[{"name":"x","size":5,"dir":false,"mod":1700000000},null,{}],"drives":["C:\\\\","D:\\\\"]}',
  );
  assert.ok(d.ok, d.error);
  assert.deepEqual(d.msg, {
    op: 'list-result',
    id: 3,
    path: 'C:\\',
    rel: 'r',
    name: 'n',
    size: -2,
    msg: 'm',
    entries: [
      { name: 'x', size: 5, dir: false, mod: 1700000000 },
      { name: '', size: 0, dir: false, mod: 0 },
      { name: '', size: 0, dir: false, mod: 0 },
    ],
    drives: ['C:\\', 'D:\\'],
  });
  const empty = decodeFileMsg('{"id":null,"path":null}');
  assert.ok(empty.ok);
  assert.deepEqual(empty.msg, { op: '', id: 0, path: '', rel: '', name: '', size: 0, msg: '', entries: [], drives: [] });
});

test('decodeFileMsg reports bad input instead of guessing', () => {
  const cases = [
    ['', /not JSON/],
    ['{"op":"end"', /not JSON/],
    ['[1,2]', /JSON array, not an object/],
    ['"end"', /JSON string, not an object/],
    ['null', /JSON null, not an object/],
    ['{"op":5}', /field op: want string, got number/],
    ['{"op":"end","id":-1}', /field id: number -1 out of range/],
    ['{"op":"end","id":4294967296}', /field id: number 4294967296 out of range/],
    ['{"op":"end","id":1.5}', /field id: want integer, got 1.5/],
    ['{"op":"end","id":"1"}', /field id: want integer, got string/],
    // Beyond what a JavaScript number holds exactly: refused, never rounded.
    ['{"op":"get-start","id":1,"size":9007199254740993}', /field size: number .* out of range/],
    ['{"op":"list-result","entries":{}}', /field entries: want list/],
    ['{"op":"list-result","entries":[1]}', /field entries: want list of objects/],
    ['{"op":"list-result","entries":[{"dir":"yes"}]}', /field entries: field dir: want boolean/],
    ['{"op":"list-result","entries":[{"size":1e400}]}', /field entries: field size/],
    ['{"op":"list-result","drives":["C:\\\\",1]}', /field drives: want list of strings/],
  ];
  for (const [text, want] of cases) {
    const d = decodeFileMsg(text);
    assert.equal(d.ok, false, text);
    assert.match(d.error, want, text);
  }
});

test('chunks carry the id big-endian before the data', () => {
  const c = encodeChunk(258, new Uint8Array([9, 8]));
  assert.deepEqual([...c], [0, 0, 1, 2, 9, 8]);
  const d = decodeChunk(c.buffer);
  assert.ok(d.ok);
  assert.equal(d.id, 258);
  assert.deepEqual([...d.data], [9, 8]);
  assert.equal(encodeChunk(1, new Uint8Array(16384)).length, 16388);
  assert.equal(decodeChunk(new Uint8Array([0xff, 0xff, 0xff, 0xff])).id, 4294967295);
});

test('decodeChunk refuses messages too short or too long', () => {
  const cases = [
    [new Uint8Array(0), /0 bytes, need at least 4/],
    [new Uint8Array(3), /3 bytes, need at least 4/],
    [new Uint8Array(16389), /16385 data bytes, limit 16384/],
  ];
  for (const [msg, want] of cases) {
    const d = decodeChunk(msg);
    assert.equal(d.ok, false);
    assert.match(d.error, want);
  }
  assert.throws(() => encodeChunk(1, new Uint8Array(16385)), TypeError);
});

test('joinRemote uses the path\'s own separator', () => {
  const cases = [
    ['/', 'etc', '/etc'],
    ['/home/bob', 'x.txt', '/home/bob/x.txt'],
    ['/home/bob/', 'x.txt', '/home/bob/x.txt'],
    ['/media/usb\\stick', 'a', '/media/usb\\stick/a'],
    ['C:\\', 'Users', 'C:\\Users'],
    ['C:\\Users', 'Bob', 'C:\\Users\\Bob'],
    ['C:\\Users\\\\', 'Bob', 'C:\\Users\\Bob'],
    ['C:/Users/', 'Bob', 'C:/Users\\Bob'],
    ['D:', 'x', 'D:\\x'],
  ];
  for (const [dir, name, want] of cases) assert.equal(joinRemote(dir, name), want, `${dir} + ${name}`);
});

test('parentPath steps up one folder, to the roots at the top', () => {
  const cases = [
    ['', ''],
    ['   ', ''],
    ['/', ''],
    ['//', ''],
    ['/home', '/'],
    ['/home/bob/', '/home'],
    ['/home/bob', '/home'],
    ['/home/./bob/../ann/x', '/home/ann'],
    ['/..', ''],
    ['C:\\Users\\Bob\\', 'C:\\Users'],
    ['C:\\Users', 'C:\\'],
    ['C:\\', ''],
    ['C:/Users/Bob', 'C:\\Users'],
    ['C:\\a\\..\\b', 'C:\\'],
    ['D:\\x\\.\\y\\', 'D:\\x'],
    ['\\Users\\Bob', '\\Users'],
    ['C:', ''],
    ['name', ''],
  ];
  for (const [path, want] of cases) assert.equal(parentPath(path), want, JSON.stringify(path));
});

test('lastElement takes what follows the last slash or backslash', () => {
  const cases = [
    ['a.txt', 'a.txt'],
    ['C:\\x\\a.txt', 'a.txt'],
    ['/x/a.txt', 'a.txt'],
    ['Photos/sub/b.txt', 'b.txt'],
    ['x/', ''],
  ];
  for (const [path, want] of cases) assert.equal(lastElement(path), want);
});

test('humanBytes prints as the C++ viewer does, ties to even', () => {
  const cases = [
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1280, '1.2 KB'], // 1.25 exactly: printf rounds to even
    [1331, '1.3 KB'],
    [10239, '10.0 KB'],
    [10240, '10 KB'],
    [10752, '10 KB'], // 10.5 exactly
    [11776, '12 KB'], // 11.5 exactly
    [1048575, '1024 KB'],
    [1048576, '1.0 MB'],
    [5 * 1024 ** 3, '5.0 GB'],
    [1024 ** 4, '1.0 TB'],
    [2000 * 1024 ** 4, '2000 TB'],
    [-5, '-5 B'],
  ];
  for (const [n, want] of cases) assert.equal(humanBytes(n), want, String(n));
});

test('formatModTime gives a local date and time, or nothing', () => {
  const when = new Date(2024, 2, 1, 13, 5, 59);
  assert.equal(formatModTime(Math.floor(when.getTime() / 1000)), '2024-03-01 13:05');
  for (const bad of [0, -1, 1e300, 1.5, 9e15]) assert.equal(formatModTime(bad), '', String(bad));
});

test('listingRows puts drives, then folders, then files, keeping the sent order', () => {
  const rows = listingRows({
    path: 'C:\\Users\\',
    drives: [],
    entries: [
      { name: 'b.txt', size: 3, dir: false, mod: 1 },
      { name: 'Docs', size: 0, dir: true, mod: 2 },
      { name: 'a.txt', size: 4, dir: false, mod: 3 },
      { name: 'Apps', size: 9, dir: true, mod: 4 },
    ],
  });
  assert.deepEqual(
    rows.map((r) => [r.name, r.path, r.dir, r.size]),
    [
      ['Docs', 'C:\\Users\\Docs', true, 0],
      ['Apps', 'C:\\Users\\Apps', true, 0],
      ['b.txt', 'C:\\Users\\b.txt', false, 3],
      ['a.txt', 'C:\\Users\\a.txt', false, 4],
    ],
  );
  const roots = listingRows({ path: '', drives: ['C:\\', 'D:\\'], entries: [] });
  assert.deepEqual(roots.map((r) => [r.name, r.path, r.dir]), [['C:\\', 'C:\\', true], ['D:\\', 'D:\\', true]]);
});

const entry = (name) => ({ name, size: 1, dir: false, mod: 0 });
const piece = (path, size, names) => ({ op: 'list-result', path, size, entries: names.map(entry), drives: [] });

test('ListingAssembler joins the parts of one folder and drops what does not fit', () => {
  const cases = [
    { name: 'one record', steps: [[piece('/a', 0, ['x']), ['x']]] },
    { name: 'empty folder', steps: [[piece('/a', 0, []), []]] },
    {
      name: 'three parts',
      steps: [
        [piece('/a', 5, ['1', '2']), null],
        [piece('/a', 5, ['3', '4']), null],
        [piece('/a', 5, ['5']), ['1', '2', '3', '4', '5']],
      ],
    },
    {
      name: 'more entries than announced',
      steps: [
        [piece('/a', 2, ['1']), null],
        [piece('/a', 2, ['2', '3']), null],
        [piece('/b', 0, ['y']), ['y']],
      ],
    },
    {
      name: 'another folder\'s parts start afresh',
      steps: [
        [piece('/a', 2, ['1']), null],
        [piece('/b', 2, ['p']), null],
        [piece('/b', 2, ['q']), ['p', 'q']],
      ],
    },
    { name: 'a negative count', steps: [[piece('/a', -1, ['1']), null]] },
    { name: 'an absurd count', steps: [[piece('/a', MAX_LISTING_ENTRIES + 1, ['1']), null]] },
  ];
  for (const c of cases) {
    const a = new ListingAssembler();
    for (const [m, want] of c.steps) {
      const got = a.take(m);
      assert.deepEqual(got && got.entries.map((e) => e.name), want, c.name);
    }
  }
});

test('ListingAssembler skips the rest of a listing asked over', () => {
  const a = new ListingAssembler();
  assert.equal(a.take(piece('/big', 4, ['1', '2'])), null);
  a.requested();
  // The rest of /big is still on its way and must not start a new /big.
  assert.equal(a.take(piece('/big', 4, ['3', '4'])), null);
  assert.deepEqual(a.take(piece('/big', 0, ['z'])).entries.map((e) => e.name), ['z']);
});

test('planFolder keeps the relative paths and walks depth-first in name order', () => {
  const f = (rel, size = 1) => ({ name: lastElement(rel), size, webkitRelativePath: rel });
  const plan = planFolder([f('Photos/z.txt'), f('Photos/sub/b.txt'), f('Photos/a.txt'), f('Photos/sub/a/c.txt')]);
  assert.equal(plan.base, 'Photos');
  assert.deepEqual(plan.items.map((i) => i.rel), ['Photos/a.txt', 'Photos/sub/a/c.txt', 'Photos/sub/b.txt', 'Photos/z.txt']);
  assert.equal(planFolder([]), null);
  const many = Array.from({ length: 2001 }, (_, i) => f(`Big/${i}.txt`));
  assert.deepEqual(planFolder(many), { base: 'Big', error: 'Big holds more than 2000 files; send it as a zip instead' });
  assert.equal(planFolder(many.slice(0, 2000)).items.length, 2000);
  assert.ok(compareRel('A/b', 'A/b/c') < 0);
});
