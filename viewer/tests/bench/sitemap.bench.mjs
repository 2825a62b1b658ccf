// The site map in headless Chromium against the real conductor, timed: a site of 20 wards of
// 20 beds, 10 locations, 100 items and 300 people. Dragging a ward (long tasks, the saves it
// sends), each 3 s data refresh, and the device view's first draw with 200 devices. A
// benchmark, not a test: it prints the figures (medians, with the first run or the worst beside
// them) and asserts nothing.
//
// React's work runs in tasks of its scheduler (a MessageChannel); the page's channel is wrapped
// so that each such task's duration is recorded with whether it changed the map's DOM. The 200
// devices are a scripted answer of /api/mesh/clients: the conductor would need 200 hub sockets.
//
//   KIVO_PROBE=... KIVO_RESOURCES_DIR=... tests/viewer/private_network.sh node tests/bench/sitemap.bench.mjs
import { Conductor, launchBrowser, openLeaderNetworkPanel, recordRequests } from "../browser/harness.mjs";

const RUNS = 5;
const DRAW_RUNS = 15;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)] ?? NaN;
const max = (values) => values.reduce((a, b) => Math.max(a, b), 0);
const ms = (value) => value.toFixed(1) + " ms";
const rooms = Array.from({ length: 20 }, (_, r) => "R" + String(r + 1).padStart(2, "0"));
const patientId = (n) => "PAT-20261220-" + String(n).padStart(9, "0") + "-" + (n % 36 ** 3).toString(36).padStart(3, "0");

// Runs in the page before its scripts: scheduler task timing and long tasks.
function instrument() {
  window.__tasks = [];
  window.__long = [];
  const Native = window.MessageChannel;
  const onmessage = Object.getOwnPropertyDescriptor(MessagePort.prototype, "onmessage");
  window.MessageChannel = function MessageChannel() {
    const channel = new Native();
    const port = channel.port1;
    Object.defineProperty(port, "onmessage", {
      get: () => onmessage.get.call(port),
      set: (handler) =>
        onmessage.set.call(
          port,
          handler &&
            function (event) {
              const start = performance.now();
              try {
                return handler.call(this, event);
              } finally {
                const changed = window.__map ? window.__map.takeRecords().length : 0;
                window.__tasks.push({ start, took: performance.now() - start, changed });
              }
            },
        ),
    });
    return channel;
  };
  window.MessageChannel.prototype = Native.prototype;
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) window.__long.push({ start: entry.startTime, took: entry.duration });
  }).observe({ type: "longtask" });
}

