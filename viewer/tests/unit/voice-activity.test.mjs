// The pause detector on real sound: WAV files made by sox and espeak-ng, read in the ticks
// and windows the page's analyser uses (every 50 ms, the last 512 samples).
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, describe, expect, it } from "vitest";
import { levelDb, speechDetector, VAD_FFT_SIZE, VAD_TICK_MS } from "../../src/calls/transcribers.ts";

const RATE = 48000;
const tools = existsSync("/usr/bin/sox") && existsSync("/usr/bin/espeak-ng");
const folder = mkdtempSync(join(tmpdir(), "kivo-vad-"));
afterAll(() => rmSync(folder, { recursive: true, force: true }));

// 16-bit mono PCM samples of a canonical WAV file, scaled to -1..1
function samples(path) {
  const bytes = readFileSync(path);
  let offset = 12;
  while (offset < bytes.length && bytes.toString("ascii", offset, offset + 4) !== "data") offset += 8 + bytes.readUInt32LE(offset + 4);
  const length = bytes.readUInt32LE(offset + 4) / 2;
  const out = new Float32Array(length);
  for (let i = 0; i < length; i++) out[i] = bytes.readInt16LE(offset + 8 + i * 2) / 32768;
  return out;
}

// A sequence of tones (seconds, at the volume given) and silences (volume 0).
function soxFile(name, parts) {
  const pieces = parts.map(([seconds, volume], i) => {
    const piece = join(folder, `${name}-${i}.wav`);
    const source = volume > 0 ? ["synth", String(seconds), "sine", "440", "vol", String(volume)] : ["trim", "0", String(seconds)];
    execFileSync("/usr/bin/sox", ["-n", "-r", String(RATE), "-c", "1", "-b", "16", piece, ...source]);
    return piece;
  });
  const out = join(folder, `${name}.wav`);
  execFileSync("/usr/bin/sox", [...pieces, out]);
  return out;
}

function speechFile(words) {
  const raw = join(folder, "speech-raw.wav");
  const out = join(folder, "speech.wav");
  execFileSync("/usr/bin/espeak-ng", ["-w", raw, words]);
  execFileSync("/usr/bin/sox", [raw, "-r", String(RATE), "-c", "1", "-b", "16", out, "pad", "0.3", "1.2"]);
  return out;
}

/** The times (ms) at which the detector ends a segment. */
function segmentEnds(signal) {
  const detect = speechDetector();
  const ends = [];
  const step = (RATE * VAD_TICK_MS) / 1000;
  for (let at = VAD_FFT_SIZE; at <= signal.length; at += step) {
    const now = (at / RATE) * 1000;
    if (detect(levelDb(signal.subarray(at - VAD_FFT_SIZE, at)), now)) ends.push(Math.round(now));
  }
  return ends;
}

describe.skipIf(!tools)("voice-activity segments", () => {
  it.each([
    ["a 200 ms cough and 800 ms of silence ends nothing", [[0.2, 0.5], [1.0, 0]], 0],
    ["350 ms of speech and 800 ms of silence end one segment", [[0.35, 0.5], [1.0, 0]], 1],
    ["400 ms and 800 ms end one", [[0.4, 0.5], [1.0, 0]], 1],
    ["a 500 ms pause is no pause", [[0.4, 0.5], [0.5, 0], [0.4, 0.5], [0.3, 0]], 0],
    ["two utterances, two segments", [[0.4, 0.5], [1.0, 0], [0.6, 0.5], [1.0, 0]], 2],
    ["a tone below −45 dB is silence", [[1.0, 0.004], [1.0, 0]], 0],
    ["just above the threshold counts as speech", [[0.5, 0.01], [1.0, 0]], 1],
  ])("%s", (_case, parts, expected) => {
    expect(segmentEnds(samples(soxFile(_case.replace(/\W+/g, "-"), parts)))).toHaveLength(expected);
  });

  it("the segment ends 800 ms into the silence after the speech", () => {
    // ticks fall at 10.7 ms + 50 ms·k (the first full window); 400 ms of tone leave the
    // window at the tick of 460.7 ms, so the end falls at the tick 800 ms later
    expect(segmentEnds(samples(soxFile("timing", [[0.4, 0.5], [1.5, 0]])))).toEqual([1261]);
  });

  it("spoken words followed by a pause are one segment", () => {
    expect(segmentEnds(samples(speechFile("Patient in bed four needs oxygen")))).toHaveLength(1);
  });
});

describe("speechDetector", () => {
  // levels every 50 ms from 0: `speech` ms above the threshold, then silence to 2 s
  const run = (speech, quiet = -60) => {
    const detect = speechDetector();
    const ends = [];
    for (let now = 0; now <= 2000; now += 50) if (detect(now < speech ? -20 : quiet, now)) ends.push(now);
    return ends;
  };
  it.each([
    ["exactly 300 ms of speech ends a segment 800 ms into the silence", 300, -60, [1100]],
    ["250 ms is too short", 250, -60, []],
    ["a level of exactly −45 dB is silence", 400, -45, [1200]],
    ["a level just above −45 dB is speech: no pause", 400, -44.9, []],
  ])("%s", (_case, speech, quiet, ends) => {
    expect(run(speech, quiet)).toEqual(ends);
  });
});

describe("levelDb", () => {
  it.each([
    ["silence", [0, 0, 0, 0], -100],
    ["full scale", [1, -1, 1, -1], 0],
    ["a tenth", [0.1, -0.1], -20],
  ])("%s", (_case, input, db) => {
    expect(levelDb(input)).toBeCloseTo(db, 6);
  });
});
