// The words of an emergency and the spoken fallback of a received alarm. Pure functions: the
// forms and the receiving cards call them, and tests pin their output word for word.

export interface ResponseGroup {
  id: string;
  labelKey: string;
  spoken: string;
}

export const RESPONSE_GROUPS: readonly ResponseGroup[] = [
  { id: "all_hands", labelKey: "tasks.all_hands", spoken: "All available responders" },
  { id: "expediters", labelKey: "tasks.expediters", spoken: "Any available expediters" },
  { id: "inventory", labelKey: "tasks.inventory_supply", spoken: "Inventory and supply team members" },
  { id: "bed_assist", labelKey: "tasks.bed_assist", spoken: "The bed assist team" },
  { id: "doctors", labelKey: "tasks.all_doctors", spoken: "All available doctors" },
  { id: "intake", labelKey: "tasks.intake_processing", spoken: "Intake processing staff" },
  { id: "volunteers", labelKey: "tasks.volunteers", spoken: "Any available volunteers" },
];

export const SKILLS: readonly string[] = [
  "First Aid",
  "CPR",
  "I.V. Lines",
  "Splinting",
  "Airway",
  "Sutures",
  "Triage",
  "Medication",
  "Wound Care",
  "Childbirth",
  "Vitals",
  "Radio/Comms",
  "Translation",
  "Logistics",
  "Security",
  "Search & Rescue",
];

/** "" is the default action, shown "Please report to (Default)". */
export const ACTIONS: readonly string[] = ["", "Standby outside", "Immediate evacuation from", "Secure the area near"];

export interface EmergencyFields {
  ward: string;
  bed: string;
  action: string;
  groups: readonly string[];
  skills: readonly string[];
  notes: string;
}

const firstBlank = (id: string) => id.replace("_", " ");

function spokenGroup(id: string): string {
  return RESPONSE_GROUPS.find((group) => group.id === id)?.spoken ?? firstBlank(id);
}

/** One as is, two with " and ", more with ", " and ", and " before the last. */
export function joinSpoken(parts: readonly string[]): string {
  if (parts.length <= 1) return parts[0] ?? "";
  if (parts.length === 2) return parts[0] + " and " + parts[1];
  return parts.slice(0, -1).join(", ") + ", and " + parts[parts.length - 1];
}

/** The English text of an emergency (before any conversion from the interface language). */
export function emergencyText(fields: EmergencyFields): string {
  let who = joinSpoken(fields.groups.map(spokenGroup));
  if (fields.skills.length > 0) who += " with " + fields.skills.join(" and ") + " experience";
  const ward = fields.ward.trim();
  const bed = fields.bed.trim();
  const action = fields.action.trim().toLowerCase();
  let where: string;
  if (ward) {
    where = action ? " " + action + " ward " + ward : " please report to ward " + ward;
    if (bed) where += ", bed " + bed;
  } else {
    where = action ? " " + action + " the triage center" : " please standby for instructions";
  }
  const notes = fields.notes.trim();
  return "Emergency alert. " + who + where + (notes ? ". " + notes : ".");
}

/** The ids with their first "_" as a blank, upper-cased, joined by ", ". */
export function categoriesText(groups: readonly string[]): string {
  return groups.map((id) => firstBlank(id).toUpperCase()).join(", ");
}

/** The recording of a synthesis answer: the text after its first ",", else all of it. */
export function recordingOf(audioBase64: string): string {
  const comma = audioBase64.indexOf(",");
  return comma >= 0 ? audioBase64.slice(comma + 1) : audioBase64;
}

// Presentation emoji, pictographs, the joiner and the variation selector that dresses a
// symbol as an emoji: none of them may reach speech synthesis.
const EMOJI = /[\p{Emoji_Presentation}\p{Extended_Pictographic}\u200d\ufe0f]/gu;

const str = (value: unknown) => (typeof value === "string" ? value.trim() : "");

/** What a receiving device speaks for an event without a recording. */
export function spokenAlertText(event: Record<string, unknown>): string {
  let text: string;
  const message = str(event.message);
  if (message) {
    text = message;
  } else {
    const parts = ["Alert."];
    const categories = str(event.categories_text);
    const ward = str(event.ward);
    const bed = str(event.bed);
    const notes = str(event.notes);
    if (categories) parts.push(categories + ".");
    if (ward) parts.push("Ward " + ward + ".");
    if (bed) parts.push("Bed " + bed + ".");
    if (notes) parts.push(notes + ".");
    text = parts.join(" ");
  }
  return text.replace(EMOJI, "").replace(/\s{2,}/g, " ").trim();
}
