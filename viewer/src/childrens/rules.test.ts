import { describe, expect, it } from "vitest";
import { DOUBLE_JUMP_HEIGHT, HORIZONTAL_REACH, generateStarLevel, isReachable, type Platform } from "./starLevel";
import { dealMemory, flipCard, hideMismatch, memoryLayout, type MemoryState } from "./memoryRules";
import { hopDifficulty, hopFrame, hopInput, hopLevel, newHop, type HopState } from "./cloudRules";

// A small seeded generator so a failing seed can be replayed.
function seeded(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const plat = (x: number, y: number, w = 100): Platform => ({ x, y, w, h: 15 });

describe("jump reach", () => {
  it("derives the double-jump height and reach from the physics", () => {
    expect(DOUBLE_JUMP_HEIGHT).toBeCloseTo(174.403, 3);
    expect(HORIZONTAL_REACH).toBeCloseTo(333, 6);
  });

  // from at x 0..100, y 500; the screen is wide enough that wrapping does not shorten gaps
  it.each([
    ["a platform lower down, far away", plat(400, 600), true],
    ["the same height, far away", plat(900, 500), true],
    ["a rise just under 0.8 × 174.4 straight up", plat(0, 500 - 139.5), true],
    ["a rise just over 0.8 × 174.4 straight up", plat(0, 500 - 139.6), false],
    ["a gap just over 0.85 × 333 with a tiny rise", plat(100 + 283.1, 499.99), false],
    ["a gap of 200 and a rise of 50", plat(300, 450), true], // limit 283.05 × (1 − 0.4 × 50/174.4) = 250.6
    ["a gap of 200 and a rise of 120", plat(300, 380), true], // limit 205.1
    ["a gap of 210 and a rise of 120", plat(310, 380), false],
    ["a platform wholly to the left, gap 200, rise 50", plat(-300, 450), true],
    ["an overlapping platform counts as gap 0", plat(50, 400), true],
  ])("%s", (_name, to, reachable) => {
    expect(isReachable(plat(0, 500), to, 2000)).toBe(reachable);
  });

  it("measures the gap across the wrapped screen edge", () => {
    // With a rise of 30 the limit is 263.6 px. 1020 px to the right on a 1280 px screen is
    // 260 px the other way round; 500 px is 500 px either way.
    expect(isReachable(plat(0, 500), plat(1120, 470), 1280)).toBe(true);
    expect(isReachable(plat(0, 500), plat(1120, 470), 4000)).toBe(false);
    expect(isReachable(plat(0, 500), plat(600, 470), 1280)).toBe(false);
  });
});

describe("generateStarLevel", () => {
  const W = 1280;
  const H = 800;

  it("keeps counts, bounds and reachability over many seeds and levels", () => {
    const platformLimit: Record<number, number> = { 1: 4, 3: 6, 7: 10, 10: 10, 14: 10 };
    const starCount: Record<number, number> = { 1: 3, 3: 5, 7: 8, 10: 8, 14: 8 };
    const moverLimit: Record<number, number> = { 1: 1, 3: 2, 7: 2, 10: 2, 14: 2 };
    for (const level of [1, 3, 7, 10, 14]) {
      for (let seed = 1; seed <= 200; seed++) {
        const where = `level ${level} seed ${seed}`;
        const { platforms, stars, movers } = generateStarLevel(level, W, H, 40, 15, seeded(seed));
        expect(platforms[0], where).toEqual({ x: 0, y: 760, w: 2560, h: 40 });
        const raised = platforms.slice(1);
        expect(raised.length, where).toBeLessThanOrEqual(platformLimit[level]!);
        expect(raised.length, where).toBeGreaterThan(0);
        raised.forEach((p, i) => {
          expect(p.y, where).toBeGreaterThanOrEqual(160);
          expect(p.y, where).toBeLessThanOrEqual(656);
          expect(p.x, where).toBeGreaterThanOrEqual(0);
          expect(p.x + p.w, where).toBeLessThanOrEqual(W);
          expect(p.h, where).toBe(15);
          const before = platforms.slice(0, i + 1);
          expect(before.some((b) => isReachable(b, p, W)), `${where} platform ${i}`).toBe(true);
        });
        expect(stars.length, where).toBe(starCount[level]);
        stars.forEach((star, i) => {
          const on = raised[i % raised.length]!;
          expect(star.x, where).toBeGreaterThanOrEqual(on.x);
          expect(star.x, where).toBeLessThanOrEqual(on.x + on.w);
          expect(on.y - star.y, where).toBeGreaterThanOrEqual(20);
          expect(on.y - star.y, where).toBeLessThanOrEqual(40);
        });
        expect(movers.length, where).toBeLessThanOrEqual(moverLimit[level]!);
        for (const m of movers) {
          expect(m.x, where).toBeGreaterThanOrEqual(40);
          expect(m.x + m.w, where).toBeLessThanOrEqual(W - 40);
          expect(m.speed, where).toBeGreaterThanOrEqual(0.015);
          expect(m.speed, where).toBeLessThanOrEqual(0.025);
          const [low, high] = m.axis === "x" ? [40, 100] : [24, 60];
          expect(m.range, where).toBeGreaterThanOrEqual(low);
          expect(m.range, where).toBeLessThanOrEqual(high);
        }
      }
    }
  });

  it("narrows the platforms as the level rises", () => {
    // level 1: 0.132 W to 0.174 W; level 10 and beyond: 0.06 W to 0.12 W
    for (const [level, low, high] of [
      [1, 168.96, 222.72],
      [10, 76.8, 153.6],
      [20, 76.8, 153.6],
    ] as const) {
      for (let seed = 1; seed <= 50; seed++) {
        for (const p of generateStarLevel(level, W, H, 40, 15, seeded(seed)).platforms.slice(1)) {
          expect(p.w).toBeGreaterThanOrEqual(low - 1e-9);
          expect(p.w).toBeLessThanOrEqual(high + 1e-9);
        }
      }
    }
  });

  it("keeps raised platforms 30 px apart", () => {
    for (let seed = 1; seed <= 100; seed++) {
      const raised = generateStarLevel(10, W, H, 40, 15, seeded(seed)).platforms.slice(1);
      for (let i = 0; i < raised.length; i++) {
        for (let j = i + 1; j < raised.length; j++) {
          const a = raised[i]!;
          const b = raised[j]!;
          const apartX = a.x >= b.x + b.w + 30 || b.x >= a.x + a.w + 30;
          const apartY = a.y >= b.y + b.h + 30 || b.y >= a.y + a.h + 30;
          expect(apartX || apartY, `seed ${seed}`).toBe(true);
        }
      }
    }
  });
});

describe("Memory Match", () => {
  it.each([
    [1, 4, 4, 380],
    [2, 6, 4, 380],
    [3, 8, 4, 380],
    [4, 10, 5, 475],
    [5, 12, 6, 500],
    [6, 12, 6, 500],
    [9, 12, 6, 500],
  ])("level %i: %i pairs in %i columns on a %i px board", (level, pairs, columns, boardWidth) => {
    expect(memoryLayout(level)).toEqual({ pairs, columns, boardWidth });
    const deal = dealMemory(level, seeded(level));
    expect(deal.cards.length).toBe(pairs * 2);
    expect(deal.cards.map((c) => c.id)).toEqual([...Array(pairs * 2).keys()]);
    const counts = new Map<string, number>();
    for (const c of deal.cards) counts.set(c.symbol, (counts.get(c.symbol) ?? 0) + 1);
    expect([...counts.values()].every((n) => n === 2)).toBe(true);
    expect(counts.size).toBe(pairs);
  });

  // A fixed deck: ids 0/2 hold the dog, 1/3 the cat.
  const deck = (): MemoryState => ({
    level: 1,
    cards: ["🐶", "🐱", "🐶", "🐱"].map((symbol, id) => ({ id, symbol, matched: false })),
    up: [],
    locked: false,
    moves: 0,
    complete: false,
  });

  it("locks on a mismatch, ignores a third click and unlocks when the cards turn back", () => {
    let { state, followUp } = flipCard(deck(), 0);
    expect(followUp).toBe("none");
    ({ state, followUp } = flipCard(state, 1));
    expect(followUp).toBe("hide");
    expect(state).toMatchObject({ up: [0, 1], locked: true, moves: 1 });
    const third = flipCard(state, 2);
    expect(third.state).toBe(state);
    expect(third.followUp).toBe("none");
    state = hideMismatch(state);
    expect(state).toMatchObject({ up: [], locked: false, moves: 1 });
    expect(flipCard(state, 2).state.up).toEqual([2]);
  });

  it("ignores a click on a card already up or matched", () => {
    const once = flipCard(deck(), 0).state;
    expect(flipCard(once, 0).state).toBe(once);
    const matched = flipCard(once, 2).state;
    expect(flipCard(matched, 0).state).toBe(matched);
  });

  it("matches pairs and completes the board locked", () => {
    let state = deck();
    const steps: [number, string][] = [
      [0, "none"],
      [2, "none"],
      [1, "none"],
      [3, "next"],
    ];
    for (const [id, expected] of steps) {
      const out = flipCard(state, id);
      expect(out.followUp).toBe(expected);
      state = out.state;
    }
    expect(state).toMatchObject({ up: [], locked: true, complete: true, moves: 2 });
    expect(state.cards.every((c) => c.matched)).toBe(true);
  });
});

describe("Cloud Hopper", () => {
  it.each([
    [0, 1, 200, 2.5, 130],
    [4, 1, 200, 2.5, 130],
    [5, 2, 185, 3, 115],
    [9, 2, 185, 3, 115],
    [10, 3, 170, 3.5, 100],
    [15, 4, 155, 4, 90],
    [40, 9, 155, 4, 90],
  ])("score %i plays level %i with gap %i, speed %f, spawn every %i", (score, level, gap, speed, spawnInterval) => {
    expect(hopLevel(score)).toBe(level);
    expect(hopDifficulty(level)).toEqual({ gap, speed, spawnInterval });
  });

  const playing = (over: Partial<HopState> = {}): HopState => ({ ...hopInput(newHop(1000, 600, 3)), ...over });

  it("starts at mid-height, flaps and falls under gravity", () => {
    let state = playing();
    expect(state).toMatchObject({ phase: "play", y: 300, velocity: 0 });
    state = hopFrame(state);
    expect(state.velocity).toBeCloseTo(0.4, 9);
    expect(state.y).toBeCloseTo(300.4, 9);
    state = hopInput(state);
    expect(state.velocity).toBe(-7.2);
  });

  it("ends at the floor and keeps the higher best", () => {
    const low = hopFrame(playing({ y: 585.7, score: 7 }));
    expect(low).toMatchObject({ phase: "dead", best: 7 });
    expect(hopFrame(playing({ y: 585.7, score: 1 })).best).toBe(3);
    const again = hopInput(low);
    expect(again).toMatchObject({ phase: "play", score: 0, level: 1, columns: [], best: 7 });
  });

  it("spawns a column on the interval with its top drawn between 50 and height − gap − 50", () => {
    const before = playing({ frame: 129 });
    expect(hopFrame(before, () => 0).columns).toEqual([{ x: 997.5, top: 50, gap: 200, scored: false }]);
    expect(hopFrame(before, () => 0.99999).columns[0]!.top).toBe(350);
    expect(hopFrame(playing({ frame: 128 }), () => 0).columns).toEqual([]);
  });

  it("scores a passed column once, raises the level with a banner and dies on a column", () => {
    // bird at x 200; a column whose right edge is just short of passing it
    const column = { x: 142, top: 50, gap: 500, scored: false };
    const state = hopFrame(playing({ score: 4, level: 1, columns: [column] }));
    expect(state).toMatchObject({ score: 5, level: 2, banner: 90, phase: "play" });
    expect(hopFrame(state).score).toBe(5);
    const hit = hopFrame(playing({ columns: [{ x: 190, top: 320, gap: 200, scored: false }] }));
    expect(hit.phase).toBe("dead");
  });
});
