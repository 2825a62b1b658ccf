// Free text typed by users is stored in English and shown in each reader's language through
// the local translation model, with an in-memory cache per patient (lost on reload).
import { errorText, translateBatch } from "../bridge";

const RETRY_DELAYS_MS = [500, 1500];
const ATTEMPTS = RETRY_DELAYS_MS.length + 1;

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** The translations, or null when every attempt failed. */
async function translateWithAttempts(texts: string[], source: string, target: string): Promise<string[] | null> {
  for (let attempt = 1; attempt <= ATTEMPTS; attempt++) {
    let failure: unknown;
    try {
      const answer = await translateBatch(texts, source, target);
      const translations = answer?.translations;
      if (Array.isArray(translations) && translations.length === texts.length) return translations.map(String);
      failure = answer?.error ?? "the answer carried no translations";
    } catch (error) {
      failure = error;
    }
    const delay = RETRY_DELAYS_MS[attempt - 1];
    if (delay === undefined) {
      console.warn("[i18nDynamic] NLLB batch failed after 3 attempts (" + source + "→" + target + "):", errorText(failure));
      return null;
    }
    console.warn("[i18nDynamic] NLLB batch attempt " + attempt + " failed, retrying in " + delay + "ms...");
    await sleep(delay);
  }
  return null;
}

/** Up to three attempts; after the last failure the input texts come back unchanged. */
export async function translateBatchWithRetry(texts: string[], source: string, target: string): Promise<string[]> {
  return (await translateWithAttempts(texts, source, target)) ?? texts;
}

export async function toEnglish(text: string, code: string): Promise<{ english: string; original: string }> {
  if (!text.trim() || code === "en") return { english: text, original: text };
  const [english] = await translateBatchWithRetry([text], code, "en");
  return { english: english ?? text, original: text };
}

// patient id → language code → English text → translated text
const cache = new Map<string, Map<string, Map<string, string>>>();

/**
 * Fills the cache of one patient for one language, translating only the texts not cached yet,
 * in one batch. A batch that fails caches nothing, so the next call tries those texts again
 * instead of keeping English as their translation.
 */
export async function prepareTranslations(texts: readonly string[], patientId: string, code?: string): Promise<void> {
  const distinct = [...new Set(texts.filter((text) => typeof text === "string" && text.trim() !== ""))];
  let patient = cache.get(patientId);
  if (!patient) {
    patient = new Map();
    cache.set(patientId, patient);
  }
  let english = patient.get("en");
  if (!english) {
    english = new Map();
    patient.set("en", english);
  }
  for (const text of distinct) english.set(text, text);
  if (!code || code === "en") return;

  let target = patient.get(code);
  if (!target) {
    target = new Map();
    patient.set(code, target);
  }
  const known = target;
  const missing = distinct.filter((text) => !known.has(text));
  if (missing.length === 0) return;
  const translated = await translateWithAttempts(missing, "en", code);
  if (!translated) return;
  missing.forEach((text, i) => known.set(text, translated[i] ?? text));
}

export function translatedText(patientId: string, code: string, englishText: string): string {
  return cache.get(patientId)?.get(code)?.get(englishText) ?? englishText;
}

/**
 * Takes a record's stored translations (language → English text → text to show) as the
 * patient's cache entry; values that are not texts are left out.
 */
export function seedTranslations(patientId: string, stored: unknown): void {
  const patient = new Map<string, Map<string, string>>();
  if (stored && typeof stored === "object") {
    for (const [code, texts] of Object.entries(stored as Record<string, unknown>)) {
      if (!texts || typeof texts !== "object") continue;
      const language = new Map<string, string>();
      for (const [english, shown] of Object.entries(texts as Record<string, unknown>)) {
        if (typeof shown === "string") language.set(english, shown);
      }
      patient.set(code, language);
    }
  }
  cache.set(patientId, patient);
}

export function hasTranslations(patientId: string): boolean {
  return cache.has(patientId);
}

export function dropTranslations(patientId: string): void {
  cache.delete(patientId);
}
