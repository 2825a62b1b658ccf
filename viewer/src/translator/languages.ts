// The translator's 42 selectable languages with the names their speakers read, and the
// names of those languages in the interface language.
import { isRtl } from "../i18n/languages";

export const translatorLanguages: ReadonlyArray<{ code: string; name: string }> = [
  ["en", "English"], ["ar", "العربية"], ["am", "አማርኛ"], ["bn", "বাংলা"], ["de", "Deutsch"], ["es", "Español"],
  ["fa", "فارسی"], ["fr", "Français"], ["hi", "हिन्दी"], ["ha", "Hausa"], ["he", "עברית"], ["id", "Bahasa Indonesia"],
  ["ig", "Igbo"], ["it", "Italiano"], ["ja", "日本語"], ["jw", "Basa Jawa"], ["km", "ខ្មែរ"], ["ko", "한국어"],
  ["ku", "Kurdî"], ["la", "Latina"], ["mg", "Malagasy"], ["mr", "मराठी"], ["my", "မြန်မာ"], ["nl", "Nederlands"],
  ["pl", "Polski"], ["ps", "پښتو"], ["pt", "Português"], ["ru", "Русский"], ["so", "Soomaali"], ["sw", "Kiswahili"],
  ["ta", "தமிழ்"], ["te", "తెలుగు"], ["th", "ไทย"], ["tl", "Tagalog"], ["tr", "Türkçe"], ["uk", "Українська"],
  ["ur", "اردو"], ["vi", "Tiếng Việt"], ["xh", "isiXhosa"], ["yo", "Yorùbá"], ["zh", "中文"], ["zu", "isiZulu"],
].map(([code, name]) => ({ code: code as string, name: name as string }));

const NATIVE = new Map(translatorLanguages.map((language) => [language.code, language.name]));

export function isTranslatorLanguage(code: string): boolean {
  return NATIVE.has(code);
}

/** The native name of a code; a code outside the list in capitals. */
export function nativeName(code: string): string {
  return NATIVE.get(code) ?? code.toUpperCase();
}

/** Text direction of a text in `code`. */
export function direction(code: string): "rtl" | "ltr" {
  return isRtl(code) ? "rtl" : "ltr";
}

/** The name of `code` in the interface language `uiLang`, else the code in capitals. */
export function localisedName(code: string, uiLang: string): string {
  const display = uiLang || (typeof navigator !== "undefined" ? navigator.language : "") || "en";
  try {
    const name = new Intl.DisplayNames([display], { type: "language" }).of(code);
    if (name && name !== code) return name;
  } catch {
    // a tag the service does not know
  }
  return code.toUpperCase();
}
