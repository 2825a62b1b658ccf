// The record view's organization mode reached from the site map's ward view, in a browser
// against the real conductor: who occupies which bed when two wards share room names, a bed
// move with the sanitation task it leaves behind, and the discharge that a browser can only
// confirm and purge. Stored effects are read by `kivo-probe cmd`, a process of its own.
import { beforeAll, describe, expect, it } from "vitest";
import { waitFor } from "../support/processes.mjs";
import { openLeaderNetworkPanel, recordRequests } from "./harness.mjs";
import { conductorAndBrowser } from "./suite.mjs";

const ALPHA = { id: "ward-a", name: "Ward Alpha", columns: 3, rooms: ["R01", "R02", "R03"] };
const BRAVO = { id: "ward-b", name: "Ward Bravo", columns: 2, rooms: ["R01", "R02"] };
const ZOE = "PAT-20261220-000000001-aaa";
const BO = "PAT-20261220-000000002-bbb";
const FOLLOW_UPS = ["/api/tasks", "/api/mesh/announcement"];

const patient = (id, name, wardId, roomNumber, priority, extra = {}) => ({
  id,
  name,
  age: 30,
  sex: "F",
  wardId,
  roomNumber,
  status: "active",
  admittedAt: "2026-12-20T00:00:00.000Z",
  triage: { priority, priorityLabel: "", hemoClass: "", gcsCat: "" },
  ...extra,
});

// What the record view's sanitation task of a vacated bed stores, beside its id and times.
const sanitation = (place) => ({
  title: `Sanitation Required: ${place}`,
  description: `Room vacated. Immediate sanitation prep required for ${place}.`,
  priority: "urgent",
  category: "sanitation",
  due_hint: "ASAP",
  status: "open",
  created_by: "Lead",
});

