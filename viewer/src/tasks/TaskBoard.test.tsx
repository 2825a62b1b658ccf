// The shared task list and the board, in a browser and in the desktop window.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Task } from "../bridge";
import type { HubMessage } from "../events";
import { fakeFetch, fakeShell, json, removeShell, type SeenRequest } from "../testing/fakeBackend";

type Modules = {
  TaskProvider: typeof import("./TaskProvider").TaskProvider;
  useTasks: typeof import("./TaskProvider").useTasks;
  TaskBoard: typeof import("./TaskBoard").TaskBoard;
  publish: typeof import("../events").publish;
};

const NOW = Date.parse("2026-03-01T12:00:00.000Z");

function task(id: string, fields: Partial<Task> = {}): Task {
  return {
    id,
    title: "Task " + id,
    description: "",
    priority: "normal",
    category: "",
    due_hint: "",
    created_by: "Ben",
    status: "open",
    created_at: new Date(NOW - 120000).toISOString(),
    ...fields,
  };
}

let m: Modules;
let played: string[];

async function load(): Promise<Modules> {
  vi.resetModules();
  const [provider, board, events] = await Promise.all([import("./TaskProvider"), import("./TaskBoard"), import("../events")]);
  return { TaskProvider: provider.TaskProvider, useTasks: provider.useTasks, TaskBoard: board.TaskBoard, publish: events.publish };
}

type Route = (url: URL, request: SeenRequest) => Response | Promise<Response> | null;

function browser(tasks: () => Task[], route: Route = () => null): SeenRequest[] {
  sessionStorage.setItem("kivo-field-session-token", "FS-1");
  return fakeFetch((request) => {
    const url = new URL(request.url);
    const answer = route(url, request);
    if (answer) return answer;
    if (url.pathname === "/api/tasks" && request.method === "GET") return json(tasks());
    if (url.pathname === "/api/tasks" && request.method === "POST") return json(task("T-new", request.body as Partial<Task>));
    const stored = /^\/api\/tasks\/([^/]+)$/.exec(url.pathname);
    if (stored && request.method === "PUT") return json(task(decodeURIComponent(stored[1]!), request.body as Partial<Task>));
    if (url.pathname === "/api/roster" || url.pathname === "/api/wards") return json([]);
    return json({});
  });
}

