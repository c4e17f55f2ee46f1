// The technician's end of the "files" data channel: folder listings,
// downloads saved through the page, uploads of files and folders, and the
// short transfer list the panel shows. No DOM here: the panel hands in how a
// download is saved, so the protocol runs (and is tested) under node as well.

export const FILE_CHUNK_SIZE = 16384;
export const CHUNK_HEADER_LEN = 4;
// Uploads send while the channel's buffered amount is at most this; the
// channel's low threshold is set to the same mark, so its 'bufferedamountlow'
// event says exactly when sending may resume. Small, so listings and input on
// the same connection do not queue behind bulk data.
export const UPLOAD_HIGH_WATER = 65536;
// The transfer list keeps the newest lines.
export const MAX_TRANSFERS = 12;
// The most files one folder upload takes.
export const FOLDER_FILE_LIMIT = 2000;
// A listing sent in parts announces its entry count; more is no real folder.
export const MAX_LISTING_ENTRIES = 1000000;
// Files asked for and not yet started by the other side; the oldest is
// forgotten beyond this.
export const MAX_WAITING_GETS = 256;

export const ERR_NO_FILES = 'viewer: the file channel is not open';
export const ROOTS_NAME = 'This PC';
// The line of an error that names no transfer (a listing or a get that failed there).
export const ORPHAN_ERROR_NAME = 'Could not open that file';

export const Op = Object.freeze({
  List: 'list',
  ListResult: 'list-result',
  Get: 'get',
  GetStart: 'get-start',
  PutStart: 'put-start',
  End: 'end',
  Cancel: 'cancel',
  Error: 'error',
});

// Values double as the transfer rows' data-dir and data-state attributes.
export const Dir = Object.freeze({ Incoming: 'get', Outgoing: 'put' });
export const State = Object.freeze({ Running: 'active', Complete: 'done', Failed: 'failed' });

const UINT32_MAX = 0xffffffff;

// ---- records

const isInt64 = (v) => Number.isSafeInteger(v);

// One control record as JSON text: keys in the fixed order, every key but op
// left out when zero or empty. Throws TypeError on a record no valid message
// could carry (a bug of the caller, not of the other side).
export function encodeFileMsg(m) {
  if (typeof m.op !== 'string' || m.op === '') throw new TypeError('file message: op missing');
  const out = { op: m.op };
  const id = m.id ?? 0;
  if (!Number.isInteger(id) || id < 0 || id > UINT32_MAX) throw new TypeError(`file message: id ${id} out of range`);
  if (id !== 0) out.id = id;
  for (const key of ['path', 'rel', 'name']) {
    const v = m[key] ?? '';
    if (typeof v !== 'string') throw new TypeError(`file message: ${key} is not a string`);
    if (v !== '') out[key] = v;
  }
  const size = m.size ?? 0;
  if (!isInt64(size)) throw new TypeError(`file message: size ${size} out of range`);
  if (size !== 0) out.size = size;
  const msg = m.msg ?? '';
  if (msg !== '') out.msg = String(msg);
  if (m.entries?.length) {
    out.entries = m.entries.map((e) => ({ name: e.name, size: e.size, dir: !!e.dir, mod: e.mod }));
  }
  if (m.drives?.length) out.drives = [...m.drives];
  return JSON.stringify(out);
}

function typeName(v) {
  if (v === null) return 'null';
  if (Array.isArray(v)) return 'array';
  return typeof v;
}

function readString(obj, key, where) {
  const v = obj[key];
  if (v === undefined || v === null) return '';
  if (typeof v !== 'string') throw new Error(`${where}field ${key}: want string, got ${typeName(v)}`);
  return v;
}

function readBool(obj, key, where) {
  const v = obj[key];
  if (v === undefined || v === null) return false;
  if (typeof v !== 'boolean') throw new Error(`${where}field ${key}: want boolean, got ${typeName(v)}`);
  return v;
}

