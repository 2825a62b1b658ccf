// Speaking answers: the text the voice gets, and the player's generations.
import { act, renderHook } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, fakeFetch, json } from "../testing/fakeBackend";
import { speechText, useSpeech } from "./speech";

describe("speechText", () => {
  it.each([
    ["Give TXA IV/IO now", "Give TXA I.V. slash I.O. now"],
    ["Ketamine IV/IM or IM, ondansetron ODT; IO if no IV", "Ketamine I.V. slash I.M. or I.M., ondansetron O.D.T.; I.O. if no I.V."],
    ["Start IVF and IVs", "Start IVF and IVs"],
    ["## Plan\n**Stop** the *bleeding* with `gauze`_", "Plan\nStop the bleeding with gauze"],
    ["1. Pack\n2. Press\n\n\n- Elevate\n• Warm", "Pack\nPress\nElevate\nWarm"],
    ["a \t  b\n \n \nc", "a b\nc"],
    ["<unused94>thinking only", ""],
    ["<think>why</think>Apply pressure.", "Apply pressure."],
  ])("%j is read as %j", (answer, spoken) => {
    expect(speechText(answer)).toBe(spoken);
  });
});

class FakeSource {
  static started: { source: FakeSource; at: number }[] = [];
  buffer: unknown = null;
  onended: (() => void) | null = null;
  stopped = false;
  connect() {}
  start(at: number) {
    FakeSource.started.push({ source: this, at });
  }
  stop() {
    this.stopped = true;
  }
}

class FakeAudioContext {
  static made: FakeAudioContext[] = [];
  state: AudioContextState = "running";
  currentTime = 4;
  destination = {};
  log: string[] = [];
  constructor() {
    FakeAudioContext.made.push(this);
  }
  async resume() {
    this.log.push("resume");
    this.state = "running";
  }
  async suspend() {
    this.log.push("suspend");
    this.state = "suspended";
  }
  async decodeAudioData(bytes: ArrayBuffer) {
    this.log.push("decode " + new TextDecoder().decode(bytes));
    return { duration: 1 };
  }
  createBufferSource() {
    return new FakeSource();
  }
}

const audio = () => FakeAudioContext.made.at(-1)!;
const WAV = "data:audio/wav;base64," + btoa("RIFF-A");

beforeEach(() => {
  FakeSource.started = [];
  // the page's one context outlives a test; only its log starts afresh
  for (const made of FakeAudioContext.made) made.log = [];
  vi.stubGlobal("AudioContext", FakeAudioContext);
  sessionStorage.setItem("kivo-field-session-token", "cred");
  vi.spyOn(console, "info").mockImplementation(() => {});
});

describe("useSpeech", () => {
  it("asks for speech at 0.8 with the spelt-out text, plays it 0.02 s ahead, clears the flag at its end", async () => {
    const seen = fakeFetch(() => json({ audio_base64: WAV }));
    const { result } = renderHook(() => useSpeech());
    await act(() => result.current.speak("Give TXA IV/IO now", "de"));
    expect(seen.map((r) => [new URL(r.url).pathname, r.body])).toEqual([
      ["/tts/synthesize", { text: "Give TXA I.V. slash I.O. now", voice: "auto", speed: 0.8, lang: "de" }],
    ]);
    expect(FakeSource.started.map((s) => s.at)).toEqual([4.02]);
    expect(audio().log).toEqual(["decode RIFF-A"]);
    expect(result.current.isSpeaking).toBe(true);
    act(() => FakeSource.started[0]!.source.onended?.());
    expect(result.current.isSpeaking).toBe(false);
  });

  it("a text that is only a thought section asks nothing and plays nothing", async () => {
    const seen = fakeFetch(() => json({ audio_base64: WAV }));
    const { result } = renderHook(() => useSpeech());
    await act(() => result.current.speak("<unused94>thinking about doses"));
    expect([seen, FakeSource.started, result.current.isSpeaking]).toEqual([[], [], false]);
  });

  it("a refused synthesis or undecodable audio ends the playback silently", async () => {
    fakeFetch(() => json({ error: "TTS not ready" }, 503, "Service Unavailable"));
    const { result } = renderHook(() => useSpeech());
    await act(() => result.current.speak("Hello"));
    expect([FakeSource.started.length, result.current.isSpeaking]).toEqual([0, false]);
    fakeFetch(() => json({ audio_base64: "" }));
    await act(() => result.current.speak("Hello"));
    expect([FakeSource.started.length, result.current.isSpeaking]).toEqual([0, false]);
  });

  it("a newer speak drops the older answer; the newer one plays", async () => {
    const first = deferred<Response>();
    let asked = 0;
    fakeFetch(() => (++asked === 1 ? first.promise : json({ audio_base64: "data:audio/wav;base64," + btoa("RIFF-B") })));
    const { result } = renderHook(() => useSpeech());
    let older!: Promise<void>;
    act(() => {
      older = result.current.speak("first");
    });
    await act(() => result.current.speak("second"));
    first.resolve(json({ audio_base64: WAV }));
    await act(() => older);
    expect(audio().log).toEqual(["decode RIFF-B"]);
    expect(FakeSource.started).toHaveLength(1);
    expect(result.current.isSpeaking).toBe(true);
  });

  it("stopSpeak stops the sources, suspends then resumes the context, and drops a late answer", async () => {
    const late = deferred<Response>();
    let asked = 0;
    fakeFetch(() => (++asked === 1 ? json({ audio_base64: WAV }) : late.promise));
    const { result } = renderHook(() => useSpeech());
    await act(() => result.current.speak("one"));
    let pending!: Promise<void>;
    act(() => {
      pending = result.current.speak("two");
    });
    const playing = FakeSource.started[0]!.source;
    expect(playing.stopped).toBe(true);
    await act(async () => result.current.stopSpeak());
    late.resolve(json({ audio_base64: WAV }));
    await act(() => pending);
    const context = audio();
    expect(context.log).toEqual(["decode RIFF-A", "suspend", "resume"]);
    expect([FakeSource.started.length, result.current.isSpeaking]).toEqual([1, false]);
  });
});
