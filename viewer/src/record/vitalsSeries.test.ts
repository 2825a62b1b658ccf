// The points of the vitals charts, from what the record stores.
import { describe, expect, it } from "vitest";
import type { PatientEvent, PatientRecord } from "../bridge";
import { buildVitalsSeries } from "./vitalsSeries";

const ADMITTED = "2026-12-20T00:00:00.000Z";
const T0 = Date.parse(ADMITTED);
const NOW = T0 + 30 * 60_000;
const at = (minutes: number) => T0 + minutes * 60_000;
const iso = (minutes: number) => new Date(at(minutes)).toISOString();

const vitals = (minutes: number, summary: string, type: PatientEvent["type"] = "vitals"): PatientEvent => ({
  id: "EVT-" + minutes,
  timestamp: iso(minutes),
  type,
  summary,
});
const initial = (values: Partial<PatientRecord["initialVitals"]>) =>
  ({ hr: 0, sbp: 0, rr: 0, spo2: 0, gcs: 0, temp: 0, pain: 0, ...values }) as PatientRecord["initialVitals"];

type Row = [hr: number | null, sbp: number | null, rr: number | null, spo2: number | null, gcs: number | null, temp: number | null];
const D: Row = [80, 120, 16, 98, 15, 37];

const cases: Array<[string, Partial<PatientRecord>, Array<[number, Row]>]> = [
  ["no vitals at all: two default points an hour apart", { admittedAt: ADMITTED, events: [] }, [[at(0), D], [at(60), D]]],
  [
    "all initial vitals 0: the defaults, copied to an hour later",
    { admittedAt: ADMITTED, initialVitals: initial({}), events: [] },
    [[at(0), D], [at(60), D]],
  ],
  [
    "initial values above 0 are kept, the others defaulted",
    { admittedAt: ADMITTED, initialVitals: initial({ hr: 130, spo2: 91, temp: 38.4 }), events: [] },
    [[at(0), [130, 120, 16, 91, 15, 38.4]], [at(60), [130, 120, 16, 91, 15, 38.4]]],
  ],
  [
    "a later reading fills its gaps from the point before",
    {
      admittedAt: ADMITTED,
      initialVitals: initial({ hr: 110, sbp: 90 }),
      events: [vitals(20, "SpO2: 88")],
    },
    [[at(0), [110, 90, 16, 98, 15, 37]], [at(20), [110, 90, 16, 88, 15, 37]]],
  ],
  [
    "events sorted by time whatever their stored order; others and empty summaries skipped",
    {
      admittedAt: ADMITTED,
      events: [
        vitals(25, "HR: 70"),
        vitals(5, "hr:95 | sbp 140 | rr::22 | spo2 97 | gcs 14 | Temp(C): 38.5 | Pain: 6"),
        vitals(10, "Pain: 9"),
        vitals(15, "HR: 200", "medication"),
      ],
    },
    [[at(5), [95, 140, 22, 97, 14, 38.5]], [at(25), [70, 140, 22, 97, 14, 38.5]]],
  ],
  [
    "without initial vitals the first reading's missing values stay missing",
    { admittedAt: ADMITTED, events: [vitals(10, "GCS 9"), vitals(20, "Temp 36")] },
    [[at(10), [null, null, null, null, 9, null]], [at(20), [null, null, null, null, 9, 36]]],
  ],
  [
    "one reading: copied to an hour after it when that is later than now",
    { admittedAt: ADMITTED, events: [vitals(10, "HR 101")] },
    [[at(10), [101, null, null, null, null, null]], [at(70), [101, null, null, null, null, null]]],
  ],
];

describe("buildVitalsSeries", () => {
  it.each(cases)("%s", (_, record, expected) => {
    const points = buildVitalsSeries(record, NOW).map((p) => [p.time, [p.hr, p.sbp, p.rr, p.spo2, p.gcs, p.temp]]);
    expect(points).toEqual(expected);
  });

  it("ends a lone point at now when now is more than an hour after it", () => {
    const late = T0 + 5 * 3_600_000;
    expect(buildVitalsSeries({ admittedAt: ADMITTED, events: [] }, late).map((p) => p.time)).toEqual([T0, late]);
  });
});
