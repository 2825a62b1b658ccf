// The page's one Web Audio context. Browsers limit how many contexts a page may hold and
// suspend a context made before a user gesture, so every player of the page (spoken help,
// the speech player, live translation) shares this one: made on first use, made again when
// something closed it. Callers that play resume it first (`runningAudioContext`).

let context: AudioContext | null = null;

export function sharedAudioContext(): AudioContext {
  if (!context || context.state === "closed") context = new AudioContext();
  return context;
}

/** The shared context, resumed when the browser suspended it; a refused resume is no error. */
export async function runningAudioContext(): Promise<AudioContext> {
  const shared = sharedAudioContext();
  if (shared.state === "suspended") {
    try {
      await shared.resume();
    } catch {
      // still suspended: playback starts once the page is allowed to make sound
    }
  }
  return shared;
}

/**
 * The bytes of a speech answer's `audio_base64`: a data URL or bare Base64 of a WAV file; of
 * a text holding a comma only the part after the first comma is the Base64.
 */
export function audioBytes(audioBase64: string): ArrayBuffer {
  const comma = audioBase64.indexOf(",");
  const binary = atob(comma >= 0 ? audioBase64.slice(comma + 1) : audioBase64);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes.buffer;
}
