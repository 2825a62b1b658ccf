// The overview against a scripted conductor: counters and their targets, the panels, the
// summary with its printed page, and the family-lookup code.
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Profiler } from "react";
import type { InventoryItem, PatientSummary, Task } from "../bridge";
import { publish } from "../events";
import { TaskProvider } from "../tasks/TaskProvider";
import { fakeFetch, json } from "../testing/fakeBackend";
import { patientSummary, task as taskRecord, ward } from "../testing/records";
import { PRINT_FRAME_ID } from "../print/print";
import { DASHBOARD_REFRESH_MS, Dashboard } from "./Dashboard";

const item = (id: string, name: string, quantity: number, minThreshold: number): InventoryItem => ({
  id,
  name,
  quantity,
  minThreshold,
  category: "",
  alternatives: [],
  locationId: "loc-1",
  purpose: "medical",
});

const task = (id: string, title: string, extra: Partial<Task> = {}): Task =>
  taskRecord({ id, title, priority: "urgent", created_at: "2026-12-20T10:00:00Z", created_by: "x", ...extra });

let data: { wards: unknown[]; patients: Partial<PatientSummary>[]; items: InventoryItem[]; tasks: Task[]; qr: unknown; fail: boolean };

beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
  sessionStorage.setItem("kivo-field-session-token", "S1");
  vi.useFakeTimers();
  vi.spyOn(console, "info").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  data = {
    wards: [{ id: "w1" }, { id: "w2" }],
    patients: [{ status: "active" }, { status: "discharged" }, { status: "transferred" }, { status: "critical" }],
    items: [item("a", "Water ", 3, 5), item("b", "water", 1, 0), item("c", "Soap", 0, 0)],
    tasks: [],
    qr: { url: "https://10.0.0.5:7780/lookup", qr_image: "data:image/png;base64,AAAA" },
    fail: false,
  };
  fakeFetch((request) => {
    const path = new URL(request.url).pathname;
    if (data.fail && request.method === "GET") return json({ error: "down" }, 500, "Internal Server Error");
    if (path === "/api/wards") return json(data.wards.map((fields, n) => ward({ id: "w" + n, ...(fields as object) })));
    if (path === "/api/patients") return json(data.patients.map((fields, n) => patientSummary({ id: "PAT-" + n, ...fields })));
    if (path === "/api/inventory") return json(data.items);
    if (path === "/api/tasks") return json(data.tasks);
    if (path === "/api/public/qr") return data.qr ? json(data.qr) : json({ error: "no" }, 503, "Service Unavailable");
    return json([]);
  });
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  document.getElementById(PRINT_FRAME_ID)?.remove();
});

