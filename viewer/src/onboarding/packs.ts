// The four model packs in download and display order, and where their archives come from.

export type PackId = "ai" | "stt" | "translation" | "voice";
export type PackPhase = "pending" | "downloading" | "extracting" | "complete" | "error";

export interface PackRow {
  id: PackId;
  labelKey: string;
  label: string;
  image: string;
  size: string;
  descKey: string;
  desc: string;
}

export const PACKS: readonly PackRow[] = [
  { id: "ai", labelKey: "onboarding.pack_medgemma", label: "MedGemma", image: "/assets/models/medgemma.jpg", size: "3.1 GB", descKey: "onboarding.pack_medgemma_desc", desc: "Medical reasoning & clinical Q&A" },
  { id: "stt", labelKey: "onboarding.pack_whisper", label: "Whisper STT", image: "/assets/models/whisper.png", size: "133 MB", descKey: "onboarding.pack_whisper_desc", desc: "Local speech-to-text" },
  { id: "translation", labelKey: "onboarding.pack_nllb", label: "NLLB-200", image: "/assets/models/nllb.png", size: "1.4 GB", descKey: "onboarding.pack_nllb_desc", desc: "42-language local translation" },
  { id: "voice", labelKey: "onboarding.pack_kokoro", label: "Kokoro TTS", image: "/assets/models/kokoro.jpg", size: "327 MB", descKey: "onboarding.pack_kokoro_desc", desc: "Phoneme-driven voice synthesis for patients" },
];

/** The Settings list's own texts for the packs the backend reports. */
export const INSTALLED_PACK_TEXT: Readonly<Record<string, { label: string; desc: string; image: string }>> = {
  ai: { label: "MedGemma", desc: "Medical inference & clinical Q&A", image: "/assets/models/medgemma.jpg" },
  stt: { label: "Whisper STT", desc: "Real-time speech-to-text", image: "/assets/models/whisper.png" },
  translation: { label: "NLLB-200", desc: "42-language local translation", image: "/assets/models/nllb.png" },
  voice: { label: "Kokoro TTS", desc: "Phoneme-driven bounded speech output", image: "/assets/models/kokoro.jpg" },
};

/**
 * The object store the archives are fetched from, fixed when the front end is built
 * (KIVO_PACK_BASE_URL). The default names no real host, so a build that was not given the
 * release's address cannot download anything: the backend refuses hosts outside its list.
 */
export const PACK_BASE_URL: string = __KIVO_PACK_BASE_URL__;

export function packUrl(id: string, base: string = PACK_BASE_URL): string {
  return base.replace(/\/+$/, "") + "/" + id + ".tar.gz";
}
