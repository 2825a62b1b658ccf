import type { Plugin } from "vite";

export function localeCopies(
  publicDir: string,
  codes: readonly string[],
  releaseDir?: string,
): { fileName: string; source: string }[];
export default function localeCopiesPlugin(options?: { releaseDir?: string }): Plugin;