async function settle(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

async function open(onSelectTab = vi.fn()) {
  render(
    <TaskProvider>
      <Dashboard onSelectTab={onSelectTab} />
    </TaskProvider>,
  );
  await settle();
  return onSelectTab;
}

const cards = (root: ParentNode = document) =>
  [...root.querySelectorAll<HTMLElement>(".dashboard-card")].map((card) => [
    card.querySelector(".dashboard-card-label")!.textContent,
    card.querySelector(".dashboard-card-value")!.textContent,
    card.querySelector<HTMLElement>(".dashboard-card-value")!.style.color,
    card.title,
  ]);

describe("counters", () => {
  it("counts people still supported, merged stock lines and open needs, in their colours", async () => {
    data.tasks = [task("t1", "Water run"), task("t2", "Old", { status: "done" }), task("t3", "Gone", { status: "cancelled" })];
    await open();
    expect(cards()).toEqual([
      ["Households / sites", "2", "var(--accent)", "Open households / sites"],
      ["People supported", "2", "rgb(88, 166, 255)", "Open people supported"],
      ["Open fieldkit needs", "1", "rgb(215, 168, 75)", "Open open fieldkit needs"],
      // "Water " and "water": one line of 4 at threshold 5; "Soap" at threshold 0 is never an alert
      ["Stock alerts", "1", "rgb(231, 76, 60)", "Open stock alerts"],
    ]);
  });

  it("reads again every 15 s and on a stock change, and keeps the figures when a read fails", async () => {
    await open();
    data.items = [];
    await settle(DASHBOARD_REFRESH_MS - 1);
    expect(cards()[3]![1]).toBe("1");
    await settle(1);
    expect(cards()[3]!.slice(1, 3)).toEqual(["0", "rgb(63, 185, 80)"]);
    data.items = [item("x", "Rice", 0, 1), item("y", "Oil", 0, 1)];
    publish("kivo-inventory-update");
    await settle();
    expect(cards()[3]![1]).toBe("2");
    data.fail = true;
    await settle(DASHBOARD_REFRESH_MS);
    expect(cards().map((c) => c[1])).toEqual(["2", "2", "0", "2"]);
  });

  it("renders nothing again while the conductor's lists stay the same, and the new figures once they change", async () => {
    data.tasks = [task("t1", "Water run", { status: "open" })];
    const commits: string[] = [];
    render(
      <TaskProvider>
        <Profiler id="overview" onRender={(_id, phase) => commits.push(phase)}>
          <Dashboard onSelectTab={vi.fn()} />
        </Profiler>
      </TaskProvider>,
    );
    await settle();
    expect(cards().map((c) => c[1])).toEqual(["2", "2", "1", "1"]);
    commits.length = 0;
    // two more readings of the same counters
    await settle(2 * DASHBOARD_REFRESH_MS);
    expect(commits).toEqual([]);
    data.wards = [{ id: "w1" }];
    await settle(DASHBOARD_REFRESH_MS);
    expect(commits).toEqual(["update"]);
    expect(cards().map((c) => c[1])).toEqual(["1", "2", "1", "1"]);
  });

  it.each([
    ["Households / sites", "ward"],
    ["People supported", "ward"],
    ["Stock alerts", "inventory"],
  ])("the %s card opens the %s tab", async (label, tab) => {
    const onSelectTab = await open();
    fireEvent.click(screen.getByText(label));
    expect(onSelectTab.mock.calls).toEqual([[tab]]);
  });

  it("the open-needs card opens the tasks panel and scrolls to it without changing the tab", async () => {
    const scrolled: Element[] = [];
    Element.prototype.scrollIntoView = function (this: Element) {
      scrolled.push(this);
    };
    const onSelectTab = await open();
    const panel = document.querySelector('[data-panel="tasks"]')!;
    expect(panel.querySelector(".dashboard-panel-body")).toBeNull();
    fireEvent.click(screen.getByText("Open fieldkit needs"));
    await settle();
    expect(panel.querySelector(".dashboard-panel-body")).not.toBeNull();
    expect(scrolled).toEqual([panel]);
    expect(onSelectTab).not.toHaveBeenCalled();
  });
});

describe("panels and actions", () => {
  it("starts with three closed panels whose borders start 0, 12 and 24 s into the cycle", async () => {
    await open();
    const panels = [...document.querySelectorAll<HTMLElement>(".dashboard-panel")];
    expect(panels.map((p) => [p.querySelector(".dashboard-panel-head span")!.textContent, p.style.animationDelay, p.querySelector(".dashboard-panel-body")])).toEqual([
      ["🌐 Fieldkit Network", "0s", null],
      ["📋 Fieldkit Needs & Tasks", "-12s", null],
      ["📦 Food, Water & Shared Stock", "-24s", null],
    ]);
    // the border's rings, which take the delay from their panel
    expect(panels.map((p) => p.querySelectorAll(":scope > .dashboard-panel-frame[aria-hidden='true']").length)).toEqual([1, 1, 1]);
  });

  it.each([
    ["📢 Announce", ".announcement-form, [aria-label='announcement']"],
    ["🚨 Emergency", ".emergency-form"],
  ])("%s opens the tasks panel with its form", async (button, form) => {
    await open();
    fireEvent.click(screen.getByText(button));
    await settle();
    expect(document.querySelector('[data-panel="tasks"] .dashboard-panel-body')).not.toBeNull();
    expect(document.querySelector(form)).not.toBeNull();
  });

  it("switches to the children's zone", async () => {
    const onSelectTab = await open();
    fireEvent.click(screen.getByText("🧸 Davoz Erez"));
    expect(onSelectTab.mock.calls).toEqual([["childrens"]]);
  });
});

describe("summary", () => {
  function printed() {
    const frame = document.getElementById(PRINT_FRAME_ID) as HTMLIFrameElement;
    return frame.contentDocument!;
  }

  it("lists open needs with assignee and priority, counts assistance in red, prints escaped text", async () => {
    data.tasks = [
      task("t1", "<b>x</b>", { assignee_name: "Ana", priority: "critical", category: "bed_assist" }),
      task("t2", "Water run", { request_kind: "assistance", status: "in_progress" }),
      task("t3", "Done", { status: "done", request_kind: "assistance" }),
    ];
    await open();
    fireEvent.click(screen.getByText("🖨️ Fieldkit Summary"));
    const modal = within(screen.getByRole("dialog", { name: "Fieldkit Summary" }));
    expect([...document.querySelectorAll(".summary-needs li")].map((li) => li.textContent)).toEqual(["<b>x</b>Ana · critical", "Water runUnassigned · urgent"]);
    const assistance = modal.getByText("2 active assistance requests");
    expect(assistance.style.color).toBe("rgb(231, 76, 60)");

    fireEvent.click(modal.getByText("🖨 Print"));
    const page = printed();
    expect(page.title).toBe("KIVO Fieldkit Summary");
    expect([...page.querySelectorAll("li")].map((li) => li.innerHTML)).toEqual(["<b>&lt;b&gt;x&lt;/b&gt;</b> — Ana", "<b>Water run</b>"]);
    fireEvent.click(modal.getByText("✕"));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it.each([
    [[], "No open fieldkit needs.", null],
    [[task("a", "A", { category: "bed_assist" })], null, "1 active assistance request"],
  ])("with %j open it shows %s / %s", async (tasks, none, assistance) => {
    data.tasks = tasks as Task[];
    await open();
    fireEvent.click(screen.getByText("🖨️ Fieldkit Summary"));
    const modal = screen.getByRole("dialog", { name: "Fieldkit Summary" });
    expect(within(modal).queryByText("No open fieldkit needs.")?.textContent ?? null).toBe(none);
    expect(modal.querySelector(".summary-assistance")?.textContent ?? null).toBe(assistance);
  });
});

describe("family lookup", () => {
  it("shows the code at 200 × 200 with its link, and prints the page for families", async () => {
    await open();
    fireEvent.click(screen.getByText("📱 Family Lookup QR"));
    await settle();
    const overlay = screen.getByRole("dialog", { name: "Family Lookup" });
    const image = within(overlay).getByAltText("Family Lookup QR") as HTMLImageElement;
    expect([image.getAttribute("width"), image.getAttribute("height"), image.getAttribute("src")]).toEqual(["200", "200", "data:image/png;base64,AAAA"]);
    expect(overlay.querySelector("code")!.textContent).toBe("https://10.0.0.5:7780/lookup");
    expect(overlay.style.background).toBe("rgba(0, 0, 0, 0.85)");
    fireEvent.click(within(overlay).getByText("🖨 Print"));
    const page = (document.getElementById(PRINT_FRAME_ID) as HTMLIFrameElement).contentDocument!;
    expect([page.querySelector("h1")!.textContent, ...[...page.querySelectorAll("p")].map((p) => p.textContent)]).toEqual([
      "📱 Patient Family Lookup",
      "Scan to search for your family member",
      "https://10.0.0.5:7780/lookup",
    ]);
    fireEvent.click(within(overlay).getByText("✕"));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("shows nothing when the link cannot be read", async () => {
    data.qr = null;
    await open();
    fireEvent.click(screen.getByText("📱 Family Lookup QR"));
    await settle();
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});
