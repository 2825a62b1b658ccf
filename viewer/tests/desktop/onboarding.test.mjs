// The first-run wizard in kivo-triage's own window: the start-up wait, the receipt that wins
// over the page's storage, and the model step when the receipt is gone.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { waitFor } from "../support/processes.mjs";
import { DesktopApp } from "./harness.mjs";

const wizardState = () => document.querySelector(".wizard-layer")?.getAttribute("data-state") ?? null;

describe("the first-run wizard in the desktop window", () => {
  let app;

  beforeAll(async () => {
    app = await DesktopApp.start({ onboarded: false });
    await app.listenersUp();
  });

  afterAll(async () => {
    if (app) expect(await app.stop()).toBe(0);
  });

  it("without a receipt waits for the start-up, then asks for the language", async () => {
    await waitFor("the language step", async () => (await app.evaluate(wizardState)) === "language", 60_000);
    expect(await app.evaluate(() => document.querySelectorAll(".wizard-dot").length)).toBe(3);
    expect(await app.evaluate(() => localStorage.getItem("kivo-models-ready"))).toBeNull();
  });

  it("a receipt holding de with empty storage skips every step and adopts its language", async () => {
    await app.evaluate(() => window.__KIVO__.invoke("onboarding_complete", { language: "de" }));
    await app.evaluate(() => localStorage.clear());
    await app.reload();
    await waitFor("the wizard to finish", async () => (await app.evaluate(() => localStorage.getItem("kivo-models-ready"))) === "true", 30_000);
    const stored = await app.evaluate(() => ({
      lang: localStorage.getItem("kivo-lang"),
      chosen: localStorage.getItem("kivo-lang-chosen"),
      granted: localStorage.getItem("kivo-permissions-granted"),
      models: localStorage.getItem("kivo-models-ready"),
    }));
    expect(stored).toEqual({ lang: "de", chosen: "true", granted: "true", models: "true" });
    expect(await app.evaluate(wizardState)).toBeNull();
  });

  it("with the receipt removed the next start drops kivo-models-ready and shows the model step", async () => {
    await app.evaluate(() => window.__KIVO__.invoke("reset_onboarding"));
    await app.reload();
    await waitFor("the model step", async () => (await app.evaluate(wizardState)) === "models", 30_000);
    expect(await app.evaluate(() => localStorage.getItem("kivo-models-ready"))).toBeNull();
    // a build without KIVO_PACK_BASE_URL names no allowed host: the backend refuses the
    // download, and the step says so for the first pack after its three attempts
    await waitFor(
      "the first pack to fail",
      async () => (await app.evaluate(() => document.querySelector('.pack-row[data-pack="ai"]')?.getAttribute("data-phase"))) === "error",
      30_000,
    );
    // what to do in plain words, the backend's own text beneath it
    const plain = await app.evaluate(() => document.querySelector('.pack-row[data-pack="ai"] .pack-note')?.firstChild?.textContent);
    expect(plain).toBe("No download server is set up for this installation. Copy the model files onto this computer, or continue without them.");
    const detail = await app.evaluate(() => document.querySelector('.pack-row[data-pack="ai"] .pack-detail')?.textContent);
    expect(detail).toMatch(/^Refusing download from non-allowlisted host: pack-base-unset\.invalid\. Allowed hosts: \[.*\] \(3 attempts\)$/);
    expect(await app.evaluate(() => document.querySelector('.pack-row[data-pack="stt"]')?.getAttribute("data-phase"))).toBe("pending");
    expect(await app.evaluate(() => document.querySelector(".wizard-primary")?.textContent)).toBe("⟳ Retry Download");
  });

  it("a site without packs goes on to triage, now and at every later start", async () => {
    await app.clickButton("Continue without AI models", ".wizard-layer");
    // the wizard gives way to the first screen of a new site, the mesh's setup
    await waitFor("the network setup", async () => (await app.evaluate(() => !!document.querySelector(".network-setup") && !document.querySelector(".wizard-layer"))), 30_000);
    expect((await app.evaluate(() => window.__KIVO__.invoke("onboarding_status"))).complete).toBe(true);
    await app.openAsLeader();
    await waitFor("the main screen", async () => (await app.evaluate(() => !!document.querySelector(".topbar") && !document.querySelector(".wizard-layer"))), 30_000);
    expect(await app.evaluate(() => document.querySelector(".assistant-unavailable")?.textContent)).toBe("AI not installed");

    // with the receipt and no models the start-up ends degraded; the operator goes on all the same
    await app.restart();
    await waitFor(
      "the degraded start-up",
      async () => (await app.evaluate(() => document.querySelector(".wizard-checking")?.textContent ?? "")).includes("Onboarding receipt exists but no models were found"),
      60_000,
    );
    await app.clickButton("Continue without AI models", ".wizard-layer");
    await waitFor("the main screen again", async () => (await app.evaluate(() => !!document.querySelector(".topbar") && !document.querySelector(".wizard-layer"))), 30_000);
  }, 150_000);
});
