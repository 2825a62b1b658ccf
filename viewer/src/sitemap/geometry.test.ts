// Where the site map puts things, and which stored layouts it keeps.
import { describe, expect, it } from "vitest";
import type { MeshClient } from "../bridge";
import {
  bedOccupant,
  bedRadius,
  connectorPath,
  deviceRole,
  initials,
  insertPivot,
  layoutHasContent,
  newPivotId,
  overlayPlacement,
  pivotHit,
  pointerToPercent,
  projectOntoSegment,
  scaledImageSize,
  siteNodePosition,
  subViewPosition,
  uniqueDevices,
  viewHeight,
  zoomAt,
  type MapPivot,
} from "./geometry";

const round = (p: { x: number; y: number }) => ({ x: Math.round(p.x * 1e4) / 1e4, y: Math.round(p.y * 1e4) / 1e4 });

describe("default positions", () => {
  it.each([
    ["ward", 0, 1, { x: 40.7295, y: 73.7764 }],
    ["ward", 1, 2, { x: 20, y: 50 }],
    ["ward", 0, 0, { x: 40.7295, y: 73.7764 }],
    ["location", 0, 1, { x: 59.2705, y: 26.2236 }],
    ["location", 1, 2, { x: 80, y: 50 }],
  ] as const)("%s %i of %i sits at %o", (side, i, n, expected) => {
    expect(round(siteNodePosition(i, n, side))).toEqual(expected);
  });

  it.each([
    [0, 1, { x: 50, y: 39.8 }],
    [1, 4, { x: 73, y: 50 }],
    [0, 10, { x: 50, y: 35 }],
  ] as const)("bed or item %i of %i sits at %o (radius capped at 25)", (i, n, expected) => {
    expect(round(subViewPosition(i, n))).toEqual(expected);
  });
});

describe("connectorPath", () => {
  it.each([
    ["straight", "M 0 0 L 100 0"],
    ["dotted", "M 0 0 L 100 0"],
    ["unknown", "M 0 0 L 100 0"],
    ["curve-left", "M 0 0 Q 50 20 100 0"],
    ["curve-right", "M 0 0 Q 50 -20 100 0"],
    ["ascending", "M 0 0 L 50 -20 L 100 0"],
    ["descending", "M 0 0 L 50 20 L 100 0"],
  ])("%s", (style, expected) => {
    expect(connectorPath(0, 0, 100, 0, style)).toBe(expected);
  });

  it("bends across the segment's direction, not the page's", () => {
    expect(connectorPath(0, 0, 0, 100, "curve-left")).toBe("M 0 0 Q -20 50 0 100");
    expect(connectorPath(0, 0, 0, 100, "curve-right")).toBe("M 0 0 Q 20 50 0 100");
  });
});

describe("pivot placement", () => {
  const a = { x: 0, y: 0 };
  const b = { x: 100, y: 0 };
  it.each([
    [{ x: 30, y: 10 }, { x: 30, y: 0 }],
    [{ x: -40, y: 5 }, { x: 0, y: 0 }],
    [{ x: 180, y: -5 }, { x: 100, y: 0 }],
  ])("projects %o onto the segment at %o", (p, expected) => {
    expect(projectOntoSegment(p, a, b)).toEqual(expected);
  });

  it("projects onto a segment of no length at its start", () => {
    expect(projectOntoSegment({ x: 5, y: 5 }, a, a)).toEqual({ x: 0, y: 0 });
  });

  it.each([
    [{ x: 50, y: 15 }, 1, { x: 50, y: 0 }],
    [{ x: 50, y: 16 }, 1, null],
    [{ x: 50, y: 7 }, 2, { x: 50, y: 0 }],
    [{ x: 50, y: 8 }, 2, null],
  ])("a click at %o with zoom %d hits %o", (click, zoom, expected) => {
    expect(pivotHit(click, a, b, zoom)).toEqual(expected);
  });

  const pivot = (id: string, x: number): MapPivot => ({ id, x, y: 0, type: "pivot", label: "", style: "curve-left" });
  it.each([
    [0, ["new", "p1", "p2"]],
    [1, ["p1", "new", "p2"]],
    [2, ["p1", "p2", "new"]],
    [9, ["p1", "p2", "new"]],
  ])("a click on segment %i inserts in order %o", (segment, order) => {
    const next = insertPivot([pivot("p1", 20), pivot("p2", 60)], segment, { x: 40, y: 0 }, "new");
    expect(next.map((p) => p.id)).toEqual(order);
    expect(next.find((p) => p.id === "new")).toEqual({ id: "new", x: 40, y: 0, type: "pivot", label: "", style: "straight" });
  });

  it("names pivots sp-<counter>-<four base-36 characters>, counting up", () => {
    const first = newPivotId();
    const second = newPivotId(() => 0.999);
    expect(first).toMatch(/^sp-[0-9]+-[0-9a-z]{4}$/);
    expect(second).toMatch(/^sp-[0-9]+-zzzz$/);
    expect(Number(second.split("-")[1])).toBe(Number(first.split("-")[1]) + 1);
  });
});

