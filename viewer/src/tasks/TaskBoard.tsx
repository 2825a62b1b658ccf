// The tasks board: create, claim, advance, hand over, ring about and remove tasks. It never
// edits the store itself; every change goes to the backend and comes back through the list.
import { useEffect, useImperativeHandle, useRef, useState, type Ref } from "react";
import { api, apiMutate, errorText } from "../bridge";
import type { RosterMember, Task, TaskPriority, WardConfig } from "../bridge";
import { ANNOUNCEMENT_SOUND, MESSAGE_ALERT_SOUND, playSound } from "../audio/sounds";
import { AnnouncementForm, EmergencyForm } from "../alerts/BroadcastForms";
import { Avatar } from "../comms/authorizedMedia";
import { sameJson } from "../comms/useMeshChat";
import { useLanguage, type Translate } from "../i18n";
import { storedClientId, storedName } from "../mesh/identity";
import { useTasks } from "./TaskProvider";
import { escalationCountdown, isAssistance, isFinished, priorityRow, sortOpen, taskAge } from "./taskRules";

export const ROSTER_REFRESH_MS = 10000;
export const HIGHLIGHT_MS = 800;
export const BELL_LIT_MS = 2000;
const CLOCK_TICK_MS = 15000;
const FINISHED_SHOWN = 5;

export const NO_IDENTITY = "Set your Fieldkit network identity before claiming a task.";
export const CLAIM_FAILED = "The task could not be claimed.";
export const REMOVE_FAILED = "The task could not be removed.";
export const FINISH_ASSISTANCE_FIRST = "Claim and complete the assistance request before removing it.";
export const FINISH_TASK_FIRST = "Complete or cancel the task before removing it.";

const CATEGORIES = ["medical", "logistics", "security", "comms", "supply", "medication"] as const;
const ESCALATIONS: readonly [number, string, string][] = [
  [5, "tasks.escalation_5m", "Escalate after 5 min"],
  [15, "tasks.escalation_15m", "Escalate after 15 min"],
  [30, "tasks.escalation_30m", "Escalate after 30 min"],
  [60, "tasks.escalation_1h", "Escalate after 1 h"],
  [120, "tasks.escalation_2h", "Escalate after 2 h"],
];
const PRIORITY_CHOICES: readonly TaskPriority[] = ["critical", "urgent", "normal", "low"];
const PRIORITY_TEXT: Record<string, string> = { critical: "Critical", urgent: "Urgent", normal: "Normal", low: "Low" };
const STATUS_TEXT: Record<string, string> = {
  open: "Open",
  assigned: "Assigned",
  in_progress: "In progress",
  done: "Done",
};

export type CallKind = "voice" | "video";

export interface TaskBoardHandle {
  openAnnouncement: () => void;
  openEmergency: () => void;
}

export interface TaskBoardProps {
  onCallPatient?: (clientId: string, name: string, kind: CallKind) => void;
  callBusy?: boolean;
  ref?: Ref<TaskBoardHandle>;
}

interface Form {
  title: string;
  description: string;
  priority: TaskPriority;
  category: string;
  escalation: number;
  due: string;
}

const EMPTY_FORM: Form = { title: "", description: "", priority: "normal", category: "", escalation: 0, due: "" };

function statusText(t: Translate, status: string): string {
  const key = "tasks.status_" + status;
  const text = t(key, STATUS_TEXT[status] ?? "");
  return text === key ? status : text;
}

function priorityText(t: Translate, priority: string): string {
  const key = "tasks." + priority;
  const text = t(key, PRIORITY_TEXT[priority] ?? "");
  return text === key ? priority : text;
}

function statusColor(status: string): string {
  if (status === "open") return "#3fb950";
  if (status === "in_progress") return "#3498db";
  return "var(--text-muted)";
}

// The English text already begins with its "+"; another would double it.
function addLabel(text: string): string {
  return text.trimStart().startsWith("+") ? text : "+ " + text;
}

function deviceName(): string {
  return storedName().trim();
}

