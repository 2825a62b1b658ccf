// Loading the site map's layout, moving an older build's stored layout, and the quiet-time save.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeShell, removeShell } from "../testing/fakeBackend";

const OVERLAY = { dataUrl: "data:image/jpeg;base64,AA", x: 200, y: 225, width: 600, height: 150, opacity: 0.4, rotation: 0 };

async function load(stored: unknown) {
  const { calls } = fakeShell((name) => {
    if (name === "load_sitemap") {
      if (stored instanceof Error) throw stored;
      return stored;
    }
    return { status: "ok", revision: 1 };
  });
  vi.resetModules();
  return { calls, store: await import("./layoutStore") };
}

beforeEach(() => {
  vi.spyOn(console, "info").mockImplementation(() => {});
  localStorage.clear();
});
afterEach(() => {
  removeShell();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("loadLayout", () => {
  it.each([
    ["positions", { positions: { w1: { x: 10, y: 20 } }, pivots: {} }],
    ["pivots", { positions: {}, pivots: { "home-w1": [] } }],
    ["a site image only", { positions: {}, pivots: {}, overlay: OVERLAY }],
    ["a view image only", { viewOverlays: { __mesh__: OVERLAY } }],
  ])("applies a stored layout holding %s and leaves the older copy alone", async (_label, stored) => {
    localStorage.setItem("kivo-sitemap", JSON.stringify({ positions: { old: { x: 1, y: 1 } } }));
    const { calls, store } = await load(stored);
    await expect(store.loadLayout()).resolves.toEqual(stored);
    expect(calls.map((c) => c.name)).toEqual(["load_sitemap"]);
    expect(localStorage.getItem("kivo-sitemap")).not.toBeNull();
  });

  it("moves an older build's layout to the conductor when the conductor holds none", async () => {
    const legacy = { positions: { old: { x: 1, y: 1 } }, pivots: {} };
    localStorage.setItem("kivo-sitemap", JSON.stringify(legacy));
    const { calls, store } = await load({ positions: {}, pivots: {} });
    expect(store.initialLayout()).toEqual(legacy);
    await expect(store.loadLayout()).resolves.toEqual(legacy);
    expect(calls).toEqual([
      { name: "load_sitemap", args: undefined },
      { name: "save_sitemap", args: { layout: { ...legacy, revision: 0 } } },
    ]);
    expect(localStorage.getItem("kivo-sitemap")).toBeNull();
  });

  it.each([
    ["an empty layout", { positions: {}, pivots: {} }],
    ["a failed load", new Error("store unreadable")],
  ])("keeps the new layout after %s with nothing stored in the browser", async (_label, stored) => {
    const { calls, store } = await load(stored);
    expect(store.initialLayout()).toEqual({ positions: {}, pivots: {} });
    await expect(store.loadLayout()).resolves.toBeNull();
    expect(calls.map((c) => c.name)).toEqual(["load_sitemap"]);
  });

  it("ignores a browser-stored layout that does not parse", async () => {
    localStorage.setItem("kivo-sitemap", "{not json");
    const { store } = await load({});
    expect(store.initialLayout()).toEqual({ positions: {}, pivots: {} });
    await expect(store.loadLayout()).resolves.toBeNull();
  });
});

describe("scheduleSitemapSave", () => {
  it("saves the last layout once after 500 ms of quiet", async () => {
    vi.useFakeTimers();
    const { calls, store } = await load({});
    store.scheduleSitemapSave({ positions: { a: { x: 1, y: 1 } } });
    vi.advanceTimersByTime(400);
    store.scheduleSitemapSave({ positions: { a: { x: 2, y: 2 } } });
    vi.advanceTimersByTime(499);
    expect(calls).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(calls).toEqual([{ name: "save_sitemap", args: { layout: { positions: { a: { x: 2, y: 2 } }, revision: 0 } } }]);
  });

  it("names the revision last loaded, then the one each save stored", async () => {
    vi.useFakeTimers();
    let stored = 4;
    const { calls } = fakeShell((name) => {
      if (name === "load_sitemap") return { positions: { a: { x: 1, y: 1 } }, revision: stored };
      stored += 1;
      return { status: "ok", revision: stored };
    });
    vi.resetModules();
    const store = await import("./layoutStore");
    await store.loadLayout();
    store.scheduleSitemapSave({ positions: { a: { x: 2, y: 2 } }, revision: 1 });
    await vi.advanceTimersByTimeAsync(500);
    store.scheduleSitemapSave({ positions: { a: { x: 3, y: 3 } } });
    await vi.advanceTimersByTimeAsync(500);
    expect(calls.slice(1).map((c) => c.args)).toEqual([
      { layout: { positions: { a: { x: 2, y: 2 } }, revision: 4 } },
      { layout: { positions: { a: { x: 3, y: 3 } }, revision: 5 } },
    ]);
  });

  it("tells the screen when another device saved first, and only then", async () => {
    vi.useFakeTimers();
    vi.spyOn(console, "error").mockImplementation(() => {});
    let refusal = "Site map conflict: the layout was changed on another device (now revision 7); reload it before saving";
    fakeShell((name) => {
      if (name === "load_sitemap") return { positions: {} };
      throw new Error(refusal);
    });
    vi.resetModules();
    const store = await import("./layoutStore");
    const heard = vi.fn();
    store.onSitemapConflict(heard);
    store.scheduleSitemapSave({ positions: {} });
    await vi.advanceTimersByTimeAsync(500);
    expect(heard).toHaveBeenCalledTimes(1);
    refusal = "disk full";
    store.scheduleSitemapSave({ positions: {} });
    await vi.advanceTimersByTimeAsync(500);
    expect(heard).toHaveBeenCalledTimes(1);
  });

  it("keeps the conductor's text of a failed load for the screen", async () => {
    const { store } = await load(new Error("Site map store is unavailable: Failed to parse JSON"));
    await expect(store.loadLayout()).resolves.toBeNull();
    expect(store.sitemapLoadFailure()).toBe("Site map store is unavailable: Failed to parse JSON");
  });

  it("logs a failed save", async () => {
    vi.useFakeTimers();
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    fakeShell(() => {
      throw new Error("disk full");
    });
    vi.resetModules();
    const store = await import("./layoutStore");
    store.scheduleSitemapSave({ positions: {} });
    await vi.advanceTimersByTimeAsync(500);
    expect(logged).toHaveBeenCalledWith("[SiteMap] save failed:", "disk full");
  });
});
