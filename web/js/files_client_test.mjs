// The file client against a stand-in for the "files" RTCDataChannel (node has
// none): it records what is sent and lets a test set the buffered amount.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { ERR_NO_FILES, FileClient, UPLOAD_HIGH_WATER, decodeChunk, encodeChunk, memorySink, writableSink } from './files.js';

class FakeChannel extends EventTarget {
  constructor() {
    super();
    this.sent = [];
    this.bufferedAmount = 0;
    this.failWith = null;
  }
  send(data) {
    if (this.failWith) throw new Error(this.failWith);
    this.sent.push(typeof data === 'string' ? JSON.parse(data) : decodeChunk(data));
  }
  texts() {
    return this.sent.filter((m) => !('data' in m));
  }
  chunks() {
    return this.sent.filter((m) => 'data' in m);
  }
  deliver(data) {
    const ev = new Event('message');
    ev.data = typeof data === 'string' || data instanceof Uint8Array ? data : JSON.stringify(data);
    if (ev.data instanceof Uint8Array) ev.data = ev.data.slice().buffer;
    this.dispatchEvent(ev);
  }
  drain(to) {
    this.bufferedAmount = to;
    this.dispatchEvent(new Event('bufferedamountlow'));
  }
}

// Resolves once cond() holds, re-checking after each turn of the event loop.
async function until(cond, what = 'condition') {
  for (let i = 0; i < 10000; i++) {
    if (cond()) return;
    await new Promise((r) => setImmediate(r));
  }
  assert.fail(`never reached: ${what}`);
}

function setup({ live = true } = {}) {
  const saved = [];
  const finished = [];
  const listings = [];
  const client = new FileClient({
    createDownload: (name) => memorySink(name, (n, parts) => saved.push({ name: n, bytes: Buffer.concat(parts) })),
    onListing: (l) => listings.push(l),
    onFinished: (t) => finished.push(`${t.name}: ${t.state}: ${t.detail}`),
  });
  const ch = new FakeChannel();
  client.setLive(live);
  client.attach(ch);
  return { client, ch, saved, finished, listings };
}

const lines = (client) => client.transfers().map((t) => [t.dir, t.name, t.state, t.detail]);

test('the start folder is listed once the channel is there and the session live', () => {
  const live = setup();
  assert.deepEqual(live.ch.texts(), [{ op: 'list' }]);
  const later = setup({ live: false });
  assert.deepEqual(later.ch.sent, []);
  later.client.setLive(true);
  assert.deepEqual(later.ch.texts(), [{ op: 'list' }]);
  later.client.setLive(true);
  assert.equal(later.ch.sent.length, 1);
});

test('nothing is sent when not live', () => {
  const { client, ch } = setup({ live: false });
  assert.deepEqual(client.list('C:\\'), { ok: false, error: ERR_NO_FILES });
  assert.deepEqual(client.get('C:\\a'), { ok: false, error: ERR_NO_FILES });
  assert.deepEqual(client.put([new File(['x'], 'x.txt')]), { ok: false, error: ERR_NO_FILES });
  assert.equal(client.path(), 'C:\\');
  assert.deepEqual(ch.sent, []);
});

test('listings reach the panel whole; Up lists the parent', () => {
  const { client, ch, listings } = setup();
  client.list('C:\\Users\\Bob');
  ch.deliver({ op: 'list-result', path: 'C:\\Users\\Bob', size: 2, entries: [{ name: 'a', size: 1, dir: false, mod: 5 }] });
  assert.equal(listings.length, 0);
  ch.deliver({ op: 'list-result', path: 'C:\\Users\\Bob', size: 2, entries: [{ name: 'b', size: 2, dir: false, mod: 6 }] });
  assert.deepEqual(listings[0].entries.map((e) => e.name), ['a', 'b']);
  client.up();
  assert.deepEqual(ch.texts().at(-1), { op: 'list', path: 'C:\\Users' });
  assert.equal(client.path(), 'C:\\Users');
});

