import { defineConfig } from "vitest/config";

// Checks over a built front end (KIVO_FRONTEND_DIST_DIR, else viewer/dist): the release-data
// layout, the recordings, the manifest and the worker's precache list.
export default defineConfig({
  test: {
    environment: "node",
    include: ["tests/dist/**/*.test.mjs"],
    testTimeout: 60_000,
  },
});
