import type { Plugin } from "vite";

export default function standinsPlugin(options?: { releaseDir?: string }): Plugin;
