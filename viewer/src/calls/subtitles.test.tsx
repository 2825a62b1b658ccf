// This device's speech to the call-translation socket (push-to-talk and voice activity), and
// the peer's transcripts played as subtitles, against a scripted socket, recorder and backend.
import { act, cleanup, fireEvent, render, renderHook, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeFetch, json, type SeenRequest } from "../testing/fakeBackend";
import type { CallSession, IncomingTranscript } from "./useCallSession";
import { CallMeter } from "./callMeter";

class FakeSocket {
  static made: FakeSocket[] = [];
  static OPEN = 1;
  readyState = 0;
  sent: unknown[] = [];
  onopen: (() => void) | null = null;
  onmessage: ((event: { data: unknown }) => void) | null = null;
  onerror: (() => void) | null = null;
  onclose: (() => void) | null = null;
  constructor(readonly url: string) {
    FakeSocket.made.push(this);
  }
  send(data: unknown) {
    this.sent.push(typeof data === "string" ? JSON.parse(data) : "<" + (data as ArrayBuffer).byteLength + " bytes>");
  }
  close() {
    this.readyState = 3;
  }
  open() {
    this.readyState = 1;
    this.onopen?.();
  }
  say(message: unknown) {
    this.onmessage?.({ data: JSON.stringify(message) });
  }
  drop() {
    this.readyState = 3;
    this.onclose?.();
  }
}

let recordedBytes = 500;
class FakeRecorder {
  static made: FakeRecorder[] = [];
  state = "inactive";
  mimeType = "audio/webm;codecs=opus";
  ondataavailable: ((event: { data: Blob }) => void) | null = null;
  onstop: (() => void) | null = null;
  static isTypeSupported = (type: string) => type === "audio/webm;codecs=opus";
  constructor(readonly stream: unknown) {
    FakeRecorder.made.push(this);
  }
  start() {
    this.state = "recording";
  }
  stop() {
    this.state = "inactive";
    this.ondataavailable?.({ data: new Blob([new Uint8Array(recordedBytes)]) });
    this.onstop?.();
  }
}

class FakeTrack {
  enabled = true;
  kind = "audio";
  stop() {}
  clone() {
    return new FakeTrack();
  }
}
class FakeStream {
  constructor(readonly tracks: FakeTrack[] = [new FakeTrack()]) {}
  getTracks() {
    return this.tracks;
  }
  getAudioTracks() {
    return this.tracks;
  }
}
class FakeAudioContext {
  static made = 0;
  state = "running";
  destination = {};
  constructor() {
    FakeAudioContext.made += 1;
  }
  createAnalyser() {
    return { fftSize: 0, smoothingTimeConstant: 0, connect() {}, getFloatTimeDomainData(a: Float32Array) { a.fill(0); } };
  }
  createMediaStreamSource() {
    return { connect() {} };
  }
  async decodeAudioData() {
    return {};
  }
  createBufferSource() {
    const source = { buffer: null, onended: null as null | (() => void), connect() {}, start() { played.push("speech"); ended.push(() => source.onended?.()); }, stop() {} };
    return source;
  }
  async close() {}
  async resume() {}
}
let played: string[];
let ended: (() => void)[];

