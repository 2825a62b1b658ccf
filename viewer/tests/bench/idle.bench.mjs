// What the front end costs while nobody touches it, and what a large attachment costs in the
// desktop window. A benchmark, not a test: it prints the figures and asserts nothing.
//
// Idle: the desktop window (the real kivo-triage on a private X server) and a phone-sized
// headless Chromium admitted to the conductor, each on the overview with its hub socket
// connected, left alone for IDLE_S seconds; busy is the main thread's task time over that
// span (the web engine's own TaskDuration metric), as a share of it. Goal: under 2 %.
//
// Attachment (window only): a FILE_MIB MiB file stored through the window's command bridge as
// the front end does, then read back from the loopback listener as the preview does; the time
// of each and the page's heap growth over each.
//
// With KIVO_IDLE_TRACE set, each idle span is followed by a trace of the same length and the
// main thread's heaviest trace events and script functions are printed: where the time went.
//
//   KIVO_TRIAGE=... KIVO_PROBE=... KIVO_RESOURCES_DIR=... tests/viewer/private_network.sh node tests/bench/idle.bench.mjs
import { Conductor, launchBrowser } from "../browser/harness.mjs";
import { DesktopApp } from "../desktop/harness.mjs";
import { waitFor } from "../support/processes.mjs";

const IDLE_S = Number(process.env.KIVO_IDLE_SECONDS ?? 60);
const FILE_MIB = 50;
const percent = (value) => (value * 100).toFixed(2) + " %";
const mib = (bytes) => (bytes / 1024 / 1024).toFixed(1) + " MiB";
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function taskSeconds(send) {
  const { metrics } = await send("Performance.getMetrics");
  return metrics.find((metric) => metric.name === "TaskDuration")?.value ?? NaN;
}

/** Busy share of the main thread over IDLE_S seconds of doing nothing. */
async function idleShare(send) {
  await send("Performance.enable");
  const before = await taskSeconds(send);
  const started = Date.now();
  await sleep(IDLE_S * 1000);
  const after = await taskSeconds(send);
  return (after - before) / ((Date.now() - started) / 1000);
}

/** The main thread's heaviest trace events (inclusive time) over IDLE_S seconds, and with
 *  `profile` its script functions by their own time. */
async function traceIdle(send, on, profile = true) {
  const events = [];
  let done;
  const complete = new Promise((resolve) => (done = resolve));
  on("Tracing.dataCollected", ({ value }) => events.push(...value));
  on("Tracing.tracingComplete", () => done());
  if (profile) {
    await send("Profiler.enable");
    await send("Profiler.setSamplingInterval", { interval: 1000 });
    await send("Profiler.start");
  }
  await send("Tracing.start", {
    transferMode: "ReportEvents",
    traceConfig: { includedCategories: ["devtools.timeline", "disabled-by-default-devtools.timeline", "blink", "cc", "v8"] },
  });
  await sleep(IDLE_S * 1000);
  await send("Tracing.end");
  await complete;
  const main = events.find((e) => e.name === "thread_name" && e.args?.name === "CrRendererMain");
  const totals = new Map();
  const open = new Map();
  for (const event of events) {
    if (!main || event.pid !== main.pid || event.tid !== main.tid) continue;
    let key = event.name;
    const data = event.args?.data;
    if (data?.url || data?.functionName) key += " " + (data.functionName || "") + " " + (data.url || "").split("/").pop() + ":" + (data.lineNumber ?? "");
    if (event.ph === "X") {
      const row = totals.get(key) ?? { ms: 0, count: 0 };
      row.ms += (event.dur ?? 0) / 1000;
      row.count++;
      totals.set(key, row);
    } else if (event.ph === "B") open.set(event.name, event.ts);
    else if (event.ph === "E" && open.has(event.name)) {
      const row = totals.get(key) ?? { ms: 0, count: 0 };
      row.ms += (event.ts - open.get(event.name)) / 1000;
      row.count++;
      totals.set(key, row);
      open.delete(event.name);
    }
  }
  console.log("  trace, main thread, inclusive ms over " + IDLE_S + " s:");
  for (const [key, row] of [...totals].sort((a, b) => b[1].ms - a[1].ms).slice(0, 30)) {
    console.log("    " + row.ms.toFixed(1).padStart(9) + " ms " + String(row.count).padStart(6) + "x  " + key);
  }
  if (profile) printProfile((await send("Profiler.stop")).profile);
}

