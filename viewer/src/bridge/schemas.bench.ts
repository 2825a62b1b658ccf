// What the answer check costs on the largest answers the screens poll: 2000 summary rows (the
// care map's list at mass-casualty scale) and 200 whole records with 50 care-log entries each.
// `npx vitest bench --run src/bridge`; figures, never limits.
import { bench, describe } from "vitest";
import { patientRecord, patientSummary } from "../testing/records";
import { answerSchema } from "./schemas";

const rows = Array.from({ length: 2000 }, (_, i) =>
  patientSummary({ id: "PAT-" + i, name: "Patient " + i, age: 20 + (i % 60), priority: "T" + (1 + (i % 4)) }),
);
const records = Array.from({ length: 200 }, (_, i) =>
  patientRecord({
    id: "PAT-" + i,
    allergies: ["Penicillin"],
    events: Array.from({ length: 50 }, (_, e) => ({
      id: "EVT-" + e,
      timestamp: "2026-12-20T01:00:00Z",
      type: "vitals" as const,
      summary: "HR: 90",
      data: { HR: "90", SpO2: null },
    })),
  }),
);
const summaries = answerSchema("list_patients", undefined);
const full = answerSchema("list_patients", { full: true });

describe("answer check", () => {
  bench("2000 summary rows", () => {
    if (summaries.check(rows, "answer") !== null) throw new Error("refused");
  });
  bench("200 whole records of 50 events", () => {
    if (full.check(records, "answer") !== null) throw new Error("refused");
  });
});
