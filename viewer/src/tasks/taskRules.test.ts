import { describe, expect, it } from "vitest";
import type { Task } from "../bridge";
import { lookup } from "../i18n";
import { applyTaskEvent, escalationCountdown, myOpenCount, priorityRow, sortOpen, taskAge } from "./taskRules";

const NOW = Date.parse("2026-03-01T12:00:00.000Z");
const at = (offsetMs: number) => new Date(NOW + offsetMs).toISOString();

function task(id: string, fields: Partial<Task> = {}): Task {
  return {
    id,
    title: id,
    description: "",
    priority: "normal",
    category: "",
    due_hint: "",
    created_by: "Ana",
    status: "open",
    created_at: "2026-03-01T11:00:00.000Z",
    ...fields,
  };
}

describe("escalation countdown", () => {
  it.each([
    ["no escalation", undefined, null],
    ["unreadable", "soon", null],
    ["past", at(-1), { text: "OVERDUE", critical: true }],
    ["exactly now", at(0), { text: "OVERDUE", critical: true }],
    ["one second left rounds up", at(1000), { text: "1m left", critical: true }],
    ["5 min", at(5 * 60000), { text: "5m left", critical: true }],
    ["4 min 1 s rounds up to 5", at(4 * 60000 + 1000), { text: "5m left", critical: true }],
    ["5 min 1 s rounds up to 6", at(5 * 60000 + 1000), { text: "6m left", critical: false }],
    ["6 min", at(6 * 60000), { text: "6m left", critical: false }],
    ["59 min", at(59 * 60000), { text: "59m left", critical: false }],
    ["60 min", at(60 * 60000), { text: "1h 0m left", critical: false }],
    ["125 min", at(125 * 60000), { text: "2h 5m left", critical: false }],
  ])("%s", (_, escalateAt, expected) => {
    expect(escalationCountdown(escalateAt, NOW)).toEqual(expected);
  });
});

describe("age of a task", () => {
  const t = (key: string, arg?: Parameters<typeof lookup>[2]) =>
    lookup(
      [
        {
          "tasks.time_just_now": "just now",
          "tasks.time_m_ago": "{n}m ago",
          "tasks.time_hm_ago": "{h}h {m}m ago",
          "tasks.time_d_ago": "{d}d ago",
        },
      ],
      key,
      arg,
    );
  it.each([
    [-59_000, "just now"],
    [-60_000, "1m ago"],
    [-59 * 60_000 - 59_000, "59m ago"],
    [-60 * 60_000, "1h 0m ago"],
    [-(23 * 60 + 59) * 60_000, "23h 59m ago"],
    [-24 * 3_600_000, "1d ago"],
    [-(3 * 24 + 5) * 3_600_000, "3d ago"],
    // a clock running behind the creator's is not "in the future"
    [+120_000, "just now"],
  ])("created %i ms from now reads %s", (offset, text) => {
    expect(taskAge(at(offset), NOW, t)).toBe(text);
  });
  it("an unreadable creation time gives no text", () => {
    expect(taskAge("yesterday", NOW, t)).toBe("");
  });
});

describe("priorities", () => {
  it.each([
    ["critical", 0, "#e74c3c"],
    ["urgent", 1, "#f0a500"],
    ["normal", 2, "#3498db"],
    ["low", 3, "#888"],
    ["high", 2, "#666"],
    ["constructor", 2, "#666"],
  ])("%s sorts at %i, drawn %s", (priority, position, color) => {
    expect(priorityRow(priority)).toEqual({ position, color });
  });

  it("sorts open tasks by position, equal positions keeping the list order", () => {
    const list = [
      task("a", { priority: "low" }),
      task("b", { priority: "normal" }),
      task("c", { priority: "high" as never }),
      task("d", { priority: "critical" }),
      task("e", { priority: "normal" }),
    ];
    expect(sortOpen(list).map((row) => row.id)).toEqual(["d", "b", "c", "e", "a"]);
  });
});

describe("my open tasks", () => {
  it("counts unassigned and own open tasks, names compared case-insensitively", () => {
    const list = [
      task("a"),
      task("b", { assignee_name: "ANA " }),
      task("c", { assignee_name: "Ben" }),
      task("d", { status: "done" }),
      task("e", { status: "cancelled", assignee_name: "Ana" }),
      task("f", { status: "in_progress", assignee_name: "ana" }),
    ];
    expect(myOpenCount(list, "Ana")).toBe(3);
  });
});

describe("hub task events", () => {
  const list = [task("t1", { title: "Water run" }), task("t2")];
  it.each([
    ["new task goes first", { type: "new_task_notify", task: task("t3") }, ["t3", "t1", "t2"], "Water run"],
    ["a second notify for a listed id adds nothing", { type: "new_task_notify", task: task("t1", { title: "x" }) }, ["t1", "t2"], "Water run"],
    ["update replaces the listed task", { type: "task_update", task: task("t1", { title: "Water run 2" }) }, ["t1", "t2"], "Water run 2"],
    ["complete replaces the listed task", { type: "task_complete", task: task("t1", { title: "Done run" }) }, ["t1", "t2"], "Done run"],
    ["an update for an unlisted id adds nothing", { type: "task_update", task: task("t9") }, ["t1", "t2"], "Water run"],
  ])("%s", (_, message, ids, firstTitle) => {
    const next = applyTaskEvent(list, message)!;
    expect(next.map((row) => row.id)).toEqual(ids);
    expect(next.find((row) => row.id === "t1")?.title).toBe(firstTitle);
  });

  it("keeps the same list when nothing changes, so nothing renders again", () => {
    expect(applyTaskEvent(list, { type: "task_update", task: task("t9") })).toBe(list);
  });

  it.each([[{ type: "task_update" }], [{ type: "task_update", task: {} }], [{ type: "new_task_notify", task: { id: "" } }]])(
    "an event naming no task asks for a refresh: %j",
    (message) => {
      expect(applyTaskEvent(list, message)).toBeNull();
    },
  );
});
