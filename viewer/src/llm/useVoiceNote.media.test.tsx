// The press-to-talk button against a scripted microphone: however the presses fall, every
// stream and recorder it opened ends up stopped.
import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred } from "../testing/fakeBackend";

vi.mock("../bridge", () => ({ sttListen: vi.fn(async () => ({ text: " heard " })) }));
vi.mock("./wav", () => ({ convertWebmToWav: async (clip: Blob) => clip }));

class FakeTrack {
  live = true;
  stop() {
    this.live = false;
  }
}

class FakeStream {
  readonly tracks = [new FakeTrack()];
  getTracks() {
    return this.tracks;
  }
}

class FakeRecorder {
  static made: FakeRecorder[] = [];
  static isTypeSupported = (type: string) => type === "audio/webm";
  state: "inactive" | "recording" = "inactive";
  mimeType = "audio/webm";
  ondataavailable: ((event: { data: Blob }) => void) | null = null;
  onstop: (() => void) | null = null;
  constructor(readonly stream: FakeStream) {
    FakeRecorder.made.push(this);
  }
  start() {
    this.state = "recording";
  }
  requestData() {
    this.ondataavailable?.({ data: new Blob(["voice"], { type: "audio/webm" }) });
  }
  stop() {
    this.state = "inactive";
    queueMicrotask(() => this.onstop?.());
  }
}

let grants: ReturnType<typeof deferred<FakeStream>>[] = [];
const streams: FakeStream[] = [];

beforeEach(() => {
  grants = [];
  streams.length = 0;
  FakeRecorder.made = [];
  vi.stubGlobal("MediaRecorder", FakeRecorder);
  Object.defineProperty(navigator, "mediaDevices", {
    configurable: true,
    value: {
      getUserMedia: vi.fn(() => {
        const grant = deferred<FakeStream>();
        grants.push(grant);
        return grant.promise;
      }),
    },
  });
});

afterEach(() => {
  vi.unstubAllGlobals();
});

const grant = async (index: number) => {
  const stream = new FakeStream();
  streams.push(stream);
  await act(async () => grants[index]!.resolve(stream));
};
const liveTracks = () => streams.flatMap((stream) => stream.tracks).filter((track) => track.live).length;
const liveRecorders = () => FakeRecorder.made.filter((recorder) => recorder.state !== "inactive").length;

const { useVoiceNote } = await import("./useVoiceNote");

describe("press-to-talk and the microphone", () => {
  it("a second press while the microphone is being opened starts no second capture; stop and unmount free it", async () => {
    const { result, unmount } = renderHook(() => useVoiceNote("en"));
    let first!: Promise<unknown>;
    let second!: Promise<unknown>;
    act(() => void (first = result.current.press()));
    act(() => void (second = result.current.press()));
    expect(grants.length).toBe(1);
    await grant(0);
    await expect(second).resolves.toBeNull();
    await first;
    expect(result.current.recording).toBe(true);
    let handed: Awaited<ReturnType<typeof result.current.press>> = null;
    await act(async () => void (handed = await result.current.press()));
    await act(async () => void (await handed!.stop()));
    unmount();
    expect([grants.length, FakeRecorder.made.length, liveTracks(), liveRecorders()]).toEqual([1, 1, 0, 0]);
  });

  it.each([
    ["while recording", true],
    ["while the microphone is still being opened", false],
  ])("a screen that goes %s leaves no stream or recorder running", async (_, grantedFirst) => {
    const { result, unmount } = renderHook(() => useVoiceNote("en"));
    let pressed!: Promise<unknown>;
    act(() => void (pressed = result.current.press()));
    if (grantedFirst) await grant(0);
    unmount();
    if (!grantedFirst) await grant(0);
    await act(async () => void (await pressed));
    expect([liveTracks(), liveRecorders()]).toEqual([0, 0]);
  });
});
