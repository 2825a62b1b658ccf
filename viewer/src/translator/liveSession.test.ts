// The live translation session against scripted sockets, microphone and recorder: the order
// of its frames, where the voice-activity detector cuts, one segment in flight, the playback
// queue, and that every way out closes what the run opened.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeShell, removeShell } from "../testing/fakeBackend";
import { fieldSession } from "../testing/records";
import { FakeAudioContext, FakeRecorder, FakeSocket, installMedia, microphone, type MediaFakes } from "../testing/fakeMedia";
import type { LiveSession as Session } from "./liveSession";

const SESSION_UUID = "6f1c2d3e-0000-4000-8000-00000000abcd";
const SPEECH = 0.1; // −20 dBFS
const QUIET = 0.003; // about −50 dBFS: below the threshold

let media: MediaFakes;
let LiveSession: typeof Session;

beforeEach(async () => {
  vi.useFakeTimers();
  vi.resetModules();
  sessionStorage.setItem("kivo-field-session-token", "FS 1");
  media = installMedia();
  vi.spyOn(crypto, "randomUUID").mockReturnValue(SESSION_UUID);
  ({ LiveSession } = await import("./liveSession"));
});

afterEach(() => {
  vi.useRealTimers();
  sessionStorage.clear();
});

const flush = () => vi.advanceTimersByTimeAsync(0);

async function begin(session: Session, source = "en", target = "es") {
  const started = session.start({ targetLang: target, sourceLang: source, side: "left" });
  // each socket is made only once the one before it is open
  await flush();
  FakeSocket.made.at(-1)?.open();
  await flush();
  FakeSocket.made.at(-1)?.open();
  await flush();
  await started;
}

function sockets() {
  const [output, input] = FakeSocket.made.slice(-2) as [FakeSocket, FakeSocket];
  return { output, input };
}

async function level(amplitude: number, ms: number) {
  microphone.amplitude = amplitude;
  await vi.advanceTimersByTimeAsync(ms);
}

describe("starting", () => {
  it("opens the output socket first, then the input, then the microphone", async () => {
    const session = new LiveSession();
    const started = session.start({ targetLang: "es", sourceLang: "en", side: "left" });
    await flush();
    expect(FakeSocket.made.map((socket) => socket.url)).toEqual(["ws://localhost:3000/translate-live/output?session=FS%201"]);
    expect(session.getSnapshot().state).toBe("connecting");
    FakeSocket.made[0]?.open();
    await flush();
    expect(FakeSocket.made[0]?.binaryType).toBe("arraybuffer");
    expect(FakeSocket.made[0]?.frames()).toEqual([{ session_id: SESSION_UUID }]);
    expect(FakeSocket.made[1]?.url).toBe("ws://localhost:3000/translate-live/input?session=FS%201");
    expect(media.microphoneRequests).toEqual([]);
    FakeSocket.made[1]?.open();
    await started;
    expect(FakeSocket.made[1]?.frames()).toEqual([{ session_id: SESSION_UUID, target_lang: "es", source_lang: "en", speed: 1 }]);
    expect(media.microphoneRequests).toEqual([{ audio: { echoCancellation: true, noiseSuppression: true, autoGainControl: true } }]);
    expect(FakeRecorder.made.map((recorder) => [recorder.mimeType, recorder.timeslice])).toEqual([["audio/webm;codecs=opus", undefined]]);
    expect(session.getSnapshot().state).toBe("listening");
  });

  it.each([
    ["output", 0, "Live translation output socket failed"],
    ["input", 1, "Live translation input socket failed"],
  ])("a failing %s socket ends in error with nothing left open", async (_name, failing, text) => {
    const session = new LiveSession();
    const started = session.start({ targetLang: "es", side: "left" });
    await flush();
    if (failing === 1) {
      FakeSocket.made[0]?.open();
      await flush();
    }
    FakeSocket.made[failing]?.fail();
    await started;
    expect(session.getSnapshot()).toMatchObject({ state: "error", error: text });
    expect(FakeSocket.made.map((socket) => socket.readyState)).toEqual(failing === 0 ? [3] : [3, 3]);
    expect(media.microphoneRequests).toEqual([]);
  });

  it("resumes the page's audio context when it was made, and suspended, before any gesture", async () => {
    const { sharedAudioContext } = await import("../audio/sharedAudioContext");
    const early = sharedAudioContext() as unknown as FakeAudioContext;
    await early.suspend();
    const session = new LiveSession();
    await begin(session);
    expect(FakeAudioContext.made).toEqual([early]);
    expect(early.state).toBe("running");
    await level(SPEECH, 500);
    expect(session.getSnapshot().level).toBeCloseTo(-20, 3);
  });

  it("a refused microphone closes both sockets", async () => {
    vi.mocked(navigator.mediaDevices.getUserMedia).mockRejectedValueOnce(new Error("Permission denied"));
    const session = new LiveSession();
    await begin(session);
    expect(session.getSnapshot()).toMatchObject({ state: "error", error: "Permission denied" });
    expect(FakeSocket.made.map((socket) => socket.readyState)).toEqual([3, 3]);
  });

  it("a second start closes every socket of the first, even one still connecting", async () => {
    const session = new LiveSession();
    const first = session.start({ targetLang: "es", side: "left" });
    await flush();
    FakeSocket.made[0]?.open();
    await flush();
    // the first run's input socket is still connecting
    const second = session.start({ targetLang: "fr", side: "left" });
    await flush();
    expect(FakeSocket.made.slice(0, 2).map((socket) => socket.readyState)).toEqual([3, 3]);
    FakeSocket.made[2]?.open();
    await flush();
    FakeSocket.made[3]?.open();
    await Promise.all([first, second]);
    expect(FakeSocket.made.map((socket) => socket.readyState)).toEqual([3, 3, 1, 1]);
    expect(media.microphoneRequests).toHaveLength(1);
    expect(session.getSnapshot().state).toBe("listening");
  });
});

