import { defineConfig } from "vitest/config";

// The browser suite (tests/browser): one conductor on the fixed ports at a time, so its files
// run one after another. CTest runs groups of them at once, each group with this configuration
// in a network namespace of its own (tests/browser/run_groups.mjs).
export default defineConfig({
  test: {
    environment: "node",
    include: ["tests/browser/**/*.test.mjs"],
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 120_000,
  },
});
