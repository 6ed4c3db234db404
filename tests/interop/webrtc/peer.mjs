// peer.mjs <p2p_test_peer> [throughput]: our P2P event loop (in the child program) against
// RTCPeerConnection of @roamhq/wrtc, with no ICE server.
//
// Without a second argument, the interop check, in two rounds:
//   a. our loop connects (offers), wrtc answers and receives the channel "tavrel-data";
//   b. wrtc offers and opens "tavrel-data", our loop answers.
// This script carries the signals as the daemon's bridge would: our offers and answers to wrtc,
// wrtc's to our loop, and of wrtc's candidates only the UDP ones on 127.0.0.1, as CandidateInfo
// JSON. In each round wrtc sends one text and one binary message and our loop two binary ones (one
// empty); each side's messages are checked by content. Then wrtc sends a burst of mixed sizes back
// to back, up to the 262,144 bytes our loop advertises, with up to 1 MiB buffered on its side; each
// message carries its index, and our loop must deliver every one whole, once and in order. In both
// rounds the two peers reach each other only through a UDP relay in this script, which loses every
// RELAY_DROP_EVERY-th large datagram from wrtc while the burst is on, so that our loop's stack must
// take retransmitted pieces between later ones. Prints "webrtc interop ok: 2 rounds, <n> messages"
// and exits 0, or says what failed and exits 1.
//
// With "throughput", the throughput row: 160 messages of 64 KiB from wrtc to a second wrtc
// connection, from wrtc to our loop and from our loop to wrtc, five times interleaved; prints the
// median rates and our receive and send rates as ratios of wrtc's own, and exits 1 when either
// ratio is below 0.5.
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import dgram from 'node:dgram';
import { createInterface } from 'node:readline';
import wrtc from '@roamhq/wrtc';

const { RTCPeerConnection } = wrtc;
const LABEL = 'tavrel-data';
const WAIT_MS = 30000;
const OVERALL_MS = 100000;
// The burst: each size once, in this order, repeated; wrtc keeps at most BURST_BUFFERED bytes queued.
const BURST_SIZES = [1, 17, 1200, 1300, 16 * 1024, 65535, 65536, 65537, 200000, 262144];
const BURST_REPEATS = 8;
const BURST_BUFFERED = 1 << 20;
// While the burst is on, the relay loses one in this many datagrams of at least RELAY_LARGE bytes
// from wrtc to our loop: pieces of large messages, never a check or a handshake.
const RELAY_DROP_EVERY = 16;
const RELAY_LARGE = 1000;

function fail(message) {
  console.error(`webrtc interop FAILED: ${message}`);
  process.exit(1);
}

function pattern(size, seed) {
  const bytes = new Uint8Array(size);
  for (let i = 0; i < size; i += 1) bytes[i] = (seed + i * 7 + Math.floor(i / 251)) & 0xff;
  return bytes;
}

// A line as a failure shows it: received data by its length.
function summary(line) {
  return line.data === undefined ? line : { ...line, data: `<${Buffer.from(line.data, 'base64').length} bytes>` };
}

// The child running our loop: JSON lines out, JSON lines in.
class Loop {
  constructor(binary) {
    this.child = spawn(binary, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.lines = [];
    this.wakers = [];
    this.exit = new Promise((resolve) => {
      this.child.on('exit', (code, signal) => resolve({ code, signal }));
    });
    this.child.on('error', (error) => fail(`cannot start ${binary}: ${error.message}`));
    createInterface({ input: this.child.stdout }).on('line', (text) => {
      let line;
      try {
        line = JSON.parse(text);
      } catch {
        fail(`our loop wrote a line that is not JSON: ${text}`);
      }
      if (line.error !== undefined && line.reply === undefined) fail(`our loop refused a line: ${line.error}`);
      this.lines.push(line);
      for (const wake of this.wakers.splice(0)) wake();
    });
  }

  send(command) {
    this.child.stdin.write(`${JSON.stringify(command)}\n`);
  }

  // The first line not yet taken that matches, waiting for it at most WAIT_MS.
  async take(what, match) {
    const deadline = Date.now() + WAIT_MS;
    for (;;) {
      const at = this.lines.findIndex(match);
      if (at >= 0) return this.lines.splice(at, 1)[0];
      const left = deadline - Date.now();
      if (left <= 0) fail(`no ${what} from our loop; lines not taken: ${JSON.stringify(this.lines.map(summary))}`);
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, left);
        this.wakers.push(() => {
          clearTimeout(timer);
          resolve();
        });
      });
    }
  }

  event(kind) {
    return this.take(kind, (line) => line.event === kind);
  }

  async reply(name) {
    const line = await this.take(`reply to ${name}`, (line) => line.reply === name);
    if (!line.ok) fail(`our loop's ${name} failed: ${line.error}`);
  }
}

