// The technician's session: the signalling service over a WebSocket, the
// answer to the sharing side's offer, its four data channels, the rates and
// the check code. Behaves as src/viewer/session.cc.
import { encodeInputEvent, encodeClip, decodeClip, clipboardRefusal, MaxClipboardBytes, MoveThinner } from './input.js';

export const PhaseDialling = 'dialling';
export const PhaseAwaitingConsent = 'awaiting consent';
export const PhaseNegotiating = 'negotiating';
export const PhaseLive = 'live';
export const PhaseDeclined = 'declined';
export const PhaseFailed = 'failed';
export const PhaseClosed = 'closed';

export const TextNoService = 'Could not reach the support service. Check the internet connection.';
export const TextOfferFailed = 'Could not start the screen connection.';
export const TextServiceDropped = 'The connection to the support service dropped.';
export const TextPeerFailed = 'The screen connection could not be established.';
export const TextPeerLost = 'The connection to the other computer was lost.';
export const ErrNotLive = 'the session is not live';

export const HandshakeTimeoutMs = 15000;
export const ConnectTimeoutMs = 30000;

// The phase a change leads to, or null when it is refused: declined and
// closed are final, failed can only become closed.
export function nextPhase(current, next) {
  if (current === PhaseDeclined || current === PhaseClosed) return null;
  if (current === PhaseFailed && next !== PhaseClosed) return null;
  if (current === next) return null;
  return next;
}

// The RTCConfiguration for the "ok" signal's ICE settings, read as the C++
// ends read them: anything undecodable gives no servers and no restriction.
export function iceConfig(raw) {
  const none = { iceServers: [], iceTransportPolicy: 'all' };
  if (raw === undefined || raw === null) return none;
  if (typeof raw !== 'object' || Array.isArray(raw)) return none;
  const policy = raw.iceTransportPolicy;
  if (policy !== undefined && policy !== null && typeof policy !== 'string') return none;
  const out = { iceServers: [], iceTransportPolicy: policy === 'relay' ? 'relay' : 'all' };
  const servers = raw.iceServers;
  if (servers === undefined || servers === null) return out;
  if (!Array.isArray(servers)) return none;
  for (const entry of servers) {
    if (entry === null) continue;
    if (typeof entry !== 'object' || Array.isArray(entry)) return none;
    const s = { urls: [] };
    if (entry.urls !== undefined && entry.urls !== null) {
      if (!Array.isArray(entry.urls) || entry.urls.some((u) => typeof u !== 'string')) return none;
      s.urls = entry.urls;
    }
    for (const k of ['username', 'credential']) {
      if (entry[k] !== undefined && entry[k] !== null && typeof entry[k] !== 'string') return none;
    }
    if (entry.username) {
      s.username = entry.username;
      s.credential = entry.credential || '';
    }
    // A server without addresses serves nothing, and the browser refuses it.
    if (s.urls.length) out.iceServers.push(s);
  }
  return out;
}

// ---- the check code (src/protocol/check_code.h)

// One "a=fingerprint:" value as "ALGORITHM HEX": single spacing, ASCII upper
// case; '' unless it is two fields.
function normalised(value) {
  const fields = value.split(/[ \t]+/).filter((f) => f !== '');
  if (fields.length !== 2) return '';
  return fields.map((f) => f.replace(/[a-z]/g, (c) => c.toUpperCase())).join(' ');
}

// The description's fingerprint; '' when none, or several that differ.
export function sdpFingerprint(sdp) {
  let found = '';
  for (let line of sdp.split('\n')) {
    if (line.endsWith('\r')) line = line.slice(0, -1);
    if (!line.startsWith('a=fingerprint:')) continue;
    const value = normalised(line.slice('a=fingerprint:'.length));
    if (value === '' || (found !== '' && value !== found)) return '';
    found = value;
  }
  return found;
}

// Six digits both ends derive from the two descriptions; '' when either has
// no usable fingerprint.
export async function checkCode(localSDP, remoteSDP) {
  const prints = [sdpFingerprint(localSDP || ''), sdpFingerprint(remoteSDP || '')];
  if (!prints[0] || !prints[1]) return '';
  prints.sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  const joined = new TextEncoder().encode(prints[0] + '\n' + prints[1]);
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', joined));
  let n = 0n;
  for (let i = 0; i < 8; ++i) n = (n << 8n) | BigInt(digest[i]);
  return (n % 1000000n).toString().padStart(6, '0');
}