async function settle(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

async function renderBoard() {
  const view = render(
    <m.TaskProvider>
      <m.TaskBoard />
    </m.TaskProvider>,
  );
  await settle(0);
  return view;
}

const cards = (container: HTMLElement) =>
  [...container.querySelectorAll<HTMLElement>(".task-card")].map((card) => card.dataset.taskId);

beforeEach(async () => {
  localStorage.clear();
  sessionStorage.clear();
  vi.useFakeTimers({ now: NOW });
  vi.spyOn(console, "info").mockImplementation(() => {});
  played = [];
  vi.stubGlobal(
    "Audio",
    class {
      volume = 1;
      constructor(readonly src: string) {}
      play() {
        played.push(decodeURI(this.src) + " @" + this.volume);
        return Promise.resolve();
      }
    },
  );
  localStorage.setItem("kivo-mesh-name", "Ana");
  localStorage.setItem("kivo-mesh-client-id", "node-ana-0001");
  m = await load();
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  removeShell();
});

describe("the shared task list", () => {
  it("fetches on the next turn and every 30 s; a failed refresh keeps the list", async () => {
    let fail = false;
    const seen = browser(
      () => [task("a")],
      (url, r) => (fail && url.pathname === "/api/tasks" && r.method === "GET" ? json({}, 500, "Boom") : null),
    );
    const { container } = await renderBoard();
    const lists = () => seen.filter((r) => r.url.endsWith("/api/tasks")).length;
    expect(lists()).toBe(1);
    expect(cards(container)).toEqual(["a"]);
    fail = true;
    await settle(30000);
    expect(lists()).toBe(2);
    expect(cards(container)).toEqual(["a"]);
  });

  it("applies hub events to the current list; an event without a task refreshes 200 ms after the last", async () => {
    let listed = [task("a")];
    const seen = browser(() => listed);
    const { container } = await renderBoard();
    const send = (detail: HubMessage) =>
      act(() => {
        m.publish("kivo-task-update", detail);
      });
    await send({ type: "task_update", task: task("zzz", { title: "unknown" }) });
    expect(cards(container)).toEqual(["a"]);
    await send({ type: "new_task_notify", task: task("b", { priority: "critical" }) });
    await send({ type: "new_task_notify", task: task("b", { priority: "critical" }) });
    expect(cards(container)).toEqual(["b", "a"]);
    expect(played).toEqual(["/data/sounds/message alert.wav @0.3"]);

    listed = [task("c")];
    const lists = () => seen.filter((r) => r.url.endsWith("/api/tasks")).length;
    await send({ type: "task_update" });
    await settle(150);
    await send({ type: "task_complete", task: null });
    await settle(150);
    expect(lists()).toBe(1);
    await settle(50);
    expect(lists()).toBe(2);
    expect(cards(container)).toEqual(["c"]);
  });

  it("highlights a new task for 800 ms, even when the list changes meanwhile", async () => {
    browser(() => [task("a")]);
    const { container } = await renderBoard();
    const fresh = () => [...container.querySelectorAll(".task-card-new")].map((c) => (c as HTMLElement).dataset.taskId);
    await act(async () => {
      m.publish("kivo-task-update", { type: "new_task_notify", task: task("b") });
    });
    expect(fresh()).toEqual(["b"]);
    await settle(400);
    await act(async () => {
      m.publish("kivo-task-update", { type: "task_update", task: task("a", { title: "changed" }) });
    });
    await settle(400);
    expect(fresh()).toEqual([]);
  });

  // the lookup page is public, and a patient's role may not read the board (its requests
  // would only ever get 403)
  it.each([
    { where: "the public lookup page", path: "/lookup", role: null },
    { where: "the patient portal's path", path: "/patient", role: null },
    { where: "a device joined as a patient", path: "/", role: "patient" },
  ])("on $where asks for no task", async ({ path, role }) => {
    window.history.replaceState(null, "", path);
    if (role) localStorage.setItem("kivo-mesh-role", role);
    try {
      const seen = browser(() => [task("a")]);
      render(
        <m.TaskProvider>
          <span />
        </m.TaskProvider>,
      );
      await settle(60000);
      m.publish("kivo-task-update", { type: "task_updated" });
      await settle(1000);
      expect(seen.filter((r) => r.url.includes("/api/"))).toEqual([]);
    } finally {
      window.history.replaceState(null, "", "/");
    }
  });

  it("refuses use outside the provider", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const Probe = () => {
      m.useTasks();
      return null;
    };
    expect(() => render(<Probe />)).toThrow("useTasks must be used within TaskProvider");
  });

  it("counts my open tasks as unread until marked seen, and keeps the seen count", async () => {
    browser(() => [task("a"), task("b", { assignee_name: "ana" }), task("c", { assignee_name: "Ben" }), task("d", { status: "done" })]);
    let store: ReturnType<Modules["useTasks"]> | null = null;
    const Probe = () => {
      store = m.useTasks();
      return null;
    };
    render(
      <m.TaskProvider>
        <Probe />
      </m.TaskProvider>,
    );
    await settle(1);
    expect(store!.unread).toBe(2);
    act(() => store!.markTasksSeen());
    expect(store!.unread).toBe(0);
    expect(localStorage.getItem("kivo-mesh-last-seen-tasks")).toBe("2");
  });
});

describe("cards and listing", () => {
  it.each([
    [5, "5m left", "#e74c3c", true],
    [6, "6m left", "#f0a500", false],
    [60, "1h 0m left", "#f0a500", false],
    [-1, "OVERDUE", "#e74c3c", true],
  ])("escalation %i min away reads %s", async (minutes, text, color, critical) => {
    browser(() => [task("a", { escalate_at: new Date(NOW + minutes * 60000).toISOString() })]);
    const { container } = await renderBoard();
    const countdown = container.querySelector<HTMLElement>(".task-countdown")!;
    expect(countdown.textContent).toBe(text);
    expect(countdown.style.color).toBe(hexToRgb(color));
    expect(countdown.classList.contains("critical")).toBe(critical);
  });

  it("a task arriving between two clock ticks is measured against the current time", async () => {
    browser(() => [task("a")]);
    const { container } = await renderBoard();
    await settle(10_000);
    const escalate_at = new Date(Date.now() + 5 * 60000).toISOString();
    await act(async () => {
      m.publish("kivo-task-update", { type: "new_task_notify", task: task("b", { escalate_at }) });
    });
    expect(container.querySelector('[data-task-id="b"] .task-countdown')?.textContent).toBe("5m left");
  });

  it("lists five of seven finished tasks and the rest as a count; open ones first by priority", async () => {
    const finished = [1, 2, 3, 4, 5, 6, 7].map((n) => task("f" + n, { status: n === 7 ? "cancelled" : "done" }));
    browser(() => [
      task("low", { priority: "low" }),
      task("high", { priority: "urgent" }),
      task("crit", { priority: "critical" }),
      task("norm", { priority: "normal" }),
      ...finished,
    ]);
    const { container } = await renderBoard();
    expect(cards(container)).toEqual(["crit", "high", "norm", "low", "f1", "f2", "f3", "f4", "f5"]);
    expect(container.querySelector(".task-completed-heading")?.textContent).toBe("Completed (7)");
    expect(container.querySelector(".task-more")?.textContent).toBe("+2 more completed");
    expect(container.querySelector<HTMLElement>('[data-task-id="high"]')!.style.borderLeft).toBe("4px solid rgb(240, 165, 0)");
    expect(container.querySelector(".task-critical-count")?.textContent).toBe("1 CRITICAL");
  });

  it("a cancelled task's badge reads its status value; an assistance request shows its details", async () => {
    browser(() => [
      task("c", { status: "cancelled" }),
      task("h", { request_kind: "assistance", assistance_type: "bed_pan_help", location_snapshot: "Ward A bed 3" }),
    ]);
    const { container } = await renderBoard();
    expect(container.querySelector('[data-task-id="c"] .task-status')?.textContent).toBe("cancelled");
    expect(container.querySelector('[data-task-id="h"] .task-assistance')?.textContent).toBe(
      "PATIENT ASSISTANCE bed pan help · Ward A bed 3",
    );
    expect(container.querySelector('[data-task-id="h"] .task-meta')?.textContent).toBe("By: Ben · 2m ago");
  });

  it("the filter shows assistance requests only", async () => {
    browser(() => [task("a"), task("b", { category: "bed_assist" }), task("c", { request_kind: "assistance" })]);
    const { container } = await renderBoard();
    fireEvent.click(screen.getByText("All tasks"));
    expect(cards(container)).toEqual(["b", "c"]);
    expect(screen.getByText("Patient assistance only")).toBeTruthy();
  });
});