describe("pointerToPercent", () => {
  it.each([
    [{ x: 500, y: 300 }, 600, { x: 50, y: 50 }],
    [{ x: -9000, y: 99999 }, 600, { x: -50, y: 150 }],
    [{ x: 1600, y: -400 }, 600, { x: 150, y: -50 }],
  ])("%o on a drawing %i high is %o", (pointer, height, expected) => {
    expect(pointerToPercent(pointer, height)).toEqual(expected);
  });
});

describe("the drawing and its images", () => {
  it.each([
    [800, 400, 500],
    [1000, 600, 600],
    [0, 400, 1000],
  ])("an element %i × %i draws 1000 × %i", (w, h, expected) => {
    expect(viewHeight(w, h)).toBe(expected);
  });

  it.each([
    [4000, 1000, { width: 2048, height: 512, scaled: true }],
    [1000, 3000, { width: 683, height: 2048, scaled: true }],
    [2048, 2048, { width: 2048, height: 2048, scaled: false }],
    [640, 480, { width: 640, height: 480, scaled: false }],
  ])("an image %i × %i is stored at %o", (w, h, expected) => {
    expect(scaledImageSize(w, h)).toEqual(expected);
  });

  it("places a new image centred, 600 units wide, faint and unrotated", () => {
    expect(overlayPlacement("data:x", 2048, 512, 600)).toEqual({ dataUrl: "data:x", x: 200, y: 225, width: 600, height: 150, opacity: 0.4, rotation: 0 });
  });

  it("zooms about the pointer and within 0.3…5", () => {
    expect(zoomAt(1, { x: 0, y: 0 }, 2, 0.5, 0.5, 600)).toEqual({ zoom: 2, pan: { x: 250, y: 150 } });
    expect(zoomAt(4, { x: 0, y: 0 }, 2, 0, 0, 600).zoom).toBe(5);
    expect(zoomAt(0.4, { x: 0, y: 0 }, 0.5, 0, 0, 600).zoom).toBe(0.3);
  });
});

describe("layoutHasContent", () => {
  const overlay = { dataUrl: "data:image/jpeg;base64,AA", x: 0, y: 0, width: 600, height: 150, opacity: 0.4, rotation: 0 };
  it.each([
    [{ positions: {}, pivots: {} }, false],
    [{}, false],
    [null, false],
    ["text", false],
    [{ positions: { w1: { x: 1, y: 2 } } }, true],
    [{ pivots: { "home-w1": [] } }, true],
    [{ positions: {}, pivots: {}, overlay }, true],
    [{ positions: {}, viewOverlays: { __mesh__: overlay } }, true],
    [{ positions: {}, viewOverlays: {} }, false],
  ])("%o → %s", (layout, expected) => {
    expect(layoutHasContent(layout)).toBe(expected);
  });
});

const device = (name: string, connected_at: string, role = ""): MeshClient => ({
  client_id: name + connected_at,
  name,
  role,
  connected_at,
  last_seen: connected_at,
  is_leader: false,
});

describe("devices", () => {
  it("shows one device per name, the later connection winning, oldest first", () => {
    const list = uniqueDevices([
      device("Ana", "2026-12-20T10:00:00Z"),
      device("Ben", "2026-12-20T10:05:00Z"),
      device(" ana ", "2026-12-20T10:10:00Z"),
      device("ANA", "2026-12-20T09:00:00Z"),
    ]);
    expect(list.map((d) => [d.name, d.connected_at])).toEqual([
      ["Ben", "2026-12-20T10:05:00Z"],
      [" ana ", "2026-12-20T10:10:00Z"],
    ]);
  });

  it.each([
    ["Ana", "", [{ name: " ANA", role: "medic" }], "medic"],
    ["Ana", "leader", [], "leader"],
    ["Ana", "", [], "responder"],
  ])("%s with role %o and roster %o is a %s", (name, role, roster, expected) => {
    expect(deviceRole(device(name, "t", role), roster)).toBe(expected);
  });

  it.each([
    ["ana maria  lopez", "AML"],
    ["  ben ", "B"],
    ["", ""],
  ])("initials of %o are %o", (name, expected) => {
    expect(initials(name)).toBe(expected);
  });
});

describe("bedOccupant", () => {
  it("fills a room only in the patient's own ward", () => {
    const patients = [
      { id: "p1", wardId: "A", roomNumber: "R01" },
      { id: "p2", wardId: "B", roomNumber: "R02" },
    ];
    expect(bedOccupant(patients, "A", "R01")?.id).toBe("p1");
    expect(bedOccupant(patients, "B", "R01")).toBeUndefined();
    expect(bedOccupant(patients, "A", "R02")).toBeUndefined();
  });
});

describe("bedRadius", () => {
  // neighbours on a crowded ring would overlap at full size; the ring's sides crowd first
  it.each([
    [1, 600, 18],
    [6, 600, 18],
    [12, 600, 18],
    [20, 600, 14],
    [20, 300, 8],
    [40, 600, 8],
  ])("%i beds in a view %i high: radius %i", (n, height, radius) => {
    expect(bedRadius(n, height)).toBe(radius);
  });
});
