// The English dictionary every other language falls back to.
import { describe, expect, it } from "vitest";
import englishFile from "../../public/locales/en.json";
import { LANGUAGES } from "./languages";

const english: Record<string, unknown> = englishFile;

describe("en.json", () => {
  it("is one flat object of non-empty texts", () => {
    for (const [key, value] of Object.entries(english)) {
      expect(typeof value, key).toBe("string");
      expect((value as string).trim(), key).not.toBe("");
    }
  });

  it.each([
    ["fieldkit.tab.home", "Fieldkit Overview"],
    ["fieldkit.tab.comms", "Communication"],
    ["fieldkit.tab.intake", "Add Person"],
    ["fieldkit.tab.map", "Fieldkit Care Map"],
    ["fieldkit.tab.stock", "Food & Supplies"],
    ["app.tab.settings", "Settings"],
    ["app.loading", "Loading..."],
    ["intake.hypothermia", "Signs of Hypothermia"],
    ["intake.family_lookup", "Family Lookup"],
    ["bp.c_shock_index", "Shock Index: {si} {sev}"],
    ["bp.gcs_severe", "Severe (3-8)"],
    ["inv.no_activity", "No activity recorded yet — consume or restock items to see history"],
    ["onboarding.tip_nllb", "NLLB-200 supplies translation for KIVO’s 42 selectable language codes."],
    ["ward.log_field_temp", "Temp (°C)"],
    ["settings.uninstall_desc", "Opens the system's uninstaller for KIVO."],
    ["lang.Persian (Farsi/Dari)", "Persian (Farsi/Dari)"],
  ])("%s reads %s", (key, text) => {
    expect(english[key]).toBe(text);
  });

  it("keeps {query} in the search message, so the placeholder has somewhere to go", () => {
    expect(english["app.search.no_results"]).toContain("{query}");
  });

  it.each([
    "intake.fever",
    "inv.add_food",
    "event.nutrition",
    "ward.edit",
    "fieldkit.inventory.subtitle",
    "tasks.status_cancelled",
    "dist.download",
    "pack.ai.label",
  ])("has no %s, whose fallback or raw value shows instead", (key) => {
    expect(english).not.toHaveProperty([key]);
  });

  it("names every one of the 42 languages under its lang key", () => {
    for (const language of LANGUAGES) {
      const key = language.code === "fa" ? "lang.Persian (Farsi/Dari)" : "lang." + language.english;
      expect(english, language.code).toHaveProperty([key]);
    }
  });
});
