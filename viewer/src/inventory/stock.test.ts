// Card states, fill, ages and the starter-kit names, read through the English dictionary.
import { describe, expect, it } from "vitest";
import englishFile from "../../public/locales/en.json";
import type { InventoryItem } from "../bridge";
import { lookup, type Translate } from "../i18n";
import {
  fillFraction,
  filterActivity,
  isConsumption,
  presetTexts,
  presetsFor,
  stockDisplayAlternatives,
  stockDisplayCategory,
  stockDisplayName,
  stockState,
  stockTargetName,
  timeAgo,
} from "./stock";

const t: Translate = (key, arg) => lookup([englishFile], key, arg);
const bare: Translate = (key, arg) => lookup([], key, arg);

const item = (id: string, name: string, extra: Partial<InventoryItem> = {}): InventoryItem => ({
  id,
  name,
  quantity: 1,
  minThreshold: 5,
  category: "Stored category",
  alternatives: ["Stored alternative"],
  ...extra,
});

describe("card state and fill", () => {
  it.each([
    // quantity, alert level, state, fill
    [10, 10, "critical", 1 / 3],
    [0, 10, "critical", 0],
    [11, 10, "low", 11 / 30],
    [14, 10, "low", 14 / 30],
    [15, 10, "good", 0.5],
    [30, 10, "good", 1],
    [45, 10, "good", 1],
    [0, 0, "good", 1],
    [500, 0, "good", 1],
    [1, 1, "critical", 1 / 3],
    [2, 1, "good", 2 / 3],
  ] as const)("quantity %i at alert level %i is %s, bar %f", (quantity, alert, state, fill) => {
    expect(stockState(quantity, alert)).toBe(state);
    expect(fillFraction(quantity, alert)).toBeCloseTo(fill, 10);
  });
});

describe("timeAgo", () => {
  const now = Date.parse("2026-12-20T12:00:00.000Z");
  it.each([
    ["2026-12-20T11:59:01.000Z", "just now"], // 59 s
    ["2026-12-20T12:05:00.000Z", "just now"], // in the future
    ["2026-12-20T11:59:00.000Z", "1m ago"],
    ["2026-12-20T11:01:00.000Z", "59m ago"],
    ["2026-12-20T11:00:00.000Z", "1h ago"],
    ["2026-12-19T12:00:01.000Z", "23h ago"],
    ["2026-12-19T12:00:00.000Z", "1d ago"],
    ["2026-12-18T13:00:00.000Z", "1d ago"], // 47 h
    ["2026-12-18T12:00:00.000Z", "2d ago"],
    ["not a time", "just now"],
  ])("%s reads %s", (timestamp, text) => {
    expect(timeAgo(timestamp, t, now)).toBe(text);
  });
});

describe("starter-kit names", () => {
  it.each([
    ["inv-txa", "Old stored name", "TXA (Tranexamic Acid)", "Medication", ["Direct Pressure", "Tourniquet", "Hemostatic Dressing"]],
    ["inv-chest-seal", "x", "Vented Chest Seal", "Equipment", ["Improvised 3-sided occlusive dressing"]],
    ["inv-iv-fluid", "x", "IV Fluids (Lactated Ringers 1L)", "Fluids", ["Oral Rehydration Salts"]],
    ["inv-123", "Rice", "Rice", "Stored category", ["Stored alternative"]],
    ["toString", "Rice", "Rice", "Stored category", ["Stored alternative"]],
  ])("%s shows %s as %s", (id, name, shown, category, alternatives) => {
    const entry = item(id, name);
    expect(stockDisplayName(entry, t)).toBe(shown);
    expect(stockDisplayCategory(entry, t)).toBe(category);
    expect(stockDisplayAlternatives(entry, t)).toEqual(alternatives);
  });

  it("keeps the stored texts when the dictionary has no starter-kit entry", () => {
    const entry = item("inv-txa", "Stored");
    expect([stockDisplayName(entry, bare), stockDisplayCategory(entry, bare), stockDisplayAlternatives(entry, bare)]).toEqual([
      "Stored",
      "Stored category",
      ["Stored alternative"],
    ]);
  });

  it.each([
    ["Combat Gauze [Main Tent]", "Standard Gauze [Main Tent]"],
    ["CAT Tourniquet", "CAT Tourniquet"],
    ["Rice [Store [B]]", "Rice [Store [B]]"],
    [" [Main]", " [Main]"],
    ["Standard Gauze [A] [B]", "Standard Gauze [A] [B]"],
    ["Task: water run", "Task: water run"],
  ])("activity target %s reads %s", (target, text) => {
    expect(stockTargetName(target, t)).toBe(text);
  });

  it("maps a target through another dictionary", () => {
    const german: Translate = (key, arg) => lookup([{ "inv.tpl_gauze_name": "Mullbinde" }, englishFile], key, arg);
    expect(stockTargetName("Combat Gauze [Lager]", german)).toBe("Mullbinde [Lager]");
  });
});

describe("presets", () => {
  it("offers each purpose its presets in order", () => {
    expect(presetsFor("medical").map((p) => p.id)).toEqual(["custom", "water-treatment", "hygiene-kit", "soap", "first-aid", "menstrual", "diapers"]);
    expect(presetsFor("food").map((p) => p.id)).toEqual(["custom", "water", "staple-grain", "canned-protein", "ready-meal", "infant-formula"]);
  });

  it("shows the table's texts where the dictionary has none, the custom texts from it", () => {
    const [custom, , , soap] = presetsFor("medical");
    expect(presetTexts(soap!, t)).toEqual({ name: "Soap", category: "Sanitation", alternatives: "Approved hand-cleaning supply" });
    expect(presetTexts(custom!, t)).toEqual({ name: "Custom Item", category: "General", alternatives: "" });
  });
});

describe("activity", () => {
  const entries = [
    { who: "Ana", action: "consumed 3x", action_type: "consumed", qty: 3, target: "Soap [Main Tent]" },
    { who: "Ben", action: "restocked 2x", action_type: "restocked", qty: 2, target: "Soap [Store]" },
    { who: "Cleo", action: "claimed task", target: "Water run" },
    { who: "Dan", action: "Roster: consumed water", target: "Roster [Store]" },
  ];

  it.each([
    ["all", ["Ana", "Ben", "Cleo", "Dan"]],
    ["Main Tent", ["Ana"]],
    ["Store", ["Ben", "Dan"]],
    ["Main", []],
  ])("the filter %s keeps %j", (location, who) => {
    expect(filterActivity(entries, location).map((e) => e.who)).toEqual(who);
  });

  it("marks consumptions by type or by the action text", () => {
    expect(entries.map(isConsumption)).toEqual([true, false, false, true]);
  });
});
