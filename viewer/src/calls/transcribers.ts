// This device's own speech during a call, turned into text by the conductor: on demand
// (push-to-talk, for loud places) or at every pause (voice activity, for quiet ones). Both
// record clones of the call's microphone tracks, so stopping a recording never stops the call.
import { useCallback, useEffect, useRef, useState } from "react";
import { MIN_CHUNK_BYTES, recorderType, SOCKET_CLOSED, TranslateLink } from "./translateLink";

export const VAD_THRESHOLD_DB = -45;
export const VAD_SILENCE_MS = 800;
export const VAD_MIN_SPEECH_MS = 300;
export const VAD_TICK_MS = 50;
export const VAD_FFT_SIZE = 512;
export const VAD_TIMESLICE_MS = 250;

export const NO_MIC_TRACK = "The active call has no microphone track";
export const CLOSED_BEFORE_DONE = "Call translation socket closed before transcription completed";

export type TranscriptCallback = (text: string, sourceLang: string) => void;

const text = (error: unknown) => (error instanceof Error ? error.message : String(error));

/** 20·log10 of the samples' root mean square; −100 for silence. */
export function levelDb(samples: ArrayLike<number>): number {
  let sum = 0;
  for (let i = 0; i < samples.length; i++) sum += samples[i]! * samples[i]!;
  const rms = samples.length ? Math.sqrt(sum / samples.length) : 0;
  return rms === 0 ? -100 : 20 * Math.log10(rms);
}

/**
 * The pause detector: fed a level every tick, it answers true when a segment ends (speech of
 * at least 300 ms followed by 800 ms at or below −45 dB). A shorter sound (a cough) ends
 * nothing: it stays in the recording, which goes on.
 */
export function speechDetector() {
  let speaking = false;
  let speechStart = 0;
  let silenceStart: number | null = null;
  return (level: number, now: number): boolean => {
    if (level > VAD_THRESHOLD_DB) {
      if (!speaking) {
        speaking = true;
        speechStart = now;
      }
      silenceStart = null;
      return false;
    }
    if (!speaking) return false;
    if (silenceStart === null) silenceStart = now;
    if (now - silenceStart < VAD_SILENCE_MS) return false;
    speaking = false;
    const spoke = silenceStart - speechStart;
    silenceStart = null;
    return spoke >= VAD_MIN_SPEECH_MS;
  };
}

function cloneAudio(stream: MediaStream | null): MediaStream | null {
  const tracks = stream?.getAudioTracks() ?? [];
  return tracks.length ? new MediaStream(tracks.map((track) => track.clone())) : null;
}

function release(stream: MediaStream | null): void {
  for (const track of stream?.getTracks() ?? []) track.stop();
}

function recorder(stream: MediaStream): MediaRecorder {
  const type = recorderType();
  return type ? new MediaRecorder(stream, { mimeType: type }) : new MediaRecorder(stream);
}

export type PttState = "idle" | "recording" | "processing" | "error";

export function usePushToTalkTranscriber() {
  const [state, setState] = useState<PttState>("idle");
  const [error, setError] = useState("");
  const rec = useRef<{ recorder: MediaRecorder; stream: MediaStream; chunks: Blob[] } | null>(null);
  const waiting = useRef<{ done: () => void; fail: (message: string) => void } | null>(null);
  const callback = useRef<TranscriptCallback | null>(null);
  const link = useRef<TranslateLink | null>(null);
  if (!link.current) {
    link.current = new TranslateLink({
      transcript: (words, source) => callback.current?.(words, source),
      chunkDone: () => waiting.current?.done(),
      failed: (message) => waiting.current?.fail(message),
      closed: () => waiting.current?.fail(CLOSED_BEFORE_DONE),
    });
  }

  const releaseRecording = () => {
    const current = rec.current;
    rec.current = null;
    if (!current) return;
    if (current.recorder.state !== "inactive") {
      try {
        current.recorder.stop();
      } catch {
        // already stopped
      }
    }
    release(current.stream);
  };

  const startRecording = useCallback(async (stream: MediaStream | null) => {
    releaseRecording();
    setError("");
    setState("recording");
    try {
      const clone = cloneAudio(stream) ?? (await navigator.mediaDevices.getUserMedia({ audio: true }));
      const made = recorder(clone);
      const chunks: Blob[] = [];
      made.ondataavailable = (event) => {
        if (event.data && event.data.size > 0) chunks.push(event.data);
      };
      rec.current = { recorder: made, stream: clone, chunks };
      made.start();
    } catch (failure) {
      releaseRecording();
      setError(text(failure));
      setState("error");
    }
  }, []);

  const stopAndTranscribe = useCallback(async (language = "auto", onTranscript: TranscriptCallback) => {
    const current = rec.current;
    if (!current) return;
    setState("processing");
    try {
      const blob = await new Promise<Blob>((resolve) => {
        const { recorder: made, chunks } = current;
        made.onstop = () => resolve(new Blob(chunks, { type: made.mimeType || "audio/webm" }));
        if (made.state === "inactive") resolve(new Blob(chunks, { type: made.mimeType || "audio/webm" }));
        else made.stop();
      });
      releaseRecording();
      if (blob.size < MIN_CHUNK_BYTES) {
        setState("idle");
        return;
      }
      const l = link.current!;
      if (!l.open || l.language !== language) await l.connect(language);
      callback.current = onTranscript;
      await new Promise<void>((resolve, reject) => {
        waiting.current = { done: resolve, fail: (message) => reject(new Error(message)) };
        l.sendChunk(blob).catch(reject);
      });
      waiting.current = null;
      setState("idle");
    } catch (failure) {
      waiting.current = null;
      releaseRecording();
      setError(text(failure));
      setState("error");
    }
  }, []);

  const cancel = useCallback(() => {
    waiting.current = null;
    releaseRecording();
    link.current?.end();
    setState("idle");
    setError("");
  }, []);

  useEffect(() => () => cancel(), [cancel]);
  return { state, error, startRecording, stopAndTranscribe, cancel };
}

