// The site map over 20 wards of 20 beds and 10 locations, and the device view over 200
// devices, in jsdom: one drag step's commit, one data refresh and the device view's first draw.
// `npx vitest bench --run src/sitemap`; figures, never limits (a real browser draws on top).
import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { bench, describe } from "vitest";
import type { MeshClient } from "../bridge";
import { fakeShell } from "../testing/fakeBackend";

const wards = Array.from({ length: 20 }, (_, w) => ({ id: "w" + w, name: "Ward " + w, rooms: Array.from({ length: 20 }, (_, r) => "R" + String(r + 1).padStart(2, "0")) }));
const locations = Array.from({ length: 10 }, (_, l) => ({ id: "loc-" + l, name: "Store " + l }));
const items = Array.from({ length: 100 }, (_, i) => ({ id: "i" + i, name: "Item " + i, quantity: i, minThreshold: 10, category: "x", alternatives: [], locationId: "loc-" + (i % 10) }));
const patients = Array.from({ length: 300 }, (_, p) => ({ id: "p" + p, name: "P" + p, wardId: "w" + (p % 20), roomNumber: "R" + String((p % 20) + 1).padStart(2, "0"), status: "active", priority: "T" + ((p % 4) + 1) }));
const devices: MeshClient[] = Array.from({ length: 200 }, (_, d) => ({ client_id: "c" + d, name: "Device " + d, role: d % 3 ? "responder" : "medic", connected_at: "2026-12-20T10:" + String(d % 60).padStart(2, "0"), last_seen: "t", is_leader: false }));

fakeShell((name) => ({ load_sitemap: { positions: {}, pivots: {} }, list_wards: wards, get_inventory_locations: locations, get_inventory: items, list_patients: patients })[name] ?? { status: "ok" });
console.info = () => {};
const { SiteMap } = await import("./SiteMap");

async function siteMap() {
  const view = render(<SiteMap isLeader clients={[]} roster={[]} leaderName="Lead" onClose={() => {}} />);
  const svg = view.container.querySelector("svg")!;
  svg.getBoundingClientRect = () => ({ left: 0, top: 0, width: 1000, height: 1000, right: 1000, bottom: 1000, x: 0, y: 0, toJSON: () => ({}) });
  await act(async () => {});
  await act(async () => {});
  fireEvent.click(view.container.querySelector('[data-node="w3"]')!);
  fireEvent.pointerDown(view.container.querySelector('[data-node="w3"] [data-action="move"]')!);
  return svg;
}

describe("site map, 20 wards × 20 beds, 10 locations", () => {
  let svg: SVGSVGElement | null = null;
  let step = 0;
  bench(
    "one drag step (pointer move to commit)",
    () => {
      step += 1;
      fireEvent.pointerMove(svg!, { clientX: 100 + (step % 500), clientY: 200 + (step % 300) });
    },
    {
      setup: async () => {
        cleanup();
        svg = await siteMap();
      },
    },
  );
});

describe("device view, 200 devices", () => {
  bench("first draw", () => {
    render(<SiteMap isLeader clients={devices} roster={[]} leaderName="Lead" onClose={() => {}} view="mesh" />);
    cleanup();
  });
});