test('a download is put together in order and saved when its size checks out', async () => {
  const { client, ch, saved, finished } = setup();
  client.get('C:\\big.bin');
  assert.deepEqual(ch.texts().at(-1), { op: 'get', path: 'C:\\big.bin' });
  const data = Buffer.alloc(16385, 0).map((_, i) => i % 251);
  ch.deliver({ op: 'get-start', id: 1, path: 'C:\\big.bin', name: 'big.bin', size: data.length });
  ch.deliver(encodeChunk(1, data.subarray(0, 16384)));
  assert.equal(client.transfers()[0].moved, 16384);
  ch.deliver(encodeChunk(1, data.subarray(16384)));
  ch.deliver({ op: 'end', id: 1, name: 'big.bin', size: data.length });
  await until(() => finished.length === 1, 'finished');
  assert.deepEqual(lines(client), [['get', 'big.bin', 'done', 'saved to Downloads']]);
  assert.equal(saved.length, 1);
  assert.ok(saved[0].bytes.equals(data));
});

test('downloads that go wrong fail their line and are never saved', async () => {
  const start = { op: 'get-start', id: 1, path: 'C:\\a', name: 'a', size: 10 };
  const cases = [
    {
      name: 'fewer bytes than announced',
      steps: [start, encodeChunk(1, new Uint8Array(4)), { op: 'end', id: 1, name: 'a', size: 10 }],
      want: [['get', 'a', 'failed', 'incomplete: 4 B of 10 B']],
    },
    {
      name: 'more bytes than announced',
      steps: [start, encodeChunk(1, new Uint8Array(8)), encodeChunk(1, new Uint8Array(3)), { op: 'end', id: 1 }],
      want: [['get', 'a', 'failed', 'more data than the 10 B announced']],
      cancel: 1,
    },
    {
      name: 'the other side fails it',
      steps: [start, { op: 'error', id: 1, msg: 'read C:\\a: I/O error' }],
      want: [['get', 'a', 'failed', 'read C:\\a: I/O error']],
    },
    {
      name: 'a file that cannot be opened there',
      steps: [{ op: 'error', msg: 'open C:\\a: Access is denied.' }],
      want: [['get', 'Could not open that file', 'failed', 'open C:\\a: Access is denied.']],
    },
    {
      name: 'a negative size',
      steps: [{ ...start, size: -3 }],
      want: [['get', 'a', 'failed', 'the remote machine announced -3 bytes']],
      cancel: 1,
    },
    {
      name: 'a start nobody asked for',
      steps: [{ ...start, path: 'C:\\other' }, encodeChunk(1, new Uint8Array(10)), { op: 'end', id: 1 }],
      want: [],
    },
    {
      name: 'noise: short binary, unknown ids and ops, broken JSON',
      steps: [new Uint8Array(3), encodeChunk(9, new Uint8Array(2)), '{"op":"list-result"', { op: 'what' }, { op: 'end', id: 5 }, '[]'],
      want: [],
    },
  ];
  for (const c of cases) {
    const { client, ch, saved } = setup();
    client.get('C:\\a');
    for (const s of c.steps) ch.deliver(s);
    await until(() => true);
    assert.deepEqual(lines(client), c.want, c.name);
    assert.equal(saved.length, 0, c.name);
    assert.deepEqual(ch.texts().filter((m) => m.op === 'cancel').map((m) => m.id), c.cancel ? [c.cancel] : [], c.name);
  }
});

test('an empty file downloads as complete without any chunk', async () => {
  const { client, ch, saved } = setup();
  client.get('/e');
  ch.deliver({ op: 'get-start', id: 1, path: '/e', name: 'e' });
  ch.deliver({ op: 'end', id: 1, name: 'e' });
  await until(() => saved.length === 1);
  assert.deepEqual(lines(client), [['get', 'e', 'done', 'saved to Downloads']]);
  assert.equal(saved[0].bytes.length, 0);
});

