// The call engine: one voice or video call at a time between two devices of the mesh, straight
// over WebRTC on the local network (no ICE servers: the hub only carries the signalling), and
// beside the media a negotiated data channel for the transcripts of each side's speech.
// Media and transcripts go to the peer only. Every callback runs on the page's event loop;
// callbacks of a replaced connection or channel are ignored by identity.
import { mediaErrorText } from "./mediaErrors";
import { useCallback, useEffect, useRef, useState } from "react";
import { publish, subscribe, type HubMessage } from "../events";
import { readStored, writeStored } from "../storage";
import { CallMeter } from "./callMeter";

export const NO_ANSWER_MS = 30000;
export const DISCONNECTED_MS = 8000;
export const LEVEL_METER_MS = 100;
export const CHANNEL_LABEL = "translate_channel";
export const PERMISSION_KEY = "kivo-perm-state";

export const NO_MEDIA_DEVICES =
  "Camera/microphone unavailable — this device requires an HTTPS connection for video calls. Install the KIVO security certificate in Settings.";
export const TRANSCRIPT_NOT_SENT = "Translation link unavailable — transcript was not sent";
export const CHANNEL_FAILED = "Call translation channel failed";
export const CONNECTION_FAILED = "Call connection failed";

export type CallType = "voice" | "video";
export type CallPhase = "idle" | "acquiring" | "ringing" | "connecting" | "connected";

export interface CallMember {
  id: string;
  name: string;
  role: string;
  status?: string;
}

export interface IncomingTranscript {
  text: string;
  source_lang: string;
  timestamp: number;
}

export interface CallSession {
  /** the shell's engine contract: whether a call runs */
  active: boolean;
  callActive: boolean;
  callTarget: string;
  callType: CallType;
  callMuted: boolean;
  callPhase: CallPhase;
  translationChannelReady: boolean;
  callError: string;
  incomingPayload: IncomingTranscript | null;
  /** The running seconds and the remote level; read them with useCallMeter. */
  meter: CallMeter;
  startCall: (member: CallMember, type: CallType) => Promise<void>;
  endCall: () => void;
  toggleMute: () => void;
  setLocalMicMuted: (muted: boolean) => void;
  sendTranscriptPayload: (text: string, language: string) => boolean;
  getLocalStream: () => MediaStream | null;
  fmtDuration: (seconds: number) => string;
  setLocalVideo: (element: HTMLVideoElement | null) => void;
  setRemoteVideo: (element: HTMLVideoElement | null) => void;
  remoteAudio: () => HTMLAudioElement | null;
}

export function fmtDuration(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds));
  return String(Math.floor(whole / 60)).padStart(2, "0") + ":" + String(whole % 60).padStart(2, "0");
}

export function mediaConstraints(type: CallType): MediaStreamConstraints {
  return type === "video"
    ? { audio: true, video: { width: { ideal: 640 }, height: { ideal: 480 }, facingMode: "user" } }
    : { audio: true };
}

function sendSignal(message: Record<string, unknown>): void {
  publish("kivo-call-send", message);
}

function newCallId(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  return "call-" + Date.now().toString(36) + "-" + Math.random().toString(36).slice(2, 10);
}

function rememberPermissions(type: CallType): void {
  let state: Record<string, unknown> = {};
  try {
    const parsed: unknown = JSON.parse(readStored("local", PERMISSION_KEY) ?? "{}");
    if (parsed && typeof parsed === "object" && !Array.isArray(parsed)) state = parsed as Record<string, unknown>;
  } catch {
    // unreadable: start afresh
  }
  state.mic = "granted";
  if (type === "video") state.camera = "granted";
  writeStored("local", PERMISSION_KEY, JSON.stringify(state));
}

const str = (value: unknown) => (typeof value === "string" ? value : "");
const message = (error: unknown) => (error instanceof Error ? error.message : String(error));

