// The attacks of bench/abuse_work_bench.sh, run by one careless or hostile device against the
// field listener while a normal device keeps asking for a small authenticated answer. For each
// attack: the conductor's peak RSS above its idle figure, the normal device's p99 while the
// attack runs, and whether (and how fast) everything answers as before once it stops.
//
// Environment: KIVO_CA (the conductor's root certificate), KIVO_PID (the serving process),
// KIVO_NORMAL and KIVO_ATTACKER (field session credentials, devices bench-1 and evil-1),
// KIVO_LISTENERS (credentials of ten more devices, "client_id=credential" joined by spaces),
// KIVO_WS (the folder that holds the `ws` package).
import fs from 'node:fs';
import https from 'node:https';
import { createRequire } from 'node:module';

const require = createRequire(`${process.env.KIVO_WS}/`);
const WebSocket = require('ws');

const base = 'https://127.0.0.1:7780';
const ca = fs.readFileSync(process.env.KIVO_CA);
const pid = process.env.KIVO_PID;
const normal = process.env.KIVO_NORMAL;
const attacker = process.env.KIVO_ATTACKER;
const listeners = (process.env.KIVO_LISTENERS || '').split(' ').filter(Boolean).map((pair) => pair.split('='));

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const now = () => Number(process.hrtime.bigint()) / 1e6;

function rss_kib() {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
}

// One request; {status, body, ms}. Status 0 when the connection failed.
function request(agent, method, path, credential, body, headers = {}) {
  return new Promise((resolve) => {
    const start = now();
    const req = https.request(
      `${base}${path}`,
      { method, agent, ca, headers: { Authorization: `Bearer ${credential}`, ...headers }, timeout: 120000 },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString(), ms: now() - start }));
        res.on('error', () => resolve({ status: 0, body: '', ms: now() - start }));
      },
    );
    req.on('error', () => resolve({ status: 0, body: '', ms: now() - start }));
    req.on('timeout', () => req.destroy());
    if (body !== undefined) req.write(body);
    req.end();
  });
}

const json = { 'Content-Type': 'application/json' };

function p99(values) {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil(sorted.length * 0.99) - 1)];
}

// The normal device: one keep-alive connection, a request every 20 ms.
class NormalDevice {
  constructor() {
    this.agent = new https.Agent({ keepAlive: true, maxSockets: 1 });
    this.samples = [];
    this.running = true;
    this.loop = this.run();
  }
  async run() {
    while (this.running) {
      const r = await request(this.agent, 'GET', '/api/bench/whoami', normal);
      this.samples.push({ at: now(), ms: r.ms, ok: r.status === 200 });
      await sleep(20);
    }
  }
  window(from, to) {
    return this.samples.filter((s) => s.at >= from && s.at < to);
  }
  async stop() {
    this.running = false;
    await this.loop;
  }
}

// Runs `attack` (an async function that ends when the attack has stopped) with RSS sampled
// every 50 ms; then waits for the normal device to get five answers in a row under 50 ms.
async function measure(name, device, attack) {
  const idle = [];
  for (let i = 0; i < 10; ++i) {
    idle.push(rss_kib());
    await sleep(50);
  }
  const idle_kib = idle.sort((a, b) => a - b)[5];
  let peak = idle_kib;
  const sampler = setInterval(() => {
    try {
      peak = Math.max(peak, rss_kib());
    } catch {
      peak = Infinity;
    }
  }, 50);
  const from = now();
  const notes = await attack();
  const to = now();
  clearInterval(sampler);
  const during = device.window(from, to);
  const failed = during.filter((s) => !s.ok).length;
  // Recovery: the first moment after which five answers in a row came back fine and fast.
  let recovered = NaN;
  const deadline = to + 30000;
  while (now() < deadline) {
    const last = device.window(to, now()).slice(-5);
    if (last.length === 5 && last.every((s) => s.ok && s.ms < 50)) {
      recovered = last[0].at - to;
      break;
    }
    await sleep(20);
  }
  const line =
    `${name.padEnd(34)} peak RSS +${((peak - idle_kib) / 1024).toFixed(1).padStart(7)} MiB` +
    `  normal p99 ${p99(during.map((s) => s.ms)).toFixed(1).padStart(7)} ms (${during.length} requests, ${failed} failed)` +
    `  recovery ${Number.isNaN(recovered) ? 'NOT WITHIN 30 s' : `${Math.max(0, recovered).toFixed(0)} ms`}  ${notes}`;
  console.log(line);
  return { peak_mib: (peak - idle_kib) / 1024, p99: p99(during.map((s) => s.ms)), recovered: !Number.isNaN(recovered) };
}

