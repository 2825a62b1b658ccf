// The sound of received emergencies and announcements. One sequence plays per page: a new one
// silences everything the previous one started, so an emergency takes over an announcement at
// once. Runs on the page's event loop only.
import { ttsSynthesize } from "../bridge";

export const EMERGENCY_TONE = "/data/sounds/triage%20announcement.wav";
export const ANNOUNCE_START = "/data/sounds/General_start.wav";
export const ANNOUNCE_END = "/data/sounds/General_end.wav";

const tracked = new Set<HTMLAudioElement>();
let running: AbortController | null = null;

function abortError(): DOMException {
  return new DOMException("Aborted", "AbortError");
}

const isAbort = (error: unknown) => error instanceof DOMException && error.name === "AbortError";

/**
 * Plays `audio` to its end. Rejects with an abort when `signal` fires (the element paused and
 * rewound); a refused start resolves, so that a blocked autoplay does not end the sequence.
 */
export function playTracked(audio: HTMLAudioElement, signal: AbortSignal, label: string): Promise<void> {
  if (signal.aborted) return Promise.reject(abortError());
  return new Promise<void>((resolve, reject) => {
    tracked.add(audio);
    const finish = () => {
      tracked.delete(audio);
      audio.removeEventListener("ended", onEnded);
      signal.removeEventListener("abort", onAbort);
    };
    const onEnded = () => {
      finish();
      resolve();
    };
    const onAbort = () => {
      audio.pause();
      audio.currentTime = 0;
      finish();
      reject(abortError());
    };
    audio.addEventListener("ended", onEnded);
    signal.addEventListener("abort", onAbort);
    let started: Promise<void> | undefined;
    try {
      started = audio.play();
    } catch (error) {
      started = Promise.reject(error);
    }
    Promise.resolve(started).catch((error: unknown) => {
      if (!tracked.has(audio)) return;
      console.warn("[playTracked] " + label + " could not start:", error);
      finish();
      resolve();
    });
  });
}

/** Aborts the running sequence and silences every tracked element. */
export function stopAllBroadcastAudio(): void {
  running?.abort();
  running = null;
  for (const audio of tracked) {
    audio.pause();
    audio.currentTime = 0;
  }
  tracked.clear();
}

function element(src: string, volume: number): HTMLAudioElement {
  const audio = new Audio(src);
  audio.volume = volume;
  return audio;
}

/** A recording (bare Base64 or a data address) as a WAV player at volume 0.9. */
export function audioFromB64(audioBase64: string): HTMLAudioElement | null {
  const comma = audioBase64.indexOf(",");
  const data = comma >= 0 ? audioBase64.slice(comma + 1) : audioBase64;
  try {
    return element("data:audio/wav;base64," + data, 0.9);
  } catch (error) {
    console.error("audioFromB64 failed to construct Audio:", error);
    return null;
  }
}

/** Speech for `text` made by the backend; null when it gives none. */
export async function synthesizeToAudio(text: string, lang: string): Promise<HTMLAudioElement | null> {
  try {
    const response = await ttsSynthesize(text, "auto", 1, lang);
    if (!response.ok) return null;
    if ((response.headers.get("Content-Type") ?? "").includes("application/json")) {
      const body = (await response.json()) as { audio_base64?: unknown };
      return typeof body.audio_base64 === "string" && body.audio_base64 ? audioFromB64(body.audio_base64) : null;
    }
    const url = URL.createObjectURL(await response.blob());
    const audio = element(url, 0.9);
    audio.addEventListener("ended", () => URL.revokeObjectURL(url), { once: true });
    return audio;
  } catch {
    return null;
  }
}

function begin(): AbortController {
  stopAllBroadcastAudio();
  const controller = new AbortController();
  running = controller;
  return controller;
}

async function spokenPart(audio: string, text: string, lang: string): Promise<HTMLAudioElement | null> {
  if (audio) return audioFromB64(audio);
  if (text) return synthesizeToAudio(text, lang);
  return null;
}

function rewind(audio: HTMLAudioElement): HTMLAudioElement {
  audio.currentTime = 0;
  return audio;
}

async function sequence(tag: string, steps: (signal: AbortSignal) => Promise<void>): Promise<void> {
  const controller = begin();
  try {
    await steps(controller.signal);
    console.info(tag + " Sequence complete.");
  } catch (error) {
    if (isAbort(error)) console.info(tag + " Interrupted / Aborted.");
    else console.error(tag + " Unexpected error:", error);
  } finally {
    if (running === controller) running = null;
  }
}

/** Tone twice, the spoken part, the tone again; without a spoken part only the two tones. */
export function emergencySeq(audio: string, text: string, lang: string): Promise<void> {
  return sequence("[EmergencySeq]", async (signal) => {
    const speech = await spokenPart(audio, text, lang);
    if (signal.aborted) throw abortError();
    await playTracked(element(EMERGENCY_TONE, 1), signal, "tone");
    await playTracked(element(EMERGENCY_TONE, 1), signal, "tone");
    if (!speech) {
      console.warn("[EmergencySeq] No TTS audio resolved!");
      return;
    }
    await playTracked(rewind(speech), signal, "speech");
    await playTracked(element(EMERGENCY_TONE, 1), signal, "tone");
  });
}

/** The start chime, the spoken part, the end chime. */
export function announceSeq(audio: string, text: string, lang: string): Promise<void> {
  return sequence("[AnnounceSeq]", async (signal) => {
    const speech = await spokenPart(audio, text, lang);
    if (signal.aborted) throw abortError();
    await playTracked(element(ANNOUNCE_START, 0.8), signal, "start");
    if (speech) await playTracked(rewind(speech), signal, "speech");
    await playTracked(element(ANNOUNCE_END, 0.8), signal, "end");
  });
}

/** A system notification when the page may show one; every failure is silent. */
export async function notifyDevice(title: string, body: string, tag: string, urgent: boolean): Promise<void> {
  try {
    if (typeof Notification === "undefined" || Notification.permission !== "granted") return;
    const options: NotificationOptions & { vibrate?: number[]; renotify?: boolean } = {
      body,
      tag,
      icon: "/brand-logo.png",
      badge: "/brand-logo.png",
      vibrate: urgent ? [300, 100, 300, 100, 600] : [200, 100, 200],
      requireInteraction: urgent,
      silent: false,
    };
    const worker = typeof navigator !== "undefined" ? navigator.serviceWorker : undefined;
    if (worker?.controller) {
      const registration = await worker.ready;
      await registration.showNotification(title, options);
      return;
    }
    const shown = new Notification(title, options);
    shown.onclick = () => {
      window.focus();
      shown.close();
    };
  } catch {
    // a notification is a courtesy; the card and the sound carry the event
  }
}
