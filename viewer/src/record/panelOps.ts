// What the record view sends besides the record itself: the follow-up tasks and the
// sanitation notice, neither awaited, and the queue that keeps one panel's writes in order.
import { apiMutate, errorText } from "../bridge";
import type { TaskInput, WardConfig } from "../bridge";
import { storedName } from "../mesh/identity";

export function createdBy(): string {
  return storedName() || "System";
}

/** Sent on its own: the change that caused it is stored whatever becomes of the task. */
export function sendTask(task: Omit<TaskInput, "created_by">, failureLog: string): void {
  apiMutate("create_task", "/tasks", { task: { ...task, created_by: createdBy() } }).catch((error: unknown) =>
    console.warn(failureLog, errorText(error)),
  );
}

export function clockText(ms: number): string {
  return new Date(ms).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
}

/** A vacated bed: one cleaning task and one announcement; nothing for an empty room. */
export function requestRoomSanitation(wards: readonly WardConfig[], wardId: string, room: string): void {
  if (!room) return;
  const place = (wards.find((ward) => ward.id === wardId)?.name || wardId) + " - " + room;
  sendTask(
    {
      title: "Sanitation Required: " + place,
      description: "Room vacated. Immediate sanitation prep required for " + place + ".",
      priority: "urgent",
      category: "sanitation",
      due_hint: "ASAP",
    },
    "[ViveDod] auto-task (sanitation) failed:",
  );
  apiMutate("mesh_announcement", "/mesh/announcement", {
    req: { message: "Sanitation team needed at " + place + ".", sender_name: "System", audio_base64: "", sound: "", translations: {} },
  }).catch((error: unknown) => console.warn("[ViveDod] auto-announcement failed:", errorText(error)));
}

/**
 * Runs jobs one after another. Every write of the record view rewrites the whole record on the
 * backend, so two writes that overlap (a tourniquet entry and a consent click) would each start
 * from the record before the other and one would be lost; queued, each starts from the record
 * the one before it stored.
 */
export function writeQueue() {
  let tail: Promise<unknown> = Promise.resolve();
  return function enqueue<T>(job: () => Promise<T>): Promise<T> {
    const run = tail.then(job);
    tail = run.catch(() => {});
    return run;
  };
}

export type Enqueue = ReturnType<typeof writeQueue>;

/** Minutes and two-digit seconds of what is left; minutes are not folded into hours. */
export function countdownText(leftMs: number): string {
  const seconds = Math.floor(leftMs / 1000);
  return Math.floor(seconds / 60) + ":" + String(seconds % 60).padStart(2, "0");
}
