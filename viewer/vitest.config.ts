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
    unstubGlobals: true,
    unstubEnvs: true,
  },
});
