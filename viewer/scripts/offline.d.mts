import type { ManifestOptions } from "vite-plugin-pwa";
import type { GenerateSWOptions } from "workbox-build";

export const MANIFEST: Partial<ManifestOptions>;
export const WORKBOX: Partial<GenerateSWOptions>;
