// @vitest-environment node
// The build's dictionary copies for the languages whose translation is not supplied.
import { mkdtempSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { localeCopies } from "../../scripts/locale-copies.mjs";

const viewer = fileURLToPath(new URL("../..", import.meta.url));
const codes = JSON.parse(readFileSync(join(viewer, "src/i18n/languages.json"), "utf8")).map((row) => row.code);

describe("the build's copies", () => {
  function publicDir(files) {
    const dir = mkdtempSync(join(tmpdir(), "kivo-locales-"));
    mkdirSync(join(dir, "locales"));
    for (const [name, text] of Object.entries(files)) writeFileSync(join(dir, "locales", name), text);
    return dir;
  }
  const en = JSON.stringify({ "b.key": "B", "a.key": "A" });

  it("copies English for every language without a file, with every key pending, in file order", () => {
    const files = localeCopies(publicDir({ "en.json": en }), ["en", "de", "km"]);
    expect(files).toEqual([
      { fileName: "locales/de.json", source: en },
      { fileName: "locales/.de.pending.json", source: '[\n  "b.key",\n  "a.key"\n]\n' },
      { fileName: "locales/km.json", source: en },
      { fileName: "locales/.km.pending.json", source: '[\n  "b.key",\n  "a.key"\n]\n' },
    ]);
  });

  it("a supplied translation and its pending list win over the copies", () => {
    const dir = publicDir({ "en.json": en, "de.json": '{"a.key":"Ä"}', ".km.pending.json": "[]" });
    expect(localeCopies(dir, ["de", "km"]).map((f) => f.fileName)).toEqual(["locales/.de.pending.json", "locales/km.json"]);
  });

  it("covers the 41 other languages of the real table", () => {
    const files = localeCopies(join(viewer, "public"), codes);
    expect(files).toHaveLength(82);
    expect(files.some((f) => f.fileName.startsWith("locales/en"))).toBe(false);
  });
});
