// The 42 interface languages. Every picker shows exactly these codes, and only these codes
// name a dictionary file: anything else read from storage or handed to `setLang` means English.
// The table is JSON so that the build reads the same codes.
import table from "./languages.json";

export interface Language {
  code: string;
  native: string;
  english: string;
}

export const LANGUAGES: readonly Language[] = table;

const BY_CODE = new Map(LANGUAGES.map((language) => [language.code, language]));

export function isLanguageCode(code: unknown): code is string {
  return typeof code === "string" && BY_CODE.has(code);
}

export function languageByCode(code: string): Language | undefined {
  return BY_CODE.get(code);
}

/** The code itself when it is one of the 42, else "en". */
export function interfaceCode(code: unknown): string {
  return isLanguageCode(code) ? code : "en";
}

/** Text of these languages runs right to left (the layout itself stays left to right). */
export const RTL_CODES: ReadonlySet<string> = new Set(["ar", "he", "fa", "ur", "ps"]);

export function isRtl(code: string): boolean {
  return RTL_CODES.has(code);
}

function byCode(a: Language, b: Language): number {
  return a.code < b.code ? -1 : a.code > b.code ? 1 : 0;
}

/** Top-bar selector: English first, then by code. */
export function selectorOrder(): Language[] {
  return [...LANGUAGES].sort((a, b) => (a.code === "en" ? -1 : b.code === "en" ? 1 : byCode(a, b)));
}

/** First-run language grid: en, ar, am, then the rest by code. */
export function wizardOrder(): Language[] {
  const first = ["en", "ar", "am"];
  const head = first.map((code) => BY_CODE.get(code)).filter((l): l is Language => l !== undefined);
  return [...head, ...[...LANGUAGES].filter((l) => !first.includes(l.code)).sort(byCode)];
}

/**
 * A selector option's label: the native name alone for the current language or when it reads
 * the same as the translated English name, else native name + " (" + translated English name + ")".
 */
export function optionLabel(language: Language, current: string, t: (key: string, fallback: string) => string): string {
  const translated = t("lang." + language.english, language.english);
  if (language.code === current || language.native === translated) return language.native;
  return language.native + " (" + translated + ")";
}
