// The intake form against a scripted conductor: the record it posts, its status line, its
// reset, one save at a time, and the backend's refusal shown with the form kept.
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, fakeFetch, json, type SeenRequest } from "../testing/fakeBackend";
import { patientRecord, ward } from "../testing/records";
import type { PatientRecordInput } from "../bridge";
import { CareIntake } from "./CareIntake";
import { buildCareIntakeRecord, emptyIntakeForm } from "./intakeRecord";

const WARDS = [
  ward({ id: "ward-1", name: "Ward Alpha", rooms: ["R1"] }),
  ward({ id: "ward-2", name: "School hall", rooms: [] }),
];

type PatientAnswer = (request: SeenRequest) => Response | Promise<Response>;

function conductor(patient: PatientAnswer, wards: () => Response | Promise<Response> = () => json(WARDS)) {
  return fakeFetch((request) => {
    const path = new URL(request.url).pathname;
    if (path === "/api/wards") return wards();
    if (path === "/api/patients" && request.method === "POST") return patient(request);
    return Promise.reject(new TypeError("Failed to fetch"));
  });
}

const echo: PatientAnswer = (request) => json(patientRecord(request.body as PatientRecordInput), 201, "Created");
const posts = (seen: SeenRequest[]) => seen.filter((r) => new URL(r.url).pathname === "/api/patients");

const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
const submit = () => screen.getByRole("button", { name: /Add to Fieldkit Care Map|Saving…/ }) as HTMLButtonElement;
const statusLine = () => screen.getByRole("status");

function type(label: string, text: string) {
  fireEvent.change(field(label), { target: { value: text } });
}

async function renderForm() {
  render(<CareIntake />);
  await screen.findByRole("option", { name: "School hall" });
}