test('an upload sends its start, 16384-byte chunks and its end, and completes on the acknowledgement', async () => {
  const { client, ch, finished } = setup();
  const body = Buffer.alloc(40000).map((_, i) => i % 13);
  client.put([new File([body], 'b.txt')]);
  await until(() => ch.texts().some((m) => m.op === 'end'), 'end sent');
  const up = ch.sent.slice(1);
  assert.deepEqual(up[0], { op: 'put-start', id: 1, name: 'b.txt', size: 40000 });
  assert.deepEqual(up.slice(1, -1).map((c) => [c.id, c.data.length]), [[1, 16384], [1, 16384], [1, 7232]]);
  assert.ok(Buffer.concat(up.slice(1, -1).map((c) => c.data)).equals(body));
  assert.deepEqual(up.at(-1), { op: 'end', id: 1 });
  assert.deepEqual(lines(client), [['put', 'b.txt', 'active', '']]);
  assert.equal(client.transfers()[0].moved, 40000);
  ch.deliver({ op: 'end', id: 1, path: 'C:\\Users\\Bob\\Downloads\\BrenvoConnect\\b (1).txt', size: 40000 });
  assert.deepEqual(lines(client), [['put', 'b.txt', 'done', 'sent to b (1).txt']]);
  assert.deepEqual(finished, ['b.txt: done: sent to b (1).txt']);
});

test('uploads wait while the channel holds more than the high-water mark', async () => {
  const { client, ch } = setup();
  ch.bufferedAmount = UPLOAD_HIGH_WATER + 1;
  client.put([new File([new Uint8Array(20000)], 'w.bin')]);
  await until(() => true);
  await until(() => true);
  assert.equal(ch.sent.length, 1, 'only the listing went');
  // Exactly at the mark sends.
  ch.drain(UPLOAD_HIGH_WATER);
  await until(() => ch.texts().some((m) => m.op === 'end'), 'end sent');
  assert.deepEqual(ch.chunks().map((c) => c.data.length), [16384, 3616]);
});

test('a folder goes file by file with its relative paths', async () => {
  const { client, ch } = setup();
  const f = (rel, text) => Object.assign(new File([text], rel.split('/').pop()), { webkitRelativePath: rel });
  client.putFolder([f('Photos/sub/b.txt', 'bb'), f('Photos/a.txt', 'a')]);
  await until(() => ch.texts().filter((m) => m.op === 'end').length === 2, 'both sent');
  assert.deepEqual(
    ch.sent.slice(1).map((m) => ('data' in m ? `chunk ${m.id} ${m.data.length}` : `${m.op} ${m.id} ${m.rel ?? ''} ${m.name ?? ''}`)),
    ['put-start 1 Photos/a.txt a.txt', 'chunk 1 1', 'end 1  ', 'put-start 2 Photos/sub/b.txt b.txt', 'chunk 2 2', 'end 2  '],
  );
  assert.deepEqual(client.transfers().map((t) => t.name), ['Photos/sub/b.txt', 'Photos/a.txt']);
});

test('an error from the other side stops the upload and keeps its words', async () => {
  const { client, ch } = setup();
  ch.bufferedAmount = UPLOAD_HIGH_WATER + 1;
  client.put([new File([new Uint8Array(50000)], 'full.bin')]);
  await until(() => client.transfers().length === 1);
  ch.deliver({ op: 'error', id: 1, msg: 'write: No space left on device' });
  ch.drain(0);
  await until(() => true);
  await until(() => true);
  assert.deepEqual(ch.chunks(), []);
  assert.deepEqual(ch.texts().filter((m) => m.op === 'cancel' || m.op === 'end'), []);
  assert.deepEqual(lines(client), [['put', 'full.bin', 'failed', 'write: No space left on device']]);
});

test('a send that fails abandons the upload with the channel\'s words', async () => {
  const { client, ch } = setup();
  ch.failWith = 'RTCDataChannel.readyState is not \'open\'';
  client.put([new File(['abc'], 'x.txt')]);
  await until(() => client.transfers()[0]?.state === 'failed');
  assert.deepEqual(lines(client), [['put', 'x.txt', 'failed', 'RTCDataChannel.readyState is not \'open\'']]);
});

