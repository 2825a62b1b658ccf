import { afterEach, describe, expect, it, vi } from "vitest";
import { attachmentMimeType, attachmentUrl, mergeStockRows, newEventId, newPatientId } from "./helpers";
import type { InventoryItem } from "./records";
import { newClientId, randomBase36 } from "../mesh/identity";

afterEach(() => {
  vi.useRealTimers();
});

describe("attachment types", () => {
  it.each([
    ["X.JPG", "image/jpeg"],
    ["photo.jpeg", "image/jpeg"],
    ["a.b.PNG", "image/png"],
    ["anim.gif", "image/gif"],
    ["p.webp", "image/webp"],
    ["p.bmp", "image/bmp"],
    ["d.svg", "image/svg+xml"],
    ["v.mp4", "video/mp4"],
    ["v.webm", "video/webm"],
    ["v.MOV", "video/quicktime"],
    ["r.pdf", "application/pdf"],
    ["n.txt", "text/plain"],
    ["t.csv", "text/csv"],
    ["jpg", "application/octet-stream"],
    ["archive.tar.gz", "application/octet-stream"],
    ["trailing.", "application/octet-stream"],
  ])("%s is %s", (name, type) => {
    expect(attachmentMimeType(name)).toBe(type);
  });

  it("encodes the file name but not the patient id", () => {
    expect(attachmentUrl("PAT-1", "x ray#1.png")).toBe("http://localhost:3000/api/patients/PAT-1/attachments/x%20ray%231.png");
  });
});

describe("mergeStockRows", () => {
  const row = (over: Partial<InventoryItem>): InventoryItem => ({
    id: "i",
    name: "Gauze",
    quantity: 1,
    minThreshold: 1,
    category: "Bandage",
    alternatives: [],
    locationId: "loc-1",
    ...over,
  });

  it("merges rows of one location, purpose and name, in order of first appearance", () => {
    const items = [
      row({ id: "a", name: "Gauze", quantity: 4, minThreshold: 2, alternatives: ["cloth"] }),
      row({ id: "b", name: "Water", purpose: "food", quantity: 10 }),
      row({ id: "c", name: " gauze ", purpose: "", quantity: 3, minThreshold: 5, alternatives: ["pressure", "cloth"] }),
      row({ id: "d", name: "Gauze", locationId: "loc-2", quantity: 7 }),
      row({ id: "e", name: "Gauze", purpose: "food", quantity: 1 }),
    ];
    const before = JSON.stringify(items);
    expect(mergeStockRows(items).map((i) => [i.id, i.quantity, i.minThreshold, i.alternatives])).toEqual([
      ["a", 7, 5, ["cloth", "pressure"]],
      ["b", 10, 1, []],
      ["d", 7, 1, []],
      ["e", 1, 1, []],
    ]);
    expect(JSON.stringify(items)).toBe(before);
  });
});

describe("identifiers", () => {
  it("patient ids carry the local date, time with milliseconds and three random characters", () => {
    vi.spyOn(Math, "random").mockReturnValue(0.123456789);
    expect(newPatientId(new Date(2025, 0, 2, 3, 4, 5, 67))).toBe("PAT-20250102-030405067-4fz");
  });

  it("event ids carry the epoch milliseconds and five random characters", () => {
    vi.spyOn(Math, "random").mockReturnValue(0.123456789);
    expect(newEventId(1700000000000)).toBe("EVT-1700000000000-4fzzz");
  });

  it.each([0.5, 0, 0.123456789, 0.999999])("a client id has four random characters even when the draw is %s", (draw) => {
    vi.spyOn(Math, "random").mockReturnValue(draw);
    expect(newClientId(1700000000000)).toMatch(/^node-loyw3v28-[0-9a-z]{4}$/);
    expect(randomBase36(4)).toHaveLength(4);
  });
});
