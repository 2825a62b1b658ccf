// The record view against a scripted bridge: the desktop window's commands (the shell object
// is in place before the bridge loads) and a browser's requests. Timers are fake, so
// countdowns and the slide-out are read at known instants.
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import type { ComponentType } from "react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import type { PatientRecord, PatientSummary, WardConfig } from "../bridge";
import { fakeFetch, fakeShell, json, removeShell, type SeenRequest } from "../testing/fakeBackend";
import { fieldSession, task } from "../testing/records";
import englishFile from "../../public/locales/en.json";
import { LanguageProvider as BrowserProvider } from "../i18n";
import { PatientPanel as BrowserPanel } from "./PatientPanel";

type Panel = typeof BrowserPanel;
type Call = { name: string; args: unknown };

const NOW = Date.parse("2026-12-20T01:00:00.000Z");
const ID = "PAT-20261220-003000000-a1b";

const WARDS: WardConfig[] = [
  { id: "ward-alpha", name: "Ward Alpha", rooms: ["R01", "R02", "R03"] },
  { id: "ward-beta", name: "Ward Beta", rooms: ["B1"] },
];

const RECORD = {
  id: ID,
  name: "Ana",
  age: 34,
  ageUnit: "years",
  sex: "F",
  weight: 60,
  pregnant: false,
  allergies: [],
  admittedAt: "2026-12-20T00:30:00.000Z",
  injuryTime: "",
  mechanism: "Fall",
  regions: [],
  wardId: "ward-alpha",
  roomNumber: "R01",
  status: "active",
  triage: { priority: "T2", priorityLabel: "Urgent", hemoClass: "I", gcsCat: "" },
  initialVitals: { hr: 88, sbp: 0, rr: 0, spo2: 0, gcs: 0, temp: 0, pain: 3 },
  plan: { march: [], drugs: [], rx: [], recovery: [], escalate: [] },
  events: [],
  notes: "",
  noteEntries: [],
  attachmentNames: [],
  nextOfKin: "",
  spokenLanguage: "",
  publicOptIn: true,
  dietaryProfile: { diet: "Regular", foodAllergies: [], restrictions: [], texture: "Regular", feedingAssistance: false, notes: "" },
} as PatientRecord;

const SUMMARY: PatientSummary = {
  id: ID,
  name: "Ana",
  age: 34,
  sex: "F",
  wardId: "ward-alpha",
  roomNumber: "R01",
  status: "active",
  priority: "T2",
  admittedAt: RECORD.admittedAt,
};

type Script = Record<string, (args: Record<string, unknown>) => unknown>;

/** The desktop backend: a stored record that the commands read and rewrite as the real ones do. */
function backend(record: PatientRecord, script: Script = {}) {
  let stored: PatientRecord = structuredClone(record);
  const copy = () => structuredClone(stored);
  // the upload route of the loopback listener stores into the same record
  storeUpload = (filename) => {
    if (!stored.attachmentNames.includes(filename)) stored.attachmentNames.push(filename);
  };
  return (name: string, raw: unknown) => {
    const args = (raw ?? {}) as Record<string, unknown>;
    const scripted = script[name];
    if (scripted) return scripted(args);
    switch (name) {
      case "get_patient":
        return copy();
      case "update_patient":
        stored = structuredClone(args.record as PatientRecord);
        return copy();
      case "add_patient_event":
        stored = { ...stored, events: [args.event as PatientRecord["events"][number], ...stored.events] };
        return copy();
      case "delete_attachment":
        stored.attachmentNames = stored.attachmentNames.filter((name) => name !== args.filename);
        return { deleted: args.filename, patientId: args.patientId };
      case "desktop_field_session":
        return fieldSession({ access_token: "W1" });
      case "create_task":
        return task({ id: "TASK-1", ...(args.task as object) });
      case "delete_patient":
        return { status: "deleted" };
      default:
        return {};
    }
  };
}

// The interface texts as the window and a browser load them.
// a French dictionary a test may serve; otherwise only English exists
let frenchFile: Record<string, string> | null = null;

function locales(request: SeenRequest): Response | null {
  const path = new URL(request.url).pathname;
  if (path === "/locales/en.json") return json(englishFile);
  if (path === "/locales/fr.json" && frenchFile) return json(frenchFile);
  if (path.startsWith("/locales/")) return new Response("", { status: 404 });
  return null;
}

let Provider: typeof BrowserProvider = BrowserProvider;

// The window reads a patient's files from its loopback listener, as a browser does.
const FILE_ROUTE = /^\/api\/patients\/[^/]+\/attachments\/([^/]+)$/;
let network: SeenRequest[] = [];
let fileAnswer: (request: SeenRequest) => Response | Promise<Response> = () => new Response(new Uint8Array([1, 2, 3]));

function attachmentFile(request: SeenRequest): Response | Promise<Response> | null {
  return FILE_ROUTE.test(new URL(request.url).pathname) ? fileAnswer(request) : null;
}

// The upload route: a file's bytes as the POST body, its name in the query. Names in
// `refusedUploads` are refused as the backend refuses a bad name.
const UPLOAD_ROUTE = /^\/api\/patients\/([^/]+)\/attachments$/;
let storeUpload: ((filename: string) => void) | null = null;
let refusedUploads: ReadonlySet<string> = new Set();

function attachmentUpload(request: SeenRequest): Response | null {
  const url = new URL(request.url);
  const match = UPLOAD_ROUTE.exec(url.pathname);
  if (!match || request.method !== "POST") return null;
  const filename = url.searchParams.get("filename") ?? "";
  if (refusedUploads.has(filename)) return json({ error: "Invalid patient ID or attachment filename" }, 400, "Bad Request");
  storeUpload?.(filename);
  return json({ filename, patientId: decodeURIComponent(match[1]!) });
}

/** The uploads sent, in order: the address's patient and name and the body as sent. */
const uploadsSent = () =>
  network.flatMap((request) => {
    const url = new URL(request.url);
    const match = UPLOAD_ROUTE.exec(url.pathname);
    return match && request.method === "POST"
      ? [{ patientId: decodeURIComponent(match[1]!), filename: url.searchParams.get("filename"), body: request.body }]
      : [];
  });

/** The names of the files read, in order. */
const fileReads = () =>
  network.flatMap((request) => {
    const match = FILE_ROUTE.exec(new URL(request.url).pathname);
    return match ? [decodeURIComponent(match[1]!)] : [];
  });

async function desktopPanel(handler: (name: string, args: unknown) => unknown) {
  const { calls } = fakeShell(handler);
  vi.resetModules();
  const [{ PatientPanel }, { LanguageProvider }] = await Promise.all([import("./PatientPanel"), import("../i18n")]);
  Provider = LanguageProvider;
  return { calls, PatientPanel };
}

