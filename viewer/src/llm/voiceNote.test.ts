// Voice notes: the WAV the speech-to-text service receives and the form it comes in.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { fakeFetch, json } from "../testing/fakeBackend";
import { captureVoiceNote, recordingName, recordingType, transcribeVoiceNote } from "./voiceNote";
import { convertWebmToWav, encodeWav } from "./wav";

function decoded(channels: number[][], sampleRate = 48000) {
  return {
    numberOfChannels: channels.length,
    length: channels[0]!.length,
    sampleRate,
    getChannelData: (c: number) => Float32Array.from(channels[c]!),
  } as unknown as AudioBuffer;
}

const view = async (blob: Blob) => new DataView(await blob.arrayBuffer());
const text = (v: DataView, at: number) => String.fromCharCode(...[0, 1, 2, 3].map((i) => v.getUint8(at + i)));

class FakeOfflineContext {
  static made: unknown[][] = [];
  static channels: number[][] = [[0]];
  constructor(...args: unknown[]) {
    FakeOfflineContext.made.push(args);
  }
  async decodeAudioData() {
    return decoded(FakeOfflineContext.channels);
  }
}

beforeEach(() => {
  FakeOfflineContext.made = [];
  vi.stubGlobal("OfflineAudioContext", FakeOfflineContext);
  sessionStorage.setItem("kivo-field-session-token", "cred");
  vi.spyOn(console, "info").mockImplementation(() => {});
});

describe("WAV", () => {
  it("a stereo clip: the 44-byte header of two channels at 48000 Hz, 4 bytes per frame", async () => {
    FakeOfflineContext.channels = [
      [0, 0.25, -0.25],
      [1, -1, 0.5],
    ];
    const wav = await convertWebmToWav(new Blob(["webm bytes"], { type: "audio/webm;codecs=opus" }));
    expect(FakeOfflineContext.made).toEqual([[1, 1, 48000]]);
    const v = await view(wav);
    expect(wav.type).toBe("audio/wav");
    expect([text(v, 0), v.getUint32(4, true), text(v, 8), text(v, 12), v.getUint32(16, true)]).toEqual(["RIFF", 48, "WAVE", "fmt ", 16]);
    expect([v.getUint16(20, true), v.getUint16(22, true), v.getUint32(24, true), v.getUint32(28, true)]).toEqual([1, 2, 48000, 192000]);
    expect([v.getUint16(32, true), v.getUint16(34, true), text(v, 36), v.getUint32(40, true), v.byteLength]).toEqual([4, 16, "data", 12, 56]);
    const samples = Array.from({ length: 6 }, (_, i) => v.getInt16(44 + 2 * i, true));
    expect(samples).toEqual([0, 32767, 8191, -32768, -8191, 16383]);
  });

  it("samples are limited to -1..1, scaled by 32768 below -0.5 and 32767 otherwise, truncated toward zero", async () => {
    const input = [-3, -1, -0.75, -0.5, -0.00002, 0.00002, 0.5, 0.99999, 1, 7];
    const v = await view(encodeWav(decoded([input], 16000)));
    expect([v.getUint32(24, true), v.getUint32(28, true), v.getUint16(32, true)]).toEqual([16000, 32000, 2]);
    const samples = input.map((_, i) => v.getInt16(44 + 2 * i, true));
    expect(samples).toEqual([-32768, -32768, -24576, -16383, 0, 0, 16383, 32766, 32767, 32767]);
  });
});

describe("recording type and name", () => {
  it.each([
    [["audio/webm;codecs=opus", "audio/webm", "audio/mp4"], "audio/webm;codecs=opus"],
    [["audio/mp4", "audio/webm"], "audio/webm"],
    [["audio/aac", "audio/ogg;codecs=opus", "audio/mp4"], "audio/mp4"],
    [["audio/aac", "audio/ogg;codecs=opus"], "audio/ogg;codecs=opus"],
    [["audio/aac"], "audio/aac"],
    [[], ""],
  ])("supported %j: %s", (supported, chosen) => {
    vi.stubGlobal("MediaRecorder", { isTypeSupported: (type: string) => supported.includes(type) });
    expect(recordingType()).toBe(chosen);
  });

  it.each([
    ["audio/mp4;codecs=mp4a", "recording.mp4"],
    ["audio/ogg;codecs=opus", "recording.ogg"],
    ["audio/aac", "recording.aac"],
    ["audio/webm", "recording.webm"],
    ["", "recording.webm"],
  ])("%j is uploaded as %s", (type, name) => {
    expect(recordingName(type)).toBe(name);
  });
});

