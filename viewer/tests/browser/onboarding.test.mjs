// The first-run wizard, Settings and the reference library in a browser, served by the real
// conductor with the built stand-ins. This browser starts with empty storage on every page
// (no device here has passed the wizard unless a test says so).
import { describe, expect, it } from "vitest";
import { HTTPS_ORIGIN, HTTP_ORIGIN, recordRequests } from "./harness.mjs";
import { conductorAndBrowser } from "./suite.mjs";

// Media prompts answered "no", as a browser does for a page it will not grant media to.
function refuseMedia() {
  const refuse = () => Promise.reject(new DOMException("Permission denied", "NotAllowedError"));
  Object.defineProperty(navigator.mediaDevices, "getUserMedia", { value: refuse, configurable: true });
}

// A scripted desktop shell for the model step's warm-up: every pack installed, a warm-up of
// 10 s that reports every 500 ms, the status poll answering throughout.
function scriptedWarmupShell() {
  localStorage.setItem("kivo-lang", "en");
  localStorage.setItem("kivo-permissions-granted", "true");
  const listeners = new Map();
  const emit = (event, payload) => (listeners.get(event) ?? []).forEach((callback) => callback({ event, payload }));
  const installed = { installed: true, size_mb: 1 };
  window.__KIVO__ = {
    identity: { app: "KIVO Fieldkit", version: "bench" },
    listen: async (event, callback) => {
      listeners.set(event, [...(listeners.get(event) ?? []), callback]);
      return () => listeners.set(event, (listeners.get(event) ?? []).filter((c) => c !== callback));
    },
    invoke: async (name) => {
      switch (name) {
        case "startup_status":
          return { phase: "awaiting_onboarding", sequence: 1, core_ready: true, accepting_onboarding: true, ready: false, detail: "Waiting", warnings: [] };
        case "onboarding_status":
          return { complete: false, language: "en" };
        case "distribution_status":
          return { packs: { ai: installed, stt: installed, translation: installed, voice: installed }, models_dir: "/m" };
        case "distribution_warmup_status":
          return { active: true, model: "llm", status: "loading", percent: 50, attempt: 1 };
        case "distribution_warmup":
          return new Promise((resolve) => {
            let percent = 0;
            const timer = setInterval(() => {
              percent += 5;
              emit("distribution-warmup", { model: "llm", status: "loading", percent, attempt: 1 });
              if (percent >= 100) {
                clearInterval(timer);
                resolve({ status: "warmup_complete" });
              }
            }, 500);
          });
        default:
          throw "not scripted: " + name;
      }
    },
  };
}

// The figures of the quality bars go to the suite's output, never into an assertion.
function report(name, value) {
  console.log(`[bench] ${name}: ${value}`);
}

