// The bridge as a script a test evaluates in a page (browser or desktop window), where it
// becomes `window.kivoProbe`: the same module the screens import, built from the sources, so
// a test calls it as a screen does and watches the requests it makes.
import { fileURLToPath } from "node:url";
import { build } from "vite";

const root = fileURLToPath(new URL("../..", import.meta.url));
let built;

export async function bridgeProbe() {
  if (!built) {
    built = build({
      configFile: false,
      root,
      logLevel: "silent",
      publicDir: false,
      build: {
        write: false,
        minify: false,
        emptyOutDir: false,
        lib: { entry: fileURLToPath(new URL("./bridge-probe.ts", import.meta.url)), formats: ["iife"], name: "kivoProbeBundle" },
      },
    }).then((result) => {
      const outputs = Array.isArray(result) ? result : [result];
      const chunk = outputs.flatMap((o) => o.output).find((o) => o.type === "chunk");
      if (!chunk) throw new Error("the bridge probe built no script");
      return chunk.code;
    });
  }
  return built;
}
