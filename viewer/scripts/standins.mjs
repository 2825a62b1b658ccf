// The files that ship beside the front end's code and are release data: the medical reference
// content with its translations, the notification sounds, the music loops, the brand images
// and the header logos.
//
// The source holds stand-ins only: the English reference files under standins/ (every text
// marked as a stand-in), the pictures of drawings.mjs, and sounds and music synthesised at
// build time by sox. A release-data folder (KIVO_RELEASE_DATA, laid out like the build
// output: data/, audio/, locales/, logos/, brand-logo.png, ...) replaces any of them file by
// file. Each multilingual reference item then gets the 41 other language files as copies of
// its English file, unless a translation is supplied. The output depends only on the input
// files, so the build stays reproducible.
import { spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, relative, sep } from "node:path";
import { icon, rasterFiles, svg } from "./drawings.mjs";

/** Sections whose items ship in every interface language. */
export const MULTILINGUAL_SECTIONS = ["assessments", "procedures", "pharmacology", "protocols"];

const SOUND = { rate: 44100 };
const MUSIC = { rate: 48000 };
// Music loops of whole cycles (every frequency a multiple of 0.1 Hz over 10 s), so that
// playing them in a loop leaves no seam.
const LOOP_SECONDS = 10;

/** What sox synthesises for each sound and loop: output path, sample rate, effects. */
export const RECORDINGS = [
  { path: "data/sounds/General_start.wav", ...SOUND, effects: ["synth", "1.1", "sine", "660-990", "fade", "q", "0.02", "1.1", "0.3", "gain", "-8"] },
  { path: "data/sounds/General_end.wav", ...SOUND, effects: ["synth", "1.0", "sine", "990-660", "fade", "q", "0.02", "1.0", "0.3", "gain", "-8"] },
  { path: "data/sounds/triage announcement.wav", ...SOUND, effects: ["synth", "1.7", "sine", "740", "sine", "988", "tremolo", "5", "90", "fade", "q", "0.02", "1.7", "0.2", "gain", "-8"] },
  { path: "data/sounds/message alert.wav", ...SOUND, effects: ["synth", "1.2", "sine", "1046", "fade", "q", "0.01", "1.2", "0.9", "gain", "-8"] },
  { path: "data/sounds/ringtone.wav", ...SOUND, effects: ["synth", "6.9", "sine", "480", "sine", "620", "tremolo", "2", "100", "fade", "q", "0.05", "6.9", "0.3", "gain", "-10"] },
  ...[
    ["Music_fx_slow.wav", ["sine", "220", "sine", "277.2"], "0.1"],
    ["Music_fx_calm_meditative.wav", ["sine", "196", "sine", "293.6"], "0.2"],
    ["Music_fx_calm__puzzel_game_loop.wav", ["triangle", "261.6", "triangle", "329.6"], "0.5"],
    ["Music_fx_calm_8_bit_game_loop.wav", ["square", "392", "square", "523.2"], "0.4"],
  ].map(([name, tones, beat]) => ({
    path: `audio/${name}`,
    ...MUSIC,
    effects: ["synth", String(LOOP_SECONDS), ...tones, "tremolo", beat, "60", "gain", "-18"],
  })),
];

/** One recording made by sox, repeatably (-R): PCM 16-bit stereo WAV. */
export function synthesise(recording, sox = process.env.KIVO_SOX || "sox") {
  const dir = mkdtempSync(join(tmpdir(), "kivo-sound-"));
  try {
    const out = join(dir, "out.wav");
    const args = ["-R", "-n", "-r", String(recording.rate), "-b", "16", "-c", "2", "-e", "signed-integer", out, ...recording.effects];
    const run = spawnSync(sox, args, { encoding: "utf8" });
    if (run.error || run.status !== 0) {
      throw new Error(
        `the stand-in recording ${recording.path} needs sox (${run.error?.message ?? run.stderr.trim()}); ` +
          "install it, or supply the recordings in the release-data folder",
      );
    }
    return readFileSync(out);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

/** Every file below `dir` as its relative path with forward slashes, sorted. */
export function listFiles(dir) {
  if (!dir || !existsSync(dir)) return [];
  const found = [];
  const walk = (folder) => {
    for (const name of readdirSync(folder).sort()) {
      const path = join(folder, name);
      if (statSync(path).isDirectory()) walk(path);
      else found.push(relative(dir, path).split(sep).join("/"));
    }
  };
  walk(dir);
  return found.sort();
}

const ENGLISH_ITEM = new RegExp(`^data/(${MULTILINGUAL_SECTIONS.join("|")})/([^/]+)/en\\.json$`);

/** The language copies of each multilingual item's English file that `files` lacks. */
export function contentCopies(files, codes) {
  const copies = new Map();
  for (const [path, bytes] of files) {
    if (!ENGLISH_ITEM.test(path)) continue;
    const folder = path.slice(0, -"en.json".length);
    for (const code of codes) {
      if (code !== "en" && !files.has(folder + code + ".json")) copies.set(folder + code + ".json", bytes);
    }
  }
  return copies;
}

/**
 * Every release-data file of the build, keyed by output path, in path order. `makeRecording`
 * and `makeRasters` are seams for the tests.
 */
export function releaseFiles({
  standinsDir,
  releaseDir,
  codes,
  makeRecording = synthesise,
  makeRasters = rasterFiles,
}) {
  const files = new Map();
  for (const path of listFiles(standinsDir)) files.set(path, readFileSync(join(standinsDir, path)));
  for (const [path, bytes] of makeRasters(codes)) files.set(path, bytes);
  files.set("icon-192.svg", Buffer.from(svg(icon(192))));
  files.set("icon-512.svg", Buffer.from(svg(icon(512))));
  const supplied = new Set(listFiles(releaseDir));
  for (const recording of RECORDINGS) {
    if (!supplied.has(recording.path)) files.set(recording.path, makeRecording(recording));
  }
  for (const path of supplied) files.set(path, readFileSync(join(releaseDir, path)));
  for (const [path, bytes] of contentCopies(files, codes)) files.set(path, bytes);
  return new Map([...files].sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)));
}

function languageCodes(root) {
  return JSON.parse(readFileSync(join(root, "src/i18n/languages.json"), "utf8")).map((row) => row.code);
}

const CONTENT_TYPES = { ".json": "application/json; charset=utf-8", ".wav": "audio/wav", ".png": "image/png", ".svg": "image/svg+xml" };

/** Vite plugin: emits the files into the build and serves them from the development server. */
export default function standinsPlugin({ releaseDir = process.env.KIVO_RELEASE_DATA || "" } = {}) {
  let root = process.cwd();
  let made = null;
  const current = () => (made ??= releaseFiles({ standinsDir: join(root, "standins"), releaseDir, codes: languageCodes(root) }));
  return {
    name: "kivo-release-data",
    configResolved(config) {
      root = config.root;
    },
    generateBundle() {
      for (const [fileName, source] of current()) this.emitFile({ type: "asset", fileName, source });
    },
    configureServer(server) {
      server.middlewares.use((request, response, next) => {
        const path = decodeURIComponent((request.url ?? "").split("?")[0] ?? "").replace(/^\//, "");
        const bytes = current().get(path);
        if (!bytes) return next();
        const type = CONTENT_TYPES[path.slice(path.lastIndexOf("."))];
        if (type) response.setHeader("Content-Type", type);
        response.end(bytes);
      });
    },
  };
}
