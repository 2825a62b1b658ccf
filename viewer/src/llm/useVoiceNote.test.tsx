// The press-to-talk button: the second press hands over the capture it opened, and a capture
// still open when the screen goes, or opened after it went, is stopped so the microphone is free.
import { act, renderHook } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { VoiceNoteCapture } from "./voiceNote";

const opened: { capture: VoiceNoteCapture; stop: ReturnType<typeof vi.fn>; release: ReturnType<typeof vi.fn> }[] = [];
let release: (() => void) | null = null;
let microphone = true;

vi.mock("./voiceNote", () => ({
  captureVoiceNote: async (language: string) => {
    if (!microphone) return null;
    if (release) await new Promise<void>((resolve) => (release = resolve));
    const stop = vi.fn(async () => ({ text: "said in " + language }));
    const free = vi.fn();
    const capture = { mimeType: "audio/webm", stop, release: free };
    opened.push({ capture, stop, release: free });
    return capture;
  },
}));

const { useVoiceNote } = await import("./useVoiceNote");

beforeEach(() => {
  opened.length = 0;
  release = null;
  microphone = true;
});

describe("useVoiceNote", () => {
  it("records on the first press and hands over that capture on the second", async () => {
    const { result } = renderHook(() => useVoiceNote("de"));
    let handed: VoiceNoteCapture | null = null;
    await act(async () => void (handed = await result.current.press()));
    expect(handed).toBeNull();
    expect(result.current.recording).toBe(true);
    await act(async () => void (handed = await result.current.press()));
    expect(handed).toBe(opened[0]!.capture);
    expect(result.current.recording).toBe(false);
    expect(opened[0]!.stop).not.toHaveBeenCalled();
    expect(await handed!.stop()).toEqual({ text: "said in de" });
  });

  it("without a microphone nothing records", async () => {
    microphone = false;
    const { result } = renderHook(() => useVoiceNote("en"));
    await act(async () => void (await result.current.press()));
    expect(result.current.recording).toBe(false);
  });

  it("frees a capture still recording, or opened after, when the screen goes, without transcribing it", async () => {
    const first = renderHook(() => useVoiceNote("en"));
    await act(async () => void (await first.result.current.press()));
    first.unmount();
    expect([opened[0]!.release.mock.calls.length, opened[0]!.stop.mock.calls.length]).toEqual([1, 0]);

    release = () => {};
    const second = renderHook(() => useVoiceNote("en"));
    let pressed!: Promise<VoiceNoteCapture | null>;
    act(() => void (pressed = second.result.current.press()));
    second.unmount();
    await act(async () => {
      release!();
      expect(await pressed).toBeNull();
    });
    expect([opened[1]!.release.mock.calls.length, opened[1]!.stop.mock.calls.length]).toEqual([1, 0]);
  });
});
