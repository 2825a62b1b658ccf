// The canvas games with a scripted animation frame and a drawing context that accepts
// anything: the loop, the keys, the stored best score, and what leaving removes.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeFetch, json } from "../testing/fakeBackend";
import { LanguageProvider } from "../i18n";

let frames: Map<number, FrameRequestCallback>;
let nextHandle: number;
const drawn: string[] = [];
// Where the player's square was last drawn.
let player: number[] = [];

function step(count: number) {
  for (let i = 0; i < count; i++) {
    const due = [...frames.values()];
    frames.clear();
    act(() => due.forEach((callback) => callback(0)));
  }
}

beforeEach(() => {
  frames = new Map();
  nextHandle = 1;
  drawn.length = 0;
  player = [];
  let style = "";
  vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => {
    frames.set(nextHandle, callback);
    return nextHandle++;
  });
  vi.stubGlobal("cancelAnimationFrame", (handle: number) => frames.delete(handle));
  const context = new Proxy(
    {},
    {
      get: (_target, name) =>
        name === "createLinearGradient" ? () => ({ addColorStop() {} }) : (...args: unknown[]) => {
          if (name === "fillText") drawn.push(String(args[0]));
          if (name === "fillRect" && style === "#f472b6") player = args as number[];
        },
      set: (_target, name, value) => {
        if (name === "fillStyle") style = String(value);
        return true;
      },
    },
  );
  vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(context as unknown as CanvasRenderingContext2D);
  fakeFetch(() => json({}));
});

afterEach(() => {
  cleanup();
  localStorage.clear();
});

async function show(view: "hop" | "star") {
  const module = view === "hop" ? await import("./CloudHopper") : await import("./StarCollector");
  const Game = "CloudHopper" in module ? module.CloudHopper : module.StarCollector;
  const mounted = render(
    <LanguageProvider>
      <Game />
    </LanguageProvider>,
  );
  await act(async () => {});
  return mounted;
}

describe("CloudHopper view", () => {
  it("starts on Space, falls to the floor and keeps the stored best", async () => {
    localStorage.setItem("cloudhopper_best", "7");
    await show("hop");
    step(1);
    expect(drawn).toContain("Tap to hop");
    expect(drawn).toContain("Best: 7");
    fireEvent.keyDown(window, { code: "Space" });
    step(60);
    expect(drawn.slice(-5)).toEqual(["0", "Level1", "Best: 7", "Oops!", "Tap to try again"]);
    expect(localStorage.getItem("cloudhopper_best")).toBe("7");
  });

  it("stops its loop and its keys when it goes away", async () => {
    const view = await show("hop");
    step(2);
    view.unmount();
    expect(frames.size).toBe(0);
    fireEvent.keyDown(window, { code: "Space" });
    expect(frames.size).toBe(0);
  });
});

describe("StarCollector view", () => {
  it("shows the level's star count and runs while a key is held", async () => {
    // a fixed level, so no mover swings through the start
    let seed = 7;
    vi.spyOn(Math, "random").mockImplementation(() => ((seed = (seed * 16807) % 2147483647) - 1) / 2147483646);
    await show("star");
    step(1);
    expect(screen.getByText("⭐ 0 / 3")).toBeTruthy();
    expect(screen.getByText("Level 1")).toBeTruthy();
    expect(player[0]).toBe(50);
    fireEvent.keyDown(window, { code: "KeyD" });
    step(5);
    expect(player[0]).toBe(70);
    fireEvent.keyUp(window, { code: "KeyD" });
    step(3);
    expect(player[0]).toBe(70);
    fireEvent.keyDown(window, { code: "ArrowLeft" });
    step(2);
    expect(player[0]).toBe(62);
  });
});
