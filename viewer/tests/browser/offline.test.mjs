// The web app manifest and the offline worker on a phone's browser, against the real
// conductor over HTTPS on loopback: what the first load precaches, the shell from the cache
// with the network gone, and a rebuilt front end taking over on the next load. Then the
// frame's breakpoint and low power, measured in the same browser.
import { cpSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { buildPath, waitFor } from "../support/processes.mjs";
import { Conductor, HTTPS_ORIGIN, launchBrowser } from "./harness.mjs";
import { conductorAndBrowser } from "./suite.mjs";

const viewer = fileURLToPath(new URL("../..", import.meta.url));
const JOIN = `${HTTPS_ORIGIN}/?name=Ana&role=medic&join=J1`;

// From the first script on: when the page finished loading and when a worker took control.
function watchWorker() {
  window.__worker = { load: null, controlled: [] };
  window.addEventListener("load", () => (window.__worker.load = performance.now()));
  navigator.serviceWorker?.addEventListener("controllerchange", () => window.__worker.controlled.push(performance.now()));
}

// Every URL held by any cache of the origin, per cache.
const cachedUrls = (page) =>
  page.evaluate(async () => {
    const held = {};
    for (const name of await caches.keys()) held[name] = (await (await caches.open(name)).keys()).map((r) => r.url);
    return held;
  });

const precacheRevision = (folder, url) =>
  readFileSync(join(folder, "sw.js"), "utf8").match(new RegExp(`\\{url:"${url}",revision:"([0-9a-f]{32})"\\}`))?.[1];

describe("the offline worker in a browser", () => {
  let scratch;
  let served;
  let conductor;
  let browser;

  beforeAll(async () => {
    // A copy the conductor serves, so that a rebuild can replace it while it runs.
    scratch = mkdtempSync(join(tmpdir(), "kivo-offline-"));
    served = join(scratch, "served");
    cpSync(buildPath("KIVO_RESOURCES_DIR"), served, { recursive: true });
    conductor = await Conductor.start({ frontendDir: served });
    browser = await launchBrowser(conductor);
  });

  afterAll(async () => {
    await browser?.close();
    expect(await conductor?.stop()).toBe(0);
    if (scratch) rmSync(scratch, { recursive: true, force: true });
  });

  it("serves the manifest the boot page links", async () => {
    const page = await browser.newPage();
    await page.goto(`${HTTPS_ORIGIN}/lookup`);
    const manifest = await page.evaluate(async () => {
      const link = document.querySelector('link[rel="manifest"]').getAttribute("href");
      return { link, body: await (await fetch(link)).json() };
    });
    expect(manifest).toEqual({
      link: "/manifest.webmanifest",
      body: {
        name: "KIVO Fieldkit",
        short_name: "Fieldkit",
        description: "Offline-first household and fieldkit care coordination",
        start_url: "/",
        display: "standalone",
        background_color: "#0d1117",
        theme_color: "#0d1117",
        lang: "en",
        scope: "/",
        orientation: "any",
        icons: [
          { src: "brand-logo.png", sizes: "any", type: "image/png", purpose: "any" },
          { src: "brand-logo.png", sizes: "any", type: "image/png", purpose: "maskable" },
        ],
      },
    });
    await page.close();
  });

  it("precaches the shell on a first load, answers navigations offline from it, and gives way to a rebuild", async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.addInitScript(watchWorker);
    await page.goto(JOIN);
    await page.waitForSelector(".topbar");
    const times = await waitFor("the worker to take control", () =>
      page.evaluate(() => (window.__worker.controlled.length ? window.__worker : null)),
    15_000);
    const installMs = times.controlled[0] - times.load;
    // The time to control is reported, not asserted: a loaded machine stretches it (3.3 s seen
    // in a full run); the wait above is what fails a worker that never takes control.
    console.log(`worker registered after load, in control ${installMs.toFixed(0)} ms later`);

    // data and dictionaries the page asks for stay out of every cache
    await page.evaluate(async () => {
      await fetch("/data/assessments/gcs/en.json");
      await fetch("/locales/de.json");
      await fetch("/data/sounds/message%20alert.wav");
    });
    const held = await cachedUrls(page);
    const names = Object.keys(held);
    expect(names).toHaveLength(1);
    expect(names[0]).toMatch(/^workbox-precache-v2-https:\/\/127\.0\.0\.1:7780\/$/);
    const paths = held[names[0]].map((url) => new URL(url).pathname);
    for (const path of ["/index.html", "/manifest.webmanifest", "/brand-logo.png", "/icon-192.svg", "/logos/en.png", "/logos/kivo.png"]) {
      expect(paths).toContain(path);
    }
    expect(paths.filter((path) => /^\/assets\/index-[^/]+\.js$/.test(path))).toHaveLength(1);
    expect(paths.filter((path) => path.endsWith(".woff2")).length).toBeGreaterThanOrEqual(28);
    expect(paths.filter((path) => /\.(json|wav|jpg|woff)$/.test(path))).toEqual([]);
    expect(paths.filter((path) => /^\/(api|locales)\//.test(path))).toEqual([]);
    expect(paths.filter((path) => path.startsWith("/data/") && !path.startsWith("/data/procedures/needle-decompression/images/"))).toEqual([]);

    // the conductor out of reach: the shell still comes, its data calls fail
    await context.setOffline(true);
    await page.goto(`${HTTPS_ORIGIN}/lookup?x=1`);
    await page.waitForSelector(".family-lookup", { state: "attached", timeout: 10_000 });
    expect(await page.evaluate(() => fetch("/data/assessments/gcs/en.json").then(() => "answered", () => "failed"))).toBe("failed");
    await context.setOffline(false);

    // a rebuild with one file changed, served in place of the first build
    const rebuilt = join(scratch, "rebuilt");
    await build({
      root: viewer,
      logLevel: "warn",
      build: { outDir: rebuilt, emptyOutDir: true },
      plugins: [{ name: "one-changed-file", transformIndexHtml: (html) => html.replace("</body>", "<!-- rebuilt -->\n</body>") }],
    });
    const before = precacheRevision(served, "index.html");
    const after = precacheRevision(rebuilt, "index.html");
    expect(after).not.toBe(before);
    rmSync(served, { recursive: true, force: true });
    cpSync(rebuilt, served, { recursive: true });

    // the navigation is answered by the old worker; the new one takes over the same page
    await page.goto(`${HTTPS_ORIGIN}/lookup`);
    await waitFor("the new worker to take control", () => page.evaluate(() => window.__worker.controlled.length > 0), 15_000);
    const revisions = await waitFor(
      "the old precache entries to go",
      async () => {
        const now = Object.values(await cachedUrls(page)).flat().filter((url) => new URL(url).pathname === "/index.html");
        return now.length === 1 ? now.map((url) => new URL(url).searchParams.get("__WB_REVISION__")) : null;
      },
      10_000,
    );
    expect(revisions).toEqual([after]);
    expect(await page.evaluate(async () => (await navigator.serviceWorker.getRegistrations()).length)).toBe(1);
    await context.close();
  });
});

describe("the frame in a browser", () => {
  let conductor;
  let browser;

  conductorAndBrowser((started) => ({ conductor, browser } = started));

  function fakeBattery(level) {
    const battery = { level, charging: false, addEventListener() {}, removeEventListener() {} };
    Object.defineProperty(navigator, "getBattery", { value: () => Promise.resolve(battery), configurable: true });
  }

  const shown = (page, selector) => page.evaluate((s) => getComputedStyle(document.querySelector(s)).display !== "none", selector);

  it.each([
    { width: 769, frame: "desktop", menu: false, tabs: true },
    { width: 768, frame: "phone", menu: true, tabs: false },
  ])("at $width px wide the $frame frame", async ({ width, menu, tabs }) => {
    const context = await browser.newContext({ viewport: { width, height: 800 }, serviceWorkers: "block" });
    const page = await context.newPage();
    await page.goto(JOIN);
    await page.waitForSelector(".topbar");
    expect([await shown(page, ".hamburger-btn"), await shown(page, ".tab-bar"), await shown(page, ".topbar-title")]).toEqual([menu, tabs, tabs]);
    expect(await page.evaluate(() => getComputedStyle(document.querySelector(".topbar")).position)).toBe(menu ? "fixed" : "sticky");
    if (menu) {
      await page.click(".hamburger-btn");
      const drawer = await page.evaluate(() => {
        const panel = document.querySelector(".mobile-drawer");
        return { width: panel.getBoundingClientRect().width, items: document.querySelectorAll(".mobile-drawer-item").length };
      });
      expect(drawer).toEqual({ width: 260, items: 7 });
      await page.click(".mobile-drawer-overlay", { position: { x: 700, y: 400 } });
      expect(await page.$(".mobile-drawer")).toBeNull();
    }
    await context.close();
  });

  it.each([
    { level: 0.15, duration: "0s" },
    { level: 0.9, duration: "0.8s" },
  ])("with the battery at $level an animated element runs for $duration", async ({ level, duration }) => {
    const context = await browser.newContext({ serviceWorkers: "block" });
    const page = await context.newPage();
    await page.addInitScript(fakeBattery, level);
    await page.goto(JOIN);
    await page.waitForSelector(".power-indicator, .topbar");
    await page.waitForTimeout(300);
    const measured = await page.evaluate(() => {
      const spinner = document.createElement("div");
      spinner.className = "spinner";
      document.body.appendChild(spinner);
      const style = getComputedStyle(spinner);
      return { name: style.animationName, duration: style.animationDuration };
    });
    expect(measured).toEqual({ name: "spin", duration });
    await context.close();
  });
});
