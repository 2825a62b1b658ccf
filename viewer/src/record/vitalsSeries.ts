// The points the vitals charts draw: the admission values that were measured, then one point
// per vitals entry with the values it recorded. A value nobody recorded is no point (null);
// nothing is carried over or made up, so a reading never appears as a change from a default.
import type { PatientRecord } from "../bridge";
import { admissionReadings, vitalsEvents, type Readings } from "../care/recordedVitals";

export interface VitalsPoint {
  /** epoch milliseconds */
  time: number;
  /** null: not recorded at this time; the line joins the recorded points around it */
  hr: number | null;
  sbp: number | null;
  rr: number | null;
  spo2: number | null;
  gcs: number | null;
  temp: number | null;
}

type Charted = Exclude<keyof VitalsPoint, "time">;
const CHARTED: readonly Charted[] = ["hr", "sbp", "rr", "spo2", "gcs", "temp"];

function timeOf(text: string | undefined): number {
  const ms = Date.parse(text ?? "");
  return Number.isFinite(ms) ? ms : 0;
}

/** The point of one set of readings, or null when it holds no charted value (pain is not charted). */
function pointOf(time: number, readings: Readings): VitalsPoint | null {
  const point = { time } as VitalsPoint;
  let any = false;
  for (const key of CHARTED) {
    const value = readings[key];
    point[key] = value ?? null;
    if (value !== undefined) any = true;
  }
  return any ? point : null;
}

export function buildVitalsSeries(record: Partial<PatientRecord>): VitalsPoint[] {
  const points: VitalsPoint[] = [];
  const admission = pointOf(timeOf(record.admittedAt), admissionReadings(record));
  if (admission) points.push(admission);
  for (const { time, readings } of vitalsEvents(record)) {
    const point = pointOf(time, readings);
    if (point) points.push(point);
  }
  return points;
}