export function TaskBoard({ onCallPatient, callBusy = false, ref }: TaskBoardProps) {
  const { t } = useLanguage();
  const { tasks, unavailable, setTasks, refreshTasks } = useTasks();
  const [formOpen, setFormOpen] = useState(false);
  const [form, setForm] = useState<Form>(EMPTY_FORM);
  const [roster, setRoster] = useState<RosterMember[]>([]);
  const [wards, setWards] = useState<WardConfig[]>([]);
  const [broadcastForm, setBroadcastForm] = useState<"emergency" | "announcement" | null>(null);
  const [highlighted, setHighlighted] = useState<ReadonlySet<string>>(new Set());
  const [reassigning, setReassigning] = useState<string | null>(null);
  const [filter, setFilter] = useState<"all" | "assistance">("all");
  const [litBell, setLitBell] = useState<string | null>(null);
  const [error, setError] = useState("");
  // The clock only redraws the countdowns; each render reads the time afresh, so a task that
  // arrives between two ticks is not measured against a stale clock.
  const [, setTick] = useState(0);
  const now = Date.now();
  const previousIds = useRef<string[]>([]);

  useImperativeHandle(
    ref,
    () => ({ openAnnouncement: () => setBroadcastForm("announcement"), openEmergency: () => setBroadcastForm("emergency") }),
    [],
  );

  useEffect(() => {
    let live = true;
    const loadRoster = () =>
      api("list_roster", "/roster").then(
        (list) => live && Array.isArray(list) && setRoster((current) => (sameJson(current, list) ? current : list)),
        () => {},
      );
    void loadRoster();
    api("list_wards", "/wards").then(
      (list) => live && Array.isArray(list) && setWards(list),
      () => {},
    );
    const timer = setInterval(loadRoster, ROSTER_REFRESH_MS);
    const clock = setInterval(() => setTick((tick) => tick + 1), CLOCK_TICK_MS);
    return () => {
      live = false;
      clearInterval(timer);
      clearInterval(clock);
    };
  }, []);

  // The highlight's timer lives outside the effect: a list change within the 800 ms must not
  // cancel it and leave the cards highlighted.
  const highlightTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => {
    const before = previousIds.current;
    const ids = tasks.map((task) => task.id);
    previousIds.current = ids;
    if (before.length === 0 || ids.length <= before.length) return;
    const known = new Set(before);
    const fresh = ids.filter((id) => !known.has(id));
    if (fresh.length === 0) return;
    setHighlighted(new Set(fresh));
    playSound(MESSAGE_ALERT_SOUND, 0.3);
    if (highlightTimer.current !== null) clearTimeout(highlightTimer.current);
    highlightTimer.current = setTimeout(() => {
      highlightTimer.current = null;
      setHighlighted(new Set());
    }, HIGHLIGHT_MS);
  }, [tasks]);
  useEffect(
    () => () => {
      if (highlightTimer.current !== null) clearTimeout(highlightTimer.current);
    },
    [],
  );

  const create = async () => {
    if (!form.title.trim()) return;
    const task = {
      title: form.title,
      description: form.description,
      priority: form.priority,
      category: form.category,
      due_hint: form.due,
      created_by: deviceName() || "Unknown",
      ...(form.escalation > 0 ? { escalate_at: new Date(Date.now() + form.escalation * 60000).toISOString() } : {}),
    };
    try {
      await apiMutate("create_task", "/tasks", { task });
    } catch {
      return;
    }
    playSound(ANNOUNCEMENT_SOUND, 0.3);
    void refreshTasks();
    setForm(EMPTY_FORM);
    setFormOpen(false);
  };

  const claim = async (task: Task) => {
    const clientId = storedClientId();
    const name = deviceName();
    if (!clientId || !name || name === "Unknown") {
      setError(NO_IDENTITY);
      return;
    }
    setError("");
    try {
      const claimed = await apiMutate("claim_task", "/tasks/" + encodeURIComponent(task.id) + "/claim", {
        taskId: task.id,
        memberId: clientId,
        memberName: name,
      });
      if (claimed && typeof claimed === "object" && claimed.id) {
        setTasks((current) => current.map((row) => (row.id === claimed.id ? claimed : row)));
      }
      void refreshTasks();
    } catch (failure) {
      console.error("[TaskBoard] claim_task failed:", failure);
      setError(errorText(failure).trim() || CLAIM_FAILED);
    }
  };

  const update = async (task: Task, log: string) => {
    try {
      await apiMutate("update_task", "/tasks/" + encodeURIComponent(task.id), { taskId: task.id, task });
      void refreshTasks();
    } catch (failure) {
      console.error(log, failure);
    }
  };

  const reassign = (task: Task, member: RosterMember) => {
    setReassigning(null);
    void update({ ...task, assignee_name: member.name, status: "assigned" }, "[TaskBoard] reassign_task failed:");
  };

  const ring = async (task: Task) => {
    const assignee = (task.assignee_name ?? "").trim();
    try {
      await apiMutate("mesh_alert", "/mesh/alert", {
        req: {
          ward: "",
          bed: "",
          categories: [task.priority === "critical" ? "all_hands" : "expediters"],
          categories_text: assignee ? "Alert for " + assignee : "Alert all",
          sender_name: deviceName(),
          notes: "Task: " + task.title,
        },
      });
    } catch (failure) {
      console.error("[TaskBoard] sendAlert failed:", failure);
      return;
    }
    const key = assignee.toLowerCase();
    setLitBell(key);
    setTimeout(() => setLitBell((current) => (current === key ? null : current)), BELL_LIT_MS);
  };

  const remove = async (task: Task) => {
    if (!task.id) {
      console.error("[TaskBoard] refusing to delete a task without an ID");
      return;
    }
    if (!isFinished(task)) {
      setError(isAssistance(task) ? FINISH_ASSISTANCE_FIRST : FINISH_TASK_FIRST);
      return;
    }
    if (!window.confirm('Remove completed task "' + task.title + '" from the board?')) return;
    setError("");
    try {
      await apiMutate("delete_task", "/tasks/" + encodeURIComponent(task.id), { taskId: task.id });
      setTasks((current) => current.filter((row) => row.id !== task.id));
      void refreshTasks();
    } catch (failure) {
      console.error("[TaskBoard] delete_task failed:", failure);
      setError(errorText(failure).trim() || REMOVE_FAILED);
    }
  };

  const shown = filter === "assistance" ? tasks.filter(isAssistance) : tasks;
  const open = sortOpen(shown.filter((task) => !isFinished(task)));
  const finished = shown.filter(isFinished);
  const criticalCount = tasks.filter((task) => !isFinished(task) && task.priority === "critical").length;
  const connected = roster.filter((member) => member.status === "connected");

  const card = (task: Task) => {
    const done = isFinished(task);
    const row = priorityRow(task.priority);
    const countdown = done ? null : escalationCountdown(task.escalate_at, now);
    const assignee = (task.assignee_name ?? "").trim();
    const assigneeMember = assignee
      ? roster.find((member) => member.name.trim().toLowerCase() === assignee.toLowerCase())
      : undefined;
    const bellKey = assignee.toLowerCase();
    const requester = task.requester_client_id;
    const location = task.location_snapshot;
    return (
      <div
        key={task.id}
        className={"task-card" + (highlighted.has(task.id) ? " task-card-new" : "")}
        data-task-id={task.id}
        style={{ borderLeft: "4px solid " + row.color, opacity: done ? 0.4 : 1 }}
      >
        <div className="task-card-head">
          <span className="task-title" style={{ textDecoration: done ? "line-through" : undefined }}>
            {task.title}
          </span>
          <span className="task-badge task-priority" style={{ color: row.color }}>
            {priorityText(t, task.priority)}
          </span>
          <span className="task-badge task-status" style={{ color: statusColor(task.status) }}>
            {statusText(t, task.status)}
          </span>
          {task.category && <span className="task-category">{task.category}</span>}
        </div>
        {task.description && <div className="task-description">{task.description}</div>}
        {isAssistance(task) && (
          <div className="task-assistance">
            <strong>PATIENT ASSISTANCE</strong>
            {task.assistance_type && <span> {task.assistance_type.split("_").join(" ")}</span>}
            {location && <span> · {location}</span>}
          </div>
        )}
        {countdown && (
          <div className="task-escalation">
            {t("tasks.escalation", "Escalation")}:{" "}
            <span
              className={countdown.critical ? "task-countdown critical" : "task-countdown"}
              style={{ color: countdown.critical ? "#e74c3c" : "#f0a500" }}
            >
              {countdown.text}
            </span>
          </div>
        )}
        {assignee && (
          <div className="task-assignee">
            {t("tasks.assigned_label", "Assigned")}: <Avatar url={assigneeMember?.avatar_url} size={16} /> {assignee}
          </div>
        )}
        {task.due_hint && (
          <div className="task-due">
            {t("tasks.due_label", "Due")}: {task.due_hint}
          </div>
        )}
        <div className="task-meta">
          {t("tasks.by", "By")}: {task.created_by} · {taskAge(task.created_at, now, t)}
        </div>
        <div className="task-actions">
          {task.status === "open" && (
            <button type="button" onClick={() => void claim(task)}>
              {t("tasks.claim", "Claim")}
            </button>
          )}
          {task.status === "assigned" && (
            <button type="button" onClick={() => void update({ ...task, status: "in_progress" }, "[TaskBoard] update_task failed:")}>
              {t("tasks.in_progress", "Start")}
            </button>
          )}
          {task.status === "in_progress" && (
            <button type="button" onClick={() => void update({ ...task, status: "done" }, "[TaskBoard] update_task failed:")}>
              {t("tasks.done", "Done")}
            </button>
          )}
          {!done && (
            <button type="button" onClick={() => setReassigning((current) => (current === task.id ? null : task.id))}>
              {t("tasks.reassign", "Reassign")}
            </button>
          )}
          {!done && (
            <button
              type="button"
              className={"task-bell" + (litBell === bellKey ? " lit" : "")}
              title={assignee ? "Alert " + assignee : "Alert all"}
              onClick={() => void ring(task)}
            >
              🔔
            </button>
          )}
          {!done && requester && onCallPatient && (
            <>
              <button
                type="button"
                title="Call patient device"
                disabled={callBusy}
                onClick={() => onCallPatient(requester, task.created_by || "Patient", "voice")}
              >
                ☎
              </button>
              <button
                type="button"
                title="Video call patient device"
                disabled={callBusy}
                onClick={() => onCallPatient(requester, task.created_by || "Patient", "video")}
              >
                ▣
              </button>
            </>
          )}
          {done && (
            <button type="button" className="task-remove" title="Remove completed task" onClick={() => void remove(task)}>
              ×
            </button>
          )}
        </div>
        {reassigning === task.id && !done && (
          <select
            className="task-reassign"
            value=""
            onChange={(event) => {
              const member = connected.find((row) => row.id === event.target.value);
              if (member) reassign(task, member);
            }}
          >
            <option value="">{t("tasks.assign_to", "Assign to...")}</option>
            {connected.map((member) => (
              <option key={member.id} value={member.id}>
                {member.name} ({member.role})
              </option>
            ))}
          </select>
        )}
      </div>
    );
  };

  return (
    <div className="task-board">
      <div className="task-board-header">
        <span className="task-board-title">{t("tasks.title", "Tasks")}</span>
        {criticalCount > 0 && (
          <span className="task-critical-count">
            {criticalCount} {t("tasks.critical", "Critical").toUpperCase()}
          </span>
        )}
        <button type="button" onClick={() => setFilter((current) => (current === "all" ? "assistance" : "all"))}>
          {filter === "all" ? "All tasks" : "Patient assistance only"}
        </button>
        <button type="button" onClick={() => setFormOpen((current) => !current)}>
          {formOpen ? t("tasks.cancel", "Cancel") : addLabel(t("tasks.add", "Task"))}
        </button>
      </div>
      {error && (
        <div className="task-error" role="alert">
          {error}
        </div>
      )}
      {unavailable !== null && (
        <div className="task-error task-unavailable" role="alert">
          {t("tasks.unavailable", "Tasks are unavailable:")} {unavailable}
        </div>
      )}
      {broadcastForm === "emergency" && <EmergencyForm wards={wards} onClose={() => setBroadcastForm(null)} />}
      {broadcastForm === "announcement" && <AnnouncementForm onClose={() => setBroadcastForm(null)} />}
      {formOpen && (
        <div className="task-form">
          <input
            value={form.title}
            placeholder={t("tasks.title_placeholder", "Task title")}
            onChange={(event) => setForm({ ...form, title: event.target.value })}
          />
          <input
            value={form.description}
            placeholder={t("tasks.desc_placeholder", "Description")}
            onChange={(event) => setForm({ ...form, description: event.target.value })}
          />
          <select
            aria-label="priority"
            value={form.priority}
            onChange={(event) => setForm({ ...form, priority: event.target.value as TaskPriority })}
          >
            {PRIORITY_CHOICES.map((priority) => (
              <option key={priority} value={priority}>
                {priorityText(t, priority)}
              </option>
            ))}
          </select>
          <select
            aria-label="category"
            value={form.category}
            onChange={(event) => setForm({ ...form, category: event.target.value })}
          >
            <option value="">{t("tasks.category_placeholder", "Category")}</option>
            {CATEGORIES.map((category) => (
              <option key={category} value={category}>
                {t("tasks.cat_" + category, category)}
              </option>
            ))}
          </select>
          <select
            aria-label="escalation"
            value={form.escalation}
            onChange={(event) => setForm({ ...form, escalation: Number(event.target.value) })}
          >
            <option value={0}>{t("tasks.no_escalation", "No escalation")}</option>
            {ESCALATIONS.map(([minutes, key, fallback]) => (
              <option key={minutes} value={minutes}>
                {t(key, fallback)}
              </option>
            ))}
          </select>
          <input
            value={form.due}
            placeholder={t("tasks.due_placeholder", "Due (e.g. 15 min)")}
            onChange={(event) => setForm({ ...form, due: event.target.value })}
          />
          <button type="button" disabled={!form.title.trim()} onClick={() => void create()}>
            {t("tasks.create", "Create Task")}
          </button>
        </div>
      )}
      {open.length === 0 && finished.length === 0 ? (
        <div className="task-empty">
          <div>{t("tasks.title", "Tasks").toUpperCase()}</div>
          <div>{t("tasks.no_tasks", "No tasks")}</div>
        </div>
      ) : (
        <div className="task-list">
          {open.map(card)}
          {finished.length > 0 && (
            <>
              <div className="task-completed-heading">
                {t("tasks.completed", "Completed")} ({finished.length})
              </div>
              {finished.slice(0, FINISHED_SHOWN).map(card)}
              {finished.length > FINISHED_SHOWN && (
                <div className="task-more">+{finished.length - FINISHED_SHOWN} more completed</div>
              )}
            </>
          )}
        </div>
      )}
    </div>
  );
}
