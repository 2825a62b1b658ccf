// The site map's layout on the conductor: loading (with the move of an older build's
// browser-stored layout) and the debounced save every change ends with.
import { api, apiMutate, errorText } from "../bridge";
import type { JsonValue } from "../bridge";
import { readStored, removeStored } from "../storage";
import { layoutHasContent, newLayout, type SiteLayout } from "./geometry";

export const LEGACY_KEY = "kivo-sitemap";
export const SAVE_DELAY_MS = 500;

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
  await apiMutate("save_sitemap", "/sitemap", { layout: layout as unknown as { [key: string]: JsonValue } });
}

/**
 * The conductor's layout when it holds anything (background images included), else the older
 * build's browser-stored one, moved to the conductor; null when neither holds one.
 */
export async function loadLayout(): Promise<SiteLayout | null> {
  try {
    const stored: unknown = await api("load_sitemap", "/sitemap");
    if (layoutHasContent(stored)) return stored;
    const legacy = parseLegacy();
    if (legacy === null) return null;
    await send(legacy);
    removeStored("local", LEGACY_KEY);
    return legacy;
  } catch {
    return null;
  }
}

let pending: ReturnType<typeof setTimeout> | undefined;

/** Saves the whole layout after 500 ms of quiet; the last change wins. */
export function scheduleSitemapSave(layout: SiteLayout): void {
  if (pending !== undefined) clearTimeout(pending);
  pending = setTimeout(() => {
    pending = undefined;
    send(layout).catch((error: unknown) => console.error("[SiteMap] save failed:", errorText(error)));
  }, SAVE_DELAY_MS);
}
