import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import { packBaseDefine } from "./scripts/pack-base.mjs";

export default defineConfig({
  plugins: [react()],
  define: packBaseDefine(),
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}", "tests/unit/**/*.test.{ts,tsx,mjs}"],
    exclude: ["node_modules/**", "dist/**", "tests/browser/**", "tests/desktop/**"],
    restoreMocks: true,
    // The unit files run in parallel with the rest of the build and the other suites: a case
    // that takes 1 s alone can take 6 s on a loaded machine, and that must not fail it. A case
    // that hangs still fails, after this long.
    testTimeout: 60_000,
    hookTimeout: 60_000,
    unstubGlobals: true,
    unstubEnvs: true,
  },
});
