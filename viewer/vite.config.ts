import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import { VitePWA } from "vite-plugin-pwa";
import localeCopies from "./scripts/locale-copies.mjs";
import { MANIFEST, WORKBOX } from "./scripts/offline.mjs";
import standins from "./scripts/standins.mjs";
import { packBaseDefine } from "./scripts/pack-base.mjs";

// The output is embedded into kivo-triage and served as the same bytes by the routers, so
// it must be reproducible: no timestamps, content-hashed names, and nothing inlined into
// index.html (the window's policy admits no inline script).
export default defineConfig({
  plugins: [
    react(),
    localeCopies(),
    standins(),
    // The shell registers the worker itself after the load event, and only in a browser.
    VitePWA({
      strategies: "generateSW",
      injectRegister: false,
      registerType: "autoUpdate",
      filename: "sw.js",
      manifestFilename: "manifest.webmanifest",
      manifest: MANIFEST,
      includeManifestIcons: false,
      workbox: WORKBOX,
    }),
  ],
  base: "/",
  define: packBaseDefine(),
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
