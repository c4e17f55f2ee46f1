import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  checkCode, groupCheckCode, iceConfig, nextPhase, decodeSignal, encodeCandidate, selectedPath,
  socketURL,
} from './session.js';

const sdp = (lines) =>
  'v=0\r\no=- 46117 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n' +
  'm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:x4Rt\r\n' +
  lines + 'a=setup:actpass\r\na=mid:0\r\na=sctp-port:5000\r\n';
const line = (v) => `a=fingerprint:${v}\r\n`;
const printA =
  'sha-256 4A:AD:B9:B1:3F:82:18:3B:54:02:12:DF:3E:5D:49:6B:19:E5:7C:AB:3C:44:4A:0B:AA:DD:7D:CA:5D:C6:D3:17';
const printB =
  'sha-256 D1:FA:0E:C3:6A:2B:5A:11:9C:00:3B:47:E2:55:60:AF:02:91:7C:8B:CC:1D:93:2E:44:0F:6A:17:8B:D2:E0:05';
const printC = printB.slice(0, -1) + '6';

// Expected codes were computed by the C++ protocol::CheckCode.
test('check code agrees with the C++ ends', async () => {
  const a = sdp(line(printA));
  const b = sdp(line(printB));
  const cases = [
    ['offerer', a, b, '522859'],
    ['answerer', b, a, '522859'],
    ['lower-case hex, extra spaces', sdp(line('SHA-256  ' + printA.slice(8).toLowerCase())), b, '522859'],
    ['LF line ends', line(printA).replace('\r', ''), 'x\n' + line(printB).trim(), '522859'],
    ['same fingerprint twice', sdp(line(printA) + line(printA)), b, '522859'],
    ['other algorithms', line('sha-384 01:02:03').replace('\r', ''), line('sha-256 ff:ee:dd').replace('\r', ''), '698460'],
    ['tab between fields', line('SHA-256\t00:11'), line('sha-512 AB:CD'), '468423'],
    ['leading zero kept', line('sha-256 00:00'), line('sha-256 00:00'), '038391'],
    ['none here', sdp(''), b, ''],
    ['none there', a, sdp(''), ''],
    ['empty description', '', b, ''],
    ['no digest', sdp(line('sha-256')), b, ''],
    ['third field', sdp(line(printA + ' extra')), b, ''],
    ['two that differ', sdp(line(printA) + line(printC)), b, ''],
  ];
  for (const [name, local, remote, want] of cases) {
    assert.equal(await checkCode(local, remote), want, name);
  }
});

test('check code grouping', () => {
  for (const [code, want] of [['052859', '052 859'], ['', ''], ['12345', '12345']]) {
    assert.equal(groupCheckCode(code), want);
  }
});

test('phase changes: declined and closed final, failed only to closed', () => {
  const cases = [
    ['dialling', 'awaiting consent', 'awaiting consent'],
    ['dialling', 'dialling', null],
    ['negotiating', 'live', 'live'],
    ['live', 'failed', 'failed'],
    ['failed', 'live', null],
    ['failed', 'declined', null],
    ['failed', 'closed', 'closed'],
    ['declined', 'closed', null],
    ['closed', 'failed', null],
    ['closed', 'live', null],
  ];
  for (const [from, to, want] of cases) assert.equal(nextPhase(from, to), want, `${from} -> ${to}`);
});

test('ICE settings as the C++ ends read them', () => {
  const none = { iceServers: [], iceTransportPolicy: 'all' };
  const turn = { urls: ['turn:t.example:3478'], username: 'u', credential: 'p' };
  const cases = [
    ['absent', undefined, none],
    ['null', null, none],
    ['not an object', [1], none],
    ['urls as one string', { iceServers: [{ urls: 'stun:s' }] }, none],
    ['policy not a string', { iceTransportPolicy: 1 }, none],
    ['stun only', { iceServers: [{ urls: ['stun:s:3478'] }] }, { iceServers: [{ urls: ['stun:s:3478'] }], iceTransportPolicy: 'all' }],
    ['turn, relay only', { iceServers: [turn], iceTransportPolicy: 'relay' }, { iceServers: [turn], iceTransportPolicy: 'relay' }],
    ['credential without user name dropped', { iceServers: [{ urls: ['stun:s'], credential: 'p' }] }, { iceServers: [{ urls: ['stun:s'] }], iceTransportPolicy: 'all' }],
    ['user name without credential', { iceServers: [{ urls: ['turn:t'], username: 'u' }] }, { iceServers: [{ urls: ['turn:t'], username: 'u', credential: '' }], iceTransportPolicy: 'all' }],
    ['null entry and empty urls left out', { iceServers: [null, { urls: [] }] }, none],
    ['unknown policy', { iceTransportPolicy: 'all-the-things' }, none],
  ];
  for (const [name, raw, want] of cases) assert.deepEqual(iceConfig(raw), want, name);
});

test('signals decoded as the C++ decoder takes them', () => {
  const cases = [
    ['{"type":"ok","ice":{"iceServers":[]}}\n', { type: 'ok' }],
    ['{"type":"offer","from":"a1","sdp":"v=0"}', { type: 'offer', from: 'a1', sdp: 'v=0' }],
    ['{"type":"error","msg":"no such number"}', { type: 'error', msg: 'no such number' }],
    ['{"type":"ice","cand":{"candidate":"candidate:1"}}', { type: 'ice' }],
    ['{"type":"ice","cand":"x"}', null],
    ['{"type":5}', null],
    ['[1]', null],
    ['not json', null],
  ];
  for (const [text, want] of cases) {
    const got = decodeSignal(text);
    if (want === null) assert.equal(got, null, text);
    else for (const [k, v] of Object.entries(want)) assert.equal(got[k], v, text);
  }
});

test('local candidates travel with sorted keys and nulls', () => {
  assert.equal(
    JSON.stringify(encodeCandidate({ candidate: 'candidate:1 1 udp 1 1.2.3.4 5 typ host', sdpMid: '0' })),
    '{"candidate":"candidate:1 1 udp 1 1.2.3.4 5 typ host","sdpMLineIndex":null,"sdpMid":"0","usernameFragment":null}',
  );
});

test('the selected path from stats', () => {
  const report = (localType, remoteType, viaTransport) =>
    new Map(
      [
        { id: 'T', type: 'transport', selectedCandidatePairId: viaTransport ? 'P' : undefined },
        { id: 'P', type: 'candidate-pair', state: 'succeeded', nominated: true, localCandidateId: 'L', remoteCandidateId: 'R' },
        { id: 'L', type: 'local-candidate', candidateType: localType },
        { id: 'R', type: 'remote-candidate', candidateType: remoteType },
      ].map((s) => [s.id, s]),
    );
  const cases = [
    ['host', 'host', true, false],
    ['relay', 'srflx', true, true],
    ['host', 'relay', false, true],
  ];
  for (const [l, r, t, relayed] of cases) assert.deepEqual(selectedPath(report(l, r, t)), { local: l, remote: r, relayed });
  assert.equal(selectedPath(new Map()), null);
});

test('socket URL from the page address', () => {
  const cases = [
    [{ protocol: 'http:', host: 'h:8080' }, '/ws', 'ws://h:8080/ws'],
    [{ protocol: 'https:', host: 'h' }, '/x/ws', 'wss://h/x/ws'],
    [{ protocol: 'https:', host: 'h' }, 'ws', 'wss://h/ws'],
  ];
  for (const [loc, path, want] of cases) assert.equal(socketURL(loc, path), want);
});
