// The care map and the record view in a phone's browser against the real conductor: who is
// listed where, and what the panel's writes leave in the store (read back by a process of
// its own).
import { beforeAll, describe, expect, it } from "vitest";
import { waitFor } from "../support/processes.mjs";
import { recordRequests } from "./harness.mjs";
import { conductorAndBrowser } from "./suite.mjs";

const patient = (id, name, wardId, extra = {}) => ({
  id,
  name,
  age: 30,
  sex: "F",
  wardId,
  roomNumber: "",
  status: "active",
  admittedAt: "2026-12-20T00:00:00.000Z",
  publicOptIn: true,
  ...extra,
});

describe("the care map and the record view in a browser", () => {
  let conductor;
  let browser;
  let wardName;

  conductorAndBrowser((started) => ({ conductor, browser } = started));

  beforeAll(async () => {
    const [ward] = await conductor.command("list_wards");
    wardName = ward.name;
    await conductor.command("create_patient", { record: patient("PAT-20261220-000000001-aaa", "Zoe", ward.id) });
    await conductor.command("create_patient", { record: patient("PAT-20261220-000000002-bbb", "Omar", "ward-9") });
    await conductor.command("create_patient", { record: patient("PAT-20261220-000000003-ccc", "Lena", "") });
    await conductor.command("create_patient", {
      record: patient("PAT-20261220-000000004-ddd", "Gone", ward.id, { status: "discharged" }),
    });
    await conductor.command("create_patient", {
      record: patient("PAT-20261220-000000005-eee", "Moved", ward.id, { status: "transferred" }),
    });
    await conductor.command("upload_attachment", {
      patientId: "PAT-20261220-000000001-aaa",
      filename: "notes.txt",
      data: [...Buffer.from("line one\n")],
    });
  });

  async function careMap() {
    const context = await browser.newContext({ serviceWorkers: "block" });
    const page = await context.newPage();
    const requests = recordRequests(page);
    await page.goto(await conductor.joinLink({ name: "Bea", role: "medic" }));
    await page.waitForSelector(".topbar");
    await page.click('.tab-btn:has-text("Fieldkit Care Map")');
    await page.waitForSelector(".care-card");
    return { context, page, requests };
  }

  const stored = async (id) => (await conductor.probeCmd("get_patient", { patientId: id })).value;

  it("lists the people in care by group, unknown wards by their id, and offers no device QR", async () => {
    const { context, page } = await careMap();
    const cards = await page.$$eval(".care-card", (all) =>
      all.map((card) => [
        card.querySelector(".care-card-name").textContent,
        [...card.querySelectorAll(".care-member-name")].map((n) => n.textContent),
      ]),
    );
    expect(cards).toEqual(
      [
        [wardName, ["Zoe"]],
        ["Unassigned location", ["Lena"]],
        ["ward-9", ["Omar"]],
      ].sort((a, b) => a[0].localeCompare(b[0])),
    );
    expect(await page.locator("text=📱 QR").count()).toBe(0);
    await context.close();
  });

  it("the panel's writes reach the store: a tourniquet entry, the consent, the age, and a removed file", async () => {
    const { context, page, requests } = await careMap();
    const id = "PAT-20261220-000000001-aaa";
    await page.locator(`[data-patient="${id}"] button:has-text("Open")`).click();
    await page.waitForSelector(".patient-panel-tabs");
    expect(await page.locator(".patient-panel-tabs [role=tab]").allTextContents()).toEqual([
      "Overview",
      "Vitals",
      "Nutrition",
      "Medication",
      "Treatment Plan",
      "Events (0)",
    ]);

    // the chart, converter and spreadsheet chunks load only with the tab or file that needs them
    const chunks = () => requests.filter((r) => /\/assets\/(VitalsCharts|wordPreview|sheetPreview)-/.test(r.path)).map((r) => r.path.split("-")[0]);
    expect(chunks()).toEqual([]);
    await page.getByRole("tab", { name: "Vitals" }).click();
    await page.waitForSelector(".vitals-chart");
    expect(chunks()).toEqual(["/assets/VitalsCharts"]);

    // a tourniquet and a consent click together: both are stored
    await page.getByRole("tab", { name: "Medication" }).click();
    await page.getByRole("button", { name: "Apply TQ" }).click();
    await page.getByRole("tab", { name: "Overview" }).click();
    await page.locator(".patient-consent input").click();
    await waitFor("both writes", async () => {
      const record = await stored(id);
      return record.publicOptIn === false && record.events.some((e) => e.summary === "TQ Applied - Unspecified");
    }, 10_000);

    await page.getByRole("button", { name: "Edit" }).click();
    await page.locator(".patient-details-edit").getByRole("spinbutton", { name: "Age", exact: true }).fill("7.9");
    await page.locator(".patient-details-edit").getByRole("button", { name: "Save" }).click();
    await waitFor("the age", async () => (await stored(id)).age === 7, 10_000);

    await page.locator('.attachment-tile[data-name="notes.txt"] .attachment-delete').click();
    await waitFor("the file removed", async () => (await stored(id)).attachmentNames.length === 0, 10_000);
    expect(requests.filter((r) => r.method === "DELETE").map((r) => [r.path, r.status])).toEqual([
      [`/api/patients/${id}/attachments/notes.txt`, 200],
    ]);
    const tasks = (await conductor.probeCmd("list_tasks", {})).value.map((t) => [t.title, t.priority]);
    expect(tasks).toContainEqual(["TQ Check: Zoe", "critical"]);
    await context.close();
  });

  it("a phone's upload fails, sends nothing and stores nothing, and the conductor has no upload route for its session", async () => {
    const { context, page, requests } = await careMap();
    const logs = [];
    page.on("console", (message) => logs.push(message.text()));
    const id = "PAT-20261220-000000003-ccc";
    await page.locator(`[data-patient="${id}"] button:has-text("Open")`).click();
    await page.waitForSelector(".attachments-section");
    await page.setInputFiles('[data-testid="attachment-input"]', { name: "a.pdf", mimeType: "application/pdf", buffer: Buffer.from("%PDF") });
    await waitFor("the log line", async () => logs.some((l) => l.startsWith("Attachment upload failed:")), 10_000);
    expect(await page.locator(".attachment-tile").count()).toBe(0);
    expect(await page.locator(".attachment-refusal").count()).toBe(0);
    expect((await stored(id)).attachmentNames).toEqual([]);
    expect(requests.filter((r) => r.method === "POST" && r.path.includes("/attachments"))).toEqual([]);

    // the phone's own session on the path gets what a path without a route gets
    const answer = await page.evaluate(async (target) => {
      const response = await fetch(target, {
        method: "POST",
        headers: { Authorization: "Bearer " + sessionStorage.getItem("kivo-field-session-token") },
        body: "%PDF",
      });
      return [response.status, response.headers.get("Allow"), await response.text()];
    }, `/api/patients/${id}/attachments?filename=a.pdf`);
    expect(answer).toEqual([405, "GET,HEAD", ""]);
    expect((await stored(id)).attachmentNames).toEqual([]);
    await context.close();
  });
});
