// A spoken question or chat line: the first press records from the microphone, the second
// stops and sends the clip to speech-to-text. Nothing here shows anything; a missing
// microphone or a failed recognition simply yields no text.
import { sttListen } from "../bridge";
import { convertWebmToWav } from "./wav";

// In order of preference; the first one the browser records is used.
export const RECORDING_TYPES = [
  "audio/webm;codecs=opus",
  "audio/webm",
  "audio/mp4",
  "audio/ogg;codecs=opus",
  "audio/aac",
] as const;

const SLICE_MS = 250;

export interface VoiceNote {
  /** The recognised text, trimmed; may be empty. */
  text: string;
  /** The language the service detected, when it says. */
  language?: string;
}

export interface VoiceNoteCapture {
  /** The recorder's type ("" when the browser chose its default). */
  readonly mimeType: string;
  /** The second press: stops, transcribes; null when nothing was recorded or recognised. */
  stop(): Promise<VoiceNote | null>;
  /** Stops the recorder and frees the microphone without transcribing anything. */
  release(): void;
}

/** The first supported recording type, or "" for the browser's default. */
export function recordingType(): string {
  if (typeof MediaRecorder === "undefined" || typeof MediaRecorder.isTypeSupported !== "function") return "";
  return RECORDING_TYPES.find((type) => MediaRecorder.isTypeSupported(type)) ?? "";
}

/** The upload name of a clip of `type` before any conversion. */
export function recordingName(type: string): string {
  if (type.includes("mp4")) return "recording.mp4";
  if (type.includes("ogg")) return "recording.ogg";
  if (type.includes("aac")) return "recording.aac";
  return "recording.webm";
}

/** The form speech-to-text receives: the clip, and the interface language unless English. */
export async function voiceNoteForm(clip: Blob, uiLanguage: string): Promise<FormData> {
  const form = new FormData();
  if (clip.type.includes("webm") || clip.type.includes("opus")) {
    form.append("audio", await convertWebmToWav(clip), "recording.wav");
  } else {
    form.append("audio", clip, recordingName(clip.type));
  }
  const language = uiLanguage.slice(0, 2).toLowerCase();
  if (language && language !== "en") form.append("language", language);
  return form;
}

/** Transcribes a recorded clip; null on an empty clip or a failed recognition. */
export async function transcribeVoiceNote(clip: Blob, uiLanguage: string): Promise<VoiceNote | null> {
  if (clip.size === 0) return null;
  try {
    const result = await sttListen(await voiceNoteForm(clip, uiLanguage));
    if (typeof result.text !== "string" || result.error) return null;
    const note: VoiceNote = { text: result.text.trim() };
    if (typeof result.language === "string") note.language = result.language;
    return note;
  } catch {
    return null;
  }
}

/**
 * The first press: opens the microphone and starts recording in 250 ms slices. Resolves null
 * when there is no microphone (or it was refused); `stop` is the second press.
 */
export async function captureVoiceNote(uiLanguage: string): Promise<VoiceNoteCapture | null> {
  let stream: MediaStream;
  try {
    stream = await navigator.mediaDevices.getUserMedia({ audio: true });
  } catch {
    return null;
  }
  const chosen = recordingType();
  let recorder: MediaRecorder;
  try {
    recorder = chosen ? new MediaRecorder(stream, { mimeType: chosen }) : new MediaRecorder(stream);
  } catch {
    for (const track of stream.getTracks()) track.stop();
    return null;
  }
  const slices: Blob[] = [];
  recorder.ondataavailable = (event: BlobEvent) => {
    if (event.data.size > 0) slices.push(event.data);
  };
  const stopped = new Promise<void>((resolve) => {
    recorder.onstop = () => resolve();
  });
  const freeMicrophone = () => {
    for (const track of stream.getTracks()) track.stop();
  };
  try {
    recorder.start(SLICE_MS);
  } catch {
    freeMicrophone();
    return null;
  }
  return {
    mimeType: recorder.mimeType || chosen,
    async stop() {
      try {
        if (recorder.state !== "inactive") {
          recorder.requestData();
          recorder.stop();
          // a recorder that was already inactive has had its stop event
          await stopped;
        }
      } finally {
        freeMicrophone();
      }
      const clip = new Blob(slices, { type: recorder.mimeType || chosen || "audio/webm" });
      return transcribeVoiceNote(clip, uiLanguage);
    },
    release() {
      try {
        if (recorder.state !== "inactive") recorder.stop();
      } finally {
        freeMicrophone();
      }
    },
  };
}
