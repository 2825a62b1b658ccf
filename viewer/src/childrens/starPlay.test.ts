import { describe, expect, it } from "vitest";
import { newStarGame, starFrame, type StarControls, type StarGame } from "./starPlay";

const idle = (): StarControls => ({ left: false, right: false, jump: false });

// A hand-made level: the ground, one platform and one star over it, no movers.
function game(over: Partial<StarGame> = {}): StarGame {
  const base = newStarGame(1, 800, 600, () => 0.5);
  const world = {
    platforms: [
      { x: 0, y: 560, w: 1600, h: 40 },
      { x: 300, y: 450, w: 100, h: 15 },
    ],
    stars: [{ x: 350, y: 420 }],
    movers: [],
  };
  return { ...base, world, left: [true], ...over };
}

function run(state: StarGame, frames: number, controls: () => StarControls = idle): StarGame {
  for (let i = 0; i < frames; i++) state = starFrame(state, controls());
  return state;
}

describe("Star Collector frames", () => {
  it("starts at x 50 above the ground and lands on it", () => {
    const start = game();
    expect([start.x, start.y]).toEqual([50, 526]);
    const landed = run(start, 10);
    expect(landed).toMatchObject({ x: 50, y: 536, vy: 0, grounded: true });
  });

  it("jumps from the ground, double-jumps once in the air and consumes each request", () => {
    let state = run(game(), 10);
    const jump = { ...idle(), jump: true };
    state = starFrame(state, jump);
    expect(jump.jump).toBe(false);
    expect(state.vy).toBeCloseTo(-8.6, 9);
    expect(state.doubleJump).toBe(true);
    state = starFrame(state, { ...idle(), jump: true });
    expect(state.vy).toBeCloseTo(-9 * 0.85 + 0.4, 9);
    expect(state.doubleJump).toBe(false);
    const third = starFrame(state, { ...idle(), jump: true });
    expect(third.vy).toBeCloseTo(state.vy + 0.4, 9);
  });

  it.each([
    ["left", { left: true, right: false }, -4],
    ["right", { left: false, right: true }, 4],
    ["both, left wins", { left: true, right: true }, -4],
  ])("runs %s", (_name, keys, vx) => {
    const state = starFrame(run(game(), 10), { ...idle(), ...keys });
    expect(state.vx).toBe(vx);
    expect(state.x).toBe(50 + vx);
  });

  it("wraps at the sides", () => {
    expect(starFrame(game({ x: -22 }), { ...idle(), left: true }).x).toBe(800);
    expect(starFrame(game({ x: 798 }), { ...idle(), right: true }).x).toBe(-24);
  });

  it("puts a player who fell 100 px below the screen back at the start", () => {
    const state = starFrame(game({ x: 1700, y: 700, vy: 5, world: { ...game().world, platforms: [] } }), idle());
    expect([state.x, state.y, state.vy]).toEqual([50, 526, 0]);
  });

  it("collects the star, pauses 90 frames, then deals level 2", () => {
    let state = starFrame(game({ x: 338, y: 412, vy: 0 }), idle());
    expect(state.left).toEqual([false]);
    expect(state.pause).toBe(90);
    state = run(state, 89);
    expect(state.level).toBe(1);
    state = starFrame(state, idle());
    expect(state.level).toBe(2);
    expect(state.pause).toBe(0);
    expect(state.left.length).toBe(4);
  });

  it("never completes a level without stars", () => {
    const state = run(game({ left: [], world: { ...game().world, stars: [] } }), 5);
    expect(state.pause).toBe(0);
  });
});
