// Star Collector's level generator. Every platform it places can be reached from one placed
// before it, judged by the same jump the player has, so no level strands a star out of reach.

export const RUN_SPEED = 4;
export const JUMP_POWER = 9;
export const DOUBLE_JUMP_FACTOR = 0.85;
export const STAR_GRAVITY = 0.4;

const SINGLE_JUMP_HEIGHT = (JUMP_POWER * JUMP_POWER) / (2 * STAR_GRAVITY);
const AIR_TIME = (2 * JUMP_POWER) / STAR_GRAVITY;
/** Highest rise of a jump and a double jump (about 174.4 px). */
export const DOUBLE_JUMP_HEIGHT = SINGLE_JUMP_HEIGHT + (JUMP_POWER * DOUBLE_JUMP_FACTOR) ** 2 / (2 * STAR_GRAVITY);
/** Widest run of a jump and a double jump (333 px). */
export const HORIZONTAL_REACH = RUN_SPEED * (AIR_TIME + (2 * JUMP_POWER * DOUBLE_JUMP_FACTOR) / STAR_GRAVITY);

export interface Platform {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface Star {
  x: number;
  y: number;
}

export interface Mover extends Platform {
  /** Where the sine swing is centred. */
  originX: number;
  originY: number;
  axis: "x" | "y";
  range: number;
  speed: number;
  phase: number;
}

export interface StarLevel {
  /** The ground first, then the platforms. */
  platforms: Platform[];
  stars: Star[];
  movers: Mover[];
}

/** Whether a jump from the top of `from` lands on `to`; the screen wraps at its sides. */
export function isReachable(from: Platform, to: Platform, screenWidth: number): boolean {
  let gap = 0;
  if (to.x >= from.x + from.w) gap = to.x - (from.x + from.w);
  else if (to.x + to.w <= from.x) gap = from.x - (to.x + to.w);
  gap = Math.min(gap, screenWidth - gap);
  const rise = from.y - to.y;
  if (rise <= 0) return true;
  if (rise > 0.8 * DOUBLE_JUMP_HEIGHT || gap > 0.85 * HORIZONTAL_REACH) return false;
  return gap <= 0.85 * HORIZONTAL_REACH * (1 - (0.4 * rise) / DOUBLE_JUMP_HEIGHT);
}

const between = (rand: () => number, low: number, high: number) => low + rand() * (high - low);

// Two rectangles closer than `margin` on both axes.
function near(a: Platform, b: Platform, margin: number): boolean {
  return a.x < b.x + b.w + margin && b.x < a.x + a.w + margin && a.y < b.y + b.h + margin && b.y < a.y + a.h + margin;
}

export function generateStarLevel(
  level: number,
  width: number,
  height: number,
  groundHeight = 40,
  platformHeight = 15,
  rand: () => number = Math.random,
): StarLevel {
  const s = Math.min(level, 10);
  const platformCount = Math.min(3 + level, 10);
  const starCount = Math.min(2 + level, 8);
  const minWidth = Math.max(width * (0.14 - 0.008 * s), 0.06 * width);
  const maxWidth = Math.max(width * (0.18 - 0.006 * s), 0.08 * width);
  const ground: Platform = { x: 0, y: height - groundHeight, w: width * 2, h: groundHeight };
  const platforms: Platform[] = [ground];
  const bandTop = 0.2 * height;
  const bandBottom = 0.82 * height;

  for (let tries = 0; tries < 500 && platforms.length - 1 < platformCount; tries++) {
    const w = between(rand, minWidth, maxWidth);
    const candidate: Platform = { x: rand() * (width - w), y: between(rand, bandTop, bandBottom), w, h: platformHeight };
    if (platforms.some((other, i) => i > 0 && near(candidate, other, 30))) continue;
    if (platforms.some((other) => isReachable(other, candidate, width))) platforms.push(candidate);
  }

  const raised = platforms.slice(1);
  const stars: Star[] = [];
  if (raised.length > 0) {
    for (let i = 0; i < starCount; i++) {
      const on = raised[i % raised.length]!;
      stars.push({ x: on.x + rand() * on.w, y: on.y - between(rand, 20, 40) });
    }
  }

  const movers: Mover[] = [];
  const moverCount = level >= 3 ? 2 : 1;
  const moverWidth = 0.9 * minWidth;
  for (let tries = 0; tries < 200 && movers.length < moverCount; tries++) {
    const x = between(rand, 40, width - moverWidth - 40);
    const y = between(rand, bandTop, bandBottom);
    const candidate: Platform = { x, y, w: moverWidth, h: platformHeight };
    if (raised.some((other) => near(candidate, other, 40))) continue;
    if (![...platforms, ...movers].some((other) => isReachable(other, candidate, width))) continue;
    const horizontal = rand() < 0.6;
    const range = between(rand, 40, 100) * (horizontal ? 1 : 0.6);
    movers.push({
      ...candidate,
      originX: x,
      originY: y,
      axis: horizontal ? "x" : "y",
      range,
      speed: between(rand, 0.015, 0.025),
      phase: rand() * Math.PI * 2,
    });
  }
  return { platforms, stars, movers };
}
