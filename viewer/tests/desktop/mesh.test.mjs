// The window as the mesh leader: its hub connection on the loopback hub, and the tasks board's
// failures shown with the command's own text.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { waitFor } from "../support/processes.mjs";
import { DesktopApp } from "./harness.mjs";

describe("the window as the leader", () => {
  let app;

  beforeAll(async () => {
    app = await DesktopApp.start();
    await app.listenersUp();
    await app.openAsLeader();
    await waitFor("the top bar", () => app.evaluate(() => document.querySelector(".topbar") !== null), 30_000);
    // the tasks board sits in the overview's needs panel, closed at first
    await app.evaluate(() => document.querySelector('.dashboard-panel[data-panel="tasks"] > .dashboard-panel-head').click());
  });

  afterAll(async () => {
    if (app) expect(await app.stop()).toBe(0);
  });

  const invoke = (name, args) => app.evaluate((n, a) => window.__KIVO__.invoke(n, a), name, args);

  it("connects once to the loopback hub under its stored id and announces its name", async () => {
    // the hub lists a socket before its set_name arrives; the name follows
    const clients = await waitFor(
      "the window among the hub's clients under its name",
      async () => {
        const list = await invoke("mesh_clients", {});
        return list.some((c) => c.client_id === "node-leader-0001" && c.name === "Lea") ? list : null;
      },
      20_000,
    );
    expect(clients.filter((c) => c.client_id === "node-leader-0001").map((c) => c.name)).toEqual(["Lea"]);
    // the leader does not enter itself in the roster
    expect((await invoke("list_roster", {})).filter((m) => m.id === "node-leader-0001")).toEqual([]);
  });

  it("a removal that fails shows the command's own text", async () => {
    const task = await invoke("create_task", {
      task: { title: "Stale run", description: "", priority: "normal", category: "", due_hint: "", created_by: "Lea" },
    });
    await invoke("update_task", { taskId: task.id, task: { ...task, status: "done" } });
    await waitFor(
      "the finished card",
      () => app.evaluate((id) => document.querySelector(`[data-task-id="${id}"] .task-remove`) !== null, task.id),
      20_000,
    );
    // removed elsewhere: no hub event tells the board
    await invoke("delete_task", { taskId: task.id });
    const banner = await app.evaluate(async (id) => {
      window.confirm = () => true;
      document.querySelector(`[data-task-id="${id}"] .task-remove`).click();
      for (let i = 0; i < 50 && !document.querySelector(".task-error"); i++) await new Promise((r) => setTimeout(r, 100));
      return document.querySelector(".task-error")?.textContent ?? null;
    }, task.id);
    expect(banner).toBe(`Task ${task.id} not found`);
  });
});