function within(what, promise) {
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), WAIT_MS).unref();
    }),
  ]);
}

// The UDP port a candidate ("candidate:..." or "a=candidate:...") names for 127.0.0.1, or nothing.
function loopbackPort(candidate) {
  const fields = candidate.replace(/^a=/, '').split(' ');
  if (fields[2]?.toLowerCase() !== 'udp' || fields[4] !== '127.0.0.1') return undefined;
  return Number(fields[5]);
}

// The candidate with its port replaced.
function withPort(candidate, port) {
  const fields = candidate.split(' ');
  fields[5] = String(port);
  return fields.join(' ');
}

// Two sockets between wrtc and our loop: our loop sees wrtc at `towardLoop`, wrtc sees our loop at
// `towardWrtc`; each datagram goes on from the other socket, so each side sees the other's traffic
// come from the address it was given. The relay learns each side's own address from the candidates
// it rewrites and from the first datagram that side sends it.
class Relay {
  static async open() {
    const relay = new Relay();
    await Promise.all([relay.towardLoop, relay.towardWrtc].map((socket) => new Promise((resolve, reject) => {
      socket.once('error', reject);
      socket.bind(0, '127.0.0.1', resolve);
    })));
    return relay;
  }

  constructor() {
    this.towardLoop = dgram.createSocket('udp4');
    this.towardWrtc = dgram.createSocket('udp4');
    this.loopPort = undefined;
    this.wrtcPort = undefined;
    this.dropping = false;
    this.large = 0;
    this.dropped = 0;
    this.towardLoop.on('message', (bytes, from) => {
      this.loopPort = from.port;
      if (this.wrtcPort !== undefined) this.towardWrtc.send(bytes, this.wrtcPort, '127.0.0.1');
    });
    this.towardWrtc.on('message', (bytes, from) => {
      this.wrtcPort = from.port;
      if (this.dropping && bytes.length >= RELAY_LARGE) {
        this.large += 1;
        if (this.large % RELAY_DROP_EVERY === 0) {
          this.dropped += 1;
          return;
        }
      }
      if (this.loopPort !== undefined) this.towardLoop.send(bytes, this.loopPort, '127.0.0.1');
    });
  }

  // Our loop's description as wrtc is given it: its candidates name the relay.
  loopDescription(sdp) {
    return sdp.replace(/^a=candidate[^\r\n]*/gm, (line) => {
      const port = loopbackPort(line);
      if (port === undefined) return line;
      this.loopPort ??= port;
      return withPort(line, this.towardWrtc.address().port);
    });
  }

  // wrtc's description as our loop is given it: its candidates, if any yet, name the relay.
  wrtcDescription(sdp) {
    return sdp.replace(/^a=candidate[^\r\n]*/gm, (line) => (loopbackPort(line) === undefined ? line : this.wrtcCandidate(line)));
  }

  // A candidate of wrtc as our loop is given it.
  wrtcCandidate(candidate) {
    this.wrtcPort ??= loopbackPort(candidate);
    return withPort(candidate, this.towardLoop.address().port);
  }

  close() {
    this.towardLoop.close();
    this.towardWrtc.close();
  }
}

// wrtc's candidates reach our loop only once it has the description they belong to; through the
// relay, when there is one.
function forwardCandidates(pc, loop, relay) {
  const held = [];
  let ready = false;
  const forward = (candidate) => {
    const text = relay ? relay.wrtcCandidate(candidate.candidate) : candidate.candidate;
    const info = { candidate: text, usernameFragment: candidate.usernameFragment ?? null };
    loop.send({ type: 'signal', signal: { type: 'IceCandidate', candidate: JSON.stringify(info) } });
  };
  pc.onicecandidate = ({ candidate }) => {
    if (!candidate || !candidate.candidate) return;  // the end of candidates is not forwarded
    if (loopbackPort(candidate.candidate) === undefined) return;
    if (ready) forward(candidate);
    else held.push(candidate);
  };
  return () => {
    ready = true;
    for (const candidate of held.splice(0)) forward(candidate);
  };
}

function channelOpen(channel) {
  if (channel.readyState === 'open') return Promise.resolve();
  return within('the wrtc channel to open', new Promise((resolve) => {
    channel.addEventListener('open', () => resolve(), { once: true });
  }));
}

