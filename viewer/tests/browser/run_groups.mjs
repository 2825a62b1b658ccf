// The browser suite in groups run at once, for CTest (npm run test:browser:groups): each group
// is one vitest process on its own files, in a network namespace of its own
// (tests/viewer/private_network.sh), so each group's conductor has the fixed ports 7778-7783 to
// itself while the files of a group still run one after another (vitest.browser.config.ts).
// Nothing else is shared between files: every conductor, Chromium profile, tiny model and
// fixture lives in fresh folders under the temporary folder (freshFolders, mkdtemp), and the
// ports a file picks itself are on its namespace's own loopback.
//
// The run passes only if every group passes. Each line a group prints comes out at once with
// the group's tag, so a run stopped by CTest's timeout still shows where each group was; a
// group that fails is printed once more whole, after every group ended.
//
// `npm run test:browser` (one vitest, every file in turn, the machine's network) stays the way
// to run the suite or a few of its files by hand.
import { spawn } from "node:child_process";
import { readdirSync } from "node:fs";
import { fileURLToPath } from "node:url";

// The groups, each file with the seconds it took (vitest's own time per file) in a serial run
// of the whole suite on the Debug build with the sanitizers, about 530 s in all, on a loaded
// machine. Three groups: each runs a conductor with the sanitizers and a Chromium, and the run
// shares 8 processors with the other tests. Run at once, each file takes up to a fifth longer
// and each group some seconds more per file to load it, which the third group's many small
// files pay for. A file named in no group runs in the group with the fewest seconds, so a new
// file is never left out; a file named here that the suite no longer has fails the run, so the
// list cannot go stale unseen.
export const GROUPS = [
  // 190 s
  { "sitemap.test.mjs": 92, "inference.test.mjs": 33, "inventory.test.mjs": 32, "organization.test.mjs": 20, "record.test.mjs": 13 },
  // 173 s
  { "mesh.test.mjs": 88, "offline.test.mjs": 27, "live-audio.test.mjs": 26, "alerts.test.mjs": 18, "screens.test.mjs": 14 },
  // 169 s
  {
    "calls.test.mjs": 70, "onboarding.test.mjs": 25, "shell.test.mjs": 16, "network.test.mjs": 15, "intake.test.mjs": 15,
    "portal.test.mjs": 10, "help.test.mjs": 9, "bridge.test.mjs": 6, "smoke.test.mjs": 3,
  },
];

const viewer = fileURLToPath(new URL("../..", import.meta.url));
const privateNetwork = fileURLToPath(new URL("../../../tests/viewer/private_network.sh", import.meta.url));
const vitest = fileURLToPath(new URL("../../node_modules/vitest/vitest.mjs", import.meta.url));
const SKIPPED = 77;

// Every file the suite's configuration takes (tests/browser/**/*.test.mjs), relative to viewer/.
export function suiteFiles() {
  return readdirSync(new URL(".", import.meta.url), { recursive: true })
    .filter((name) => name.endsWith(".test.mjs"))
    .map((name) => `tests/browser/${name.split("\\").join("/")}`)
    .sort();
}

// The groups' files, each file of `files` in exactly one group: {names, seconds}[].
export function planGroups(groups, files) {
  const present = new Set(files);
  const missing = groups.flatMap((g) => Object.keys(g)).filter((file) => !present.has(`tests/browser/${file}`));
  if (missing.length > 0) throw new Error(`named in a group but not in the suite: ${missing.join(", ")}`);
  const planned = groups.map((g) => ({
    files: Object.keys(g).map((file) => `tests/browser/${file}`),
    seconds: Object.values(g).reduce((sum, s) => sum + s, 0),
  }));
  if (planned.length === 0) planned.push({ files: [], seconds: 0 });
  const named = new Set(planned.flatMap((g) => g.files));
  for (const file of files.filter((f) => !named.has(f))) {
    planned.reduce((least, g) => (g.seconds < least.seconds ? g : least)).files.push(file);
  }
  return planned.filter((g) => g.files.length > 0);
}

function runGroup(tag, files) {
  return new Promise((resolve) => {
    const started = Date.now();
    let whole = "";
    const child = spawn(privateNetwork, [process.execPath, vitest, "run", "--config", "vitest.browser.config.ts", ...files], {
      cwd: viewer,
      stdio: ["ignore", "pipe", "pipe"],
    });
    running.add(child);
    let partial = "";
    const take = (text) => {
      whole += text;
      partial += text;
      const lines = partial.split("\n");
      partial = lines.pop();
      for (const line of lines) process.stdout.write(`${tag} ${line}\n`);
    };
    child.stdout.setEncoding("utf8").on("data", take);
    child.stderr.setEncoding("utf8").on("data", take);
    child.once("error", (error) => take(`${error}\n`));
    child.once("close", (code, signal) => {
      running.delete(child);
      if (partial) process.stdout.write(`${tag} ${partial}\n`);
      resolve({ tag, files, code: code ?? (signal ? 128 : 1), signal, whole, seconds: Math.round((Date.now() - started) / 1000) });
    });
  });
}

const running = new Set();
for (const name of ["SIGINT", "SIGTERM", "SIGHUP"]) {
  process.once(name, () => {
    for (const child of running) child.kill(name);
    process.exitCode = 1;
  });
}

async function main() {
  const groups = planGroups(GROUPS, suiteFiles());
  groups.forEach((g, i) => console.log(`[browser ${i + 1}] ${g.files.map((f) => f.replace("tests/browser/", "")).join(" ")}`));
  const results = await Promise.all(groups.map((g, i) => runGroup(`[browser ${i + 1}]`, g.files)));
  const failed = results.filter((r) => r.code !== 0 && r.code !== SKIPPED);
  for (const r of failed) {
    console.log(`\n===== ${r.tag} failed (exit ${r.signal ?? r.code}): its whole output =====\n${r.whole}`);
  }
  for (const r of results) {
    const outcome = r.code === 0 ? "passed" : r.code === SKIPPED ? "skipped" : "FAILED";
    console.log(`${r.tag} ${outcome} in ${r.seconds} s`);
  }
  if (failed.length > 0) return 1;
  return results.some((r) => r.code === SKIPPED) ? SKIPPED : 0;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  main().then(
    (code) => (process.exitCode = process.exitCode || code),
    (error) => {
      console.error(error);
      process.exitCode = 1;
    },
  );
}
