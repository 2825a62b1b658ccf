// The permission step's requests and the microphone re-check, on the browser's own facilities.
import { sharedAudioContext } from "../audio/sharedAudioContext";

export type Mark = "granted" | "denied" | "deferred" | "pending";

export interface Marks {
  audio: Mark;
  microphone: Mark;
  camera: Mark;
}

export const MEDIA_TIMEOUT_MS = 30000;

/** Media on plain http from a host other than "localhost" is refused by the browser itself. */
export function mediaNeedsCertificate(location: { protocol: string; hostname: string } = window.location): boolean {
  return location.protocol === "http:" && location.hostname !== "localhost";
}

export function isAppleMobile(nav: { userAgent: string; platform: string; maxTouchPoints: number } = navigator): boolean {
  return /iPad|iPhone|iPod/.test(nav.userAgent) || (nav.platform === "MacIntel" && nav.maxTouchPoints > 1);
}

// `pending`, or a rejection once MEDIA_TIMEOUT_MS have passed.
async function withinMediaTimeout<T>(pending: Promise<T>): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error("timed out")), MEDIA_TIMEOUT_MS);
  });
  try {
    return await Promise.race([pending, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

async function unlockAudio(): Promise<Mark> {
  try {
    const context = sharedAudioContext();
    const buffer = context.createBuffer(1, 1, 22050);
    const source = context.createBufferSource();
    source.buffer = buffer;
    source.connect(context.destination);
    source.start(0);
    // A browser that will not let the page make sound leaves the resume unsettled rather than
    // refusing it; the step must still end.
    await withinMediaTimeout(context.resume());
    return "granted";
  } catch {
    return "denied";
  }
}

async function requestMedia(constraints: MediaStreamConstraints): Promise<Mark> {
  try {
    if (!navigator.mediaDevices?.getUserMedia) throw new Error("no media devices");
    const stream = await withinMediaTimeout(navigator.mediaDevices.getUserMedia(constraints));
    for (const track of stream.getTracks()) track.stop();
    return "granted";
  } catch {
    return mediaNeedsCertificate() ? "deferred" : "denied";
  }
}

/** Audio, microphone, camera in that order, then a screen wake lock where offered. */
export async function grantAll(show: (marks: Marks) => void): Promise<Marks> {
  const marks: Marks = { audio: "pending", microphone: "pending", camera: "pending" };
  marks.audio = await unlockAudio();
  show({ ...marks });
  marks.microphone = await requestMedia({ audio: true });
  show({ ...marks });
  marks.camera = await requestMedia({ video: true });
  show({ ...marks });
  try {
    const wakeLock = (navigator as Navigator & { wakeLock?: { request(type: "screen"): Promise<unknown> } }).wakeLock;
    if (wakeLock) await wakeLock.request("screen");
  } catch {
    // the screen may still dim; nothing here depends on it
  }
  return marks;
}

/**
 * Whether the microphone grant still stands: "denied" in the permission registry fails; without
 * a registry, audio inputs that all lack a label (no grant yet) fail, and so does a failing
 * enumeration.
 */
export async function microphoneStillGranted(): Promise<boolean> {
  const registry = navigator.permissions;
  if (registry?.query) {
    try {
      const status = await registry.query({ name: "microphone" as PermissionName });
      return status.state !== "denied";
    } catch {
      // a registry that does not know the microphone: ask the devices instead
    }
  }
  try {
    if (!navigator.mediaDevices?.enumerateDevices) return false;
    const inputs = (await navigator.mediaDevices.enumerateDevices()).filter((device) => device.kind === "audioinput");
    return inputs.length === 0 || inputs.some((device) => device.label !== "");
  } catch {
    return false;
  }
}
