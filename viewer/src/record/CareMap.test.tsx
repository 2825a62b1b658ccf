// The care map against a scripted conductor: who is listed where, the record opened from it,
// and the desktop window's patient device QR with its checks.
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { PatientRecordInput, PatientSummary, WardConfig } from "../bridge";
import { fakeFetch, fakeShell, json, removeShell } from "../testing/fakeBackend";
import { patientRecord } from "../testing/records";
import { CareMap as BrowserCareMap, groupPatients } from "./CareMap";

const WARDS: WardConfig[] = [
  { id: "ward-1", name: "Riverside House", rooms: ["1", "2"] },
  { id: "ward-2", name: "Alder Camp", rooms: [] },
];

const row = (id: string, name: string, wardId: string, status = "active", extra: Partial<PatientSummary> = {}): PatientSummary => ({
  id,
  name,
  age: 30,
  sex: "F",
  wardId,
  roomNumber: "",
  status,
  priority: "T3",
  admittedAt: "2026-12-20T00:00:00.000Z",
  ...extra,
});

const ROWS: PatientSummary[] = [
  row("P1", "Zoe", "ward-1", "stable"),
  row("P2", "ámbar", "ward-1", "critical"),
  row("P3", "Omar", "ward-9"),
  // what the intake stores when nobody gave an age or a sex
  row("P4", "Lena", "", "active", { age: 0, sex: "U" }),
  row("P5", "Gone", "ward-1", "discharged"),
  row("P6", "Moved", "ward-2", "transferred"),
  // the summary row of a stored record whose age is not a number reads 0, not recorded
  row("P7", "", "ward-2", "active", { age: 0, sex: "" }),
];

async function settle(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

const cards = () =>
  [...document.querySelectorAll(".care-card")].map((card) => [
    card.querySelector(".care-card-name")!.textContent,
    card.querySelector(".care-card-count")!.textContent,
    [...card.querySelectorAll(".care-member")].map(
      (member) => member.querySelector(".care-member-text")!.textContent + " " + member.querySelector(".care-member-status")!.textContent,
    ),
  ]);

beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
  vi.useFakeTimers();
  vi.spyOn(console, "info").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  URL.createObjectURL = vi.fn(() => "blob:kivo/0");
  URL.revokeObjectURL = vi.fn();
});

afterEach(() => {
  cleanup();
  removeShell();
  vi.useRealTimers();
});

describe("grouping", () => {
  it("groups by ward, names unknown wards by their id, sorts groups and members by name, drops who left", () => {
    expect(groupPatients(ROWS, WARDS).map((group) => [group.id, group.name, group.members.map((m) => m.id)])).toEqual([
      ["ward-2", "Alder Camp", ["P7"]],
      ["ward-1", "Riverside House", ["P2", "P1"]],
      ["unassigned", "Unassigned location", ["P4"]],
      ["ward-9", "ward-9", ["P3"]],
    ]);
  });
});

describe("in a browser", () => {
  function conductor(patients: () => Response | Promise<Response>) {
    sessionStorage.setItem("kivo-field-session-token", "S1");
    return fakeFetch((request) => {
      const path = new URL(request.url).pathname;
      if (path === "/api/patients") return patients();
      if (path === "/api/wards") return json(WARDS);
      if (path === "/api/patients/P1" && request.method === "PUT") return json(patientRecord(request.body as PatientRecordInput));
      if (path === "/api/patients/P1") {
        const { priority, ...fields } = ROWS[0]!;
        return json(patientRecord({ ...fields, triage: { priority: String(priority), priorityLabel: "", hemoClass: "", gcsCat: "" } }));
      }
      return json({});
    });
  }

  it("shows every card with its members' age, sex and status, and no QR button", async () => {
    const seen = conductor(() => json(ROWS));
    render(<BrowserCareMap />);
    expect(screen.getByText("Loading...")).toBeTruthy();
    await settle();
    expect(cards()).toEqual([
      ["Alder Camp", "1 people", ["Unknown Patient— · — ACTIVE"]],
      ["Riverside House", "2 people", ["ámbar30 · F CRITICAL", "Zoe30 · F STABLE"]],
      ["Unassigned location", "1 people", ["Lena— · — ACTIVE"]],
      ["ward-9", "1 people", ["Omar30 · F ACTIVE"]],
    ]);
    expect(screen.queryByRole("button", { name: /QR/ })).toBeNull();
    expect(seen.map((r) => new URL(r.url).pathname + new URL(r.url).search).sort()).toEqual(["/api/patients", "/api/wards"]);
  });

  it("a failed load shows its text; nothing listed yet and no error shows the empty notice", async () => {
    conductor(() => json({ error: "nope" }, 500, "Internal Server Error"));
    render(<BrowserCareMap />);
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("⚠ HTTP 500: Internal Server Error");
    expect(screen.queryByText("No people or households have been added yet.")).toBeNull();
    cleanup();
    conductor(() => json([]));
    render(<BrowserCareMap />);
    await settle();
    expect(screen.getByText("No people or households have been added yet.")).toBeTruthy();
  });

  it("Open shows the record in fieldkit mode; a change renames the open row and reloads both lists", async () => {
    let patients = ROWS;
    const seen = conductor(() => json(patients));
    render(<BrowserCareMap />);
    await settle();
    const zoe = document.querySelector('[data-patient="P1"]') as HTMLElement;
    await act(async () => fireEvent.click(within(zoe).getByRole("button", { name: "Open" })));
    await settle();
    expect(document.querySelector(".patient-panel-place")).toBeNull();
    expect(screen.queryByRole("button", { name: "Discharge Patient" })).toBeNull();
    const lists = () => seen.filter((r) => ["/api/patients", "/api/wards"].includes(new URL(r.url).pathname)).length;
    expect(lists()).toBe(2);
    patients = ROWS.map((r) => (r.id === "P1" ? { ...r, name: "Aaron" } : r));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Edit" })));
    fireEvent.change(screen.getByLabelText("Name"), { target: { value: "Aaron" } });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Save" })));
    await settle();
    expect(lists()).toBe(4);
    expect(cards()[1]).toEqual(["Riverside House", "2 people", ["Aaron30 · F STABLE", "ámbar30 · F CRITICAL"]]);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "←" })));
    expect(document.querySelector(".patient-panel")).toBeNull();
  });
});