describe("transcribeVoiceNote", () => {
  function listener(answer: () => Response) {
    const forms: FormData[] = [];
    const seen = fakeFetch((request) => {
      forms.push(request.body as FormData);
      return answer();
    });
    return { seen, forms };
  }
  const fields = (form: FormData) =>
    [...form.entries()].map(([name, value]) => (value instanceof File ? [name, value.name, value.type] : [name, value]));

  it.each([
    ["audio/webm;codecs=opus", "de-DE", [["audio", "recording.wav", "audio/wav"], ["language", "de"]]],
    ["audio/ogg;codecs=opus", "fr", [["audio", "recording.wav", "audio/wav"], ["language", "fr"]]],
    ["audio/mp4", "en", [["audio", "recording.mp4", "audio/mp4"]]],
    ["audio/aac", "EN-gb", [["audio", "recording.aac", "audio/aac"]]],
  ])("a %s clip in %s", async (type, language, form) => {
    const { seen, forms } = listener(() => json({ text: "  bleeding from the leg \n", language: "de" }));
    await expect(transcribeVoiceNote(new Blob(["clip"], { type }), language)).resolves.toEqual({ text: "bleeding from the leg", language: "de" });
    expect([new URL(seen[0]!.url).pathname, seen[0]!.method, seen[0]!.headers["authorization"]]).toEqual(["/stt/listen", "POST", "Bearer cred"]);
    expect(fields(forms[0]!)).toEqual(form);
  });

  it("an empty clip sends nothing; a refused recognition yields no text", async () => {
    const { seen } = listener(() => json({ error: "STT not ready" }, 503, "Service Unavailable"));
    await expect(transcribeVoiceNote(new Blob([], { type: "audio/webm" }), "en")).resolves.toBeNull();
    expect(seen).toEqual([]);
    await expect(transcribeVoiceNote(new Blob(["x"], { type: "audio/mp4" }), "en")).resolves.toBeNull();
    expect(seen).toHaveLength(1);
  });
});

describe("captureVoiceNote", () => {
  class FakeRecorder {
    static made: FakeRecorder[] = [];
    static supported = ["audio/mp4"];
    static isTypeSupported = (type: string) => FakeRecorder.supported.includes(type);
    state = "inactive";
    log: string[] = [];
    ondataavailable: ((event: { data: Blob }) => void) | null = null;
    onstop: (() => void) | null = null;
    constructor(
      readonly stream: unknown,
      readonly options?: { mimeType: string },
    ) {
      FakeRecorder.made.push(this);
    }
    get mimeType() {
      return this.options?.mimeType ?? "";
    }
    start(slice: number) {
      this.state = "recording";
      this.log.push("start " + slice);
      this.ondataavailable?.({ data: new Blob(["first"]) });
    }
    requestData() {
      this.log.push("requestData");
      this.ondataavailable?.({ data: new Blob(["last"]) });
    }
    stop() {
      this.log.push("stop");
      this.state = "inactive";
      queueMicrotask(() => this.onstop?.());
    }
  }

  function microphone(outcome: "granted" | "refused") {
    const track = { stopped: false, stop: () => void (track.stopped = true) };
    const getUserMedia = vi.fn(async () => {
      if (outcome === "refused") throw new DOMException("denied", "NotAllowedError");
      return { getTracks: () => [track] };
    });
    vi.stubGlobal("navigator", { mediaDevices: { getUserMedia } });
    return { track, getUserMedia };
  }

  beforeEach(() => {
    FakeRecorder.made = [];
    vi.stubGlobal("MediaRecorder", FakeRecorder);
  });

  it("records audio only in 250 ms slices; the second press flushes, stops, releases and transcribes", async () => {
    const forms: FormData[] = [];
    fakeFetch((request) => {
      forms.push(request.body as FormData);
      return json({ text: " splint the arm ", language: "en" });
    });
    const { track, getUserMedia } = microphone("granted");
    const capture = await captureVoiceNote("en");
    expect(getUserMedia).toHaveBeenCalledWith({ audio: true });
    expect(capture!.mimeType).toBe("audio/mp4");
    await expect(capture!.stop()).resolves.toEqual({ text: "splint the arm", language: "en" });
    expect(FakeRecorder.made[0]!.log).toEqual(["start 250", "requestData", "stop"]);
    expect(track.stopped).toBe(true);
    const audio = forms[0]!.get("audio") as File;
    expect([audio.name, audio.type, await audio.text()]).toEqual(["recording.mp4", "audio/mp4", "firstlast"]);
  });

  it("no microphone: no capture; the browser's default type when none of the list is supported", async () => {
    microphone("refused");
    await expect(captureVoiceNote("en")).resolves.toBeNull();
    microphone("granted");
    FakeRecorder.supported = [];
    const capture = await captureVoiceNote("en");
    expect([FakeRecorder.made.at(-1)!.options, capture!.mimeType]).toEqual([undefined, ""]);
    FakeRecorder.supported = ["audio/mp4"];
  });
});
