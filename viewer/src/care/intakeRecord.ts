// The complete record the care intake sends for one person: every field the backend keeps,
// so that what is stored does not depend on the backend's defaults.
import type { PatientRecordInput } from "../bridge";

export const careNeeds = [
  "Medical check",
  "Medication",
  "Food",
  "Drinking water",
  "Sanitation / hygiene",
  "Mobility support",
  "Child support",
] as const;

export interface CareIntakeForm {
  name: string;
  age: string;
  sex: "U" | "F" | "M";
  contact: string;
  ward: string;
  /** in the order they were switched on */
  needs: string[];
  urgent: boolean;
  medicationAllergies: string;
  dietary: string;
  notes: string;
  /** the person agreed to be found by the family lookup */
  familyLookup: boolean;
}

export const emptyIntakeForm: CareIntakeForm = {
  name: "",
  age: "",
  sex: "U",
  contact: "",
  ward: "",
  needs: [],
  urgent: false,
  medicationAllergies: "",
  dietary: "",
  notes: "",
  familyLookup: false,
};

/** Comma-separated text as its trimmed, non-empty parts, case kept. */
export function splitList(text: string): string[] {
  return text
    .split(",")
    .map((part) => part.trim())
    .filter((part) => part !== "");
}

function ageNumber(text: string): number {
  const value = Number(text.trim());
  return Number.isFinite(value) ? value : 0;
}

export function buildCareIntakeRecord(
  form: CareIntakeForm,
  { id, now, language }: { id: string; now: Date; language: string },
): PatientRecordInput {
  const timestamp = now.toISOString();
  return {
    id,
    name: form.name.trim(),
    age: ageNumber(form.age),
    ageUnit: "years",
    sex: form.sex,
    weight: 0,
    pregnant: false,
    allergies: splitList(form.medicationAllergies),
    dietaryProfile: {
      diet: "Regular",
      foodAllergies: [],
      restrictions: splitList(form.dietary),
      texture: "Regular",
      feedingAssistance: form.needs.includes("Mobility support"),
      notes: form.dietary.trim(),
    },
    admittedAt: timestamp,
    injuryTime: timestamp,
    mechanism: form.needs.length > 0 ? "Needs: " + form.needs.join(", ") : "Fieldkit intake",
    regions: [...form.needs],
    wardId: form.ward,
    roomNumber: "",
    status: form.urgent ? "critical" : "active",
    triage: {
      priority: form.urgent ? "red" : "routine",
      priorityLabel: form.urgent ? "Urgent fieldkit need" : "Fieldkit support",
      hemoClass: "",
      gcsCat: "",
    },
    initialVitals: { hr: 0, sbp: 0, rr: 0, spo2: 0, gcs: 0, temp: 0, pain: 0 },
    plan: { march: [], drugs: [], rx: [], recovery: [], escalate: [] },
    events: [],
    notes: form.notes.trim(),
    attachmentNames: [],
    nextOfKin: form.contact.trim(),
    spokenLanguage: language,
    // Only a person who agreed is listed by the family lookup.
    publicOptIn: form.familyLookup,
  };
}