/** A browser's conductor: the interface texts, then `route`, else an empty object. */
function conductor(route: (request: SeenRequest) => Response | Promise<Response> | null) {
  sessionStorage.setItem("kivo-field-session-token", "S1");
  return fakeFetch((request) => locales(request) ?? route(request) ?? json({}));
}

async function settle(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

async function show(
  PatientPanel: Panel,
  props: Partial<Parameters<Panel>[0]> = {},
): Promise<{ onUpdated: ReturnType<typeof vi.fn>; onClose: ReturnType<typeof vi.fn>; unmount: () => void }> {
  const onUpdated = vi.fn();
  const onClose = vi.fn();
  const Component = PatientPanel as ComponentType<Parameters<Panel>[0]>;
  const view = render(
    <Provider>
      <Component summary={SUMMARY} wards={WARDS} activeWardId="" onClose={onClose} onUpdated={onUpdated} {...props} />
    </Provider>,
  );
  await settle();
  return { onUpdated, onClose, unmount: view.unmount };
}

const click = async (name: string | RegExp) => {
  await act(async () => fireEvent.click(screen.getByRole("button", { name })));
  await settle();
};
const tab = async (name: string) => {
  await act(async () => fireEvent.click(screen.getByRole("tab", { name })));
  await settle();
};
const named = (calls: Call[], name: string) => calls.filter((call) => call.name === name).map((call) => call.args as Record<string, unknown>);
const writes = (calls: Call[]) =>
  calls.filter((call) => ["update_patient", "add_patient_event", "delete_patient", "delete_attachment"].includes(call.name));

beforeAll(() => {
  (globalThis as unknown as { process: { env: Record<string, string> } }).process.env.TZ = "UTC";
});

beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
  localStorage.setItem("kivo-mesh-name", "Medic Ben");
  vi.useFakeTimers();
  vi.setSystemTime(NOW);
  vi.spyOn(console, "info").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(window, "alert").mockImplementation(() => {});
  vi.spyOn(window, "confirm").mockImplementation(() => true);
  Provider = BrowserProvider;
  fileAnswer = () => new Response(new Uint8Array([1, 2, 3]));
  storeUpload = null;
  refusedUploads = new Set();
  network = fakeFetch(
    (request) =>
      locales(request) ?? attachmentFile(request) ?? attachmentUpload(request) ?? Promise.reject(new TypeError("Failed to fetch")),
  );
  let made = 0;
  URL.createObjectURL = vi.fn(() => "blob:kivo/" + made++);
  URL.revokeObjectURL = vi.fn();
});

afterEach(() => {
  cleanup();
  removeShell();
  vi.useRealTimers();
});

describe("loading", () => {
  it.each<[string, unknown, string]>([
    ["the command's text as it came", "Patient not found", "⚠ Patient not found"],
    ["an error's message", new Error("Invalid patient ID"), "⚠ Invalid patient ID"],
  ])("a failed load shows %s with Retry, which loads again", async (_, failure, text) => {
    let fail = true;
    const base = backend(RECORD);
    const { PatientPanel, calls } = await desktopPanel((name, args) => {
      if (name === "get_patient" && fail) return Promise.reject(failure);
      return base(name, args);
    });
    await show(PatientPanel);
    expect(screen.getByRole("alert").textContent).toBe(text + " Retry");
    expect(screen.queryByRole("tab")).toBeNull();
    expect(vi.mocked(console.error).mock.calls.map(([tag, id]) => [tag, id])).toEqual([["[ViveDod] getPatient failed for", ID]]);
    fail = false;
    await click("Retry");
    expect(named(calls, "get_patient")).toEqual([{ patientId: ID }, { patientId: ID }]);
    expect(screen.getAllByRole("tab").map((t) => t.textContent)).toEqual([
      "Overview",
      "Vitals",
      "Nutrition",
      "Medication",
      "Treatment Plan",
      "Events (0)",
    ]);
  });

  it.each<[string, Record<string, unknown>, string]>([
    ["a list that is a text", { allergies: "Penicillin" }, "⚠ get_patient: answer.allergies is a string, expected a list Retry"],
    ["a care log that is null", { events: null }, "⚠ get_patient: answer.events is null, expected a list Retry"],
    ["a missing triage", { triage: undefined }, "⚠ get_patient: answer.triage is missing, expected an object Retry"],
  ])("a stored record with %s fails to load with the bridge's text and Retry, and draws nothing of it", async (_, wrong, text) => {
    const base = backend(RECORD);
    const { PatientPanel } = await desktopPanel((name, args) => (name === "get_patient" ? { ...RECORD, ...wrong } : base(name, args)));
    await show(PatientPanel);
    expect(screen.getByRole("alert").textContent).toBe(text);
    expect(screen.queryByRole("tab")).toBeNull();
  });

  it("a browser shows the conductor's own refusal text", async () => {
    conductor(() => json({ error: "Patient not found" }, 404, "Not Found"));
    await show(BrowserPanel);
    expect(screen.getByRole("alert").textContent).toBe("⚠ Patient not found Retry");
  });

  it("draws the header from the summary until the record has loaded", async () => {
    const { PatientPanel } = await desktopPanel((name, args) =>
      name === "get_patient" ? new Promise(() => {}) : backend(RECORD)(name, args),
    );
    await show(PatientPanel, { summary: { ...SUMMARY, name: "From Summary" } });
    expect(screen.getByRole("heading", { level: 2 }).textContent).toBe("From Summary");
    expect(screen.getByText("Loading...")).toBeTruthy();
  });
});

describe("header and status line", () => {
  it.each<[string, Partial<PatientSummary>, Partial<PatientRecord>, string, string]>([
    ["a known priority key", { priority: "T2" }, {}, "T2 — Delayed", "Ward: Ward Alpha Bed: R01 Change Ward"],
    ["no key: the triage label", { priority: "red" }, { triage: { ...RECORD.triage, priorityLabel: "Red tag" } }, "red — Red tag", "Ward: Ward Alpha Bed: R01 Change Ward"],
    ["not triaged", { priority: "--", wardId: "", roomNumber: "" }, { wardId: "", roomNumber: "" }, "-- — Not triaged", "Ward: Unassigned Bed: None Change Ward"],
  ])("%s", async (_, summary, record, badge, place) => {
    const { PatientPanel } = await desktopPanel(backend({ ...RECORD, ...record }));
    await show(PatientPanel, { summary: { ...SUMMARY, ...summary } });
    expect(document.querySelector(".priority-badge")!.textContent).toBe(badge);
    expect(document.querySelector(".patient-panel-place")!.textContent).toBe(place);
  });

  it("the fieldkit mode has no ward line and no discharge", async () => {
    const { PatientPanel } = await desktopPanel(backend(RECORD));
    await show(PatientPanel, { viewMode: "fieldkit" });
    expect(document.querySelector(".patient-panel-place")).toBeNull();
    expect(screen.queryByRole("button", { name: "Discharge Patient" })).toBeNull();
    expect(document.querySelector(".status-pill")!.textContent).toBe("Active");
  });
});