const conductor = await Conductor.start();
const browser = await launchBrowser(conductor);
try {
  const [first] = await conductor.command("list_wards");
  const wardIds = [first.id, ...Array.from({ length: 19 }, (_, w) => "ward-" + (w + 2))];
  for (const [w, id] of wardIds.entries()) {
    await conductor.command("save_ward_config", { id, config: { id, name: "Ward " + (w + 1), columns: 4, rooms } });
  }
  for (let l = 1; l <= 10; l++) await conductor.command("add_inventory_location", { loc: { id: "loc-" + l, name: "Store " + l } });
  for (let i = 0; i < 100; i++) {
    await conductor.command("add_inventory_item", {
      item: { id: "item-" + i, name: "Item " + i, quantity: i, minThreshold: 10, category: "Sanitation", alternatives: [], locationId: "loc-" + ((i % 10) + 1), purpose: "medical", unit: "bars", dietaryTags: [], bestBefore: "" },
    });
  }
  const person = (n) => ({
    id: patientId(n),
    name: "Person " + n,
    age: 20 + (n % 60),
    sex: n % 2 ? "F" : "M",
    wardId: wardIds[n % 20],
    roomNumber: rooms[Math.floor(n / 20) % 20],
    status: "active",
    admittedAt: "2026-12-20T00:00:00.000Z",
    triage: { priority: "T" + ((n % 4) + 1) },
  });
  for (let n = 1; n <= 300; n++) await conductor.command("create_patient", { record: person(n) });

  const devices = Array.from({ length: 200 }, (_, d) => ({
    client_id: "node-bench-" + d,
    name: "Device " + d,
    role: d % 3 ? "responder" : "medic",
    connected_at: "2026-12-20T10:" + String(Math.floor(d / 60)).padStart(2, "0") + ":" + String(d % 60).padStart(2, "0") + ".000000000+00:00",
    last_seen: "2026-12-20T10:00:00.000000000+00:00",
    is_leader: false,
  }));

  const context = await browser.newContext({ serviceWorkers: "block" });
  const page = await context.newPage();
  await page.addInitScript(instrument);
  await page.routeWebSocket(/\/ws\/node-/, () => {});
  await page.route("**/api/mesh/clients", (route) => route.fulfill({ json: devices }));
  const requests = recordRequests(page);
  await openLeaderNetworkPanel(page, conductor, { name: "Bench" });

  const siteButton = page.locator(".network-switch button").nth(0);
  const watchMap = () =>
    page.evaluate(() => {
      window.__map = new MutationObserver(() => {});
      window.__map.observe(document.querySelector(".sitemap"), { subtree: true, childList: true, attributes: true, characterData: true });
    });
  const since = (name, from) => page.evaluate(([key, t]) => window[key].filter((e) => e.start >= t), [name, from]);
  const now = () => page.evaluate(() => performance.now());

  await siteButton.click();
  await page.waitForSelector('.sitemap [data-node="ward-20"]');
  await page.locator(".sitemap svg").scrollIntoViewIfNeeded();
  await watchMap();
  await page.waitForTimeout(4000);

  // Dragging a ward (the last drawn, so that no other lies over it): 120 pointer steps, then
  // a second of quiet.
  const drags = [];
  for (let run = 0; run < RUNS; run++) {
    const node = page.locator(`.sitemap [data-node="${wardIds[19]}"]`);
    await node.click();
    const handle = await node.locator('[data-action="move"]').boundingBox();
    const box = await page.locator(".sitemap svg").boundingBox();
    const from = { x: handle.x + handle.width / 2, y: handle.y + handle.height / 2 };
    const to = { x: box.x + box.width * 0.5, y: box.y + box.height * (0.2 + 0.1 * run) };
    const posted = requests.filter((r) => r.method === "POST" && r.path === "/api/sitemap").length;
    const t0 = await now();
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    for (let i = 1; i <= 120; i++) await page.mouse.move(from.x + ((to.x - from.x) * i) / 120, from.y + ((to.y - from.y) * i) / 120);
    await page.mouse.up();
    const t1 = await now();
    await page.waitForTimeout(1000);
    const steps = (await since("__tasks", t0)).filter((t) => t.start <= t1 && t.changed > 0).map((t) => t.took);
    const long = (await since("__long", t0)).map((t) => t.took);
    drags.push({ steps, long, posts: requests.filter((r) => r.method === "POST" && r.path === "/api/sitemap").length - posted });
    await page.keyboard.press("Escape");
  }
  const allSteps = drags.flatMap((d) => d.steps);
  console.log(
    `drag a ward (${RUNS} drags of 120 steps): map commit per step median ${ms(median(allSteps))}, worst ${ms(max(allSteps))} over ${allSteps.length} commits; ` +
      `long tasks over 50 ms ${drags.map((d) => d.long.length).join("/")} (longest ${ms(max(drags.flatMap((d) => d.long)))}); ` +
      `POST /api/sitemap per drag ${drags.map((d) => d.posts).join("/")}`,
  );

  // The 3 s data refresh, unchanged data, then with a person added before each refresh; beside
  // it the same time with the map closed (the dashboard's own polls).
  const window15 = async () => {
    const t0 = await now();
    await page.waitForTimeout(15_000);
    return since("__tasks", t0);
  };
  const unchanged = await window15();
  const added = [];
  {
    const t0 = await now();
    for (let n = 0; n < 5; n++) {
      await conductor.command("create_patient", { record: person(301 + n) });
      await page.waitForTimeout(3000);
    }
    added.push(...(await since("__tasks", t0)));
  }
  await page.click('.sitemap-bar button[aria-label="Close"]');
  await page.evaluate(() => (window.__map = null));
  const closed = await window15();
  const describe = (tasks) => {
    const sorted = tasks.map((t) => t.took).sort((a, b) => b - a);
    return `${tasks.length} scheduler tasks, longest ${sorted.slice(0, 5).map(ms).join(", ")}`;
  };
  console.log(`data refresh, 15 s with the site map open, data unchanged: ${describe(unchanged)}`);
  console.log(`data refresh, 15 s with the site map open, a person added every 3 s: ${describe(added)}; map commits ${added.filter((t) => t.changed > 0).map((t) => ms(t.took)).join(", ")}`);
  console.log(`baseline, 15 s with the map closed: ${describe(closed)}`);

  // The device view's first draw: from the click to the commit holding 200 devices, and to the
  // frame after it (which includes waiting for that frame); beside them the main thread's busy
  // time over the same span (script, style, layout; the browser's own counters).
  const cdp = await context.newCDPSession(page);
  await cdp.send("Performance.enable");
  const busy = async () => (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "TaskDuration").value * 1000;
  const draws = [];
  for (let run = 0; run < DRAW_RUNS; run++) {
    const before = await busy();
    const draw = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const button = document.querySelectorAll(".network-switch button")[1];
          const t0 = performance.now();
          let committed = 0;
          const observer = new MutationObserver(() => {
            if (committed || document.querySelectorAll(".sitemap [data-device]").length !== 200) return;
            committed = performance.now() - t0;
            observer.disconnect();
            requestAnimationFrame(() => setTimeout(() => resolve({ committed, framed: performance.now() - t0 })));
          });
          observer.observe(document.body, { subtree: true, childList: true });
          button.click();
        }),
    );
    draws.push({ ...draw, busy: (await busy()) - before });
    await page.click('.sitemap-bar button[aria-label="Close"]');
    await page.waitForTimeout(300);
  }
  const figure = (key) => `median ${ms(median(draws.map((d) => d[key])))} (first ${ms(draws[0][key])})`;
  console.log(
    `device view, 200 devices, first draw over ${DRAW_RUNS} openings: committed ${figure("committed")}, next frame ${figure("framed")}, ` +
      `main thread busy ${figure("busy")}`,
  );
  await context.close();
} finally {
  await browser.close();
  await conductor.stop();
}
