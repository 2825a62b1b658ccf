/// <reference types="vite/client" />

/** The model packs' download base, fixed at build time (scripts/pack-base.mjs). */
declare const __KIVO_PACK_BASE_URL__: string;
