// Answers of the wrong shape fail at the bridge, in the window and in a browser, with the
// command and the first wrong place; answers of the backend's own shape pass unchanged.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeFetch, fakeShell, json, removeShell } from "../testing/fakeBackend";
import { chatMessage, health, inventoryItem, patientRecord, patientSummary, task } from "../testing/records";
import type { Command } from "./commands";

type Bridge = typeof import("./index");

async function desktop(answer: unknown): Promise<Bridge> {
  fakeShell(() => structuredClone(answer));
  vi.resetModules();
  return import("./index");
}

async function browser(answer: unknown): Promise<Bridge> {
  removeShell();
  sessionStorage.setItem("kivo-field-session-token", "S1");
  fakeFetch(() => json(answer));
  vi.resetModules();
  return import("./index");
}

const EVENT = { id: "EVT-1", timestamp: "2026-12-20T01:00:00Z", type: "vitals", summary: "HR: 90", data: null };

// One call per command, as the screens make it.
const calls: Record<string, (bridge: Bridge) => Promise<unknown>> = {
  list_patients: (bridge) => bridge.listPatients(),
  list_patients_full: (bridge) => bridge.listPatientsFull(),
  get_patient: (bridge) => bridge.getPatient("PAT-1"),
  add_patient_event: (bridge) => bridge.addPatientEvent("PAT-1", EVENT as never),
  get_inventory: (bridge) => bridge.getInventory(),
  list_tasks: (bridge) => bridge.api("list_tasks", "/tasks"),
  get_chat: (bridge) => bridge.api("get_chat", "/mesh/chat?limit=200", { limit: 200 }),
  list_wards: (bridge) => bridge.listWards(),
  save_sitemap: (bridge) => bridge.apiMutate("save_sitemap", "/api/sitemap", { layout: {} }),
  delete_task: (bridge) => bridge.apiMutate("delete_task", "/tasks/T-1", { taskId: "T-1" }),
};

beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
  vi.spyOn(console, "info").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  removeShell();
  vi.restoreAllMocks();
});

describe("a wrong answer fails at the bridge", () => {
  const wrong: [string, keyof typeof calls, unknown, string][] = [
    ["a missing field", "list_patients", [patientSummary(), { ...patientSummary(), name: undefined }], "list_patients: answer[1].name is missing, expected a string"],
    ["a numeric text for a number", "list_patients", [patientSummary({ age: "34" as never })], "list_patients: answer[0].age is a string, expected a number"],
    ["a null list", "list_patients", null, "list_patients: answer is null, expected a list"],
    ["a summary row where full records were asked for", "list_patients_full", [patientSummary()], "list_patients: answer[0].ageUnit is missing, expected a string"],
    ["a vital sign as text", "get_patient", patientRecord({ initialVitals: { ...patientRecord().initialVitals, hr: "90" as never } }), "get_patient: answer.initialVitals.hr is a string, expected a number"],
    ["a care log entry whose kind is not a text", "add_patient_event", patientRecord({ events: [{ ...EVENT, type: 7 as never }] }), "add_patient_event: answer.events[0].type is a number, expected a string"],
    ["a null quantity", "get_inventory", [inventoryItem({ quantity: null as never })], "get_inventory: answer[0].quantity is null, expected a number"],
    ["a status the task board does not have", "list_tasks", [task(), task({ status: "closed" as never })], 'list_tasks: answer[1].status is "closed", expected "open" or "assigned" or "in_progress" or "done" or "cancelled"'],
    ["reactions that are not an object", "get_chat", [chatMessage(), chatMessage({ reactions: [] as never })], "get_chat: answer[1].reactions is a list, expected an object"],
    ["a message id that is a number", "get_chat", [{ ...chatMessage(), id: 12 }], "get_chat: answer[0].id is a number, expected a string"],
    ["a ward whose rooms are null", "list_wards", [{ id: "ward-1", name: "A", rooms: null }], "list_wards: answer[0].rooms is null, expected a list"],
    ["an object where a list is expected", "list_tasks", { tasks: [] }, "list_tasks: answer is an object, expected a list"],
    ["a save without its revision", "save_sitemap", { status: "ok" }, "save_sitemap: answer.revision is missing, expected a number"],
    ["a deletion without the id it removed", "delete_task", { status: "deleted" }, "delete_task: answer.deleted is missing, expected a string"],
  ];

  it.each(wrong)("in the window: %s", async (_, call, answer, message) => {
    const bridge = await desktop(answer);
    const failure = await calls[call]!(bridge).catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(bridge.AnswerError);
    expect(bridge.errorText(failure)).toBe(message);
    expect(bridge.backendErrorText(failure)).toBe(message);
    expect(vi.mocked(console.error).mock.calls).toEqual([["[api] " + message]]);
  });

  it.each(wrong)("in a browser: %s", async (_, call, answer, message) => {
    const bridge = await browser(answer);
    const failure = await calls[call]!(bridge).catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(bridge.AnswerError);
    expect(bridge.backendErrorText(failure)).toBe(message);
    expect(vi.mocked(console.error).mock.calls).toEqual([["[api] " + message]]);
  });

  it("a desktop-only command with a wrong answer is a failed call: null and the warning", async () => {
    const bridge = await desktop({ url: "https://10.0.0.2/lookup" });
    await expect(bridge.nativeCall("discharge_qr", { patientId: "PAT-1" })).resolves.toBeNull();
    expect(console.warn).toHaveBeenCalledWith("[api] invoke(discharge_qr) failed:", "discharge_qr: answer.qr_image is missing, expected a string");
  });

  it.each<[string, Command, unknown, string]>([
    ["a model file that is a number", "get_health", health({ llm_model: 5 as never }), "get_health: answer.llm_model is a number, expected a string or null"],
    ["a pack entry without its flag", "distribution_status", { packs: { ai: { size_mb: 1 } }, models_dir: "/m" }, "distribution_status: answer.packs.ai.installed is missing, expected true or false"],
    ["a credential without its token", "desktop_field_session", { token_type: "Bearer", expires_at: 1, name: "A", role: "r", client_id: null }, "desktop_field_session: answer.access_token is missing, expected a string"],
    ["an expiry that is neither text nor number", "desktop_field_session", { access_token: "W", token_type: "Bearer", expires_at: null, name: "A", role: "r", client_id: "c" }, "desktop_field_session: answer.expires_at is null, expected a string or a number"],
  ])("a window command: %s", async (_, command, answer, message) => {
    const bridge = await desktop(answer);
    await expect(bridge.invokeCommand(command, undefined as never)).rejects.toThrow(message);
  });

  it("a wrong answer is not kept for the next poll: the poll asks without its tag", async () => {
    sessionStorage.setItem("kivo-field-session-token", "S1");
    const answers = [
      new Response('[{"id":1}]', { status: 200, headers: { ETag: '"t1"' } }),
      new Response(JSON.stringify([patientSummary()]), { status: 200, headers: { ETag: '"t2"' } }),
    ];
    const seen = fakeFetch(() => answers.shift()!);
    vi.resetModules();
    const bridge = await import("./index");
    await expect(bridge.listPatients()).rejects.toThrow("list_patients: answer[0].id is a number, expected a string");
    await expect(bridge.listPatients()).resolves.toEqual([patientSummary()]);
    expect(seen.map((r) => r.headers["if-none-match"] ?? null)).toEqual([null, null]);
  });
});