describe("details and consent", () => {
  it("stores the edited fields, age and weight as whole numbers, and keeps the untouched ones", async () => {
    const { PatientPanel, calls } = await desktopPanel(backend({ ...RECORD, nextOfKin: "Leila" }));
    const { onUpdated } = await show(PatientPanel);
    await click("Edit");
    fireEvent.change(screen.getByLabelText("Age"), { target: { value: "7.9" } });
    fireEvent.change(screen.getByLabelText("Weight"), { target: { value: "abc" } });
    fireEvent.change(screen.getByLabelText("Sex"), { target: { value: "U" } });
    await click("Save");
    const [update] = named(calls, "update_patient");
    const stored = update!.record as PatientRecord;
    expect([stored.age, stored.weight, stored.sex, stored.name, stored.nextOfKin, stored.spokenLanguage]).toEqual([7, 0, "U", "Ana", "Leila", ""]);
    expect(onUpdated).toHaveBeenLastCalledWith(expect.objectContaining({ age: 7, sex: "U" }));
    expect(screen.queryByLabelText("Age")).toBeNull();
    expect(document.querySelector(".patient-details")!.textContent).toContain("Age7 yr");
  });

  it("a refused details save alerts and stays in edit mode", async () => {
    const { PatientPanel } = await desktopPanel(backend(RECORD, { update_patient: () => Promise.reject("Invalid name") }));
    await show(PatientPanel);
    await click("Edit");
    fireEvent.change(screen.getByLabelText("Name"), { target: { value: "A".repeat(3) } });
    await click("Save");
    expect(window.alert).toHaveBeenCalledWith("Save failed: Invalid name");
    expect(screen.getByLabelText("Name")).toBeTruthy();
  });

  it("a failed consent write shows the stored value again and says why", async () => {
    const { PatientPanel } = await desktopPanel(backend(RECORD, { update_patient: () => Promise.reject("Disk full") }));
    const { onUpdated } = await show(PatientPanel);
    const box = screen.getByRole("checkbox") as HTMLInputElement;
    await act(async () => fireEvent.click(box));
    await settle();
    expect([box.checked, document.querySelector(".patient-consent span")!.textContent]).toEqual([true, "Visible to family search"]);
    expect(screen.getByRole("alert").textContent).toBe("Save failed: Disk full");
    expect(onUpdated).not.toHaveBeenCalled();
  });

  it("a stored consent change is shown and reported", async () => {
    const { PatientPanel, calls } = await desktopPanel(backend(RECORD));
    const { onUpdated } = await show(PatientPanel);
    await act(async () => fireEvent.click(screen.getByRole("checkbox")));
    await settle();
    expect((named(calls, "update_patient")[0]!.record as PatientRecord).publicOptIn).toBe(false);
    expect(document.querySelector(".patient-consent span")!.textContent).toBe("Hidden from family search");
    expect(onUpdated).toHaveBeenCalledWith(expect.objectContaining({ publicOptIn: false }));
  });
});

describe("moving to another bed (organization mode)", () => {
  const others: PatientSummary[] = [
    { ...SUMMARY, id: "PAT-2", name: "Omar", roomNumber: "R02", status: "active" },
    { ...SUMMARY, id: "PAT-3", name: "", roomNumber: "R03", status: "critical" },
    { ...SUMMARY, id: "PAT-4", name: "Gone", roomNumber: "R03", status: "discharged" },
  ];

  it("offers free beds, marks held ones with their occupant", async () => {
    const { PatientPanel } = await desktopPanel(backend(RECORD));
    await show(PatientPanel, { allPatients: others });
    await click("Change Ward");
    const bed = screen.getByLabelText("Bed") as HTMLSelectElement;
    expect([...bed.options].map((o) => [o.value, o.textContent, o.disabled])).toEqual([
      ["", "Unassigned", false],
      ["R01", "R01", false],
      ["R02", "R02 — Omar", true],
      ["R03", "R03 — Occupied", true],
    ]);
    fireEvent.change(screen.getByLabelText("Ward"), { target: { value: "ward-beta" } });
    expect([bed.value, [...bed.options].map((o) => o.value)]).toEqual(["", ["", "B1"]]);
  });

  it.each<[string, string, string, number]>([
    ["to another room of the same ward: one task and one announcement for the old room", "ward-alpha", "R03", 1],
    ["to another ward without a bed", "ward-beta", "", 1],
    ["to the same bed: none", "ward-alpha", "R01", 0],
  ])("%s", async (_, ward, room, notices) => {
    const { PatientPanel, calls } = await desktopPanel(backend(RECORD));
    const { onUpdated } = await show(PatientPanel);
    await click("Change Ward");
    fireEvent.change(screen.getByLabelText("Ward"), { target: { value: ward } });
    fireEvent.change(screen.getByLabelText("Bed"), { target: { value: room } });
    await click("Save");
    const stored = named(calls, "update_patient")[0]!.record as PatientRecord;
    expect([stored.wardId, stored.roomNumber]).toEqual([ward, room]);
    expect(onUpdated).toHaveBeenCalledTimes(1);
    const expectedTasks = Array(notices).fill({
      task: {
        title: "Sanitation Required: Ward Alpha - R01",
        description: "Room vacated. Immediate sanitation prep required for Ward Alpha - R01.",
        priority: "urgent",
        category: "sanitation",
        due_hint: "ASAP",
        created_by: "Medic Ben",
      },
    });
    expect(named(calls, "create_task")).toEqual(expectedTasks);
    expect(named(calls, "mesh_announcement")).toEqual(
      Array(notices).fill({
        req: { message: "Sanitation team needed at Ward Alpha - R01.", sender_name: "System", audio_base64: "", sound: "", translations: {} },
      }),
    );
    expect(screen.queryByLabelText("Bed")).toBeNull();
  });

  it("a refused move alerts, closes the change mode and sends no sanitation", async () => {
    const { PatientPanel, calls } = await desktopPanel(backend(RECORD, { update_patient: () => Promise.reject("Patient not found") }));
    await show(PatientPanel);
    await click("Change Ward");
    fireEvent.change(screen.getByLabelText("Bed"), { target: { value: "" } });
    await click("Save");
    expect(window.alert).toHaveBeenCalledWith("Failed to move patient: Patient not found");
    expect(named(calls, "create_task")).toEqual([]);
    expect(screen.queryByLabelText("Bed")).toBeNull();
  });
});

