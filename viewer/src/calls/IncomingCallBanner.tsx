// The bar that rings for a call_request. The hub client raises it; Accept hands the stream it
// obtained to the call engine as call_accept_local, Reject answers the caller at once.
import { plainMediaError } from "./mediaErrors";
import { useEffect, useRef, useState } from "react";
import { publish, subscribe, type HubMessage } from "../events";
import { storedName, storedRole } from "../mesh/identity";
import { mediaConstraints, type CallType } from "./useCallSession";

export const RINGTONE = "/data/sounds/ringtone.wav";

const str = (value: unknown) => (typeof value === "string" ? value : "");

// One ringtone per page, whichever banner asked for it.
let ringtone: HTMLAudioElement | null = null;

function startRinging(): void {
  stopRinging();
  try {
    const audio = new Audio(RINGTONE);
    audio.loop = true;
    audio.volume = 0.6;
    ringtone = audio;
    const played = audio.play();
    if (played && typeof played.catch === "function") played.catch(() => {});
  } catch {
    // no audio in this environment: the bar still shows
  }
}

function stopRinging(): void {
  if (!ringtone) return;
  ringtone.pause();
  ringtone.currentTime = 0;
  ringtone = null;
}

function send(message: Record<string, unknown>): void {
  publish("kivo-call-send", message);
}

export function IncomingCallBanner() {
  const [request, setRequest] = useState<HubMessage | null>(null);
  const current = useRef<HubMessage | null>(null);
  current.current = request;

  useEffect(() => {
    const stopRequests = subscribe("call-request", (message) => {
      startRinging();
      setRequest(message);
    });
    const stopClosed = subscribe("call-closed", (message) => {
      const shown = current.current;
      if (!shown) return;
      const id = str(message.call_id);
      if (id && str(shown.call_id) && id !== str(shown.call_id)) return;
      stopRinging();
      setRequest(null);
    });
    return () => {
      stopRequests();
      stopClosed();
      stopRinging();
    };
  }, []);

  if (!request) return null;
  const type: CallType = request.call_type === "video" ? "video" : "voice";
  const caller = str(request.caller_name) || "Unknown";
  const role = str(request.caller_role) || "responder";

  const accept = async () => {
    stopRinging();
    setRequest(null);
    const comms = [...document.querySelectorAll<HTMLElement>(".tab-btn")].find((button) =>
      (button.textContent ?? "").toLowerCase().includes("comm"),
    );
    comms?.click();
    try {
      if (!navigator.mediaDevices?.getUserMedia) throw new Error("mediaDevices unavailable (insecure context)");
      const stream = await navigator.mediaDevices.getUserMedia(mediaConstraints(type));
      publish("kivo-call-signal", { ...request, type: "call_accept_local", _stream: stream });
    } catch (error) {
      console.error("[Call] getUserMedia denied:", error);
      const plain = plainMediaError(error, type);
      window.alert(`Unable to accept ${type} call: camera or microphone access failed${plain ? ` (${plain})` : ""}.`);
      send({
        type: "call_reject",
        target_name: str(request.caller_name),
        target_id: str(request.source_id),
        caller_name: storedName(),
        caller_role: storedRole() || "responder",
        call_type: type,
        call_id: str(request.call_id),
      });
    }
  };

  const reject = () => {
    stopRinging();
    setRequest(null);
    send({
      type: "call_reject",
      target_name: str(request.caller_name),
      caller_name: storedName(),
      caller_role: storedRole() || "responder",
      call_type: type,
    });
  };

  return (
    <div id="kivo-incoming-call" className="incoming-call" role="alertdialog">
      <span className="incoming-call-icon">{type === "video" ? "📹" : "📞"}</span>
      <span className="incoming-call-text">
        <strong>Incoming {type === "video" ? "Video" : "Voice"} Call</strong>
        <span className="incoming-call-from">
          from {caller} ({role})
        </span>
      </span>
      <button type="button" id="kivo-call-accept" onClick={() => void accept()}>
        Accept
      </button>
      <button type="button" id="kivo-call-reject" onClick={reject}>
        Reject
      </button>
    </div>
  );
}
