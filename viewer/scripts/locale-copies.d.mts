import type { Plugin } from "vite";

export function localeCopies(publicDir: string, codes: readonly string[]): { fileName: string; source: string }[];
export default function localeCopiesPlugin(): Plugin;
