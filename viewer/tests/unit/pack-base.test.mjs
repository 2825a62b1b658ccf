// @vitest-environment node
// The model packs' download base as the build takes it from KIVO_PACK_BASE_URL.
import { describe, expect, it } from "vitest";
import { DEFAULT_PACK_BASE_URL, packBaseUrl } from "../../scripts/pack-base.mjs";

describe("packBaseUrl", () => {
  it.each([
    [undefined, "https://pack-base-unset.invalid"],
    ["", "https://pack-base-unset.invalid"],
    ["   ", "https://pack-base-unset.invalid"],
    ["https://objects.example.org/kivo/packs/", "https://objects.example.org/kivo/packs"],
    ["https://objects.example.org", "https://objects.example.org"],
  ])("%j builds %s", (value, base) => {
    expect(packBaseUrl(value)).toBe(base);
  });

  it.each([
    ["http://objects.example.org/packs", "KIVO_PACK_BASE_URL must be an https address: http://objects.example.org/packs"],
    ["file:///srv/packs", "KIVO_PACK_BASE_URL must be an https address: file:///srv/packs"],
    ["objects.example.org/packs", "KIVO_PACK_BASE_URL is not an address: objects.example.org/packs"],
  ])("%j stops the build", (value, message) => {
    expect(() => packBaseUrl(value)).toThrow(message);
  });

  it("defaults to a name that can never resolve", () => {
    expect(new URL(DEFAULT_PACK_BASE_URL).hostname.endsWith(".invalid")).toBe(true);
  });
});
