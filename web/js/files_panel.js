// The file panel: the remote folder's list, Up, the send pickers and the
// transfer list, built inside the page's #files-panel and driven by the file
// client of files.js. Only textContent and attributes carry remote names, so
// no name the other side sends can become markup.

import { Dir, FileClient, ORPHAN_ERROR_NAME, ROOTS_NAME, State, formatModTime, humanBytes, isoModTime, lastElement, listingRows, memorySink, writableSink } from './files.js';

// The largest download kept in memory before it is saved.
const MEMORY_DOWNLOAD_LIMIT = 2 * 1024 ** 3;

function el(tag, attrs = {}, text = '') {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === true) e.setAttribute(k, '');
    else if (v !== false && v !== null && v !== undefined) e.setAttribute(k, String(v));
  }
  if (text) e.textContent = text;
  return e;
}

// Saves a finished download through the browser's own download handling.
function saveBlob(host, name, parts) {
  const url = URL.createObjectURL(new Blob(parts, { type: 'application/octet-stream' }));
  const a = el('a', { href: url, download: name, hidden: true });
  host.append(a);
  a.click();
  a.remove();
  // The download has its own reference by the time this runs.
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

// opts: announce(text) (the page's polite live region); savePicker: use the
// save picker for downloads where the browser has one (off by default: the
// plain download is what every browser, headless ones included, supports).
export function mountFiles(container, opts = {}) {
  const announce = opts.announce ?? (() => {});
  const usePicker = !!opts.savePicker && typeof window.showSaveFilePicker === 'function';

  container.classList.add('fp');
  container.replaceChildren();

  const up = el('button', { id: 'files-up', type: 'button', class: 'fp-btn', 'aria-label': 'Up one folder', title: 'Up one folder' }, 'Up');
  const path = el('p', { id: 'files-path', class: 'fp-path' }, ROOTS_NAME);
  const head = el('div', { class: 'fp-head' });
  head.append(up, path);

  const note = el('p', { class: 'fp-note', id: 'files-note' });
  const list = el('ul', { id: 'files-list', class: 'fp-list', 'aria-label': 'Files on the remote machine' });

  const xferTitle = el('h2', { id: 'files-transfers-title', class: 'fp-eyebrow' }, 'Transfers');
  const xferEmpty = el('p', { class: 'fp-note' }, 'Nothing sent or received yet');
  const transfers = el('ul', { id: 'transfers', class: 'fp-xlist', 'aria-labelledby': 'files-transfers-title' });
  const xfer = el('div', { class: 'fp-xfer' });
  xfer.append(xferTitle, xferEmpty, transfers);

  // The inputs themselves take the focus and the keys; their labels are the
  // visible buttons.
  const pickFiles = el('input', { id: 'files-upload', type: 'file', multiple: true, class: 'fp-input' });
  const pickFilesLabel = el('label', { for: 'files-upload', class: 'fp-btn fp-pick' }, 'Send files\u2026');
  const pickFolder = el('input', { id: 'files-upload-folder', type: 'file', webkitdirectory: true, class: 'fp-input' });
  const pickFolderLabel = el('label', { for: 'files-upload-folder', class: 'fp-btn fp-pick' }, 'Send folder\u2026');
  const send = el('div', { class: 'fp-send' });
  send.append(pickFiles, pickFilesLabel, pickFolder, pickFolderLabel);

  container.append(head, note, list, xfer, send);

  let listing = null; // the last listing shown
  let attached = false; // a files channel was announced (stays so after the session, as the list does)
  let navigating = false; // the technician asked for the listing on its way
  const finished = [];
  let announceTimer = 0;
  let renderPending = false;

  const client = new FileClient({
    createDownload: (name, size) => {
      // Kept in memory until complete: past this the tab would run out.
      if (size > MEMORY_DOWNLOAD_LIMIT) {
        throw new Error(`${humanBytes(size)} is more than a download in the browser can hold (${humanBytes(MEMORY_DOWNLOAD_LIMIT)})`);
      }
      return memorySink(name, (n, parts) => saveBlob(container, n, parts));
    },
    downloadLabel: 'Downloads',
    onListing: (l) => {
      listing = l;
      renderList(true);
    },
    onTransfers: () => scheduleTransfers(),
    onFinished: (t) => {
      finished.push({ ...t });
      if (!announceTimer) announceTimer = setTimeout(flushAnnouncements, 1000);
    },
    log: (text) => console.info(text),
  });

  // One message for what finished within a second, so a folder's files do
  // not flood the live region.
  function flushAnnouncements() {
    announceTimer = 0;
    const done = finished.splice(0);
    if (!done.length) return;
    if (done.length === 1) {
      const t = done[0];
      const ok = t.state === State.Complete || t.name === ORPHAN_ERROR_NAME;
      announce(ok ? `${t.name}: ${t.detail}` : `${t.name} failed: ${t.detail}`);
      return;
    }
    const failed = done.filter((t) => t.state === State.Failed).length;
    announce(`${done.length} transfers finished${failed ? `, ${failed} failed` : ''}`);
  }

  function scheduleTransfers() {
    if (renderPending) return;
    renderPending = true;
    const run = () => {
      renderPending = false;
      renderTransfers();
    };
    if (document.visibilityState === 'visible') requestAnimationFrame(run);
    else setTimeout(run, 250);
  }

  function report(st, what) {
    if (!st.ok) console.info(`viewer: ${what}: ${st.error}`);
  }

  function open(row) {
    navigating = true;
    path.textContent = row.path;
    report(client.list(row.path), `list ${row.path}`);
  }

  async function download(row) {
    if (!usePicker) {
      report(client.get(row.path), `download ${row.path}`);
      return;
    }
    let writable;
    let name;
    try {
      const handle = await window.showSaveFilePicker({ suggestedName: lastElement(row.path) });
      name = handle.name;
      writable = await handle.createWritable();
    } catch (e) {
      if (e?.name !== 'AbortError') client.note(row.name, e?.message ?? String(e));
      return;
    }
    const sink = writableSink(name, writable);
    const st = client.get(row.path, sink);
    if (!st.ok) {
      sink.abort();
      report(st, `download ${row.path}`);
    }
  }

  function renderList(arrived = false) {
    const can = client.canSend();
    path.textContent = client.path() || ROOTS_NAME;
    path.title = path.textContent;
    const hadFocus = list.contains(document.activeElement) || document.activeElement === document.body;
    list.replaceChildren();
    if (!attached) {
      note.textContent = client.live ? 'The remote machine has not offered file access.' : 'Waiting for the connection\u2026';
      note.hidden = false;
      return;
    }
    const rows = listing ? listingRows(listing) : [];
    note.textContent = 'This folder is empty';
    note.hidden = !listing || rows.length > 0;
    const frag = document.createDocumentFragment();
    for (const r of rows) {
      const li = el('li', { class: `fp-row ${r.dir ? 'fp-dir' : 'fp-file'}`, 'data-name': r.name, 'data-kind': r.dir ? 'dir' : 'file' });
      const size = r.dir ? '' : humanBytes(r.size);
      const button = el('button', {
        type: 'button',
        class: r.dir ? 'open' : 'download',
        disabled: !can,
        'aria-label': r.dir ? `Open folder ${r.name}` : `Download ${r.name}, ${size}`,
      });
      button.append(el('span', { class: 'fp-mark', 'aria-hidden': 'true' }, r.dir ? '\u25b8' : '\u00b7'), el('span', { class: 'fp-name' }, r.name));
      button.title = r.name;
      button.addEventListener('click', () => (r.dir ? open(r) : download(r)));
      li.append(button);
      li.append(el('span', { class: 'fp-size' }, size));
      const when = formatModTime(r.mod);
      li.append(when ? el('time', { class: 'fp-date', datetime: isoModTime(r.mod) }, when) : el('span', { class: 'fp-date' }));
      frag.append(li);
    }
    list.append(frag);
    // Keep the keyboard where it was: on the new list after opening a folder.
    if (!arrived) return;
    if (navigating && hadFocus) list.querySelector('button')?.focus();
    navigating = false;
  }

  function renderTransfers() {
    const lines = client.transfers();
    xferEmpty.hidden = lines.length > 0;
    const frag = document.createDocumentFragment();
    for (const t of lines) {
      const li = el('li', { class: 'fp-xrow', 'data-name': t.name, 'data-dir': t.dir, 'data-state': t.state });
      const top = el('div', { class: 'fp-xtop' });
      const title = el('span', { class: 'fp-xname' });
      title.append(
        el('span', { class: 'fp-arrow', 'aria-hidden': 'true' }, t.dir === Dir.Outgoing ? '\u2191' : '\u2193'),
        el('span', { class: 'sr-only' }, t.dir === Dir.Outgoing ? 'Sending ' : 'Receiving '),
        document.createTextNode(t.name),
      );
      top.append(title);
      if (t.state === State.Running) top.append(el('span', { class: 'fp-xprog' }, `${humanBytes(t.moved)} of ${humanBytes(t.size)}`));
      const bar = el('progress', { 'aria-label': `${t.name} progress` });
      if (t.state === State.Complete) {
        bar.max = 1;
        bar.value = 1;
      } else if (t.size > 0) {
        bar.max = t.size;
        bar.value = Math.min(t.size, Math.max(0, t.moved));
      } else if (t.state === State.Failed) {
        bar.max = 1;
        bar.value = 0;
      }
      li.append(top, bar);
      if (t.state !== State.Running) {
        li.append(el('p', { class: 'fp-xdetail' }, t.state === State.Complete ? `${humanBytes(t.size)}  \u00b7  ${t.detail}` : t.detail));
      }
      frag.append(li);
    }
    transfers.replaceChildren(frag);
  }

  function updateControls() {
    const can = client.canSend();
    up.disabled = !can;
    pickFiles.disabled = !can;
    pickFolder.disabled = !can;
    for (const b of list.querySelectorAll('button')) b.disabled = !can;
    renderList();
  }

  up.addEventListener('click', () => {
    navigating = true;
    report(client.up(), 'list parent');
    path.textContent = client.path() || ROOTS_NAME;
  });

  pickFiles.addEventListener('change', () => {
    const files = [...pickFiles.files];
    pickFiles.value = '';
    if (!files.length) return;
    const st = client.put(files);
    if (!st.ok) for (const f of files) client.note(f.name, st.error);
  });

  pickFolder.addEventListener('change', () => {
    const files = [...pickFolder.files];
    pickFolder.value = '';
    const st = client.putFolder(files);
    if (!st.ok) client.note(st.base ?? 'Send folder', st.error);
  });

  updateControls();
  renderTransfers();

  return {
    attach(channel) {
      attached = true;
      listing = null;
      client.attach(channel);
      updateControls();
    },
    setLive(live) {
      client.setLive(live);
      updateControls();
    },
    detach() {
      client.detach();
      updateControls();
    },
    show(visible) {
      container.hidden = !visible;
    },
    client,
  };
}
