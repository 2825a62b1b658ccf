// The shared task list across its refreshes.
import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Task } from "../bridge";
import { fakeFetch, json } from "../testing/fakeBackend";
import { TASK_REFRESH_MS, TaskProvider, useTasks } from "./TaskProvider";

const task = (id: string, title: string) =>
  ({ id, title, description: "", priority: "normal", category: "", status: "open", created_at: "2026-12-20T10:00:00Z", created_by: "x", due_hint: "" }) as Task;

let board: Task[];
let reads: number;
const seen: string[][] = [];

function Reader() {
  const { tasks } = useTasks();
  seen.push(tasks.map((t) => t.title));
  return null;
}

beforeEach(() => {
  localStorage.clear();
  sessionStorage.setItem("kivo-field-session-token", "S1");
  vi.useFakeTimers();
  board = [task("t1", "Water run"), task("t2", "Latrine")];
  reads = 0;
  seen.length = 0;
  fakeFetch((request) => {
    if (new URL(request.url).pathname !== "/api/tasks") return json([]);
    reads++;
    return json(board);
  });
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

/** `times` refreshes (0: the first read at mounting), each answered. */
async function refreshed(times: number) {
  const before = reads;
  await act(async () => {
    await vi.advanceTimersByTimeAsync(TASK_REFRESH_MS * times);
  });
  await vi.waitFor(() => expect(reads).toBe(times === 0 ? 1 : before + times));
  await act(async () => {
    await vi.advanceTimersByTimeAsync(0);
  });
}

describe("task store refresh", () => {
  it("leaves its readers alone while the board is unchanged, and gives them a changed board once", async () => {
    render(
      <TaskProvider>
        <Reader />
      </TaskProvider>,
    );
    await refreshed(0);
    expect(seen.at(-1)).toEqual(["Water run", "Latrine"]);
    seen.length = 0;
    await refreshed(2);
    expect(seen).toEqual([]);
    board = [task("t1", "Water run")];
    await refreshed(1);
    expect(seen).toEqual([["Water run"]]);
  });
});
