// What the patient panel records by hand: the fields of each entry type, the summary of a
// typed entry, and the save step every timeline entry goes through.
import { addPatientEvent, apiMutate, backendErrorText, errorText, newEventId } from "../bridge";
import type { JsonValue, PatientRecord, TaskInput, TaskPriority } from "../bridge";
import { prepareTranslations, toEnglish } from "../i18n";
import { storedName } from "../mesh/identity";

export type CareLogType = "vitals" | "medication" | "nutrition" | "note";

export interface CareLogField {
  key: string;
  labelKey: string;
  label: string;
}

const field = (key: string, labelKey: string, label: string): CareLogField => ({ key, labelKey, label });

export const careLogFields: Readonly<Record<CareLogType, readonly CareLogField[]>> = {
  vitals: [
    field("HR", "ward.log_field_hr", "HR"),
    field("SBP", "ward.log_field_sbp", "SBP"),
    field("RR", "ward.log_field_rr", "RR"),
    field("SpO2", "ward.log_field_spo2", "SpO2"),
    field("GCS", "ward.log_field_gcs", "GCS"),
    field("Temp(C)", "ward.log_field_temp", "Temp (°C)"),
    field("Pain", "ward.log_field_pain", "Pain"),
  ],
  medication: [
    field("Drug", "ward.log_field_drug", "Drug"),
    field("Dose", "ward.log_field_dose", "Dose"),
    field("Route", "ward.log_field_route", "Route"),
    field("Given by", "ward.log_field_given_by", "Given by"),
  ],
  nutrition: [
    field("Meal", "nutrition.meal", "Meal"),
    field("Offered", "nutrition.offered", "Offered"),
    field("Consumed", "nutrition.consumed", "Consumed"),
    field("Fluids", "nutrition.fluids", "Fluids"),
    field("Tolerance", "nutrition.tolerance", "Tolerance"),
    field("Notes", "nutrition.notes", "Dietary / hydration notes"),
  ],
  note: [field("Note", "ward.log_field_note", "Note")],
};

/** Field key → typed text, in the order each field was first typed into. */
export type CareLogValues = ReadonlyMap<string, string>;

export interface CareEntry {
  type: CareLogType | "procedure" | "status_change";
  summary: string;
  data?: JsonValue;
  /**
   * The summary was composed by the front end in English (vitals, tourniquet, medication
   * round): it is stored as it is, never machine-translated, so its numbers and labels stay
   * exactly what was recorded.
   */
  generated?: boolean;
}

/** The summary of a typed entry; "" means there is nothing to send. */
export function careLogSummary(type: CareLogType, values: CareLogValues): string {
  switch (type) {
    case "vitals":
    case "nutrition":
      return [...values]
        .filter(([, text]) => text !== "")
        .map(([key, text]) => key + ": " + text)
        .join(" | ");
    case "medication":
      return ((values.get("Drug") || "Drug") + " " + (values.get("Dose") ?? "") + " " + (values.get("Route") ?? "")).trim();
    case "note":
      return values.get("Note") ?? "";
  }
}

export function valuesData(values: CareLogValues): JsonValue {
  return Object.fromEntries(values);
}

const RECHECK_MINUTES: Record<string, number> = { T1: 5, T2: 10, T3: 15, T4: 30 };

// The care intake marks an urgent person "red": an urgent casualty is rechecked like a T1.
function recheckClass(priority: string): string {
  return priority === "red" ? "T1" : priority || "T3";
}

export function vitalsRecheckMinutes(priority: string): number {
  return RECHECK_MINUTES[recheckClass(priority)] ?? 15;
}

function taskPriority(priority: string): TaskPriority {
  const cls = recheckClass(priority);
  if (cls === "T1") return "critical";
  if (cls === "T2") return "urgent";
  return "normal";
}

/** The follow-up task of a vitals entry, for the priority the patient had before the entry. */
export function vitalsCheckTask(record: PatientRecord, now: Date): TaskInput {
  const priority = record.triage?.priority || "T3";
  const minutes = vitalsRecheckMinutes(priority);
  const due = new Date(now.getTime() + minutes * 60_000);
  return {
    title: "Vitals check: " + (record.name || record.id),
    description: minutes + "min vitals recheck - Priority " + priority,
    priority: taskPriority(priority),
    category: "vitals",
    due_hint: due.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" }),
    created_by: storedName() || "System",
    escalate_at: due.toISOString(),
  };
}

/** What the save step uses of the open panel. */
export interface CarePanel {
  record: PatientRecord | null;
  lang: string;
  setRecord: (record: PatientRecord) => void;
  onUpdated?: (record: PatientRecord) => void;
  setBusy: (busy: boolean) => void;
  closeForm: () => void;
}

export async function saveCareEvent(entry: CareEntry, panel: CarePanel): Promise<void> {
  const record = panel.record;
  if (!record) return;
  panel.setBusy(true);
  try {
    let summary = entry.summary;
    if (!entry.generated && entry.type !== "vitals" && panel.lang !== "en" && summary.trim() !== "") {
      summary = (await toEnglish(summary, panel.lang)).english;
      prepareTranslations([summary], record.id, panel.lang).catch(() => {});
    }
    const event = {
      id: newEventId(),
      timestamp: new Date().toISOString(),
      type: entry.type,
      summary,
      ...(entry.data !== undefined ? { data: entry.data } : {}),
    };
    const updated = await addPatientEvent(record.id, event);
    panel.setRecord(updated);
    panel.onUpdated?.(updated);
    if (entry.type === "vitals") {
      // Sent on its own: the entry is stored whatever becomes of the reminder.
      apiMutate("create_task", "/tasks", { task: vitalsCheckTask(record, new Date()) }).catch((error: unknown) =>
        console.warn("[ViveDod] auto-task (vitals) failed:", errorText(error)),
      );
    }
    panel.closeForm();
  } catch (error) {
    window.alert("Failed to save event: " + backendErrorText(error));
  } finally {
    panel.setBusy(false);
  }
}
