import { defineConfig } from "vitest/config";

// The desktop suite (tests/desktop): one kivo-triage window at a time on the fixed ports.
export default defineConfig({
  test: {
    environment: "node",
    include: ["tests/desktop/**/*.test.mjs"],
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 180_000,
  },
});