// Both directions over an open channel; returns the number of messages checked.
async function exchange(round, loop, channel) {
  if (channel.label !== LABEL) fail(`round ${round}: channel label ${channel.label}`);
  channel.binaryType = 'arraybuffer';
  const atWrtc = [];
  const twoAtWrtc = within(`round ${round}: our two messages at wrtc`, new Promise((resolve) => {
    channel.onmessage = ({ data }) => {
      atWrtc.push(data);
      if (atWrtc.length === 2) resolve();
    };
  }));

  const text = `wrtc text, round ${round} — é`;
  const binary = pattern(3000, round === 'a' ? 1 : 2);
  channel.send(text);
  channel.send(binary.buffer);

  const ours = pattern(5000, round === 'a' ? 3 : 4);
  loop.send({ type: 'send', data: Buffer.from(ours).toString('base64') });
  await loop.reply('send');
  loop.send({ type: 'send', data: '' });
  await loop.reply('send');

  const received = [];
  for (let i = 0; i < 2; i += 1) received.push(Buffer.from((await loop.event('DataReceived')).data, 'base64'));
  const wanted = [Buffer.from(text, 'utf8'), Buffer.from(binary)];
  for (const want of wanted) {
    const at = received.findIndex((got) => got.equals(want));
    if (at < 0) {
      fail(`round ${round}: our loop did not receive ${want.length} bytes it was sent; it delivered ` +
           `${received.map((got) => (got.length <= 64 ? JSON.stringify(got.toString('utf8')) : `${got.length} B`)).join(', ')}`);
    }
    received.splice(at, 1);
  }

  await twoAtWrtc;
  if (atWrtc.some((data) => typeof data === 'string')) fail(`round ${round}: a binary message arrived at wrtc as text`);
  const got = atWrtc.map((data) => Buffer.from(data));
  const full = got.findIndex((bytes) => bytes.equals(Buffer.from(ours)));
  if (full < 0) fail(`round ${round}: wrtc did not receive our ${ours.length} bytes`);
  got.splice(full, 1);
  if (got[0].length !== 0) fail(`round ${round}: wrtc received ${got[0].length} bytes for our empty message`);
  return 4;
}

// Burst message `index` of `size` bytes: a pattern of its index, the index itself in its first four
// bytes (a one-byte message holds its low byte).
function indexed(index, size) {
  const bytes = pattern(size, index);
  if (size >= 4) new DataView(bytes.buffer).setUint32(0, index);
  return Buffer.from(bytes.buffer);
}

// Sends once wrtc's queue has room for the message. wrtc's "bufferedamountlow" can be missed (its
// events reach script a turn later than the amount they report), so the amount is looked at every
// millisecond.
async function sendWithin(channel, bytes, limit) {
  const deadline = Date.now() + WAIT_MS;
  while (channel.bufferedAmount + bytes.length > limit) {
    if (Date.now() > deadline) fail(`wrtc's send queue held ${channel.bufferedAmount} bytes for ${WAIT_MS / 1000} s`);
    await new Promise((resolve) => { setTimeout(resolve, 1); });
  }
  channel.send(bytes);
}

// What went wrong with the burst message our loop delivered at `position`.
function burstMismatch(round, position, got, sent) {
  const want = sent[position];
  const head = `round ${round}: burst message ${position} (${want.length} B) expected`;
  const copy = sent.findIndex((bytes) => bytes.equals(got));
  if (copy >= 0) return `${head}, message ${copy} (${got.length} B) arrived ${copy < position ? 'again' : 'early'}`;
  const carried = got.length >= 4 ? got.readUInt32BE(0) : got[0];
  const of = sent[carried];
  if (of === undefined) return `${head}, ${got.length} bytes carrying no index that was sent (${carried})`;
  let what = 'with other bytes';
  if (got.length < of.length) what = 'cut short';
  if (got.length > of.length) what = 'merged with bytes of other messages';
  return `${head}, ${got.length} bytes of message ${carried} (${of.length} B), ${what}`;
}

// wrtc sends the burst, the relay losing some of it; our loop must deliver each message whole, once
// and in order.
async function burst(round, loop, channel, relay) {
  const sent = [];
  for (let repeat = 0; repeat < BURST_REPEATS; repeat += 1) {
    for (const size of BURST_SIZES) sent.push(indexed(sent.length, size));
  }
  relay.dropping = true;
  const sending = (async () => {
    for (const bytes of sent) await sendWithin(channel, bytes, BURST_BUFFERED);
  })();
  for (let position = 0; position < sent.length; position += 1) {
    const got = Buffer.from((await loop.event('DataReceived')).data, 'base64');
    if (!got.equals(sent[position])) fail(burstMismatch(round, position, got, sent));
  }
  await sending;
  relay.dropping = false;
  if (relay.dropped === 0) fail(`round ${round}: the relay lost no datagram of the burst`);
  return sent.length;
}

