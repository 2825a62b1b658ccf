// Model answers shown in the interface language. The cache is page-wide (an answer translated
// once is not sent again when the panel or a chat is reopened); one batch runs at a time per
// screen, and texts that arrive meanwhile wait for the next change.
import { useEffect, useRef, useState } from "react";
import { translateBatch } from "../bridge";

const cache = new Map<string, Map<string, string>>();

function cacheOf(lang: string): Map<string, string> {
  let forLang = cache.get(lang);
  if (!forLang) {
    forLang = new Map();
    cache.set(lang, forLang);
  }
  return forLang;
}

/** Remembers a translation made elsewhere (the persona chat translates its reply itself). */
export function rememberTranslation(lang: string, english: string, translated: string): void {
  if (translated.trim()) cacheOf(lang).set(english, translated);
}

/** Forgets every translation (a cleared conversation). */
export function dropAnswerTranslations(): void {
  cache.clear();
}

export function useAnswerTranslations(texts: readonly string[], lang: string) {
  const [shown, setShown] = useState<ReadonlyMap<string, string>>(new Map());
  const [translating, setTranslating] = useState(false);
  const running = useRef(false);
  const current = useRef(lang);

  useEffect(() => {
    if (current.current !== lang) {
      current.current = lang;
      setShown(new Map());
    }
    if (lang === "en") return;
    const known = cacheOf(lang);
    const missing = [...new Set(texts.filter((text) => text.trim() && !known.has(text)))];
    const fromCache = new Map<string, string>();
    for (const text of texts) {
      const hit = known.get(text);
      if (hit !== undefined) fromCache.set(text, hit);
    }
    setShown(fromCache);
    if (missing.length === 0 || running.current) return;
    running.current = true;
    setTranslating(true);
    void translateBatch(missing, "en", lang)
      .then((answer) => {
        const list = Array.isArray(answer?.translations) ? answer.translations : [];
        missing.forEach((text, i) => {
          const translated = list[i];
          if (typeof translated === "string" && translated.trim()) known.set(text, translated);
        });
        if (current.current !== lang) return;
        setShown((before) => {
          const next = new Map(before);
          for (const text of missing) {
            const hit = known.get(text);
            if (hit !== undefined) next.set(text, hit);
          }
          return next;
        });
      })
      .catch(() => {
        // the English texts stay
      })
      .finally(() => {
        running.current = false;
        setTranslating(false);
      });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [texts.join("\u0001"), lang]);

  return { shown, translating };
}
