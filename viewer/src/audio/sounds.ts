// Short notification sounds of the front end's own files. A refused play (no user gesture yet,
// no audio device) is no fault: the sound is a courtesy, the screen shows the same change.

export const MESSAGE_ALERT_SOUND = "/data/sounds/message alert.wav";
export const ANNOUNCEMENT_SOUND = "/data/sounds/triage announcement.wav";

export function playSound(path: string, volume: number): void {
  try {
    const audio = new Audio(encodeURI(path));
    audio.volume = volume;
    const played = audio.play();
    if (played && typeof played.catch === "function") played.catch(() => {});
  } catch {
    // no audio element in this environment
  }
}