async function settle(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

let seen: SeenRequest[];
beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
  sessionStorage.setItem("kivo-field-session-token", "FS-1");
  vi.useFakeTimers();
  for (const level of ["info", "warn", "error"] as const) vi.spyOn(console, level).mockImplementation(() => {});
  FakeSocket.made = [];
  FakeRecorder.made = [];
  FakeAudioContext.made = 0;
  played = [];
  ended = [];
  recordedBytes = 500;
  vi.stubGlobal("WebSocket", FakeSocket);
  vi.stubGlobal("MediaRecorder", FakeRecorder);
  vi.stubGlobal("MediaStream", FakeStream);
  vi.stubGlobal("AudioContext", FakeAudioContext);
  vi.resetModules();
  seen = fakeFetch((request) => {
    const path = new URL(request.url).pathname;
    if (path === "/api/translate") return json({ translated: "Where is the pain?" });
    if (path === "/tts/synthesize") return json({ audio_base64: "UklGRg==" });
    return json({});
  });
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const ready = async (socket: FakeSocket) => {
  socket.open();
  socket.say({ type: "status", status: "ready", mode: "subtitles" });
  await settle();
};

describe("push-to-talk", () => {
  it("a recording under 100 bytes sends nothing and returns to idle", async () => {
    const { usePushToTalkTranscriber } = await import("./transcribers");
    const hook = renderHook(() => usePushToTalkTranscriber());
    recordedBytes = 99;
    await act(() => hook.result.current.startRecording(new FakeStream() as unknown as MediaStream));
    expect(hook.result.current.state).toBe("recording");
    const heard = vi.fn();
    await act(() => hook.result.current.stopAndTranscribe("en", heard));
    expect(hook.result.current.state).toBe("idle");
    expect(FakeSocket.made).toEqual([]);
    expect(heard).not.toHaveBeenCalled();
  });

  it("a recording goes with the session credential, then end_chunk; the transcript comes back", async () => {
    const { usePushToTalkTranscriber } = await import("./transcribers");
    const hook = renderHook(() => usePushToTalkTranscriber());
    await act(() => hook.result.current.startRecording(new FakeStream() as unknown as MediaStream));
    const heard = vi.fn();
    let done: Promise<void> = Promise.resolve();
    act(() => {
      done = hook.result.current.stopAndTranscribe("en", heard);
    });
    await settle();
    const socket = FakeSocket.made[0]!;
    expect(socket.url).toBe("ws://localhost:3000/call-translate/ws?session=FS-1");
    await ready(socket);
    expect(socket.sent).toEqual([
      { target_lang: "en", source_lang: "en", mode: "subtitles", speed: 1 },
      "<500 bytes>",
      { type: "end_chunk" },
    ]);
    expect(hook.result.current.state).toBe("processing");
    socket.say({ type: "transcript", text: "  where does it hurt ", source_lang: "en" });
    socket.say({ type: "chunk_done" });
    await act(() => done);
    expect(heard.mock.calls).toEqual([["where does it hurt", "en"]]);
    expect(hook.result.current.state).toBe("idle");
  });

  it.each<[string, (socket: FakeSocket) => void, string]>([
    ["no ready within 10 s", () => vi.advanceTimersByTime(10_000), "Call translation socket timed out"],
    ["a close before ready", (s) => s.drop(), "Call translation socket closed during setup"],
    ["an unparsable frame", (s) => s.onmessage?.({ data: "{nope" }), "Call translation socket returned an invalid message"],
    ["an error frame", (s) => s.say({ type: "error", error: "no speech model" }), "no speech model"],
    ["a socket error", (s) => s.onerror?.(), "Call translation socket connection failed"],
  ])("setup fails on %s", async (_case, provoke, text) => {
    const { usePushToTalkTranscriber } = await import("./transcribers");
    const hook = renderHook(() => usePushToTalkTranscriber());
    await act(() => hook.result.current.startRecording(new FakeStream() as unknown as MediaStream));
    act(() => void hook.result.current.stopAndTranscribe("en", () => {}));
    await settle();
    const socket = FakeSocket.made[0]!;
    socket.open();
    provoke(socket);
    await settle();
    expect([hook.result.current.state, hook.result.current.error]).toEqual(["error", text]);
  });

  it("a close while waiting for the transcript is an error of its own", async () => {
    const { usePushToTalkTranscriber } = await import("./transcribers");
    const hook = renderHook(() => usePushToTalkTranscriber());
    await act(() => hook.result.current.startRecording(new FakeStream() as unknown as MediaStream));
    act(() => void hook.result.current.stopAndTranscribe("en", () => {}));
    await settle();
    await ready(FakeSocket.made[0]!);
    FakeSocket.made[0]!.drop();
    await settle();
    expect(hook.result.current.error).toBe("Call translation socket closed before transcription completed");
  });
});

function fakeEngine(fields: Partial<CallSession>): CallSession {
  const audio = { volume: 1 } as HTMLAudioElement;
  return {
    active: true,
    callActive: true,
    callTarget: "Ana",
    callType: "voice",
    callMuted: false,
    meter: new CallMeter(),
    callPhase: "connected",
    translationChannelReady: true,
    callError: "",
    incomingPayload: null,
    startCall: async () => {},
    endCall: () => {},
    toggleMute: () => {},
    setLocalMicMuted: () => {},
    sendTranscriptPayload: () => true,
    getLocalStream: () => new FakeStream() as unknown as MediaStream,
    fmtDuration: () => "00:00",
    setLocalVideo: () => {},
    setRemoteVideo: () => {},
    remoteAudio: () => audio,
    ...fields,
  };
}

describe("incoming subtitles", () => {
  const paths = () => seen.map((r) => new URL(r.url).pathname);

  it("a transcript in the receiver's language is spoken without translation; another is translated first", async () => {
    const { useSubtitleQueue } = await import("./CallView");
    const engine = fakeEngine({});
    const hook = renderHook(({ payload }: { payload: IncomingTranscript | null }) => useSubtitleQueue({ ...engine, incomingPayload: payload }, "en"), {
      initialProps: { payload: null as IncomingTranscript | null },
    });
    hook.rerender({ payload: { text: "I am fine", source_lang: "en", timestamp: 1 } });
    await settle();
    expect(paths()).toEqual(["/tts/synthesize"]);
    expect(seen[0]!.body).toEqual({ text: "I am fine", voice: "auto", speed: 1, lang: "en" });
    expect([hook.result.current.translated, engine.remoteAudio()!.volume]).toEqual(["I am fine", 0.2]);

    // the next waits for the speech of the first
    hook.rerender({ payload: { text: "¿Dónde duele?", source_lang: "es", timestamp: 2 } });
    await settle();
    expect(paths()).toEqual(["/tts/synthesize"]);
    ended.shift()!();
    await settle();
    expect(paths()).toEqual(["/tts/synthesize", "/api/translate", "/tts/synthesize"]);
    expect(seen[1]!.body).toEqual({ text: "¿Dónde duele?", source: "es", target: "en" });
    expect([hook.result.current.spoken, hook.result.current.translated]).toEqual(["¿Dónde duele?", "Where is the pain?"]);
    ended.shift()!();
    await settle();
    expect([hook.result.current.busy, engine.remoteAudio()!.volume]).toEqual([0, 1]);
    expect(played).toEqual(["speech", "speech"]);
  });
});

describe("automatic mode in the call view", () => {
  it("muting stops detection and unmuting starts it again", async () => {
    const { CallView } = await import("./CallView");
    const view = render(<CallView engine={fakeEngine({})} />);
    fireEvent.click(screen.getByText("Auto"));
    await settle();
    expect(FakeSocket.made).toHaveLength(1);
    await ready(FakeSocket.made[0]!);
    expect(screen.getByText("VAD listening")).toBeTruthy();

    view.rerender(<CallView engine={fakeEngine({ callMuted: true })} />);
    await settle();
    expect(FakeSocket.made[0]!.readyState).toBe(3);
    expect(FakeSocket.made[0]!.sent.at(-1)).toEqual({ type: "end_session" });
    expect(screen.getByText("VAD paused (muted)")).toBeTruthy();

    view.rerender(<CallView engine={fakeEngine({ callMuted: false })} />);
    await settle();
    expect(FakeSocket.made).toHaveLength(2);
    await ready(FakeSocket.made[1]!);
    expect(screen.getByText("VAD listening")).toBeTruthy();
  });
});
