// The overview's figures over 500 patients and 500 items: counters, supply requests and the
// need rows the chart draws. `npx vitest bench --run src/dashboard`; figures, never limits.
import { bench, describe } from "vitest";
import type { InventoryItem, PatientRecord, PatientSummary, Task } from "../bridge";
import { countersOf, stockNeedRows, supplyRequests } from "./figures";

const NAMES = ["Water bottles", "Soap", "Rice", "Blankets", "Tourniquet kit", "Gauze rolls", "Oral rehydration salts", "Tarps", "Buckets", "Infant formula"];
const items: InventoryItem[] = Array.from({ length: 500 }, (_, i) => ({
  id: "inv-" + i,
  name: NAMES[i % NAMES.length]! + (i % 3 === 0 ? "" : " " + (i % 50)),
  quantity: i % 40,
  minThreshold: 10,
  category: i % 2 ? "Hydration" : "Sanitation",
  alternatives: ["Clean cloth"],
  locationId: "loc-" + (i % 20),
  purpose: i % 4 === 0 ? "food" : "medical",
}));
const summaries = Array.from({ length: 500 }, (_, i) => ({ id: "P" + i, status: ["active", "stable", "discharged", "transferred"][i % 4]! }) as PatientSummary);
const records = Array.from(
  { length: 500 },
  (_, i) =>
    ({
      id: "P" + i,
      status: "active",
      plan: {
        rx: ["Give water by mouth", "Keep warm with blankets"],
        march: ["M", "A", "R", "C", "H"].map((phase) => ({ phase, label: phase, actions: ["Apply tourniquet high and tight", "Pack the wound with gauze", "Reassess every " + i + " minutes"] })),
      },
    }) as unknown as PatientRecord,
);
const tasks = Array.from({ length: 200 }, (_, i) => ({ id: "t" + i, status: "open", category: "bed_assist", assistance_type: ["drinking_water", "blanket", "iv", "food"][i % 4] }) as Task);

describe("overview figures, 500 patients and 500 items", () => {
  bench("counters", () => {
    countersOf([1, 2, 3], summaries, items);
  });
  bench("supply requests and need rows", () => {
    stockNeedRows(items, records, supplyRequests(tasks, items));
  });
});
