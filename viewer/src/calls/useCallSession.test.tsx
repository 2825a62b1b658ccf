// The call engine's signalling against a scripted peer connection: which signals it answers,
// which it ignores, the candidates it holds back and the no-answer timer.
import { act, cleanup, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

type Engine = typeof import("./useCallSession");
let m: Engine;
let sent: Record<string, unknown>[];
let peers: FakePeer[];

class FakeTrack {
  enabled = true;
  stopped = false;
  constructor(readonly kind: string) {}
  stop() {
    this.stopped = true;
  }
  clone() {
    return new FakeTrack(this.kind);
  }
}
class FakeStream {
  tracks: FakeTrack[];
  constructor(tracks: FakeTrack[] = []) {
    this.tracks = tracks;
  }
  getTracks() {
    return this.tracks;
  }
  getAudioTracks() {
    return this.tracks.filter((t) => t.kind === "audio");
  }
  addTrack(track: FakeTrack) {
    this.tracks.push(track);
  }
}
class FakeChannel {
  readyState = "connecting";
  sentFrames: string[] = [];
  onopen: (() => void) | null = null;
  onclose: (() => void) | null = null;
  onerror: (() => void) | null = null;
  onmessage: ((event: { data: string }) => void) | null = null;
  constructor(
    readonly label: string,
    readonly options: unknown,
  ) {}
  send(data: string) {
    this.sentFrames.push(data);
  }
  close() {
    this.readyState = "closed";
  }
}
class FakePeer {
  remoteDescription: unknown = null;
  added: unknown[] = [];
  channel: FakeChannel | null = null;
  iceConnectionState = "new";
  closed = false;
  onicecandidate: ((event: { candidate: unknown }) => void) | null = null;
  oniceconnectionstatechange: (() => void) | null = null;
  ontrack: ((event: unknown) => void) | null = null;
  constructor(readonly config: unknown) {
    peers.push(this);
  }
  createDataChannel(label: string, options: unknown) {
    this.channel = new FakeChannel(label, options);
    return this.channel;
  }
  addTrack() {}
  async createOffer() {
    return { type: "offer", sdp: "v=0 offer" };
  }
  async createAnswer() {
    return { type: "answer", sdp: "v=0 answer" };
  }
  async setLocalDescription() {}
  async setRemoteDescription(description: unknown) {
    this.remoteDescription = description;
  }
  async addIceCandidate(candidate: unknown) {
    this.added.push(candidate);
  }
  close() {
    this.closed = true;
  }
  ice(state: string) {
    this.iceConnectionState = state;
    this.oniceconnectionstatechange?.();
  }
}

const signal = async (detail: Record<string, unknown>) => {
  await act(async () => {
    events.publish("kivo-call-signal", detail);
    await vi.advanceTimersByTimeAsync(0);
  });
};
const types = () => sent.map((s) => s.type);

beforeEach(async () => {
  localStorage.clear();
  vi.useFakeTimers();
  sent = [];
  peers = [];
  for (const level of ["info", "warn", "error"] as const) vi.spyOn(console, level).mockImplementation(() => {});
  vi.stubGlobal("RTCPeerConnection", FakePeer);
  vi.stubGlobal("MediaStream", FakeStream);
  vi.stubGlobal("alert", vi.fn());
  Object.defineProperty(navigator, "mediaDevices", {
    configurable: true,
    value: { getUserMedia: vi.fn(async () => new FakeStream([new FakeTrack("audio")])) },
  });
  vi.resetModules();
  m = await import("./useCallSession");
  events = await import("../events");
  stopRecording = events.subscribe("kivo-call-send", (message) => void sent.push(message));
});

let events: typeof import("../events");
let stopRecording = () => {};

afterEach(() => {
  stopRecording();
  cleanup();
  vi.useRealTimers();
});

async function caller() {
  const hook = renderHook(() => m.useCallSession("Ana", "medic"));
  await act(async () => {
    await hook.result.current.startCall({ id: "node-b", name: "Ben", role: "medic", status: "connected" }, "voice");
  });
  const callId = sent[0]!.call_id as string;
  return { hook, callId };
}

describe("the caller", () => {
  it("rings with call_request, and a peer connection with no ICE servers and the negotiated channel follows call_accept", async () => {
    const { hook, callId } = await caller();
    expect(sent).toEqual([
      { type: "call_request", target_name: "Ben", target_id: "node-b", caller_name: "Ana", caller_role: "medic", call_type: "voice", call_id: callId },
    ]);
    expect(hook.result.current.callPhase).toBe("ringing");
    expect(JSON.parse(localStorage.getItem("kivo-perm-state")!)).toEqual({ mic: "granted" });
    await signal({ type: "call_accept", call_id: callId, source_id: "node-b2", caller_name: "Ben" });
    expect(peers.map((p) => p.config)).toEqual([{ iceServers: [] }]);
    expect([peers[0]!.channel!.label, peers[0]!.channel!.options]).toEqual(["translate_channel", { negotiated: true, id: 0 }]);
    expect(sent[1]).toEqual({
      type: "webrtc_offer",
      target_name: "Ben",
      target_id: "node-b2",
      caller_name: "Ana",
      call_id: callId,
      sdp: "v=0 offer",
      sdpType: "offer",
      call_type: "voice",
    });
    expect(hook.result.current.callPhase).toBe("connecting");
  });

  it.each<[string, Record<string, unknown>, number]>([
    ["another call's accept is ignored", { call_id: "other-call" }, 0],
    ["an accept without a call id is taken", {}, 1],
  ])("%s", async (_case, fields, offers) => {
    await caller();
    await signal({ type: "call_accept", source_id: "node-b", ...fields });
    expect(peers).toHaveLength(offers);
    expect(types().filter((t) => t === "webrtc_offer")).toHaveLength(offers);
  });

  it("takes the answer and candidates only from the device that accepted this call", async () => {
    const { callId } = await caller();
    await signal({ type: "call_accept", call_id: callId, source_id: "node-b" });
    await signal({ type: "webrtc_answer", call_id: callId, source_id: "node-x", sdp: "v=0 stranger" });
    await signal({ type: "webrtc_ice", call_id: "other-call", source_id: "node-b", candidate: { candidate: "other" } });
    expect(peers[0]!.remoteDescription).toBeNull();
    await signal({ type: "webrtc_answer", call_id: callId, source_id: "node-b", sdp: "v=0 answer" });
    await signal({ type: "webrtc_ice", call_id: callId, source_id: "node-b", candidate: { candidate: "b" } });
    expect(peers[0]!.remoteDescription).toEqual({ type: "answer", sdp: "v=0 answer" });
    expect(peers[0]!.added).toEqual([{ candidate: "b" }]);
  });

  it("30 s without answer: the call ends and the target hears call_end with the call id", async () => {
    const { hook, callId } = await caller();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(29_999);
    });
    expect(hook.result.current.callActive).toBe(true);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(console.warn).toHaveBeenCalledWith("[WebRTC] Call timed out — no answer after 30s");
    expect(sent[1]).toEqual({
      type: "call_end", target_name: "Ben", target_id: "node-b", caller_name: "Ana", caller_role: "medic", call_type: "voice", call_id: callId,
    });
    expect([hook.result.current.callActive, hook.result.current.callPhase, hook.result.current.callTarget]).toEqual([false, "idle", ""]);
  });

  it("an answered call stops the no-answer timer, counts its seconds once connected, and ❌ ends both", async () => {
    const { hook, callId } = await caller();
    await signal({ type: "call_accept", call_id: callId, source_id: "node-b" });
    act(() => peers[0]!.ice("connected"));
    expect(hook.result.current.callPhase).toBe("connected");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(31_000);
    });
    expect(hook.result.current.meter.get().duration).toBe(31);
    expect(m.fmtDuration(hook.result.current.meter.get().duration)).toBe("00:31");
    expect(types()).toEqual(["call_request", "webrtc_offer"]);
    act(() => hook.result.current.endCall());
    expect(types()).toEqual(["call_request", "webrtc_offer", "call_end"]);
    expect(peers[0]!.closed).toBe(true);
  });

  it("the running seconds and the remote voice level change without drawing the engine's holder again; only a meter reader follows", async () => {
    let bin = 0;
    class FakeAudioContext {
      createAnalyser() {
        return { fftSize: 0, frequencyBinCount: 4, getByteFrequencyData: (bins: Uint8Array) => bins.fill((bin += 7) % 200) };
      }
      createMediaStreamSource() {
        return { connect() {} };
      }
      async close() {}
    }
    vi.stubGlobal("AudioContext", FakeAudioContext);
    let holder = 0;
    let reader = 0;
    const hook = renderHook(() => {
      holder++;
      return m.useCallSession("Ana", "medic");
    });
    await act(async () => {
      await hook.result.current.startCall({ id: "node-b", name: "Ben", role: "medic", status: "connected" }, "voice");
    });
    await signal({ type: "call_accept", call_id: sent[0]!.call_id, source_id: "node-b" });
    act(() => peers[0]!.ice("connected"));
    act(() => peers[0]!.ontrack?.({ track: new FakeTrack("audio") }));
    const { useCallMeter } = await import("./callMeter");
    const meterView = renderHook(() => {
      reader++;
      return useCallMeter(hook.result.current.meter);
    });
    const [holderBefore, readerBefore] = [holder, reader];
    await act(async () => {
      await vi.advanceTimersByTimeAsync(10_000);
    });
    expect(holder - holderBefore).toBe(0);
    expect(meterView.result.current.duration).toBe(10);
    expect(meterView.result.current.level).toBeGreaterThan(0);
    // one draw a second for the clock and one per level step of the 100 ms meter
    expect(reader - readerBefore).toBeGreaterThan(10);
    act(() => hook.result.current.endCall());
    expect(meterView.result.current).toEqual({ duration: 0, level: 0 });
  });

  it("a disconnected connection ends after 8 s unless it recovers", async () => {
    const { hook, callId } = await caller();
    await signal({ type: "call_accept", call_id: callId, source_id: "node-b" });
    act(() => peers[0]!.ice("connected"));
    act(() => peers[0]!.ice("disconnected"));
    expect(hook.result.current.callPhase).toBe("connecting");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(7_999);
    });
    expect(hook.result.current.callActive).toBe(true);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect([hook.result.current.callActive, hook.result.current.callPhase]).toEqual([false, "idle"]);
  });
});