function printProfile(profile) {
  const self = new Map();
  const byId = new Map(profile.nodes.map((node) => [node.id, node]));
  const interval = (profile.endTime - profile.startTime) / 1000 / Math.max(1, profile.samples.length);
  const hits = new Map();
  for (const id of profile.samples) hits.set(id, (hits.get(id) ?? 0) + 1);
  for (const [id, count] of hits) {
    const { callFrame } = byId.get(id);
    const key = callFrame.functionName + " " + callFrame.url.split("/").pop() + ":" + callFrame.lineNumber;
    self.set(key, (self.get(key) ?? 0) + count * interval);
  }
  console.log("  script profile, self ms:");
  for (const [key, ms] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 25)) console.log("    " + ms.toFixed(1).padStart(9) + " ms  " + key);
}

const figures = {
  push([what, value]) {
    console.log(what.padEnd(56) + value);
  },
};

// ---- the phone
if (!process.env.KIVO_BENCH_WINDOW_ONLY) {
  const conductor = await Conductor.start();
  const browser = await launchBrowser(conductor);
  try {
    const context = await browser.newContext({
      serviceWorkers: "block",
      viewport: { width: 390, height: 844 },
      deviceScaleFactor: 3,
      isMobile: true,
      hasTouch: true,
    });
    const page = await context.newPage();
    await page.goto(await conductor.joinLink({ name: "Phone", role: "medic" }));
    await page.waitForSelector(".dashboard");
    // the hub lists the phone once its socket is up
    for (let tries = 0; tries < 100; tries++) {
      const clients = await conductor.command("mesh_clients").catch(() => []);
      if (Array.isArray(clients) && clients.some((client) => client.name === "Phone")) break;
      await sleep(200);
    }
    const cdp = await context.newCDPSession(page);
    figures.push(["phone (390 × 844) idle on the overview", percent(await idleShare((method, params) => cdp.send(method, params)))]);
    if (process.env.KIVO_IDLE_TRACE) await traceIdle((method, params) => cdp.send(method, params), (name, listener) => cdp.on(name, listener));
  } finally {
    await browser.close();
    await conductor.stop();
  }
}

// ---- the desktop window
{
  const app = await DesktopApp.start();
  try {
    await app.listenersUp();
    // the leader's window: its hub socket on the loopback hub
    await app.openAsLeader();
    await waitFor("the overview", () => app.evaluate(() => document.querySelector(".dashboard") !== null), 120_000, 500);
    const send = (method, params) => app.cdp.send(method, params, 300_000);
    // evaluate with room for the large file
    const evaluate = (fn, ...args) => app.evaluateWithin(300_000, fn, ...args);
    figures.push(["desktop window idle on the overview", percent(await idleShare(send))]);
    // the window's engine leaves the profiler's commands unanswered once it has traced
    if (process.env.KIVO_IDLE_TRACE) await traceIdle(send, (name, listener) => app.cdp.on(name, listener), false);

    const heap = async () => (await send("Runtime.getHeapUsage")).usedSize;
    await send("HeapProfiler.collectGarbage");
    const patientId = await evaluate(async () => {
      const id = "PAT-20261220-000000001-001";
      await window.__KIVO__.invoke("create_patient", { record: { id, name: "Bench", age: 30, sex: "F", status: "active", admittedAt: "2026-12-20T00:00:00.000Z" } });
      return id;
    });
    const heapBefore = await heap();
    // the command bridge's road for an upload, as the window's uploadAttachment once sent it
    const upload = await evaluate(
      async (id, size) => {
        const file = new File([new Uint8Array(size).fill(7)], "wound.mp4", { type: "video/mp4" });
        const t0 = performance.now();
        const data = Array.from(new Uint8Array(await file.arrayBuffer()));
        await window.__KIVO__.invoke("upload_attachment", { patientId: id, filename: file.name, data });
        return performance.now() - t0;
      },
      patientId,
      FILE_MIB * 1024 * 1024,
    );
    const heapAfterUpload = await heap();
    await send("HeapProfiler.collectGarbage");
    const heapBeforeRead = await heap();
    // what the preview's loadAttachment does: one binary body from the loopback listener
    const read = await evaluate(async (id) => {
      const session = await window.__KIVO__.invoke("desktop_field_session", { clientId: "bench", name: "Bench", role: "medic" });
      const t0 = performance.now();
      const response = await fetch("http://127.0.0.1:7778/api/patients/" + id + "/attachments/wound.mp4", {
        headers: { Authorization: "Bearer " + session.access_token },
      });
      const blob = await response.blob();
      const url = URL.createObjectURL(blob);
      const took = performance.now() - t0;
      URL.revokeObjectURL(url);
      return { took, size: blob.size };
    }, patientId);
    const heapAfterRead = await heap();
    figures.push([`${FILE_MIB} MiB upload through the command bridge`, upload.toFixed(0) + " ms, heap +" + mib(heapAfterUpload - heapBefore)]);
    figures.push([`${FILE_MIB} MiB read for the preview (${mib(read.size)})`, read.took.toFixed(0) + " ms, heap +" + mib(heapAfterRead - heapBeforeRead)]);
  } finally {
    await app.stop();
  }
}