function hexToRgb(hex: string): string {
  const full = hex.length === 4 ? "#" + [...hex.slice(1)].map((c) => c + c).join("") : hex;
  const n = Number.parseInt(full.slice(1), 16);
  return `rgb(${(n >> 16) & 255}, ${(n >> 8) & 255}, ${n & 255})`;
}

describe("actions in a browser", () => {
  it("creates a task with its escalation time and plays the announcement sound", async () => {
    const seen = browser(() => []);
    await renderBoard();
    fireEvent.click(screen.getByText("+ Task"));
    const create = screen.getByText("Create Task") as HTMLButtonElement;
    expect(create.disabled).toBe(true);
    fireEvent.change(screen.getByPlaceholderText("Task title"), { target: { value: "Water run" } });
    fireEvent.change(screen.getByLabelText("escalation"), { target: { value: "5" } });
    fireEvent.click(create);
    await settle(1);
    const post = seen.find((r) => r.url.endsWith("/api/tasks") && r.method === "POST");
    expect(post?.body).toEqual({
      title: "Water run",
      description: "",
      priority: "normal",
      category: "",
      due_hint: "",
      created_by: "Ana",
      escalate_at: "2026-03-01T12:05:00.000Z",
    });
    expect(played).toEqual(["/data/sounds/triage announcement.wav @0.3"]);
    expect(screen.queryByPlaceholderText("Task title")).toBeNull();
  });

  it("a device named Unknown cannot claim, whatever its client id", async () => {
    localStorage.setItem("kivo-mesh-name", "Unknown");
    const seen = browser(() => [task("a")]);
    await renderBoard();
    fireEvent.click(screen.getByText("Claim"));
    await settle(1);
    expect(screen.getByRole("alert").textContent).toBe("Set your Fieldkit network identity before claiming a task.");
    expect(seen.some((r) => r.url.includes("/claim"))).toBe(false);
  });

  it("claims with the client id and name; a refused claim shows the bridge's text", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    let refuse = false;
    let listed = [task("a")];
    const seen = browser(
      () => listed,
      (url) => {
        if (url.pathname !== "/api/tasks/a/claim") return null;
        if (refuse) return json({ error: "already" }, 409, "Conflict");
        listed = [task("a", { status: "assigned", assignee_name: "Ana" })];
        return json(listed[0]);
      },
    );
    const { container } = await renderBoard();
    fireEvent.click(screen.getByText("Claim"));
    await settle(1);
    // the conductor takes the claimant from the field session; the body is not read
    expect(seen.find((r) => r.url.endsWith("/claim"))?.url).toBe("http://localhost:3000/api/tasks/a/claim");
    expect(container.querySelector(".task-status")?.textContent).toBe("Assigned");
    refuse = true;
    await act(async () => {
      m.publish("kivo-task-update", { type: "task_update", task: task("a") });
    });
    fireEvent.click(screen.getByText("Claim"));
    await settle(1);
    expect(screen.getByRole("alert").textContent).toBe("HTTP 409: Conflict");
  });

  it("reassigning offers only connected members and sends the member's name with status assigned", async () => {
    const seen = browser(
      () => [task("a")],
      (url) =>
        url.pathname === "/api/roster"
          ? json([
              { id: "m1", name: "Ben", role: "medic", skills: [], status: "connected", assigned_task: "", notes: "" },
              { id: "m2", name: "Cleo", role: "responder", skills: [], status: "offline", assigned_task: "", notes: "" },
            ])
          : null,
    );
    const { container } = await renderBoard();
    fireEvent.click(screen.getByText("Reassign"));
    const select = container.querySelector<HTMLSelectElement>(".task-reassign")!;
    expect([...select.options].map((o) => o.textContent)).toEqual(["Assign to...", "Ben (medic)"]);
    fireEvent.change(select, { target: { value: "m1" } });
    await settle(1);
    const put = seen.find((r) => r.method === "PUT");
    expect(put?.url).toBe("http://localhost:3000/api/tasks/a");
    expect(put?.body).toMatchObject({ id: "a", assignee_name: "Ben", status: "assigned" });
    expect(container.querySelector(".task-reassign")).toBeNull();
  });

  it("rings about a critical task for all hands", async () => {
    const seen = browser(() => [task("a", { priority: "critical", title: "Water run" })]);
    const { container } = await renderBoard();
    const bell = container.querySelector<HTMLButtonElement>(".task-bell")!;
    expect(bell.title).toBe("Alert all");
    fireEvent.click(bell);
    await settle(1);
    expect(seen.find((r) => r.url.endsWith("/api/mesh/alert"))?.body).toEqual({
      ward: "",
      bed: "",
      categories: ["all_hands"],
      categories_text: "Alert all",
      sender_name: "Ana",
      notes: "Task: Water run",
    });
    expect(bell.classList.contains("lit")).toBe(true);
    await settle(2000);
    expect(bell.classList.contains("lit")).toBe(false);
  });

  it("removes a finished task after confirmation", async () => {
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(true);
    let listed = [task("a", { status: "done", title: "Water run" })];
    const seen = browser(
      () => listed,
      (_, r) => (r.method === "DELETE" ? ((listed = []), json({ deleted: "a" })) : null),
    );
    const { container } = await renderBoard();
    fireEvent.click(container.querySelector(".task-remove")!);
    await settle(1);
    expect(confirm).toHaveBeenCalledWith('Remove completed task "Water run" from the board?');
    expect(seen.find((r) => r.method === "DELETE")?.url).toBe("http://localhost:3000/api/tasks/a");
    expect(cards(container)).toEqual([]);
  });
});

