// The rules the task list and the board apply to task records: ordering, colours, the
// escalation countdown, the age text and how a hub event changes the list.
import type { Task } from "../bridge";
import type { Translate } from "../i18n";

interface PriorityRow {
  position: number;
  color: string;
}

const PRIORITIES: Readonly<Record<string, PriorityRow>> = {
  critical: { position: 0, color: "#e74c3c" },
  urgent: { position: 1, color: "#f0a500" },
  normal: { position: 2, color: "#3498db" },
  low: { position: 3, color: "#888" },
};
const OTHER_PRIORITY: PriorityRow = { position: 2, color: "#666" };

export function priorityRow(priority: string): PriorityRow {
  return Object.hasOwn(PRIORITIES, priority) ? (PRIORITIES[priority] ?? OTHER_PRIORITY) : OTHER_PRIORITY;
}

export function isFinished(task: Pick<Task, "status">): boolean {
  return task.status === "done" || task.status === "cancelled";
}

export function isAssistance(task: Pick<Task, "request_kind" | "category">): boolean {
  return task.request_kind === "assistance" || task.category === "bed_assist";
}

/** Open tasks by priority position; equal positions keep the list's order. */
export function sortOpen(tasks: readonly Task[]): Task[] {
  return tasks
    .map((task, index) => ({ task, index }))
    .sort((a, b) => priorityRow(a.task.priority).position - priorityRow(b.task.priority).position || a.index - b.index)
    .map((row) => row.task);
}

/** Open tasks with no assignee or assigned to this device's name. */
export function myOpenCount(tasks: readonly Task[], name: string): number {
  const me = name.trim().toLowerCase();
  return tasks.filter((task) => {
    if (isFinished(task)) return false;
    const assignee = (task.assignee_name ?? "").trim().toLowerCase();
    return assignee === "" || assignee === me;
  }).length;
}

export interface Countdown {
  text: string;
  critical: boolean;
}

/** The escalation countdown at `now`, or null when the task has none. */
export function escalationCountdown(escalateAt: string | undefined, now: number): Countdown | null {
  if (!escalateAt) return null;
  const at = Date.parse(escalateAt);
  if (Number.isNaN(at)) return null;
  const left = at - now;
  if (left <= 0) return { text: "OVERDUE", critical: true };
  const minutes = Math.ceil(left / 60000);
  if (minutes < 60) return { text: minutes + "m left", critical: minutes <= 5 };
  return { text: Math.floor(minutes / 60) + "h " + (minutes % 60) + "m left", critical: false };
}

/** `text` with every "{name}" replaced by its value. */
export function fill(text: string, values: Readonly<Record<string, string | number>>): string {
  let out = text;
  for (const [name, value] of Object.entries(values)) out = out.split("{" + name + "}").join(String(value));
  return out;
}

/** How long ago the task was made, in the interface language. */
export function taskAge(createdAt: string | undefined, now: number, t: Translate): string {
  const at = createdAt ? Date.parse(createdAt) : Number.NaN;
  if (Number.isNaN(at)) return "";
  const minutes = Math.floor(Math.max(0, now - at) / 60000);
  if (minutes < 1) return t("tasks.time_just_now", "just now");
  if (minutes < 60) return fill(t("tasks.time_m_ago", "{n}m ago"), { n: minutes });
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return fill(t("tasks.time_hm_ago", "{h}h {m}m ago"), { h: hours, m: minutes % 60 });
  return fill(t("tasks.time_d_ago", "{d}d ago"), { d: Math.floor(hours / 24) });
}

/**
 * The list after one hub task event, or null when the event names no task and the list must
 * be fetched again; the same array when nothing changes. A new task goes to the front unless listed; an update replaces a listed
 * task and never adds one, so a late update cannot bring back a removed task.
 */
export function applyTaskEvent(tasks: Task[], message: { type?: unknown; task?: unknown }): Task[] | null {
  const task = message.task as Partial<Task> | undefined;
  if (!task || typeof task !== "object" || typeof task.id !== "string" || task.id === "") return null;
  const id = task.id;
  const listed = tasks.some((row) => row.id === id);
  if (message.type === "new_task_notify") return listed ? tasks : [task as Task, ...tasks];
  if (message.type === "task_update" || message.type === "task_complete") {
    return listed ? tasks.map((row) => (row.id === id ? (task as Task) : row)) : tasks;
  }
  return tasks;
}
