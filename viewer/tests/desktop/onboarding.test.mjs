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
    const note = await app.evaluate(() => document.querySelector('.pack-row[data-pack="ai"] .pack-note')?.textContent);
    expect(note).toMatch(/^Refusing download from non-allowlisted host: pack-base-unset\.invalid\. Allowed hosts: \[.*\] \(3 attempts\)$/);
    expect(await app.evaluate(() => document.querySelector('.pack-row[data-pack="stt"]')?.getAttribute("data-phase"))).toBe("pending");
    expect(await app.evaluate(() => document.querySelector(".wizard-primary")?.textContent)).toBe("⟳ Retry Download");
  });
});
