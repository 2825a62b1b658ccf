// What a patient sees on their own device: call for help at the bed and follow the request,
// two companions, a calm corner, and calls from caregivers. It reads only this patient's data,
// through the patient-session routes and its own hub socket.
import { useCallback, useEffect, useState } from "react";
import { authorizedFetch, errorText, resolveUrl } from "../bridge";
import { CallView } from "../calls/CallView";
import { mediaConstraints, useCallSession } from "../calls/useCallSession";
import { publish } from "../events";
import { storedName } from "../mesh/identity";
import { BreathingBubble } from "../childrens/BreathingBubble";
import { ChildrensZone } from "../childrens/ChildrensZone";
import {
  ASSISTANCE_TYPES,
  activeRequest,
  cancellable,
  headline,
  mergeAssistanceTask,
  shownRequest,
  type AssistanceTask,
  type AssistanceType,
} from "./assistance";
import { usePatientHub } from "./usePatientHub";

type Tab = "help" | "adult" | "teddy" | "calm";

const TABS: readonly { id: Tab; sign: string; label: string }[] = [
  { id: "help", sign: "✋", label: "Assistance" },
  { id: "adult", sign: "🌱", label: "Adult Chat" },
  { id: "teddy", sign: "🧸", label: "Davoz Erez" },
  { id: "calm", sign: "🫧", label: "Calm" },
];

interface Identity {
  patient_id: string;
  name: string;
  status: string;
  language: string;
  location: string;
}

async function getJson(path: string, failure: string, init: RequestInit = {}): Promise<unknown> {
  const response = await authorizedFetch(resolveUrl(path), init);
  if (!response.ok) throw new Error(failure + " (HTTP " + response.status + ")");
  return response.json();
}

function localTime(stamp: string): string {
  const when = new Date(stamp);
  if (Number.isNaN(when.getTime())) return "";
  return String(when.getHours()).padStart(2, "0") + ":" + String(when.getMinutes()).padStart(2, "0");
}

