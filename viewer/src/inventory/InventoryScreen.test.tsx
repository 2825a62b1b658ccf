// The stock tab against a scripted conductor that applies every write to its own store, as the
// real one does, so a refresh shows what the backend holds.
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import englishFile from "../../public/locales/en.json";
import type { InventoryActivity, InventoryItem, InventoryLocation, Task } from "../bridge";
import { lookup, type LanguageValue } from "../i18n";
import { fakeFetch, json, type SeenRequest } from "../testing/fakeBackend";
import { task } from "../testing/records";

const language: { value: LanguageValue } = { value: null as unknown as LanguageValue };
const speak = (lang: string, dictionary: Record<string, string> = {}): LanguageValue => ({
  lang,
  setLang: () => {},
  t: (key, arg) => lookup([dictionary, englishFile], key, arg),
  tEn: (key, arg) => lookup([englishFile], key, arg),
  loading: false,
});

vi.mock("../i18n", async (original) => ({
  ...(await original<typeof import("../i18n")>()),
  useLanguage: () => language.value,
}));

const { InventoryScreen, INVENTORY_REFRESH_MS } = await import("./InventoryScreen");

const item = (id: string, name: string, quantity: number, minThreshold: number, extra: Partial<InventoryItem> = {}): InventoryItem => ({
  id,
  name,
  quantity,
  minThreshold,
  category: "Sanitation",
  alternatives: ["Ash"],
  locationId: "loc-1",
  purpose: "medical",
  unit: "bars",
  ...extra,
});

interface Store {
  items: InventoryItem[];
  locations: InventoryLocation[];
  activity: InventoryActivity[];
  tasks: Task[];
  fail: Set<string>;
  unreadable?: boolean;
}

let store: Store;
let seen: SeenRequest[];

function conductor() {
  seen = fakeFetch((request) => {
    const url = new URL(request.url);
    const path = url.pathname;
    const key = request.method + " " + path;
    if (store.fail.has(key) || store.fail.has(request.method + " *")) return json({ error: "refused" }, 500, "Internal Server Error");
    const body = request.body as Record<string, unknown>;
    if (key === "GET /api/inventory" && store.unreadable) {
      return json({ error: "Inventory store is unavailable: Failed to parse JSON from /data/_inventory.json: EOF" }, 503, "Service Unavailable");
    }
    if (key === "GET /api/inventory") return json(store.items);
    if (key === "GET /api/inventory/locations") return json(store.locations);
    if (key === "GET /api/inventory/activity") return json(store.activity);
    if (key === "GET /api/tasks") return json(store.tasks);
    if (key === "DELETE /api/inventory/activity") {
      store.activity = [];
      return json({ status: "ok", removed: 1 });
    }
    if (key === "POST /api/inventory") {
      store.items.push(body as unknown as InventoryItem);
      return json(body);
    }
    if (key === "POST /api/translate/batch") return json({ translations: (body.texts as string[]).map((text) => "EN:" + text) });
    if (key === "POST /api/inventory/locations") {
      store.locations.push(body as unknown as InventoryLocation);
      return json(body);
    }
    const change = path.match(/^\/api\/inventory\/([^/]+)\/(consume|restock)$/);
    if (change && request.method === "POST") {
      const stored = store.items.find((entry) => entry.id === change[1])!;
      const amount = body.amount as number;
      stored.quantity = change[2] === "consume" ? Math.max(0, stored.quantity - amount) : stored.quantity + amount;
      return json(stored);
    }
    const location = path.match(/^\/api\/inventory\/locations\/(.+)$/);
    if (location && request.method === "PUT") {
      store.locations = store.locations.map((loc) => (loc.id === decodeURIComponent(location[1]!) ? (body as unknown as InventoryLocation) : loc));
      return json(body);
    }
    if (location && request.method === "DELETE") {
      const id = decodeURIComponent(location[1]!);
      store.locations = store.locations.filter((loc) => loc.id !== id);
      store.items.forEach((entry) => entry.locationId === id && (entry.locationId = "loc-1"));
      return json({ deleted: id, status: "ok" });
    }
    const deleted = path.match(/^\/api\/inventory\/([^/]+)$/);
    if (deleted && request.method === "DELETE") {
      store.items = store.items.filter((entry) => entry.id !== decodeURIComponent(deleted[1]!));
      return json({ deleted: decodeURIComponent(deleted[1]!), status: "ok" });
    }
    return json({});
  });
}

