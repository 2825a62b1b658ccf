// The portal's own hub socket: announces the patient, hands call signalling to and from the
// call engine, and passes on task events about this patient only. It reconnects every 2 s
// until the portal goes away.
import { useEffect, useRef, useState } from "react";
import { getFieldSessionToken, errorText } from "../bridge";
import { meshSocketUrl } from "../bridge";
import { publish, subscribe } from "../events";
import { KEYS, storedClientId, storedName } from "../mesh/identity";
import { readStored } from "../storage";
import type { AssistanceTask } from "./assistance";

export const RETRY_MS = 2000;

export type Connection = "connecting" | "connected" | "offline";

export interface IncomingCall {
  caller_name: string;
  source_id: string;
  call_id: string;
  call_type: "voice" | "video";
}

const SIGNALS = new Set(["call_accept", "call_reject", "call_end", "webrtc_offer", "webrtc_answer", "webrtc_ice"]);
const TASK_EVENTS = new Set(["new_task_notify", "task_update", "task_complete"]);
const str = (value: unknown, fallback = "") => (typeof value === "string" && value ? value : fallback);

export interface PatientHub {
  connection: Connection;
  open: boolean;
  error: string;
  incoming: IncomingCall | null;
  clearIncoming: () => void;
}

export function usePatientHub(onTask: (task: AssistanceTask) => void): PatientHub {
  const [connection, setConnection] = useState<Connection>("connecting");
  const [open, setOpen] = useState(false);
  const [error, setError] = useState("");
  const [incoming, setIncoming] = useState<IncomingCall | null>(null);
  const taskHandler = useRef(onTask);
  taskHandler.current = onTask;

  useEffect(() => {
    let live = true;
    let socket: WebSocket | null = null;
    let retry: ReturnType<typeof setTimeout> | null = null;
    const again = () => {
      if (!live || retry) return;
      retry = setTimeout(() => {
        retry = null;
        void connect();
      }, RETRY_MS);
    };
    const handle = (raw: unknown) => {
      let message: Record<string, unknown>;
      try {
        message = JSON.parse(String(raw)) as Record<string, unknown>;
      } catch {
        return;
      }
      if (!message || typeof message !== "object") return;
      const type = message.type;
      if (type === "call_request") {
        setIncoming({
          caller_name: str(message.caller_name, "Caregiver"),
          source_id: str(message.source_id),
          call_id: str(message.call_id) || crypto.randomUUID(),
          call_type: message.call_type === "video" ? "video" : "voice",
        });
      } else if (typeof type === "string" && SIGNALS.has(type)) {
        if (type === "call_end" || type === "call_reject") setIncoming(null);
        publish("kivo-call-signal", message);
      } else if (typeof type === "string" && TASK_EVENTS.has(type)) {
        const task = message.task as AssistanceTask | undefined;
        const mine = readStored("local", KEYS.patientId);
        if (task && typeof task.id === "string" && task.id && mine && task.patient_id === mine) taskHandler.current(task);
      }
    };
    const connect = async () => {
      setConnection((now) => (now === "connected" ? now : "connecting"));
      let credential: string;
      try {
        credential = await getFieldSessionToken();
      } catch (failure) {
        if (!live) return;
        setConnection("offline");
        setError(errorText(failure));
        again();
        return;
      }
      if (!live) return;
      const made = new WebSocket(meshSocketUrl(storedClientId(), credential));
      socket = made;
      made.onopen = () => {
        if (!live || socket !== made) return;
        setOpen(true);
        setConnection("connected");
        setError("");
        made.send(JSON.stringify({ type: "set_name", name: storedName() || "Patient", role: "patient" }));
      };
      made.onmessage = (event) => handle(event.data);
      made.onerror = () => {
        if (live && socket === made) setConnection("offline");
      };
      made.onclose = () => {
        if (!live || socket !== made) return;
        socket = null;
        setOpen(false);
        setConnection("offline");
        again();
      };
    };
    const stopSending = subscribe("kivo-call-send", (message) => {
      if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
    });
    void connect();
    return () => {
      live = false;
      stopSending();
      if (retry) clearTimeout(retry);
      const closing = socket;
      socket = null;
      closing?.close();
    };
  }, []);

  return { connection, open, error, incoming, clearIncoming: () => setIncoming(null) };
}
