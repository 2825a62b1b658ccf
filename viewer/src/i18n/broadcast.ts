// The languages announcements and alerts are broadcast in, kept per device.
import { useCallback, useState } from "react";
import { readStored, writeStored } from "../storage";
import { LANGUAGES } from "./languages";
import { useLanguage } from "./LanguageProvider";

export const BROADCAST_KEY = "kivo-lang-array";

export const AVAILABLE_LANGS: ReadonlyArray<{ code: string; label: string }> = LANGUAGES.map((l) => ({
  code: l.code,
  label: l.english,
}));

/** Duplicates and empty entries removed; never empty ("en" instead). */
export function normaliseBroadcastLangs(list: readonly unknown[]): string[] {
  const out: string[] = [];
  for (const entry of list) {
    if (typeof entry !== "string" || entry.trim() === "" || out.includes(entry)) continue;
    out.push(entry);
  }
  return out.length ? out : ["en"];
}

function initialLangs(current: string): string[] {
  try {
    const parsed: unknown = JSON.parse(readStored("local", BROADCAST_KEY) ?? "");
    if (Array.isArray(parsed) && parsed.length > 0) return normaliseBroadcastLangs(parsed);
  } catch {
    // unreadable: start from the interface language
  }
  return [current || "en"];
}

export function useBroadcastLanguages() {
  const { lang } = useLanguage();
  const [langs, setState] = useState<string[]>(() => initialLangs(lang));

  const setLangs = useCallback((list: readonly string[]) => {
    const next = normaliseBroadcastLangs(list);
    writeStored("local", BROADCAST_KEY, JSON.stringify(next));
    setState(next);
  }, []);

  const toggleLang = useCallback((code: string) => {
    setState((previous) => {
      const next = normaliseBroadcastLangs(previous.includes(code) ? previous.filter((c) => c !== code) : [...previous, code]);
      writeStored("local", BROADCAST_KEY, JSON.stringify(next));
      return next;
    });
  }, []);

  return { langs, setLangs, toggleLang, AVAILABLE_LANGS };
}
