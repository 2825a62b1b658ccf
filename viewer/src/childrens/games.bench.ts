// The games' per-frame rules and the level generator, beside a baseline in the same run.
// `npx vitest bench --run src/childrens`; figures, never limits.
import { bench, describe } from "vitest";
import { hopFrame, hopInput, newHop } from "./cloudRules";
import { generateStarLevel } from "./starLevel";
import { newStarGame, starFrame } from "./starPlay";

describe("level generation at 1280 × 800", () => {
  bench("baseline: 1,000 random draws", () => {
    let sum = 0;
    for (let i = 0; i < 1000; i++) sum += Math.random();
    if (sum < 0) throw new Error();
  });
  bench("generateStarLevel level 10", () => {
    generateStarLevel(10, 1280, 800, 40, 15);
  });
});

describe("one frame of rules at 1280 × 800", () => {
  const hop = hopInput(newHop(1280, 800, 0));
  const star = newStarGame(10, 1280, 800);
  bench("Cloud Hopper frame", () => {
    hopFrame(hop);
  });
  bench("Star Collector frame", () => {
    starFrame(star, { left: false, right: true, jump: false });
  });
});
