// What the stock screens compute from items and activity entries: card states, presets, the
// names of an older starter kit in the current language, and the age of a log entry. Pure, so
// the screens and the dashboard share one reading of an alert level.
import type { InventoryItem } from "../bridge";
import type { Translate } from "../i18n";

export type Purpose = "medical" | "food";

/** An absent or empty purpose is the water, WASH and first-aid stock. */
export function purposeOf(item: Pick<InventoryItem, "purpose">): Purpose {
  return item.purpose === "food" ? "food" : "medical";
}

export type StockState = "critical" | "low" | "good";

export const STATE_COLORS: Readonly<Record<StockState, string>> = {
  critical: "#e74c3c",
  low: "#f0a500",
  good: "#3fb950",
};

// An alert level of 0 means "never warn", whatever the quantity.
export function stockState(quantity: number, alertLevel: number): StockState {
  if (alertLevel > 0 && quantity <= alertLevel) return "critical";
  if (quantity < 1.5 * alertLevel) return "low";
  return "good";
}

/** Share of the bar that is filled, 0..1: full at three times the alert level. */
export function fillFraction(quantity: number, alertLevel: number): number {
  if (alertLevel <= 0) return 1;
  return Math.max(0, Math.min(1, quantity / (3 * alertLevel)));
}

export function isShortage(item: InventoryItem): boolean {
  return (item.minThreshold ?? 0) > 0 && (item.quantity ?? 0) <= item.minThreshold;
}

export interface StockPreset {
  id: string;
  alertLevel: number;
  name: string;
  category: string;
  alternatives: string;
  unit: string;
}

export const stockPresets: readonly StockPreset[] = [
  { id: "custom", alertLevel: 5, name: "Custom item", category: "General", alternatives: "", unit: "units" },
  { id: "water-treatment", alertLevel: 10, name: "Water Treatment Supply", category: "Water & WASH", alternatives: "Approved filtration or boiling guidance", unit: "packs" },
  { id: "hygiene-kit", alertLevel: 8, name: "Household Hygiene Kit", category: "Sanitation", alternatives: "Soap, clean cloths, covered water container", unit: "kits" },
  { id: "soap", alertLevel: 12, name: "Soap", category: "Sanitation", alternatives: "Approved hand-cleaning supply", unit: "bars" },
  { id: "first-aid", alertLevel: 6, name: "Basic First Aid Kit", category: "First Aid", alternatives: "Clean dressings and basic wound-care supplies", unit: "kits" },
  { id: "menstrual", alertLevel: 10, name: "Menstrual Hygiene Supply", category: "Hygiene", alternatives: "Locally approved reusable hygiene supply", unit: "packs" },
  { id: "diapers", alertLevel: 10, name: "Infant / Adult Care Briefs", category: "Hygiene", alternatives: "Clean reusable care cloths where appropriate", unit: "packs" },
  { id: "water", alertLevel: 20, name: "Drinking Water", category: "Hydration", alternatives: "Water purification supply", unit: "litres" },
  { id: "staple-grain", alertLevel: 10, name: "Staple Grain", category: "Staple Food", alternatives: "Rice, maize, oats, or another available grain", unit: "bags" },
  { id: "canned-protein", alertLevel: 12, name: "Shelf-Stable Protein", category: "Protein", alternatives: "Beans, lentils, fish, or available shelf-stable protein", unit: "cans" },
  { id: "ready-meal", alertLevel: 20, name: "Ready-to-Eat Meal", category: "Prepared Food", alternatives: "Equivalent complete meal or ration", unit: "servings" },
  { id: "infant-formula", alertLevel: 6, name: "Infant Formula", category: "Infant Nutrition", alternatives: "Use only an age-appropriate approved substitute", unit: "containers" },
];

const PRESETS_BY_PURPOSE: Readonly<Record<Purpose, readonly string[]>> = {
  medical: ["custom", "water-treatment", "hygiene-kit", "soap", "first-aid", "menstrual", "diapers"],
  food: ["custom", "water", "staple-grain", "canned-protein", "ready-meal", "infant-formula"],
};

export function presetsFor(purpose: Purpose): StockPreset[] {
  return PRESETS_BY_PURPOSE[purpose].map((id) => stockPresets.find((preset) => preset.id === id)!);
}

export interface PresetTexts {
  name: string;
  category: string;
  alternatives: string;
}

