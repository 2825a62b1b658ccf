// The reference library's sections, their items in display order, the loader and the filter.
import { fetchAsset } from "../bridge/assets";

export type ReferenceItem = Record<string, unknown> & { id?: unknown; name?: unknown; category?: unknown };

export const SECTIONS: readonly { id: string; labelKey: string; label: string; count: string }[] = [
  { id: "assessments", labelKey: "nav.assessments", label: "Assessments", count: "6" },
  { id: "procedures", labelKey: "nav.procedures", label: "Procedures", count: "11" },
  { id: "pharmacology", labelKey: "nav.pharmacology", label: "Pharmacology", count: "20" },
  { id: "protocols", labelKey: "nav.protocols", label: "Protocols", count: "2" },
  { id: "special_populations", labelKey: "nav.special_populations", label: "Special Populations", count: "4" },
];

/** Item paths per section, in the order the list shows them ("conditions" is listed nowhere). */
export const SECTION_ITEMS: Readonly<Record<string, readonly string[]>> = {
  assessments: ["gcs", "avpu", "hemorrhage-class", "shock-index", "salt-triage", "dehydration-assessment"],
  procedures: [
    "direct-pressure",
    "wound-packing",
    "tourniquet-application",
    "needle-decompression",
    "chest-seal-application",
    "airway-management-npa",
    "hypothermia-prevention",
    "improvised-splinting",
    "patient-movement-techniques",
    "heat-injury-management",
    "cold-injury-management",
  ],
  pharmacology: [
    "txa",
    "ketamine",
    "morphine",
    "naloxone",
    "epinephrine",
    "amoxicillin",
    "doxycycline",
    "ciprofloxacin",
    "metronidazole",
    "cefazolin",
    "lorazepam",
    "midazolam",
    "diazepam",
    "aspirin",
    "ondansetron",
    "dexamethasone",
    "normal-saline",
    "lactated-ringers",
    "oxytocin",
    "magnesium-sulfate",
  ],
  protocols: ["march", "medevac-9line"],
  special_populations: ["pediatric/vital-sign-ranges", "pediatric/broselow-tape", "obstetric/field-delivery", "obstetric/perimortem-csection"],
  conditions: [],
};

async function loadJson(url: string): Promise<ReferenceItem | null> {
  try {
    const response = await fetchAsset(url);
    if (!response.ok) return null;
    const parsed: unknown = await response.json();
    return parsed && typeof parsed === "object" && !Array.isArray(parsed) ? (parsed as ReferenceItem) : null;
  } catch {
    return null;
  }
}

async function loadItem(section: string, path: string, code: string): Promise<ReferenceItem | null> {
  const base = "/data/" + section + "/" + path + "/";
  if (code !== "en") {
    const translated = await loadJson(base + code + ".json");
    if (translated) return translated;
  }
  return loadJson(base + "en.json");
}

/** Every item of the section in the language, English where that fails, in inventory order; items failing both are left out. */
export async function loadSection(section: string, code: string): Promise<ReferenceItem[]> {
  const paths = SECTION_ITEMS[section] ?? [];
  const items = await Promise.all(paths.map((path) => loadItem(section, path, code)));
  return items.filter((item): item is ReferenceItem => item !== null);
}

function lowerText(value: unknown): string {
  return typeof value === "string" ? value.toLowerCase() : "";
}

/** Items whose name or category holds the query, both in lower case; an empty query keeps all. */
export function filterItems(items: readonly ReferenceItem[], query: string): ReferenceItem[] {
  const wanted = query.toLowerCase();
  if (!wanted) return [...items];
  return items.filter((item) => lowerText(item.name).includes(wanted) || lowerText(item.category).includes(wanted));
}

const CATEGORY_COLORS: readonly [string, readonly string[]][] = [
  ["#e74c3c", ["hemorrhage-control", "hemorrhage", "mass-casualty", "hemostatic", "cardiac-emergency"]],
  ["#9b59b6", ["head-neck-injury", "neurological", "sedation-seizure"]],
  ["#3498db", ["thorax-injury", "airway", "fluid-resuscitation"]],
  ["#e84393", ["burn-corrosion", "obstetric", "obstetric-eclampsia"]],
  ["#e67e22", ["circulatory"]],
  ["#2ecc71", ["respiration", "antibiotic"]],
  ["#1abc9c", ["temperature-management", "reversal-agent"]],
  ["#f39c12", ["analgesia-anesthesia"]],
];
const COLOR_OF = new Map(CATEGORY_COLORS.flatMap(([color, names]) => names.map((name) => [name, color] as const)));

export function categoryColor(category: string): string {
  return COLOR_OF.get(category) ?? "#58a6ff";
}

/** An interpretation row's first cell: "<low>--<high>" for a range, else its code. */
export function interpretationCell(entry: Record<string, unknown>): string {
  const range = entry.range;
  if (Array.isArray(range) && range.length >= 2) return String(range[0]) + "--" + String(range[1]);
  return typeof entry.code === "string" ? entry.code : "";
}
