// What a large attachment costs through the record view of the desktop window (the real
// kivo-triage on a private X server; only the window adds attachments): a FILE_MIB MiB video
// chosen in the panel's picker until its tile shows, then opened in the preview until its
// player is there. Beside it, in the same run, the command bridge's old road for a
// BASELINE_MIB MiB file (the bytes as a JSON array of numbers through `upload_attachment`). A
// benchmark, not a test: it prints the figures and asserts nothing. Goal: upload and preview
// each under 3 s, heap growth under 2x the file.
//
// Time is measured in the page, from the picker's change to the first check that finds the
// tile (the player); heap is the page's JS heap (Runtime.getHeapUsage), sampled every 20 ms
// while the step runs: its peak above the heap before the step.
//
//   KIVO_TRIAGE=... KIVO_PROBE=... KIVO_RESOURCES_DIR=... tests/viewer/private_network.sh \
//     node tests/bench/attachment.bench.mjs
import { DesktopApp } from "../desktop/harness.mjs";
import { waitFor } from "../support/processes.mjs";

const FILE_MIB = Number(process.env.KIVO_BENCH_FILE_MIB ?? 50);
const BASELINE_MIB = Number(process.env.KIVO_BENCH_BASELINE_MIB ?? 5);
const ID = "PAT-20261220-000000001-001";
const RECORD = { id: ID, name: "Bench", age: 30, sex: "F", wardId: "", status: "active", admittedAt: "2026-12-20T00:00:00.000Z" };
const mib = (bytes) => (bytes / 1024 / 1024).toFixed(1) + " MiB";
const print = (what, value) => console.log(what.padEnd(60) + value);

// In the page: a file as the picker hands it over, kept until `choose` gives it to the panel.
function makeFile(size, name) {
  window.__benchFile = new File([new Uint8Array(size).fill(7)], name, { type: "video/mp4" });
}

// In the page: the kept file chosen in the panel's picker; resolves with the milliseconds
// until its tile shows.
function choose(name) {
  const input = document.querySelector('[data-testid="attachment-input"]');
  const transfer = new DataTransfer();
  transfer.items.add(window.__benchFile);
  window.__benchFile = null;
  input.files = transfer.files;
  const t0 = performance.now();
  input.dispatchEvent(new Event("change", { bubbles: true }));
  return new Promise((resolve) => {
    const check = () =>
      document.querySelector(`.attachment-tile[data-name="${name}"]`) ? resolve(performance.now() - t0) : setTimeout(check, 5);
    check();
  });
}

// In the page: the tile opened; resolves with the milliseconds until the player is there.
function preview(name) {
  const t0 = performance.now();
  document.querySelector(`.attachment-tile[data-name="${name}"]`).click();
  return new Promise((resolve) => {
    const check = () => (document.querySelector(".attachment-preview video") ? resolve(performance.now() - t0) : setTimeout(check, 5));
    check();
  });
}

// In the window: the old road, timed from reading the file to the command's answer.
async function commandUpload(id, size) {
  const file = new File([new Uint8Array(size).fill(7)], "baseline.mp4", { type: "video/mp4" });
  const t0 = performance.now();
  const data = Array.from(new Uint8Array(await file.arrayBuffer()));
  await window.__KIVO__.invoke("upload_attachment", { patientId: id, filename: file.name, data });
  return performance.now() - t0;
}

// Runs `step` (a promise of milliseconds) while sampling the heap; the heap before it was
// taken after a collection.
async function measured(send, step) {
  await send("HeapProfiler.collectGarbage");
  const before = (await send("Runtime.getHeapUsage")).usedSize;
  let peak = before;
  let running = true;
  const sampling = (async () => {
    while (running) {
      peak = Math.max(peak, (await send("Runtime.getHeapUsage")).usedSize);
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  })();
  try {
    const took = await step();
    return { took, growth: peak - before };
  } finally {
    running = false;
    await sampling;
  }
}

const figure = ({ took, growth }, size) =>
  `${took.toFixed(0)} ms, heap +${mib(growth)} (${(growth / size).toFixed(2)}x the file)`;

async function benchPanel(label, send, evaluate, openPanel) {
  const size = FILE_MIB * 1024 * 1024;
  await openPanel();
  await evaluate(makeFile, size, "wound.mp4");
  const upload = await measured(send, () => evaluate(choose, "wound.mp4"));
  print(`${label}: ${FILE_MIB} MiB upload from the picker`, figure(upload, size));
  const shown = await measured(send, () => evaluate(preview, "wound.mp4"));
  print(`${label}: ${FILE_MIB} MiB preview until the player`, figure(shown, size));
}

// ---- the desktop window
if (!process.env.KIVO_TRIAGE) throw new Error("KIVO_TRIAGE is not set: the benchmark runs the desktop window");
{
  const app = await DesktopApp.start();
  try {
    await app.listenersUp();
    await app.openAsLeader();
    await waitFor("the top bar", () => app.evaluate(() => document.querySelector(".topbar") !== null), 120_000, 500);
    const send = (method, params) => app.cdp.send(method, params, 600_000);
    const evaluate = (fn, ...args) => app.evaluateWithin(600_000, fn, ...args);
    await evaluate((record) => window.__KIVO__.invoke("create_patient", { record }), RECORD);
    await benchPanel("window", send, evaluate, async () => {
      await evaluate(() => [...document.querySelectorAll(".tab-btn")].find((b) => b.textContent.includes("Fieldkit Care Map")).click());
      await waitFor("the care card", () => app.evaluate((id) => document.querySelector(`[data-patient="${id}"] button`) !== null, ID), 30_000, 100);
      await evaluate(
        (id) => [...document.querySelectorAll(`[data-patient="${id}"] button`)].find((b) => b.textContent === "Open").click(),
        ID,
      );
      await waitFor("the panel", () => app.evaluate(() => document.querySelector(".attachments-section") !== null), 30_000, 100);
    });
    await evaluate(() => document.querySelector(".attachment-preview").click());
    const size = BASELINE_MIB * 1024 * 1024;
    const baseline = await measured(send, () => evaluate(commandUpload, ID, size));
    print(`window: ${BASELINE_MIB} MiB through the command bridge (the old road)`, figure(baseline, size));
  } finally {
    await app.stop();
  }
}