export function PatientPortal() {
  const [tab, setTab] = useState<Tab>("help");
  const [identity, setIdentity] = useState<Identity | null>(null);
  const [requests, setRequests] = useState<AssistanceTask[]>([]);
  const [selected, setSelected] = useState<AssistanceType>("general");
  const [busy, setBusy] = useState<"" | "send" | "cancel">("");
  const [error, setError] = useState("");
  const merge = useCallback((task: AssistanceTask) => setRequests((list) => mergeAssistanceTask(list, task)), []);
  const hub = usePatientHub(merge);
  const patientName = storedName() || "Patient";
  const engine = useCallSession(patientName, "patient");

  useEffect(() => {
    let live = true;
    void Promise.all([
      getJson("/api/patient/me", "Patient identity failed").then((body) => {
        if (live) setIdentity(body as Identity);
      }),
      getJson("/api/patient/tasks", "Assistance history failed").then((body) => {
        if (live) setRequests(Array.isArray(body) ? (body as AssistanceTask[]) : []);
      }),
    ]).catch((failure) => {
      if (live) setError(errorText(failure));
    });
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    if (hub.error) setError(hub.error);
  }, [hub.error]);

  const active = activeRequest(requests);
  const shown = shownRequest(requests);

  const callForHelp = async () => {
    if (busy || active || !identity) return;
    setBusy("send");
    try {
      const body = JSON.stringify({ request_id: crypto.randomUUID(), assistance_type: selected });
      const task = await getJson("/api/patient/tasks", "Assistance request failed", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body,
      });
      merge(task as AssistanceTask);
      setError("");
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy("");
    }
  };

  const cancel = async () => {
    if (busy || !active || !cancellable(active)) return;
    setBusy("cancel");
    try {
      const task = await getJson("/api/patient/tasks/" + encodeURIComponent(active.id), "Cancellation failed", { method: "PUT" });
      merge(task as AssistanceTask);
      setError("");
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy("");
    }
  };

  const incoming = hub.incoming;
  const answer = async () => {
    if (!incoming) return;
    try {
      if (!navigator.mediaDevices?.getUserMedia) throw new Error("mediaDevices unavailable (insecure context)");
      const stream = await navigator.mediaDevices.getUserMedia(mediaConstraints(incoming.call_type));
      publish("kivo-call-signal", { ...incoming, type: "call_accept_local", _stream: stream });
      hub.clearIncoming();
    } catch (failure) {
      setError(errorText(failure));
    }
  };
  const decline = () => {
    if (!incoming) return;
    publish("kivo-call-send", {
      type: "call_reject",
      target_id: incoming.source_id,
      target_name: incoming.caller_name,
      caller_name: patientName,
      caller_role: "patient",
      call_type: incoming.call_type,
      call_id: incoming.call_id,
    });
    hub.clearIncoming();
  };

  const state = hub.connection;
  const stateColour = hub.open ? "#10b981" : state === "offline" ? "#ef4444" : "#f59e0b";
  const urgent = selected === "urgent";
  const disabled = busy !== "" || !identity;
  return (
    <main className="patient-portal">
      <header className="portal-header">
        <img src="/brand-logo.png" alt="KIVO Fieldkit" />
        <div>
          <strong>Patient Mode</strong>
          <div className="portal-who">{identity ? identity.name + (identity.location ? " · " + identity.location : "") : "Connecting…"}</div>
        </div>
        <span className="portal-connection" style={{ color: stateColour }}>
          {"● " + state.toUpperCase()}
        </span>
      </header>
      <nav className="portal-tabs" aria-label="Patient tools">
        {TABS.map((entry) => (
          <button key={entry.id} type="button" aria-pressed={tab === entry.id} onClick={() => setTab(entry.id)}>
            <span aria-hidden="true">{entry.sign}</span> {entry.label}
          </button>
        ))}
      </nav>
      <section className="portal-body" style={{ maxWidth: tab === "help" ? 620 : 1200 }}>
        {tab === "help" && (
          <div className="portal-help">
            <div className="portal-sign" aria-hidden="true">
              {active ? "✓" : "✋"}
            </div>
            <h2 className="portal-headline">{headline(shown)}</h2>
            {shown?.created_at && <p className="portal-time">{"Requested " + localTime(shown.created_at)}</p>}
            {!active && (
              <>
                <div className="portal-types" role="radiogroup">
                  {ASSISTANCE_TYPES.map((type) => (
                    <button
                      key={type.id}
                      type="button"
                      role="radio"
                      aria-checked={selected === type.id}
                      className={selected === type.id ? "selected" : ""}
                      onClick={() => setSelected(type.id)}
                    >
                      <span aria-hidden="true">{type.sign}</span> {type.label}
                    </button>
                  ))}
                </div>
                <button
                  type="button"
                  className={"portal-call" + (urgent ? " urgent" : "")}
                  style={urgent ? { background: "#e74c3c", color: "#ffffff" } : undefined}
                  disabled={disabled}
                  onClick={() => void callForHelp()}
                >
                  {busy === "send" ? "Sending…" : "Call for Assistance"}
                </button>
              </>
            )}
            {cancellable(active) && (
              <button type="button" className="portal-cancel" disabled={busy !== ""} onClick={() => void cancel()}>
                {busy === "cancel" ? "Updating…" : "Cancel request"}
              </button>
            )}
            {error && (
              <p className="portal-error" role="alert">
                {error}
              </p>
            )}
          </div>
        )}
        {tab === "adult" && <ChildrensZone key="adult" onClose={() => setTab("help")} initialPersona="adult" lockPersona showActivities={false} />}
        {tab === "teddy" && <ChildrensZone key="teddy" onClose={() => setTab("help")} initialPersona="child" lockPersona />}
        {tab === "calm" && (
          <div className="portal-calm">
            <BreathingBubble />
            <h3>Calm audio</h3>
            <audio src="/audio/Music_fx_calm_meditative.wav" controls loop preload="metadata" />
          </div>
        )}
      </section>
      <p className="portal-note">If this is a life-threatening emergency, use the emergency process available at your location.</p>
      {incoming && (
        <div className="portal-incoming" role="dialog">
          <div className="portal-incoming-sign">{incoming.call_type === "video" ? "📹" : "☎"}</div>
          <p>{incoming.caller_name + " is calling"}</p>
          <p>{incoming.call_type === "video" ? "Video call" : "Voice call"}</p>
          <button type="button" onClick={decline}>
            Decline
          </button>
          <button type="button" onClick={() => void answer()}>
            Answer
          </button>
        </div>
      )}
      {engine.active && (
        <div className="portal-call-view">
          <CallView engine={engine} />
        </div>
      )}
    </main>
  );
}
export default PatientPortal;
