// The care map and the record view in headless Chromium against the real conductor, timed:
// the map of 500 people in 20 wards, the panel of a record with 200 events and 20 attachments,
// the three vitals charts over 500 readings. A benchmark, not a test: it prints the figures
// (median of five runs, with the first, cold run beside it) and asserts nothing.
//
//   KIVO_PROBE=... KIVO_RESOURCES_DIR=... tests/viewer/private_network.sh node tests/bench/record.bench.mjs
import { Conductor, launchBrowser } from "../browser/harness.mjs";

const RUNS = 5;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const id = (n) => "PAT-20261220-" + String(n).padStart(9, "0") + "-" + (n % 36 ** 3).toString(36).padStart(3, "0");

const conductor = await Conductor.start();
const browser = await launchBrowser(conductor);
try {
  const wards = await conductor.command("list_wards");
  const wardIds = [wards[0].id, ...Array.from({ length: 19 }, (_, i) => "ward-" + (i + 2))];
  for (let n = 1; n <= 500; n++) {
    await conductor.command("create_patient", {
      record: { id: id(n), name: "Person " + n, age: 20 + (n % 60), sex: n % 2 ? "F" : "M", wardId: wardIds[n % 20], status: "active" },
    });
  }
  const busy = id(1);
  const start = Date.parse("2026-12-20T00:00:00.000Z");
  for (let e = 0; e < 200; e++) {
    await conductor.command("add_patient_event", {
      patientId: busy,
      event: { id: "EVT-" + e, timestamp: new Date(start + e * 60_000).toISOString(), type: e % 2 ? "note" : "medication", summary: "Entry " + e },
    });
  }
  for (let a = 0; a < 20; a++) {
    await conductor.command("upload_attachment", { patientId: busy, filename: "file-" + a + ".txt", data: [...Buffer.from("x".repeat(2048))] });
  }
  const charted = id(2);
  for (let e = 0; e < 500; e++) {
    await conductor.command("add_patient_event", {
      patientId: charted,
      event: {
        id: "EVT-V" + e,
        timestamp: new Date(Date.now() - (500 - e) * 60_000).toISOString(),
        type: "vitals",
        summary: `HR: ${70 + (e % 30)} | SBP: ${110 + (e % 20)} | RR: ${14 + (e % 6)} | SpO2: ${94 + (e % 5)} | GCS: 15 | Temp(C): 37.${e % 9}`,
      },
    });
  }

  const context = await browser.newContext({ serviceWorkers: "block" });
  const page = await context.newPage();
  await page.goto(await conductor.joinLink({ name: "Bench", role: "medic" }));
  await page.waitForSelector(".topbar");

  // Time from the click to the first frame in which `ready` holds, measured in the page.
  const timed = (click, ready) =>
    page.evaluate(
      ([clickSource, readySource]) =>
        new Promise((resolve) => {
          const clickNow = new Function(clickSource);
          const isReady = new Function("return (" + readySource + ")");
          const t0 = performance.now();
          clickNow();
          const poll = () => (isReady() ? resolve(performance.now() - t0) : requestAnimationFrame(poll));
          poll();
        }),
      [click, ready],
    );

  const mapTimes = [];
  const panelTimes = [];
  const chartTimes = [];
  for (let run = 0; run < RUNS; run++) {
    await page.click('.tab-btn:has-text("Add Person")');
    mapTimes.push(
      await timed(
        `[...document.querySelectorAll(".tab-btn")].find((b) => b.textContent.includes("Fieldkit Care Map")).click()`,
        `document.querySelectorAll(".care-card").length === 20 && document.querySelectorAll(".care-member").length === 500`,
      ),
    );
    panelTimes.push(
      await timed(
        `[...document.querySelectorAll('[data-patient="${busy}"] button')].find((b) => b.textContent === "Open").click()`,
        `document.querySelectorAll(".attachment-tile").length === 20 && document.querySelectorAll(".attachment-thumb .attachment-icon").length === 20 && !!document.querySelector(".patient-panel-tabs")`,
      ),
    );
    await page.click(".patient-panel-close");
    await page.locator(`[data-patient="${charted}"] button:has-text("Open")`).click();
    await page.waitForSelector(".patient-panel-tabs");
    chartTimes.push(
      await timed(
        `[...document.querySelectorAll('.patient-panel-tabs [role=tab]')].find((b) => b.textContent === "Vitals").click()`,
        `document.querySelectorAll(".vitals-chart .recharts-line-curve").length === 6`,
      ),
    );
    await page.click(".patient-panel-close");
  }
  const show = (label, times) =>
    console.log(`${label}: median ${median(times).toFixed(1)} ms over ${RUNS} runs (first ${times[0].toFixed(1)} ms)`);
  show("care map, 500 people in 20 wards", mapTimes);
  show("panel, 200 events and 20 attachments", panelTimes);
  show("three charts, 500 vitals readings (first run loads the chart chunk)", chartTimes);
  await context.close();
} finally {
  await browser.close();
  await conductor.stop();
}
