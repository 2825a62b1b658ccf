// Stream mode: one utterance per press pair, recorded in 250 ms slices and turned into text
// by speech-to-text. A microphone stream may be kept across a stop so that a side switch
// records again without asking for it twice; leaving the screen releases it.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText, sttListen } from "../bridge";
import { convertWebmToWav } from "../llm/wav";
import { SEGMENT_TYPES } from "./liveSession";

export type TurnState = "idle" | "listening" | "transcribing" | "error";

export interface TurnResult {
  transcript: string;
  sourceLang: string;
}

const SLICE_MS = 250;

function turnType(): string {
  if (typeof MediaRecorder === "undefined" || typeof MediaRecorder.isTypeSupported !== "function") return "";
  return SEGMENT_TYPES.find((type) => MediaRecorder.isTypeSupported(type)) ?? "";
}

/** The form of one recorded turn. */
export async function turnForm(clip: Blob, language: string): Promise<FormData> {
  const form = new FormData();
  const type = clip.type;
  let file: Blob = clip;
  let name = type.includes("opus") && !type.includes("webm") ? "recording.ogg" : "recording.webm";
  if ((type.includes("webm") || type.includes("opus")) && clip.size > 100) {
    try {
      file = await convertWebmToWav(clip);
      name = "recording.wav";
    } catch {
      // the service also reads the recording as it is
    }
  }
  form.append("audio", file, name);
  if (language !== "auto") form.append("language", language);
  return form;
}

export interface TurnRecorder {
  state: TurnState;
  error: string;
  result: (TurnResult & { id: number }) | null;
  start: (language?: string) => Promise<void>;
  stop: (keepMicrophone?: boolean) => void;
  cancel: () => void;
}

export function useTurnRecorder(): TurnRecorder {
  const [state, setState] = useState<TurnState>("idle");
  const [error, setError] = useState("");
  const [result, setResult] = useState<(TurnResult & { id: number }) | null>(null);
  const stream = useRef<MediaStream | null>(null);
  const recorder = useRef<MediaRecorder | null>(null);
  const keep = useRef(false);
  const turn = useRef(0);
  const alive = useRef(true);

  const release = useCallback(() => {
    for (const track of stream.current?.getTracks() ?? []) track.stop();
    stream.current = null;
  }, []);

  const start = useCallback(
    async (language = "auto") => {
      const mine = ++turn.current;
      setError("");
      try {
        const microphone = stream.current ?? (await navigator.mediaDevices.getUserMedia({ audio: true }));
        if (mine !== turn.current || !alive.current) {
          if (microphone !== stream.current) for (const track of microphone.getTracks()) track.stop();
          return;
        }
        stream.current = microphone;
        keep.current = false;
        const type = turnType();
        const rec = type ? new MediaRecorder(microphone, { mimeType: type }) : new MediaRecorder(microphone);
        recorder.current = rec;
        const slices: Blob[] = [];
        rec.ondataavailable = (event: BlobEvent) => {
          if (event.data && event.data.size > 0) slices.push(event.data);
        };
        rec.onstop = () => {
          if (recorder.current === rec) recorder.current = null;
          if (!keep.current) release();
          if (mine !== turn.current || !alive.current) return;
          setState("transcribing");
          void (async () => {
            try {
              const clip = new Blob(slices, { type: type || "audio/webm" });
              const answer = await sttListen(await turnForm(clip, language));
              if (mine !== turn.current || !alive.current) return;
              const text = typeof answer?.text === "string" ? answer.text.trim() : "";
              if (text) {
                const sourceLang = typeof answer.language === "string" && answer.language ? answer.language : language;
                setResult({ transcript: text, sourceLang, id: mine });
              }
              setState("idle");
            } catch (failure) {
              if (mine !== turn.current || !alive.current) return;
              setError(errorText(failure));
              setState("error");
            }
          })();
        };
        rec.start(SLICE_MS);
        setState("listening");
      } catch (failure) {
        if (mine !== turn.current) return;
        release();
        setError(errorText(failure));
        setState("error");
      }
    },
    [release],
  );

  const stop = useCallback(
    (keepMicrophone = false) => {
      keep.current = keepMicrophone;
      const rec = recorder.current;
      if (rec && rec.state !== "inactive") rec.stop();
      else if (!keepMicrophone) release();
    },
    [release],
  );

  const cancel = useCallback(() => {
    turn.current++;
    const rec = recorder.current;
    recorder.current = null;
    if (rec) {
      rec.ondataavailable = null;
      rec.onstop = null;
      if (rec.state !== "inactive") rec.stop();
    }
    release();
    setError("");
    setState("idle");
  }, [release]);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      turn.current++;
      const rec = recorder.current;
      recorder.current = null;
      if (rec) {
        rec.onstop = null;
        if (rec.state !== "inactive") rec.stop();
      }
      release();
    };
  }, [release]);

  return { state, error, result, start, stop, cancel };
}
