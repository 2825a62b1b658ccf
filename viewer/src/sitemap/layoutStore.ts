// The site map's layout on the conductor: loading (with the move of an older build's
// browser-stored layout) and the debounced save every change ends with.
import { api, apiMutate, backendErrorText } from "../bridge";
import type { JsonValue } from "../bridge";
import { readStored, removeStored } from "../storage";
import { layoutHasContent, newLayout, type SiteLayout } from "./geometry";

export const LEGACY_KEY = "kivo-sitemap";
export const SAVE_DELAY_MS = 500;

// The revision of the layout this screen last loaded or saved. Every save sends the whole
// layout; the conductor refuses one made from an older revision, so that a move made on
// another device is never undone without a word.
let revision = 0;
let conflictListener: (() => void) | null = null;
let loadFailure: string | null = null;

function revisionOf(value: unknown): number {
  const found = value !== null && typeof value === "object" ? (value as { revision?: unknown }).revision : undefined;
  return typeof found === "number" && Number.isInteger(found) && found >= 0 ? found : 0;
}

/** Called when a save was refused because another device saved the layout first. */
export function onSitemapConflict(listener: (() => void) | null): void {
  conflictListener = listener;
}

/** Why the last load failed (the conductor's text), or null after a load that answered. */
export function sitemapLoadFailure(): string | null {
  return loadFailure;
}

function parseLegacy(): SiteLayout | null {
  const text = readStored("local", LEGACY_KEY);
  if (text === null) return null;
  try {
    const value: unknown = JSON.parse(text);
    return value !== null && typeof value === "object" && !Array.isArray(value) ? (value as SiteLayout) : null;
  } catch {
    return null;
  }
}

/** The layout a map starts drawing with before the conductor answers. */
export function initialLayout(): SiteLayout {
  return parseLegacy() ?? newLayout();
}

async function send(layout: SiteLayout): Promise<void> {
  const named = { ...layout, revision };
  const reply = await apiMutate("save_sitemap", "/sitemap", { layout: named as unknown as { [key: string]: JsonValue } });
  revision = revisionOf(reply);
}

/**
 * The conductor's layout when it holds anything (background images included), else the older
 * build's browser-stored one, moved to the conductor; null when neither holds one.
 */
export async function loadLayout(): Promise<SiteLayout | null> {
  try {
    const stored: unknown = await api("load_sitemap", "/sitemap");
    loadFailure = null;
    revision = revisionOf(stored);
    if (layoutHasContent(stored)) return stored;
    const legacy = parseLegacy();
    if (legacy === null) return null;
    await send(legacy);
    removeStored("local", LEGACY_KEY);
    return legacy;
  } catch (error) {
    loadFailure = backendErrorText(error);
    return null;
  }
}

let pending: ReturnType<typeof setTimeout> | undefined;

/** Saves the whole layout after 500 ms of quiet; the last change wins. */
export function scheduleSitemapSave(layout: SiteLayout): void {
  if (pending !== undefined) clearTimeout(pending);
  pending = setTimeout(() => {
    pending = undefined;
    send(layout).catch((error: unknown) => {
      const text = backendErrorText(error);
      console.error("[SiteMap] save failed:", text);
      if (text.includes("Site map conflict")) conflictListener?.();
    });
  }, SAVE_DELAY_MS);
}
