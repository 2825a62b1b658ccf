// Interface dictionaries for the languages whose translation is not shipped with the source.
//
// Translations are release data. Until a language's file is supplied under public/locales/,
// the build gives it a copy of the English dictionary (same keys, same order) and a pending
// list naming every key as still awaiting translation. A supplied <code>.json or
// .<code>.pending.json, in public/ or in the release-data folder (KIVO_RELEASE_DATA, which
// standins.mjs emits), always wins over the copy; a supplied English file there is the one
// copied. The output depends only on the input files, so the build stays reproducible.
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";

const LOCALES = "locales";

/** [{fileName, source}] for every copy the public folder lacks. */
export function localeCopies(publicDir, codes, releaseDir = "") {
  const dirs = [join(publicDir, LOCALES), ...(releaseDir ? [join(releaseDir, LOCALES)] : [])];
  const supplied = (name) => dirs.some((dir) => existsSync(join(dir, name)));
  const englishDir = dirs.findLast((dir) => existsSync(join(dir, "en.json")));
  const englishText = readFileSync(join(englishDir ?? dirs[0], "en.json"), "utf8");
  const english = JSON.parse(englishText);
  const pending = JSON.stringify(Object.keys(english), null, 2) + "\n";
  const files = [];
  for (const code of codes) {
    if (code === "en") continue;
    if (!supplied(`${code}.json`)) files.push({ fileName: `${LOCALES}/${code}.json`, source: englishText });
    if (!supplied(`.${code}.pending.json`)) {
      files.push({ fileName: `${LOCALES}/.${code}.pending.json`, source: pending });
    }
  }
  return files;
}

function languageCodes(root) {
  return JSON.parse(readFileSync(join(root, "src/i18n/languages.json"), "utf8")).map((row) => row.code);
}

/** Vite plugin: emits the copies into the build and serves them from the development server. */
export default function localeCopiesPlugin({ releaseDir = process.env.KIVO_RELEASE_DATA || "" } = {}) {
  let root = process.cwd();
  let publicDir = join(root, "public");
  const current = () => localeCopies(publicDir, languageCodes(root), releaseDir);
  return {
    name: "kivo-locale-copies",
    configResolved(config) {
      root = config.root;
      publicDir = config.publicDir || join(root, "public");
    },
    generateBundle() {
      for (const file of current()) this.emitFile({ type: "asset", fileName: file.fileName, source: file.source });
    },
    configureServer(server) {
      server.middlewares.use((request, response, next) => {
        const path = decodeURIComponent((request.url ?? "").split("?")[0] ?? "");
        const file = current().find((f) => "/" + f.fileName === path);
        if (!file) return next();
        response.setHeader("Content-Type", "application/json; charset=utf-8");
        response.end(file.source);
      });
    },
  };
}
