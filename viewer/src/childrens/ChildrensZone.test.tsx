// The zone with a scripted model client, speech player and music player: the hold-to-exit bar,
// the one reused music player per game, mute and volume, leaving; Memory Match's board and
// timers.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeFetch, json } from "../testing/fakeBackend";
import { LanguageProvider } from "../i18n";

const speech = vi.hoisted(() => ({ stops: 0 }));

vi.mock("../llm/inference", async (original) => ({
  ...(await original<typeof import("../llm/inference")>()),
  streamInference: () => Promise.resolve(),
  stopInference: async () => {},
}));

vi.mock("../llm/speech", () => ({
  useSpeech: () => ({
    isSpeaking: false,
    speak: async () => {},
    stopSpeak: () => {
      speech.stops++;
    },
  }),
}));

// One record per Audio made, with what was done to it.
const players: FakeAudio[] = [];
class FakeAudio extends EventTarget {
  log: string[] = [];
  volume = 1;
  currentTime = 0;
  private source: string | null = null;
  constructor() {
    super();
    players.push(this);
  }
  set src(value: string) {
    this.source = value;
    this.log.push("src " + value);
  }
  get src() {
    return this.source ?? "";
  }
  getAttribute(name: string) {
    return name === "src" ? this.source : null;
  }
  removeAttribute(name: string) {
    if (name === "src") this.source = null;
    this.log.push("clear");
  }
  load() {}
  play() {
    this.log.push("play@" + this.currentTime);
    return Promise.reject(new DOMException("not allowed", "NotAllowedError"));
  }
  pause() {
    this.log.push("pause");
  }
}

const settle = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));

beforeEach(() => {
  vi.useFakeTimers();
  players.length = 0;
  speech.stops = 0;
  vi.stubGlobal("Audio", FakeAudio);
  fakeFetch((request) => (new URL(request.url).pathname.startsWith("/locales/") ? new Response("{}", { status: 404 }) : json({})));
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  localStorage.clear();
});

async function mount(props: Record<string, unknown> = {}) {
  const { ChildrensZone } = await import("./ChildrensZone");
  const view = render(
    <LanguageProvider>
      <ChildrensZone {...props} />
    </LanguageProvider>,
  );
  await settle();
  return view;
}

describe("ChildrensZone", () => {
  it.each([
    [1900, 0],
    [2000, 1],
  ])("holding the exit bar %i ms closes it %i times", async (ms, closes) => {
    const onClose = vi.fn();
    await mount({ onClose });
    const bar = screen.getByText("🔒 Hold to exit");
    fireEvent.pointerDown(bar);
    await settle(ms);
    fireEvent.pointerUp(bar);
    await settle(3000);
    expect(onClose).toHaveBeenCalledTimes(closes);
  });

  it("plays each game's music on one player, loops it and empties it on leaving", async () => {
    const view = await mount();
    expect(players.length).toBe(1);
    const audio = players[0]!;
    expect(audio.volume).toBe(0.2);
    fireEvent.click(screen.getByText("☁️ Cloud Hopper"));
    fireEvent.click(screen.getByText("🫧 Breathing Bubble"));
    audio.currentTime = 12;
    audio.dispatchEvent(new Event("ended"));
    expect(audio.log).toEqual([
      "src /audio/Music_fx_slow.wav",
      "play@0",
      "src /audio/Music_fx_calm_meditative.wav",
      "play@0",
      "src /audio/Music_fx_calm_8_bit_game_loop.wav",
      "play@0",
      "play@0",
    ]);
    view.unmount();
    expect(audio.log.slice(-2)).toEqual(["pause", "clear"]);
    expect(players.length).toBe(1);
  });

  it("mutes to 0 and restores the slider's volume", async () => {
    await mount();
    const audio = players[0]!;
    fireEvent.change(screen.getByLabelText("Music volume"), { target: { value: "0.55" } });
    expect(audio.volume).toBe(0.55);
    fireEvent.click(screen.getByText("🔊"));
    expect(audio.volume).toBe(0);
    fireEvent.click(screen.getByText("🔇"));
    expect(audio.volume).toBe(0.55);
  });

  it.each([
    [{}, 3, 4],
    [{ lockPersona: true, showActivities: false, initialPersona: "adult" }, 0, 0],
  ])("with %o shows %i mode buttons and %i game tabs, and always the sound controls", async (props, modes, tabs) => {
    await mount(props);
    expect(document.querySelectorAll(".persona-switch button").length).toBe(modes);
    expect(document.querySelectorAll(".zone-game-tabs button").length).toBe(tabs);
    expect(screen.getByLabelText("Music volume")).toBeTruthy();
    // the initial game's music plays even with the games hidden
    expect(players[0]!.log[0]).toBe("src /audio/Music_fx_slow.wav");
  });
});

