// @vitest-environment node
import { afterEach, describe, expect, it } from "vitest";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { randomBytes } from "node:crypto";
import { measure } from "../../scripts/size.mjs";

// Random bytes do not compress, so their gzip size is just above their length.
const dirs = [];
function dist(files, html) {
  const dir = mkdtempSync(join(tmpdir(), "kivo-size-"));
  dirs.push(dir);
  mkdirSync(join(dir, "assets"));
  for (const [name, size] of Object.entries(files)) writeFileSync(join(dir, name), randomBytes(size));
  writeFileSync(join(dir, "index.html"), html);
  return dir;
}
const page = (...tags) => `<!doctype html><html><head>${tags.join("")}</head><body></body></html>`;
const script = '<script type="module" crossorigin src="/assets/index-a.js"></script>';
const style = (n = "s") => `<link rel="stylesheet" href="/assets/${n}.css">`;

afterEach(() => {
  for (const d of dirs.splice(0)) rmSync(d, { recursive: true, force: true });
});

describe("bundle budget", () => {
  it.each([
    ["both under", 200_000, 20_000, []],
    ["entry over", 310_000, 1_000, ["entry script /assets/index-a.js"]],
    ["style over", 1_000, 31_000, ["stylesheets are"]],
    ["both over", 310_000, 31_000, ["entry script", "stylesheets are"]],
  ])("%s", (_name, entryBytes, styleBytes, expected) => {
    const dir = dist({ "assets/index-a.js": entryBytes, "assets/s.css": styleBytes }, page(script, style()));
    const { failures } = measure(dir);
    expect(failures).toHaveLength(expected.length);
    expected.forEach((text, i) => expect(failures[i]).toContain(text));
  });

  it("fonts and chunks not loaded by index.html are outside the budget", () => {
    const dir = dist(
      { "assets/index-a.js": 1_000, "assets/s.css": 1_000, "assets/font.woff2": 500_000, "assets/lazy.js": 400_000 },
      page(script, style()),
    );
    expect(measure(dir).failures).toEqual([]);
  });

  it("counts every stylesheet towards the one style budget", () => {
    const dir = dist(
      { "assets/index-a.js": 1_000, "assets/a.css": 16_000, "assets/b.css": 16_000 },
      page(script, style("a"), style("b")),
    );
    expect(measure(dir).failures).toEqual([expect.stringContaining("stylesheets are")]);
  });

  it.each([
    ["no module script", page(style()), 0],
    ["two module scripts", page(script, script.replace("index-a", "index-b"), style()), 2],
  ])("rejects a page with %s", (_name, html, found) => {
    const dir = dist({ "assets/index-a.js": 10, "assets/index-b.js": 10, "assets/s.css": 10 }, html);
    expect(measure(dir).failures).toEqual([`expected one module script in index.html, found ${found}`]);
  });
});
