// Sending an emergency or an announcement: translations in parallel, one recording of every
// language, then the broadcast. Only the broadcast itself may fail the send: a language that
// does not translate is left out and a failed synthesis sends no recording, because the
// receivers then speak the text themselves.
import { apiMutate, errorText, translateText, ttsSynthesizeMulti } from "../bridge";
import type { SpeechSegment } from "../bridge";
import { storedName } from "../mesh/identity";
import { categoriesText, recordingOf, type EmergencyFields } from "./compose";

export type BroadcastKind = "emergency" | "announcement";

export const NOT_BROADCAST: Record<BroadcastKind, string> = {
  emergency: "Emergency was not broadcast: ",
  announcement: "Announcement was not broadcast: ",
};

const TAG: Record<BroadcastKind, string> = { emergency: "[Emergency]", announcement: "[Announcement]" };
const LEAD: Record<BroadcastKind, string> = { emergency: "Alert. ", announcement: "Attention. " };

/** The outcome of one send; "aborted" when Cancel came before the broadcast. */
export type BroadcastOutcome = { status: "sent" } | { status: "aborted" } | { status: "failed"; error: string };

export interface Prepared {
  segments: SpeechSegment[];
  translations: Record<string, string>;
}

/** The speech segments and the translations map of an English message. */
export async function prepareSegments(kind: BroadcastKind, message: string, langs: readonly string[]): Promise<Prepared> {
  const others = langs.filter((code) => code !== "en");
  const answers = await Promise.all(
    others.map(async (code) => {
      try {
        const answer = await translateText(message, "en", code);
        return typeof answer?.translated === "string" && answer.translated.trim() !== "" ? answer.translated : null;
      } catch {
        return null;
      }
    }),
  );
  const segments: SpeechSegment[] = [{ text: LEAD[kind] + message, lang: "en" }];
  const translations: Record<string, string> = {};
  others.forEach((code, i) => {
    const text = answers[i];
    if (text === null || text === undefined) return;
    translations[code] = text;
    segments.push({ text, lang: code });
  });
  return { segments, translations };
}

async function recording(kind: BroadcastKind, segments: SpeechSegment[]): Promise<string> {
  try {
    const response = await ttsSynthesizeMulti(segments, 1);
    if (!response.ok) throw new Error("HTTP " + response.status);
    const body = (await response.json()) as { audio_base64?: unknown };
    return typeof body.audio_base64 === "string" ? recordingOf(body.audio_base64) : "";
  } catch (error) {
    console.error(TAG[kind] + " Multi-TTS synthesis failed:", error);
    return "";
  }
}

/**
 * Prepares and broadcasts one message (already English). `fields` are the emergency's form
 * values; an announcement has none.
 */
export async function broadcast(
  kind: BroadcastKind,
  message: string,
  langs: readonly string[],
  signal: AbortSignal,
  fields?: EmergencyFields,
): Promise<BroadcastOutcome> {
  const prepared = await prepareSegments(kind, message, langs);
  if (signal.aborted) return { status: "aborted" };
  const audio = await recording(kind, prepared.segments);
  if (signal.aborted) return { status: "aborted" };
  const sender = storedName().trim() || "Unknown";
  try {
    if (kind === "emergency" && fields) {
      await apiMutate("mesh_emergency", "/mesh/emergency", {
        req: {
          ward: fields.ward,
          bed: fields.bed,
          categories: [...fields.groups],
          categories_text: categoriesText(fields.groups),
          sender_name: sender,
          notes: fields.notes,
          message,
          audio_base64: audio,
          translations: prepared.translations,
          sound: "",
        },
      });
    } else {
      await apiMutate("mesh_announcement", "/mesh/announcement", {
        req: { message, sender_name: sender, audio_base64: audio, translations: prepared.translations, sound: "" },
      });
    }
  } catch (error) {
    console.error(TAG[kind] + (kind === "emergency" ? " sendEmergency failed:" : " sendAnnouncement failed:"), error);
    return { status: "failed", error: errorText(error) };
  }
  return { status: "sent" };
}