function open_socket(path) {
  return new Promise((resolve) => {
    const ws = new WebSocket(`wss://127.0.0.1:7780${path}`, { ca, maxPayload: 64 << 20 });
    ws.on('open', () => resolve({ ws, status: 101 }));
    ws.on('unexpected-response', (_req, res) => {
      res.resume();
      resolve({ ws: null, status: res.statusCode });
    });
    ws.on('error', () => resolve({ ws: null, status: 0 }));
  });
}

function count(statuses) {
  const by = {};
  for (const s of statuses) by[s] = (by[s] || 0) + 1;
  return Object.entries(by)
    .map(([s, n]) => `${n}x${s}`)
    .join(' ');
}

const attacks = {
  // Sixteen batches of 50 texts at once against the slow stand-in, while the normal device
  // posts 50 emergencies one after the other.
  async model_pool(device) {
    const agent = new https.Agent({ keepAlive: true, maxSockets: 64 });
    const texts = JSON.stringify({ texts: Array.from({ length: 50 }, (_, i) => `text ${i}`), target: 'de' });
    const batches = Array.from({ length: 16 }, () => request(agent, 'POST', '/api/translate/batch', attacker, texts, json));
    await sleep(500);
    const during = await emergencies('W1');
    const finished = [];
    for (const b of batches) b.then((r) => finished.push(r));
    await sleep(100);
    const early = count(finished.map((r) => r.status));
    const refusal = finished.find((r) => r.status !== 200)?.body ?? '';
    // The accepted batches are left to finish before the next attack.
    await Promise.all(batches);
    const emergency_p99 = p99(during.map((r) => r.ms));
    attacks.emergency_p99 = emergency_p99;
    return `emergency p99 ${emergency_p99.toFixed(1)} ms over 50 (${count(during.map((r) => r.status))}); batches answered while the emergencies ran: ${early} ${refusal}`;
  },

  // 300 mesh sockets and 100 translation sockets under the attacker's one session.
  async socket_flood() {
    const mesh = await Promise.all(Array.from({ length: 300 }, () => open_socket(`/ws/evil-1?join=${attacker}`)));
    const call = await Promise.all(Array.from({ length: 100 }, () => open_socket(`/call-translate/ws?session=${attacker}`)));
    await sleep(2000);
    for (const s of [...mesh, ...call]) s.ws?.terminate();
    return `/ws ${count(mesh.map((s) => s.status))}; /call-translate/ws ${count(call.map((s) => s.status))}`;
  },

  // Ten devices listen on the mesh; the attacker relays 16 MiB patient changes, reconnecting
  // whenever the hub drops it, for 10 s.
  async relay_flood() {
    const opened = await Promise.all(listeners.map(([id, credential]) => open_socket(`/ws/${id}?join=${credential}`)));
    let received = 0;
    for (const s of opened) s.ws?.on('message', (data) => (received += data.length));
    const frame = JSON.stringify({ type: 'patient_updated', patient: { notes: 'x'.repeat((16 << 20) - 100) } });
    const until = now() + 10000;
    let sent = 0;
    let connects = 0;
    while (now() < until) {
      const s = await open_socket(`/ws/evil-1?join=${attacker}`);
      if (!s.ws) {
        await sleep(100);
        continue;
      }
      ++connects;
      await new Promise((resolve) => {
        s.ws.on('close', resolve);
        s.ws.on('error', resolve);
        s.ws.send(frame, () => ++sent);
        setTimeout(() => s.ws.terminate(), 2000);
      });
    }
    await sleep(500);
    for (const s of opened) s.ws?.terminate();
    return `${sent} frames of 16 MiB over ${connects} connections; ${(received / 1048576).toFixed(1)} MiB reached the ${opened.filter((s) => s.ws).length} listeners`;
  },

  // 40 chat messages of 20 MB, then 600 of 16 KiB; then one 2-byte message is timed.
  async chat_flood() {
    const agent = new https.Agent({ keepAlive: true, maxSockets: 4 });
    const big = JSON.stringify({ message: 'x'.repeat(20_000_000) });
    const huge = [];
    for (let i = 0; i < 40; i += 4) {
      const four = await Promise.all(Array.from({ length: 4 }, () => request(agent, 'POST', '/api/mesh/chat', attacker, big, json)));
      huge.push(...four.map((r) => r.status));
    }
    const fitting = JSON.stringify({ message: 'y'.repeat(16384) });
    const small = [];
    for (let i = 0; i < 600; i += 8) {
      const eight = await Promise.all(Array.from({ length: 8 }, () => request(agent, 'POST', '/api/mesh/chat', attacker, fitting, json)));
      small.push(...eight.map((r) => r.status));
    }
    const tiny = await request(agent, 'POST', '/api/mesh/chat', normal, JSON.stringify({ message: 'ok' }), json);
    return `20 MB: ${count(huge)}; 16 KiB: ${count(small)}; then a 2-byte send took ${tiny.ms.toFixed(1)} ms (${tiny.status})`;
  },

  // Uploads of 16 MB attachments until the store refuses (at most 70 of them).
  async attachment_flood() {
    const agent = new https.Agent({ keepAlive: true, maxSockets: 1 });
    const boundary = 'benchboundary';
    const payload = Buffer.concat([
      Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="a.bin"\r\nContent-Type: application/octet-stream\r\n\r\n`),
      Buffer.alloc(16_000_000, 7),
      Buffer.from(`\r\n--${boundary}--\r\n`),
    ]);
    const statuses = [];
    let refusal = '';
    for (let i = 0; i < 70; ++i) {
      const r = await request(agent, 'POST', '/api/mesh/chat/upload', attacker, payload, {
        'Content-Type': `multipart/form-data; boundary=${boundary}`,
      });
      statuses.push(r.status);
      if (r.status !== 200) {
        refusal = r.body;
        break;
      }
    }
    return `${count(statuses)}${refusal ? ` then ${refusal}` : ''}`;
  },
};

// 50 emergencies one after the other; their latencies.
async function emergencies(tag) {
  const agent = new https.Agent({ keepAlive: true, maxSockets: 1 });
  const answers = [];
  for (let i = 0; i < 50; ++i) {
    answers.push(await request(agent, 'POST', '/api/mesh/emergency', normal, JSON.stringify({ ward: tag, bed: String(i) }), json));
  }
  return answers;
}

const device = new NormalDevice();
await sleep(1000);
{
  const idle = await emergencies('idle');
  console.log(`${'emergency, nothing else running'.padEnd(34)} p99 ${p99(idle.map((r) => r.ms)).toFixed(1)} ms over 50 (${count(idle.map((r) => r.status))})`);
}
const only = (process.env.KIVO_ATTACKS || 'model_pool,socket_flood,relay_flood,chat_flood,attachment_flood').split(',');
const results = {};
for (const name of only) results[name] = await measure(name, device, () => attacks[name](device));
await device.stop();
const bad = Object.values(results).some((r) => r.peak_mib >= 1024 || r.p99 >= 250 || !r.recovered) ||
  (results.model_pool && !(attacks.emergency_p99 < 100));
process.exit(bad ? 1 : 0);