describe("the organization mode of the record view in a browser", () => {
  let conductor;
  let browser;

  const probe = async (name, args = {}) => {
    const answer = await conductor.probeCmd(name, args);
    if (answer.code !== 0) throw new Error(`kivo-probe cmd ${name}: ${answer.out}`);
    return answer.value;
  };

  conductorAndBrowser((started) => ({ conductor, browser } = started));

  beforeAll(async () => {
    // The ward is named by the separate `id` argument; without it the command stores the
    // config as "ward-1", replacing the fresh installation's ward rather than adding one.
    for (const ward of [ALPHA, BRAVO]) expect(await probe("save_ward_config", { config: ward, id: ward.id })).toEqual(ward);
    expect(await probe("delete_ward", { id: "ward-1" })).toEqual({ deleted: "ward-1", patientsRelocated: 0, status: "ok" });
    expect(await probe("list_wards")).toEqual([ALPHA, BRAVO]);
    await conductor.command("create_patient", { record: patient(ZOE, "Zoe", ALPHA.id, "R01", "T1") });
    await conductor.command("create_patient", { record: patient(BO, "Bo", BRAVO.id, "R02", "T3") });
    await conductor.command("create_patient", {
      record: patient("PAT-20261220-000000003-ccc", "Gone", ALPHA.id, "R03", "T2", { status: "discharged" }),
    });
  });

  // The leader's site map, opened from the network panel of the overview.
  async function siteMap() {
    const context = await browser.newContext({ serviceWorkers: "block" });
    const page = await context.newPage();
    const requests = recordRequests(page);
    await openLeaderNetworkPanel(page, conductor);
    await page.click('button:has-text("🗺 Site Map")');
    await page.waitForSelector(`.sitemap [data-node="${ALPHA.id}"]`);
    return { context, page, requests };
  }

  async function openWard(page, id) {
    const back = page.locator('.sitemap-bar button:has-text("← Site")');
    if (await back.count()) await back.click();
    await page.click(`.sitemap [data-node="${id}"]`);
    await page.click(`.sitemap [data-node="${id}"] [data-action="open"]`);
    await page.waitForSelector(".sitemap [data-bed]");
  }

  // Every bed of the open ward view: room, occupied, fill colour, whether it offers the record.
  const beds = (page) =>
    page.$$eval(".sitemap [data-bed]", (all) =>
      all.map((g) => [
        g.dataset.bed,
        g.dataset.occupied,
        g.querySelector("circle").getAttribute("fill"),
        g.querySelector('[data-action="record"]') !== null,
      ]),
    );
  const occupied = (page, room) => page.locator(`.sitemap [data-bed="${room}"]`).getAttribute("data-occupied");

  // The panel sends the sanitation task and notice without waiting: until both are answered.
  const followUps = (requests) =>
    waitFor(
      "the sanitation task and notice answered",
      () =>
        requests.filter((r) => r.method === "POST" && FOLLOW_UPS.includes(r.path) && r.status !== undefined).length === 2,
      10_000,
    );

  const tasks = async () =>
    (await probe("list_tasks")).map(({ title, description, priority, category, due_hint, status, created_by }) => ({
      title,
      description,
      priority,
      category,
      due_hint,
      status,
      created_by,
    }));

  it("a room name of two wards is occupied in its own ward only; moving a bed leaves one sanitation task", async () => {
    const { context, page, requests } = await siteMap();
    // the discharged patient of R03 does not hold the bed
    const cases = [
      [ALPHA.id, ["Ward Alpha", [
        ["R01", "yes", "#e74c3c", true],
        ["R02", "no", "#161b22", false],
        ["R03", "no", "#161b22", false],
      ]]],
      [BRAVO.id, ["Ward Bravo", [
        ["R01", "no", "#161b22", false],
        ["R02", "yes", "#3fb950", true],
      ]]],
    ];
    for (const [id, expected] of cases) {
      await openWard(page, id);
      expect([await page.locator(".sitemap-title").textContent(), await beds(page)]).toEqual(expected);
    }

    await openWard(page, ALPHA.id);
    await page.click('.sitemap [data-bed="R01"] [data-action="record"]');
    await page.waitForSelector(".patient-panel-tabs");
    expect(await page.locator(".patient-panel-place").textContent()).toBe("Ward: Ward Alpha Bed: R01 Change Ward");
    expect(await page.locator(".patient-panel-status button").allTextContents()).toEqual(["Discharge Patient"]);

    // Bo's R02 of the other ward does not hold R02 of this one
    await page.getByRole("button", { name: "Change Ward" }).click();
    const wardList = page.locator(".patient-panel-move select").nth(0);
    const bedList = page.locator(".patient-panel-move select").nth(1);
    const offered = () => bedList.evaluate((s) => [...s.options].map((o) => [o.textContent, o.disabled]));
    await wardList.selectOption(BRAVO.id);
    expect(await offered()).toEqual([["Unassigned", false], ["R01", false], ["R02 — Bo", true]]);
    await wardList.selectOption(ALPHA.id);
    expect(await offered()).toEqual([["Unassigned", false], ["R01", false], ["R02", false], ["R03", false]]);
    await bedList.selectOption("R02");
    await page.locator(".patient-panel-move").getByRole("button", { name: "Save" }).click();

    await followUps(requests);
    const stored = await probe("get_patient", { patientId: ZOE });
    expect([stored.wardId, stored.roomNumber, stored.status]).toEqual([ALPHA.id, "R02", "active"]);
    expect(await tasks()).toEqual([sanitation("Ward Alpha - R01")]);
    expect(await page.locator(".patient-panel-place").textContent()).toBe("Ward: Ward Alpha Bed: R02 Change Ward");
    // the map's next data refresh moves the occupant
    await waitFor("the bed view to follow", async () => (await occupied(page, "R02")) === "yes", 10_000);
    expect((await beds(page)).map(([room, held]) => [room, held])).toEqual([["R01", "no"], ["R02", "yes"], ["R03", "no"]]);
    await context.close();
  });

  it("a browser's discharge asks before the purge: declining keeps the patient, accepting purges it", async () => {
    const { context, page, requests } = await siteMap();
    const asked = [];
    await openWard(page, BRAVO.id);
    await page.click('.sitemap [data-bed="R02"] [data-action="record"]');
    await page.waitForSelector(".patient-panel-tabs");

    const discharge = async (answer) => {
      page.once("dialog", (dialog) => {
        asked.push([dialog.type(), dialog.message()]);
        void (answer ? dialog.accept() : dialog.dismiss());
      });
      await page.getByRole("button", { name: "Discharge Patient" }).click();
      await page.getByLabel("Discharge Notes").fill("Rest for a week");
      await page.getByRole("button", { name: "Confirm Discharge" }).click();
    };

    await discharge(false);
    await waitFor("the question", () => asked.length === 1, 10_000);
    expect(await page.locator(".patient-panel-discharge").count()).toBe(0);
    const kept = await probe("get_patient", { patientId: BO });
    // nothing was written: no discharge notes, the bed still held
    expect([kept.status, kept.wardId, kept.roomNumber, kept.events]).toEqual(["active", BRAVO.id, "R02", []]);

    await discharge(true);
    await waitFor("the purge", async () => (await conductor.probeCmd("get_patient", { patientId: BO })).code !== 0, 10_000);
    expect(asked).toEqual([
      ["confirm", "Confirm discharge and purge patient from system?"],
      ["confirm", "Confirm discharge and purge patient from system?"],
    ]);
    expect((await conductor.probeCmd("get_patient", { patientId: BO })).out.trim()).toBe('"Patient not found"');
    expect(requests.filter((r) => r.method === "DELETE").map((r) => [r.path, r.status])).toEqual([[`/api/patients/${BO}`, 200]]);
    await followUps(requests);
    expect(await tasks()).toEqual([sanitation("Ward Alpha - R01"), sanitation("Ward Bravo - R02")]);
    // the panel slides out and the bed is free at the next refresh
    await waitFor("the panel closed", async () => (await page.locator(".patient-panel").count()) === 0, 5000);
    await waitFor("the bed freed", async () => (await occupied(page, "R02")) === "no", 10_000);
    await context.close();
  });
});