describe("the patient device QR in the window", () => {
  const READY = { ssl_enabled: true, ca_exists: true, ca_sha256: "ab12", field_ingress_ready: true, https_url: "https://10.0.0.2:8443" };
  const QR = { qr_image: "data:image/svg+xml;base64,QQ", patient_name: "Zoe", patient_id: "P1", app_url: "https://10.0.0.2:8443/patient" };

  async function desktopMap(setup: object, qr: () => unknown = () => QR) {
    const { calls } = fakeShell((name) => {
      if (name === "list_patients") return ROWS;
      if (name === "list_wards") return WARDS;
      if (name === "setup_status") return setup;
      if (name === "patient_device_qr") return qr();
      return {};
    });
    vi.resetModules();
    const { CareMap } = await import("./CareMap");
    render(<CareMap />);
    await settle();
    const zoe = document.querySelector('[data-patient="P1"]') as HTMLElement;
    const qrButton = within(zoe).getByRole("button", { name: "📱 QR" });
    expect(qrButton.getAttribute("title")).toBe("Connect a patient device");
    await act(async () => fireEvent.click(qrButton));
    return calls;
  }

  async function verify() {
    const dialog = screen.getByRole("dialog", { name: "Connect Patient Device" });
    const button = within(dialog).getByRole("button", { name: "Verify & Create QR" }) as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    fireEvent.click(within(dialog).getByRole("checkbox"));
    expect(button.disabled).toBe(false);
    await act(async () => fireEvent.click(button));
    await settle();
  }

  it.each<[string, object, () => unknown, string]>([
    ["no certificate authority", { ...READY, ca_exists: false }, () => QR, "Device Trust is not ready. Repair it in Settings before connecting a patient device."],
    ["no fingerprint", { ...READY, ca_sha256: "" }, () => QR, "Device Trust is not ready. Repair it in Settings before connecting a patient device."],
    ["no TLS", { ...READY, ssl_enabled: false }, () => QR, "Device Trust is not ready. Repair it in Settings before connecting a patient device."],
    [
      "the field listener unreachable",
      { ...READY, field_ingress_ready: false },
      () => QR,
      "KIVO cannot reach its field listener at https://10.0.0.2:8443. The Patient Device QR was not created.",
    ],
    ["the command failing", READY, () => Promise.reject("qr failed"), "Patient Device QR is unavailable"],
  ])("%s: the reason in the dialog and on the page, the dialog stays", async (_, setup, qr, text) => {
    const calls = await desktopMap(setup, qr);
    await verify();
    const dialog = screen.getByRole("dialog", { name: "Connect Patient Device" });
    expect(within(dialog).getByRole("alert").textContent).toBe(text);
    expect(document.querySelector(".care-map-error")!.textContent).toBe("⚠ " + text);
    const devices = calls.filter((c) => c.name === "patient_device_qr").length;
    expect(devices).toBe(text === "Patient Device QR is unavailable" ? 1 : 0);
  });

  it("with trust and the listener ready, the QR dialog names the patient", async () => {
    const calls = await desktopMap(READY);
    expect(screen.getByRole("dialog").textContent).toContain(
      "The patient device must be connected to the same local network as this KIVO Fieldkit computer. KIVO will verify its field listener before creating the one-time QR for Zoe.",
    );
    await verify();
    expect(screen.queryByRole("dialog", { name: "Connect Patient Device" })).toBeNull();
    const dialog = screen.getByRole("dialog", { name: "Patient Device" });
    expect(dialog.querySelector("p")!.textContent).toBe("Have Zoe scan this once on their device.");
    expect(dialog.querySelector("img")!.getAttribute("src")).toBe(QR.qr_image);
    expect(calls.filter((c) => c.name === "patient_device_qr").map((c) => c.args)).toEqual([{ patientId: "P1" }]);
    fireEvent.click(within(dialog).getByRole("button", { name: "Done" }));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("a click outside the dialog closes it", async () => {
    await desktopMap(READY);
    fireEvent.click(document.querySelector(".kivo-dialog-layer")!);
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});
