// The press-to-talk button of a chat: the first press opens the microphone, the second hands
// the running capture to the screen, which stops and transcribes it in its own way (a
// placeholder line first, or the text appended to the input). A press while the microphone is
// still being opened is ignored, and whatever this hook opened is freed when the screen goes.
import { useEffect, useRef, useState } from "react";
import { captureVoiceNote } from "./voiceNote";
import type { VoiceNoteCapture } from "./voiceNote";

export interface VoiceNoteButton {
  recording: boolean;
  /** The running capture on the second press; null on the first (or with no microphone). */
  press(): Promise<VoiceNoteCapture | null>;
}

export function useVoiceNote(uiLanguage: string): VoiceNoteButton {
  const [recording, setRecording] = useState(false);
  const capture = useRef<VoiceNoteCapture | null>(null);
  // true from the first press until the microphone answered
  const opening = useRef(false);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      // a screen that goes while recording releases its microphone
      const running = capture.current;
      capture.current = null;
      running?.release();
    };
  }, []);

  const press = async () => {
    if (capture.current) {
      const running = capture.current;
      capture.current = null;
      setRecording(false);
      return running;
    }
    if (opening.current) return null;
    opening.current = true;
    let started: VoiceNoteCapture | null;
    try {
      started = await captureVoiceNote(uiLanguage);
    } finally {
      opening.current = false;
    }
    if (!started) return null;
    // the screen went away while the microphone was being opened
    if (!mounted.current) {
      started.release();
      return null;
    }
    capture.current = started;
    setRecording(true);
    return null;
  };
  return { recording, press };
}