describe("voice activity", () => {
  it("sends an utterance after 800 ms of silence: audio, then the segment mark", async () => {
    const session = new LiveSession();
    await begin(session);
    const { input } = sockets();
    await level(SPEECH, 400);
    await level(QUIET, 750);
    expect(input.frames()).toHaveLength(1);
    await level(QUIET, 100);
    expect(input.frames().slice(1)).toEqual(["<binary 3>", { type: "segment" }]);
    expect(session.getSnapshot().translating).toBe(true);
    // one segment in flight: no new recording until its result is done
    expect(FakeRecorder.made).toHaveLength(1);
  });

  it("a cough is never sent alone: it travels with the next utterance", async () => {
    const session = new LiveSession();
    await begin(session);
    const { input } = sockets();
    await level(SPEECH, 200);
    await level(0, 1000);
    expect(input.frames()).toHaveLength(1);
    expect(FakeRecorder.made[0]?.state).toBe("recording");
    await level(SPEECH, 500);
    await level(0, 900);
    expect(input.frames().slice(1)).toEqual(["<binary 3>", { type: "segment" }]);
    expect(FakeRecorder.made).toHaveLength(1);
  });

  it("speech that never pauses is cut only by stop, and end goes last", async () => {
    const session = new LiveSession();
    await begin(session);
    const { input } = sockets();
    await level(SPEECH, 5000);
    expect(input.frames()).toHaveLength(1);
    session.stop();
    await flush();
    expect(input.frames().slice(1)).toEqual(["<binary 3>", { type: "segment" }, { type: "end" }]);
    expect(session.getSnapshot().state).toBe("processing");
    expect(media.streams[0]?.tracks[0]?.stopped).toBe(true);
  });
});

