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

  it("a browser uploads a file as its own body and the store holds its bytes; a file over the limit is refused unsent", async () => {
    const { context, page, requests } = await careMap();
    const logs = [];
    page.on("console", (message) => logs.push(message.text()));
    const id = "PAT-20261220-000000003-ccc";
    await page.locator(`[data-patient="${id}"] button:has-text("Open")`).click();
    await page.waitForSelector(".attachments-section");
    const pdf = Buffer.concat([Buffer.from("%PDF-1.4\n"), Buffer.from([0, 1, 2, 255, 254])]);
    await page.setInputFiles('[data-testid="attachment-input"]', { name: "scan 1.pdf", mimeType: "application/pdf", buffer: pdf });
    await page.waitForSelector('.attachment-tile[data-name="scan 1.pdf"]');
    expect((await stored(id)).attachmentNames).toEqual(["scan 1.pdf"]);
    const file = await conductor.probeCmd("get_attachment", { patientId: id, filename: "scan 1.pdf" });
    expect(file.value).toEqual([...pdf]);
    expect(requests.filter((r) => r.method === "POST" && r.path.includes("/attachments")).map((r) => [r.path, r.status])).toEqual([
      [`/api/patients/${id}/attachments`, 200],
    ]);

    // 64 MiB and one byte: the panel says why, and nothing leaves the page
    await page.evaluate(() => {
      const input = document.querySelector('[data-testid="attachment-input"]');
      const transfer = new DataTransfer();
      transfer.items.add(new File([new Uint8Array(64 * 1024 * 1024 + 1)], "wound.mp4", { type: "video/mp4" }));
      input.files = transfer.files;
      input.dispatchEvent(new Event("change", { bubbles: true }));
    });
    await page.waitForSelector(".attachment-refusal");
    expect(await page.locator(".attachment-refusal").textContent()).toContain(
      '"wound.mp4" is 64.1 MiB: an attachment may be at most 64.0 MiB, so it was not uploaded.',
    );
    expect(logs.some((l) => l.startsWith("Attachment upload failed:"))).toBe(true);
    expect(requests.filter((r) => r.method === "POST" && r.path.includes("/attachments"))).toHaveLength(1);
    expect((await stored(id)).attachmentNames).toEqual(["scan 1.pdf"]);
    await context.close();
  });
});
