// @vitest-environment node
// The build's release-data files: the stand-ins, a release-data folder replacing them file by
// file, and the language copies of the reference items.
import { mkdtempSync, mkdirSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { describe, expect, it } from "vitest";
import { localeCopies } from "../../scripts/locale-copies.mjs";
import { RECORDINGS, contentCopies, releaseFiles, synthesise } from "../../scripts/standins.mjs";

function folder(files) {
  const dir = mkdtempSync(join(tmpdir(), "kivo-standins-"));
  for (const [path, text] of Object.entries(files)) {
    mkdirSync(dirname(join(dir, path)), { recursive: true });
    writeFileSync(join(dir, path), text);
  }
  return dir;
}
const text = (files, path) => files.get(path)?.toString("utf8");
const noRasters = () => new Map([["logos/en.png", Buffer.from("stand-in logo")]]);

describe("release files", () => {
  const standins = folder({
    "data/assessments/gcs/en.json": '{"id":"gcs"}',
    "data/protocols/march/flow.json": '{"id":"march"}',
    "data/special_populations/pediatric/broselow-tape/en.json": '{"id":"broselow-tape"}',
    "data/SYSTEM_CONTEXT.md": "stand-in",
  });

  it("copies each multilingual item's English file for the other languages, special populations never", () => {
    const made = [];
    const files = releaseFiles({
      standinsDir: standins,
      releaseDir: "",
      codes: ["en", "de", "km"],
      makeRecording: (recording) => (made.push(recording.path), Buffer.from("sound")),
      makeRasters: noRasters,
    });
    expect([...files.keys()]).toEqual([
      "audio/Music_fx_calm_8_bit_game_loop.wav",
      "audio/Music_fx_calm__puzzel_game_loop.wav",
      "audio/Music_fx_calm_meditative.wav",
      "audio/Music_fx_slow.wav",
      "data/SYSTEM_CONTEXT.md",
      "data/assessments/gcs/de.json",
      "data/assessments/gcs/en.json",
      "data/assessments/gcs/km.json",
      "data/protocols/march/flow.json",
      "data/sounds/General_end.wav",
      "data/sounds/General_start.wav",
      "data/sounds/message alert.wav",
      "data/sounds/ringtone.wav",
      "data/sounds/triage announcement.wav",
      "data/special_populations/pediatric/broselow-tape/en.json",
      "icon-192.svg",
      "icon-512.svg",
      "logos/en.png",
    ]);
    expect(text(files, "data/assessments/gcs/km.json")).toBe('{"id":"gcs"}');
    expect(made).toEqual(RECORDINGS.map((recording) => recording.path));
  });

  it("a release-data folder replaces stand-ins file by file; its translations win over the copies", () => {
    const release = folder({
      "data/assessments/gcs/en.json": '{"id":"gcs","name":"released"}',
      "data/assessments/gcs/de.json": '{"id":"gcs","name":"übersetzt"}',
      "data/sounds/ringtone.wav": "recorded ring",
      "logos/en.png": "brand logo",
      "locales/de.json": "{}",
    });
    const made = [];
    const files = releaseFiles({
      standinsDir: standins,
      releaseDir: release,
      codes: ["en", "de", "km"],
      makeRecording: (recording) => (made.push(recording.path), Buffer.from("sound")),
      makeRasters: noRasters,
    });
    expect(text(files, "data/assessments/gcs/en.json")).toBe('{"id":"gcs","name":"released"}');
    expect(text(files, "data/assessments/gcs/de.json")).toBe('{"id":"gcs","name":"übersetzt"}');
    expect(text(files, "data/assessments/gcs/km.json")).toBe('{"id":"gcs","name":"released"}');
    expect(text(files, "data/sounds/ringtone.wav")).toBe("recorded ring");
    expect(text(files, "logos/en.png")).toBe("brand logo");
    expect(text(files, "locales/de.json")).toBe("{}");
    expect(made).not.toContain("data/sounds/ringtone.wav");
    expect(made).toHaveLength(RECORDINGS.length - 1);
  });

  it("copies only items' English files, never other files of an item's folder", () => {
    const files = new Map([
      ["data/procedures/needle-decompression/en.json", Buffer.from("en")],
      ["data/procedures/needle-decompression/images/step-1.png", Buffer.from("png")],
      ["data/protocols/march/flow.json", Buffer.from("flow")],
      ["data/assessments/en.json", Buffer.from("not an item")],
    ]);
    expect([...contentCopies(files, ["en", "de"]).keys()]).toEqual(["data/procedures/needle-decompression/de.json"]);
  });

  it("a missing sox names the recording and the way out", () => {
    expect(() => synthesise(RECORDINGS[0], "/nonexistent/sox")).toThrow(
      /^the stand-in recording data\/sounds\/General_start\.wav needs sox \(.*\); install it, or supply the recordings in the release-data folder$/,
    );
  });

  it("the same recording twice is the same bytes", () => {
    const ring = RECORDINGS.find((recording) => recording.path === "data/sounds/message alert.wav");
    const first = synthesise(ring);
    expect(first.subarray(0, 4).toString("latin1")).toBe("RIFF");
    expect(synthesise(ring).equals(first)).toBe(true);
  });
});

describe("interface translations from the release-data folder", () => {
  const publicDir = folder({ "locales/en.json": '{"a":"A"}' });

  it("a supplied file there wins over the copy, and its English is the one copied", () => {
    const release = folder({ "locales/en.json": '{"b":"B"}', "locales/de.json": '{"b":"Be"}' });
    expect(localeCopies(publicDir, ["en", "de", "km"], release)).toEqual([
      { fileName: "locales/.de.pending.json", source: '[\n  "b"\n]\n' },
      { fileName: "locales/km.json", source: '{"b":"B"}' },
      { fileName: "locales/.km.pending.json", source: '[\n  "b"\n]\n' },
    ]);
  });
});