interface Held {
  local: MediaStream | null;
  localVideo: HTMLVideoElement | null;
  remoteVideo: HTMLVideoElement | null;
  pc: RTCPeerConnection | null;
  remote: MediaStream | null;
  audio: HTMLAudioElement | null;
  queue: RTCIceCandidateInit[];
  channel: RTCDataChannel | null;
  callId: string;
  targetId: string;
  target: string;
  type: CallType;
  noAnswer: ReturnType<typeof setTimeout> | null;
  disconnected: ReturnType<typeof setTimeout> | null;
  duration: ReturnType<typeof setInterval> | null;
  meter: { context: AudioContext; timer: ReturnType<typeof setInterval> } | null;
}

export function useCallSession(name: string, role: string): CallSession {
  const [callActive, setActive] = useState(false);
  const [callTarget, setTarget] = useState("");
  const [callType, setType] = useState<CallType>("voice");
  const [callMuted, setMuted] = useState(false);
  const [meter] = useState(() => new CallMeter());
  const [callPhase, setPhase] = useState<CallPhase>("idle");
  const [translationChannelReady, setReady] = useState(false);
  const [callError, setError] = useState("");
  const [incomingPayload, setIncoming] = useState<IncomingTranscript | null>(null);

  const held = useRef<Held>({
    local: null,
    localVideo: null,
    remoteVideo: null,
    pc: null,
    remote: null,
    audio: null,
    queue: [],
    channel: null,
    callId: "",
    targetId: "",
    target: "",
    type: "voice",
    noAnswer: null,
    disconnected: null,
    duration: null,
    meter: null,
  }).current;
  const me = useRef({ name, role });
  me.current = { name, role };

  const stopTimers = () => {
    if (held.noAnswer !== null) clearTimeout(held.noAnswer);
    if (held.disconnected !== null) clearTimeout(held.disconnected);
    held.noAnswer = null;
    held.disconnected = null;
  };

  const teardown = () => {
    stopTimers();
    const pc = held.pc;
    const channel = held.channel;
    held.pc = null;
    held.channel = null;
    try {
      channel?.close();
    } catch {
      // already closed
    }
    try {
      pc?.close();
    } catch {
      // already closed
    }
    setReady(false);
    setIncoming(null);
    held.remote = null;
    held.queue = [];
    if (held.audio) {
      held.audio.pause();
      held.audio.srcObject = null;
      held.audio.remove();
      held.audio = null;
    }
    if (held.remoteVideo) held.remoteVideo.srcObject = null;
    if (held.duration !== null) clearInterval(held.duration);
    held.duration = null;
    if (held.meter) {
      clearInterval(held.meter.timer);
      void held.meter.context.close().catch(() => {});
      held.meter = null;
    }
    meter.reset();
  };

  const stopLocal = () => {
    for (const track of held.local?.getTracks() ?? []) track.stop();
    held.local = null;
    if (held.localVideo) held.localVideo.srcObject = null;
  };

  const reset = () => {
    setActive(false);
    setPhase("idle");
    setTarget("");
    meter.reset();
    held.target = "";
    held.targetId = "";
    held.callId = "";
  };

  const signalFields = () => ({
    target_name: held.target,
    target_id: held.targetId,
    caller_name: me.current.name,
    caller_role: me.current.role,
    call_type: held.type,
    call_id: held.callId,
  });

  const endCall = useCallback(() => {
    const target = held.target;
    const fields = signalFields();
    teardown();
    stopLocal();
    if (target) sendSignal({ type: "call_end", ...fields });
    reset();
  }, []);

  // The peer ended, refused, or this side gave up without telling it.
  const endLocally = () => {
    teardown();
    stopLocal();
    reset();
  };

  const startLevelMeter = (stream: MediaStream) => {
    if (held.meter) return;
    try {
      const context = new AudioContext();
      const analyser = context.createAnalyser();
      analyser.fftSize = 256;
      context.createMediaStreamSource(stream).connect(analyser);
      const bins = new Uint8Array(analyser.frequencyBinCount);
      let last = -1;
      const timer = setInterval(() => {
        analyser.getByteFrequencyData(bins);
        let sum = 0;
        for (const value of bins) sum += value;
        const level = Math.round(sum / bins.length);
        if (level !== last) {
          last = level;
          meter.setLevel(level);
        }
      }, LEVEL_METER_MS);
      held.meter = { context, timer };
      console.info("[WebRTC] Audio analyser active");
    } catch (error) {
      console.warn("[WebRTC] Audio analyser setup failed:", error);
    }
  };

  const makePeer = (): RTCPeerConnection => {
    const pc = new RTCPeerConnection({ iceServers: [] });
    held.pc = pc;
    // The queue is kept: candidates that came before the offer belong to this connection and
    // are added once its remote description is set. Teardown empties it between calls.
    try {
      const channel = pc.createDataChannel(CHANNEL_LABEL, { negotiated: true, id: 0 });
      held.channel = channel;
      channel.onopen = () => {
        if (held.channel !== channel) return;
        setReady(true);
        setError("");
      };
      channel.onclose = () => {
        if (held.channel === channel) setReady(false);
      };
      channel.onerror = () => {
        if (held.channel !== channel) return;
        setReady(false);
        setError(CHANNEL_FAILED);
      };
      channel.onmessage = (event: MessageEvent) => {
        if (held.channel !== channel) return;
        try {
          const data = JSON.parse(String(event.data)) as Record<string, unknown>;
          if (data.type === "transcript" && typeof data.text === "string" && typeof data.source_lang === "string") {
            setIncoming({ text: data.text, source_lang: data.source_lang, timestamp: Date.now() });
          }
        } catch (error) {
          console.warn("[WebRTC] DataChannel parse error", error);
        }
      };
    } catch (error) {
      console.error("[WebRTC] Failed to create DataChannel", error);
    }
    for (const track of held.local?.getTracks() ?? []) pc.addTrack(track, held.local as MediaStream);

    pc.onicecandidate = (event) => {
      if (held.pc !== pc || !event.candidate) return;
      sendSignal({
        type: "webrtc_ice",
        target_name: held.target,
        target_id: held.targetId,
        caller_name: me.current.name,
        call_id: held.callId,
        candidate: event.candidate.toJSON(),
      });
    };
    pc.oniceconnectionstatechange = () => {
      if (held.pc !== pc) return;
      const state = pc.iceConnectionState;
      console.info("[WebRTC] ICE state:", state);
      if (state === "connected" || state === "completed") {
        if (held.disconnected !== null) clearTimeout(held.disconnected);
        held.disconnected = null;
        setPhase("connected");
        if (held.duration === null) held.duration = setInterval(() => meter.tick(), 1000);
      } else if (state === "failed") {
        console.error("[WebRTC] Connection lost");
        endLocally();
        setError(CONNECTION_FAILED);
      } else if (state === "disconnected" && held.disconnected === null) {
        setPhase("connecting");
        held.disconnected = setTimeout(() => {
          held.disconnected = null;
          if (held.pc === pc && pc.iceConnectionState === "disconnected") endLocally();
        }, DISCONNECTED_MS);
      }
    };
    pc.ontrack = (event) => {
      if (held.pc !== pc) return;
      console.info("[WebRTC] Remote track received:", event.track.kind);
      if (!held.remote) held.remote = new MediaStream();
      held.remote.addTrack(event.track);
      if (event.track.kind === "audio") {
        if (!held.audio) {
          const audio = document.createElement("audio");
          audio.autoplay = true;
          audio.hidden = true;
          audio.className = "kivo-remote-audio";
          document.body.appendChild(audio);
          held.audio = audio;
        }
        held.audio.srcObject = held.remote;
        void held.audio.play?.()?.catch?.(() => {});
        startLevelMeter(held.remote);
      }
      if (held.type === "video" && held.remoteVideo) held.remoteVideo.srcObject = held.remote;
    };
    return pc;
  };

  const applyQueued = async (pc: RTCPeerConnection) => {
    const queued = held.queue;
    held.queue = [];
    for (const candidate of queued) {
      try {
        await pc.addIceCandidate(candidate);
      } catch (error) {
        console.warn("[WebRTC] ICE candidate error:", error);
      }
    }
  };

  const acquire = async (type: CallType, insecure: string): Promise<MediaStream> => {
    if (!navigator.mediaDevices?.getUserMedia) throw new Error(insecure);
    return navigator.mediaDevices.getUserMedia(mediaConstraints(type));
  };

  const showLocal = (stream: MediaStream, type: CallType) => {
    held.local = stream;
    if (type === "video" && held.localVideo) held.localVideo.srcObject = stream;
  };

  const startCall = useCallback(async (member: CallMember, type: CallType) => {
    setError("");
    setPhase("acquiring");
    try {
      console.info(`[Call Diagnostics] Initiating ${type} call to ${member.name}. Checking media permissions...`);
      const stream = await acquire(type, NO_MEDIA_DEVICES);
      console.info("[Call Diagnostics] Media stream acquired successfully. Tracks:", stream.getTracks().map((t) => t.kind));
      held.type = type;
      showLocal(stream, type);
      held.target = member.name;
      held.targetId = member.id;
      held.callId = newCallId();
      setType(type);
      setTarget(member.name);
      setActive(true);
      setPhase("ringing");
      meter.reset();
      setMuted(false);
      console.info("[Call Diagnostics] Dispatching call_request over mesh WebSocket...");
      sendSignal({ type: "call_request", ...signalFields() });
      held.noAnswer = setTimeout(() => {
        held.noAnswer = null;
        console.warn("[WebRTC] Call timed out — no answer after 30s");
        endCall();
      }, NO_ANSWER_MS);
      rememberPermissions(type);
    } catch (error) {
      console.error("[Call Diagnostics] getUserMedia denied or failed during startCall:", error);
      setPhase("idle");
      setError(message(error));
      window.alert(`Failed to start ${type} call: ${mediaErrorText(error, type)}\n\nPlease check device permissions.`);
    }
  }, []);

  const handlers = useRef<(signal: HubMessage) => Promise<void>>(async () => {});
  handlers.current = async (signal: HubMessage) => {
    const type = str(signal.type);
    const id = str(signal.call_id);
    if (id && held.callId && id !== held.callId && type !== "call_request" && type !== "call_accept_local") return;
    // Media signalling only for the call this device started or accepted, and only from its
    // peer: an offer out of nowhere would otherwise take the microphone and answer with no
    // call on screen and no way to end it.
    if (type === "webrtc_offer" || type === "webrtc_answer" || type === "webrtc_ice") {
      if (!held.callId || id !== held.callId || !held.targetId || str(signal.source_id) !== held.targetId) return;
    }
    switch (type) {
      case "call_accept_local": {
        const kind: CallType = signal.call_type === "video" ? "video" : "voice";
        held.type = kind;
        try {
          const given = signal._stream;
          const stream = given instanceof MediaStream ? given : await acquire(kind, "mediaDevices unavailable (insecure context)");
          showLocal(stream, kind);
          held.target = str(signal.caller_name) || "Unknown";
          held.targetId = str(signal.source_id);
          held.callId = id || newCallId();
          setType(kind);
          setTarget(held.target);
          setActive(true);
          setPhase("connecting");
          meter.reset();
          setMuted(false);
          sendSignal({ type: "call_accept", ...signalFields() });
        } catch (error) {
          setError(message(error));
          setPhase("idle");
          setActive(false);
          sendSignal({
            type: "call_reject",
            target_name: str(signal.caller_name),
            target_id: str(signal.source_id),
            caller_name: me.current.name,
            caller_role: me.current.role,
            call_type: kind,
            call_id: id,
          });
        }
        return;
      }
      case "call_end":
      case "call_reject":
        endLocally();
        return;
      case "call_accept": {
        if (!held.target) return;
        held.targetId = str(signal.source_id) || held.targetId;
        if (held.noAnswer !== null) clearTimeout(held.noAnswer);
        held.noAnswer = null;
        console.info("[WebRTC] Call accepted by peer:", str(signal.caller_name));
        setPhase("connecting");
        try {
          const pc = makePeer();
          const offer = await pc.createOffer();
          await pc.setLocalDescription(offer);
          sendSignal({
            type: "webrtc_offer",
            target_name: held.target,
            target_id: held.targetId,
            caller_name: me.current.name,
            call_id: held.callId,
            sdp: offer.sdp,
            sdpType: offer.type,
            call_type: held.type,
          });
        } catch (error) {
          console.error("[WebRTC] Error creating offer:", error);
          endLocally();
          setError("Could not establish call: " + message(error));
        }
        return;
      }
      case "webrtc_offer": {
        setPhase("connecting");
        try {
          if (!held.local) {
            console.info("[WebRTC] Acquiring media before answering offer...");
            showLocal(await acquire(held.type, "mediaDevices unavailable (insecure context)"), held.type);
          }
          const pc = makePeer();
          await pc.setRemoteDescription({ type: (str(signal.sdpType) || "offer") as RTCSdpType, sdp: str(signal.sdp) });
          await applyQueued(pc);
          const answer = await pc.createAnswer();
          await pc.setLocalDescription(answer);
          sendSignal({
            type: "webrtc_answer",
            target_name: held.target,
            target_id: held.targetId,
            caller_name: me.current.name,
            call_id: held.callId,
            sdp: answer.sdp,
            sdpType: answer.type,
          });
        } catch (error) {
          console.error("[WebRTC] Error handling offer:", error);
          endLocally();
          setError("Could not answer call: " + message(error));
        }
        return;
      }
      case "webrtc_answer": {
        const pc = held.pc;
        if (!pc) return;
        try {
          await pc.setRemoteDescription({ type: (str(signal.sdpType) || "answer") as RTCSdpType, sdp: str(signal.sdp) });
          await applyQueued(pc);
        } catch (error) {
          console.error("[WebRTC] Error handling answer:", error);
          endLocally();
          setError("Could not complete call: " + message(error));
        }
        return;
      }
      case "webrtc_ice": {
        const candidate = signal.candidate as RTCIceCandidateInit | undefined;
        if (!candidate) return;
        const pc = held.pc;
        if (!pc || !pc.remoteDescription) {
          held.queue.push(candidate);
          return;
        }
        try {
          await pc.addIceCandidate(candidate);
        } catch (error) {
          console.warn("[WebRTC] ICE candidate error:", error);
        }
        return;
      }
      default:
        return;
    }
  };

  useEffect(() => {
    const stop = subscribe("kivo-call-signal", (message) => {
      if (message && typeof message === "object") void handlers.current(message);
    });
    return () => {
      stop();
      teardown();
      stopLocal();
    };
  }, []);

  const toggleMute = useCallback(() => {
    setMuted((muted) => {
      for (const track of held.local?.getAudioTracks() ?? []) track.enabled = muted;
      return !muted;
    });
  }, []);

  const setLocalMicMuted = useCallback((muted: boolean) => {
    for (const track of held.local?.getAudioTracks() ?? []) track.enabled = !muted;
    setMuted(muted);
  }, []);

  const sendTranscriptPayload = useCallback((text: string, language: string): boolean => {
    const channel = held.channel;
    if (channel && channel.readyState === "open") {
      channel.send(JSON.stringify({ type: "transcript", text, source_lang: language }));
      return true;
    }
    console.warn("[WebRTC] DataChannel not open, cannot send transcript");
    setError(TRANSCRIPT_NOT_SENT);
    setReady(false);
    return false;
  }, []);

  const getLocalStream = useCallback(() => held.local, [held]);
  const setLocalVideo = useCallback(
    (element: HTMLVideoElement | null) => {
      held.localVideo = element;
      if (element && held.local && held.type === "video") element.srcObject = held.local;
    },
    [held],
  );
  const setRemoteVideo = useCallback(
    (element: HTMLVideoElement | null) => {
      held.remoteVideo = element;
      if (element && held.remote && held.type === "video") element.srcObject = held.remote;
    },
    [held],
  );
  const remoteAudio = useCallback(() => held.audio, [held]);

  return {
    active: callActive,
    callActive,
    callTarget,
    callType,
    callMuted,
    meter,
    callPhase,
    translationChannelReady,
    callError,
    incomingPayload,
    startCall,
    endCall,
    toggleMute,
    setLocalMicMuted,
    sendTranscriptPayload,
    getLocalStream,
    fmtDuration,
    setLocalVideo,
    setRemoteVideo,
    remoteAudio,
  };
}
