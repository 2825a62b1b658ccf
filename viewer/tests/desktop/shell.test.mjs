// The front end in kivo-triage's own window: start-up through the real shell, its files from
// the embedded table, the warm start, and the bridge reaching the loopback listener with the
// window's own field session.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { waitFor } from "../support/processes.mjs";
import { bridgeProbe } from "../browser/probe.mjs";
import { DesktopApp, LOOPBACK_API } from "./harness.mjs";

describe("the front end in the desktop window", () => {
  let app;
  let probe;

  beforeAll(async () => {
    probe = await bridgeProbe();
    app = await DesktopApp.start();
    await app.listenersUp();
  });

  afterAll(async () => {
    if (app) expect(await app.stop()).toBe(0);
  });

  it("applies the product identity: the title, and the logo as the icon or a warning without one", async () => {
    await waitFor("the identity step", () =>
      app.console.some((m) => m.text.startsWith("[KIVO Fieldkit]")) || app.requests.some((r) => r.path === "/brand-logo.png" && r.status),
    10_000).catch(() => {});
    expect(await app.windowTitles()).toContain("KIVO Fieldkit");
    const logo = await app.evaluate(async () => {
      const request = new XMLHttpRequest();
      request.open("GET", "/brand-logo.png");
      await new Promise((resolve) => {
        request.onloadend = resolve;
        request.send();
      });
      return request.getResponseHeader("Content-Type") ?? "";
    });
    const warnings = app.console.filter((m) => m.text.startsWith("[KIVO Fieldkit] Native product identity was not applied:"));
    if (logo.startsWith("image/")) expect(warnings).toEqual([]);
    else expect(warnings.map((m) => m.text)).toEqual(["[KIVO Fieldkit] Native product identity was not applied: set_icon: unreadable image"]);
  });

  it("loads its dictionaries from the embedded table", async () => {
    await waitFor("the English dictionary", () => app.evaluate(() => document.documentElement.lang === "en"), 10_000);
    expect(app.console.filter((m) => /Failed to fetch/.test(m.text))).toEqual([]);
    const loaded = await app.evaluate(async () => {
      const request = new XMLHttpRequest();
      request.open("GET", "/locales/de.json");
      await new Promise((resolve) => {
        request.onloadend = resolve;
        request.send();
      });
      return [request.status, Object.keys(JSON.parse(request.responseText)).length > 400];
    });
    expect(loaded).toEqual([200, true]);
  });

  it("with an identity stored, draws the top bar within 1.5 s of load start and switches language", async () => {
    await app.evaluate(() => {
      localStorage.setItem("kivo-mesh-name", "Base");
      localStorage.setItem("kivo-mesh-mode", "leader");
    });
    await app.reload();
    const ready = await waitFor(
      "kivo-app-ready",
      () => app.evaluate(() => performance.getEntriesByName("kivo-app-ready").map((e) => e.startTime)).then((m) => m.length && m),
      10_000,
    );
    expect(ready).toHaveLength(1);
    expect(ready[0]).toBeLessThan(1500);
    expect(await app.evaluate(() => document.querySelector(".topbar-title")?.textContent)).toBe("Base");

    await app.evaluate(() => {
      const select = document.querySelector(".lang-select");
      const setter = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set;
      setter.call(select, "de");
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    await waitFor("the German dictionary", () => app.evaluate(() => document.documentElement.lang === "de" && !document.querySelector(".translating-overlay")), 10_000);
    expect(await app.evaluate(() => localStorage.getItem("kivo-lang"))).toBe("de");
  });

  it("mints the window's own field session and reaches the loopback listener with it", async () => {
    await app.evaluate(probe);
    const result = await app.evaluate(async (url) => {
      const p = window.kivoProbe;
      const [authorised, again] = await Promise.all([p.authorizedFetch(p.resolveUrl("/api/mesh/chat")), p.authorizedFetch(url)]);
      const anonymous = await fetch(url);
      return { authorised: authorised.status, again: again.status, anonymous: anonymous.status, base: p.resolveUrl("/api/x") };
    }, `${LOOPBACK_API}/api/mesh/chat`);
    expect(result).toEqual({ authorised: 200, again: 200, anonymous: 401, base: `${LOOPBACK_API}/api/x` });
    const chats = app.requests.filter((r) => r.url === `${LOOPBACK_API}/api/mesh/chat` && r.method === "GET");
    const withSession = chats.filter((r) => /^Bearer \S+$/.test(r.headers.Authorization ?? r.headers.authorization ?? ""));
    expect(withSession.length).toBeGreaterThanOrEqual(2);
  });

  it("opens a model socket on the loopback listener with ?session=, which the window's policy admits", async () => {
    const outcome = await app.evaluate(async () => {
      const url = await window.kivoProbe.serviceSocketUrl("/inference/ws");
      const violations = [];
      document.addEventListener("securitypolicyviolation", (e) => violations.push(e.blockedURI));
      const opened = await new Promise((resolve) => {
        const socket = new WebSocket(url);
        socket.onopen = () => {
          socket.close();
          resolve(true);
        };
        socket.onerror = () => resolve(false);
        setTimeout(() => resolve(false), 5000);
      });
      return { url: url.replace(/session=[^&]+/, "session=<credential>"), opened, violations };
    });
    expect(outcome).toEqual({ url: "ws://127.0.0.1:7778/inference/ws?session=<credential>", opened: true, violations: [] });
  });
});
