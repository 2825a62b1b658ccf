// @vitest-environment node
// What the stylesheet animates without end. An endless animation of a colour, a border or a
// shadow makes the main thread restyle and repaint every frame for as long as it runs, so the
// overview left open on a laptop or a phone would keep it busy doing nothing; opacity and
// transform are run by the compositor alone.
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";

const CSS = readFileSync(new URL("../../src/index.css", import.meta.url), "utf8").replace(/\/\*[\s\S]*?\*\//g, "");

/** The text between the brace at `open` and its partner. */
function block(text, open) {
  let depth = 0;
  for (let i = open; i < text.length; i++) {
    if (text[i] === "{") depth++;
    else if (text[i] === "}" && --depth === 0) return text.slice(open + 1, i);
  }
  throw new Error("unbalanced braces");
}

/** Keyframes name -> the properties its frames set (timing functions aside). */
function keyframes() {
  const found = new Map();
  for (const match of CSS.matchAll(/@keyframes\s+([\w-]+)\s*\{/g)) {
    const body = block(CSS, match.index + match[0].length - 1);
    const properties = new Set();
    for (const declaration of body.matchAll(/([a-z-]+)\s*:/g)) {
      if (declaration[1] !== "animation-timing-function") properties.add(declaration[1]);
    }
    found.set(match[1], properties);
  }
  return found;
}

/** Every rule (inside media blocks too) whose animation runs without end: [selector, name]. */
function endless(names) {
  const rules = [];
  const plain = CSS.replace(/@keyframes\s+[\w-]+\s*\{/g, (head) => head.replace("{", "["));
  for (const match of plain.matchAll(/([^{};[\]]+)\{([^{}]*)\}/g)) {
    const selector = match[1].replace(/@media[^{]*$/, "").trim();
    for (const animation of match[2].matchAll(/animation\s*:\s*([^;]+)/g)) {
      const tokens = animation[1].split(/[\s,]+/);
      if (!tokens.includes("infinite")) continue;
      for (const token of tokens) if (names.has(token)) rules.push([selector, token]);
    }
  }
  return rules;
}

// The endless animations that run only while something happens and stop with it.
const WHILE_SOMETHING_HAPPENS = new Map([[".help-btn.speaking", "the help text is being spoken"]]);

describe("endless animations", () => {
  const frames = keyframes();
  const rules = endless(new Set(frames.keys()));

  it("finds the stylesheet's endless animations", () => {
    expect(rules.map(([selector]) => selector)).toEqual(expect.arrayContaining([".help-btn.speaking", ".task-countdown.critical"]));
  });

  it("change only what the compositor runs, unless they stop when what they show is over", () => {
    const drawnByPage = rules
      .filter(([selector]) => !WHILE_SOMETHING_HAPPENS.has(selector))
      .flatMap(([selector, name]) =>
        [...frames.get(name)].filter((property) => property !== "opacity" && property !== "transform").map((property) => `${selector}: ${name} (${property})`),
      );
    expect(drawnByPage).toEqual([]);
  });

  it("cycle the overview's panel borders on the rings of their frames", () => {
    expect(rules.filter(([selector]) => selector.startsWith(".dashboard-panel"))).toEqual([
      [".dashboard-panel-frame::before", "kivo-panel-green"],
      [".dashboard-panel-frame::after", "kivo-panel-blue"],
    ]);
  });
});
