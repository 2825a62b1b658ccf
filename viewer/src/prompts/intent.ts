// Which of the site's own records an assistant-panel question gets as reference: the intent
// of the question decides, by word rules, and the reference is read through the bridge.
import { getInventory, listPatients, listWards } from "../bridge";
import type { InventoryItem, PatientSummary, WardConfig } from "../bridge";

export type Intent =
  | "general_medical_knowledge"
  | "image_review_only"
  | "patient_specific_triage"
  | "handoff_or_documentation"
  | "inventory_or_supply_check"
  | "ops_or_ward_state";

export type PanelMode = "TEXT_QUICK" | "TEXT_DEEP" | "VISION";

// A bed, a patient number, or a letter and a few digits ("B12"; "T1" is a triage category).
const RECORD_REFERENCE = /\b(?:[a-z]-?\d{2,5}|p-\d{3,6}|bed-\d+)\b/i;
const SUPPLY_WORDS =
  /\b(?:oxygen|o2|txa|iv|saline|bandage|tourniquet|needle|decompression|blood|plasma|antibiotic|analgesia|food|water|ration|meal|formula|pantry|stock)\b/i;
const WARD_WORDS = /\b(?:ward|bed|capacity|transfer|evac|queue|throughput|staffing|handoff|discharge)\b/i;

export function classifyIntent(question: string, mode: PanelMode | string): Intent {
  if (mode.startsWith("VISION")) return "image_review_only";
  const lower = question.toLowerCase();
  if (RECORD_REFERENCE.test(question) || lower.includes("this patient") || lower.includes("selected patient")) {
    return "patient_specific_triage";
  }
  // A supply question that names a ward is about the ward's state.
  const wardWord = WARD_WORDS.test(question);
  if (!wardWord && SUPPLY_WORDS.test(question)) return "inventory_or_supply_check";
  if (wardWord) return "ops_or_ward_state";
  if (lower.includes("handoff") || lower.includes("summary") || lower.includes("report")) return "handoff_or_documentation";
  return "general_medical_knowledge";
}

const isFood = (item: InventoryItem) => item.purpose === "food";
const isMedical = (item: InventoryItem) => item.purpose === undefined || item.purpose === "" || item.purpose === "medical";

function supplyLine(item: InventoryItem): string {
  let line = "- " + item.name + ": " + item.quantity + " " + (item.unit || "units");
  if (item.minThreshold > 0 && item.quantity <= item.minThreshold) line += " (LOW)";
  if (item.dietaryTags && item.dietaryTags.length > 0) line += " [" + item.dietaryTags.join(", ") + "]";
  if (item.bestBefore) line += "; best before " + item.bestBefore;
  return line + "\n";
}

/** The supplies text: medical items, then food, each group under its header; "" for none. */
export function formatSupplies(items: InventoryItem[]): string {
  let text = "";
  for (const [header, members] of [
    ["Medical Supplies", items.filter(isMedical)],
    ["Food Stock", items.filter(isFood)],
  ] as const) {
    if (members.length === 0) continue;
    text += header + ":\n" + members.map(supplyLine).join("");
  }
  return text;
}

/** One line per ward with its count of the listed patients; "" without wards. */
export function formatWardStatus(wards: WardConfig[], patients: PatientSummary[]): string {
  if (wards.length === 0) return "";
  let text = "Ward Status:\n";
  for (const ward of wards) {
    const count = patients.filter((patient) => patient.wardId === ward.id).length;
    text += "- " + ward.name + ": " + count + " active patients\n";
  }
  return text;
}

export const NO_PATIENT = "No specific patient found in current state.";
const INACTIVE = new Set(["transferred", "discharged"]);

export interface RoutedIntent {
  intent: Intent;
  reference: string | null;
}

/**
 * The intent and its reference text (null for none). A failing read rejects: the panel shows
 * that error instead of answering without the records the question is about.
 */
export async function routeIntent(question: string, mode: PanelMode | string): Promise<RoutedIntent> {
  const intent = classifyIntent(question, mode);
  const some = (text: string) => (text.trim() ? text : null);
  switch (intent) {
    case "image_review_only":
    case "general_medical_knowledge":
      return { intent, reference: null };
    case "patient_specific_triage":
    case "handoff_or_documentation": {
      const items = await getInventory();
      const supplies = formatSupplies([...items.filter(isMedical).slice(0, 5), ...items.filter(isFood).slice(0, 5)]);
      return { intent, reference: supplies ? NO_PATIENT + "\n" + supplies : NO_PATIENT };
    }
    case "inventory_or_supply_check":
      return { intent, reference: some(formatSupplies(await getInventory())) };
    case "ops_or_ward_state": {
      const [wards, patients] = await Promise.all([listWards(), listPatients()]);
      const active = patients.filter((patient) => !INACTIVE.has(String(patient.status).toLowerCase()));
      return { intent, reference: some(formatWardStatus(wards, active)) };
    }
  }
}
