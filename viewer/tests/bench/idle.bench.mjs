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
    const evaluate = async (fn, ...args) => {
      const { result, exceptionDetails } = await send("Runtime.evaluate", {
        expression: `(${fn.toString()})(...${JSON.stringify(args)})`,
        awaitPromise: true,
        returnByValue: true,
      });
      if (exceptionDetails) throw new Error(exceptionDetails.exception?.description ?? exceptionDetails.text);
      return result.value;
    };
    figures.push(["desktop window idle on the overview", percent(await idleShare(send))]);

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