describe("MemoryMatch", () => {
  async function board() {
    vi.spyOn(Math, "random").mockReturnValue(0.5); // a comparator of 0 keeps the deck in order
    const { MemoryMatch } = await import("./MemoryMatch");
    render(
      <LanguageProvider>
        <MemoryMatch />
      </LanguageProvider>,
    );
    await settle();
  }
  const card = (id: number) => document.querySelector(`.memory-card[data-id="${id}"]`) as HTMLElement;
  const faces = () => [...document.querySelectorAll(".memory-card")].map((c) => c.textContent).join("");

  it("deals level 1 as 8 cards in 4 columns on a 380 px board", async () => {
    await board();
    const grid = document.querySelector(".memory-board") as HTMLElement;
    expect(grid.style.width).toBe("380px");
    expect(grid.style.gridTemplateColumns).toBe("repeat(4, 1fr)");
    expect(faces()).toBe("🌟".repeat(8));
  });

  it("ignores a third card while two differ, and turns them back after 1 s", async () => {
    await board();
    // in order: 🐶 🐱 🐢 🐸 🐶 🐱 🐢 🐸
    fireEvent.click(card(0));
    fireEvent.click(card(1));
    fireEvent.click(card(2));
    expect(faces()).toBe("🐶🐱" + "🌟".repeat(6));
    expect(screen.getByText("Moves: 1")).toBeTruthy();
    await settle(999);
    expect(faces()).toBe("🐶🐱" + "🌟".repeat(6));
    await settle(1);
    expect(faces()).toBe("🌟".repeat(8));
    fireEvent.click(card(2));
    expect(faces()).toBe("🌟🌟🐢" + "🌟".repeat(5));
  });

  it("completes the level, then deals level 2 after 2 s with the moves at 0", async () => {
    await board();
    for (const [a, b] of [
      [0, 4],
      [1, 5],
      [2, 6],
      [3, 7],
    ]) {
      fireEvent.click(card(a!));
      fireEvent.click(card(b!));
    }
    expect(screen.getByRole("status").textContent).toBe("🎉 Level complete! 🎉Get ready for the next level");
    await settle(1999);
    expect(screen.getByText("Level 1")).toBeTruthy();
    await settle(1);
    expect(screen.getByText("Level 2")).toBeTruthy();
    expect(screen.getByText("Moves: 0")).toBeTruthy();
    expect(document.querySelectorAll(".memory-card").length).toBe(12);
  });
});

describe("BreathingBubble", () => {
  it("cycles in 4 s, hold 4 s, out 6 s, with the bubble's size and colour per phase", async () => {
    const { BreathingBubble } = await import("./BreathingBubble");
    render(
      <LanguageProvider>
        <BreathingBubble />
      </LanguageProvider>,
    );
    await settle();
    const seen = () => {
      const ball = document.querySelector(".breathing-ball") as HTMLElement;
      return [document.querySelector(".breathing-text")!.textContent, ball.style.transform, ball.style.backgroundColor];
    };
    const timeline: [number, string[]][] = [
      [0, ["Breathe in", "scale(1.8)", "rgba(129, 140, 248, 0.4)"]],
      [3999, ["Breathe in", "scale(1.8)", "rgba(129, 140, 248, 0.4)"]],
      [1, ["Hold", "scale(1.8)", "rgba(167, 139, 250, 0.4)"]],
      [4000, ["Breathe out", "scale(1)", "rgba(96, 165, 250, 0.4)"]],
      [5999, ["Breathe out", "scale(1)", "rgba(96, 165, 250, 0.4)"]],
      [1, ["Breathe in", "scale(1.8)", "rgba(129, 140, 248, 0.4)"]],
    ];
    for (const [ms, expected] of timeline) {
      await settle(ms);
      expect(seen(), "after " + ms).toEqual(expected);
    }
  });
});