describe("results", () => {
  it("a second transcript for a shown segment replaces its text; done resumes recording", async () => {
    const session = new LiveSession();
    await begin(session);
    const { output } = sockets();
    await level(SPEECH, 400);
    await level(0, 900);
    output.receive({ type: "transcript", segment_id: "s1", text: "hola", source_lang: "es" });
    output.receive({ type: "transcript", segment_id: "s1", text: "hola amigo", source_lang: "es" });
    output.receive({ type: "translation", segment_id: "s1", text: "hello friend", target_lang: "en" });
    output.receive({ type: "status", status: "synthesizing" });
    expect(session.getSnapshot().segments).toEqual([
      { segmentId: "s1", transcript: "hola amigo", sourceLang: "es", translation: "hello friend", targetLang: "en", speakerSide: "left", done: false },
    ]);
    output.receive({ type: "segment_done", segment_id: "s1" });
    expect(session.getSnapshot().segments[0]?.done).toBe(true);
    expect(session.getSnapshot().translating).toBe(false);
    expect(FakeRecorder.made).toHaveLength(2);
    expect(FakeRecorder.made[1]?.state).toBe("recording");
  });

  it("plays clips in a queue and records again only after the last one ends", async () => {
    const session = new LiveSession();
    await begin(session);
    const { output } = sockets();
    await level(SPEECH, 400);
    await level(0, 900);
    output.receive(new ArrayBuffer(8));
    output.receive(new ArrayBuffer(8));
    await flush();
    output.receive({ type: "segment_done", segment_id: "s1" });
    const audio = FakeAudioContext.made[0] as FakeAudioContext;
    // first clip 0.15 s ahead, the second behind it (each lasts 1 s)
    expect(audio.started).toEqual([0.15, 1.15]);
    expect(FakeRecorder.made).toHaveLength(1);
    expect(session.getSnapshot().playing).toBe(true);
    audio.sources[0]?.onended?.();
    expect(FakeRecorder.made).toHaveLength(1);
    audio.sources[1]?.onended?.();
    expect(session.getSnapshot().playing).toBe(false);
    expect(FakeRecorder.made).toHaveLength(2);
    // a queue already in the past starts 0.1 s after now
    audio.currentTime = 10;
    output.receive(new ArrayBuffer(8));
    await flush();
    expect(audio.started.at(-1)).toBe(10.1);
  });

  it("a server error for one segment is shown and the session goes on", async () => {
    const session = new LiveSession();
    await begin(session);
    const { output } = sockets();
    await level(SPEECH, 400);
    await level(0, 900);
    output.receive({ type: "error", error: "STT failed" });
    output.receive({ type: "error" });
    expect(session.getSnapshot()).toMatchObject({ state: "listening", error: "Live translation failed", translating: false });
    expect(FakeRecorder.made).toHaveLength(2);
  });

  it("done ends the session and closes the sockets", async () => {
    const session = new LiveSession();
    await begin(session);
    const { output, input } = sockets();
    session.stop();
    await flush();
    expect(input.frames().slice(1)).toEqual(["<binary 3>", { type: "segment" }, { type: "end" }]);
    output.receive({ type: "done" });
    expect(session.getSnapshot().state).toBe("idle");
    expect([output.readyState, input.readyState]).toEqual([3, 3]);
  });
});

describe("leaving", () => {
  it("a stop keeping the microphone lets the next start reuse it without asking", async () => {
    const session = new LiveSession();
    await begin(session);
    session.stop(true);
    sockets().output.receive({ type: "done" });
    expect(media.streams[0]?.tracks[0]?.stopped).toBe(false);
    await begin(session, "es", "en");
    expect(media.microphoneRequests).toHaveLength(1);
    expect(sockets().input.frames()[0]).toEqual({ session_id: SESSION_UUID, target_lang: "en", source_lang: "es", speed: 1 });
    expect(FakeRecorder.made.at(-1)?.stream).toBe(media.streams[0]);
  });

  it.each([
    ["cancel", (session: Session) => session.cancel()],
    ["dispose", (session: Session) => session.dispose()],
  ])("%s closes sockets, recorder and microphone at once", async (_name, leave) => {
    const session = new LiveSession();
    await begin(session);
    await level(SPEECH, 200);
    leave(session);
    await level(0, 2000);
    expect(FakeSocket.made.map((socket) => socket.readyState)).toEqual([3, 3]);
    expect(FakeRecorder.made[0]?.state).toBe("inactive");
    expect(media.streams[0]?.tracks[0]?.stopped).toBe(true);
    expect(sockets().input.frames()).toHaveLength(1);
  });

  it("dispose releases a microphone kept for a restart", async () => {
    const session = new LiveSession();
    await begin(session);
    session.stop(true);
    sockets().output.receive({ type: "done" });
    session.dispose();
    expect(media.streams[0]?.tracks[0]?.stopped).toBe(true);
  });
});

describe("in the desktop window", () => {
  afterEach(() => removeShell());

  it("opens both sockets on the loopback listener with the window's own session", async () => {
    const { calls } = fakeShell((name) => (name === "desktop_field_session" ? fieldSession({ access_token: "WIN/1" }) : null));
    vi.resetModules();
    const { LiveSession: WindowSession } = await import("./liveSession");
    const session = new WindowSession();
    await begin(session);
    expect(FakeSocket.made.map((socket) => socket.url)).toEqual([
      "ws://127.0.0.1:7778/translate-live/output?session=WIN%2F1",
      "ws://127.0.0.1:7778/translate-live/input?session=WIN%2F1",
    ]);
    expect(calls.map((call) => call.name)).toEqual(["desktop_field_session"]);
    session.dispose();
  });
});
