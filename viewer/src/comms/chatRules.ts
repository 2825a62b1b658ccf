// The message board's rules, apart from any screen: merging polls, who sees which message,
// who can be called, the threads, and the texts of announcements and emergencies.
import type { ChatMessage, RosterMember } from "../bridge";
import type { Translate } from "../i18n";

export const CHAT_LIMIT = 500;

const same = (a: string | undefined, b: string | undefined) =>
  (a ?? "").trim().toLowerCase() === (b ?? "").trim().toLowerCase();
const blank = (value: string | undefined) => (value ?? "").trim() === "";

function signature(message: ChatMessage): string {
  return (
    message.id +
    "\u0000" +
    message.timestamp +
    "\u0000" +
    message.message +
    "\u0000" +
    (message.attachment_url ?? "") +
    "\u0000" +
    JSON.stringify(message.reactions ?? {})
  );
}

/**
 * `known` with `incoming` merged in by id (an incoming message replaces the stored one),
 * ascending by timestamp text, cut to the last 500. Returns `known` itself when nothing
 * changed, so an idle poll renders nothing.
 */
export function mergeMessages(known: ChatMessage[], incoming: readonly ChatMessage[]): ChatMessage[] {
  const byId = new Map<string, ChatMessage>();
  for (const message of known) byId.set(message.id, message);
  for (const message of incoming) {
    if (message && typeof message.id === "string") byId.set(message.id, message);
  }
  const merged = [...byId.values()];
  merged.sort((a, b) => (a.timestamp < b.timestamp ? -1 : a.timestamp > b.timestamp ? 1 : 0));
  const cut = merged.length > CHAT_LIMIT ? merged.slice(merged.length - CHAT_LIMIT) : merged;
  if (cut.length === known.length && cut.every((message, i) => signature(message) === signature(known[i]!))) {
    return known;
  }
  return cut;
}

/** The messages this device shows for the chosen contact ("" for the board). */
export function visibleMessages(
  messages: readonly ChatMessage[],
  me: string,
  contact: string,
  leader: boolean,
): ChatMessage[] {
  if (leader) {
    if (blank(contact)) return [...messages];
    return messages.filter(
      (m) =>
        (same(m.sender_name, me) && same(m.target_name, contact)) ||
        (same(m.sender_name, contact) && (blank(m.target_name) || same(m.target_name, me))),
    );
  }
  const mine = messages.filter((m) => blank(m.target_name) || same(m.target_name, me) || same(m.sender_name, me));
  if (blank(contact)) return mine;
  return mine.filter((m) => same(m.sender_name, contact) || same(m.target_name, contact));
}

export function connectedMembers(roster: readonly RosterMember[]): RosterMember[] {
  return roster.filter((member) => member.status === "connected" || member.status === "online");
}

/** The members a call can go to; a responder always has the leader among them. */
export function callableMembers(
  roster: readonly RosterMember[],
  messages: readonly ChatMessage[],
  me: string,
  leader: boolean,
): RosterMember[] {
  const connected = connectedMembers(roster).filter((member) => !same(member.name, me));
  if (leader || connected.some((member) => member.role === "leader")) return connected;
  const rosterLeader = roster.find((member) => member.role === "leader");
  const firstToMe = messages.find((m) => same(m.target_name, me) && !same(m.sender_name, me));
  const name = rosterLeader?.name ?? firstToMe?.sender_name ?? "Base";
  const base: RosterMember = {
    id: "leader-base",
    name,
    role: "leader",
    skills: [],
    status: "connected",
    assigned_task: "",
    notes: "",
  };
  return [base, ...connected];
}

const IMAGE_ENDINGS = [".jpg", ".jpeg", ".png", ".gif", ".webp", ".bmp", ".svg"];

export function isImageAttachment(url: string): boolean {
  const lower = url.toLowerCase();
  return IMAGE_ENDINGS.some((ending) => lower.endsWith(ending));
}

const ANNOUNCEMENT = "📢 ANNOUNCEMENT: ";
const EMERGENCY = "🚨 EMERGENCY: ";