describe("the backend's own answers pass unchanged", () => {
  const right: [string, keyof typeof calls | Command, unknown][] = [
    // 0 is the backend's "not recorded" for a vital sign, null for an event without data
    ["vital signs not recorded and an event without data", "get_patient", patientRecord({ initialVitals: { hr: 0, sbp: 0, rr: 0, spo2: 0, gcs: 0, temp: 0, pain: 0 }, events: [EVENT as never] })],
    ["a vitals event whose reading was not recorded", "add_patient_event", patientRecord({ events: [{ ...EVENT, data: { HR: null, SpO2: "97" } } as never] })],
    ["fields a newer conductor adds", "get_patient", { ...patientRecord(), triage_status: 3, custody: { ward: "A" } }],
    // parts the backend keeps as a device sent them: one careless device must not blank them for all
    ["a care log kind a newer page added", "get_patient", patientRecord({ events: [{ ...EVENT, type: "imaging" as never }] })],
    ["a note entry of another shape", "get_patient", patientRecord({ noteEntries: [{ text: "Old note" } as never] })],
    ["a reaction list a careless device wrote", "get_chat", [chatMessage({ reactions: { "👍": "Ana" as never }, translations: { de: 5 as never } })]],
    ["the summary row's display fields", "list_patients", [{ ...patientSummary(), hr: 0, topMeds: "", allergies: ["Penicillin"] }]],
    ["an empty list", "list_tasks", []],
    ["a deletion naming what it removed", "delete_task", { deleted: "T-1" }],
    ["a task of the store's own shape", "list_tasks", [task({ priority: "critical", status: "in_progress" })]],
    ["a ward with the backend's columns", "list_wards", [{ id: "ward-1", name: "Ward Alpha", columns: 4, rooms: ["R1"] }]],
  ];

  it.each(right)("in the window: %s", async (_, call, answer) => {
    const bridge = await desktop(answer);
    await expect(calls[call]!(bridge)).resolves.toEqual(answer);
    expect(console.error).not.toHaveBeenCalled();
  });

  it.each(right)("in a browser: %s", async (_, call, answer) => {
    const bridge = await browser(answer);
    await expect(calls[call]!(bridge)).resolves.toEqual(answer);
    expect(console.error).not.toHaveBeenCalled();
  });

  it("a language model that is not installed stays null", async () => {
    const bridge = await desktop(health({ llm_model: null }));
    await expect(bridge.invokeCommand("get_health")).resolves.toMatchObject({ llm_model: null, llm_ready: false });
  });

  it("a refusal of the translation twin still arrives as its body", async () => {
    const bridge = await browser({ error: "Translation service is not ready" });
    await expect(bridge.translateText("Hallo", "de", "en")).resolves.toEqual({ error: "Translation service is not ready" });
    expect(console.error).not.toHaveBeenCalled();
  });
});
