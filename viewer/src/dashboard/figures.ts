// The overview's figures: who is supported, what is open, which stock lines are short and how
// the stock stands against what the active patients and the open requests need.
import { mergeStockRows } from "../bridge";
import type { InventoryItem, PatientRecord, PatientSummary, Task } from "../bridge";
import { isShortage } from "../inventory/stock";

export function isSupported(patient: Pick<PatientSummary, "status">): boolean {
  return patient.status !== "discharged" && patient.status !== "transferred";
}

export function isOpenTask(task: Pick<Task, "status">): boolean {
  return task.status !== "done" && task.status !== "cancelled";
}

export function isAssistance(task: Pick<Task, "status" | "request_kind" | "category">): boolean {
  return isOpenTask(task) && (task.request_kind === "assistance" || task.category === "bed_assist");
}

export interface Counters {
  wards: number;
  patients: number;
  inventory: number;
  critical: number;
}

export function countersOf(wards: readonly unknown[], patients: readonly PatientSummary[], items: InventoryItem[]): Counters {
  return {
    wards: wards.length,
    patients: patients.filter(isSupported).length,
    inventory: items.reduce((sum, item) => sum + (item.quantity ?? 0), 0),
    critical: mergeStockRows(items).filter(isShortage).length,
  };
}

function itemText(item: Pick<InventoryItem, "name" | "category">): string {
  return ((item.name ?? "") + " " + (item.category ?? "")).toLowerCase();
}

// The test of one type against the lower-cased name-and-category text of an item.
function typeMatcher(assistanceType: string): (text: string) => boolean {
  const type = assistanceType.toLowerCase().replace(/_/g, " ").trim();
  if (type === "water") return (text) => text.includes("water") || text.includes("hydration");
  const words = type.split(/\s+/).filter((word) => word.length > 2);
  return (text) => words.some((word) => text.includes(word));
}

/** Whether an assistance type ("drinking_water") asks for this item. */
export function typeMatchesItem(assistanceType: string, item: Pick<InventoryItem, "name" | "category">): boolean {
  return typeMatcher(assistanceType)(itemText(item));
}

/** Open assistance tasks whose type asks for at least one of the items. */
export function supplyRequests(tasks: readonly Task[], items: readonly InventoryItem[]): Task[] {
  const texts = items.map(itemText);
  return tasks.filter((task) => {
    if (!isAssistance(task) || !task.assistance_type) return false;
    const matches = typeMatcher(task.assistance_type);
    return texts.some(matches);
  });
}

function planText(patient: PatientRecord): string {
  const plan = patient.plan as Partial<PatientRecord["plan"]> | undefined;
  const parts: string[] = [...(Array.isArray(plan?.rx) ? plan.rx.map(String) : [])];
  const march = plan?.march;
  if (Array.isArray(march)) {
    for (const step of march) {
      const actions = step && typeof step === "object" && !Array.isArray(step) ? step.actions : undefined;
      if (Array.isArray(actions)) parts.push(...actions.map(String));
    }
  }
  return parts.join(" ").toLowerCase();
}

export interface NeedRow {
  name: string;
  stock: number;
  need: number;
}

/**
 * One row per item name, highest need first: the need rises once per item entry whose first
 * name word occurs in a patient's plan, and once per request for each distinct matching name.
 */
export function stockNeedRows(items: readonly InventoryItem[], patients: readonly PatientRecord[], requests: readonly Task[]): NeedRow[] {
  const rows = new Map<string, NeedRow>();
  const row = (name: string) => {
    let found = rows.get(name);
    if (!found) rows.set(name, (found = { name, stock: 0, need: 0 }));
    return found;
  };
  for (const item of items) row(item.name).stock += item.quantity ?? 0;
  // Each distinct first word is looked for once per patient; every item entry it names counts.
  const byWord = new Map<string, NeedRow[]>();
  for (const item of items) {
    const word = (item.name ?? "").trim().split(/\s+/)[0]?.toLowerCase() ?? "";
    if (!word) continue;
    const list = byWord.get(word) ?? [];
    list.push(row(item.name));
    byWord.set(word, list);
  }
  for (const patient of patients) {
    const text = planText(patient);
    if (!text) continue;
    for (const [word, entries] of byWord) {
      if (text.includes(word)) for (const entry of entries) entry.need += 1;
    }
  }
  const texts = items.map((item) => [item.name, itemText(item)] as const);
  for (const request of requests) {
    const matches = typeMatcher(request.assistance_type ?? "");
    const names = new Set(texts.filter(([, text]) => matches(text)).map(([name]) => name));
    for (const name of names) row(name).need += 1;
  }
  return [...rows.values()].sort((a, b) => b.need - a.need);
}