// Numbers must be whole and exact: a value JavaScript cannot hold exactly is
// refused rather than rounded into another size.
function readInt(obj, key, where, min, max) {
  const v = obj[key];
  if (v === undefined || v === null) return 0;
  if (typeof v !== 'number') throw new Error(`${where}field ${key}: want integer, got ${typeName(v)}`);
  if (!Number.isInteger(v)) throw new Error(`${where}field ${key}: want integer, got ${v}`);
  if (v < min || v > max) throw new Error(`${where}field ${key}: number ${v} out of range`);
  return v;
}

// Parses one control record. Returns {ok: true, msg} or {ok: false, error}
// with the reason; keys that are missing or null read as zero or empty.
export function decodeFileMsg(text) {
  let obj;
  try {
    obj = JSON.parse(text);
  } catch (e) {
    return { ok: false, error: `not JSON: ${e.message}` };
  }
  if (typeName(obj) !== 'object') return { ok: false, error: `file message is a JSON ${typeName(obj)}, not an object` };
  try {
    const m = {
      op: readString(obj, 'op', ''),
      id: readInt(obj, 'id', '', 0, UINT32_MAX),
      path: readString(obj, 'path', ''),
      rel: readString(obj, 'rel', ''),
      name: readString(obj, 'name', ''),
      size: readInt(obj, 'size', '', Number.MIN_SAFE_INTEGER, Number.MAX_SAFE_INTEGER),
      msg: readString(obj, 'msg', ''),
      entries: [],
      drives: [],
    };
    const entries = obj.entries;
    if (entries !== undefined && entries !== null) {
      if (!Array.isArray(entries)) throw new Error('field entries: want list');
      for (const item of entries) {
        if (item === null) {
          m.entries.push({ name: '', size: 0, dir: false, mod: 0 });
          continue;
        }
        if (typeName(item) !== 'object') throw new Error('field entries: want list of objects');
        const w = 'field entries: ';
        m.entries.push({
          name: readString(item, 'name', w),
          size: readInt(item, 'size', w, Number.MIN_SAFE_INTEGER, Number.MAX_SAFE_INTEGER),
          dir: readBool(item, 'dir', w),
          mod: readInt(item, 'mod', w, Number.MIN_SAFE_INTEGER, Number.MAX_SAFE_INTEGER),
        });
      }
    }
    const drives = obj.drives;
    if (drives !== undefined && drives !== null) {
      if (!Array.isArray(drives) || drives.some((d) => typeof d !== 'string')) {
        throw new Error('field drives: want list of strings');
      }
      m.drives = [...drives];
    }
    return { ok: true, msg: m };
  } catch (e) {
    return { ok: false, error: e.message };
  }
}

function bytesOf(data) {
  if (data instanceof Uint8Array) return data;
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  throw new TypeError('chunk: want bytes');
}

// A chunk message: the transfer id big-endian, then the data.
export function encodeChunk(id, data) {
  const bytes = bytesOf(data);
  if (!Number.isInteger(id) || id < 0 || id > UINT32_MAX) throw new TypeError(`chunk: id ${id} out of range`);
  if (bytes.length > FILE_CHUNK_SIZE) throw new TypeError(`chunk: ${bytes.length} data bytes, limit ${FILE_CHUNK_SIZE}`);
  const out = new Uint8Array(CHUNK_HEADER_LEN + bytes.length);
  new DataView(out.buffer).setUint32(0, id, false);
  out.set(bytes, CHUNK_HEADER_LEN);
  return out;
}

// Returns {ok: true, id, data} (data a view into the message) or {ok: false, error}.
export function decodeChunk(message) {
  const bytes = bytesOf(message);
  if (bytes.length < CHUNK_HEADER_LEN) return { ok: false, error: `chunk: ${bytes.length} bytes, need at least 4` };
  if (bytes.length - CHUNK_HEADER_LEN > FILE_CHUNK_SIZE) {
    return { ok: false, error: `chunk: ${bytes.length - CHUNK_HEADER_LEN} data bytes, limit ${FILE_CHUNK_SIZE}` };
  }
  const id = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength).getUint32(0, false);
  return { ok: true, id, data: bytes.subarray(CHUNK_HEADER_LEN) };
}

// ---- paths

