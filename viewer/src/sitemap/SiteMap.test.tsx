// The site map in the window against a scripted conductor: default arcs, dragging and its
// stored layout, pivots, the ward and device views and what Escape closes.
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { MeshClient } from "../bridge";
import { fakeShell, removeShell } from "../testing/fakeBackend";
import { patientSummary } from "../testing/records";

const WARDS = [
  { id: "wA", name: "Ward Alpha", rooms: ["R01", "R02"] },
  { id: "wB", name: "Ward Beta", rooms: ["R01"] },
];

interface World {
  layout?: unknown;
  wards?: unknown[];
  locations?: unknown[];
  items?: unknown[];
  patients?: unknown[];
  refuseSave?: string;
}

async function open(world: World, props: Partial<import("./SiteMap").SiteMapProps> = {}) {
  const { calls } = fakeShell((name) => {
    switch (name) {
      case "load_sitemap":
        return world.layout ?? { positions: {}, pivots: {} };
      case "list_wards":
        return world.wards ?? [];
      case "get_inventory_locations":
        return world.locations ?? [];
      case "get_inventory":
        return world.items ?? [];
      case "list_patients":
        return world.patients ?? [];
      case "save_sitemap":
        if (world.refuseSave !== undefined) throw new Error(world.refuseSave);
        return { status: "ok", revision: 1 };
      default:
        return { status: "ok" };
    }
  });
  vi.resetModules();
  const { SiteMap } = await import("./SiteMap");
  const onClose = vi.fn();
  const view = render(<SiteMap isLeader clients={[]} roster={[]} leaderName="Lead" onClose={onClose} {...props} />);
  const svg = view.container.querySelector("svg")!;
  svg.getBoundingClientRect = () => ({ left: 0, top: 0, width: 1000, height: 1000, right: 1000, bottom: 1000, x: 0, y: 0, toJSON: () => ({}) });
  await waitFor(() => expect(calls.some((c) => c.name === "list_wards")).toBe(true));
  await act(async () => {});
  const saves = () => calls.filter((c) => c.name === "save_sitemap").map((c) => (c.args as { layout: unknown }).layout);
  return { view, svg, calls, saves, onClose };
}

beforeEach(() => {
  vi.spyOn(console, "info").mockImplementation(() => {});
  localStorage.clear();
});
afterEach(() => {
  cleanup();
  removeShell();
  vi.restoreAllMocks();
});

const node = (container: HTMLElement, id: string) => container.querySelector(`[data-node="${id}"]`)!;
const centreOf = (g: Element) => {
  const circle = g.querySelector("circle")!;
  return [Number(circle.getAttribute("cx")), Number(circle.getAttribute("cy"))].map((v) => Math.round(v * 10) / 10);
};

describe("site view", () => {
  it("draws a fresh site with the command post, a ward on the left and a location on the right", async () => {
    const { view } = await open({ wards: [WARDS[0]], locations: [{ id: "loc-1", name: "Store" }] });
    expect(node(view.container, "command-post").textContent).toBe("Lead");
    // drawing 1000 × 1000: 1 % is 10 units
    expect(centreOf(node(view.container, "wA"))).toEqual([407.3, 737.8]);
    expect(centreOf(node(view.container, "loc-1"))).toEqual([592.7, 262.2]);
    expect(node(view.container, "wA").textContent).toBe("Ward Alpha2 beds");
  });

  it("says how to fill an empty site", async () => {
    await open({});
    expect(screen.getByText("Create wards or inventory locations to see them here")).toBeTruthy();
  });

  it.each([
    [{ clientX: 300, clientY: 400 }, { x: 30, y: 40 }],
    [{ clientX: 5000, clientY: -3000 }, { x: 150, y: -50 }],
  ])("dragging the ward to %o stores only its position, %o, once", async (pointer, stored) => {
    const { view, svg, saves } = await open({ wards: [WARDS[0]], locations: [{ id: "loc-1", name: "Store" }] });
    fireEvent.click(node(view.container, "wA"));
    fireEvent.pointerDown(view.container.querySelector('[data-node="wA"] [data-action="move"]')!);
    fireEvent.pointerMove(svg, { clientX: 100, clientY: 100 });
    fireEvent.pointerMove(svg, pointer);
    fireEvent.pointerUp(svg);
    expect(saves()).toEqual([]);
    await waitFor(() => expect(saves()).toHaveLength(1), { timeout: 1500 });
    expect(saves()).toEqual([{ positions: { wA: stored }, pivots: {}, revision: 0 }]);
  });

  it("inserts a pivot clicked on the second segment between the two existing ones", async () => {
    const pivot = (id: string, x: number, y: number) => ({ id, x, y, type: "pivot", label: "", style: "curve-left" });
    const layout = { positions: { wA: { x: 10, y: 50 } }, pivots: { "home-wA": [pivot("p1", 40, 50), pivot("p2", 20, 50)] } };
    const { view, saves } = await open({ layout, wards: [WARDS[0]] });
    fireEvent.click(view.container.querySelector('[data-segment="home-wA:1"]')!, { clientX: 300, clientY: 505 });
    await waitFor(() => expect(saves()).toHaveLength(1), { timeout: 1500 });
    const list = (saves()[0] as { pivots: Record<string, { id: string; style: string; x: number; y: number }[]> }).pivots["home-wA"]!;
    expect(list.map((p) => p.id).filter((id) => id === "p1" || id === "p2")).toEqual(["p1", "p2"]);
    expect(list[1]!.id).toMatch(/^sp-[0-9]+-[0-9a-z]{4}$/);
    expect([list[1]!.style, list[1]!.x, list[1]!.y]).toEqual(["straight", 30, 50]);
  });

  it("reloads and says so when another device saved the layout first", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const world: World = { layout: { positions: { wA: { x: 10, y: 50 } }, pivots: {}, revision: 3 }, wards: [WARDS[0]] };
    const { view, calls } = await open(world);
    const refused = calls.length;
    world.refuseSave = "Site map conflict: the layout was changed on another device (now revision 4); reload it before saving";
    fireEvent.click(screen.getByText("Reset"));
    fireEvent.click(node(view.container, "wA"));
    fireEvent.pointerDown(view.container.querySelector('[data-node="wA"] [data-action="move"]')!);
    fireEvent.pointerMove(view.container.querySelector("svg")!, { clientX: 300, clientY: 400 });
    expect((await screen.findByRole("alert", {}, { timeout: 1500 })).textContent).toContain(
      "The site map was changed on another device and has been reloaded; make your last change again.",
    );
    expect(calls.slice(refused).map((c) => c.name)).toEqual(["save_sitemap", "load_sitemap"]);
  });

  it("keeps a stored layout that holds only a background image through the next save", async () => {
    const overlay = { dataUrl: "data:image/jpeg;base64,AA", x: 200, y: 225, width: 600, height: 150, opacity: 0.4, rotation: 0 };
    const { view, saves } = await open({ layout: { positions: {}, pivots: {}, overlay }, wards: [WARDS[0]] });
    await waitFor(() => expect(view.container.querySelector("image")).not.toBeNull());
    fireEvent.click(screen.getByText("Reset"));
    fireEvent.click(node(view.container, "wA"));
    fireEvent.pointerDown(view.container.querySelector('[data-node="wA"] [data-action="move"]')!);
    fireEvent.pointerMove(view.container.querySelector("svg")!, { clientX: 300, clientY: 400 });
    await waitFor(() => expect(saves()).toHaveLength(1), { timeout: 1500 });
    expect(saves()[0]).toEqual({ positions: { wA: { x: 30, y: 40 } }, pivots: {}, overlay, revision: 0 });
  });
});