describe("discharge", () => {
  async function discharge(PatientPanel: Panel, notes = "") {
    const opened = await show(PatientPanel);
    await click("Discharge Patient");
    if (notes) fireEvent.change(screen.getByLabelText("Discharge Notes"), { target: { value: notes } });
    await click("Confirm Discharge");
    return opened;
  }

  it.each<[string, () => unknown, string]>([
    ["a failing command", () => Promise.reject("QR encoder failed"), "Discharge failed: QR encoder failed"],
    // an answer the command never gives fails at the bridge, with the bridge's text
    ["no answer", () => null, "Discharge failed: discharge_qr: answer is null, expected an object"],
    ["an empty link", () => ({ url: "", qr_image: "data:image/svg+xml;base64,AA" }), "Discharge failed: no discharge link was created"],
  ])("%s keeps the patient and says why", async (_, answer, text) => {
    const { PatientPanel, calls } = await desktopPanel(backend(RECORD, { discharge_qr: answer }));
    const { onUpdated } = await discharge(PatientPanel, "Rest");
    expect(window.alert).toHaveBeenCalledWith(text);
    expect([named(calls, "delete_patient"), named(calls, "add_patient_event"), onUpdated.mock.calls]).toEqual([[], [], []]);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("a link without an image shows the link alone; Cancel keeps the patient and the notes entry", async () => {
    const { PatientPanel, calls } = await desktopPanel(backend(RECORD, { discharge_qr: () => ({ url: "https://10.0.0.2/lookup?d=1", qr_image: "" }) }));
    await discharge(PatientPanel, "  Rest for a week ");
    const dialog = screen.getByRole("dialog", { name: "Patient Discharge" });
    expect([dialog.querySelector("img"), dialog.querySelector(".discharge-link")!.textContent]).toEqual([null, "https://10.0.0.2/lookup?d=1"]);
    expect(named(calls, "add_patient_event").map((a) => (a.event as { type: string; summary: string })).map((e) => [e.type, e.summary])).toEqual([
      ["note", "Discharge notes: Rest for a week"],
    ]);
    await click("Cancel");
    expect([screen.queryByRole("dialog"), named(calls, "delete_patient")]).toEqual([null, []]);
  });

  it("the discharge QR takes the focus and Escape closes it like Cancel", async () => {
    const { PatientPanel, calls } = await desktopPanel(backend(RECORD, { discharge_qr: () => ({ url: "https://10.0.0.2/lookup?d=1", qr_image: "" }) }));
    await discharge(PatientPanel);
    const dialog = screen.getByRole("dialog", { name: "Patient Discharge" });
    expect(document.activeElement).toBe(dialog);
    await act(async () => fireEvent.keyDown(dialog, { key: "Escape" }));
    expect([screen.queryByRole("dialog"), named(calls, "delete_patient")]).toEqual([null, []]);
  });

  it("asks for the language, and the confirmed purge deletes, frees the bed and slides out", async () => {
    localStorage.setItem("kivo-lang", "en");
    const { PatientPanel, calls } = await desktopPanel(
      backend(RECORD, { discharge_qr: () => ({ url: "https://10.0.0.2/lookup?d=1", qr_image: "data:image/svg+xml;base64,QQ" }) }),
    );
    const { onUpdated, onClose } = await discharge(PatientPanel);
    expect(named(calls, "discharge_qr")).toEqual([{ patientId: ID, lang: "en" }]);
    expect(screen.getByRole("dialog").querySelector("img")!.getAttribute("src")).toBe("data:image/svg+xml;base64,QQ");
    expect(named(calls, "add_patient_event")).toEqual([]);
    vi.mocked(window.confirm).mockReturnValueOnce(false);
    await click("Confirm Discharge & Purge");
    expect(named(calls, "delete_patient")).toEqual([]);
    await click("Confirm Discharge & Purge");
    expect(window.confirm).toHaveBeenLastCalledWith("Confirm discharge and purge patient from system?");
    expect(named(calls, "delete_patient")).toEqual([{ patientId: ID }]);
    expect(named(calls, "create_task").map((a) => (a.task as { title: string }).title)).toEqual(["Sanitation Required: Ward Alpha - R01"]);
    expect(onUpdated).toHaveBeenCalledWith(expect.objectContaining({ id: ID, status: "discharged" }));
    expect(onClose).not.toHaveBeenCalled();
    await settle(249);
    expect(onClose).not.toHaveBeenCalled();
    await settle(1);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("a failing purge alerts and leaves the panel open", async () => {
    const { PatientPanel } = await desktopPanel(
      backend(RECORD, { discharge_qr: () => ({ url: "https://x/l", qr_image: "" }), delete_patient: () => Promise.reject("Patient not found") }),
    );
    const { onClose, onUpdated } = await discharge(PatientPanel);
    await click("Confirm Discharge & Purge");
    await settle(500);
    expect(window.alert).toHaveBeenCalledWith("Discharge failed: Patient not found");
    expect([onClose.mock.calls, onUpdated.mock.calls]).toEqual([[], []]);
  });

  it("a browser has no discharge link: it asks before the purge and saves no notes", async () => {
    const seen = conductor((request) =>
      new URL(request.url).pathname === "/api/patients/" + ID && request.method === "GET" ? json(RECORD) : null,
    );
    vi.mocked(window.confirm).mockReturnValueOnce(false);
    await discharge(BrowserPanel, "Rest");
    const deletes = () => seen.filter((r: SeenRequest) => r.method === "DELETE").map((r) => new URL(r.url).pathname);
    expect(deletes()).toEqual([]);
    await click("Discharge Patient");
    await click("Confirm Discharge");
    expect(deletes()).toEqual(["/api/patients/" + ID]);
    expect(seen.filter((r) => r.url.endsWith("/events"))).toEqual([]);
  });
});

describe("tourniquet timers and the regimen round", () => {
  it("an empty site runs a timer for Unspecified, with its entry and its critical task", async () => {
    const { PatientPanel, calls } = await desktopPanel(backend(RECORD));
    const { unmount } = await show(PatientPanel);
    await tab("Medication");
    await click("Apply TQ");
    const [applied] = named(calls, "add_patient_event").map((a) => a.event as { type: string; summary: string; data: unknown });
    expect([applied!.type, applied!.summary, applied!.data]).toEqual([
      "procedure",
      "TQ Applied - Unspecified",
      { site: "Unspecified", appliedAt: "2026-12-20T01:00:00.000Z" },
    ]);
    expect(named(calls, "create_task")).toEqual([
      {
        task: {
          title: "TQ Check: Ana",
          description: "Tourniquet applied to Unspecified. Re-evaluate for conversion or removal.",
          priority: "critical",
          category: "medical",
          due_hint: "03:00 AM",
          escalate_at: "2026-12-20T03:00:00.000Z",
          created_by: "Medic Ben",
        },
      },
    ]);
    await settle(1000);
    const row = () => document.querySelector(".tq-row")!;
    expect([row().className, row().querySelector(".tq-countdown")!.textContent]).toEqual(["tq-row tq-ok", "119:59"]);
    await settle(105 * 60_000 + 1000);
    expect([row().className, row().querySelector(".tq-countdown")!.textContent]).toEqual(["tq-row tq-amber", "14:58"]);
    await settle(15 * 60_000);
    expect([row().className, row().querySelector(".tq-countdown")!.textContent]).toEqual(["tq-row tq-overdue", "OVERDUE"]);
    unmount();

    const again = await desktopPanel(backend(RECORD));
    await show(again.PatientPanel);
    await tab("Medication");
    expect(document.querySelector(".tq-row")).toBeNull();
  });

  it("Release stores the site and the whole minutes and removes the timer", async () => {
    const { PatientPanel, calls } = await desktopPanel(backend(RECORD));
    await show(PatientPanel);
    await tab("Medication");
    fireEvent.change(screen.getByPlaceholderText("Site (e.g. L upper arm)"), { target: { value: " R thigh " } });
    await act(async () => fireEvent.keyDown(screen.getByPlaceholderText("Site (e.g. L upper arm)"), { key: "Enter" }));
    await settle(29_000);
    await click("Release");
    const events = named(calls, "add_patient_event").map((a) => a.event as { summary: string; data: unknown });
    expect(events.map((e) => [e.summary, e.data])).toEqual([
      ["TQ Applied - R thigh", { site: "R thigh", appliedAt: "2026-12-20T01:00:00.000Z" }],
      ["TQ Released - R thigh (0 min)", { site: "R thigh", releasedAt: "2026-12-20T01:00:29.000Z", durationMin: 0 }],
    ]);
    expect(document.querySelector(".tq-row")).toBeNull();
  });

  it("when every line is checked, the round lists them in order and restarts the four-hour countdown", async () => {
    const { PatientPanel, calls } = await desktopPanel(
      backend({ ...RECORD, findings: { bleeding: "none" }, initialVitals: { ...RECORD.initialVitals, pain: 5 } } as PatientRecord),
    );
    await show(PatientPanel);
    await tab("Medication");
    const boxes = within(document.querySelector(".rx-checklist") as HTMLElement).getAllByRole("checkbox");
    expect(boxes.length).toBe(3);
    await act(async () => fireEvent.click(boxes[2]!));
    await act(async () => fireEvent.click(boxes[0]!));
    expect(screen.queryByRole("button", { name: "Log Administration & Restart Timer" })).toBeNull();
    await act(async () => fireEvent.click(boxes[1]!));
    await click("Log Administration & Restart Timer");
    const [given] = named(calls, "add_patient_event").map((a) => a.event as { type: string; summary: string });
    expect([given!.type, given!.summary]).toEqual([
      "medication",
      "Administered scheduled meds: (1) Ketamine 12mg IV PRN pain (q30min max, reassess after 3 doses) | (2) Ondansetron 4mg IV/ODT q6h PRN nausea | (3) Ketorolac 15–30mg I.V./I.M. q6h PRN (max 5 days)",
    ]);
    expect(named(calls, "create_task").map((a) => a.task)).toEqual([
      {
        title: "Next dose: Ana",
        description:
          "Administer scheduled meds: (1) Ketamine 12mg IV PRN pain (q30min max, reassess after 3 doses) | (2) Ondansetron 4mg IV/ODT q6h PRN nausea | (3) Ketorolac 15–30mg I.V./I.M. q6h PRN (max 5 days)",
        priority: "normal",
        category: "medication",
        due_hint: "05:00 AM",
        escalate_at: "2026-12-20T05:00:00.000Z",
        created_by: "Medic Ben",
      },
    ]);
    expect(boxes.map((box) => (box as HTMLInputElement).checked)).toEqual([false, false, false]);
    await settle(1000);
    expect(document.querySelector(".next-due")!.textContent).toBe("Next due 239:59");
    await settle(4 * 3_600_000);
    expect(document.querySelector(".next-due")!.textContent).toBe("Next due DUE NOW");
    expect(document.querySelector(".next-due")!.className).toBe("next-due due");
  });

  it("a plan without Rx lines says so", async () => {
    const { PatientPanel } = await desktopPanel(backend({ ...RECORD, initialVitals: { ...RECORD.initialVitals, pain: 0 } }));
    await show(PatientPanel);
    await tab("Medication");
    expect(screen.getByText("No RX Plan prescribed for this patient.")).toBeTruthy();
  });
});

describe("one write after another", () => {
  it("a tourniquet entry and a consent click made together both reach the stored record", async () => {
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    const base = backend(RECORD);
    const { PatientPanel, calls } = await desktopPanel(async (name, args) => {
      if (name === "add_patient_event") await gate;
      return base(name, args);
    });
    await show(PatientPanel);
    await tab("Medication");
    await click("Apply TQ");
    await tab("Overview");
    await act(async () => fireEvent.click(screen.getByRole("checkbox")));
    await settle();
    // the consent write waits for the entry before it
    expect(named(calls, "update_patient")).toEqual([]);
    release();
    await settle();
    expect(writes(calls).map((call) => call.name)).toEqual(["add_patient_event", "update_patient"]);
    const written = named(calls, "update_patient")[0]!.record as PatientRecord;
    expect([written.publicOptIn, written.events.map((event) => event.summary)]).toEqual([false, ["TQ Applied - Unspecified"]]);
  });
});

describe("tabs", () => {
  it("lists events newest stored last, with their type class and translated summary", async () => {
    const events = [
      { id: "E3", timestamp: "2026-12-20T00:50:00.000Z", type: "nutrition", summary: "Meal: lunch" },
      { id: "E2", timestamp: "2026-12-20T00:40:00.000Z", type: "vitals", summary: "HR: 90" },
      { id: "E1", timestamp: "2026-12-20T00:35:00.000Z", type: "status_change", summary: "Admitted" },
    ] as PatientRecord["events"];
    const { PatientPanel } = await desktopPanel(backend({ ...RECORD, events }));
    await show(PatientPanel);
    await tab("Events (3)");
    const rows = [...document.querySelectorAll(".event-history li")].map((li) => [li.textContent, li.children[1]!.className]);
    expect(rows).toEqual([
      ["12:35 AM Status Change Admitted", "ward-event-type-status_change"],
      ["12:40 AM Vitals HR: 90", "ward-event-type-vitals"],
      ["12:50 AM Nutrition Meal: lunch", "ward-event-type-nutrition"],
    ]);
  });

  it("shows the notes newest first, the treatment plan computed from the record", async () => {
    const record = {
      ...RECORD,
      notes: "Found at the river",
      noteEntries: [
        { id: "NOTE-1", text: "first", author: "Ben", timestamp: "2026-12-20T00:40:00.000Z" },
        { id: "NOTE-2", text: "second", author: "Ana", timestamp: "2026-12-20T00:45:00.000Z" },
      ],
      plan: { ...RECORD.plan, rx: ["stored and stale"] },
      findings: { bleeding: "none" },
    } as PatientRecord;
    const { PatientPanel } = await desktopPanel(backend(record));
    await show(PatientPanel);
    expect([...document.querySelectorAll(".note-card > div:last-child")].map((d) => d.textContent)).toEqual([
      "Found at the river",
      "second",
      "first",
    ]);
    await tab("Treatment Plan");
    expect([...document.querySelectorAll(".treatment-columns > div:last-child li")].map((li) => li.textContent)).toEqual([
      "(1) Ketorolac 15–30mg I.V./I.M. q6h PRN (max 5 days)",
    ]);
  });

  it("the vitals tab shows the initial values above 0 and its scale", async () => {
    const { PatientPanel } = await desktopPanel(backend(RECORD));
    await show(PatientPanel);
    await tab("Vitals");
    expect([...document.querySelectorAll(".vital-chips .chip")].map((c) => c.textContent)).toEqual(["HR: 88", "Pain: 3"]);
    expect(document.querySelector(".vitals-scale")!.textContent).toBe("Time Scale: 12h");
  });
});

describe("translations for display", () => {
  const events = [{ id: "E1", timestamp: "2026-12-20T00:40:00.000Z", type: "note", summary: "Stable overnight" }] as PatientRecord["events"];

  it.each<[string, Partial<PatientRecord> & { i18n?: unknown }, (texts: string[]) => unknown, string, string[][]]>([
    ["the record's own translations are taken, the service is not asked", { i18n: { fr: { Ana: "Anne" } } }, () => null, "Anne", []],
    [
      "otherwise the texts go to the service in one batch",
      {},
      (texts) => ({ translations: texts.map((text) => "FR(" + text + ")") }),
      "FR(Ana)",
      [["Ana", "Ward Alpha", "Stable overnight"]],
    ],
    [
      "a service that is down leaves the English after three attempts, and no error",
      {},
      () => Promise.reject("connection refused"),
      "Ana",
      [["Ana", "Ward Alpha", "Stable overnight"], ["Ana", "Ward Alpha", "Stable overnight"], ["Ana", "Ward Alpha", "Stable overnight"]],
    ],
  ])("%s", async (_, extra, service, heading, batches) => {
    localStorage.setItem("kivo-lang", "fr");
    const { PatientPanel, calls } = await desktopPanel(
      backend({ ...RECORD, events, ...extra } as PatientRecord, {
        translate_batch: (args) => service((args.request as { texts: string[] }).texts),
      }),
    );
    await show(PatientPanel);
    await settle(3000);
    expect(screen.getByRole("heading", { level: 2 }).textContent).toBe(heading);
    expect(named(calls, "translate_batch").map((a) => (a.request as { texts: string[] }).texts)).toEqual(batches);
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

describe("the regimen round in another language", () => {
  it("shows the localised lines and the allergy line, and stores the round in English", async () => {
    localStorage.setItem("kivo-lang", "fr");
    frenchFile = { "bp.rx_ketamine": "({n}) Kétamine {dose} IV à la demande" };
    try {
      const { PatientPanel, calls } = await desktopPanel(
        backend({ ...RECORD, allergies: ["Ibuprofen"], findings: { bleeding: "none" }, initialVitals: { ...RECORD.initialVitals, pain: 5 } } as PatientRecord, {
          translate_batch: (args) => ({ translations: (args.request as { texts: string[] }).texts }),
        }),
      );
      await show(PatientPanel);
      await settle(3000);
      await tab("Medication");
      expect([...document.querySelectorAll(".rx-checklist li")].map((li) => li.textContent)).toEqual([
        "(1) Kétamine 12mg IV à la demande",
        "(2) Ondansetron 4mg IV/ODT q6h PRN nausea",
      ]);
      expect(document.querySelector(".rx-withheld")!.textContent).toBe("Withheld for allergy: Ketorolac (Ibuprofen).");
      const asked = named(calls, "translate_batch").length;
      for (const box of within(document.querySelector(".rx-checklist") as HTMLElement).getAllByRole("checkbox")) {
        await act(async () => fireEvent.click(box));
      }
      await click("Log Administration & Restart Timer");
      await settle();
      const [given] = named(calls, "add_patient_event").map((a) => a.event as { summary: string });
      expect(given!.summary).toBe(
        "Administered scheduled meds: (1) Ketamine 12mg IV PRN pain (q30min max, reassess after 3 doses) | (2) Ondansetron 4mg IV/ODT q6h PRN nausea",
      );
      // nothing of the round went through the translation service on its way to the store
      expect(
        named(calls, "translate_batch")
          .slice(asked)
          .filter((a) => (a.request as { source?: string }).source !== "en"),
      ).toEqual([]);
    } finally {
      frenchFile = null;
    }
  });
});

describe("tourniquet entries in another language", () => {
  it("converts only the typed site; the entry's own words are never sent to the translation service", async () => {
    localStorage.setItem("kivo-lang", "de");
    const { PatientPanel, calls } = await desktopPanel(
      backend(RECORD, {
        translate_batch: (args) => {
          const { texts, source } = args.request as { texts: string[]; source: string };
          return { translations: texts.map((text) => (source === "de" && text === "linker Oberarm" ? "left upper arm" : text)) };
        },
      }),
    );
    await show(PatientPanel);
    await settle(3000);
    await tab("Medication");
    const asked = named(calls, "translate_batch").length;
    fireEvent.change(screen.getByPlaceholderText("Site (e.g. L upper arm)"), { target: { value: "linker Oberarm" } });
    await click("Apply TQ");
    await settle();
    const events = named(calls, "add_patient_event").map((a) => a.event as { summary: string; data: unknown });
    expect(events.map((e) => [e.summary, e.data])).toEqual([
      ["TQ Applied - left upper arm", { site: "linker Oberarm", appliedAt: "2026-12-20T01:00:03.000Z" }],
    ]);
    expect(
      named(calls, "translate_batch")
        .slice(asked)
        .filter((a) => (a.request as { source: string }).source === "de")
        .map((a) => (a.request as { texts: string[] }).texts),
    ).toEqual([["linker Oberarm"]]);
  });
});

describe("vitals entries in another language", () => {
  it("shows a vitals entry from its recorded values and never sends it to the translation service", async () => {
    localStorage.setItem("kivo-lang", "fr");
    const logged = [
      { id: "E2", timestamp: "2026-12-20T00:50:00.000Z", type: "vitals", summary: "Puls hundertachtundzwanzig", data: { HR: "128", SBP: "84", RR: "" } },
      { id: "E1", timestamp: "2026-12-20T00:40:00.000Z", type: "note", summary: "Stable overnight" },
    ] as PatientRecord["events"];
    const { PatientPanel, calls } = await desktopPanel(
      backend({ ...RECORD, events: logged }, {
        translate_batch: (args) => ({ translations: (args.request as { texts: string[] }).texts.map((text) => "FR(" + text + ")") }),
      }),
    );
    await show(PatientPanel);
    await settle(3000);
    const sent = named(calls, "translate_batch").flatMap((a) => (a.request as { texts: string[] }).texts);
    expect(sent).toContain("Stable overnight");
    expect(sent).not.toContain("Puls hundertachtundzwanzig");
    await tab("Events (2)");
    expect([...document.querySelectorAll(".event-summary")].map((e) => e.textContent)).toEqual(["FR(Stable overnight)", "HR: 128 | SBP: 84"]);
  });
});

describe("attachments in the window", () => {
  it("reads only the images when it opens, any other file when its tile is opened, and releases every address on close", async () => {
    const record = { ...RECORD, attachmentNames: ["photo.jpg", "scan.PDF", "notes.txt", "wound.mp4"] };
    const { PatientPanel, calls } = await desktopPanel(backend(record));
    const { unmount } = await show(PatientPanel);
    expect(fileReads()).toEqual(["photo.jpg"]);
    expect(named(calls, "get_attachment")).toEqual([]);
    expect(network.find((request) => FILE_ROUTE.test(new URL(request.url).pathname))).toMatchObject({
      url: "http://127.0.0.1:7778/api/patients/" + ID + "/attachments/photo.jpg",
      headers: { authorization: "Bearer W1" },
    });
    expect([...document.querySelectorAll(".attachment-tile")].map((tile) => tile.textContent)).toEqual([
      "photo.jpg✕",
      "📕scan.PDF✕",
      "📄notes.txt✕",
      "🎞️▶wound.mp4✕",
    ]);
    expect(document.querySelector(".patient-photo img")!.getAttribute("src")).toBe("blob:kivo/0");
    await act(async () => fireEvent.click(document.querySelector('.attachment-tile[data-name="scan.PDF"]')!));
    await settle();
    expect(fileReads()).toEqual(["photo.jpg", "scan.PDF"]);
    expect(screen.getByRole("dialog", { name: "scan.PDF" }).querySelector("iframe")!.getAttribute("src")).toBe("blob:kivo/1");
    unmount();
    expect(vi.mocked(URL.revokeObjectURL).mock.calls.map(([url]) => url).sort()).toEqual(["blob:kivo/0", "blob:kivo/1"]);
  });

  it("tiles and the photo are reached by Tab and work with Enter and Space; the preview takes the focus, Escape closes it and gives the focus back", async () => {
    const { PatientPanel } = await desktopPanel(backend({ ...RECORD, attachmentNames: ["photo.jpg", "notes.txt"] }));
    await show(PatientPanel);
    const photo = document.querySelector<HTMLElement>(".patient-photo")!;
    expect([photo.getAttribute("role"), photo.tabIndex]).toEqual(["button", 0]);
    const picker = vi.spyOn(screen.getByTestId("photo-input"), "click").mockImplementation(() => {});
    await act(async () => fireEvent.keyDown(photo, { key: " " }));
    expect(picker).toHaveBeenCalledTimes(1);

    const tile = screen.getByRole("button", { name: "notes.txt" });
    expect(tile.tabIndex).toBe(0);
    tile.focus();
    // Enter on the tile's own ✕ deletes nothing and opens nothing
    await act(async () => fireEvent.keyDown(tile.querySelector(".attachment-delete")!, { key: "Enter" }));
    await settle();
    expect(screen.queryByRole("dialog")).toBeNull();
    await act(async () => fireEvent.keyDown(tile, { key: "Enter" }));
    await settle();
    const dialog = screen.getByRole("dialog", { name: "notes.txt" });
    expect(document.activeElement).toBe(dialog);
    await act(async () => fireEvent.keyDown(dialog, { key: "Escape" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(tile);
  });

  it("a photo chosen under a name without a dot is stored as photo.<name>", async () => {
    const { PatientPanel } = await desktopPanel(backend(RECORD));
    const { onUpdated } = await show(PatientPanel);
    const file = new File([new Uint8Array([9, 8])], "snapshot", { type: "image/png" });
    await act(async () => fireEvent.change(screen.getByTestId("photo-input"), { target: { files: [file] } }));
    await settle();
    const [sent, ...more] = uploadsSent();
    expect(more).toEqual([]);
    expect(sent).toMatchObject({ patientId: ID, filename: "photo.snapshot" });
    expect([...new Uint8Array(await (sent!.body as Blob).arrayBuffer())]).toEqual([9, 8]);
    expect(onUpdated).toHaveBeenLastCalledWith(expect.objectContaining({ attachmentNames: ["photo.snapshot"] }));
  });

  it("uploads chosen files in order as their own bodies to the loopback listener and stops at the first refusal", async () => {
    const { PatientPanel, calls } = await desktopPanel(backend(RECORD));
    refusedUploads = new Set(["b.txt"]);
    const arrays = vi.spyOn(Array, "from");
    await show(PatientPanel);
    const files = ["a.txt", "b.txt", "c.txt"].map((n) => new File(["x"], n));
    arrays.mockClear();
    await act(async () => fireEvent.change(screen.getByTestId("attachment-input"), { target: { files } }));
    await settle();
    // the files themselves go out, never the command bridge's array of numbers
    expect(uploadsSent()).toEqual([
      { patientId: ID, filename: "a.txt", body: files[0] },
      { patientId: ID, filename: "b.txt", body: files[1] },
    ]);
    expect(arrays.mock.calls.some(([source]) => source instanceof Uint8Array)).toBe(false);
    expect(calls.map((call) => call.name)).not.toContain("upload_attachment");
    const sent = network.find((request) => request.method === "POST")!;
    expect(sent.url).toBe("http://127.0.0.1:7778/api/patients/" + ID + "/attachments?filename=a.txt");
    expect(sent.headers).toMatchObject({ authorization: "Bearer W1", "content-type": "application/octet-stream" });
    expect(console.warn).toHaveBeenCalledWith("Attachment upload failed:", "Invalid patient ID or attachment filename");
    expect([...document.querySelectorAll(".attachment-tile")].map((t) => t.getAttribute("data-name"))).toEqual(["a.txt"]);
    // a refusal by the backend is logged, not shown
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("a file over the upload limit is refused before it is read or sent, and the panel says why", async () => {
    const { PatientPanel } = await desktopPanel(backend(RECORD));
    await show(PatientPanel);
    const small = new File(["x"], "small.txt");
    const video = new File(["x"], "wound.mp4", { type: "video/mp4" });
    // the size the route cannot take, without holding it in memory
    Object.defineProperty(video, "size", { value: 67_108_865 });
    const read = vi.spyOn(video, "arrayBuffer");
    await act(async () =>
      fireEvent.change(screen.getByTestId("attachment-input"), { target: { files: [small, video, new File(["z"], "never.txt")] } }),
    );
    await settle();
    expect(uploadsSent().map((sent) => sent.filename)).toEqual(["small.txt"]);
    expect(read).not.toHaveBeenCalled();
    const text = '"wound.mp4" is 64.1 MiB: an attachment may be at most 64.0 MiB, so it was not uploaded.';
    expect(screen.getByRole("alert").textContent).toContain(text);
    expect(console.warn).toHaveBeenCalledWith("Attachment upload failed:", text);
    expect([...document.querySelectorAll(".attachment-tile")].map((t) => t.getAttribute("data-name"))).toEqual(["small.txt"]);

    // the next upload clears it; so does its ✕
    await act(async () => fireEvent.change(screen.getByTestId("attachment-input"), { target: { files: [new File(["y"], "b.txt")] } }));
    await settle();
    expect(screen.queryByRole("alert")).toBeNull();
    await act(async () => fireEvent.change(screen.getByTestId("attachment-input"), { target: { files: [video] } }));
    await settle();
    expect(screen.getByRole("alert").textContent).toContain(text);
    await click("Dismiss");
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("✕ deletes the file and reads the record again without opening the preview", async () => {
    const { PatientPanel, calls } = await desktopPanel(backend({ ...RECORD, attachmentNames: ["old.xls"] }));
    await show(PatientPanel);
    await click("✕");
    expect(named(calls, "delete_attachment")).toEqual([{ patientId: ID, filename: "old.xls" }]);
    expect(named(calls, "get_patient").length).toBe(2);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByText("Drop files here or click Add Files to upload photos, X-rays, videos, or documents")).toBeTruthy();
  });

  it("an .xls never reads its bytes for the preview", async () => {
    const { PatientPanel } = await desktopPanel(backend({ ...RECORD, attachmentNames: ["old.xls"] }));
    await show(PatientPanel);
    await act(async () => fireEvent.click(document.querySelector(".attachment-tile")!));
    await settle();
    expect(screen.getByRole("dialog", { name: "old.xls" }).textContent).toContain("Legacy .xls preview is disabled");
    // the one read is the download link's; the preview itself reads nothing more
    expect(fileReads()).toEqual(["old.xls"]);
  });
});

describe("attachments arriving late or dropped on the window", () => {
  it("an address that arrives after the panel closed is released at once", async () => {
    let answer!: (response: Response) => void;
    fileAnswer = () => new Promise((resolve) => (answer = resolve));
    const { PatientPanel } = await desktopPanel(backend({ ...RECORD, attachmentNames: ["scan.png"] }));
    const { unmount } = await show(PatientPanel);
    unmount();
    expect(URL.revokeObjectURL).not.toHaveBeenCalled();
    answer(new Response(new Uint8Array([1])));
    await settle();
    expect(vi.mocked(URL.revokeObjectURL).mock.calls).toEqual([["blob:kivo/0"]]);
  });

  function drag(type: "dragenter" | "dragleave" | "drop", files: File[] = []) {
    const event = new Event(type, { bubbles: true, cancelable: true });
    Object.defineProperty(event, "dataTransfer", { value: { types: ["Files"], files } });
    Object.defineProperty(event, "relatedTarget", { value: null });
    return act(async () => void window.dispatchEvent(event));
  }
  const overlay = () => document.querySelector(".attachment-drop-overlay")?.textContent ?? null;

  it("a drag of files over the window shows the overlay; leaving hides it; a drop uploads", async () => {
    const { PatientPanel } = await desktopPanel(backend(RECORD));
    refusedUploads = new Set(["bad.txt"]);
    await show(PatientPanel);
    await drag("dragenter");
    expect(overlay()).toBe("Drop files here to uploadImages, PDFs, documents, videos, DICOM");
    await drag("dragleave");
    expect(overlay()).toBeNull();
    await drag("dragenter");
    await drag("drop", [new File(["1"], "xray.png"), new File(["2"], "bad.txt"), new File(["3"], "never.txt")]);
    await settle();
    expect(overlay()).toBeNull();
    expect(uploadsSent().map((sent) => sent.filename)).toEqual(["xray.png", "bad.txt"]);
    expect(console.warn).toHaveBeenCalledWith("Drop upload failed:", "Invalid patient ID or attachment filename");
    expect([...document.querySelectorAll(".attachment-tile")].map((t) => t.getAttribute("data-name"))).toEqual(["xray.png"]);
  });

  it("no record, no drop: a failed load leaves the window's drops alone", async () => {
    const { PatientPanel } = await desktopPanel((name) => (name === "get_patient" ? Promise.reject("Patient not found") : {}));
    await show(PatientPanel);
    await drag("dragenter");
    expect(overlay()).toBeNull();
  });
});

describe("attachments in a browser", () => {
  it("an upload fails with the log line and leaves the section as it was", async () => {
    const seen = conductor((request) => (new URL(request.url).pathname === "/api/patients/" + ID ? json(RECORD) : null));
    await show(BrowserPanel);
    await act(async () =>
      fireEvent.change(screen.getByTestId("attachment-input"), { target: { files: [new File(["x"], "a.pdf")] } }),
    );
    await settle();
    expect(console.warn).toHaveBeenCalledWith("Attachment upload failed:", "Attachment upload failed");
    expect(seen.filter((r) => r.url.includes("/api/")).map((r) => r.method + " " + new URL(r.url).pathname)).toEqual([
      "GET /api/patients/" + ID,
    ]);
    expect(screen.getByText("Drop files here or click Add Files to upload photos, X-rays, videos, or documents")).toBeTruthy();
    // the window's size line is not a browser's: nothing new shows
    expect(screen.queryByRole("alert")).toBeNull();
  });
});