// What follows the last slash or backslash of a path.
export function lastElement(path) {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return cut < 0 ? path : path.slice(cut + 1);
}

// The remote path of an entry of the remote folder dir, joined with that
// path's own separator: "/" when dir begins with "/", otherwise a backslash.
// Trailing separators of dir go first, so "/" gives "/name", "C:\" "C:\name".
export function joinRemote(dir, name) {
  const posix = dir.startsWith('/');
  const seps = posix ? '/' : '/\\';
  let end = dir.length;
  while (end > 0 && seps.includes(dir[end - 1])) end--;
  return dir.slice(0, end) + (posix ? '/' : '\\') + name;
}

const isBlank = (s) => !/[^ \t\n\v\f\r]/.test(s);

// Elements with "" and "." dropped and ".." resolved; ".." above the root is
// dropped when rooted and kept otherwise.
function cleanElements(rest, sep, rooted) {
  const out = [];
  for (const e of rest.split(sep)) {
    if (e === '' || e === '.') continue;
    if (e === '..') {
      if (out.length && out[out.length - 1] !== '..') out.pop();
      else if (!rooted) out.push(e);
      continue;
    }
    out.push(e);
  }
  return out;
}

// The folder above a remote path, or "" for the top (the list of roots). A
// path beginning with "/" is POSIX; any other is in Windows form, where "/"
// and "\" both separate and a drive root has the roots above it.
export function parentPath(path) {
  if (isBlank(path)) return '';
  if (path[0] === '/') {
    const elems = cleanElements(path, '/', true);
    if (!elems.length) return '';
    elems.pop();
    return '/' + elems.join('/');
  }
  let rest = path.replace(/\//g, '\\');
  let vol = '';
  if (/^[A-Za-z]:/.test(rest)) {
    vol = rest.slice(0, 2);
    rest = rest.slice(2);
  }
  const rooted = rest.startsWith('\\');
  const elems = cleanElements(rest, '\\', rooted);
  if (!elems.length || (!rooted && elems.length === 1)) return '';
  elems.pop();
  return vol + (rooted ? '\\' : '') + elems.join('\\');
}

// The rows of a listing: the drives, then the entries, folders first and
// otherwise in the order the other side sent (it sorts by name).
export function listingRows(listing) {
  const rows = listing.drives.map((d) => ({ name: d, path: d, dir: true, size: 0, mod: 0 }));
  const entries = listing.entries.map((e) => ({
    name: e.name,
    path: joinRemote(listing.path, e.name),
    dir: e.dir,
    size: e.dir ? 0 : e.size,
    mod: e.mod,
  }));
  return rows.concat(entries.filter((r) => r.dir), entries.filter((r) => !r.dir));
}

// ---- texts

// n / 2^shift printed with digits decimals, rounding half to even on exact
// ties as C's printf does (toFixed rounds them up).
function fixedPow2(n, shift, digits) {
  const den = 1n << BigInt(shift);
  const q = BigInt(n) * 10n ** BigInt(digits);
  let whole = q / den;
  const twice = 2n * (q % den);
  if (twice > den || (twice === den && whole % 2n === 1n)) whole += 1n;
  const s = whole.toString().padStart(digits + 1, '0');
  return digits ? `${s.slice(0, -digits)}.${s.slice(-digits)}` : s;
}

// A byte count for people: "%d B" below 1024, else KB, MB, GB or TB by powers
// of 1024 with one decimal below 10 and none from 10 up.
export function humanBytes(n) {
  if (!Number.isSafeInteger(n)) return '? B';
  if (n < 1024) return `${n} B`;
  const units = ['KB', 'MB', 'GB', 'TB'];
  let unit = 0;
  while (unit + 1 < units.length && n >= 1024 ** (unit + 2)) unit++;
  const shift = 10 * (unit + 1);
  const below10 = n < 10 * 1024 ** (unit + 1);
  return `${fixedPow2(n, shift, below10 ? 1 : 0)} ${units[unit]}`;
}

// An entry's modification time for the list: local "YYYY-MM-DD HH:MM", or ""
// when the other side gave none or one no calendar holds.
export function formatModTime(mod) {
  if (!Number.isSafeInteger(mod) || mod <= 0) return '';
  const d = new Date(mod * 1000);
  if (Number.isNaN(d.getTime())) return '';
  const p = (v) => String(v).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
}

// The same as an ISO date for <time datetime>, or "".
export function isoModTime(mod) {
  if (!Number.isSafeInteger(mod) || mod <= 0) return '';
  const d = new Date(mod * 1000);
  return Number.isNaN(d.getTime()) ? '' : d.toISOString();
}

// ---- listings sent in parts

// Gathers "list-result" records into whole listings. A large folder comes as
// several records of the same path, each announcing the total entry count in
// size; a small one as one record without size.
export class ListingAssembler {
  constructor(log = () => {}) {
    this.log = log;
    this.partial = null; // {size, listing}
    this.stale = { path: '', size: 0, left: 0 }; // the rest of a dropped listing
  }

  // A new listing was asked for: parts of an earlier one still on the way
  // must not pass for the start of the answer.
  requested() {
    if (this.partial) {
      this.stale = {
        path: this.partial.listing.path,
        size: this.partial.size,
        left: this.partial.size - this.partial.listing.entries.length,
      };
      this.partial = null;
    }
  }

  reset() {
    this.partial = null;
    this.stale = { path: '', size: 0, left: 0 };
  }

  // Takes one decoded record; returns a whole listing {path, entries, drives} or null.
  take(m) {
    const n = m.entries.length;
    if (this.stale.left > 0) {
      if (m.size > 0 && m.path === this.stale.path && m.size === this.stale.size && n <= this.stale.left) {
        this.stale.left -= n;
        return null;
      }
      this.stale = { path: '', size: 0, left: 0 };
    }
    if (m.size === 0) {
      this.partial = null;
      return { path: m.path, entries: m.entries, drives: m.drives };
    }
    if (m.size < 0 || m.size > MAX_LISTING_ENTRIES) {
      this.log(`viewer: dropping a listing of ${JSON.stringify(m.path)} that announces ${m.size} entries`);
      this.partial = null;
      return null;
    }
    if (!this.partial || this.partial.listing.path !== m.path || this.partial.size !== m.size) {
      this.partial = { size: m.size, listing: { path: m.path, entries: [], drives: [] } };
    }
    const l = this.partial.listing;
    if (l.entries.length + n > this.partial.size) {
      this.log(`viewer: dropping a listing of ${JSON.stringify(m.path)} with more entries than the ${this.partial.size} it announced`);
      this.partial = null;
      return null;
    }
    l.entries.push(...m.entries);
    l.drives.push(...m.drives);
    if (l.entries.length < this.partial.size) return null;
    this.partial = null;
    return l;
  }
}

// ---- folder uploads

// Depth-first, each folder's entries in name order: element by element.
export function compareRel(a, b) {
  const x = a.split('/');
  const y = b.split('/');
  for (let i = 0; i < Math.min(x.length, y.length); i++) {
    if (x[i] !== y[i]) {
      // A folder's own entries and its subfolders' mix by name, as in a walk.
      return x[i] < y[i] ? -1 : 1;
    }
  }
  return x.length - y.length;
}

// Plans the upload of a picked folder from its files' relative paths
// ("Photos/sub/b.txt", as a webkitdirectory input gives them). Returns
// {base, items: [{file, rel}]} in walk order, or {base, error} with the text
// the line shows, or null when nothing was picked.
export function planFolder(files) {
  const list = Array.from(files);
  if (!list.length) return null;
  const relOf = (f) => (f.webkitRelativePath || f.name).replace(/\\/g, '/');
  const first = relOf(list[0]);
  const base = first.includes('/') ? first.slice(0, first.indexOf('/')) : first;
  if (list.length > FOLDER_FILE_LIMIT) {
    return { base, error: `${base} holds more than ${FOLDER_FILE_LIMIT} files; send it as a zip instead` };
  }
  const items = list.map((file) => ({ file, rel: relOf(file) }));
  items.sort((a, b) => compareRel(a.rel, b.rel));
  return { base, items };
}

// ---- the client

// A download kept in memory and handed to save(name, parts) once complete.
export function memorySink(name, save) {
  const parts = [];
  return {
    name,
    write(bytes) {
      parts.push(bytes);
    },
    async commit() {
      await save(name, parts);
    },
    abort() {
      parts.length = 0;
    },
  };
}

// A download written straight into a file the technician chose with the
// save picker (a FileSystemWritableFileStream). Writes are queued in order; the first failure fails the line.
export function writableSink(name, writable) {
  let chain = Promise.resolve();
  let failed = null;
  return {
    name,
    label: name,
    write(bytes) {
      if (failed) throw failed;
      chain = chain.then(() => writable.write(bytes)).catch((e) => {
        failed ??= e;
      });
    },
    async commit() {
      await chain;
      if (failed) throw failed;
      await writable.close();
    },
    abort() {
      chain.then(() => writable.abort()).catch(() => {});
    },
  };
}

function errorText(e) {
  if (e && typeof e.message === 'string' && e.message) return e.message;
  return String(e);
}

// One session's hold on the channel: transfers started under it end with it.
class Attachment {
  constructor(ch) {
    this.ch = ch;
    this.closed = false;
    this.downloads = new Map(); // id -> line, with .sink
    this.uploads = new Map(); // id -> line, started and not yet acknowledged
    this.asked = []; // [{path, sink}] asked with get, not yet started
    this.queue = []; // uploads waiting their turn: {file, rel}
    this.pumping = false;
    this.wakers = [];
  }

  wake() {
    const w = this.wakers;
    this.wakers = [];
    for (const f of w) f();
  }
}

export class FileClient {
  // createDownload(name, size) returns a sink {write(bytes), commit() (may be async),
  // abort()} or throws; onListing(listing), onTransfers(), onFinished(line)
  // (a line became done or failed); log(text).
  constructor({ createDownload, downloadLabel = 'Downloads', onListing, onTransfers, onFinished, log, now } = {}) {
    this.createDownload = createDownload;
    this.downloadLabel = downloadLabel;
    this.onListing = onListing ?? (() => {});
    this.onTransfers = onTransfers ?? (() => {});
    this.onFinished = onFinished ?? (() => {});
    this.log = log ?? (() => {});
    this.now = now ?? (() => Date.now());
    this.att = null;
    this.live = false;
    this.curPath = '';
    this.order = []; // lines shown, newest first
    this.nextUpload = 0;
    this.nextKey = 0;
    this.listed = false; // a listing was asked for on this channel
    this.assembler = new ListingAssembler((t) => this.log(t));
  }

  // ---- wiring

  attach(ch) {
    if (this.att) this.detach();
    const att = new Attachment(ch);
    this.att = att;
    this.nextUpload = 0;
    this.listed = false;
    this.curPath = '';
    this.assembler.reset();
    try {
      ch.binaryType = 'arraybuffer';
      ch.bufferedAmountLowThreshold = UPLOAD_HIGH_WATER;
    } catch (e) {
      this.log(`viewer: files channel: ${errorText(e)}`);
    }
    att.onMessage = (ev) => {
      if (this.att === att) this.handle(ev.data);
    };
    att.onLow = () => att.wake();
    att.onClose = () => att.wake();
    ch.addEventListener('message', att.onMessage);
    ch.addEventListener('bufferedamountlow', att.onLow);
    ch.addEventListener('close', att.onClose);
    // The first thing the technician sees is the list of drives.
    if (this.live) this.startListing();
    this.onTransfers();
  }

  // The session ended: running downloads and unconfirmed uploads fail, queued
  // uploads never start, and nothing more is sent.
  detach() {
    const att = this.att;
    if (!att) return;
    this.att = null;
    att.closed = true;
    att.queue.length = 0;
    for (const a of att.asked) a.sink?.abort();
    att.asked.length = 0;
    att.ch.removeEventListener('message', att.onMessage);
    att.ch.removeEventListener('bufferedamountlow', att.onLow);
    att.ch.removeEventListener('close', att.onClose);
    att.wake();
    this.assembler.reset();
    const unconfirmed = [...att.uploads.values()];
    att.uploads.clear();
    for (const t of unconfirmed) this.finish(t, State.Failed, 'session ended');
    const open = [...att.downloads.values()];
    att.downloads.clear();
    for (const t of open) {
      t.sink?.abort();
      t.sink = null;
      this.finish(t, State.Failed, 'the session ended before this finished');
    }
    this.onTransfers();
  }

  setLive(live) {
    this.live = !!live;
    if (!this.att) return;
    if (this.live && !this.listed) this.startListing();
    this.att.wake();
  }

  startListing() {
    this.listed = true;
    const st = this.list(this.curPath);
    if (!st.ok) this.log(`viewer: list: ${st.error}`);
  }

  // ---- reading

  files() {
    return this.att !== null;
  }

  canSend() {
    return this.att !== null && this.live;
  }

  path() {
    return this.curPath;
  }

  transfers() {
    return this.order;
  }

  // ---- requests; each returns {ok} or {ok: false, error}

  sendControl(m) {
    const att = this.att;
    if (!att || !this.live) return { ok: false, error: ERR_NO_FILES };
    try {
      att.ch.send(encodeFileMsg(m));
      return { ok: true };
    } catch (e) {
      return { ok: false, error: errorText(e) };
    }
  }

  list(path) {
    this.curPath = path;
    if (!this.canSend()) return { ok: false, error: ERR_NO_FILES };
    this.listed = true;
    this.assembler.requested();
    return this.sendControl({ op: Op.List, path });
  }

  up() {
    return this.list(parentPath(this.curPath));
  }

  // sink: an already opened destination for this file (a save picker's),
  // used instead of createDownload.
  get(remotePath, sink = null) {
    if (!this.createDownload && !sink) return { ok: false, error: 'viewer: no download destination configured' };
    const st = this.sendControl({ op: Op.Get, path: remotePath });
    if (!st.ok) return st;
    const asked = this.att.asked;
    asked.push({ path: remotePath, sink });
    if (asked.length > MAX_WAITING_GETS) asked.shift()?.sink?.abort();
    return st;
  }

  // Queues the upload of local files (File or Blob with a name).
  put(files) {
    if (!this.canSend()) return { ok: false, error: ERR_NO_FILES };
    for (const file of files) this.att.queue.push({ file, rel: '' });
    this.pump(this.att);
    return { ok: true };
  }

  // Queues the files of a picked folder; see planFolder.
  putFolder(files) {
    const plan = planFolder(files);
    if (!plan) return { ok: true };
    if (!this.canSend()) return { ok: false, error: ERR_NO_FILES, base: plan.base };
    if (plan.error) {
      this.note(plan.base, plan.error);
      return { ok: true };
    }
    const total = plan.items.reduce((s, it) => s + it.file.size, 0);
    this.log(`viewer: sending folder ${plan.base}: ${plan.items.length} files, ${total} bytes, 0 skipped`);
    this.att.queue.push(...plan.items);
    this.pump(this.att);
    return { ok: true };
  }

  // A failed outgoing line for something that never became a transfer.
  note(name, detail) {
    const t = this.line({ id: ++this.nextUpload, dir: Dir.Outgoing, name, state: State.Failed, detail });
    this.remember(t);
    this.onFinished(t);
    this.onTransfers();
  }

  // ---- lines

  line(fields) {
    return { key: ++this.nextKey, id: 0, dir: Dir.Incoming, name: '', size: 0, moved: 0, state: State.Running, detail: '', at: this.now(), ...fields };
  }

  remember(t) {
    this.order.unshift(t);
    if (this.order.length > MAX_TRANSFERS) this.order.length = MAX_TRANSFERS;
  }

  finish(t, state, detail) {
    const was = t.state;
    t.state = state;
    t.detail = detail;
    if (was === State.Running) this.onFinished(t);
    this.onTransfers();
  }

  // ---- uploads, one file after another

  async pump(att) {
    if (att.pumping) return;
    att.pumping = true;
    try {
      while (!att.closed && att.queue.length) {
        const { file, rel } = att.queue.shift();
        await this.uploadFile(att, file, rel);
      }
    } finally {
      att.pumping = false;
    }
  }

  // Resolves true when a message may go (live, and the channel's buffer at
  // most the high-water mark), false when the session ended first.
  async room(att) {
    for (;;) {
      if (att.closed) return false;
      // A channel that closed takes no more: the send says so and the upload fails with its words.
      if (att.ch.readyState === 'closing' || att.ch.readyState === 'closed') return true;
      if (this.live && att.ch.bufferedAmount <= UPLOAD_HIGH_WATER) return true;
      await new Promise((resolve) => att.wakers.push(resolve));
    }
  }

  send(att, data) {
    try {
      att.ch.send(data);
      return null;
    } catch (e) {
      return errorText(e);
    }
  }

  async uploadFile(att, file, rel) {
    if (att.closed) return;
    const shown = rel || file.name;
    const id = ++this.nextUpload;
    const t = this.line({ id, dir: Dir.Outgoing, name: shown, size: file.size });
    att.uploads.set(id, t);
    this.remember(t);
    this.onTransfers();

    // The other side's error ends the line and with it the sending; the
    // line keeps its words.
    const failedThere = () => t.state !== State.Running;
    const abandon = (why) => {
      if (failedThere() && !att.closed) return;
      if (!att.closed) this.send(att, encodeFileMsg({ op: Op.Cancel, id }));
      if (t.state === State.Running || !att.closed) this.finish(t, State.Failed, att.closed ? 'session ended' : why);
    };

    if (!(await this.room(att))) return abandon('session ended');
    let err = this.send(att, encodeFileMsg({ op: Op.PutStart, id, rel, name: lastElement(shown), size: file.size }));
    if (err) return abandon(err);

    // Read ahead in larger blocks; each chunk still carries at most 16384 bytes.
    const block = 64 * FILE_CHUNK_SIZE;
    let offset = 0;
    while (offset < file.size) {
      if (att.closed || failedThere()) return abandon('session ended');
      let bytes;
      try {
        bytes = new Uint8Array(await file.slice(offset, Math.min(file.size, offset + block)).arrayBuffer());
      } catch (e) {
        return abandon(errorText(e));
      }
      if (!bytes.length) return abandon(`${shown} changed while it was read`);
      for (let at = 0; at < bytes.length; at += FILE_CHUNK_SIZE) {
        if (!(await this.room(att))) return abandon('session ended');
        if (failedThere()) return abandon('session ended');
        err = this.send(att, encodeChunk(id, bytes.subarray(at, Math.min(bytes.length, at + FILE_CHUNK_SIZE))));
        if (err) return abandon(err);
        t.moved += Math.min(FILE_CHUNK_SIZE, bytes.length - at);
        this.onTransfers();
      }
      offset += bytes.length;
    }
    if (!(await this.room(att))) return abandon('session ended');
    if (failedThere()) return abandon('session ended');
    err = this.send(att, encodeFileMsg({ op: Op.End, id }));
    if (err) return abandon(err);
    // Complete once the other side acknowledges it.
  }

  // ---- what the other side sends

  handle(data) {
    if (typeof data !== 'string') {
      if (data instanceof ArrayBuffer || ArrayBuffer.isView(data)) this.onChunk(data);
      return;
    }
    const d = decodeFileMsg(data);
    if (!d.ok) return;
    const m = d.msg;
    switch (m.op) {
      case Op.End:
        return this.endTransfer(m);
      case Op.Error:
        return this.failTransfer(m);
      case Op.GetStart:
        return this.beginDownload(m);
      case Op.ListResult: {
        const l = this.assembler.take(m);
        if (l) this.onListing(l);
        return;
      }
      default:
    }
  }

  cancel(id) {
    this.sendControl({ op: Op.Cancel, id });
  }

  beginDownload(m) {
    const att = this.att;
    // Only an answer to a get makes a file. No cancel for the others: it names
    // no direction, and the id may be one of our uploads'.
    const i = att.asked.findIndex((a) => a.path === m.path);
    if (m.id === 0 || i < 0) {
      this.log(`viewer: dropping a download nobody asked for (id ${m.id}, ${JSON.stringify(m.path)})`);
      return;
    }
    const [ask] = att.asked.splice(i, 1);
    const name = lastElement(m.name) || lastElement(m.path) || 'download';
    let sink = null;
    let failure = '';
    if (m.size < 0) {
      failure = `the remote machine announced ${m.size} bytes`;
      ask.sink?.abort();
    } else {
      try {
        sink = ask.sink ?? this.createDownload(name, m.size);
      } catch (e) {
        failure = errorText(e);
      }
    }
    if (!sink) {
      this.log(`viewer: cannot save ${JSON.stringify(m.name)}: ${failure}`);
      this.cancel(m.id);
      const t = this.line({ id: m.id, dir: Dir.Incoming, name: m.name, size: m.size, state: State.Failed, detail: failure });
      this.remember(t);
      this.onFinished(t);
      this.onTransfers();
      return;
    }
    const t = this.line({ id: m.id, dir: Dir.Incoming, name: sink.name || name, size: m.size, sink });
    this.remember(t);
    const old = att.downloads.get(m.id);
    // The other side never reuses a download id; a second start spoils the first.
    if (old?.sink) {
      old.sink.abort();
      old.sink = null;
    }
    att.downloads.set(m.id, t);
    this.onTransfers();
  }

  onChunk(data) {
    const bytes = bytesOf(data);
    if (bytes.length < CHUNK_HEADER_LEN) return;
    const id = new DataView(bytes.buffer, bytes.byteOffset, 4).getUint32(0, false);
    const att = this.att;
    const t = att.downloads.get(id);
    if (!t || !t.sink) return;
    const payload = bytes.subarray(CHUNK_HEADER_LEN);
    // The start announced the size (0 for an empty file): more is not the
    // file that was asked for, and would fill the memory.
    if (payload.length > t.size - t.moved) {
      this.closeDownload(id);
      this.cancel(id);
      this.finish(t, State.Failed, `more data than the ${humanBytes(t.size)} announced`);
      return;
    }
    try {
      t.sink.write(payload);
    } catch (e) {
      this.closeDownload(id);
      // Else the other side goes on sending the rest for nothing.
      this.cancel(id);
      this.finish(t, State.Failed, errorText(e));
      return;
    }
    t.moved += payload.length;
    this.onTransfers();
  }

  closeDownload(id) {
    const att = this.att;
    const t = att.downloads.get(id);
    if (!t) return;
    att.downloads.delete(id);
    t.sink?.abort();
    t.sink = null;
  }

  endTransfer(m) {
    const att = this.att;
    const down = att.downloads.get(m.id);
    if (down) {
      att.downloads.delete(m.id);
      const sink = down.sink;
      down.sink = null;
      if (down.size > 0 && down.size !== down.moved) {
        sink?.abort();
        this.finish(down, State.Failed, `incomplete: ${humanBytes(down.moved)} of ${humanBytes(down.size)}`);
        return;
      }
      if (!sink) return;
      Promise.resolve()
        .then(() => sink.commit())
        .then(
          () => this.finish(down, State.Complete, `saved to ${sink.label ?? this.downloadLabel}`),
          (e) => this.finish(down, State.Failed, errorText(e)),
        );
      return;
    }
    const up = att.uploads.get(m.id);
    if (up) {
      att.uploads.delete(m.id);
      this.finish(up, State.Complete, `sent to ${m.path === '' ? 'the remote machine' : lastElement(m.path)}`);
    }
  }

  failTransfer(m) {
    const att = this.att;
    let t = att.downloads.get(m.id);
    if (t) this.closeDownload(m.id);
    const up = att.uploads.get(m.id);
    if (up) {
      t ??= up;
      att.uploads.delete(m.id);
    }
    if (t) {
      this.finish(t, State.Failed, m.msg);
      return;
    }
    this.log(`viewer: file error: ${m.msg}`);
    const line = this.line({ id: m.id, dir: Dir.Incoming, name: ORPHAN_ERROR_NAME, state: State.Failed, detail: m.msg });
    this.remember(line);
    this.onFinished(line);
    this.onTransfers();
  }
}
