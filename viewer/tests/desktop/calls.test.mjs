// A call between the window and a browser device: the window (the leader, on the loopback
// hub) calls a phone that joined through the window's own join link; both reach "connected"
// over WebRTC on loopback. The window's engine gets the fake media and loopback flags through
// the web engine's flag variable, in this test only.
import { join } from "node:path";
import { chromium } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { waitFor } from "../support/processes.mjs";
import { CHROMIUM, CHROMIUM_FLAGS, trustInNss } from "../browser/harness.mjs";
import { DesktopApp } from "./harness.mjs";

const CALL_FLAGS = [
  "--use-fake-device-for-media-stream",
  "--use-fake-ui-for-media-stream",
  "--allow-loopback-in-peer-connection",
  "--disable-features=WebRtcHideLocalIpsWithMdns",
];

describe("a call between the window and a browser device", () => {
  let app;
  let browser;

  beforeAll(async () => {
    app = await DesktopApp.start({ env: { QTWEBENGINE_CHROMIUM_FLAGS: CALL_FLAGS.join(" ") } });
    await app.listenersUp();
    await app.openAsLeader();
    await waitFor("the top bar", () => app.evaluate(() => document.querySelector(".topbar") !== null), 30_000);
    const home = join(app.folders.root, "browser-home");
    await trustInNss(home, join(app.folders.data, "ssl", "rootCA.pem"));
    browser = await chromium.launch({
      executablePath: CHROMIUM,
      env: { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, ".config") },
      args: [...CHROMIUM_FLAGS, ...CALL_FLAGS, ...(process.getuid?.() === 0 ? ["--no-sandbox"] : [])],
    });
  });

  afterAll(async () => {
    await browser?.close();
    if (app) expect(await app.stop()).toBe(0);
  });

  const invoke = (name, args) => app.evaluate((n, a) => window.__KIVO__.invoke(n, a), name, args);
  const phase = () => app.evaluate(() => document.querySelector(".call-view")?.getAttribute("data-phase") ?? "none");

  it("the window calls the phone: ringing bar, Accept, both connected, ❌ in the window ends both", async () => {
    const link = (await invoke("mesh_qr", { name: "Ben", role: "medic" })).app_url;
    const context = await browser.newContext({ permissions: ["microphone", "camera"] });
    const page = await context.newPage();
    page.on("dialog", (dialog) => void dialog.dismiss());
    await page.goto(link);
    await page.waitForSelector(".topbar");
    const id = await page.evaluate(() => localStorage.getItem("kivo-mesh-client-id"));
    await waitFor(
      "the phone on the hub",
      async () => (await invoke("mesh_clients", {})).some((c) => c.client_id === id && c.name === "Ben"),
      20_000,
    );
    await invoke("add_roster_member", { member: { id, name: "Ben", role: "medic", skills: [], status: "online" } });
    await invoke("send_chat", { msg: { sender_name: "Ben", sender_role: "medic", message: "Ben here, call me", target_name: "" } });

    await app.evaluate(() => [...document.querySelectorAll(".tab-btn")].find((b) => b.textContent.toLowerCase().includes("comm")).click());
    await waitFor(
      "the call button on Ben's line",
      () =>
        app.evaluate(() => {
          const row = [...document.querySelectorAll(".chat-bubble-row")].find((r) => r.textContent.includes("Ben here, call me"));
          const button = row?.querySelector('button[title="Voice call"]');
          if (!button) return false;
          button.click();
          return true;
        }),
      20_000,
    );
    const bar = page.locator("#kivo-incoming-call");
    await bar.waitFor({ timeout: 15_000 });
    expect(await bar.locator(".incoming-call-from").textContent()).toBe("from Lea (leader)");
    const accepted = Date.now();
    await page.click("#kivo-call-accept");
    await page.waitForSelector('.call-view[data-phase="connected"]', { timeout: 15_000 });
    await waitFor("the window connected", async () => (await phase()) === "connected", 15_000, 50);
    console.log(`[calls] window ↔ browser: Accept → connected in ${Date.now() - accepted} ms`);

    await app.evaluate(() => document.querySelector("button.call-end").click());
    await page.waitForSelector(".call-view", { state: "detached", timeout: 10_000 });
    expect(await phase()).toBe("none");
    await context.close();
  });
});