describe("the callee", () => {
  it("answers call_accept_local with call_accept; candidates before the offer wait and are added after it", async () => {
    const hook = renderHook(() => m.useCallSession("Ben", "medic"));
    const stream = new FakeStream([new FakeTrack("audio")]);
    await signal({ type: "call_accept_local", caller_name: "Ana", caller_role: "medic", call_type: "voice", call_id: "c-1", source_id: "node-a", _stream: stream });
    expect(sent).toEqual([
      { type: "call_accept", target_name: "Ana", target_id: "node-a", caller_name: "Ben", caller_role: "medic", call_type: "voice", call_id: "c-1" },
    ]);
    await signal({ type: "webrtc_ice", call_id: "c-1", source_id: "node-a", candidate: { candidate: "first" } });
    await signal({ type: "webrtc_ice", call_id: "c-1", source_id: "node-a", candidate: { candidate: "second" } });
    expect(peers).toHaveLength(0);
    await signal({ type: "webrtc_offer", call_id: "c-1", source_id: "node-a", sdp: "v=0 offer", sdpType: "offer", call_type: "voice" });
    expect(peers[0]!.remoteDescription).toEqual({ type: "offer", sdp: "v=0 offer" });
    expect(peers[0]!.added).toEqual([{ candidate: "first" }, { candidate: "second" }]);
    await signal({ type: "webrtc_ice", call_id: "c-1", source_id: "node-a", candidate: { candidate: "third" } });
    expect(peers[0]!.added).toEqual([{ candidate: "first" }, { candidate: "second" }, { candidate: "third" }]);
    expect(sent[1]).toMatchObject({ type: "webrtc_answer", target_id: "node-a", call_id: "c-1", sdp: "v=0 answer", sdpType: "answer" });
    expect(hook.result.current.callTarget).toBe("Ana");
  });

  it.each<[string, Record<string, unknown>]>([
    ["an idle device's offer", { type: "webrtc_offer", call_id: "c-9", source_id: "node-x", sdp: "v=0 offer" }],
    ["an idle device's offer without a call id", { type: "webrtc_offer", source_id: "node-x", sdp: "v=0 offer" }],
  ])("ignores %s: no microphone, no peer connection, no answer", async (_case, offer) => {
    const hook = renderHook(() => m.useCallSession("Ben", "medic"));
    await signal(offer);
    await signal({ type: "webrtc_ice", call_id: "c-9", source_id: "node-x", candidate: { candidate: "x" } });
    expect(navigator.mediaDevices.getUserMedia).not.toHaveBeenCalled();
    expect(peers).toHaveLength(0);
    expect(sent).toEqual([]);
    expect([hook.result.current.callActive, hook.result.current.callPhase]).toEqual([false, "idle"]);
  });

  it.each<[string, Record<string, unknown>]>([
    ["another call's offer", { call_id: "c-2", source_id: "node-a" }],
    ["an offer from another device", { call_id: "c-1", source_id: "node-x" }],
    ["an offer without its sender", { call_id: "c-1" }],
  ])("during an accepted call ignores %s and its candidates", async (_case, fields) => {
    renderHook(() => m.useCallSession("Ben", "medic"));
    await signal({ type: "call_accept_local", caller_name: "Ana", call_id: "c-1", source_id: "node-a", _stream: new FakeStream([new FakeTrack("audio")]) });
    await signal({ type: "webrtc_ice", ...fields, candidate: { candidate: "stranger" } });
    await signal({ type: "webrtc_offer", ...fields, sdp: "v=0 stranger" });
    expect(peers).toHaveLength(0);
    expect(types()).toEqual(["call_accept"]);
    await signal({ type: "webrtc_offer", call_id: "c-1", source_id: "node-a", sdp: "v=0 offer" });
    expect(peers[0]!.remoteDescription).toEqual({ type: "offer", sdp: "v=0 offer" });
    expect(peers[0]!.added).toEqual([]);
  });

  it("transcripts: sent while the channel is open, refused with a shown reason when it is not; the peer's are kept", async () => {
    const hook = renderHook(() => m.useCallSession("Ben", "medic"));
    await signal({ type: "call_accept_local", caller_name: "Ana", call_id: "c-1", source_id: "node-a", _stream: new FakeStream([new FakeTrack("audio")]) });
    await signal({ type: "webrtc_offer", call_id: "c-1", source_id: "node-a", sdp: "v=0 offer" });
    const channel = peers[0]!.channel!;
    let refused = true;
    act(() => {
      refused = !hook.result.current.sendTranscriptPayload("hello", "en");
    });
    expect(refused).toBe(true);
    expect(hook.result.current.callError).toBe("Translation link unavailable — transcript was not sent");
    channel.readyState = "open";
    act(() => channel.onopen?.());
    expect([hook.result.current.translationChannelReady, hook.result.current.callError]).toEqual([true, ""]);
    let ok = false;
    act(() => {
      ok = hook.result.current.sendTranscriptPayload("hello", "en");
    });
    expect(ok).toBe(true);
    expect(channel.sentFrames).toEqual(['{"type":"transcript","text":"hello","source_lang":"en"}']);
    act(() => channel.onmessage?.({ data: '{"type":"transcript","text":"hola","source_lang":"es"}' }));
    expect(hook.result.current.incomingPayload).toMatchObject({ text: "hola", source_lang: "es" });
    act(() => channel.onmessage?.({ data: "not json" }));
    expect(hook.result.current.incomingPayload).toMatchObject({ text: "hola" });
  });

  it("muting flips the local audio tracks", async () => {
    const hook = renderHook(() => m.useCallSession("Ben", "medic"));
    const track = new FakeTrack("audio");
    await signal({ type: "call_accept_local", caller_name: "Ana", call_id: "c-1", _stream: new FakeStream([track]) });
    act(() => hook.result.current.toggleMute());
    expect([hook.result.current.callMuted, track.enabled]).toEqual([true, false]);
    act(() => hook.result.current.setLocalMicMuted(false));
    expect([hook.result.current.callMuted, track.enabled]).toEqual([false, true]);
  });
});
