// Speaking an answer aloud: the answer without reasoning or markdown, with the route
// abbreviations spelt out so the voice reads them letter by letter, played through the page's
// one audio context. Each `speak` starts a new generation; a synthesis that comes back after a
// newer `speak` or a `stopSpeak` is dropped.
import { useCallback, useEffect, useRef, useState } from "react";
import { audioBytes, runningAudioContext } from "../audio/sharedAudioContext";
import { ttsSynthesize } from "../bridge";
import type { SpeechResult } from "../bridge";
import { cleanModelOutput } from "./thoughts";

const SPEECH_SPEED = 0.8;

// Longest first: "IV/IO" must not become "I.V./IO".
const SPELLED: [RegExp, string][] = [
  [/\bIV\/IO\b/g, "I.V. slash I.O."],
  [/\bIV\/IM\b/g, "I.V. slash I.M."],
  [/\bIV\b/g, "I.V."],
  [/\bIM\b/g, "I.M."],
  [/\bIO\b/g, "I.O."],
  [/\bODT\b/g, "O.D.T."],
];

/** The text the voice reads for an answer; "" when nothing is left to say. */
export function speechText(answer: string): string {
  let text = cleanModelOutput(answer)
    .replace(/\*\*([^*]+)\*\*/g, "$1")
    .replace(/\*([^*]+)\*/g, "$1")
    .replace(/#{1,6}[ \t]+/g, "")
    .replace(/`([^`]+)`/g, "$1")
    .replace(/[*_#`]/g, "")
    .replace(/^[ \t]*\d+\.[ \t]+/gm, "")
    .replace(/^[ \t]*[-•][ \t]+/gm, "")
    .replace(/\n[ \t]*(?:\n[ \t]*)+/g, "\n")
    .replace(/[ \t]+/g, " ")
    .trim();
  for (const [word, spoken] of SPELLED) text = text.replace(word, spoken);
  return text;
}

export interface SpeechPlayer {
  speak: (text: string, lang?: string, voice?: string) => Promise<void>;
  stopSpeak: () => void;
  isSpeaking: boolean;
}

/** A speech player for one screen. */
export function useSpeech(): SpeechPlayer {
  const [isSpeaking, setSpeaking] = useState(false);
  const generation = useRef(0);
  const sources = useRef(new Set<AudioBufferSourceNode>());
  const context = useRef<AudioContext | null>(null);

  const silence = useCallback(() => {
    for (const source of sources.current) {
      source.onended = null;
      try {
        source.stop();
      } catch {
        // never started or already ended
      }
    }
    sources.current.clear();
  }, []);

  const speak = useCallback(
    async (text: string, lang = "en", voice = "auto") => {
      silence();
      const mine = ++generation.current;
      const current = () => generation.current === mine;
      setSpeaking(true);
      try {
        const audio = await runningAudioContext();
        context.current = audio;
        const spoken = speechText(text);
        if (!spoken) {
          if (current()) setSpeaking(false);
          return;
        }
        const response = await ttsSynthesize(spoken, voice, SPEECH_SPEED, lang);
        if (!current()) return;
        if (!response.ok) throw new Error("speech refused");
        const answer = (await response.json()) as SpeechResult;
        if (!current()) return;
        if (!answer.audio_base64) throw new Error("no speech in the answer");
        const buffer = await audio.decodeAudioData(audioBytes(answer.audio_base64));
        if (!current()) return;
        const source = audio.createBufferSource();
        source.buffer = buffer;
        source.connect(audio.destination);
        sources.current.add(source);
        source.onended = () => {
          sources.current.delete(source);
          if (current() && sources.current.size === 0) setSpeaking(false);
        };
        source.start(audio.currentTime + 0.02);
      } catch {
        if (current()) setSpeaking(false);
      }
    },
    [silence],
  );

  const stopSpeak = useCallback(() => {
    silence();
    generation.current++;
    const audio = context.current;
    context.current = null;
    // Suspending drops what the context has already queued; resuming right after leaves it
    // ready for the next player.
    if (audio && audio.state === "running") {
      audio
        .suspend()
        .then(() => audio.resume())
        .catch(() => {});
    }
    setSpeaking(false);
  }, [silence]);

  useEffect(
    () => () => {
      silence();
      generation.current++;
    },
    [silence],
  );

  return { speak, stopSpeak, isSpeaking };
}
