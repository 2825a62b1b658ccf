// The care intake in a phone's browser against the real conductor: what the page posts, what
// the conductor stored (read back by a process of its own), the plan worked out from that
// stored record, one record for a double submit, and the conductor's validation refusal.
import { describe, expect, it } from "vitest";
import { planInputFromRecord } from "../../src/care/treatmentPlan.ts";
import { waitFor } from "../support/processes.mjs";
import { recordRequests } from "./harness.mjs";
import { conductorAndBrowser } from "./suite.mjs";

const ADDED = "Ana was added to Fieldkit Care Map.";
const english = (key, fallback) => (typeof fallback === "string" ? fallback : key);

describe("the care intake in a browser", () => {
  let conductor;
  let browser;

  conductorAndBrowser((started) => ({ conductor, browser } = started));

  // A device admitted through a real join link, on the intake tab.
  async function intake() {
    const context = await browser.newContext({ serviceWorkers: "block" });
    const page = await context.newPage();
    const requests = recordRequests(page);
    await page.goto(await conductor.joinLink({ name: "Bea", role: "medic" }));
    await page.waitForSelector(".topbar");
    await page.click('.tab-btn:has-text("Add Person")');
    await page.waitForSelector("form.care-intake");
    const posts = () => requests.filter((r) => r.method === "POST" && r.path === "/api/patients");
    const submit = page.locator("button.care-intake-submit");
    const status = page.locator(".care-intake-status");
    const field = (label) => page.locator("form.care-intake").getByLabel(label, { exact: true });
    return { context, page, posts, submit, status, field };
  }

  const storedIds = async () => (await conductor.probeCmd("list_patients", {})).value.map((p) => p.id).sort();

  it("stores the record the form posts, with the consent unticked, and shows the green line", async () => {
    const { context, page, posts, submit, status, field } = await intake();
    expect(await submit.isDisabled()).toBe(true);
    await field("Name *").fill(" Ana ");
    await page.getByRole("button", { name: "Mobility support", exact: true }).click();
    await page.getByRole("button", { name: "Food", exact: true }).click();
    await field("Medication allergies").fill(" , penicillin, ,Sulfa");
    await page.getByRole("button", { name: "Mark urgent" }).click();
    expect(await page.getByRole("checkbox", { name: "Family Lookup" }).isChecked()).toBe(false);
    await submit.click();
    await waitFor("the status line", async () => (await status.textContent()) === ADDED, 10_000);
    expect(await status.evaluate((e) => getComputedStyle(e).color)).toBe("rgb(63, 185, 80)");

    expect(posts().map((r) => [r.status, r.headers.authorization?.startsWith("Bearer ")])).toEqual([[200, true]]);
    const sent = JSON.parse(posts()[0].body);
    expect(sent.id).toMatch(/^PAT-\d{8}-\d{9}-[0-9a-z]{3}$/);

    const { code, value: stored } = await conductor.probeCmd("get_patient", { patientId: sent.id });
    expect(code).toBe(0);
    expect({
      id: stored.id,
      name: stored.name,
      age: stored.age,
      ageUnit: stored.ageUnit,
      allergies: stored.allergies,
      mechanism: stored.mechanism,
      regions: stored.regions,
      status: stored.status,
      priority: stored.triage.priority,
      priorityLabel: stored.triage.priorityLabel,
      feedingAssistance: stored.dietaryProfile.feedingAssistance,
      spokenLanguage: stored.spokenLanguage,
      publicOptIn: stored.publicOptIn,
      admittedAt: stored.admittedAt,
    }).toEqual({
      id: sent.id,
      name: "Ana",
      age: 0,
      ageUnit: "years",
      allergies: ["penicillin", "Sulfa"],
      mechanism: "Needs: Mobility support, Food",
      regions: ["Mobility support", "Food"],
      status: "critical",
      priority: "red",
      priorityLabel: "Urgent fieldkit need",
      feedingAssistance: true,
      spokenLanguage: "en",
      publicOptIn: false,
      admittedAt: sent.admittedAt,
    });
    // nobody who did not agree is found by the family lookup
    expect((await conductor.probeCmd("public_patient_lookup", { name: "Ana" })).value).toEqual([]);

    // the plan of the record as stored: needs are no wound, so no antibiotic and no tetanus
    expect(planInputFromRecord(stored, english).rx).toEqual([]);

    expect(await field("Name *").inputValue()).toBe("");
    expect(await field("Medication allergies").inputValue()).toBe("");
    expect(await page.getByRole("button", { name: "Mark urgent" }).isVisible()).toBe(true);
    await context.close();
  });

  it("lists a person who ticked Family Lookup", async () => {
    const { context, page, posts, submit, status, field } = await intake();
    await field("Name *").fill("Carmen Lookup");
    await page.getByRole("checkbox", { name: "Family Lookup" }).check();
    await submit.click();
    await waitFor("the status line", async () => (await status.textContent()) === "Carmen Lookup was added to Fieldkit Care Map.", 10_000);
    expect(JSON.parse(posts()[0].body).publicOptIn).toBe(true);
    expect((await conductor.probeCmd("public_patient_lookup", { name: "carmen" })).value).toEqual([
      { name: "Carmen Lookup", roomNumber: "", ward: "" },
    ]);
    expect(await page.getByRole("checkbox", { name: "Family Lookup" }).isChecked()).toBe(false);
    await context.close();
  });

  it("stores one record for a double submit", async () => {
    const { context, page, posts, status, field } = await intake();
    const before = await storedIds();
    await field("Name *").fill("Dana");
    await page.evaluate(() => {
      const form = document.querySelector("form.care-intake");
      form.requestSubmit();
      form.requestSubmit();
    });
    await waitFor("the status line", async () => (await status.textContent()) === "Dana was added to Fieldkit Care Map.", 10_000);
    expect(posts()).toHaveLength(1);
    expect((await storedIds()).length).toBe(before.length + 1);
    await context.close();
  });

  it("shows the conductor's refusal of a 201-character name in red and keeps every field", async () => {
    const { context, page, posts, submit, status, field } = await intake();
    const before = await storedIds();
    const long = "A".repeat(201);
    await field("Name *").fill(long);
    await field("Age").fill("34");
    await field("Notes").fill("near the well");
    await page.getByRole("button", { name: "Drinking water", exact: true }).click();
    await submit.click();
    await waitFor("the refusal", async () => (await status.textContent()) === "Name must be 200 characters or fewer.", 10_000);
    expect(await status.evaluate((e) => getComputedStyle(e).color)).toBe("rgb(231, 76, 60)");
    expect(posts().map((r) => r.status)).toEqual([400]);
    expect([
      await field("Name *").inputValue(),
      await field("Age").inputValue(),
      await field("Notes").inputValue(),
    ]).toEqual([long, "34", "near the well"]);
    expect(await page.getByRole("button", { name: "✓ Drinking water" }).isVisible()).toBe(true);
    expect(await storedIds()).toEqual(before);

    await field("Name *").fill("   ");
    expect(await submit.isDisabled()).toBe(true);
    await context.close();
  });
});
