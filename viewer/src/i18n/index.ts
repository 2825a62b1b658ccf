export { LanguageProvider, useLanguage, lookup, storedLanguage, loadDictionary, LANG_KEY } from "./LanguageProvider";
export type { LanguageValue, Translate, LookupArg, Params, Dictionary } from "./LanguageProvider";
export {
  LANGUAGES,
  RTL_CODES,
  isRtl,
  isLanguageCode,
  interfaceCode,
  languageByCode,
  selectorOrder,
  wizardOrder,
  optionLabel,
} from "./languages";
export type { Language } from "./languages";
export {
  translateBatchWithRetry,
  toEnglish,
  prepareTranslations,
  translatedText,
  hasTranslations,
  dropTranslations,
  seedTranslations,
} from "./dynamic";
export { useBroadcastLanguages, AVAILABLE_LANGS, BROADCAST_KEY, normaliseBroadcastLangs } from "./broadcast";
