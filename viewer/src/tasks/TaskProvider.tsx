// The shared task list every screen reads: refreshed every 30 s, changed in between by the
// hub's task events and, in the desktop window, by the backend's task-created event. Events
// are applied to the current list (functional updates), never to a copy taken earlier.
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { api, backendErrorText, desktopShell } from "../bridge";
import type { Task } from "../bridge";
import { subscribe, type HubMessage } from "../events";
import { KEYS, storedName } from "../mesh/identity";
import { readStored, writeStored } from "../storage";
import { applyTaskEvent, myOpenCount } from "./taskRules";

export const TASK_REFRESH_MS = 30000;
export const TASK_EVENT_REFRESH_MS = 200;
export const SEEN_TASKS_KEY = "kivo-mesh-last-seen-tasks";

export interface TaskStore {
  tasks: Task[];
  /** The conductor's text while it cannot read the task store; null otherwise. */
  unavailable: string | null;
  unread: number;
  setTasks: (update: Task[] | ((tasks: Task[]) => Task[])) => void;
  refreshTasks: () => Promise<void>;
  markTasksSeen: () => void;
}

const TaskContext = createContext<TaskStore | null>(null);

export function useTasks(): TaskStore {
  const store = useContext(TaskContext);
  if (!store) throw new Error("useTasks must be used within TaskProvider");
  return store;
}

// The family lookup page is public and shows no task: it must not ask the backend for any,
// nor admit the device for them. A patient's device may not read the board either (its role
// has no task list), so the portal never asks for one.
function listsTasks(): boolean {
  const path = window.location.pathname.replace(/\/+$/, "");
  if (path === "/lookup" || path === "/patient") return false;
  return readStored("local", KEYS.role) !== "patient";
}

function sameTasks(a: readonly Task[], b: readonly Task[]): boolean {
  return a.length === b.length && JSON.stringify(a) === JSON.stringify(b);
}

function storedSeen(): number {
  const value = Number.parseInt(readStored("local", SEEN_TASKS_KEY) ?? "", 10);
  return Number.isFinite(value) ? value : 0;
}

export function TaskProvider({ children }: { children: ReactNode }) {
  const [tasks, setTasks] = useState<Task[]>([]);
  const [seen, setSeen] = useState(storedSeen);
  const [unavailable, setUnavailable] = useState<string | null>(null);

  const refreshTasks = useCallback(async () => {
    if (!listsTasks()) return;
    try {
      const list = await api("list_tasks", "/tasks");
      setUnavailable(null);
      // an unchanged board keeps its list, or every screen that reads it would render again
      // at every refresh
      if (Array.isArray(list)) setTasks((current) => (sameTasks(current, list) ? current : list));
    } catch (error) {
      // A board the conductor cannot read shows no task (an old list would pass for the open
      // work); one lost on the network keeps its last content until the next refresh.
      const text = backendErrorText(error);
      if (text.includes("store is unavailable")) {
        setTasks([]);
        setUnavailable(text);
      }
    }
  }, []);

  useEffect(() => {
    if (!listsTasks()) return;
    const first = setTimeout(() => void refreshTasks(), 0);
    const timer = setInterval(() => void refreshTasks(), TASK_REFRESH_MS);
    return () => {
      clearTimeout(first);
      clearInterval(timer);
    };
  }, [refreshTasks]);

  useEffect(() => {
    let pending: ReturnType<typeof setTimeout> | null = null;
    const heard = (message: HubMessage) => {
      const task = message.task as { id?: unknown } | undefined;
      const named = !!task && typeof task === "object" && typeof task.id === "string" && task.id !== "";
      if (named) {
        setTasks((current) => applyTaskEvent(current, message) ?? current);
        return;
      }
      // a newer event without a task restarts the wait
      if (pending !== null) clearTimeout(pending);
      pending = setTimeout(() => {
        pending = null;
        void refreshTasks();
      }, TASK_EVENT_REFRESH_MS);
    };
    const stop = subscribe("kivo-task-update", heard);
    return () => {
      stop();
      if (pending !== null) clearTimeout(pending);
    };
  }, [refreshTasks]);

  useEffect(() => {
    if (!desktopShell) return;
    let live = true;
    let stop: (() => void) | null = null;
    desktopShell
      .listen("task-created", (event) => {
        const task = event.payload as Task | null;
        if (!task || typeof task.id !== "string") return;
        setTasks((current) => (current.some((row) => row.id === task.id) ? current : [task, ...current]));
      })
      .then(
        (unlisten) => {
          if (live) stop = unlisten;
          else unlisten();
        },
        (error) => console.error("[TaskContext] Failed to listen to task-created event:", error),
      );
    return () => {
      live = false;
      stop?.();
    };
  }, []);

  const mine = myOpenCount(tasks, storedName());
  const markTasksSeen = useCallback(() => {
    setSeen(mine);
    writeStored("local", SEEN_TASKS_KEY, String(mine));
  }, [mine]);

  const value = useMemo<TaskStore>(
    () => ({ tasks, unavailable, unread: Math.max(0, mine - seen), setTasks, refreshTasks, markTasksSeen }),
    [tasks, unavailable, mine, seen, refreshTasks, markTasksSeen],
  );
  return <TaskContext.Provider value={value}>{children}</TaskContext.Provider>;
}
