// The interface language: one flat dictionary per language, loaded at run time, read through
// `useLanguage`. English is loaded once as the base every lookup falls back to.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { fetchAsset } from "../bridge/assets";
import { readStored, writeStored } from "../storage";
import { interfaceCode } from "./languages";

export const LANG_KEY = "kivo-lang";

export type Dictionary = Readonly<Record<string, unknown>>;
export type Params = Readonly<Record<string, string | number>>;
/** A fallback text, or placeholder values; never both. */
export type LookupArg = string | Params | undefined;
export type Translate = (key: string, arg?: LookupArg) => string;

export interface LanguageValue {
  lang: string;
  setLang: (code: string) => void;
  t: Translate;
  tEn: Translate;
  loading: boolean;
}

function text(dictionary: Dictionary, key: string): string {
  const value = dictionary[key];
  return typeof value === "string" ? value : "";
}

/** The first non-empty text of the key in the dictionaries, else the fallback, else the key. */
export function lookup(dictionaries: readonly Dictionary[], key: string, arg?: LookupArg): string {
  let found = "";
  for (const dictionary of dictionaries) {
    found = text(dictionary, key);
    if (found) break;
  }
  if (!found) found = (typeof arg === "string" && arg) || key;
  if (arg && typeof arg === "object") {
    for (const [name, value] of Object.entries(arg)) found = found.split("{" + name + "}").join(String(value));
  }
  return found;
}

const outsideProvider: LanguageValue = {
  lang: "en",
  setLang: () => {},
  t: (key, arg) => lookup([], key, arg),
  tEn: (key, arg) => lookup([], key, arg),
  loading: false,
};

const LanguageContext = createContext<LanguageValue>(outsideProvider);

export function useLanguage(): LanguageValue {
  return useContext(LanguageContext);
}

/** The stored interface language; anything but one of the 42 codes reads as "en". */
export function storedLanguage(): string {
  return interfaceCode(readStored("local", LANG_KEY));
}

/** The parsed dictionary, or null for any failure (status, network, not a JSON object). */
export async function loadDictionary(url: string): Promise<Dictionary | null> {
  try {
    const response = await fetchAsset(url);
    if (!response.ok) return null;
    const parsed: unknown = await response.json();
    if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) return null;
    return parsed as Dictionary;
  } catch {
    return null;
  }
}

const EMPTY: Dictionary = Object.freeze({});

export function LanguageProvider({ children }: { children: ReactNode }) {
  const [lang, setCurrent] = useState(storedLanguage);
  const [dictionary, setDictionary] = useState<Dictionary>(EMPTY);
  const [base, setBase] = useState<Dictionary>(EMPTY);
  const [loading, setLoading] = useState(() => lang !== "en");
  const current = useRef(lang);

  useEffect(() => {
    let live = true;
    void loadDictionary("/locales/en.json").then((loaded) => {
      if (live && loaded) setBase(loaded);
    });
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    current.current = lang;
    document.documentElement.lang = lang;
    let live = true;
    void loadDictionary("/locales/" + lang + ".json?v=" + Date.now()).then((loaded) => {
      // Two quick changes can finish out of order; the dictionary of a code that is no
      // longer current must not replace the current one.
      if (!live || current.current !== lang) return;
      setDictionary(loaded ?? EMPTY);
      setLoading(false);
    });
    return () => {
      live = false;
    };
  }, [lang]);

  const setLang = useCallback((code: string) => {
    const next = interfaceCode(code);
    writeStored("local", LANG_KEY, next);
    // Choosing the language already shown loads nothing, so it must not raise `loading`,
    // which only the arrival of a file would lower again.
    if (next === current.current) return;
    current.current = next;
    setLoading(true);
    setCurrent(next);
  }, []);

  const t = useCallback<Translate>((key, arg) => lookup([dictionary, base], key, arg), [dictionary, base]);
  const tEn = useCallback<Translate>((key, arg) => lookup([base], key, arg), [base]);

  const value = useMemo(() => ({ lang, setLang, t, tEn, loading }), [lang, setLang, t, tEn, loading]);
  return <LanguageContext.Provider value={value}>{children}</LanguageContext.Provider>;
}