describe("first run, Settings and the reference library in a browser", () => {
  let conductor;
  let browser;

  conductorAndBrowser((started) => ({ conductor, browser } = started), { browser: { onboarded: false } });

  async function device({ init = [] } = {}) {
    const context = await browser.newContext({ serviceWorkers: "block" });
    const page = await context.newPage();
    const console = [];
    page.on("console", (message) => console.push(message.text()));
    for (const fn of init) await page.addInitScript(fn);
    return { context, page, console, requests: recordRequests(page) };
  }

  // A device that joined and passed the wizard: storage set on a page without the wizard.
  async function onboardedDevice() {
    const made = await device();
    await made.page.goto(`${HTTPS_ORIGIN}/lookup`);
    await made.page.evaluate(() => {
      localStorage.setItem("kivo-lang", "en");
      localStorage.setItem("kivo-permissions-granted", "true");
    });
    await made.page.goto(`${HTTPS_ORIGIN}/?name=Ana&role=medic&join=J1`);
    await made.page.waitForSelector(".topbar");
    return made;
  }

  it("asks for the language, then defers refused media on plain http with the certificate link, and ends 1.2 s after the grant", async () => {
    const { context, page } = await device({ init: [refuseMedia] });
    await page.goto(`${HTTP_ORIGIN}/?name=Ana&role=medic&join=J1`);
    await page.getByText("Choose your language").waitFor();
    expect(await page.locator(".wizard-language").count()).toBe(42);
    expect(await page.locator(".wizard-dot").count()).toBe(2);
    await page.getByRole("button", { name: "Continue" }).click();
    await page.getByRole("heading", { name: "Device Permissions" }).waitFor();
    expect(await page.evaluate(() => localStorage.getItem("kivo-lang"))).toBe("en");

    await page.getByRole("button", { name: "Grant All Permissions" }).click();
    await page.getByText("📹 Video Call Setup Required").waitFor();
    const marks = await page.$$eval(".wizard-permissions li", (rows) =>
      rows.map((row) => [row.getAttribute("data-permission"), row.querySelector(".wizard-mark").textContent]),
    );
    expect(marks).toEqual([
      ["audio", "✓"],
      ["microphone", "⏳"],
      ["camera", "⏳"],
    ]);
    const link = page.getByRole("link", { name: "📥 Install Security Certificate" });
    expect(await link.getAttribute("href")).toBe("/api/setup/cert.pem");
    const pem = await page.evaluate(async () => {
      const response = await fetch("/api/setup/cert.pem");
      return { status: response.status, text: await response.text() };
    });
    expect(pem.status).toBe(200);
    expect(pem.text).toContain("-----BEGIN CERTIFICATE-----");

    // the step ends by itself (its 1.2 s are the unit tests' to count)
    await page.waitForSelector(".wizard-layer", { state: "detached", timeout: 10_000 });
    expect(await page.evaluate(() => localStorage.getItem("kivo-permissions-granted"))).toBe("true");
    await page.reload();
    await page.waitForSelector(".topbar");
    expect(await page.locator(".wizard-layer").count()).toBe(0);
    await context.close();
  });

  it("the permission reset in Settings reloads into the permission step", async () => {
    const { context, page } = await onboardedDevice();
    await page.getByRole("button", { name: "Settings" }).click();
    await page.getByText("Device Permissions").first().click();
    await page.getByRole("button", { name: "Run the permission check again" }).click();
    await page.getByText("KIVO needs access to these features for field operations").waitFor();
    expect(await page.evaluate(() => localStorage.getItem("kivo-permissions-granted"))).toBeNull();
    await context.close();
  });

  it("Settings in a browser: identity, no performance profile and no uninstall, the packs' failure box", async () => {
    const { context, page } = await onboardedDevice();
    await page.getByRole("button", { name: "Settings" }).click();
    const settings = page.locator(".settings-page");
    expect(await settings.locator(".identity-name").textContent()).toBe("Ana");
    expect(await settings.locator(".identity-role").textContent()).toBe("medic");
    expect(await settings.getByText("⚡ AI Performance").count()).toBe(0);
    expect(await settings.getByRole("button", { name: "Uninstall KIVO application" }).count()).toBe(0);
    await settings.getByText("📦 Model Packs").click();
    expect(await settings.locator(".distribution-error").textContent()).toBe(
      "Desktop command distribution_status is not available in a browser",
    );
    await context.close();
  });

  it("the reference library over the built stand-ins: sections, filter, the GCS table, a drug's detail", async () => {
    const { context, page, requests } = await onboardedDevice();
    await page.getByRole("button", { name: "Settings" }).click();
    await page.getByText("📚 Reference Library").click();
    const library = page.locator(".ref-browser");
    await library.locator(".ref-row").first().waitFor();
    expect(await library.locator(".ref-nav-item").allTextContents()).toEqual([
      "Assessments6",
      "Procedures11",
      "Pharmacology20",
      "Protocols2",
      "Special Populations4",
    ]);
    expect(await library.locator(".ref-row-name").allTextContents()).toEqual([
      "Glasgow Coma Scale",
      "AVPU Scale",
      "Hemorrhage Classification",
      "Shock Index",
      "SALT Triage",
      "Dehydration Assessment",
    ]);

    const filter = library.getByPlaceholder("Filter assessments...");
    await filter.fill("circ");
    expect(await library.locator(".ref-row-name").allTextContents()).toEqual(["Hemorrhage Classification", "Shock Index", "Dehydration Assessment"]);
    await library.getByRole("button", { name: "Clear" }).click();
    await library.getByText("Glasgow Coma Scale").click();
    expect(await library.locator(".ref-interpretation tbody tr td:first-child").allTextContents()).toEqual(["13--15", "9--12", "3--8"]);
    expect(await library.locator(".ref-category").first().getAttribute("style")).toContain("color: rgb(155, 89, 182)");

    // Pharmacology: twenty items, timed from the click to the list (a figure, not a check).
    const started = await page.evaluate(() => performance.now());
    await library.getByText("Pharmacology").click();
    await library.getByText("Magnesium Sulfate").waitFor();
    const loaded = await page.evaluate(() => performance.now());
    report("pharmacology section (20 items) click to list, ms", (loaded - started).toFixed(1));
    expect(await library.locator(".ref-row").count()).toBe(20);
    expect(requests.filter((r) => r.path.startsWith("/data/pharmacology/")).map((r) => r.path)).toHaveLength(20);

    await library.getByText("Tranexamic Acid").click();
    expect(await library.locator(".ref-header").textContent()).toContain("RxNorm: ");
    expect(await library.getByText("Time Window").count()).toBe(1);

    // One filter keystroke: the synchronous re-render of a discrete input event.
    const keystroke = await page.evaluate(() => {
      const input = document.querySelector(".ref-filter input");
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
      const times = [];
      for (const text of ["m", "mo", "mor", "m", ""]) {
        const t0 = performance.now();
        setter.call(input, text);
        input.dispatchEvent(new Event("input", { bubbles: true }));
        times.push(performance.now() - t0);
      }
      return times;
    });
    report("filter keystroke re-render, ms each", keystroke.map((ms) => ms.toFixed(2)).join(", "));
    await context.close();
  });

  it("benchmark: the main thread's busy share during a warm-up fed by events and the 1 s poll", async () => {
    const { context, page } = await device({ init: [scriptedWarmupShell] });
    await page.goto(`${HTTPS_ORIGIN}/`);
    await page.getByText("Loading MedGemma into memory…", { exact: false }).waitFor({ timeout: 20_000 });
    const cdp = await context.newCDPSession(page);
    await cdp.send("Performance.enable");
    const sample = async () => {
      const { metrics } = await cdp.send("Performance.getMetrics");
      const value = (name) => metrics.find((m) => m.name === name)?.value ?? 0;
      return { task: value("TaskDuration"), at: value("Timestamp") };
    };
    const first = await sample();
    await page.waitForTimeout(6000);
    const last = await sample();
    report("main thread busy during warm-up, %", ((100 * (last.task - first.task)) / (last.at - first.at)).toFixed(2));
    await page.getByText("✓ Models Ready — Continue").waitFor({ timeout: 20_000 });
    await context.close();
  });
});
