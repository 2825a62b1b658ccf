// The points the vitals charts draw: the admission values, then one point per vitals entry
// read back from its summary, each gap filled from the point before.
import type { PatientRecord } from "../bridge";

export interface VitalsPoint {
  /** epoch milliseconds */
  time: number;
  /** null: not known yet (only before the first reading of that value); the line skips it */
  hr: number | null;
  sbp: number | null;
  rr: number | null;
  spo2: number | null;
  gcs: number | null;
  temp: number | null;
}

type Charted = Exclude<keyof VitalsPoint, "time">;
const CHARTED: readonly Charted[] = ["hr", "sbp", "rr", "spo2", "gcs", "temp"];

export const DEFAULT_VITALS: Readonly<Record<Charted, number>> = { hr: 80, sbp: 120, rr: 16, spo2: 98, gcs: 15, temp: 37 };

const HOUR_MS = 3_600_000;

// The summary is what the care log form wrote ("HR: 95 | SpO2: 97"), possibly typed by hand.
const PATTERNS: ReadonlyArray<[Charted, RegExp]> = [
  ["hr", /HR[\s:]*(\d+)/i],
  ["sbp", /SBP[\s:]*(\d+)/i],
  ["rr", /RR[\s:]*(\d+)/i],
  ["spo2", /SpO2[\s:]*(\d+)/i],
  ["gcs", /GCS[\s:]*(\d+)/i],
  ["temp", /Temp(?:\(C\))?[\s:]*(\d+(?:\.\d+)?)/i],
];

type Partial_ = { time: number } & Partial<Record<Charted, number>>;

function fromSummary(time: number, summary: string): Partial_ | null {
  const point: Partial_ = { time };
  let found = false;
  for (const [key, pattern] of PATTERNS) {
    const match = pattern.exec(summary);
    if (match) {
      point[key] = Number(match[1]);
      found = true;
    }
  }
  return found ? point : null;
}

function timeOf(text: string | undefined): number {
  const ms = Date.parse(text ?? "");
  return Number.isFinite(ms) ? ms : 0;
}

export function buildVitalsSeries(record: Partial<PatientRecord>, now: number = Date.now()): VitalsPoint[] {
  const admitted = timeOf(record.admittedAt);
  const raw: Partial_[] = [];
  if (record.initialVitals) {
    const initial = record.initialVitals as unknown as Record<string, unknown>;
    const point: Partial_ = { time: admitted };
    for (const key of CHARTED) {
      const value = Number(initial[key]);
      point[key] = Number.isFinite(value) && value > 0 ? value : DEFAULT_VITALS[key];
    }
    raw.push(point);
  }
  const vitals = (record.events ?? [])
    .filter((event) => event.type === "vitals")
    .map((event) => ({ time: timeOf(event.timestamp), summary: String(event.summary ?? "") }))
    .sort((a, b) => a.time - b.time);
  for (const event of vitals) {
    const point = fromSummary(event.time, event.summary);
    if (point) raw.push(point);
  }

  const points: VitalsPoint[] = [];
  for (const point of raw) {
    const before = points[points.length - 1];
    const filled = { time: point.time } as VitalsPoint;
    for (const key of CHARTED) filled[key] = point[key] ?? before?.[key] ?? null;
    points.push(filled);
  }

  if (points.length === 0) {
    return [
      { time: admitted, ...DEFAULT_VITALS },
      { time: Math.max(now, admitted + HOUR_MS), ...DEFAULT_VITALS },
    ];
  }
  if (points.length === 1) {
    const only = points[0]!;
    points.push({ ...only, time: Math.max(now, only.time + HOUR_MS) });
  }
  return points;
}
