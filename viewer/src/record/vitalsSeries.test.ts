// The points of the vitals charts: only what was recorded, from the entries' recorded values.
import { describe, expect, it } from "vitest";
import type { JsonValue, PatientEvent, PatientRecord } from "../bridge";
import { buildVitalsSeries } from "./vitalsSeries";

const ADMITTED = "2026-12-20T00:00:00.000Z";
const T0 = Date.parse(ADMITTED);
const at = (minutes: number) => T0 + minutes * 60_000;
const iso = (minutes: number) => new Date(at(minutes)).toISOString();

const entry = (minutes: number, summary: string, data?: JsonValue, type: PatientEvent["type"] = "vitals"): PatientEvent => ({
  id: "EVT-" + minutes,
  timestamp: iso(minutes),
  type,
  summary,
  ...(data !== undefined ? { data } : {}),
});
const initial = (values: Partial<PatientRecord["initialVitals"]>) =>
  ({ hr: 0, sbp: 0, rr: 0, spo2: 0, gcs: 0, temp: 0, pain: 0, ...values }) as PatientRecord["initialVitals"];

type Row = [hr: number | null, sbp: number | null, rr: number | null, spo2: number | null, gcs: number | null, temp: number | null];

const cases: Array<[string, Partial<PatientRecord>, Array<[number, Row]>]> = [
  ["no vitals at all: nothing to draw", { admittedAt: ADMITTED, events: [] }, []],
  ["all admission vitals 0, as the intake stores them: nothing to draw", { admittedAt: ADMITTED, initialVitals: initial({}), events: [] }, []],
  [
    "admission values above 0 only; one point stays one point",
    { admittedAt: ADMITTED, initialVitals: initial({ hr: 130, spo2: 91, temp: 38.4 }), events: [] },
    [[at(0), [130, null, null, 91, null, 38.4]]],
  ],
  [
    "a later reading is not filled from the point before",
    { admittedAt: ADMITTED, initialVitals: initial({ hr: 110, sbp: 90 }), events: [entry(20, "SpO2: 88", { SpO2: "88" })] },
    [
      [at(0), [110, 90, null, null, null, null]],
      [at(20), [null, null, null, 88, null, null]],
    ],
  ],
  [
    // A care log kept in German: the values as typed sit in `data`; the stored summary came back
    // from the translation service and no longer names them.
    "a German care log: the values typed, from data, whatever the summary says",
    {
      admittedAt: ADMITTED,
      initialVitals: initial({}),
      events: [
        entry(12, "Puls: einhundertachtundzwanzig | Blutdruck 84", { HR: "128", SBP: "84", SpO2: "93", "Temp(C)": "38,2" }),
        entry(4, "Herzfrequenz 140 | Atemfrequenz 22", { HR: "140", RR: "", GCS: "14" }),
        entry(8, "Schmerz: 6", { Pain: "6" }),
        entry(9, "Medikament TXA 1g", { Drug: "TXA", Dose: "1g" }, "medication"),
      ],
    },
    [
      [at(4), [140, null, null, null, 14, null]],
      [at(12), [128, 84, null, 93, null, 38.2]],
    ],
  ],
  [
    "entries without data (older ones) are read from their summary",
    {
      admittedAt: ADMITTED,
      events: [entry(25, "HR: 70"), entry(5, "hr:95 | sbp 140 | rr::22 | spo2 97 | gcs 14 | Temp(C): 38.5 | Pain: 6")],
    },
    [
      [at(5), [95, 140, 22, 97, 14, 38.5]],
      [at(25), [70, null, null, null, null, null]],
    ],
  ],
];

describe("buildVitalsSeries", () => {
  it.each(cases)("%s", (_, record, expected) => {
    const points = buildVitalsSeries(record).map((p) => [p.time, [p.hr, p.sbp, p.rr, p.spo2, p.gcs, p.temp]]);
    expect(points).toEqual(expected);
  });
});
