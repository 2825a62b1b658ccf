// The ringing bar: what Accept and Reject send, and a call ended by the caller while it rings.
import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

let m: { banner: typeof import("./IncomingCallBanner"); hub: typeof import("../mesh/hub") };
let sent: Record<string, unknown>[];
let signals: Record<string, unknown>[];
let rings: { src: string; loop: boolean; volume: number; paused: boolean }[];

const REQUEST = { type: "call_request", caller_name: "Ana", caller_role: "medic", call_type: "voice", call_id: "c-9", source_id: "node-a" };

beforeEach(async () => {
  localStorage.clear();
  localStorage.setItem("kivo-mesh-name", "Ben");
  localStorage.setItem("kivo-mesh-role", "medic");
  for (const level of ["info", "warn", "error"] as const) vi.spyOn(console, level).mockImplementation(() => {});
  sent = [];
  signals = [];
  rings = [];
  vi.stubGlobal(
    "Audio",
    class {
      loop = false;
      volume = 1;
      paused = true;
      currentTime = 0;
      constructor(readonly src: string) {
        rings.push(this);
      }
      play() {
        this.paused = false;
        return Promise.resolve();
      }
      pause() {
        this.paused = true;
      }
    },
  );
  vi.stubGlobal("alert", vi.fn());
  vi.resetModules();
  m = { banner: await import("./IncomingCallBanner"), hub: await import("../mesh/hub") };
  const { subscribe } = await import("../events");
  const stops = [subscribe("kivo-call-send", (message) => sent.push(message)), subscribe("kivo-call-signal", (message) => signals.push(message))];
  stopListening = () => stops.forEach((stop) => stop());
});
let stopListening = () => {};

afterEach(() => {
  stopListening();
  cleanup();
});

function ring(request: Record<string, unknown> = REQUEST) {
  render(
    <>
      <button className="tab-btn">Tasks</button>
      <button className="tab-btn" onClick={() => signals.push({ type: "tab" })}>
        Communication
      </button>
      <m.banner.IncomingCallBanner />
    </>,
  );
  act(() => m.hub.dispatchHubMessage(request, { name: "Ben", clientId: "node-b" }));
}
const bar = () => document.getElementById("kivo-incoming-call");

describe("the incoming-call bar", () => {
  it("shows who calls and rings in a loop at 0.6", () => {
    ring({ ...REQUEST, call_type: "video", caller_role: "" });
    expect(bar()!.textContent).toBe("📹Incoming Video Callfrom Ana (responder)AcceptReject");
    expect(rings.map((r) => [r.src, r.loop, r.volume, r.paused])).toEqual([["/data/sounds/ringtone.wav", true, 0.6, false]]);
  });

  it("Accept: the ringing stops, the Communication tab opens and the engine gets the stream", async () => {
    const stream = { id: "stream" };
    Object.defineProperty(navigator, "mediaDevices", { configurable: true, value: { getUserMedia: vi.fn(async () => stream) } });
    ring();
    await act(async () => {
      fireEvent.click(document.getElementById("kivo-call-accept")!);
    });
    expect(bar()).toBeNull();
    expect(rings[0]!.paused).toBe(true);
    expect(signals).toEqual([{ type: "tab" }, { ...REQUEST, type: "call_accept_local", _stream: stream }]);
    expect(sent).toEqual([]);
  });

  it("Accept without media: the caller is refused with the call id", async () => {
    Object.defineProperty(navigator, "mediaDevices", {
      configurable: true,
      value: { getUserMedia: vi.fn(async () => Promise.reject(new Error("denied"))) },
    });
    ring();
    await act(async () => {
      fireEvent.click(document.getElementById("kivo-call-accept")!);
    });
    expect(window.alert).toHaveBeenCalledWith("Unable to accept voice call: camera or microphone access failed.");
    expect(sent).toEqual([
      { type: "call_reject", target_name: "Ana", target_id: "node-a", caller_name: "Ben", caller_role: "medic", call_type: "voice", call_id: "c-9" },
    ]);
  });

  it("Reject answers the caller's name only", () => {
    ring();
    fireEvent.click(document.getElementById("kivo-call-reject")!);
    expect(bar()).toBeNull();
    expect(sent).toEqual([{ type: "call_reject", target_name: "Ana", caller_name: "Ben", caller_role: "medic", call_type: "voice" }]);
  });

  it.each([
    ["call_end", "c-9", true],
    ["call_reject", "c-9", true],
    ["call_end", "", true],
    ["call_end", "another-call", false],
  ])("a %s (call id %j) while ringing: bar gone %s", (type, callId, gone) => {
    ring();
    act(() => m.hub.dispatchHubMessage({ type, call_id: callId }, { name: "Ben", clientId: "node-b" }));
    expect(bar() === null).toBe(gone);
    expect(rings[0]!.paused).toBe(gone);
  });

  it("two banners: the newer rings while both are mounted, and when the older goes first the newer still rings", () => {
    const first = render(<m.banner.IncomingCallBanner />);
    const second = render(<m.banner.IncomingCallBanner />);
    const bars = () => document.querySelectorAll("#kivo-incoming-call").length;
    act(() => m.hub.dispatchHubMessage(REQUEST, { name: "Ben", clientId: "node-b" }));
    expect([bars(), rings.length]).toEqual([1, 1]);
    expect(second.container.querySelector("#kivo-incoming-call")).not.toBeNull();
    act(() => m.hub.dispatchHubMessage({ type: "call_end", call_id: "c-9" }, { name: "Ben", clientId: "node-b" }));
    expect(bars()).toBe(0);

    first.unmount();
    act(() => m.hub.dispatchHubMessage(REQUEST, { name: "Ben", clientId: "node-b" }));
    expect(second.container.querySelector("#kivo-incoming-call")).not.toBeNull();
    expect(rings.map((r) => r.paused)).toEqual([true, false]);
    second.unmount();
    act(() => m.hub.dispatchHubMessage(REQUEST, { name: "Ben", clientId: "node-b" }));
    expect(rings).toHaveLength(2);
  });
});