async function settle(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

async function open() {
  render(<InventoryScreen />);
  await settle();
}

const card = (id: string) => document.querySelector<HTMLElement>(`.stock-card[data-id="${id}"]`)!;
const cardQuantities = () => [...document.querySelectorAll(".stock-card")].map((c) => [c.getAttribute("data-id"), c.querySelector(".stock-qty")!.textContent, c.getAttribute("data-state")]);
const writes = () => seen.filter((r) => r.method !== "GET").map((r) => [r.method, new URL(r.url).pathname + new URL(r.url).search, r.body]);
const dialog = () => within(screen.getByRole("dialog"));

beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
  sessionStorage.setItem("kivo-field-session-token", "S1");
  localStorage.setItem("kivo-mesh-name", "Ana");
  language.value = speak("en");
  vi.useFakeTimers({ now: Date.parse("2026-12-20T12:00:00.000Z") });
  vi.spyOn(console, "info").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  store = {
    items: [],
    locations: [
      { id: "loc-1", name: "Main Tent" },
      { id: "loc-2", name: "Store" },
    ],
    activity: [],
    tasks: [],
    fail: new Set(),
  };
  conductor();
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("cards and shortages", () => {
  it("colours by alert level, lists merged shortages of the shown location and purpose only", async () => {
    store.items = [
      item("a", "Soap", 10, 10),
      item("b", "Gloves", 12, 10),
      item("c", "Masks", 15, 10),
      item("d", "Buckets", 0, 0),
      item("e", "gloves ", 0, 2),
      item("f", "Soap", 1, 10, { locationId: "loc-2" }),
      item("g", "Rice", 0, 10, { purpose: "food" }),
      item("h", "Tarps", 3, 5, { purpose: "" }),
      item("i", " TARPS", 4, 8),
    ];
    await open();
    expect(cardQuantities()).toEqual([
      ["a", "10", "critical"],
      ["b", "12", "low"],
      ["c", "15", "good"],
      ["d", "0", "good"],
      ["e", "0", "critical"],
      ["h", "3", "critical"],
      ["i", "4", "critical"],
    ]);
    const shortages = [...document.querySelectorAll(".shortage strong")].map((s) => s.textContent);
    // "gloves " alone (0 at 2) would be short; merged with "Gloves" it is one line of 12 at 10
    // the two tarps cards are one shortage of 7 at 8
    expect(shortages).toEqual(["Soap is at or below alert level", "Tarps is at or below alert level"]);
    expect(card("c").querySelector<HTMLElement>(".stock-bar-fill")!.style.width).toBe("50%");
    expect(card("d").querySelector<HTMLElement>(".stock-bar-fill")!.style.width).toBe("100%");

    fireEvent.click(screen.getByRole("tab", { name: "Food Stock" }));
    expect(cardQuantities()).toEqual([["g", "0", "critical"]]);
  });
});

describe("take and add", () => {
  it("takes 3 as the stored name, refuses more than there is, and disables Take at 0", async () => {
    store.items = [item("soap-1", "Soap", 5, 2)];
    await open();
    fireEvent.click(within(card("soap-1")).getByText("Take"));
    const amount = dialog().getByRole("textbox");
    fireEvent.change(amount, { target: { value: "6x" } });
    expect((amount as HTMLInputElement).value).toBe("6");
    expect(dialog().getByText("Confirm -6")).toHaveProperty("disabled", true);
    fireEvent.change(amount, { target: { value: "" } });
    expect(dialog().getByText("Confirm -0")).toHaveProperty("disabled", true);
    fireEvent.change(amount, { target: { value: "3" } });
    fireEvent.click(dialog().getByText("Confirm -3"));
    await settle();
    expect(writes()).toEqual([["POST", "/api/inventory/soap-1/consume?modified_by=Ana", { amount: 3 }]]);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(cardQuantities()).toEqual([["soap-1", "2", "critical"]]);

    fireEvent.click(within(card("soap-1")).getByText("Take"));
    fireEvent.change(dialog().getByRole("textbox"), { target: { value: "2" } });
    fireEvent.click(dialog().getByText("Confirm -2"));
    await settle();
    expect(store.items[0]!.quantity).toBe(0);
    expect(within(card("soap-1")).getByText("Take")).toHaveProperty("disabled", true);
  });

  it("shows an add at once and, when the backend refuses it, the stored quantity again", async () => {
    store.items = [item("soap-1", "Soap", 5, 2)];
    store.fail.add("POST /api/inventory/soap-1/restock");
    await open();
    fireEvent.click(within(card("soap-1")).getByText("Add"));
    fireEvent.change(dialog().getByRole("textbox"), { target: { value: "4" } });
    fireEvent.click(dialog().getByText("Confirm +4"));
    expect(cardQuantities()).toEqual([["soap-1", "9", "good"]]);
    await settle();
    expect(cardQuantities()).toEqual([["soap-1", "5", "good"]]);
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("new items", () => {
  async function addPreset(preset: string, quantity: string) {
    fireEvent.click(screen.getByText("+ Item"));
    fireEvent.change(dialog().getByRole("combobox", { name: "Preset" }), { target: { value: preset } });
    fireEvent.change(dialog().getByText("Initial Qty").querySelector("input")!, { target: { value: quantity } });
    fireEvent.click(dialog().getByText("Create Item"));
    await settle();
  }

  it.each([
    ["4", [["POST", "/api/inventory/soap-1/restock?modified_by=Ana", { amount: 4 }]], "9"],
    ["0", [], "5"],
  ])("merges the preset soap into Soap with quantity %s", async (quantity, expected, shown) => {
    store.items = [item("soap-1", "Soap", 5, 2)];
    const alert = vi.spyOn(window, "alert").mockImplementation(() => {});
    await open();
    await addPreset("soap", quantity);
    expect(writes()).toEqual(expected);
    expect(alert.mock.calls).toEqual([["Soap is already tracked here. Use Add on its existing card to increase stock."]]);
    expect(card("soap-1").querySelector(".stock-qty")!.textContent).toBe(shown);
    expect(card("soap-1").querySelector(".stock-details")).not.toBeNull();
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("fills a preset's fields and stores its English texts", async () => {
    await open();
    fireEvent.click(screen.getByText("+ Item"));
    fireEvent.change(dialog().getByRole("combobox", { name: "Preset" }), { target: { value: "first-aid" } });
    const field = (name: string) => (dialog().getByRole("textbox", { name }) as HTMLInputElement).value;
    expect([field("Name"), field("Category")]).toEqual(["Basic First Aid Kit", "First Aid"]);
    fireEvent.click(dialog().getByText("Create Item"));
    await settle();
    const [, , body] = writes()[0]!;
    expect(body).toEqual({
      id: "inv-" + Date.parse("2026-12-20T12:00:00.000Z"),
      name: "Basic First Aid Kit",
      quantity: 0,
      minThreshold: 6,
      category: "First Aid",
      alternatives: ["Clean dressings and basic wound-care supplies"],
      locationId: "loc-1",
      purpose: "medical",
      unit: "kits",
      dietaryTags: [],
      bestBefore: "",
    });
    expect(cardQuantities()).toEqual([["inv-1797768000000", "0", "critical"]]);
  });

  it("stores a custom item's texts in English from a German interface, with the improvised alternative", async () => {
    language.value = speak("de");
    await open();
    fireEvent.click(screen.getByText("+ Item"));
    fireEvent.change(dialog().getByRole("textbox", { name: "Name" }), { target: { value: "  Seife " } });
    fireEvent.change(dialog().getByRole("textbox", { name: "Category" }), { target: { value: "Hygiene" } });
    fireEvent.click(dialog().getByText("Create Item"));
    await settle();
    const created = writes().find(([method, path]) => method === "POST" && path === "/api/inventory")!;
    expect(created[2]).toMatchObject({ name: "EN:Seife", category: "EN:Hygiene", alternatives: ["Improvised Alternative"], unit: "units" });
  });

  it("does nothing for an empty name and keeps the dialog when the backend refuses", async () => {
    store.fail.add("POST /api/inventory");
    await open();
    fireEvent.click(screen.getByText("+ Item"));
    fireEvent.click(dialog().getByText("Create Item"));
    await settle();
    expect(writes()).toEqual([]);
    fireEvent.change(dialog().getByRole("textbox", { name: "Name" }), { target: { value: "Rope" } });
    fireEvent.click(dialog().getByText("Create Item"));
    await settle();
    expect(writes().map(([method, path]) => method + " " + path)).toEqual(["POST /api/inventory"]);
    expect(screen.getByRole("dialog")).toBeTruthy();
  });
});

describe("the dialogs from the keyboard", () => {
  it.each([
    ["Take", (): HTMLElement => within(card("soap-1")).getByText("Take")],
    ["+ Item", (): HTMLElement => screen.getByText("+ Item")],
    ["⚙️ Configure", (): HTMLElement => screen.getByText("⚙️ Configure")],
  ])("%s opens a dialog that holds the focus, closes on Escape and gives the focus back", async (_, opener) => {
    store.items = [item("soap-1", "Soap", 5, 2)];
    await open();
    const button = opener();
    button.focus();
    fireEvent.click(button);
    const shown = screen.getByRole("dialog");
    expect(shown.contains(document.activeElement)).toBe(true);
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(button);
    expect(writes()).toEqual([]);
  });
});

describe("locations", () => {
  it("offers no delete for loc-1; deleting another needs two presses and selects loc-1", async () => {
    await open();
    fireEvent.click(screen.getByText("⚙️ Configure"));
    expect(dialog().queryByText("Delete Location")).toBeNull();
    fireEvent.click(dialog().getByText("Cancel"));

    fireEvent.change(screen.getByRole("combobox", { name: "Location" }), { target: { value: "loc-2" } });
    fireEvent.click(screen.getByText("⚙️ Configure"));
    fireEvent.click(dialog().getByText("Delete Location"));
    expect(writes()).toEqual([]);
    fireEvent.mouseLeave(dialog().getByText("Are you sure?"));
    fireEvent.click(dialog().getByText("Delete Location"));
    fireEvent.click(dialog().getByText("Are you sure?"));
    await settle();
    expect(writes()).toEqual([["DELETE", "/api/inventory/locations/loc-2", { id: "loc-2" }]]);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect((screen.getByRole("combobox", { name: "Location" }) as HTMLSelectElement).value).toBe("loc-1");
  });

  it("selects the first location when the shown one was deleted elsewhere", async () => {
    store.locations = [
      { id: "loc-1", name: "Main Tent" },
      { id: "loc-2", name: "Store" },
      { id: "loc-3", name: "Gate" },
    ];
    await open();
    fireEvent.change(screen.getByRole("combobox", { name: "Location" }), { target: { value: "loc-3" } });
    store.locations = [
      { id: "loc-2", name: "Store" },
      { id: "loc-1", name: "Main Tent" },
    ];
    await settle(INVENTORY_REFRESH_MS);
    expect((screen.getByRole("combobox", { name: "Location" }) as HTMLSelectElement).value).toBe("loc-2");
  });

  it("creates a new location with its English name and selects it", async () => {
    language.value = speak("de");
    await open();
    fireEvent.click(screen.getByText("+ Location"));
    fireEvent.change(dialog().getByRole("textbox"), { target: { value: " Lager " } });
    fireEvent.click(dialog().getByText("Save"));
    await settle();
    const id = "loc-" + Date.parse("2026-12-20T12:00:00.000Z");
    expect(writes().filter(([, path]) => path === "/api/inventory/locations")).toEqual([["POST", "/api/inventory/locations", { id, name: "EN:Lager" }]]);
    expect((screen.getByRole("combobox", { name: "Location" }) as HTMLSelectElement).value).toBe(id);
  });
});

describe("expanded card", () => {
  it("shows the details and deletes on the second press", async () => {
    store.items = [item("rice", "Rice", 4, 2, { purpose: "food", dietaryTags: ["Halal", "Vegan"], bestBefore: "2027-01-31", alternatives: ["Oats", "Maize"] })];
    await open();
    fireEvent.click(screen.getByRole("tab", { name: "Food Stock" }));
    fireEvent.click(card("rice").querySelector(".stock-card-head")!);
    const details = card("rice").querySelector(".stock-details")!;
    expect([...details.children].map((c) => c.textContent)).toEqual([
      "ID: rice",
      "Low Supply Alert Threshold: 2",
      "Fallback Solutions:",
      "OatsMaize",
      "HalalVegan",
      "Best before / expiry: 2027-01-31",
      "Delete Item",
    ]);
    fireEvent.click(within(card("rice")).getByText("Delete Item"));
    fireEvent.click(within(card("rice")).getByText("Are you sure?"));
    await settle();
    expect(writes()).toEqual([["DELETE", "/api/inventory/rice", { id: "rice" }]]);
    expect(document.querySelectorAll(".stock-card")).toHaveLength(0);
  });
});

describe("roster and activity", () => {
  it("lists open sanitation tasks and the log with its arrows, texts and filter", async () => {
    store.tasks = [
      task({ id: "t1", title: "Clean latrines", description: "Block B", category: "sanitation", status: "in_progress" }),
      task({ id: "t2", title: "Old", description: "", category: "sanitation", status: "done" }),
      task({ id: "t3", title: "Water run", description: "", category: "logistics", status: "open" }),
    ];
    store.activity = [
      { who: "Ana", action: "consumed 3x", action_type: "consumed", qty: 3, target: "Combat Gauze [Main Tent]", timestamp: "2026-12-20T11:59:01.000Z" },
      { who: "Ben", action: "restocked 2x", action_type: "restocked", qty: 2, target: "Soap [Store]", timestamp: "2026-12-20T11:00:00.000Z" },
      { who: "Cleo", action: "Roster: latrines", target: "Roster", timestamp: "2026-12-18T13:00:00.000Z" },
    ];
    await open();
    expect([...document.querySelectorAll(".roster-card")].map((c) => c.textContent)).toEqual(["Clean latrinesBlock BStatus: IN_PROGRESS"]);
    const log = () => [...document.querySelectorAll(".activity-entry")].map((e) => e.textContent);
    expect(screen.getByText("📋 Activity Log (3)")).toBeTruthy();
    expect(log()).toEqual([
      "▼ Ana Took 3x Standard Gauze [Main Tent] just now",
      "▲ Ben Added 2x Soap [Store] 1h ago",
      "▲ Cleo Roster: latrines Roster 1d ago",
    ]);
    expect((document.querySelector(".activity-entry span") as HTMLElement).style.color).toBe("rgb(231, 76, 60)");

    fireEvent.change(screen.getByRole("combobox", { name: "Activity filter" }), { target: { value: "Store" } });
    expect(log()).toEqual(["▲ Ben Added 2x Soap [Store] 1h ago"]);
    store.activity = [];
    fireEvent.click(screen.getByText("Clear"));
    await settle();
    expect(writes()).toEqual([["DELETE", "/api/inventory/activity", {}]]);
    // an empty log is folded; opened, it says why it is empty
    expect(screen.getByText("📋 Activity Log (0)").getAttribute("aria-expanded")).toBe("false");
    fireEvent.click(screen.getByText("📋 Activity Log (0)"));
    expect(screen.getByText("No activity for this location")).toBeTruthy();
  });

  it("shows no stock and says why when the conductor cannot read its store", async () => {
    store.items = [item("a", "Soap", 3, 1)];
    await open();
    store.unreadable = true;
    await settle(INVENTORY_REFRESH_MS);
    expect(cardQuantities()).toEqual([]);
    expect(screen.getByRole("alert").textContent).toBe(
      "Stock is unavailable: Inventory store is unavailable: Failed to parse JSON from /data/_inventory.json: EOF",
    );
    store.unreadable = false;
    await settle(INVENTORY_REFRESH_MS);
    expect(cardQuantities()).toEqual([["a", "3", "good"]]);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("keeps its lists when a refresh fails", async () => {
    store.items = [item("a", "Soap", 3, 1)];
    await open();
    store.fail.add("GET /api/inventory");
    await settle(INVENTORY_REFRESH_MS);
    expect(cardQuantities()).toEqual([["a", "3", "good"]]);
  });
});
