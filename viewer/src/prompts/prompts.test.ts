// The instruction text the assistant panel sends and the site records it draws on.
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { InventoryItem, PatientSummary, WardConfig } from "../bridge";
import { fakeFetch, json } from "../testing/fakeBackend";
import { classifyIntent, formatSupplies, formatWardStatus, routeIntent } from "./intent";
import { buildSystemPrompt } from "./systemPrompt";
import { outputSchemas, promptTemplates } from "./templates";

const item = (fields: Partial<InventoryItem>): InventoryItem => ({
  id: fields.name ?? "item",
  name: "Item",
  quantity: 10,
  minThreshold: 0,
  category: "general",
  alternatives: [],
  ...fields,
});

const patient = (id: string, wardId: string, status = "active") =>
  ({ id, name: id, age: 30, sex: "F", wardId, roomNumber: "1", status, priority: "T2", admittedAt: "" }) as PatientSummary;
const ward = (id: string, name: string): WardConfig => ({ id, name, rooms: [] });

describe("buildSystemPrompt", () => {
  it("without a reference: the template, two empty lines, then the contract", () => {
    const text = buildSystemPrompt(promptTemplates.TRIAGE_VISION_DEEP, null, outputSchemas.TRIAGE_VISION_DEEP);
    const tail = 'formal assessment are required."\n\n\n[OUTPUT CONTRACT]\n{"type":"object",';
    expect(text.startsWith("[DIRECT TASK]\nYou are a medical imaging assistant")).toBe(true);
    expect(text.includes(tail)).toBe(true);
    expect(text.endsWith('"clinical_impression","urgent_flag"]}')).toBe(true);
  });

  it("with a reference: one empty line, the trimmed reference block ending in an empty line", () => {
    expect(buildSystemPrompt("  Task text\n", "\nMedical Supplies:\n- Gauze: 3 units\n\n", " {} ")).toBe(
      "[DIRECT TASK]\nTask text\n\n[REFERENCE CONTEXT]\nUse only if directly relevant to the direct task.\nIgnore if unrelated.\n" +
        "Medical Supplies:\n- Gauze: 3 units\n\n[OUTPUT CONTRACT]\n{}",
    );
  });

  it("a blank reference is none", () => {
    expect(buildSystemPrompt("T", " \n", "C")).toBe("[DIRECT TASK]\nT\n\n\n[OUTPUT CONTRACT]\nC");
  });
});

describe("classifyIntent", () => {
  it.each([
    ["tourniquet count on ward 2", "TEXT_QUICK", "ops_or_ward_state"],
    ["B12 status", "TEXT_QUICK", "patient_specific_triage"],
    ["bed-4 needs fluids", "TEXT_DEEP", "patient_specific_triage"],
    ["check p-1234 vitals", "TEXT_QUICK", "patient_specific_triage"],
    ["How is THIS PATIENT doing", "TEXT_QUICK", "patient_specific_triage"],
    ["plan for the selected patient", "TEXT_DEEP", "patient_specific_triage"],
    ["T1 plan", "TEXT_QUICK", "general_medical_knowledge"],
    ["AB123 dosing", "TEXT_QUICK", "general_medical_knowledge"],
    ["write handoffs", "TEXT_QUICK", "handoff_or_documentation"],
    ["handoff now", "TEXT_QUICK", "ops_or_ward_state"],
    ["shift summary please", "TEXT_DEEP", "handoff_or_documentation"],
    ["How much TXA is left", "TEXT_QUICK", "inventory_or_supply_check"],
    ["O2 supply", "TEXT_QUICK", "inventory_or_supply_check"],
    ["bloody stool causes", "TEXT_QUICK", "general_medical_knowledge"],
    ["stockpile of masks", "TEXT_QUICK", "general_medical_knowledge"],
    ["evac queue length", "TEXT_QUICK", "ops_or_ward_state"],
    ["B12 on ward 3", "VISION", "image_review_only"],
    ["treat tension pneumothorax", "TEXT_DEEP", "general_medical_knowledge"],
  ])("%j in %s is %s", (question, mode, intent) => {
    expect(classifyIntent(question, mode)).toBe(intent);
  });
});

describe("formatSupplies", () => {
  it("groups medical (also items without purpose) before food, with low, tags and best-before", () => {
    const items = [
      item({ name: "Rice", purpose: "food", quantity: 12, unit: "kg", dietaryTags: ["vegan", "gluten-free"], bestBefore: "2027-01-01" }),
      item({ name: "Gauze", quantity: 3, minThreshold: 5 }),
      item({ name: "Saline", purpose: "medical", quantity: 5, minThreshold: 5, unit: "bags" }),
      item({ name: "Splint", quantity: 0, minThreshold: 0 }),
      item({ name: "Tents", purpose: "shelter" }),
    ];
    expect(formatSupplies(items)).toBe(
      "Medical Supplies:\n- Gauze: 3 units (LOW)\n- Saline: 5 bags (LOW)\n- Splint: 0 units\n" +
        "Food Stock:\n- Rice: 12 kg [vegan, gluten-free]; best before 2027-01-01\n",
    );
  });

  it("is empty for no items, and a group without items has no header", () => {
    expect(formatSupplies([])).toBe("");
    expect(formatSupplies([item({ name: "Milk", purpose: "food", quantity: 6, minThreshold: 2, unit: "l" })])).toBe(
      "Food Stock:\n- Milk: 6 l\n",
    );
  });
});

