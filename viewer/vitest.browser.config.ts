import { defineConfig } from "vitest/config";

// The browser suite (tests/browser): one conductor on the fixed ports at a time, so its files
// run one after another.
export default defineConfig({
  test: {
    environment: "node",
    include: ["tests/browser/**/*.test.mjs"],
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 120_000,
  },
});
