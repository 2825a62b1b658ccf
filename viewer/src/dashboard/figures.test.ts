// The overview's counters, the supply-request matching and the need per item name.
import { describe, expect, it } from "vitest";
import type { InventoryItem, PatientRecord, PatientSummary, Task } from "../bridge";
import { countersOf, isAssistance, stockNeedRows, supplyRequests, typeMatchesItem } from "./figures";

const item = (id: string, name: string, quantity: number, extra: Partial<InventoryItem> = {}): InventoryItem => ({
  id,
  name,
  quantity,
  minThreshold: 0,
  category: "",
  alternatives: [],
  locationId: "loc-1",
  ...extra,
});

const task = (id: string, extra: Partial<Task>): Task =>
  ({ id, title: id, description: "", priority: "normal", category: "", status: "open", created_at: "", created_by: "x", due_hint: "", ...extra }) as Task;

const patient = (id: string, rx: string[], actions: string[][]): PatientRecord =>
  ({ id, status: "active", plan: { rx, march: actions.map((a, i) => ({ phase: String(i), label: "", actions: a })) } }) as unknown as PatientRecord;

describe("typeMatchesItem", () => {
  it.each([
    ["drinking_water", "Water bottles", "", true],
    ["water", "Bottles", "Hydration", true],
    ["water", "Watering can", "", true],
    ["water", "Soap", "Sanitation", false],
    ["iv", "IV Fluids", "Fluids", false],
    ["a_b_c", "a b c", "", false],
    ["  Hygiene_KIT ", "Household Hygiene Kit", "", true],
    ["blanket", "Rice", "Staple Food", false],
    ["food", "Ready meal", "Prepared Food", true],
  ])("type %j against %j / %j: %s", (type, name, category, matches) => {
    expect(typeMatchesItem(type, { name, category })).toBe(matches);
  });
});

describe("counters", () => {
  const rows = (statuses: string[]) => statuses.map((status, i) => ({ id: "P" + i, status }) as PatientSummary);

  it("leaves out discharged and transferred people and merges stock lines", () => {
    const items = [
      item("a", "Water ", 3, { minThreshold: 5 }),
      item("b", "water", 1, { minThreshold: 2 }),
      item("c", "Soap", 0, { minThreshold: 0 }),
      item("d", "Rice", 4, { minThreshold: 4, purpose: "food" }),
      item("e", "Rice", 9, { minThreshold: 4, purpose: "food", locationId: "loc-2" }),
    ];
    expect(countersOf([{}, {}], rows(["active", "discharged", "transferred", "critical", "stable"]), items)).toEqual({
      wards: 2,
      patients: 3,
      inventory: 17,
      critical: 2,
    });
  });

  it("counts a merged line over its threshold as no alert", () => {
    expect(countersOf([], [], [item("a", "Water ", 3, { minThreshold: 5 }), item("b", "water", 3, { minThreshold: 5 })]).critical).toBe(0);
  });
});

describe("supply requests and need", () => {
  const items = [
    item("w1", "Water bottles", 10),
    item("w2", "Water bottles", 5, { locationId: "loc-2" }),
    item("s", "Soap", 4),
    item("t", "Tourniquet kit", 2),
    item("r", "Rice", 7, { category: "Staple Food" }),
  ];

  it("keeps open assistance tasks whose type names an item", () => {
    const tasks = [
      task("water", { category: "bed_assist", assistance_type: "drinking_water" }),
      task("iv", { category: "bed_assist", assistance_type: "iv" }),
      task("done", { category: "bed_assist", assistance_type: "water", status: "done" }),
      task("cancelled", { request_kind: "assistance", assistance_type: "water", status: "cancelled" }),
      task("plain", { assistance_type: "water" }),
      task("untyped", { request_kind: "assistance" }),
      task("food", { request_kind: "assistance", assistance_type: "staple_food", status: "in_progress" }),
    ];
    expect(supplyRequests(tasks, items).map((t) => t.id)).toEqual(["water", "food"]);
    expect(tasks.map(isAssistance)).toEqual([true, true, false, false, false, true, true]);
  });

  it("counts plan mentions once per item entry and requests once per name, highest first", () => {
    const patients = [
      patient("P1", ["Give water by mouth"], [["Apply tourniquet high and tight"], []]),
      patient("P2", [], [["Offer WATER"]]),
      patient("P3", ["Rest"], []),
    ];
    const requests = [task("req", { category: "bed_assist", assistance_type: "drinking_water" })];
    expect(stockNeedRows(items, patients, requests)).toEqual([
      // two entries of the name in two plans, and one request
      { name: "Water bottles", stock: 15, need: 5 },
      { name: "Tourniquet kit", stock: 2, need: 1 },
      { name: "Soap", stock: 4, need: 0 },
      { name: "Rice", stock: 7, need: 0 },
    ]);
  });

  it("reads a patient without a plan as needing nothing", () => {
    expect(stockNeedRows([item("s", "Soap", 1)], [{ id: "P", status: "active" } as PatientRecord], [])).toEqual([{ name: "Soap", stock: 1, need: 0 }]);
  });
});
