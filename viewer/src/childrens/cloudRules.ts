// Cloud Hopper's rules, one frame at a time, apart from drawing: the canvas view owns the loop
// and the random draws, this file owns what a frame does to the game.

export interface Difficulty {
  gap: number;
  speed: number;
  spawnInterval: number;
}

const DIFFICULTY: readonly Difficulty[] = [
  { gap: 200, speed: 2.5, spawnInterval: 130 },
  { gap: 185, speed: 3, spawnInterval: 115 },
  { gap: 170, speed: 3.5, spawnInterval: 100 },
  { gap: 155, speed: 4, spawnInterval: 90 },
];

export const BIRD_RADIUS = 14;
export const HOP_GRAVITY = 0.4;
export const FLAP_VELOCITY = -7.2;
export const COLUMN_WIDTH = 60;
export const LEVEL_BANNER_FRAMES = 90;
export const BEST_KEY = "cloudhopper_best";

export const hopLevel = (score: number): number => Math.floor(score / 5) + 1;
export const hopDifficulty = (level: number): Difficulty => DIFFICULTY[Math.min(Math.max(level, 1), DIFFICULTY.length) - 1]!;

export interface Column {
  x: number;
  /** Height of the top part; the bottom part starts `gap` below it. */
  top: number;
  gap: number;
  scored: boolean;
}

export interface HopState {
  phase: "start" | "play" | "dead";
  width: number;
  height: number;
  y: number;
  velocity: number;
  frame: number;
  score: number;
  level: number;
  best: number;
  columns: Column[];
  /** Frames left of the "Level n!" banner. */
  banner: number;
}

export function newHop(width: number, height: number, best: number): HopState {
  return { phase: "start", width, height, y: height / 2, velocity: 0, frame: 0, score: 0, level: 1, best, columns: [], banner: 0 };
}

/** A tap, a click or Space. */
export function hopInput(state: HopState): HopState {
  if (state.phase === "start") return { ...state, phase: "play", y: state.height / 2, velocity: 0 };
  if (state.phase === "dead") {
    return { ...state, phase: "play", y: state.height / 2, velocity: 0, score: 0, level: 1, columns: [], frame: 0, banner: 0 };
  }
  return { ...state, velocity: FLAP_VELOCITY };
}

const birdX = (state: HopState) => state.width * 0.2;

function die(state: HopState): HopState {
  return { ...state, phase: "dead", best: Math.max(state.best, state.score) };
}

/** One animation frame; `rand` draws the top height of a new column. */
export function hopFrame(state: HopState, rand: () => number = Math.random): HopState {
  if (state.phase !== "play") return state;
  const frame = state.frame + 1;
  const velocity = state.velocity + HOP_GRAVITY;
  const y = state.y + velocity;
  let next: HopState = { ...state, frame, velocity, y, banner: Math.max(0, state.banner - 1) };
  if (y - BIRD_RADIUS <= 0 || y + BIRD_RADIUS >= state.height) return die(next);

  const { gap, speed, spawnInterval } = hopDifficulty(state.level);
  let columns = state.columns;
  if (frame % spawnInterval === 0) {
    const low = 50;
    const high = state.height - gap - 50;
    const top = low + Math.floor(rand() * (high - low + 1));
    columns = [...columns, { x: state.width, top, gap, scored: false }];
  }
  const bx = birdX(state);
  let score = state.score;
  let hit = false;
  columns = columns.map((column) => {
    const moved = { ...column, x: column.x - speed };
    const overlapsX = bx + BIRD_RADIUS > moved.x && bx - BIRD_RADIUS < moved.x + COLUMN_WIDTH;
    if (overlapsX && (y - BIRD_RADIUS < moved.top || y + BIRD_RADIUS > moved.top + moved.gap)) hit = true;
    if (!moved.scored && moved.x + COLUMN_WIDTH < bx) {
      moved.scored = true;
      score++;
    }
    return moved;
  });
  if (columns.length > 0 && columns[0]!.x + COLUMN_WIDTH < 0) columns = columns.slice(1);
  const level = hopLevel(score);
  next = { ...next, columns, score, level, banner: level > state.level ? LEVEL_BANNER_FRAMES : next.banner };
  return hit ? die(next) : next;
}

/** Opacity of the level banner: full, then fading over its last 30 frames. */
export const bannerOpacity = (framesLeft: number): number => Math.min(1, framesLeft / 30);
