// The page's one connection to the mesh hub. Every instance of the network component shares
// the socket, its timers and the attempt counter kept here, so the hidden instance and a
// visible one never open two sockets. Runs on the page's event loop only.
import { getFieldSessionToken, meshSocketUrl } from "../bridge";
import { MESSAGE_ALERT_SOUND, playSound } from "../audio/sounds";
import { publish, subscribe, type HubMessage } from "../events";
import { storedName, storedRole } from "./identity";

export const HUB_PING_MS = 5000;
export const HUB_RETRY_MS = 5000;
export const HUB_RETRY_LIMIT = 50;

export type { HubMessage };

export interface HubStatus {
  connected: boolean;
  reconnecting: boolean;
  attempt: number;
}

interface HubState {
  socket: WebSocket | null;
  ping: ReturnType<typeof setInterval> | null;
  retry: ReturnType<typeof setTimeout> | null;
  attempt: number;
  sendListener: boolean;
  clientId: string;
  status: HubStatus;
  watchers: Set<(status: HubStatus) => void>;
}

const hub: HubState = {
  socket: null,
  ping: null,
  retry: null,
  attempt: 0,
  sendListener: false,
  clientId: "",
  status: { connected: false, reconnecting: false, attempt: 0 },
  watchers: new Set(),
};

function setStatus(change: Partial<HubStatus>): void {
  hub.status = { ...hub.status, ...change, attempt: hub.attempt };
  for (const watch of hub.watchers) watch(hub.status);
}

export function hubStatus(): HubStatus {
  return hub.status;
}

/** Calls `watch` on every change of the connection state; returns the unsubscribe. */
export function watchHub(watch: (status: HubStatus) => void): () => void {
  hub.watchers.add(watch);
  return () => hub.watchers.delete(watch);
}

const same = (a: unknown, b: string) =>
  typeof a === "string" && a.trim().toLowerCase() === b.trim().toLowerCase();

const TASK_TYPES = new Set(["new_task_notify", "task_update", "task_complete"]);
const SIGNAL_TYPES = new Set(["call_accept", "call_reject", "call_end", "webrtc_offer", "webrtc_answer", "webrtc_ice"]);

/**
 * What one hub message does on this device; every type not listed here is ignored. The alarms
 * and toasts, the incoming-call banner and the network component's device list are owned by
 * their screens, which subscribe to the topics published here.
 */
export function dispatchHubMessage(message: HubMessage, me: { name: string; clientId: string }): void {
  const type = typeof message.type === "string" ? message.type : "";
  if (TASK_TYPES.has(type)) {
    publish("kivo-task-update", message);
    if (type === "new_task_notify") playSound(MESSAGE_ALERT_SOUND, 0.25);
    return;
  }
  if (SIGNAL_TYPES.has(type)) {
    publish("kivo-call-signal", message);
    if (type === "call_end" || type === "call_reject") publish("call-closed", message);
    return;
  }
  switch (type) {
    case "chat": {
      const target = typeof message.target_name === "string" ? message.target_name.trim() : "";
      const forMe = target === "" || same(target, me.name);
      if (forMe && !same(message.sender_name, me.name)) playSound(MESSAGE_ALERT_SOUND, 0.15);
      return;
    }
    case "client_joined":
      publish("devices-changed", { message, fromOther: message.client_id !== me.clientId });
      return;
    case "client_left":
      publish("devices-changed", { message, fromOther: false });
      return;
    case "emergency":
      publish("emergency", message);
      return;
    case "announcement":
      publish("announcement", message);
      return;
    case "alert":
      publish("alert", message);
      return;
    case "call_request":
      publish("call-request", message);
      return;
    default:
      return;
  }
}

function stopPing(): void {
  if (hub.ping !== null) clearInterval(hub.ping);
  hub.ping = null;
}

function send(socket: WebSocket, message: unknown): void {
  if (socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
}

/** Opens the page-wide socket for `clientId`, unless one is open or opening. */
export async function connectMeshHub(clientId: string): Promise<void> {
  const current = hub.socket;
  if (current && current.readyState === WebSocket.OPEN) {
    setStatus({ connected: true });
    return;
  }
  if (current && current.readyState === WebSocket.CONNECTING) {
    setStatus({ reconnecting: true });
    return;
  }
  hub.clientId = clientId;
  let credential: string | null = null;
  try {
    credential = await getFieldSessionToken();
  } catch (error) {
    setStatus({ connected: false, reconnecting: false });
    console.error("[Mesh] Field admission failed:", error);
    return;
  }
  // another caller opened one while the admission ran
  if (hub.socket && hub.socket.readyState <= WebSocket.OPEN) return;

  const socket = new WebSocket(meshSocketUrl(clientId, credential));
  hub.socket = socket;
  socket.onopen = () => {
    if (hub.socket !== socket) return;
    hub.attempt = 0;
    setStatus({ connected: true, reconnecting: false });
    send(socket, { type: "set_name", name: storedName().trim() || "Volunteer", role: storedRole() || "responder" });
    stopPing();
    hub.ping = setInterval(() => send(socket, { type: "ping" }), HUB_PING_MS);
  };
  socket.onmessage = (event: MessageEvent) => {
    try {
      const parsed: unknown = JSON.parse(String(event.data));
      if (parsed && typeof parsed === "object") {
        dispatchHubMessage(parsed as HubMessage, { name: storedName(), clientId: hub.clientId });
      }
    } catch (error) {
      console.error("WS onmessage handling error:", error);
    }
  };
  socket.onerror = () => {
    if (hub.socket === socket) setStatus({ connected: false });
  };
  socket.onclose = () => {
    if (hub.socket !== socket) return;
    hub.socket = null;
    stopPing();
    if (hub.attempt < HUB_RETRY_LIMIT) {
      hub.attempt += 1;
      setStatus({ connected: false, reconnecting: true });
      console.info(`[Mesh] Reconnecting (${hub.attempt}/${HUB_RETRY_LIMIT})...`);
      hub.retry = setTimeout(() => {
        hub.retry = null;
        void connectMeshHub(hub.clientId);
      }, HUB_RETRY_MS);
    } else {
      setStatus({ connected: false, reconnecting: false });
    }
  };
}

/**
 * Closes the socket on purpose. The counter goes to its limit first, so that the close this
 * causes schedules no retry, and back to 0 a moment later for the next activation.
 */
export function disconnectMeshHub(): void {
  hub.attempt = HUB_RETRY_LIMIT;
  stopPing();
  if (hub.retry !== null) clearTimeout(hub.retry);
  hub.retry = null;
  const socket = hub.socket;
  hub.socket = null;
  if (socket) {
    socket.onclose = null;
    socket.onerror = null;
    socket.onmessage = null;
    socket.onopen = null;
    try {
      socket.close();
    } catch {
      // already closed
    }
  }
  setStatus({ connected: false, reconnecting: false });
  setTimeout(() => {
    hub.attempt = 0;
  }, 100);
}

/** A join link was taken: the old socket belongs to the previous identity. */
export function forgetMeshHub(): void {
  disconnectMeshHub();
  hub.attempt = 0;
}

/** Sends what screens publish as kivo-call-send; installed once per page. */
export function installCallSendListener(): void {
  if (hub.sendListener) return;
  hub.sendListener = true;
  subscribe("kivo-call-send", (message) => {
    const socket = hub.socket;
    if (socket) send(socket, message);
  });
}
