// What the main script does before and around mounting the root, in this order.
import { fetchAsset } from "../bridge/assets";
import { errorText, invokeShell, isNative } from "../bridge";
import { storedKeys, removeStored } from "../storage";

export const PRODUCT_TITLE = "KIVO Fieldkit";

const LEGACY_KEYS = new Set([
  "kivo-sync-queue",
  "kivo-triage-threads",
  // credentials live in session storage now; old copies in local storage outlived their tab
  "kivo-mesh-join-token",
  "kivo-field-session-token",
]);
const LEGACY_PREFIXES = ["eve-", "kivo-mesh-chat-"];

/** Removes local-storage keys of older builds; returns the keys removed. */
export function removeLegacyStorageKeys(): string[] {
  const removed = storedKeys("local").filter(
    (key) => LEGACY_KEYS.has(key) || LEGACY_PREFIXES.some((prefix) => key.startsWith(prefix)),
  );
  for (const key of removed) {
    removeStored("local", key);
    console.log("[KIVO] Removed legacy key: " + key);
  }
  return removed;
}

/** The cache of API answers an older build kept; errors are ignored. */
export async function deleteApiCache(): Promise<void> {
  try {
    if (typeof caches !== "undefined") await caches.delete("api-cache");
  } catch {
    // nothing to delete, or cache storage refused: either way nothing stale is served
  }
}

/** Window title and icon of the desktop window; a failure only logs. */
export async function applyNativeIdentity(): Promise<void> {
  try {
    await invokeShell("plugin:window|set_title", { title: PRODUCT_TITLE });
    const response = await fetchAsset("/brand-logo.png", { bypassCache: true });
    if (!response.ok) throw new Error("Product icon returned " + response.status);
    const bytes = new Uint8Array(await response.arrayBuffer());
    await invokeShell("plugin:window|set_icon", { icon: Array.from(bytes) });
  } catch (error) {
    console.warn("[KIVO Fieldkit] Native product identity was not applied:", errorText(error));
  }
}

/**
 * The desktop window loads its pages from the program itself, so service workers and caches
 * left by an earlier browser-style run would only serve stale copies.
 */
export async function cleanStaleWebviewState(): Promise<void> {
  // Each half is tried on its own: an engine that cannot list registrations for this origin
  // may still hold caches.
  try {
    if (typeof navigator !== "undefined" && navigator.serviceWorker?.getRegistrations) {
      for (const registration of await navigator.serviceWorker.getRegistrations()) {
        await registration.unregister();
        console.info("[KIVO] Unregistered stale service worker");
      }
    }
  } catch (error) {
    // An engine that keeps no workers for the window's scheme refuses to list them with an
    // InvalidStateError: nothing stale can exist there, so that is no failure to report.
    if (!(error instanceof DOMException && error.name === "InvalidStateError")) {
      console.warn("[KIVO] Stale WebView cleanup skipped:", errorText(error));
    }
  }
  try {
    if (typeof caches !== "undefined") {
      for (const name of await caches.keys()) await caches.delete(name);
    }
  } catch (error) {
    console.warn("[KIVO] Stale WebView cleanup skipped:", errorText(error));
  }
}

export async function registerServiceWorker(): Promise<void> {
  if (typeof navigator === "undefined" || !navigator.serviceWorker) return;
  try {
    await navigator.serviceWorker.register("/sw.js");
  } catch (error) {
    console.warn("[KIVO] Browser service worker registration failed:", errorText(error));
  }
}

/** The desktop's identity and clean-up run in the background; a browser registers its worker after load. */
export function startPlatformTasks(): void {
  if (isNative) {
    void applyNativeIdentity();
    void cleanStaleWebviewState();
    return;
  }
  if (document.readyState === "complete") {
    void registerServiceWorker();
  } else {
    window.addEventListener("load", () => void registerServiceWorker(), { once: true });
  }
}