// Ends the round; a message our loop delivered beyond those the round took is a failure of its own.
async function endRound(round, loop, pc, relay) {
  loop.send({ type: 'disconnect' });
  await loop.take('Disconnected', (line) => line.event === 'StateChanged' && line.state === 'Disconnected');
  const extra = loop.lines.filter((line) => line.event === 'DataReceived');
  if (extra.length > 0) fail(`round ${round}: our loop delivered more than was sent: ${JSON.stringify(extra.map(summary))}`);
  pc.close();
  relay?.close();
}

// a. Our loop offers; wrtc answers and is given the channel. Through `relay` when given.
async function openWeOffer(loop, relay) {
  const pc = new RTCPeerConnection({ iceServers: [] });
  const release = forwardCandidates(pc, loop, relay);
  const given = within('wrtc to receive the channel', new Promise((resolve) => {
    pc.ondatachannel = ({ channel }) => resolve(channel);
  }));
  loop.send({ type: 'connect' });
  const offer = await loop.event('Signal');
  await loop.reply('connect');
  if (offer.signal.type !== 'Offer') fail(`our loop's first signal is ${offer.signal.type}`);
  await pc.setRemoteDescription({ type: 'offer', sdp: relay ? relay.loopDescription(offer.signal.sdp) : offer.signal.sdp });
  await pc.setLocalDescription(await pc.createAnswer());
  const sdp = pc.localDescription.sdp;
  loop.send({ type: 'signal', signal: { type: 'Answer', sdp: relay ? relay.wrtcDescription(sdp) : sdp } });
  release();
  await loop.event('ChannelOpened');
  const channel = await given;
  await channelOpen(channel);
  return { pc, channel };
}

async function weOffer(loop) {
  const relay = await Relay.open();
  const { pc, channel } = await openWeOffer(loop, relay);
  let messages = await exchange('a', loop, channel);
  messages += await burst('a', loop, channel, relay);
  await endRound('a', loop, pc, relay);
  return messages;
}

// b. wrtc offers and opens the channel; our loop answers.
async function theyOffer(loop) {
  const relay = await Relay.open();
  const pc = new RTCPeerConnection({ iceServers: [] });
  const release = forwardCandidates(pc, loop, relay);
  const channel = pc.createDataChannel(LABEL);
  await pc.setLocalDescription(await pc.createOffer());
  loop.send({ type: 'signal', signal: { type: 'Offer', sdp: relay.wrtcDescription(pc.localDescription.sdp) } });
  release();
  const answer = await loop.event('Signal');
  if (answer.signal.type !== 'Answer') fail(`our loop answered with ${answer.signal.type}`);
  await pc.setRemoteDescription({ type: 'answer', sdp: relay.loopDescription(answer.signal.sdp) });
  await channelOpen(channel);
  await loop.event('ChannelOpened');
  let messages = await exchange('b', loop, channel);
  messages += await burst('b', loop, channel, relay);
  await endRound('b', loop, pc, relay);
  return messages;
}

// The throughput row: ROW_MESSAGES of ROW_BYTES each way, timed from the first send to the last
// message taken by the receiver.
const ROW_MESSAGES = 160;
const ROW_BYTES = 64 * 1024;
const ROW_REPEATS = 5;
const ROW_OVERALL_MS = 600000;
const ROW_BUFFERED = 1 << 20;
const ROW_TARGET = 0.5;

// Two wrtc connections in this process, signalled directly.
async function wrtcPair() {
  const one = new RTCPeerConnection({ iceServers: [] });
  const two = new RTCPeerConnection({ iceServers: [] });
  one.onicecandidate = ({ candidate }) => { if (candidate && candidate.candidate) two.addIceCandidate(candidate); };
  two.onicecandidate = ({ candidate }) => { if (candidate && candidate.candidate) one.addIceCandidate(candidate); };
  const given = within('the second wrtc connection to receive the channel', new Promise((resolve) => {
    two.ondatachannel = ({ channel }) => resolve(channel);
  }));
  const channel = one.createDataChannel(LABEL);
  await one.setLocalDescription(await one.createOffer());
  await two.setRemoteDescription(one.localDescription);
  await two.setLocalDescription(await two.createAnswer());
  await one.setRemoteDescription(two.localDescription);
  await channelOpen(channel);
  const far = await given;
  await channelOpen(far);
  return { pcs: [one, two], channel, far };
}

