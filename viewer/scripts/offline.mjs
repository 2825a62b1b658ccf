// The web app manifest and the offline worker of phones and tablets. The worker precaches the
// application shell only (the boot page, scripts, stylesheet, woff2 fonts, icons, logos and
// the step pictures) and answers every navigation with the cached boot page; reference
// content, locales, audio and every backend call go to the network untouched, so nothing the
// conductor answers is ever served stale.

export const MANIFEST = {
  name: "KIVO Fieldkit",
  short_name: "Fieldkit",
  description: "Offline-first household and fieldkit care coordination",
  start_url: "/",
  scope: "/",
  display: "standalone",
  orientation: "any",
  lang: "en",
  background_color: "#0d1117",
  theme_color: "#0d1117",
  icons: [
    { src: "brand-logo.png", sizes: "any", type: "image/png", purpose: "any" },
    { src: "brand-logo.png", sizes: "any", type: "image/png", purpose: "maskable" },
  ],
};

/** The worker's build options (workbox-build generateSW), beside globDirectory and swDest. */
export const WORKBOX = {
  globPatterns: ["**/*.{html,js,css,svg,png,woff2,webmanifest}"],
  // hashed names need no revision of their own
  dontCacheBustURLsMatching: /^assets\/.+-[A-Za-z0-9_-]{8}\.(?:js|css|woff2)$/,
  navigateFallback: "index.html",
  navigateFallbackDenylist: [],
  runtimeCaching: [],
  skipWaiting: true,
  clientsClaim: true,
  cleanupOutdatedCaches: true,
  inlineWorkboxRuntime: false,
  offlineGoogleAnalytics: false,
  sourcemap: false,
  mode: "production",
  // the precache must never take a large file along
  maximumFileSizeToCacheInBytes: 1024 * 1024,
};
