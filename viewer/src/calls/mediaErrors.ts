// What a failed camera or microphone request means, in the words of the person holding the
// device; the browser's own text ("Requested device not found") says nothing to a medic.
export type MediaKind = "voice" | "video";

/** The plain reason for a known media failure, or null when the browser's error is not one. */
export function plainMediaError(error: unknown, kind: MediaKind): string | null {
  const name = error && typeof error === "object" && "name" in error ? String((error as { name: unknown }).name) : "";
  const devices = kind === "video" ? "camera or microphone" : "microphone";
  switch (name) {
    case "NotFoundError":
    case "OverconstrainedError":
      return `no ${devices} found`;
    case "NotAllowedError":
    case "SecurityError":
      return `${devices} access was refused`;
    case "NotReadableError":
    case "AbortError":
      return `the ${devices} is in use by another program or could not be started`;
    default:
      return null;
  }
}

/** The plain reason when known, else the browser's own message. */
export function mediaErrorText(error: unknown, kind: MediaKind): string {
  return plainMediaError(error, kind) ?? (error instanceof Error ? error.message : String(error));
}