// `count` messages taken by a wrtc channel, each checked for its size.
function wrtcTakes(channel, count) {
  channel.binaryType = 'arraybuffer';
  return within(`${count} messages at wrtc`, new Promise((resolve) => {
    let taken = 0;
    channel.onmessage = ({ data }) => {
      if (data.byteLength !== ROW_BYTES) fail(`wrtc received ${data.byteLength} bytes, not ${ROW_BYTES}`);
      taken += 1;
      if (taken === count) resolve();
    };
  }));
}

async function wrtcSends(channel, bytes) {
  for (let i = 0; i < ROW_MESSAGES; i += 1) await sendWithin(channel, bytes, ROW_BUFFERED);
}

// Our loop reports each message by its size and SHA-256 (the row asks for digests), so that the row
// times our loop rather than the bytes' way through a JSON line.
async function loopTakes(loop, digest) {
  for (let i = 0; i < ROW_MESSAGES; i += 1) {
    const got = await loop.event('DataReceived');
    if (got.size !== ROW_BYTES || got.sha256 !== digest) {
      fail(`our loop received ${got.size} bytes (SHA-256 ${got.sha256}), not the ${ROW_BYTES} sent`);
    }
  }
}

// The test peer makes the sends itself, each again while our loop refuses it for a full buffer, so
// that the row times our loop rather than a JSON line per message.
async function loopSends(loop, base64) {
  loop.send({ type: 'send', data: base64, count: ROW_MESSAGES });
  await loop.reply('send');
}

// Megabytes per second of one timed transfer.
async function rate(transfer) {
  const started = process.hrtime.bigint();
  await transfer();
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  return (ROW_MESSAGES * ROW_BYTES) / seconds / 1e6;
}

function median(values) {
  const sorted = [...values].sort((x, y) => x - y);
  return sorted[Math.floor(sorted.length / 2)];
}

async function throughputRow(loop) {
  const bytes = indexed(0, ROW_BYTES);
  const base64 = bytes.toString('base64');
  const digest = createHash('sha256').update(bytes).digest('hex');
  const pair = await wrtcPair();
  const ours = await openWeOffer(loop);
  loop.send({ type: 'digests' });
  ours.channel.binaryType = 'arraybuffer';
  const rates = { self: [], to: [], from: [] };
  for (let repeat = 0; repeat < ROW_REPEATS; repeat += 1) {
    rates.self.push(await rate(() => Promise.all([wrtcTakes(pair.far, ROW_MESSAGES), wrtcSends(pair.channel, bytes)])));
    rates.to.push(await rate(() => Promise.all([loopTakes(loop, digest), wrtcSends(ours.channel, bytes)])));
    rates.from.push(await rate(() => Promise.all([wrtcTakes(ours.channel, ROW_MESSAGES), loopSends(loop, base64)])));
  }
  await endRound('throughput', loop, ours.pc);
  for (const pc of pair.pcs) pc.close();
  const self = median(rates.self);
  const receive = median(rates.to) / self;
  const send = median(rates.from) / self;
  const mb = (value) => value.toFixed(1);
  console.log(`data channel throughput, ${ROW_MESSAGES} x ${ROW_BYTES / 1024} KiB, median of ${ROW_REPEATS}:` +
              ` wrtc to wrtc ${mb(self)} MB/s, wrtc to our loop ${mb(median(rates.to))} MB/s,` +
              ` our loop to wrtc ${mb(median(rates.from))} MB/s`);
  console.log(`receive ratio ${receive.toFixed(2)}, send ratio ${send.toFixed(2)} (target ${ROW_TARGET})`);
  return receive >= ROW_TARGET && send >= ROW_TARGET;
}

async function main() {
  const binary = process.argv[2];
  const mode = process.argv[3];
  if (!binary || (mode !== undefined && mode !== 'throughput')) fail('usage: node peer.mjs <p2p_test_peer> [throughput]');
  const overall = mode === 'throughput' ? ROW_OVERALL_MS : OVERALL_MS;
  setTimeout(() => fail(`not done within ${overall / 1000} s`), overall).unref();
  const loop = new Loop(binary);
  let messages = 0;
  let met = true;
  if (mode === 'throughput') {
    met = await throughputRow(loop);
  } else {
    messages += await weOffer(loop);
    messages += await theyOffer(loop);
  }
  loop.child.stdin.end();
  const { code, signal } = await within('our loop to end', loop.exit);
  if (code !== 0) fail(`our loop ended with status ${code} (signal ${signal})`);
  if (mode === 'throughput') process.exit(met ? 0 : 1);
  console.log(`webrtc interop ok: 2 rounds, ${messages} messages`);
  process.exit(0);
}

main().catch((error) => fail(error.stack ?? String(error)));