test('the end of the session fails what is under way and starts nothing new', async () => {
  const { client, ch, finished } = setup();
  client.get('/d');
  ch.deliver({ op: 'get-start', id: 1, path: '/d', name: 'd', size: 100 });
  ch.deliver(encodeChunk(1, new Uint8Array(10)));
  client.put([new File(['1'], 'sent.txt')]);
  await until(() => ch.texts().some((m) => m.op === 'end'), 'first upload sent');
  ch.bufferedAmount = UPLOAD_HIGH_WATER + 1;
  client.put([new File([new Uint8Array(10)], 'waiting.txt'), new File(['q'], 'queued.txt')]);
  await until(() => client.transfers().length === 3);
  client.detach();
  await until(() => true);
  assert.deepEqual(lines(client), [
    ['put', 'waiting.txt', 'failed', 'session ended'],
    ['put', 'sent.txt', 'failed', 'session ended'],
    ['get', 'd', 'failed', 'the session ended before this finished'],
  ]);
  assert.equal(finished.length, 3);
  assert.equal(ch.chunks().length, 1);
  assert.equal(client.files(), false);
  assert.deepEqual(client.list(''), { ok: false, error: ERR_NO_FILES });
});

test('the transfer list keeps the newest twelve lines', () => {
  const { client } = setup();
  for (let i = 1; i <= 14; i++) client.note(`n${i}`, 'x');
  const names = client.transfers().map((t) => t.name);
  assert.equal(names.length, 12);
  assert.equal(names[0], 'n14');
  assert.equal(names[11], 'n3');
});

test('an upload waiting for room fails when the channel closes under it', async () => {
  const { client, ch } = setup();
  ch.bufferedAmount = UPLOAD_HIGH_WATER + 1;
  client.put([new File(['abc'], 'late.txt')]);
  await until(() => client.transfers().length === 1);
  ch.readyState = 'closed';
  ch.failWith = "Failed to execute 'send' on 'RTCDataChannel': RTCDataChannel.readyState is not 'open'";
  ch.dispatchEvent(new Event('close'));
  await until(() => client.transfers()[0].state === 'failed', 'failed');
  assert.deepEqual(lines(client), [['put', 'late.txt', 'failed', ch.failWith]]);
});

test('a download the browser cannot hold is refused and cancelled', () => {
  const ch = new FakeChannel();
  const client = new FileClient({
    createDownload: (name, size) => {
      throw new Error(`${size} bytes is too much for ${name}`);
    },
  });
  client.setLive(true);
  client.attach(ch);
  client.get('/huge');
  ch.deliver({ op: 'get-start', id: 4, path: '/huge', name: 'huge', size: 5e9 });
  assert.deepEqual(lines(client), [['get', 'huge', 'failed', '5000000000 bytes is too much for huge']]);
  assert.deepEqual(ch.texts().at(-1), { op: 'cancel', id: 4 });
});

test('a download into a chosen file writes in order and closes only when whole', async () => {
  const log = [];
  const fakeWritable = (failAt = -1) => ({
    async write(b) {
      if (log.length === failAt) throw new Error('disk full');
      log.push(`write ${b.length}`);
    },
    async close() {
      log.push('close');
    },
    async abort() {
      log.push('abort');
    },
  });
  const ok = writableSink('a.bin', fakeWritable());
  ok.write(new Uint8Array(3));
  ok.write(new Uint8Array(2));
  await ok.commit();
  assert.deepEqual(log, ['write 3', 'write 2', 'close']);

  log.length = 0;
  const bad = writableSink('b.bin', fakeWritable(1));
  bad.write(new Uint8Array(1));
  bad.write(new Uint8Array(1));
  await assert.rejects(bad.commit(), /disk full/);
  assert.throws(() => bad.write(new Uint8Array(1)), /disk full/);
  assert.deepEqual(log, ['write 1']);
});

test('a get with its own destination saves there and names it', async () => {
  const { client, ch, saved } = setup();
  const parts = [];
  const sink = { name: 'chosen.bin', label: 'chosen.bin', write: (b) => parts.push(b.length), commit: async () => parts.push('commit'), abort: () => parts.push('abort') };
  client.get('/x.bin', sink);
  ch.deliver({ op: 'get-start', id: 2, path: '/x.bin', name: 'x.bin', size: 3 });
  ch.deliver(encodeChunk(2, new Uint8Array(3)));
  ch.deliver({ op: 'end', id: 2, name: 'x.bin', size: 3 });
  await until(() => client.transfers()[0].state === 'done');
  assert.deepEqual(lines(client), [['get', 'chosen.bin', 'done', 'saved to chosen.bin']]);
  assert.deepEqual(parts, [3, 'commit']);
  assert.equal(saved.length, 0);
});