/** A leading announcement or emergency marker in the interface language. */
export function localisePrefix(text: string, t: Translate): string {
  if (text.startsWith(ANNOUNCEMENT)) {
    return "📢 " + t("comms.announcement_prefix", "ANNOUNCEMENT") + ": " + text.slice(ANNOUNCEMENT.length);
  }
  if (text.startsWith(EMERGENCY)) {
    return "🚨 " + t("comms.emergency_prefix", "EMERGENCY") + ": " + text.slice(EMERGENCY.length);
  }
  return text;
}

const pad = (n: number) => String(n).padStart(2, "0");

/** Local hours and minutes, or "" when the timestamp cannot be read. */
export function formatTime(timestamp: string): string {
  const at = new Date(timestamp);
  if (Number.isNaN(at.getTime())) return "";
  return pad(at.getHours()) + ":" + pad(at.getMinutes());
}

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

/** A thread's time: hours and minutes today, else short month and day. */
export function threadTime(timestamp: string, now: Date): string {
  const at = new Date(timestamp);
  if (Number.isNaN(at.getTime())) return "";
  const today =
    at.getFullYear() === now.getFullYear() && at.getMonth() === now.getMonth() && at.getDate() === now.getDate();
  return today ? formatTime(timestamp) : MONTHS[at.getMonth()] + " " + at.getDate();
}

export interface Thread {
  /** "board" or the other party's name, lower-cased */
  id: string;
  name: string;
  role: string;
  avatarUrl?: string;
  last: ChatMessage | null;
}

/** The board and one thread per other party of the direct messages, newest first. */
export function buildThreads(messages: readonly ChatMessage[], roster: readonly RosterMember[], me: string): Thread[] {
  let boardLast: ChatMessage | null = null;
  const latest = new Map<string, { party: string; message: ChatMessage }>();
  for (const message of messages) {
    if (blank(message.target_name)) {
      if (!boardLast || message.timestamp >= boardLast.timestamp) boardLast = message;
      continue;
    }
    const party = (same(message.sender_name, me) ? message.target_name : message.sender_name) ?? "";
    const key = party.trim().toLowerCase();
    const seen = latest.get(key);
    if (!seen || message.timestamp >= seen.message.timestamp) latest.set(key, { party, message });
  }
  const direct: Thread[] = [...latest.entries()].map(([key, { party, message }]) => {
    const member = roster.find((row) => same(row.name, party));
    const senderRole = same(message.sender_name, party) ? message.sender_role : "";
    const thread: Thread = {
      id: key,
      name: member?.name ?? party.trim(),
      role: member?.role || senderRole || "responder",
      last: message,
    };
    if (member?.avatar_url) thread.avatarUrl = member.avatar_url;
    return thread;
  });
  direct.sort((a, b) => {
    const ta = a.last?.timestamp ?? "";
    const tb = b.last?.timestamp ?? "";
    if (!ta || !tb) return 0;
    return ta < tb ? 1 : ta > tb ? -1 : 0;
  });
  return [{ id: "board", name: "", role: "", last: boardLast }, ...direct];
}

/** A thread preview: at most 60 characters, then "…". */
export function previewText(text: string): string {
  const chars = [...text];
  return chars.length > 60 ? chars.slice(0, 60).join("") + "…" : text;
}

/** A reply quote: the first 80 characters, "…" when longer. */
export function quoteText(text: string): string {
  const chars = [...text];
  return chars.length > 80 ? chars.slice(0, 80).join("") + "…" : text;
}

export const ROLE_COLORS: Readonly<Record<string, string>> = {
  leader: "#e74c3c",
  medic: "#3498db",
  doctor: "#9b59b6",
  responder: "#3fb950",
};

export function roleColor(role: string | undefined): string {
  return (role && Object.hasOwn(ROLE_COLORS, role) ? ROLE_COLORS[role] : undefined) ?? "#888";
}

/** The Communication tab's count: messages to everyone or to this device's name. */
export function countForMe(messages: readonly ChatMessage[], me: string): number {
  return messages.filter((m) => blank(m.target_name) || same(m.target_name, me)).length;
}