describe("formatWardStatus", () => {
  it("counts the listed patients per ward; a ward without patients has 0", () => {
    const wards = [ward("w1", "Ward A"), ward("w2", "Ward B")];
    expect(formatWardStatus(wards, [patient("P1", "w1"), patient("P2", "w1"), patient("P3", "w9")])).toBe(
      "Ward Status:\n- Ward A: 2 active patients\n- Ward B: 0 active patients\n",
    );
    expect(formatWardStatus([], [patient("P1", "w1")])).toBe("");
  });
});

describe("routeIntent", () => {
  beforeEach(() => {
    sessionStorage.clear();
    sessionStorage.setItem("kivo-field-session-token", "field-credential");
    vi.spyOn(console, "info").mockImplementation(() => {});
  });

  function backend(inventory: InventoryItem[], wards: WardConfig[] = [], patients: PatientSummary[] = []) {
    return fakeFetch((request) => {
      const path = new URL(request.url).pathname;
      if (path === "/api/inventory") return json(inventory);
      if (path === "/api/wards") return json(wards);
      if (path === "/api/patients") return json(patients);
      return json({ error: "unexpected" }, 404, "Not Found");
    });
  }
  const paths = (seen: { url: string }[]) => seen.map((r) => new URL(r.url).pathname).sort();

  it("a general or image question reads nothing", async () => {
    const seen = backend([]);
    await expect(routeIntent("treat burns", "TEXT_QUICK")).resolves.toEqual({ intent: "general_medical_knowledge", reference: null });
    await expect(routeIntent("what is this", "VISION")).resolves.toEqual({ intent: "image_review_only", reference: null });
    expect(seen).toEqual([]);
  });

  it("a patient question: the no-patient line and the first five medical and five food items", async () => {
    const medical = ["M1", "M2", "M3", "M4", "M5", "M6"].map((name) => item({ name, quantity: 1 }));
    const food = ["F1", "F2", "F3", "F4", "F5", "F6"].map((name) => item({ name, purpose: "food", quantity: 2 }));
    const seen = backend([food[0]!, ...medical, ...food.slice(1)]);
    const routed = await routeIntent("B12 status", "TEXT_QUICK");
    expect(routed).toEqual({
      intent: "patient_specific_triage",
      reference:
        "No specific patient found in current state.\nMedical Supplies:\n" +
        "- M1: 1 units\n- M2: 1 units\n- M3: 1 units\n- M4: 1 units\n- M5: 1 units\n" +
        "Food Stock:\n- F1: 2 units\n- F2: 2 units\n- F3: 2 units\n- F4: 2 units\n- F5: 2 units\n",
    });
    expect(seen[0]!.headers["authorization"]).toBe("Bearer field-credential");
    expect(paths(seen)).toEqual(["/api/inventory"]);
  });

  it("with an empty inventory a supply question has no reference and a patient question the one line", async () => {
    backend([]);
    await expect(routeIntent("how much saline", "TEXT_QUICK")).resolves.toEqual({ intent: "inventory_or_supply_check", reference: null });
    await expect(routeIntent("write a report", "TEXT_DEEP")).resolves.toEqual({
      intent: "handoff_or_documentation",
      reference: "No specific patient found in current state.",
    });
    const prompt = buildSystemPrompt("T", (await routeIntent("B12", "TEXT_QUICK")).reference, "C");
    expect(prompt).toBe(
      "[DIRECT TASK]\nT\n\n[REFERENCE CONTEXT]\nUse only if directly relevant to the direct task.\nIgnore if unrelated.\n" +
        "No specific patient found in current state.\n\n[OUTPUT CONTRACT]\nC",
    );
  });

  it("a supply question gets the whole inventory", async () => {
    backend(["A", "B", "C", "D", "E", "F"].map((name) => item({ name })));
    const routed = await routeIntent("stock check", "TEXT_QUICK");
    expect(routed.reference).toBe(
      "Medical Supplies:\n- A: 10 units\n- B: 10 units\n- C: 10 units\n- D: 10 units\n- E: 10 units\n- F: 10 units\n",
    );
  });

  it("a ward question counts active patients only", async () => {
    const seen = backend(
      [],
      [ward("w1", "Ward A"), ward("w2", "Ward B")],
      [patient("P1", "w1"), patient("P2", "w1", "discharged"), patient("P3", "w2", "transferred"), patient("P4", "w2", "critical")],
    );
    await expect(routeIntent("capacity of the wards", "TEXT_QUICK")).resolves.toEqual({
      intent: "ops_or_ward_state",
      reference: "Ward Status:\n- Ward A: 1 active patients\n- Ward B: 1 active patients\n",
    });
    expect(paths(seen)).toEqual(["/api/patients", "/api/wards"]);
  });

  it("a failing read fails the request", async () => {
    fakeFetch(() => json({ error: "store locked" }, 500, "Internal Server Error"));
    await expect(routeIntent("bed capacity", "TEXT_QUICK")).rejects.toThrow("HTTP 500: Internal Server Error");
  });
});