beforeEach(() => {
  sessionStorage.clear();
  sessionStorage.setItem("kivo-field-session-token", "S1");
  vi.spyOn(console, "info").mockImplementation(() => {});
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("the care intake", () => {
  it("posts every field of the record, shows the green status line and resets the form", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date("2026-12-20T01:02:03.456Z"));
    const seen = conductor(echo);
    await renderForm();
    expect(document.activeElement).toBe(field("Name *"));

    type("Name *", " Ana ");
    type("Family / contact", " Bea (sister) ");
    fireEvent.change(field("Sex"), { target: { value: "F" } });
    fireEvent.change(field("Household / fieldkit site"), { target: { value: "ward-2" } });
    fireEvent.click(screen.getByRole("button", { name: "Mobility support" }));
    fireEvent.click(screen.getByRole("button", { name: "Food" }));
    fireEvent.click(screen.getByRole("button", { name: "Mark urgent" }));
    type("Medication allergies", " , penicillin, ,Sulfa");
    type("Food allergies / dietary restrictions", " halal, no pork ");
    type("Notes", " sleeps in tent 4 ");
    expect(screen.getByRole("button", { name: "✓ Mobility support" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Urgent need" }).style.background).toBe("rgb(231, 76, 60)");

    await act(async () => fireEvent.click(submit()));
    await waitFor(() => expect(statusLine().textContent).toBe("Ana was added to Fieldkit Care Map."));
    expect(statusLine().style.color).toBe("rgb(63, 185, 80)");

    const [post] = posts(seen);
    const { id, ...body } = post!.body as { id: string };
    expect(id).toMatch(/^PAT-\d{8}-\d{9}-[0-9a-z]{3}$/);
    expect(body).toEqual({
      name: "Ana",
      age: 0,
      ageUnit: "years",
      sex: "F",
      weight: 0,
      pregnant: false,
      allergies: ["penicillin", "Sulfa"],
      dietaryProfile: {
        diet: "Regular",
        foodAllergies: [],
        restrictions: ["halal", "no pork"],
        texture: "Regular",
        feedingAssistance: true,
        notes: "halal, no pork",
      },
      admittedAt: "2026-12-20T01:02:03.456Z",
      injuryTime: "2026-12-20T01:02:03.456Z",
      mechanism: "Needs: Mobility support, Food",
      regions: ["Mobility support", "Food"],
      wardId: "ward-2",
      roomNumber: "",
      status: "critical",
      triage: { priority: "red", priorityLabel: "Urgent fieldkit need", hemoClass: "", gcsCat: "" },
      initialVitals: { hr: 0, sbp: 0, rr: 0, spo2: 0, gcs: 0, temp: 0, pain: 0 },
      plan: { march: [], drugs: [], rx: [], recovery: [], escalate: [] },
      events: [],
      notes: "sleeps in tent 4",
      attachmentNames: [],
      nextOfKin: "Bea (sister)",
      spokenLanguage: "en",
      publicOptIn: false,
    });
    expect(post!.headers.authorization).toBe("Bearer S1");

    for (const label of ["Name *", "Age", "Family / contact", "Medication allergies", "Food allergies / dietary restrictions", "Notes"]) {
      expect(field(label).value, label).toBe("");
    }
    expect(field("Sex").value).toBe("U");
    expect(field("Household / fieldkit site").value).toBe("");
    expect(screen.getByRole("button", { name: "Mark urgent" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: /^✓ / })).toBeNull();
    expect(submit().disabled).toBe(true);
  });

  it("asks for family-lookup consent: ticked sends publicOptIn true, the reset unticks it", async () => {
    const seen = conductor(echo);
    await renderForm();
    const consent = screen.getByRole("checkbox", { name: "Family Lookup" }) as HTMLInputElement;
    expect(consent.checked).toBe(false);
    type("Name *", "Ana");
    fireEvent.click(consent);
    await act(async () => fireEvent.click(submit()));
    await waitFor(() => expect(statusLine().textContent).toBe("Ana was added to Fieldkit Care Map."));
    expect(posts(seen).map((r) => (r.body as { publicOptIn: boolean }).publicOptIn)).toEqual([true]);
    expect(consent.checked).toBe(false);
  });

  it("never sends a blank or all-space name", async () => {
    const seen = conductor(echo);
    await renderForm();
    expect(submit().disabled).toBe(true);
    type("Name *", "   ");
    expect(submit().disabled).toBe(true);
    await act(async () => fireEvent.submit(submit().closest("form")!));
    expect(posts(seen)).toEqual([]);
  });

  it("sends one record for a save started twice, labelled Saving… meanwhile", async () => {
    const answer = deferred<Response>();
    const seen = conductor(() => answer.promise);
    await renderForm();
    type("Name *", "Ana");
    const form = submit().closest("form")!;
    await act(async () => {
      fireEvent.submit(form);
      fireEvent.submit(form);
    });
    expect(submit().textContent).toBe("Saving…");
    expect(submit().disabled).toBe(true);
    await act(async () => answer.resolve(json(patientRecord({ name: "Ana" }), 201, "Created")));
    await waitFor(() => expect(statusLine().textContent).toBe("Ana was added to Fieldkit Care Map."));
    expect(posts(seen)).toHaveLength(1);
    expect(submit().textContent).toBe("Add to Fieldkit Care Map");
  });

  it.each([
    [
      "the backend's validation text",
      () => json({ error: "Name must be 200 characters or fewer." }, 400, "Bad Request"),
      "Name must be 200 characters or fewer.",
    ],
    [
      "the duplicate-id text",
      () => json({ error: "Patient ID already exists. Use update to modify." }, 409, "Conflict"),
      "Patient ID already exists. Use update to modify.",
    ],
    ["the bridge's text when the body says nothing", () => new Response("", { status: 502, statusText: "Bad Gateway" }), "HTTP 502: Bad Gateway"],
    ["the network failure", () => Promise.reject(new TypeError("Failed to fetch")), "Failed to fetch"],
  ])("shows %s in red and keeps every field", async (_name, refusal, text) => {
    conductor(refusal);
    await renderForm();
    type("Name *", "Ana");
    type("Age", "7");
    type("Notes", "n");
    fireEvent.click(screen.getByRole("button", { name: "Food" }));
    fireEvent.click(screen.getByRole("checkbox", { name: "Family Lookup" }));
    await act(async () => fireEvent.click(submit()));
    await waitFor(() => expect(statusLine().textContent).toBe(text));
    expect(statusLine().style.color).toBe("rgb(231, 76, 60)");
    expect([field("Name *").value, field("Age").value, field("Notes").value]).toEqual(["Ana", "7", "n"]);
    expect(screen.getByRole("button", { name: "✓ Food" })).toBeTruthy();
    expect((screen.getByRole("checkbox", { name: "Family Lookup" }) as HTMLInputElement).checked).toBe(true);
    expect(submit().disabled).toBe(false);
  });

  it("lists the wards by name after the unassigned choice, or only that choice when they fail", async () => {
    conductor(echo);
    await renderForm();
    const site = field("Household / fieldkit site") as unknown as HTMLSelectElement;
    expect([...site.options].map((o) => [o.value, o.text])).toEqual([
      ["", "Unassigned location"],
      ["ward-1", "Ward Alpha"],
      ["ward-2", "School hall"],
    ]);
    cleanup();

    const seen = conductor(echo, () => json({ error: "store unreadable" }, 500, "Internal Server Error"));
    render(<CareIntake />);
    await waitFor(() => expect(seen.some((r) => new URL(r.url).pathname === "/api/wards")).toBe(true));
    await act(async () => {});
    const fallback = field("Household / fieldkit site") as unknown as HTMLSelectElement;
    expect([...fallback.options].map((o) => o.text)).toEqual(["Unassigned location"]);
  });
});

describe("buildCareIntakeRecord", () => {
  const build = (change: Partial<typeof emptyIntakeForm>) =>
    buildCareIntakeRecord({ ...emptyIntakeForm, name: "Ana", ...change }, { id: "PAT-X", now: new Date(0), language: "de" });

  it.each([
    ["", 0],
    ["12", 12],
    [" 7 ", 7],
    ["2.5", 2.5],
    ["abc", 0],
    ["1e400", 0],
  ])("reads the age %j as %j", (age, expected) => {
    expect(build({ age }).age).toBe(expected);
  });

  it.each([
    [[], "Fieldkit intake", "active", "routine", "Fieldkit support"],
    [["Medical check"], "Needs: Medical check", "active", "routine", "Fieldkit support"],
  ])("needs %j give the mechanism %j", (needs, mechanism, status, priority, priorityLabel) => {
    const record = build({ needs });
    expect([record.mechanism, record.regions, record.status, record.triage?.priority, record.triage?.priorityLabel]).toEqual([
      mechanism,
      needs,
      status,
      priority,
      priorityLabel,
    ]);
    expect(record.dietaryProfile?.feedingAssistance).toBe(false);
  });

  it("sends the interface language's code and no note entries", () => {
    const record = build({});
    expect(record.spokenLanguage).toBe("de");
    expect(record).not.toHaveProperty("noteEntries");
    expect(record.admittedAt).toBe("1970-01-01T00:00:00.000Z");
  });
});