export function groupCheckCode(code) {
  return code.length === 6 ? `${code.slice(0, 3)} ${code.slice(3)}` : code;
}

// The "cand" value for a local candidate: keys sorted, nulls written as null.
export function encodeCandidate(c) {
  return {
    candidate: c.candidate,
    sdpMLineIndex: c.sdpMLineIndex ?? null,
    sdpMid: c.sdpMid ?? null,
    usernameFragment: c.usernameFragment ?? null,
  };
}

// A signal as the C++ decoder takes it, or null: a JSON object whose known
// string fields are strings and whose "cand" is an object.
export function decodeSignal(text) {
  let o;
  try {
    o = JSON.parse(text);
  } catch {
    return null;
  }
  if (!o || typeof o !== 'object' || Array.isArray(o)) return null;
  for (const k of ['type', 'role', 'id', 'pass', 'key', 'name', 'from', 'to', 'sdp', 'msg']) {
    if (o[k] === null || o[k] === undefined) o[k] = '';
    else if (typeof o[k] !== 'string') return null;
  }
  if (o.cand !== undefined && o.cand !== null && (typeof o.cand !== 'object' || Array.isArray(o.cand)))
    return null;
  return o;
}

// The WebSocket URL from the page's address and the meta tag's path.
export function socketURL(loc, path) {
  const scheme = loc.protocol === 'https:' ? 'wss:' : 'ws:';
  if (/^wss?:\/\//.test(path)) return path;
  return `${scheme}//${loc.host}${path.startsWith('/') ? '' : '/'}${path}`;
}

// The selected pair's candidate types from a getStats report, or null.
export function selectedPath(report) {
  const byId = new Map();
  report.forEach((s) => byId.set(s.id, s));
  let pair = null;
  for (const s of byId.values()) {
    if (s.type === 'transport' && s.selectedCandidatePairId) pair = byId.get(s.selectedCandidatePairId);
  }
  if (!pair) {
    for (const s of byId.values()) {
      if (s.type === 'candidate-pair' && s.state === 'succeeded' && (s.nominated || s.selected)) pair = s;
    }
  }
  if (!pair) return null;
  const local = byId.get(pair.localCandidateId);
  const remote = byId.get(pair.remoteCandidateId);
  if (!local || !remote) return null;
  const l = local.candidateType || '';
  const r = remote.candidateType || '';
  return { local: l, remote: r, relayed: l === 'relay' || r === 'relay' };
}

// One session. Callbacks: onPhase(phase, detail), onCheckCode(code),
// onVideo(ArrayBuffer), onClipboard(text), onFilesChannel(ch),
// onPath({local, remote, relayed}), onInputReady().
export class Session {
  constructor({ url, id, name, callbacks, screenReady }) {
    this.url = url;
    this.id = id;
    this.name = name;
    this.cb = callbacks;
    // Whether the first picture's size is known (the pipeline's).
    this.screenReady = screenReady || (() => false);
    this.phase = PhaseDialling;
    this.detail = '';
    this.ws = null;
    this.pc = null;
    this.gen = 0;
    this.ice = undefined;
    this.agentID = '';
    this.signalsDone = false;
    this.connected = false;
    this.settled = false;
    this.closing = false;
    this.tornDown = false;
    this.connectTimer = null;
    this.input = null;
    this.clip = null;
    this.seq = Promise.resolve();
    this.thinner = new MoveThinner();
    this.stats = { bytes: 0, frames: 0, relayed: false, pathKnown: false };
  }

  setPhase(p, detail = '') {
    const next = nextPhase(this.phase, p);
    if (!next) return;
    this.phase = next;
    this.detail = detail;
    console.info(`viewer: ${next} ${detail}`);
    this.cb.onPhase(next, detail);
  }

  // Signals and their effects one after another, as the C++ sequence.
  post(fn) {
    this.seq = this.seq.then(fn).catch((e) => console.warn('viewer:', e));
  }

  start() {
    let ws;
    try {
      ws = new WebSocket(this.url);
    } catch (e) {
      console.warn('viewer: dial:', e);
      this.setPhase(PhaseFailed, TextNoService);
      return;
    }
    this.ws = ws;
    let opened = false;
    const handshake = setTimeout(() => {
      if (opened) return;
      ws.close();
      this.setPhase(PhaseFailed, TextNoService);
    }, HandshakeTimeoutMs);
    ws.onopen = () => {
      opened = true;
      clearTimeout(handshake);
      if (this.closing) return;
      this.sendSignal({ type: 'connect', id: this.id, name: this.name });
    };
    let broken = false;
    ws.onmessage = (e) => {
      if (broken || typeof e.data !== 'string') return;
      const sig = decodeSignal(e.data);
      if (!sig) {
        // As the C++ reader: an undecodable message ends the reading.
        broken = true;
        this.post(() => this.serviceGone());
        ws.close();
        return;
      }
      this.post(() => this.onSignal(sig));
    };
    ws.onclose = () => {
      clearTimeout(handshake);
      if (broken) return;
      if (!opened) {
        this.post(() => this.setPhase(PhaseFailed, TextNoService));
        return;
      }
      this.post(() => this.serviceGone());
    };
  }

  serviceGone() {
    if (this.closing || this.signalsDone) return;
    // Once connected, the channels no longer need the service.
    if (this.connected) {
      console.info('viewer: the support service dropped; the session goes on without it');
      return;
    }
    this.setPhase(PhaseFailed, TextServiceDropped);
  }

  sendSignal(sig) {
    if (this.closing || !this.ws || this.ws.readyState !== WebSocket.OPEN) return;
    const out = {};
    for (const [k, v] of Object.entries(sig)) if (v !== '' && v !== undefined && v !== null) out[k] = v;
    this.ws.send(JSON.stringify(out));
  }

  async onSignal(sig) {
    if (this.signalsDone || this.tornDown || this.closing) return;
    switch (sig.type) {
      case 'ok':
        this.ice = sig.ice;
        break;
      case 'awaiting':
        this.setPhase(PhaseAwaitingConsent);
        break;
      case 'declined':
        this.signalsDone = true;
        this.setPhase(PhaseDeclined);
        break;
      case 'error':
        this.signalsDone = true;
        this.setPhase(PhaseFailed, sig.msg);
        break;
      case 'offer':
        try {
          await this.onOffer(sig);
        } catch (e) {
          console.warn('viewer: offer:', e);
          this.signalsDone = true;
          this.setPhase(PhaseFailed, TextOfferFailed);
        }
        break;
      case 'ice':
        // Candidates before the offer have no connection to go to.
        if (!this.pc || !sig.cand || typeof sig.cand.candidate !== 'string') return;
        try {
          await this.pc.addIceCandidate(sig.cand);
        } catch (e) {
          console.warn('viewer: remote candidate:', e);
        }
        break;
      default:
        break;
    }
  }

  async onOffer(sig) {
    this.setPhase(PhaseNegotiating);
    const gen = ++this.gen;
    this.connected = false;
    const pc = new RTCPeerConnection(iceConfig(this.ice));
    const previous = this.pc;
    this.pc = pc;
    this.agentID = sig.from;
    if (previous) previous.close();
    pc.onicecandidate = (e) => {
      if (!e.candidate || !e.candidate.candidate || gen !== this.gen) return;
      this.post(() =>
        this.sendSignal({ type: 'ice', to: this.agentID, cand: encodeCandidate(e.candidate.toJSON()) }),
      );
    };
    pc.onconnectionstatechange = () => {
      const s = pc.connectionState;
      this.post(() => this.onConnectionState(gen, s));
    };
    pc.ondatachannel = (e) => this.attachChannel(e.channel, gen);
    await pc.setRemoteDescription({ type: 'offer', sdp: sig.sdp });
    const answer = await pc.createAnswer();
    await pc.setLocalDescription(answer);
    if (gen !== this.gen || this.closing) return;
    checkCode(answer.sdp, sig.sdp).then((code) => {
      if (gen === this.gen && !this.closing) this.cb.onCheckCode(code);
    });
    this.sendSignal({ type: 'answer', to: sig.from, sdp: answer.sdp });
    // The connection may stay in "new" for ever in some failures.
    if (!this.settled && !this.connectTimer) {
      this.connectTimer = setTimeout(() => {
        this.connectTimer = null;
        this.settled = true;
        this.setPhase(PhaseFailed, TextPeerFailed);
      }, ConnectTimeoutMs);
    }
  }

  settle() {
    this.settled = true;
    if (this.connectTimer) clearTimeout(this.connectTimer);
    this.connectTimer = null;
  }

  onConnectionState(gen, state) {
    // A replaced connection's reports are old news.
    if (gen !== this.gen) return;
    if (state === 'connected') {
      this.settle();
      this.connected = true;
      this.notePath(this.pc);
    } else if (state === 'failed') {
      this.settle();
      this.setPhase(PhaseFailed, this.connected ? TextPeerLost : TextPeerFailed);
    } else if (state === 'closed') {
      this.setPhase(PhaseClosed);
    }
  }

  async notePath(pc) {
    // The selected pair may show a moment after "connected".
    for (let i = 0; i < 10 && pc === this.pc && !this.closing; ++i) {
      let path = null;
      try {
        path = selectedPath(await pc.getStats());
      } catch {
        return;
      }
      if (path) {
        this.stats.relayed = path.relayed;
        this.stats.pathKnown = true;
        console.info(`viewer: path local=${path.local} remote=${path.remote} relayed=${path.relayed}`);
        this.cb.onPath(path);
        return;
      }
      await new Promise((r) => setTimeout(r, 200));
    }
  }

  attachChannel(ch, gen) {
    ch.binaryType = 'arraybuffer';
    const whenOpen = (fn) => {
      if (ch.readyState === 'open') fn();
      else ch.addEventListener('open', fn, { once: true });
    };
    switch (ch.label) {
      case 'video':
        ch.onmessage = (e) => {
          if (this.closing || gen !== this.gen) return;
          const d = e.data;
          const n = typeof d === 'string' ? d.length : d.byteLength;
          if (n === 0) return;
          this.stats.bytes += n;
          if (typeof d !== 'string') this.cb.onVideo(d);
        };
        // The other side closes the screen channel only when it ends the session.
        ch.onclose = () => this.post(() => this.onScreenClosed(gen));
        break;
      case 'input':
        whenOpen(() => {
          if (this.closing || gen !== this.gen) return;
          // The announcement goes out ahead of anything else sent.
          try {
            ch.send(encodeInputEvent({ t: 'caps', caps: ['lossless', 'copy'] }));
          } catch (e) {
            console.warn('viewer: send on input:', e);
          }
          this.input = ch;
          this.liveWhenReady();
        });
        break;
      case 'files':
        whenOpen(() => {
          if (!this.closing && gen === this.gen) this.cb.onFilesChannel(ch);
        });
        break;
      case 'clip':
        this.clip = ch;
        ch.onmessage = (e) => this.onClipboard(e.data);
        break;
      default:
        break;
    }
  }

  onScreenClosed(gen) {
    if (gen !== this.gen || this.tornDown || this.closing) return;
    console.info('viewer: the other side closed the screen channel');
    this.settle();
    this.signalsDone = true;
    this.setPhase(PhaseClosed);
    this.teardown();
  }

  // Live needs the first picture's size and the input channel both.
  liveWhenReady() {
    if (!this.input || !this.screenReady()) return;
    this.setPhase(PhaseLive);
  }

  onClipboard(data) {
    const size = typeof data === 'string' ? data.length : data.byteLength;
    if (size > MaxClipboardBytes) {
      console.warn(`viewer: refusing a ${size} byte clipboard update`);
      return;
    }
    const text = decodeClip(data);
    if (text) this.cb.onClipboard(text);
  }

  // ---- what the page sends; each returns '' or why it was not sent

  sendLive(ch, text) {
    if (this.phase !== PhaseLive || !ch || ch.readyState !== 'open') return ErrNotLive;
    try {
      ch.send(text);
    } catch (e) {
      console.warn(`viewer: send on ${ch.label}:`, e);
    }
    return '';
  }

  sendInput(ev) {
    if (ev.t === 'mouse' && ev.act === 'move' && !this.thinner.take(performance.now())) return '';
    return this.sendLive(this.input, encodeInputEvent(ev));
  }

  tune(fps, q) {
    const err = this.sendLive(this.input, encodeInputEvent({ t: 'tune', fps, q }));
    if (!err) console.info(`viewer: tune fps=${fps} quality=${q}`);
    return err;
  }

  sendClipboard(text) {
    if (!text) return '';
    const refusal = clipboardRefusal(text);
    if (refusal) return refusal;
    return this.sendLive(this.clip, encodeClip(text));
  }

  isLive() {
    return this.phase === PhaseLive;
  }

  teardown() {
    if (this.tornDown) return;
    this.tornDown = true;
    this.settle();
    const pc = this.pc;
    if (pc) pc.close();
  }

  // Ends the session. The end is reported as "closed" (when the phase allows
  // it) unless quiet: a session that already failed keeps saying why.
  close({ quiet = false } = {}) {
    if (this.closing) return;
    if (!quiet) this.setPhase(PhaseClosed);
    this.closing = true;
    if (this.ws) this.ws.close();
    this.teardown();
  }
}
