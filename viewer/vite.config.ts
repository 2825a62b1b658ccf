import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import localeCopies from "./scripts/locale-copies.mjs";

// The output is embedded into kivo-triage and served as the same bytes by the routers, so
// it must be reproducible: no timestamps, content-hashed names, and nothing inlined into
// index.html (the window's policy admits no inline script).
export default defineConfig({
  plugins: [react(), localeCopies()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    sourcemap: false,
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rolldownOptions: {
      output: {
        entryFileNames: "assets/[name]-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
      },
    },
  },
});
