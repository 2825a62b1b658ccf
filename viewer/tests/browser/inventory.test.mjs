// The stock tab and the overview in phones' browsers against the real conductor: several
// devices change the same stock, every screen converges on what the store holds (read back by
// a process of its own), and the overview's chart arrives in its own chunk.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { beforeAll, describe, expect, it } from "vitest";
import { buildPath, run, waitFor } from "../support/processes.mjs";
import { recordRequests } from "./harness.mjs";
import { conductorAndBrowser } from "./suite.mjs";

const item = (id, name, quantity, minThreshold, extra = {}) => ({
  id,
  name,
  quantity,
  minThreshold,
  category: "Sanitation",
  alternatives: ["Ash"],
  locationId: "loc-1",
  purpose: "medical",
  unit: "bars",
  dietaryTags: [],
  bestBefore: "",
  ...extra,
});

// Records every long task of the page's main thread.
const watchLongTasks = () => {
  window.__long = [];
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) window.__long.push(Math.round(entry.duration));
  }).observe({ type: "longtask", buffered: true });
};

describe("stock and the overview in a browser", () => {
  let conductor;
  let browser;

  conductorAndBrowser((started) => ({ conductor, browser } = started));

  beforeAll(async () => {
    await conductor.command("add_inventory_item", { item: item("inv-test-soap", "Test Soap", 20, 10) });
    await conductor.command("add_inventory_location", { loc: { id: "loc-gate", name: "Gate" } });
  });

  async function device(name) {
    const context = await browser.newContext({ serviceWorkers: "block" });
    const page = await context.newPage();
    await page.addInitScript(watchLongTasks);
    const requests = recordRequests(page);
    await page.goto(await conductor.joinLink({ name, role: "medic" }));
    await page.waitForSelector(".topbar");
    return { context, page, requests };
  }

  async function stockTab(d) {
    await d.page.click('.tab-btn:has-text("Food & Supplies")');
    await d.page.waitForSelector(".inventory-screen .stock-card");
  }

  const stored = async (id) => (await conductor.probeCmd("get_inventory")).value.find((entry) => entry.id === id);
  const shown = (d, id) => d.page.locator(`.stock-card[data-id="${id}"] .stock-qty`).textContent();

  it("takes 3 as Ana through the consume route and the store holds the lowered quantity", async () => {
    const ana = await device("Ana");
    await stockTab(ana);
    const card = ana.page.locator('.stock-card[data-id="inv-test-soap"]');
    await card.locator("button", { hasText: "Take" }).click();
    await ana.page.fill('[role="dialog"] input', "21");
    expect(await ana.page.locator('[role="dialog"] button', { hasText: "Confirm -21" }).isDisabled()).toBe(true);
    await ana.page.fill('[role="dialog"] input', "3");
    await ana.page.click('[role="dialog"] button:has-text("Confirm -3")');
    await ana.page.locator('[role="dialog"]').waitFor({ state: "detached" });
    const post = ana.requests.find((r) => r.method === "POST" && r.path === "/api/inventory/inv-test-soap/consume");
    expect([post.search, JSON.parse(post.body)]).toEqual(["?modified_by=Ana", { amount: 3 }]);
    expect((await stored("inv-test-soap")).quantity).toBe(17);
    expect(await shown(ana, "inv-test-soap")).toBe("17");
    await ana.context.close();
  });

  it("three writers on one item: both screens converge on the stored quantity", async () => {
    const ana = await device("Ana");
    const ben = await device("Ben");
    await stockTab(ana);
    await stockTab(ben);
    const take = async (d, amount) => {
      await d.page.locator('.stock-card[data-id="inv-test-soap"] button', { hasText: "Take" }).click();
      await d.page.fill('[role="dialog"] input', String(amount));
      await d.page.click(`[role="dialog"] button:has-text("Confirm -${amount}")`);
      await d.page.locator('[role="dialog"]').waitFor({ state: "detached" });
    };
    const before = (await stored("inv-test-soap")).quantity;
    await Promise.all([take(ana, 2), take(ben, 4), conductor.command("restock_inventory", { id: "inv-test-soap", restock: { amount: 5 }, modifiedBy: "Cleo" })]);
    const truth = (await stored("inv-test-soap")).quantity;
    expect(truth).toBe(before - 2 - 4 + 5);
    for (const d of [ana, ben]) {
      await waitFor("the screen to show " + truth, async () => (await shown(d, "inv-test-soap")) === String(truth), 10_000);
    }
    // both takes and the restock are in the shared log, newest last
    const log = await ana.page.locator(".activity-entry").allTextContents();
    expect(log.filter((line) => line.includes("Test Soap [")).slice(-3).map((line) => line.split(" ")[1]).sort()).toEqual(["Ana", "Ben", "Cleo"]);
    await ana.context.close();
    await ben.context.close();
  });

  it("a location deleted on one device makes the other select the first location", async () => {
    const ana = await device("Ana");
    const ben = await device("Ben");
    await stockTab(ana);
    await stockTab(ben);
    await ben.page.selectOption('select[aria-label="Location"]', "loc-gate");
    await ana.page.selectOption('select[aria-label="Location"]', "loc-gate");
    await ana.page.click("text=⚙️ Configure");
    await ana.page.click('[role="dialog"] button:has-text("Delete Location")');
    await ana.page.click('[role="dialog"] button:has-text("Are you sure?")');
    await ana.page.locator('[role="dialog"]').waitFor({ state: "detached" });
    expect(await ana.page.inputValue('select[aria-label="Location"]')).toBe("loc-1");
    expect((await conductor.probeCmd("get_inventory_locations")).value.map((loc) => loc.id)).not.toContain("loc-gate");
    const first = (await conductor.probeCmd("get_inventory_locations")).value[0].id;
    await waitFor("Ben's screen to leave the deleted location", async () => (await ben.page.inputValue('select[aria-label="Location"]')) === first, 10_000);
    await ana.context.close();
    await ben.context.close();
  });

  it("the overview fetches the chart's chunk only when its panel opens, and draws both series", async () => {
    await conductor.command("create_task", {
      task: { title: "Bottled water", description: "", priority: "urgent", category: "bed_assist", due_hint: "", created_by: "Cleo", assistance_type: "drinking_water" },
    });
    await conductor.command("add_inventory_item", { item: item("inv-test-water", "Water bottles", 6, 2, { category: "Hydration" }) });
    const ana = await device("Ana");
    await ana.page.waitForSelector(".dashboard");
    const chunk = () => ana.requests.filter((r) => /StockNeedsChart/.test(r.path));
    await ana.page.waitForTimeout(1000);
    expect(chunk()).toEqual([]);
    await ana.page.click('.dashboard-panel[data-panel="stock"] > .dashboard-panel-head');
    await ana.page.waitForSelector(".stock-needs-chart .recharts-bar-rectangle", { timeout: 15_000 });
    expect(chunk().map((r) => r.status)).toEqual([200]);
    expect(await ana.page.locator(".stock-needs-chart .chart-title strong").textContent()).toBe("Needs vs Stock");
    expect(await ana.page.locator(".stock-needs-chart .chart-subtitle").textContent()).toMatch(/ · 1 open supply request$/);
    expect(await ana.page.locator(".stock-needs-chart .recharts-legend-item-text").allTextContents()).toEqual(["Need", "Stock"]);
    await ana.context.close();
  });

  it("500 items in 20 locations: refreshes and the overview's figures, measured", async () => {
    const jobs = [];
    for (let l = 0; l < 20; l++) jobs.push(conductor.command("add_inventory_location", { loc: { id: "loc-b" + l, name: "Bench " + l } }));
    await Promise.all(jobs);
    // The 500 items go into the store in one write, as a fixture, rather than as 500 commands:
    // each command rewrites and flushes the whole store, which a loaded machine under the
    // sanitizers turned into minutes of set-up.
    const bulk = [...(await conductor.command("get_inventory", {}))];
    for (let i = 0; i < 500; i++) bulk.push(item("inv-b" + i, "Bench item " + (i % 60), i % 40, 10, { locationId: i % 20 === 0 ? "loc-1" : "loc-b" + (i % 20) }));
    const fixture = join(conductor.folders.root, "inventory-fixture.json");
    writeFileSync(fixture, JSON.stringify(bulk));
    const written = await run("/bin/sh", ["-c", 'exec "$0" store write-json "$1" < "$2"', buildPath("KIVO_PROBE"), join(conductor.folders.data, "_inventory.json"), fixture], { env: conductor.environment });
    expect(written.code, written.err).toBe(0);
    expect((await conductor.command("get_inventory", {})).length).toBe(bulk.length);
    const ana = await device("Ana");
    await stockTab(ana);
    const reads = () => ana.requests.filter((r) => r.path === "/api/inventory" && r.method === "GET" && r.status === 200).length;
    const readsBefore = reads();
    // the longest gap between two animation frames bounds the time one refresh's commit held
    // the main thread
    await ana.page.evaluate(() => {
      window.__long = [];
      window.__gap = 0;
      let last = performance.now();
      const frame = (now) => {
        window.__gap = Math.max(window.__gap, now - last);
        last = now;
        if (!window.__stopFrames) requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
    });
    const started = Date.now();
    await ana.page.waitForTimeout(10_000);
    const [long, gap] = await ana.page.evaluate(() => {
      window.__stopFrames = true;
      return [window.__long, window.__gap];
    });
    // reported, not asserted: a loaded machine must not fail the suite for speed
    console.log(
      `[inventory] ${reads() - readsBefore} refreshes in ${Date.now() - started} ms with 500+ items; longest frame gap ${gap.toFixed(1)} ms; long tasks: ${JSON.stringify(long)}`,
    );
    const cards = await ana.page.locator(".stock-card").count();
    expect(cards).toBeGreaterThanOrEqual(25);

    await ana.page.click('.tab-btn:has-text("Fieldkit Overview")');
    await ana.page.waitForSelector(".dashboard");
    const drawStarted = await ana.page.evaluate(() => performance.now());
    await ana.page.click('.dashboard-panel[data-panel="stock"] > .dashboard-panel-head');
    await ana.page.waitForSelector(".stock-needs-chart .recharts-bar-rectangle", { timeout: 15_000 });
    const drawn = await ana.page.evaluate((from) => performance.now() - from, drawStarted);
    console.log(`[overview] stock panel opened to bars drawn in ${drawn.toFixed(0)} ms (chunk, two reads and the chart)`);
    await ana.context.close();
  });
});
