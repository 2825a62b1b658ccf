// The download base of the model packs, read once at build time from KIVO_PACK_BASE_URL. Only
// an https address is accepted: the backend refuses anything else, and a build that would
// ship a refused address should stop here rather than in the operator's first run.
//
// The default's host is outside the backend's list of download hosts (and, being ".invalid",
// outside every DNS), so an unconfigured build's downloads are refused at once by that list.
export const DEFAULT_PACK_BASE_URL = "https://pack-base-unset.invalid";

export function packBaseUrl(value = process.env.KIVO_PACK_BASE_URL) {
  const text = (value ?? "").trim() || DEFAULT_PACK_BASE_URL;
  let parsed;
  try {
    parsed = new URL(text);
  } catch {
    throw new Error(`KIVO_PACK_BASE_URL is not an address: ${text}`);
  }
  if (parsed.protocol !== "https:" || !parsed.hostname) {
    throw new Error(`KIVO_PACK_BASE_URL must be an https address: ${text}`);
  }
  return text.replace(/\/+$/, "");
}

/** The `define` entry both the build and the unit tests use. */
export function packBaseDefine() {
  return { __KIVO_PACK_BASE_URL__: JSON.stringify(packBaseUrl()) };
}
