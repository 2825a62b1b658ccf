// Bundle budget: the entry script and the stylesheet that index.html loads, measured gzipped.
// Fonts and other assets are outside the budget. Exits non-zero when a budget is exceeded so
// the build and CI stop rather than let the start-up cost creep.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { gzipSync } from "node:zlib";
import { fileURLToPath } from "node:url";

export const ENTRY_LIMIT = 300 * 1024;
export const STYLE_LIMIT = 30 * 1024;

function attr(tag, name) {
  const m = tag.match(new RegExp(`\\s${name}\\s*=\\s*("([^"]*)"|'([^']*)'|([^\\s>]+))`, "i"));
  return m ? (m[2] ?? m[3] ?? m[4]) : undefined;
}

// Returns { entry: {path, gzip}, styles: [{path, gzip}], failures: [text] }.
export function measure(distDir) {
  const html = readFileSync(join(distDir, "index.html"), "utf8");
  const failures = [];
  const scripts = [...html.matchAll(/<script\b[^>]*>/gi)]
    .map((m) => m[0])
    .filter((t) => attr(t, "type") === "module" && attr(t, "src"));
  const styles = [...html.matchAll(/<link\b[^>]*>/gi)]
    .map((m) => m[0])
    .filter((t) => (attr(t, "rel") ?? "").toLowerCase() === "stylesheet" && attr(t, "href"));
  const gz = (href) => gzipSync(readFileSync(join(distDir, href.replace(/^\//, "")))).length;
  let entry;
  if (scripts.length !== 1) {
    failures.push(`expected one module script in index.html, found ${scripts.length}`);
  } else {
    const path = attr(scripts[0], "src");
    entry = { path, gzip: gz(path) };
    if (entry.gzip > ENTRY_LIMIT)
      failures.push(`entry script ${path} is ${entry.gzip} bytes gzipped, limit ${ENTRY_LIMIT}`);
  }
  const measured = styles.map((t) => {
    const path = attr(t, "href");
    return { path, gzip: gz(path) };
  });
  const styleTotal = measured.reduce((n, s) => n + s.gzip, 0);
  if (styleTotal > STYLE_LIMIT)
    failures.push(`stylesheets are ${styleTotal} bytes gzipped, limit ${STYLE_LIMIT}`);
  return { entry, styles: measured, failures };
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const distDir = process.argv[2] ?? fileURLToPath(new URL("../dist", import.meta.url));
  let result;
  try {
    result = measure(distDir);
  } catch (e) {
    console.error(`size: cannot measure ${distDir}: ${e.message}`);
    process.exit(2);
  }
  if (result.entry) console.log(`entry ${result.entry.path} ${result.entry.gzip} B gzip (limit ${ENTRY_LIMIT})`);
  for (const s of result.styles) console.log(`style ${s.path} ${s.gzip} B gzip`);
  console.log(`styles total ${result.styles.reduce((n, s) => n + s.gzip, 0)} B gzip (limit ${STYLE_LIMIT})`);
  for (const f of result.failures) console.error(`size: ${f}`);
  process.exit(result.failures.length ? 1 : 0);
}
