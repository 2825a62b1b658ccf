// The vital signs a record actually holds: the admission values the intake stored (0 there
// means nobody measured it) and the readings of the care log's vitals entries. The plan, the
// charts and the flags read them from here, so that a value nobody recorded is null
// everywhere and never a normal-looking default.
import type { PatientEvent, PatientRecord } from "../bridge";

export type VitalKey = "hr" | "sbp" | "rr" | "spo2" | "gcs" | "temp" | "pain";
export const VITAL_KEYS: readonly VitalKey[] = ["hr", "sbp", "rr", "spo2", "gcs", "temp", "pain"];

/** The care log form's field key of each vital, the key of the entry's `data`. */
export const VITAL_FIELDS: Readonly<Record<VitalKey, string>> = {
  hr: "HR",
  sbp: "SBP",
  rr: "RR",
  spo2: "SpO2",
  gcs: "GCS",
  temp: "Temp(C)",
  pain: "Pain",
};

export type Readings = Partial<Record<VitalKey, number>>;
export type RecordedVitals = Record<VitalKey, number | null>;

// Only for entries without `data` (written by hand or by an older front end): the summary as
// the form wrote it, "HR: 95 | SpO2: 97".
const SUMMARY_PATTERNS: ReadonlyArray<[VitalKey, RegExp]> = [
  ["hr", /\bHR[\s:]*(\d+(?:\.\d+)?)/i],
  ["sbp", /\bSBP[\s:]*(\d+(?:\.\d+)?)/i],
  ["rr", /\bRR[\s:]*(\d+(?:\.\d+)?)/i],
  ["spo2", /\bSpO2[\s:]*(\d+(?:\.\d+)?)/i],
  ["gcs", /\bGCS[\s:]*(\d+(?:\.\d+)?)/i],
  ["temp", /\bTemp(?:\s*\(C\))?[\s:]*(\d+(?:\.\d+)?)/i],
  ["pain", /\bPain[\s:]*(\d+(?:\.\d+)?)/i],
];

function readNumber(value: unknown): number {
  if (typeof value === "number") return Number.isFinite(value) ? value : NaN;
  if (typeof value === "string" && value.trim() !== "") return Number(value.trim().replace(",", "."));
  return NaN;
}

// A pain score of 0 is a reading; a heart rate, pressure or saturation of 0 is what an empty
// field or the intake's placeholder leaves, so only values above 0 count for those.
function accepted(key: VitalKey, n: number): boolean {
  return Number.isFinite(n) && (key === "pain" ? n >= 0 : n > 0);
}

/** What one vitals entry recorded: its `data` when it has any, else its summary. */
export function eventReadings(event: Pick<PatientEvent, "summary" | "data">): Readings {
  const readings: Readings = {};
  const data = event.data;
  if (data && typeof data === "object" && !Array.isArray(data)) {
    const values = data as Record<string, unknown>;
    for (const key of VITAL_KEYS) {
      const n = readNumber(values[VITAL_FIELDS[key]]);
      if (accepted(key, n)) readings[key] = n;
    }
    return readings;
  }
  const summary = typeof event.summary === "string" ? event.summary : "";
  for (const [key, pattern] of SUMMARY_PATTERNS) {
    const match = pattern.exec(summary);
    if (match && accepted(key, Number(match[1]))) readings[key] = Number(match[1]);
  }
  return readings;
}

function timeOf(text: unknown): number {
  const ms = typeof text === "string" ? Date.parse(text) : NaN;
  return Number.isFinite(ms) ? ms : 0;
}

/** The vitals entries oldest first; entries of the same time keep their age (the store puts the newest first). */
export function vitalsEvents(record: Partial<PatientRecord>): Array<{ time: number; readings: Readings }> {
  const events = Array.isArray(record.events) ? record.events : [];
  return events
    .map((event, index) => ({ event, index }))
    .filter(({ event }) => event && event.type === "vitals")
    .map(({ event, index }) => ({ time: timeOf(event.timestamp), index, readings: eventReadings(event) }))
    .sort((a, b) => a.time - b.time || b.index - a.index)
    .map(({ time, readings }) => ({ time, readings }));
}

/** The admission values that were measured (above 0). */
export function admissionReadings(record: Partial<PatientRecord>): Readings {
  const readings: Readings = {};
  const initial = record.initialVitals as unknown as Record<string, unknown> | undefined;
  if (!initial || typeof initial !== "object") return readings;
  for (const key of VITAL_KEYS) {
    const n = readNumber(initial[key]);
    if (Number.isFinite(n) && n > 0) readings[key] = n;
  }
  return readings;
}

/** Each vital at its latest recorded value: the newest care-log reading, else the admission value, else null. */
export function latestVitals(record: Partial<PatientRecord>): RecordedVitals {
  const latest: RecordedVitals = { hr: null, sbp: null, rr: null, spo2: null, gcs: null, temp: null, pain: null };
  const admission = admissionReadings(record);
  for (const key of VITAL_KEYS) latest[key] = admission[key] ?? null;
  for (const { readings } of vitalsEvents(record)) {
    for (const key of VITAL_KEYS) if (readings[key] !== undefined) latest[key] = readings[key]!;
  }
  return latest;
}
