// Emergencies, announcements and alerts: what the sender's form sends (and shows when the
// broadcast fails), and what a receiving device shows and plays.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, fakeFetch, json, type SeenRequest } from "../testing/fakeBackend";

type Modules = {
  forms: typeof import("./BroadcastForms");
  receiver: typeof import("./BroadcastReceiver");
  hub: typeof import("../mesh/hub");
};
let m: Modules;

// Audio elements that record what they play; playback ends when a test says so.
class FakeAudio extends EventTarget {
  static made: FakeAudio[] = [];
  src: string;
  volume = 1;
  currentTime = 0;
  paused = true;
  loop = false;
  constructor(src = "") {
    super();
    this.src = src;
    FakeAudio.made.push(this);
  }
  play() {
    this.paused = false;
    return Promise.resolve();
  }
  pause() {
    this.paused = true;
  }
  end() {
    this.paused = true;
    this.dispatchEvent(new Event("ended"));
  }
}
const playing = () => FakeAudio.made.filter((a) => !a.paused).map((a) => a.src.slice(0, 40) + " @" + a.volume);

async function settle(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

type Route = (url: URL, request: SeenRequest) => Response | Promise<Response> | null;
function backend(route: Route): SeenRequest[] {
  sessionStorage.setItem("kivo-field-session-token", "FS-1");
  return fakeFetch((request) => route(new URL(request.url), request) ?? json({}));
}
const posted = (seen: SeenRequest[], path: string) => seen.filter((r) => new URL(r.url).pathname === path).map((r) => r.body);

beforeEach(async () => {
  localStorage.clear();
  sessionStorage.clear();
  localStorage.setItem("kivo-mesh-name", "Ana");
  vi.useFakeTimers();
  vi.spyOn(console, "info").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
  FakeAudio.made = [];
  vi.stubGlobal("Audio", FakeAudio);
  vi.resetModules();
  const [forms, receiver, hub] = await Promise.all([import("./BroadcastForms"), import("./BroadcastReceiver"), import("../mesh/hub")]);
  m = { forms, receiver, hub };
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const WARDS = [
  { id: "w1", name: "W1", rooms: [] },
  { id: "w2", name: "W2", rooms: [] },
];

function fillEmergency() {
  fireEvent.click(document.querySelector('[data-group="all_hands"]')!);
  fireEvent.click(document.querySelector('[data-group="doctors"]')!);
  fireEvent.change(screen.getByLabelText("skills"), { target: { value: "Airway" } });
  fireEvent.change(screen.getByLabelText("ward"), { target: { value: "W2" } });
  fireEvent.change(screen.getByLabelText("action"), { target: { value: "Standby outside" } });
  fireEvent.change(screen.getByLabelText("bed"), { target: { value: "4" } });
}

const MESSAGE =
  "Emergency alert. All available responders and All available doctors with Airway experience standby outside ward W2, bed 4.";

describe("the emergency form", () => {
  it("English, broadcast in English alone: one segment, no translation call, the whole request", async () => {
    localStorage.setItem("kivo-lang-array", '["en"]');
    const seen = backend((url) => (url.pathname === "/tts/synthesize-multi" ? json({ audio_base64: "data:audio/wav;base64,UklGRg==" }) : null));
    const closed = vi.fn();
    render(<m.forms.EmergencyForm wards={WARDS} onClose={closed} />);
    const send = screen.getByText("Broadcast Emergency").closest("button")!;
    expect(send.disabled).toBe(true);
    fillEmergency();
    expect(send.disabled).toBe(false);
    fireEvent.click(send);
    await settle();

    expect(posted(seen, "/api/translate")).toEqual([]);
    expect(posted(seen, "/tts/synthesize-multi")).toEqual([{ segments: [{ text: "Alert. " + MESSAGE, lang: "en" }], speed: 1 }]);
    expect(posted(seen, "/api/mesh/emergency")).toEqual([
      {
        ward: "W2",
        bed: "4",
        categories: ["all_hands", "doctors"],
        categories_text: "ALL HANDS, DOCTORS",
        sender_name: "Ana",
        notes: "",
        message: MESSAGE,
        audio_base64: "UklGRg==",
        translations: {},
        sound: "",
      },
    ]);
    expect(closed).toHaveBeenCalledTimes(1);
  });

  it("translations run in parallel; a failed language and a failed synthesis are left out quietly", async () => {
    localStorage.setItem("kivo-lang-array", '["en","fr","ar","sw"]');
    const answers = { fr: deferred<Response>(), ar: deferred<Response>(), sw: deferred<Response>() };
    const seen = backend((url, request) => {
      if (url.pathname === "/api/translate") return answers[(request.body as { target: "fr" | "ar" | "sw" }).target].promise;
      if (url.pathname === "/tts/synthesize-multi") return json({ error: "no voice" }, 503, "Service Unavailable");
      return null;
    });
    render(<m.forms.EmergencyForm wards={WARDS} onClose={() => {}} />);
    fillEmergency();
    fireEvent.click(screen.getByText("Broadcast Emergency"));
    await settle();
    // all three asked before any answered
    expect(posted(seen, "/api/translate").map((b) => (b as { target: string }).target)).toEqual(["fr", "ar", "sw"]);
    expect(screen.getByText("Preparing translations and speech…")).toBeTruthy();
    answers.sw.resolve(json({ translated: "Dharura" }));
    answers.ar.resolve(json({ error: "model missing" }, 500, "Internal Server Error"));
    answers.fr.resolve(json({ translated: "Urgence" }));
    await settle();
    expect(posted(seen, "/tts/synthesize-multi")).toEqual([
      {
        segments: [
          { text: "Alert. " + MESSAGE, lang: "en" },
          { text: "Urgence", lang: "fr" },
          { text: "Dharura", lang: "sw" },
        ],
        speed: 1,
      },
    ]);
    const [sent] = posted(seen, "/api/mesh/emergency") as { translations: unknown; audio_base64: string }[];
    expect(sent).toMatchObject({ translations: { fr: "Urgence", sw: "Dharura" }, audio_base64: "" });
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("a refused broadcast is shown and the form keeps every choice", async () => {
    localStorage.setItem("kivo-lang-array", '["en"]');
    backend((url) => (url.pathname === "/api/mesh/emergency" ? json({}, 500, "Internal Server Error") : null));
    const closed = vi.fn();
    render(<m.forms.EmergencyForm wards={WARDS} onClose={closed} />);
    fillEmergency();
    fireEvent.click(screen.getByText("Broadcast Emergency"));
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("Emergency was not broadcast: HTTP 500: Internal Server Error");
    expect(closed).not.toHaveBeenCalled();
    expect((screen.getByLabelText("bed") as HTMLInputElement).value).toBe("4");
    expect((screen.getByLabelText("ward") as HTMLSelectElement).value).toBe("W2");
    expect(document.querySelector('[data-group="doctors"]')!.textContent).toBe("✓ All available doctors");
    expect(screen.getByText("× Airway")).toBeTruthy();
    expect(screen.getByText("Broadcast Emergency").closest("button")!.disabled).toBe(false);
  });

  it("Cancel during the translations: nothing is synthesised or broadcast", async () => {
    localStorage.setItem("kivo-lang-array", '["en","fr"]');
    const french = deferred<Response>();
    const seen = backend((url) => (url.pathname === "/api/translate" ? french.promise : null));
    const closed = vi.fn();
    render(<m.forms.EmergencyForm wards={WARDS} onClose={closed} />);
    fillEmergency();
    fireEvent.click(screen.getByText("Broadcast Emergency"));
    await settle();
    fireEvent.click(screen.getByText("Cancel"));
    french.resolve(json({ translated: "Urgence" }));
    await settle();
    expect(closed).toHaveBeenCalledTimes(1);
    expect(posted(seen, "/tts/synthesize-multi")).toEqual([]);
    expect(posted(seen, "/api/mesh/emergency")).toEqual([]);
  });
});

describe("the announcement form", () => {
  it("a role refused the route sees why, and the text stays", async () => {
    localStorage.setItem("kivo-lang-array", '["en"]');
    const seen = backend((url) =>
      url.pathname === "/api/mesh/announcement" ? json({ error: "forbidden" }, 403, "Forbidden") : null,
    );
    const closed = vi.fn();
    render(<m.forms.AnnouncementForm onClose={closed} />);
    const send = screen.getByText("Broadcast Announcement").closest("button")!;
    fireEvent.change(screen.getByLabelText("announcement"), { target: { value: "   " } });
    expect(send.disabled).toBe(true);
    fireEvent.change(screen.getByLabelText("announcement"), { target: { value: "  Water at the gate  " } });
    fireEvent.click(send);
    await settle();
    expect(posted(seen, "/tts/synthesize-multi")).toEqual([{ segments: [{ text: "Attention. Water at the gate", lang: "en" }], speed: 1 }]);
    expect(posted(seen, "/api/mesh/announcement")).toEqual([
      { message: "Water at the gate", sender_name: "Ana", audio_base64: "", translations: {}, sound: "" },
    ]);
    expect(screen.getByRole("alert").textContent).toBe("Announcement was not broadcast: HTTP 403: Forbidden");
    expect((screen.getByLabelText("announcement") as HTMLTextAreaElement).value).toBe("  Water at the gate  ");
    expect(closed).not.toHaveBeenCalled();
  });
});

describe("a receiving device", () => {
  it("an emergency without recording or message: its card, speech of its parts, then an announcement takes over", async () => {
    const seen = backend((url) => (url.pathname === "/tts/synthesize" ? json({ audio_base64: "U1BFRUNI" }) : null));
    render(<m.receiver.BroadcastReceiver />);
    act(() =>
      m.hub.dispatchHubMessage(
        { type: "emergency", categories_text: "🚨 ALL HANDS", ward: "W2", bed: "", notes: "Bring oxygen", message: "", audio_base64: "", sender_name: "Ben" },
        { name: "Ana", clientId: "node-a" },
      ),
    );
    await settle();
    expect(document.querySelector(".broadcast-heading")!.textContent).toBe("SYSTEM EMERGENCY");
    expect(document.querySelector(".broadcast-text")!.textContent).toBe("🚨 ALL HANDS\nBring oxygen");
    expect(document.querySelector(".broadcast-sender")!.textContent).toBe("— Ben");
    expect(posted(seen, "/tts/synthesize")).toEqual([{ text: "Alert. ALL HANDS. Ward W2. Bring oxygen.", voice: "auto", speed: 1, lang: "en" }]);
    expect(playing()).toEqual(["/data/sounds/triage%20announcement.wav @1"]);

    act(() =>
      m.hub.dispatchHubMessage(
        { type: "announcement", message: "Water at the gate", sender_name: "Cleo", audio_base64: "QU5O", translations: { fr: "Eau à la porte", ar: "ماء" } },
        { name: "Ana", clientId: "node-a" },
      ),
    );
    await settle();
    expect(document.querySelector(".broadcast-heading")!.textContent).toBe("STAFF ANNOUNCEMENT");
    expect([...document.querySelectorAll(".broadcast-translation")].map((row) => [row.textContent, row.getAttribute("dir")])).toEqual([
      ["FrenchEau à la porte", "ltr"],
      ["Arabicماء", "rtl"],
    ]);
    // the emergency's tone was silenced; the announcement's start chime plays
    expect(playing()).toEqual(["/data/sounds/General_start.wav @0.8"]);
    FakeAudio.made.find((a) => a.src === "/data/sounds/General_start.wav")!.end();
    await settle();
    expect(playing()).toEqual(["data:audio/wav;base64,QU5O @0.9"]);
    FakeAudio.made.find((a) => a.src === "data:audio/wav;base64,QU5O")!.end();
    await settle();
    FakeAudio.made.find((a) => a.src === "/data/sounds/General_end.wav")!.end();
    await settle(700);
    // the sequence ended: the card closed
    expect(document.querySelector(".broadcast-overlay")).toBeNull();
  });

  it.each<[string, Record<string, unknown>, string, string, string]>([
    ["a critical task's bell", { categories: ["all_hands"], sender_name: "Ana", notes: "Task: Water run" }, "ALERT from Ana", "Task: Water run", "rgb(231, 76, 60)"],
    ["another task's bell", { categories: ["expediters"], sender_name: "Ana", notes: "Task: Linen" }, "ALERT from Ana", "Task: Linen", "rgb(240, 165, 0)"],
    ["no sender, no notes", { categories: [] }, "ALERT", "", "rgb(240, 165, 0)"],
    ["a message and a priority when an event carries them", { sender_name: "Ben", target_name: "Ana", priority: "normal", message: "Gate" }, "ALERT from Ben → Ana", "Gate", "rgb(63, 185, 80)"],
  ])("alert toast: %s", async (_case, event, title, detail, color) => {
    backend(() => null);
    render(<m.receiver.BroadcastReceiver />);
    act(() => m.hub.dispatchHubMessage({ type: "alert", ...event }, { name: "Zed", clientId: "node-z" }));
    const toast = document.querySelector<HTMLElement>(".alert-toast")!;
    expect(toast.querySelector("strong")!.textContent).toBe(title);
    expect(toast.querySelector(".alert-toast-detail")?.textContent ?? "").toBe(detail);
    expect(toast.style.background).toBe(color);
    expect(playing()).toEqual(["/data/sounds/message%20alert.wav @0.5"]);
  });

  it.each<[string, string, string, boolean]>([
    ["for this device's name, in any case", "ana ", "client", true],
    ["for another name, on a responder's device", "Cleo", "client", false],
    ["for another name, on the leader's", "Cleo", "leader", true],
  ])("a targeted alert %s: shown %s", (_case, target, mode, shown) => {
    backend(() => null);
    localStorage.setItem("kivo-mesh-mode", mode);
    render(<m.receiver.BroadcastReceiver />);
    act(() => m.hub.dispatchHubMessage({ type: "alert", sender_name: "Ben", target_name: target }, { name: "Ana", clientId: "node-a" }));
    expect(document.querySelector(".alert-toast") !== null).toBe(shown);
    expect(playing()).toEqual(shown ? ["/data/sounds/message%20alert.wav @0.5"] : []);
  });

  it("the toast fades after 6 s and is gone 600 ms later", async () => {
    backend(() => null);
    render(<m.receiver.BroadcastReceiver />);
    act(() => m.hub.dispatchHubMessage({ type: "alert", sender_name: "Ana", notes: "Task: Water run" }, { name: "Zed", clientId: "node-z" }));
    await settle(5999);
    expect(document.querySelector(".alert-toast")!.className).toBe("alert-toast");
    await settle(1);
    expect(document.querySelector(".alert-toast")!.className).toBe("alert-toast fading");
    await settle(599);
    expect(document.querySelector(".alert-toast")).not.toBeNull();
    await settle(1);
    expect(document.querySelector(".alert-toast")).toBeNull();
  });
});

describe("notifyDevice", () => {
  const shown: unknown[][] = [];
  function install(permission: string, worker: boolean) {
    shown.length = 0;
    vi.stubGlobal(
      "Notification",
      Object.assign(
        class {
          onclick: (() => void) | null = null;
          constructor(title: string, options: unknown) {
            shown.push(["direct", title, options]);
          }
          close() {}
        },
        { permission },
      ),
    );
    Object.defineProperty(navigator, "serviceWorker", {
      configurable: true,
      value: worker
        ? { controller: {}, ready: Promise.resolve({ showNotification: async (title: string, options: unknown) => void shown.push(["worker", title, options]) }) }
        : undefined,
    });
  }

  it.each<[string, string, boolean, boolean, unknown[][]]>([
    [
      "an urgent one through the worker's registration",
      "granted",
      true,
      true,
      [["worker", "T", { body: "B", tag: "kivo-emergency", icon: "/brand-logo.png", badge: "/brand-logo.png", vibrate: [300, 100, 300, 100, 600], requireInteraction: true, silent: false }]],
    ],
    [
      "a plain one without a worker",
      "granted",
      false,
      false,
      [["direct", "T", { body: "B", tag: "kivo-emergency", icon: "/brand-logo.png", badge: "/brand-logo.png", vibrate: [200, 100, 200], requireInteraction: false, silent: false }]],
    ],
    ["none without permission", "default", true, true, []],
  ])("%s", async (_case, permission, worker, urgent, expected) => {
    install(permission, worker);
    const { notifyDevice } = await import("./playback");
    await notifyDevice("T", "B", "kivo-emergency", urgent);
    expect(shown).toEqual(expected);
  });
});

describe("playTracked", () => {
  it("a blocked start goes on, an abort stops and rewinds, an already aborted signal refuses", async () => {
    const { playTracked } = await import("./playback");
    const blocked = new FakeAudio("blocked");
    blocked.play = () => Promise.reject(new DOMException("no gesture", "NotAllowedError"));
    await expect(playTracked(blocked as unknown as HTMLAudioElement, new AbortController().signal, "t")).resolves.toBeUndefined();

    const running = new FakeAudio("running");
    const controller = new AbortController();
    const played = playTracked(running as unknown as HTMLAudioElement, controller.signal, "t");
    running.currentTime = 3;
    controller.abort();
    await expect(played).rejects.toMatchObject({ name: "AbortError" });
    expect([running.paused, running.currentTime]).toEqual([true, 0]);

    const never = new FakeAudio("never");
    await expect(playTracked(never as unknown as HTMLAudioElement, controller.signal, "t")).rejects.toMatchObject({ name: "AbortError" });
    expect(never.paused).toBe(true);
  });

  it("an emergency whose tone is blocked still speaks, and the sequence ends", async () => {
    const { emergencySeq } = await import("./playback");
    const originalPlay = FakeAudio.prototype.play;
    FakeAudio.prototype.play = function (this: FakeAudio) {
      if (this.src.includes("triage")) return Promise.reject(new DOMException("blocked", "NotAllowedError"));
      return originalPlay.call(this);
    };
    try {
      const done = emergencySeq("UklGRg==", "", "en");
      await settle();
      expect(playing()).toEqual(["data:audio/wav;base64,UklGRg== @0.9"]);
      FakeAudio.made.find((a) => a.src.startsWith("data:"))!.end();
      await settle();
      await done;
      expect(console.info).toHaveBeenCalledWith("[EmergencySeq] Sequence complete.");
    } finally {
      FakeAudio.prototype.play = originalPlay;
    }
  });
});