describe("actions in the desktop window", () => {
  it.each([
    ["claim", "Claim", "claim_task", task("a"), "Task already claimed by Ben"],
    ["removal", "×", "delete_task", task("a", { status: "done" }), "Task not found"],
  ])("a failed %s shows the command's own text", async (_, button, command, listed, text) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    vi.spyOn(window, "confirm").mockReturnValue(true);
    const { calls } = fakeShell((name) => {
      if (name === "list_tasks") return [listed];
      if (name === command) return Promise.reject(text);
      return [];
    });
    m = await load();
    await renderBoard();
    fireEvent.click(screen.getByText(button));
    await settle(1);
    expect(screen.getByRole("alert").textContent).toBe(text);
    if (command === "claim_task") {
      expect(calls.find((c) => c.name === "claim_task")?.args).toEqual({
        taskId: "a",
        memberId: "node-ana-0001",
        memberName: "Ana",
      });
    }
  });

  it("a board the conductor cannot read shows no task and says why", async () => {
    const text = "Task store is unavailable: Failed to parse JSON from /data/_tasks.json: EOF";
    fakeShell((name) => (name === "list_tasks" ? Promise.reject(text) : []));
    m = await load();
    const { container } = await renderBoard();
    await settle(1);
    expect(cards(container)).toEqual([]);
    expect(screen.getByRole("alert").textContent).toBe("Tasks are unavailable: " + text);
  });

  it("the task-created event puts a new task first, once", async () => {
    let emit: ((event: { event: string; payload: unknown }) => void) | null = null;
    const { shell } = fakeShell((name) => (name === "list_tasks" ? [task("a")] : []));
    (shell.listen as unknown as { mockImplementation: (f: (name: string, cb: typeof emit) => Promise<() => void>) => void }).mockImplementation(
      async (_name, callback) => {
        emit = callback;
        return () => {};
      },
    );
    m = await load();
    const { container } = await renderBoard();
    act(() => emit!({ event: "task-created", payload: task("n") }));
    act(() => emit!({ event: "task-created", payload: task("n") }));
    expect(cards(container)).toEqual(["n", "a"]);
  });
});
