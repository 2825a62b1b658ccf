// The care log entry form and its save step against a scripted conductor: the summary in the
// order fields were first typed, the flag chips, the event stored, the vitals recheck task and
// what a failure leaves behind.
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import type { PatientRecord } from "../bridge";
import { deferred, fakeFetch, json, type Answer, type SeenRequest } from "../testing/fakeBackend";
import { patientRecord, task } from "../testing/records";
import { CareLogForm } from "./CareLogForm";
import { saveCareEvent, type CareLogType } from "./careLog";

const PATIENT = patientRecord({
  id: "PAT-20261220-010000123-a1b",
  name: "Ana",
  triage: { priority: "T1", priorityLabel: "", hemoClass: "", gcsCat: "" },
  events: [],
});

const STORED_EVENT = { id: "E1", timestamp: "2026-12-20T01:02:03Z", type: "vitals", summary: "HR: 90", data: null };

const withPriority = (priority: string, name = "Ana") =>
  ({ ...PATIENT, name, triage: { ...PATIENT.triage, priority } }) as PatientRecord;

type Routes = { event?: (request: SeenRequest) => Answer; task?: (request: SeenRequest) => Answer; translate?: (request: SeenRequest) => Answer };

function conductor(routes: Routes = {}) {
  return fakeFetch((request) => {
    const path = new URL(request.url).pathname;
    if (path === "/api/patients/" + PATIENT.id + "/events") {
      return routes.event ? routes.event(request) : json({ ...PATIENT, events: [request.body] });
    }
    if (path === "/api/tasks") return routes.task ? routes.task(request) : json(task({ id: "T-1", ...(request.body as object) }));
    if (path === "/api/translate/batch" && routes.translate) return routes.translate(request);
    return Promise.reject(new TypeError("Failed to fetch"));
  });
}

const bodies = (seen: SeenRequest[], path: string) => seen.filter((r) => new URL(r.url).pathname === path).map((r) => r.body);
const eventBodies = (seen: SeenRequest[]) => bodies(seen, "/api/patients/" + PATIENT.id + "/events");
const taskBodies = (seen: SeenRequest[]) => bodies(seen, "/api/tasks");

// The smallest panel: one open form at a time, its record, its busy flag.
function Panel({ initial, onUpdated, lang = "en" }: { initial: PatientRecord; onUpdated?: (r: PatientRecord) => void; lang?: string }) {
  const [record, setRecord] = useState(initial);
  const [open, setOpen] = useState<CareLogType | null>(null);
  const [busy, setBusy] = useState(false);
  return (
    <div>
      {(["vitals", "medication", "nutrition", "note"] as const).map((type) => (
        <button key={type} type="button" onClick={() => setOpen(type)}>
          {"open " + type}
        </button>
      ))}
      {open && (
        <CareLogForm
          type={open}
          busy={busy}
          onCancel={() => setOpen(null)}
          onSubmit={(entry) =>
            void saveCareEvent(entry, { record, lang, setRecord, onUpdated, setBusy, closeForm: () => setOpen(null) })
          }
        />
      )}
      <output data-testid="events">{record.events.length}</output>
    </div>
  );
}

function openForm(type: CareLogType) {
  fireEvent.click(screen.getByRole("button", { name: "open " + type }));
}
function type(label: string, text: string) {
  fireEvent.change(screen.getByLabelText(label), { target: { value: text } });
}
async function save() {
  await act(async () => fireEvent.click(screen.getByRole("button", { name: "Save" })));
}
const form = () => document.querySelector(".care-log-form");

// The due hint is a local time: pinned to UTC so that it is known.
beforeAll(() => {
  (globalThis as unknown as { process: { env: Record<string, string> } }).process.env.TZ = "UTC";
});

beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
  sessionStorage.setItem("kivo-field-session-token", "S1");
  vi.spyOn(console, "info").mockImplementation(() => {});
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(new Date("2026-12-20T01:02:03.456Z"));
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("the care log form", () => {
  it("lists the vitals in the order each was first typed, a changed value in its first place", async () => {
    const seen = conductor();
    render(<Panel initial={PATIENT} />);
    openForm("vitals");
    expect(screen.getByRole("heading").textContent).toBe("Vitals");
    type("HR", "90");
    type("SBP", "120");
    type("HR", "95");
    await save();
    await waitFor(() => expect(form()).toBeNull());
    const [event] = eventBodies(seen) as { summary: string; data: object; type: string; id: string; timestamp: string }[];
    expect([event!.type, event!.summary, JSON.stringify(event!.data), event!.timestamp]).toEqual([
      "vitals",
      "HR: 95 | SBP: 120",
      '{"HR":"95","SBP":"120"}',
      "2026-12-20T01:02:03.456Z",
    ]);
    expect(event!.id).toMatch(/^EVT-1797728523456-[0-9a-z]{5}$/);
    expect(screen.getByTestId("events").textContent).toBe("1");
  });

  it("leaves a cleared field out of the summary but keeps it in the data", async () => {
    const seen = conductor();
    render(<Panel initial={PATIENT} />);
    openForm("vitals");
    type("SpO2", "88");
    type("HR", "90");
    type("HR", "");
    await save();
    await waitFor(() => expect(form()).toBeNull());
    expect(eventBodies(seen).map((e) => [(e as { summary: string }).summary, JSON.stringify((e as { data: object }).data)])).toEqual([
      ["SpO2: 88", '{"SpO2":"88","HR":""}'],
    ]);
  });

  // The colour, with alpha 22 behind and 66 around (0x22 / 255 = 0.133, 0x66 / 255 = 0.4);
  // outside the language provider the labels are the fallbacks ("Hypothermia").
  it.each([
    ["SpO2", "88", "Critical", "231, 76, 60"],
    ["Temp (°C)", "34", "Hypothermia", "52, 152, 219"],
    ["HR", "130", "Tachy", "231, 76, 60"],
    ["Pain", "5", "Moderate", "240, 165, 0"],
  ])("shows the flag of %s %s as a chip", (label, value, text, rgb) => {
    conductor();
    render(<Panel initial={PATIENT} />);
    openForm("vitals");
    type(label, value);
    const chips = [...document.querySelectorAll<HTMLElement>(".vital-flag")];
    expect(chips.map((chip) => [chip.textContent, chip.getAttribute("style")])).toEqual([
      [text, `color: rgb(${rgb}); background: rgba(${rgb}, 0.133); border: 1px solid rgba(${rgb}, 0.4);`],
    ]);
  });

  it.each([
    ["HR", "0"],
    ["Pain", "-1"],
  ])("shows no chip for %s %s", (label, value) => {
    conductor();
    render(<Panel initial={PATIENT} />);
    openForm("vitals");
    type(label, value);
    expect(document.querySelectorAll(".vital-flag")).toHaveLength(0);
  });

  it.each([
    ["nothing typed", {}, "Drug"],
    ["drug, dose and the giver", { Drug: "Paracetamol", Dose: "1g", "Given by": "Bea" }, "Paracetamol 1g"],
    ["a route only", { Route: "PO" }, "Drug  PO"],
  ])("saves a medication with %s as %j", async (_name, typed, summary) => {
    const seen = conductor();
    render(<Panel initial={PATIENT} />);
    openForm("medication");
    for (const [label, text] of Object.entries(typed)) type(label, text);
    await save();
    await waitFor(() => expect(form()).toBeNull());
    expect(eventBodies(seen).map((e) => [(e as { summary: string }).summary, (e as { data: object }).data])).toEqual([[summary, typed]]);
    expect(taskBodies(seen)).toEqual([]);
  });

  it("sends nothing for a blank note and stays open; Cancel closes", async () => {
    const seen = conductor();
    render(<Panel initial={PATIENT} />);
    openForm("note");
    await save();
    type("Note", "");
    await save();
    expect(eventBodies(seen)).toEqual([]);
    expect(form()).not.toBeNull();
    expect(screen.getByLabelText("Note").tagName).toBe("TEXTAREA");
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(form()).toBeNull();
  });

  it("joins a meal's fields like vitals, notes in a text area", async () => {
    const seen = conductor();
    render(<Panel initial={PATIENT} />);
    openForm("nutrition");
    type("Fluids", "250 mL");
    type("Meal", "Lunch");
    expect(screen.getByLabelText("Dietary / hydration notes").tagName).toBe("TEXTAREA");
    await save();
    await waitFor(() => expect(form()).toBeNull());
    expect(eventBodies(seen).map((e) => (e as { summary: string }).summary)).toEqual(["Fluids: 250 mL | Meal: Lunch"]);
  });

  it("alerts a failed save with the backend's text and keeps the form and its values", async () => {
    const alert = vi.spyOn(window, "alert").mockImplementation(() => {});
    const seen = conductor({ event: () => json({ error: "Patient not found" }, 404, "Not Found") });
    render(<Panel initial={PATIENT} />);
    openForm("vitals");
    type("HR", "90");
    await save();
    await waitFor(() => expect(alert).toHaveBeenCalledWith("Failed to save event: Patient not found"));
    expect((screen.getByLabelText("HR") as HTMLInputElement).value).toBe("90");
    expect(taskBodies(seen)).toEqual([]);
    expect(screen.getByTestId("events").textContent).toBe("0");
    expect((screen.getByRole("button", { name: "Save" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("closes the form as soon as the event is stored, while the recheck task is still unanswered", async () => {
    const stored = deferred<Response>();
    const seen = conductor({ event: () => stored.promise, task: () => new Promise<Response>(() => {}) });
    const onUpdated = vi.fn();
    render(<Panel initial={PATIENT} onUpdated={onUpdated} />);
    openForm("vitals");
    type("HR", "90");
    await save();
    expect(form()).not.toBeNull();
    expect((screen.getByRole("button", { name: "Save" }) as HTMLButtonElement).disabled).toBe(true);
    const answered = performance.now();
    await act(async () => stored.resolve(json({ ...PATIENT, events: [STORED_EVENT] })));
    const closedAfter = performance.now() - answered;
    expect(form()).toBeNull();
    // Reported, not asserted (the goal is one 16 ms frame): a loaded machine must not fail it.
    console.log(`[care log] form closed ${closedAfter.toFixed(1)} ms after the answer`);
    expect(taskBodies(seen)).toHaveLength(1);
    expect(onUpdated).toHaveBeenCalledWith({ ...PATIENT, events: [STORED_EVENT] });
  });
});

describe("saveCareEvent", () => {
  function panel(record: PatientRecord | null, lang = "en") {
    return { record, lang, setRecord: vi.fn(), onUpdated: vi.fn(), setBusy: vi.fn(), closeForm: vi.fn() };
  }

  it.each([
    ["T1", "Ana", "Vitals check: Ana", "5min vitals recheck - Priority T1", "critical", "2026-12-20T01:07:03.456Z", "01:07"],
    ["T2", "Ana", "Vitals check: Ana", "10min vitals recheck - Priority T2", "urgent", "2026-12-20T01:12:03.456Z", "01:12"],
    ["T3", "Ana", "Vitals check: Ana", "15min vitals recheck - Priority T3", "normal", "2026-12-20T01:17:03.456Z", "01:17"],
    ["T4", "Ana", "Vitals check: Ana", "30min vitals recheck - Priority T4", "normal", "2026-12-20T01:32:03.456Z", "01:32"],
    ["red", "Ana", "Vitals check: Ana", "5min vitals recheck - Priority red", "critical", "2026-12-20T01:07:03.456Z", "01:07"],
    ["", "", "Vitals check: PAT-20261220-010000123-a1b", "15min vitals recheck - Priority T3", "normal", "2026-12-20T01:17:03.456Z", "01:17"],
  ])("asks for the next vitals of a %j patient", async (priority, name, title, description, taskPriority, escalateAt, due) => {
    localStorage.setItem("kivo-mesh-name", priority === "T1" ? "Medic Bea" : "");
    const seen = conductor({ event: () => json({ ...withPriority("T3", name), events: [] }) });
    const p = panel(withPriority(priority, name));
    await saveCareEvent({ type: "vitals", summary: "HR: 90", data: { HR: "90" } }, p);
    await vi.waitFor(() => expect(taskBodies(seen)).toHaveLength(1));
    const [task] = taskBodies(seen) as { due_hint: string }[];
    const { due_hint, ...rest } = task!;
    expect(rest).toEqual({
      title,
      description,
      priority: taskPriority,
      category: "vitals",
      created_by: priority === "T1" ? "Medic Bea" : "System",
      escalate_at: escalateAt,
    });
    expect(due_hint.startsWith(due)).toBe(true);
    expect(p.closeForm).toHaveBeenCalledTimes(1);
    expect(p.setBusy.mock.calls).toEqual([[true], [false]]);
  });

  it("keeps the stored event when the task fails, and only logs it", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const alert = vi.spyOn(window, "alert").mockImplementation(() => {});
    conductor({ task: () => json({ error: "Invalid task priority" }, 400, "Bad Request") });
    const p = panel(PATIENT);
    await saveCareEvent({ type: "vitals", summary: "HR: 90" }, p);
    await vi.waitFor(() => expect(warn).toHaveBeenCalledWith("[ViveDod] auto-task (vitals) failed:", "HTTP 400: Bad Request"));
    expect(p.setRecord).toHaveBeenCalledTimes(1);
    expect(p.closeForm).toHaveBeenCalledTimes(1);
    expect(alert).not.toHaveBeenCalled();
  });

  it("does nothing without a loaded record", async () => {
    const seen = conductor();
    const p = panel(null);
    await saveCareEvent({ type: "note", summary: "x" }, p);
    expect([seen, p.setBusy.mock.calls]).toEqual([[], []]);
  });

  it("stores the English of a summary typed in another language, and sends no data when there is none", async () => {
    const seen = conductor({
      translate: (request) => {
        const { texts, source, target } = request.body as { texts: string[]; source: string; target: string };
        if (source === "de" && target === "en") return json({ translations: texts.map(() => "Slept well") });
        return json({ translations: texts.map(() => "Gut geschlafen") });
      },
    });
    const p = panel(PATIENT, "de");
    await saveCareEvent({ type: "note", summary: "Gut geschlafen" }, p);
    const [event] = eventBodies(seen) as object[];
    expect(event).toMatchObject({ type: "note", summary: "Slept well" });
    expect(event).not.toHaveProperty("data");
    await vi.waitFor(() => expect(bodies(seen, "/api/translate/batch")).toHaveLength(2));
    expect(bodies(seen, "/api/translate/batch")).toEqual([
      { texts: ["Gut geschlafen"], source: "de", target: "en" },
      { texts: ["Slept well"], source: "en", target: "de" },
    ]);
    expect(taskBodies(seen)).toEqual([]);
  });
  // The translation service would turn "HR: 128 | SBP: 84" into anything; what the front end
  // composed from recorded values is stored exactly as composed.
  it.each([
    ["a vitals entry", { type: "vitals", summary: "HR: 128 | SBP: 84", data: { HR: "128", SBP: "84" } }],
    ["a generated entry", { type: "procedure", summary: "TQ Applied - Left arm", generated: true }],
  ] as const)("stores %s in another language without machine translation", async (_name, entry) => {
    const seen = conductor({ translate: () => json({ translations: ["Herzfrequenz: einhundert"] }) });
    await saveCareEvent({ ...entry }, panel(PATIENT, "de"));
    const [event] = eventBodies(seen) as object[];
    expect(event).toMatchObject({ type: entry.type, summary: entry.summary });
    expect(bodies(seen, "/api/translate/batch")).toEqual([]);
  });
});