describe("ward view", () => {
  it("fills a room only from its own ward and opens the record from 📋", async () => {
    const patients = [
      patientSummary({ id: "p1", name: "Ana", wardId: "wA", roomNumber: "R01", status: "admitted", priority: "T1" }),
      patientSummary({ id: "p2", name: "Ben", wardId: "wB", roomNumber: "R02", status: "discharged", priority: "T2" }),
    ];
    const { view } = await open({ wards: WARDS, patients });
    fireEvent.click(node(view.container, "wB"));
    fireEvent.click(view.container.querySelector('[data-node="wB"] [data-action="open"]')!);
    expect(view.container.querySelector(".sitemap-title")?.textContent).toBe("Ward Beta");
    expect(view.container.querySelector('[data-bed="R01"]')?.getAttribute("data-occupied")).toBe("no");
    fireEvent.click(screen.getByText("← Site"));
    fireEvent.click(node(view.container, "wA"));
    fireEvent.click(view.container.querySelector('[data-node="wA"] [data-action="open"]')!);
    const beds = [...view.container.querySelectorAll("[data-bed]")].map((g) => [g.getAttribute("data-bed"), g.getAttribute("data-occupied")]);
    expect(beds).toEqual([
      ["R01", "yes"],
      ["R02", "no"],
    ]);
    expect(view.container.querySelector('[data-bed="R01"] circle')?.getAttribute("fill")).toBe("#e74c3c");
  });
});

describe("device view", () => {
  const device = (name: string, connected_at: string, role = "responder"): MeshClient => ({ client_id: name + connected_at, name, role, connected_at, last_seen: connected_at, is_leader: false });

  it("shows a name once, with its later connection", async () => {
    const clients = [device("Ana Lopez", "2026-12-20T10:00:00Z"), device("Ben", "2026-12-20T10:01:00Z"), device("ana lopez ", "2026-12-20T10:05:00Z")];
    const { view } = await open({}, { view: "mesh", clients, roster: [{ name: "ANA LOPEZ", role: "medic" }] });
    const shown = [...view.container.querySelectorAll("[data-device]")].map((g) => [g.getAttribute("data-connected-at"), g.textContent]);
    expect(shown).toEqual([
      ["2026-12-20T10:01:00Z", "BBenresponder"],
      ["2026-12-20T10:05:00Z", "ALlopezmedic"],
    ]);
    expect(view.container.querySelector(".sitemap-title")?.textContent).toBe("Mesh Map");
  });

  it("says how to onboard when nobody is connected", async () => {
    await open({}, { view: "mesh" });
    expect(screen.getByText("No clients connected — use QR to onboard team members")).toBeTruthy();
  });
});

describe("Escape", () => {
  it("closes the selection, then the sub-view, then the map", async () => {
    const { view, onClose } = await open({ wards: WARDS });
    fireEvent.click(node(view.container, "wA"));
    fireEvent.click(view.container.querySelector('[data-node="wA"] [data-action="open"]')!);
    fireEvent.click(view.container.querySelector('[data-bed="R01"]')!);
    const title = () => view.container.querySelector(".sitemap-title")?.textContent;
    fireEvent.keyDown(window, { key: "Escape" });
    expect([title(), onClose.mock.calls.length]).toEqual(["Ward Alpha", 0]);
    fireEvent.keyDown(window, { key: "Escape" });
    expect([title(), onClose.mock.calls.length]).toEqual(["Site Map", 0]);
    fireEvent.keyDown(window, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
