// What a lookup link carries, read once when the page opens. A discharge link's handoff
// credential is taken off the address bar in the same step, before the page sends any request,
// so it stays out of the history and out of the Referer of everything the page then loads.
import { isLanguageCode } from "../i18n";

export interface LookupParams {
  id: string | null;
  handoff: string | null;
  /** Only one of the interface codes; anything else would become part of a fetched path. */
  lang: string | null;
}

export function takeLookupParams(): LookupParams {
  const query = new URLSearchParams(window.location.search);
  const handoff = query.get("handoff");
  const lang = query.get("lang");
  if (handoff !== null) window.history.replaceState(window.history.state, "", window.location.pathname);
  return { id: query.get("id"), handoff, lang: isLanguageCode(lang) ? lang : null };
}

let atBoot: LookupParams | null = null;

/**
 * Called first thing at start-up, before any request of the page: on /lookup it takes the
 * parameters (and the credential off the address bar) for the page to read later.
 */
export function captureLookupParams(): void {
  if (window.location.pathname.replace(/\/+$/, "") === "/lookup") atBoot = takeLookupParams();
}

/** The parameters taken at start-up, else taken now. */
export function lookupParams(): LookupParams {
  return atBoot ?? takeLookupParams();
}

/** The languages of the page's choice, in its order. */
export const LOOKUP_LANGUAGES: readonly (readonly [string, string])[] = [
  ["en", "English"],
  ["ar", "العربية"],
  ["am", "አማርኛ"],
  ["bn", "বাংলা"],
  ["de", "Deutsch"],
  ["es", "Español"],
  ["fa", "فارسی"],
  ["fr", "Français"],
  ["ha", "Hausa"],
  ["he", "עברית"],
  ["hi", "हिन्दी"],
  ["id", "Bahasa Indonesia"],
  ["ig", "Igbo"],
  ["it", "Italiano"],
  ["ja", "日本語"],
  ["jw", "Basa Jawa"],
  ["km", "ខ្មែរ"],
  ["ko", "한국어"],
  ["ku", "Kurdî"],
  ["mg", "Malagasy"],
  ["mr", "मराठी"],
  ["my", "မြန်မာ"],
  ["nl", "Nederlands"],
  ["pl", "Polski"],
  ["ps", "پښتو"],
  ["pt", "Português"],
  ["ru", "Русский"],
  ["so", "Soomaali"],
  ["sw", "Kiswahili"],
  ["ta", "தமிழ்"],
  ["te", "తెలుగు"],
  ["th", "ไทย"],
  ["tl", "Tagalog"],
  ["tr", "Türkçe"],
  ["uk", "Українська"],
  ["ur", "اردو"],
  ["vi", "Tiếng Việt"],
  ["xh", "isiXhosa"],
  ["yo", "Yorùbá"],
  ["zh", "中文"],
  ["zu", "isiZulu"],
];
