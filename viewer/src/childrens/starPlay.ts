// Star Collector's player and level progress, one frame at a time; the canvas view owns the
// loop, the keys and the drawing.
import { DOUBLE_JUMP_FACTOR, JUMP_POWER, RUN_SPEED, STAR_GRAVITY, generateStarLevel, type Mover, type Platform, type StarLevel } from "./starLevel";

export const PLAYER_SIZE = 24;
export const GROUND_HEIGHT = 40;
export const PLATFORM_HEIGHT = 15;
export const STAR_TOUCH = 15;
export const COMPLETE_FRAMES = 90;

export interface StarControls {
  left: boolean;
  right: boolean;
  /** A jump asked for since the last frame; the frame consumes it. */
  jump: boolean;
}

export interface StarGame {
  width: number;
  height: number;
  level: number;
  world: StarLevel;
  /** Which stars are still to collect. */
  left: boolean[];
  x: number;
  y: number;
  vx: number;
  vy: number;
  grounded: boolean;
  doubleJump: boolean;
  frame: number;
  /** Frames left of the level-complete pause; 0 while playing. */
  pause: number;
}

const startY = (height: number) => height - GROUND_HEIGHT - PLAYER_SIZE - 10;

export function newStarGame(level: number, width: number, height: number, rand: () => number = Math.random): StarGame {
  const world = generateStarLevel(level, width, height, GROUND_HEIGHT, PLATFORM_HEIGHT, rand);
  return {
    width,
    height,
    level,
    world,
    left: world.stars.map(() => true),
    x: 50,
    y: startY(height),
    vx: 0,
    vy: 0,
    grounded: false,
    doubleJump: false,
    frame: 0,
    pause: 0,
  };
}

function moverAt(mover: Mover, frame: number): Platform {
  const swing = Math.sin(frame * mover.speed + mover.phase) * mover.range;
  return mover.axis === "x"
    ? { x: mover.originX + swing, y: mover.originY, w: mover.w, h: mover.h }
    : { x: mover.originX, y: mover.originY + swing, w: mover.w, h: mover.h };
}

export function starFrame(game: StarGame, controls: StarControls, rand: () => number = Math.random): StarGame {
  if (game.pause > 0) {
    if (game.pause > 1) return { ...game, pause: game.pause - 1 };
    return newStarGame(game.level + 1, game.width, game.height, rand);
  }
  const frame = game.frame + 1;
  const vx = controls.left ? -RUN_SPEED : controls.right ? RUN_SPEED : 0;
  let vy = game.vy;
  let doubleJump = game.doubleJump;
  if (controls.jump) {
    if (game.grounded) {
      vy = -JUMP_POWER;
      doubleJump = true;
    } else if (doubleJump) {
      vy = -JUMP_POWER * DOUBLE_JUMP_FACTOR;
      doubleJump = false;
    }
  }
  controls.jump = false;
  vy += STAR_GRAVITY;
  let x = game.x + vx;
  let y = game.y + vy;
  if (x + PLAYER_SIZE < 0) x = game.width;
  else if (x > game.width) x = -PLAYER_SIZE;

  let grounded = false;
  const land = (p: Platform, slack: number, dx: number) => {
    if (grounded || vy < 0) return;
    const feet = y + PLAYER_SIZE;
    if (x + PLAYER_SIZE > p.x && x < p.x + p.w && feet >= p.y && feet <= p.y + p.h + vy + slack) {
      y = p.y - PLAYER_SIZE;
      vy = 0;
      grounded = true;
      x += dx;
    }
  };
  for (const p of game.world.platforms) land(p, 2, 0);
  for (const mover of game.world.movers) {
    const now = moverAt(mover, frame);
    land(now, 4, now.x - moverAt(mover, frame - 1).x);
  }
  if (y > game.height + 100) {
    x = 50;
    y = startY(game.height);
    vy = 0;
  }
  const left = game.left.map((open, i) => {
    if (!open) return false;
    const star = game.world.stars[i]!;
    return Math.hypot(x + PLAYER_SIZE / 2 - star.x, y + PLAYER_SIZE / 2 - star.y) > STAR_TOUCH;
  });
  const done = left.length > 0 && left.every((open) => !open) && game.left.some((open) => open);
  return { ...game, frame, x, y, vx, vy, grounded, doubleJump, left, pause: done ? COMPLETE_FRAMES : 0 };
}

/** Where each mover is on this frame, for drawing. */
export const moversAt = (game: StarGame): Platform[] => game.world.movers.map((m) => moverAt(m, game.frame));
