// Two builds of the same sources give the same files, byte for byte: the embedded table and
// the served folder are content-addressed, so a build that differed would change what every
// device caches for no reason. Builds twice into fresh folders; exits 1 naming each
// difference. Run by CTest (viewer_reproducible_build).
import { createHash } from "node:crypto";
import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";

const root = fileURLToPath(new URL("../..", import.meta.url));

function listing(folder) {
  const files = new Map();
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) walk(path);
      else files.set(relative(folder, path), createHash("sha256").update(readFileSync(path)).digest("hex"));
    }
  };
  walk(folder);
  return files;
}

const scratch = mkdtempSync(join(tmpdir(), "kivo-reproducible-"));
try {
  const outputs = [];
  for (const name of ["first", "second"]) {
    const outDir = join(scratch, name);
    await build({ root, logLevel: "warn", build: { outDir, emptyOutDir: true } });
    outputs.push(listing(outDir));
  }
  const [first, second] = outputs;
  const differences = [];
  for (const [path, sum] of first) {
    if (!second.has(path)) differences.push(`only in the first build: ${path}`);
    else if (second.get(path) !== sum) differences.push(`different bytes: ${path}`);
  }
  for (const path of second.keys()) if (!first.has(path)) differences.push(`only in the second build: ${path}`);
  if (differences.length > 0) {
    for (const line of differences) console.error(line);
    process.exitCode = 1;
  } else {
    console.log(`${first.size} files, the same in both builds`);
  }
} finally {
  rmSync(scratch, { recursive: true, force: true });
}
