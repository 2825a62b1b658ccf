// The record view's organization mode in kivo-triage's own window, reached from the site
// map's ward view: the discharge with the window's QR code, its notes entry, Cancel that keeps
// the patient, and the confirmed purge with the sanitation task of the freed bed. Stored
// effects are read by `kivo-probe cmd` on the window's own folders.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { buildPath, run, waitFor } from "../support/processes.mjs";
import { DesktopApp } from "./harness.mjs";

const ALPHA = { id: "ward-a", name: "Ward Alpha", columns: 2, rooms: ["R01", "R02"] };
const ID = "PAT-20261220-000000001-aaa";
const NOTES = "Take the antibiotics for five days";

describe("the organization mode of the record view in the window", () => {
  let app;

  const probeRun = (name, args) => run(buildPath("KIVO_PROBE"), ["cmd", name, JSON.stringify(args)], { env: app.environment });
  const probe = (name, args) => app.probeCmd(name, args);
  const until = (what, fn, ms = 20_000) => waitFor(what, () => app.evaluate(fn), ms);
  // SVG shapes have no click(); a bubbling click reaches React's handlers all the same.
  const clickOn = (selector) =>
    app.evaluate((sel) => {
      const element = document.querySelector(sel);
      if (!element) throw new Error("nothing at " + sel);
      element.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true }));
    }, selector);
  const clickButton = (text, within) => app.clickButton(text, within);
  const dialogOpen = () => app.evaluate(() => document.querySelector('[role="dialog"][aria-label="Patient Discharge"]') !== null);

  beforeAll(async () => {
    app = await DesktopApp.start();
    await app.listenersUp();
    expect(await probe("save_ward_config", { config: ALPHA, id: ALPHA.id })).toEqual(ALPHA);
    await probe("delete_ward", { id: "ward-1" });
    await probe("create_patient", {
      record: {
        id: ID,
        name: "Zoe",
        age: 30,
        sex: "F",
        wardId: ALPHA.id,
        roomNumber: "R01",
        status: "active",
        admittedAt: "2026-12-20T00:00:00.000Z",
      },
    });
    await app.openAsLeader();
    await until("the overview", () => document.querySelector(".dashboard") !== null, 30_000);
    await clickOn('.dashboard-panel[data-panel="network"] > .dashboard-panel-head');
    await until("the leader controls", () =>
      [...document.querySelectorAll("button")].some((b) => b.textContent === "🗺 Site Map"),
    );
    await clickButton("🗺 Site Map");
    await until("the ward on the map", () => document.querySelector('.sitemap [data-node="ward-a"]') !== null);
    await clickOn('.sitemap [data-node="ward-a"]');
    await until("the open button", () => document.querySelector('.sitemap [data-node="ward-a"] [data-action="open"]') !== null);
    await clickOn('.sitemap [data-node="ward-a"] [data-action="open"]');
    await until("the occupied bed", () => document.querySelector('.sitemap [data-bed="R01"] [data-action="record"]') !== null);
    await clickOn('.sitemap [data-bed="R01"] [data-action="record"]');
    await until("the record", () => document.querySelector(".patient-panel-tabs") !== null);
  });

  afterAll(async () => {
    if (app) expect(await app.stop()).toBe(0);
  });

  // Opens the discharge form, types the notes (through the value setter React listens to)
  // and confirms; resolves once the QR dialog shows.
  async function discharge(notes) {
    await clickButton("Discharge Patient", ".patient-panel-status");
    await until("the form", () => document.querySelector(".patient-panel-discharge textarea") !== null);
    await app.evaluate((text) => {
      const area = document.querySelector(".patient-panel-discharge textarea");
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(area, text);
      area.dispatchEvent(new Event("input", { bubbles: true }));
    }, notes);
    await clickButton("Confirm Discharge", ".patient-panel-discharge");
    await waitFor("the QR dialog", dialogOpen, 20_000);
  }

  const events = async () => (await probe("get_patient", { patientId: ID })).events.map((e) => [e.type, e.summary]);

  it("the QR dialog saves the notes entry; Cancel keeps the patient", async () => {
    const place = await app.evaluate(() => document.querySelector(".patient-panel-place").textContent);
    expect(place).toBe("Ward: Ward Alpha Bed: R01 Change Ward");
    await discharge(`  ${NOTES} `);
    const shown = await app.evaluate(() => {
      const dialog = document.querySelector('[aria-label="Patient Discharge"]');
      const image = dialog.querySelector("img");
      return {
        heading: dialog.querySelector("h3").textContent,
        text: dialog.querySelector("p").textContent,
        image: [image.getAttribute("src").startsWith("data:image/svg+xml;base64,"), image.width, image.height],
        link: dialog.querySelector(".discharge-link").textContent,
        buttons: [...dialog.querySelectorAll("button")].map((b) => b.textContent),
      };
    });
    expect(shown).toEqual({
      heading: "Patient Discharge",
      text: "Have the patient scan this QR code on their device to receive their medical records.",
      image: [true, 240, 240],
      link: expect.stringMatching(new RegExp(`^https://[^/]+/lookup\\?id=${ID}&lang=en&handoff=[^&]+$`)),
      buttons: ["Confirm Discharge & Purge", "Cancel"],
    });
    expect(await app.evaluate(() => document.querySelector(".patient-panel-discharge"))).toBeNull();
    await waitFor("the notes entry", async () => (await events()).length > 0, 20_000);
    expect(await events()).toEqual([["note", `Discharge notes: ${NOTES}`]]);

    await clickButton("Cancel", '[aria-label="Patient Discharge"]');
    expect(await dialogOpen()).toBe(false);
    const kept = await probe("get_patient", { patientId: ID });
    expect([kept.status, kept.wardId, kept.roomNumber]).toEqual(["active", ALPHA.id, "R01"]);
    expect(await app.evaluate(() => document.querySelector(".patient-panel") !== null)).toBe(true);
  });

  it("Confirm Discharge & Purge asks, then deletes the patient and asks for the bed's sanitation", async () => {
    // no notes this time: nothing more is written before the purge
    await discharge("");
    expect(await events()).toEqual([["note", `Discharge notes: ${NOTES}`]]);
    // The window asks in a modal dialog of its own that the debugging protocol cannot answer,
    // so the page's confirm() is replaced: first declined, then accepted.
    await app.evaluate(() => {
      const answers = [false, true];
      window.askedToConfirm = [];
      window.confirm = (message) => (window.askedToConfirm.push(message), answers.shift() ?? false);
    });
    await clickButton("Confirm Discharge & Purge", '[aria-label="Patient Discharge"]');
    expect([await dialogOpen(), (await probe("get_patient", { patientId: ID })).status]).toEqual([true, "active"]);
    await clickButton("Confirm Discharge & Purge", '[aria-label="Patient Discharge"]');
    await waitFor("the purge", async () => (await probeRun("get_patient", { patientId: ID })).code !== 0, 20_000);
    expect(await app.evaluate(() => window.askedToConfirm)).toEqual([
      "Confirm discharge and purge patient from system?",
      "Confirm discharge and purge patient from system?",
    ]);
    expect((await probeRun("get_patient", { patientId: ID })).out.trim()).toBe('"Patient not found"');
    await until("the panel closed", () => document.querySelector(".patient-panel") === null, 10_000);

    // the task and the notice are sent without waiting; both leave a chat line once stored
    await waitFor(
      "the sanitation notice and task in the chat",
      async () => {
        const lines = (await probe("get_chat", {})).map((m) => m.message);
        return (
          lines.includes("📢 ANNOUNCEMENT: Sanitation team needed at Ward Alpha - R01.") &&
          lines.some((l) => l.startsWith("📋 TASK ["))
        );
      },
      20_000,
    );
    const tasks = await probe("list_tasks", {});
    const kept = ({ title, description, priority, category, due_hint, status, created_by }) =>
      ({ title, description, priority, category, due_hint, status, created_by });
    expect(tasks.map(kept)).toEqual([
      {
        title: "Sanitation Required: Ward Alpha - R01",
        description: "Room vacated. Immediate sanitation prep required for Ward Alpha - R01.",
        priority: "urgent",
        category: "sanitation",
        due_hint: "ASAP",
        status: "open",
        created_by: "Lea",
      },
    ]);
    await until("the bed freed", () => document.querySelector('.sitemap [data-bed="R01"]')?.dataset.occupied === "no", 10_000);
  });
});