export type VadState = "idle" | "listening" | "error";

export function useVoiceActivityTranscriber() {
  const [state, setState] = useState<VadState>("idle");
  const [pending, setPending] = useState(0);
  const [error, setError] = useState("");
  const generation = useRef(0);
  const run = useRef<{
    stream: MediaStream;
    context: AudioContext | null;
    timer: ReturnType<typeof setInterval> | null;
    recorder: MediaRecorder | null;
    link: TranslateLink;
    queue: Promise<void>;
  } | null>(null);

  const reset = () => {
    generation.current += 1;
    const current = run.current;
    run.current = null;
    setPending(0);
    if (!current) return;
    if (current.timer !== null) clearInterval(current.timer);
    if (current.recorder && current.recorder.state !== "inactive") {
      current.recorder.onstop = null;
      try {
        current.recorder.stop();
      } catch {
        // already stopped
      }
    }
    void current.context?.close().catch(() => {});
    current.link.end();
    release(current.stream);
  };

  const start = useCallback(async (stream: MediaStream | null, language: string, onTranscript: TranscriptCallback) => {
    reset();
    const mine = generation.current;
    const live = () => generation.current === mine;
    setError("");
    const fail = (message: string) => {
      if (!live()) return;
      reset();
      setError(message);
      setState("error");
    };
    const clone = cloneAudio(stream);
    if (!clone) {
      fail(NO_MIC_TRACK);
      return;
    }
    const link = new TranslateLink({
      transcript: (words, source) => live() && onTranscript(words, source),
      chunkDone: () => live() && setPending((n) => Math.max(0, n - 1)),
      failed: fail,
      closed: () => fail(SOCKET_CLOSED),
    });
    const current = { stream: clone, context: null, timer: null, recorder: null, link, queue: Promise.resolve() } as NonNullable<
      typeof run.current
    >;
    run.current = current;
    try {
      await link.connect(language);
      if (!live()) return;

      const enqueue = (chunks: Blob[], type: string) => {
        current.queue = current.queue.then(async () => {
          if (!live()) return;
          setPending((n) => n + 1);
          const blob = new Blob(chunks, { type: type || "audio/webm" });
          if (blob.size < MIN_CHUNK_BYTES || !link.open) {
            setPending((n) => Math.max(0, n - 1));
            return;
          }
          try {
            await link.sendChunk(blob);
          } catch (failure) {
            setPending((n) => Math.max(0, n - 1));
            fail(text(failure));
          }
        });
      };
      const record = () => {
        const made = recorder(clone);
        const chunks: Blob[] = [];
        made.ondataavailable = (event) => {
          if (event.data && event.data.size > 0) chunks.push(event.data);
        };
        made.onstop = () => {
          enqueue(chunks, made.mimeType);
          if (live() && run.current === current) record();
        };
        current.recorder = made;
        made.start(VAD_TIMESLICE_MS);
      };
      record();

      const context = new AudioContext();
      current.context = context;
      const analyser = context.createAnalyser();
      analyser.fftSize = VAD_FFT_SIZE;
      analyser.smoothingTimeConstant = 0.3;
      context.createMediaStreamSource(clone).connect(analyser);
      const samples = new Float32Array(analyser.fftSize);
      const detect = speechDetector();
      current.timer = setInterval(() => {
        analyser.getFloatTimeDomainData(samples);
        if (detect(levelDb(samples), performance.now()) && current.recorder?.state === "recording") current.recorder.stop();
      }, VAD_TICK_MS);
      setState("listening");
    } catch (failure) {
      fail(text(failure));
    }
  }, []);

  const stop = useCallback(() => {
    reset();
    setState("idle");
  }, []);

  useEffect(() => () => reset(), []);
  return { state, pending, error, start, stop };
}
