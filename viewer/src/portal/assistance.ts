// The patient's assistance requests as the portal keeps them: newest first, one per id.

export interface AssistanceTask {
  id: string;
  status: string;
  assignee_name?: string;
  created_at?: string;
  updated_at?: string;
  patient_id?: string;
  priority?: string;
}

export type AssistanceType = "general" | "water" | "toilet" | "discomfort" | "urgent";

export const ASSISTANCE_TYPES: readonly { id: AssistanceType; label: string; sign: string }[] = [
  { id: "general", label: "General help", sign: "✋" },
  { id: "water", label: "Water", sign: "💧" },
  { id: "toilet", label: "Toilet", sign: "🚻" },
  { id: "discomfort", label: "Discomfort", sign: "🩹" },
  { id: "urgent", label: "Urgent help", sign: "⚠️" },
];

const stamp = (task: AssistanceTask) => task.created_at || task.updated_at || "";

export function mergeAssistanceTask(list: readonly AssistanceTask[], task: AssistanceTask): AssistanceTask[] {
  const at = list.findIndex((entry) => entry.id === task.id);
  const merged = at >= 0 ? list.map((entry, i) => (i === at ? task : entry)) : [task, ...list];
  return merged.sort((a, b) => {
    const x = stamp(a);
    const y = stamp(b);
    return x < y ? 1 : x > y ? -1 : 0;
  });
}

const ACTIVE = new Set(["open", "assigned", "in_progress"]);

export const activeRequest = (list: readonly AssistanceTask[]): AssistanceTask | null => list.find((task) => ACTIVE.has(task.status)) ?? null;

export const shownRequest = (list: readonly AssistanceTask[]): AssistanceTask | null => activeRequest(list) ?? list[0] ?? null;

export const cancellable = (task: AssistanceTask | null): boolean => task !== null && (task.status === "open" || task.status === "assigned");

export function headline(task: AssistanceTask | null): string {
  if (!task) return "Ready when you need help.";
  const who = task.assignee_name || "A caregiver";
  switch (task.status) {
    case "open":
      return "Your request was sent.";
    case "assigned":
      return who + " is responding.";
    case "in_progress":
      return who + " is helping now.";
    case "done":
      return "Your request was completed.";
    case "cancelled":
      return "Your request was cancelled.";
    default:
      return "Request status updated.";
  }
}