/** A preset's texts through `translate` (`t` for the fields, `tEn` for what is stored). */
export function presetTexts(preset: StockPreset, translate: Translate): PresetTexts {
  const key = "inv.tpl_" + preset.id;
  return {
    name: translate(key + "_name", preset.name),
    category: translate(key + "_cat", preset.category),
    alternatives: preset.alternatives ? translate(key + "_alts", preset.alternatives) : "",
  };
}

/** Comma-separated field text as a list: parts trimmed, empty parts dropped. */
export function splitList(text: string): string[] {
  return text
    .split(",")
    .map((part) => part.trim())
    .filter((part) => part !== "");
}

// Items of the older starter kit, shown in the current language by id and, in activity
// targets, by their English name.
const LEGACY_IDS: Readonly<Record<string, string>> = {
  "inv-txa": "txa",
  "inv-gauze": "gauze",
  "inv-tourniquet": "tourniquet",
  "inv-iv-fluid": "fluids",
  "inv-ketamine": "ketamine",
  "inv-chest-seal": "seal",
};

const LEGACY_NAMES: Readonly<Record<string, string>> = {
  "TXA (Tranexamic Acid)": "txa",
  "Standard Gauze": "gauze",
  "Combat Gauze": "gauze",
  "CAT Tourniquet": "tourniquet",
  "IV Fluids (Lactated Ringers 1L)": "fluids",
  "Ketamine (500mg vial)": "ketamine",
  "Vented Chest Seal": "seal",
};

export const legacyStockKeys = { byId: LEGACY_IDS, byName: LEGACY_NAMES } as const;

function legacyText(item: Pick<InventoryItem, "id">, part: "name" | "cat" | "alts", t: Translate): string | null {
  const key = Object.hasOwn(LEGACY_IDS, item.id) ? LEGACY_IDS[item.id] : undefined;
  if (!key) return null;
  const text = t("inv.tpl_" + key + "_" + part, "");
  return text && text !== "inv.tpl_" + key + "_" + part ? text : null;
}

export function stockDisplayName(item: InventoryItem, t: Translate): string {
  return legacyText(item, "name", t) ?? item.name;
}

export function stockDisplayCategory(item: InventoryItem, t: Translate): string {
  return legacyText(item, "cat", t) ?? item.category;
}

export function stockDisplayAlternatives(item: InventoryItem, t: Translate): string[] {
  const text = legacyText(item, "alts", t);
  return text === null ? (item.alternatives ?? []) : text.split(",").map((part) => part.trim());
}

/** "<name> [<location>]" with the name in the current language when it is a starter-kit name. */
export function stockTargetName(target: string, t: Translate): string {
  const cut = target.lastIndexOf(" [");
  const name = cut > 0 ? target.slice(0, cut) : target;
  const rest = cut > 0 ? target.slice(cut) : "";
  const key = Object.hasOwn(LEGACY_NAMES, name) ? LEGACY_NAMES[name] : undefined;
  if (!key) return target;
  const text = t("inv.tpl_" + key + "_name", name);
  return text + rest;
}

/** How long ago, in the coarsest whole unit; a time in the future is "just now". */
export function timeAgo(timestamp: string, t: Translate, now: number = Date.now()): string {
  const minutes = Math.floor((now - new Date(timestamp).getTime()) / 60000);
  if (!(minutes >= 1)) return t("inv.time_just_now");
  if (minutes < 60) return t("inv.time_minutes_ago", { n: minutes });
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return t("inv.time_hours_ago", { n: hours });
  return t("inv.time_days_ago", { n: Math.floor(hours / 24) });
}

/** Activity entries whose target names the location in brackets; "all" keeps every entry. */
export function filterActivity<T extends { target?: string }>(entries: readonly T[], locationName: string | "all"): T[] {
  if (locationName === "all") return [...entries];
  const needle = "[" + locationName + "]";
  return entries.filter((entry) => (entry.target ?? "").includes(needle));
}

export function isConsumption(entry: { action_type?: string; action?: string }): boolean {
  return entry.action_type === "consumed" || (entry.action ?? "").includes("consumed");
}

/** The same stock line's name as the backend compares them: trimmed, lower-cased by locale rules. */
export function sameStockName(a: string, b: string): boolean {
  return a.trim().toLocaleLowerCase() === b.trim().toLocaleLowerCase();
}
