// The front end's frame in a browser, served by the real conductor over HTTPS on loopback:
// the boot page, start-up, the root's choice of screen, low power and the language switch.
import { describe, expect, it } from "vitest";
import { HTTPS_ORIGIN, recordRequests } from "./harness.mjs";
import { conductorAndBrowser } from "./suite.mjs";

const JOIN = `${HTTPS_ORIGIN}/?name=Ana&role=medic&join=J1`;

// Records, from the first script on, when the frame's screens first appear.
function watchScreens() {
  window.__seen = {};
  new MutationObserver(() => {
    for (const [name, selector] of [
      ["topbar", ".topbar"],
      ["setup", ".setup-screen"],
      ["portal", ".patient-portal"],
      ["lookup", ".family-lookup"],
    ]) {
      if (window.__seen[name] === undefined && document.querySelector(selector)) window.__seen[name] = performance.now();
    }
  }).observe(document, { childList: true, subtree: true });
}

function fakeBattery({ level, charging }) {
  const battery = { level, charging, addEventListener() {}, removeEventListener() {} };
  Object.defineProperty(navigator, "getBattery", { value: () => Promise.resolve(battery), configurable: true });
}

describe("the frame in a browser", () => {
  let conductor;
  let browser;

  conductorAndBrowser((started) => ({ conductor, browser } = started));

  // A device with empty storage and a cold cache.
  async function device({ init = [] } = {}) {
    const context = await browser.newContext();
    const page = await context.newPage();
    const console = [];
    page.on("console", (message) => console.push(message.text()));
    await page.addInitScript(watchScreens);
    for (const [fn, arg] of init) await page.addInitScript(fn, arg);
    const requests = recordRequests(page);
    return { context, page, console, requests, seen: () => page.evaluate(() => window.__seen) };
  }

  it("serves the boot page with one module script, one stylesheet and no inline script", async () => {
    const { context, page } = await device();
    await page.goto(`${HTTPS_ORIGIN}/`);
    const html = await page.evaluate(async () => (await fetch("/", { cache: "no-store" })).text());
    expect(html).toContain("<title>KIVO Fieldkit</title>");
    expect(html).toContain("Waking the machine…");
    expect(html).toContain("#0d1117");
    const scripts = [...html.matchAll(/<script\b[^>]*>/g)].map((m) => m[0]);
    expect(scripts).toHaveLength(1);
    expect(scripts[0]).toMatch(/type="module"/);
    expect(scripts[0]).toMatch(/src="\/assets\/[^"]+\.js"/);
    expect([...html.matchAll(/<link\b[^>]*rel="stylesheet"[^>]*>/g)]).toHaveLength(1);
    await context.close();
  });

  it("takes a join link at start and removes legacy keys, logging each", async () => {
    const { context, page, console } = await device();
    await page.goto(`${HTTPS_ORIGIN}/lookup`);
    await page.evaluate(() => localStorage.setItem("eve-a", "1"));
    await page.goto(JOIN);
    const stored = await page.evaluate(() => ({
      clientId: localStorage.getItem("kivo-mesh-client-id"),
      mode: localStorage.getItem("kivo-mesh-mode"),
      name: localStorage.getItem("kivo-mesh-name"),
      role: localStorage.getItem("kivo-mesh-role"),
      join: sessionStorage.getItem("kivo-mesh-join-token"),
      marker: sessionStorage.getItem("kivo-qr-join"),
      legacy: localStorage.getItem("eve-a"),
      product: document.documentElement.dataset.product,
    }));
    expect(stored.clientId).toMatch(/^node-[0-9a-z]+-[0-9a-z]{4}$/);
    expect({ ...stored, clientId: "id" }).toEqual({
      clientId: "id",
      mode: "client",
      name: "Ana",
      role: "medic",
      join: "J1",
      marker: JSON.stringify({ name: "Ana", role: "medic", join: "J1" }),
      legacy: null,
      product: "fieldkit",
    });
    expect(console).toContain("[KIVO] Removed legacy key: eve-a");

    // two of the three parameters change nothing
    for (const search of ["?name=Bo&role=doctor", "?role=doctor&join=J2", "?name=Bo&join=J2"]) {
      await page.goto(`${HTTPS_ORIGIN}/${search}`);
      const again = await page.evaluate(() => [
        localStorage.getItem("kivo-mesh-client-id"),
        localStorage.getItem("kivo-mesh-name"),
        localStorage.getItem("kivo-mesh-role"),
        sessionStorage.getItem("kivo-mesh-join-token"),
      ]);
      expect(again).toEqual([stored.clientId, "Ana", "medic", "J1"]);
    }
    await context.close();
  });

  it("with no name and the conductor's answers failing, shows the setup screen after 400 ms", async () => {
    const { context, page, seen, requests } = await device();
    await page.route("**/health", (route) => route.abort());
    await page.route("**/api/**", (route) => route.abort());
    await page.goto(`${HTTPS_ORIGIN}/`);
    await page.waitForSelector(".setup-screen", { state: "attached" });
    const times = await seen();
    expect(times.setup).toBeGreaterThanOrEqual(400);
    expect(times.topbar).toBeUndefined();
    expect(requests.some((r) => r.path === "/health" && r.status === null)).toBe(true);
    await context.close();
  });

  it.each([
    ["/patient", "portal"],
    ["/lookup", "lookup"],
  ])("%s never shows the top bar, even with an identity", async (path, screen) => {
    const { context, page, seen } = await device();
    await page.goto(JOIN);
    await page.waitForSelector(".topbar");
    await page.goto(`${HTTPS_ORIGIN}${path}`);
    await page.waitForTimeout(1000);
    const times = await seen();
    expect(times[screen]).toBeDefined();
    expect([times.topbar, times.setup]).toEqual([undefined, undefined]);
    await context.close();
  });

  it.each([
    { battery: { level: 0.15, charging: false }, style: true, indicator: "Low power" },
    { battery: { level: 0.4, charging: false }, style: false, indicator: "40%" },
  ])("with the battery at $battery.level the power indicator reads $indicator", async ({ battery, style, indicator }) => {
    const { context, page } = await device({ init: [[fakeBattery, battery]] });
    await page.goto(JOIN);
    await page.waitForSelector(".power-indicator");
    expect(await page.textContent(".power-indicator")).toBe(indicator);
    expect(await page.evaluate(() => document.getElementById("kivo-low-power-style") !== null)).toBe(style);
    await context.close();
  });

  it("draws the top bar within 2 s of load start, cold cache, and switches to Deutsch", async () => {
    const { context, page, requests } = await device();
    await page.goto(JOIN);
    await page.waitForSelector(".topbar");
    const ready = await page.evaluate(() => performance.getEntriesByName("kivo-app-ready").map((e) => e.startTime));
    expect(ready).toHaveLength(1);
    expect(ready[0]).toBeLessThan(2000);

    await page.selectOption(".lang-select", "de");
    await page.waitForFunction(() => !document.querySelector(".translating-overlay"));
    const dictionary = requests.filter((r) => r.path === "/locales/de.json");
    expect(dictionary.map((r) => [r.search.replace(/\d+/, "<digits>"), r.status])).toEqual([["?v=<digits>", 200]]);
    expect(await page.evaluate(() => localStorage.getItem("kivo-lang"))).toBe("de");
    expect(await page.evaluate(() => document.documentElement.lang)).toBe("de");
    await context.close();
  });
});
