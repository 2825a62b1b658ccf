// The translator between a responder (left, the interface language) and a partner (right):
// typed text, one recorded turn at a time, or continuous live speech. Leaving it closes the
// live session and the turn recorder with their microphone (their hooks own them).
import { useCallback, useEffect, useRef, useState } from "react";
import type { KeyboardEvent } from "react";
import { errorText, translateText, ttsSynthesize } from "../bridge";
import type { SpeechResult } from "../bridge";
import { useLanguage } from "../i18n";
import { direction, isTranslatorLanguage, localisedName, nativeName, translatorLanguages } from "./languages";
import type { Side } from "./liveSession";
import { useLiveTranslation } from "./useLiveTranslation";
import { useTurnRecorder } from "./useTurnRecorder";

export const NO_TRANSLATION = "Translation model returned no translated text";

type Mode = "text" | "stream" | "speak";

export interface TranslatorMessage {
  id: number;
  side: Side;
  text: string;
  lang: string;
  originalText: string;
  timestamp: number;
}

// Message ids count for the page's life.
let nextMessageId = 1;

const SIDE_COLOURS: Record<Side, string> = { left: "#38bdf8", right: "#f59e0b" };

export function TranslatorPanel({ onClose }: { onClose: () => void }) {
  const { lang: uiLang, t } = useLanguage();
  const left = isTranslatorLanguage(uiLang) ? uiLang : "en";
  const [right, setRight] = useState(() => (uiLang === "en" ? "es" : "en"));
  const [side, setSide] = useState<Side>("left");
  const [messages, setMessages] = useState<TranslatorMessage[]>([]);
  const [input, setInput] = useState("");
  const [busy, setBusy] = useState(false);
  const [playingId, setPlayingId] = useState<number | null>(null);
  const [mode, setMode] = useState<Mode>("stream");
  const [autoPlay, setAutoPlay] = useState(true);
  const [restart, setRestart] = useState(false);
  const live = useLiveTranslation();
  const turn = useTurnRecorder();
  const end = useRef<HTMLDivElement | null>(null);
  const box = useRef<HTMLTextAreaElement | null>(null);

  const langOf = (which: Side) => (which === "left" ? left : right);
  const active = langOf(side);
  const other = langOf(side === "left" ? "right" : "left");

  const play = useCallback(async (message: TranslatorMessage) => {
    setPlayingId(message.id);
    try {
      const response = await ttsSynthesize(message.text, "auto", 1, message.lang);
      if (!response.ok) throw new Error("speech refused");
      const answer = (await response.json()) as SpeechResult;
      const audio64 = answer.audio_base64 ?? "";
      if (!audio64) throw new Error("no speech");
      const comma = audio64.indexOf(",");
      const audio = new Audio("data:audio/wav;base64," + (comma >= 0 ? audio64.slice(comma + 1) : audio64));
      const done = () => setPlayingId((id) => (id === message.id ? null : id));
      audio.onended = done;
      audio.onerror = done;
      await audio.play();
    } catch {
      setPlayingId((id) => (id === message.id ? null : id));
    }
  }, []);

  const send = useCallback(async () => {
    const text = input.trim();
    if (!text || busy) return;
    setBusy(true);
    try {
      const answer = await translateText(text, active, other);
      const translated = typeof answer?.translated === "string" ? answer.translated : "";
      if (!translated.trim()) throw new Error(NO_TRANSLATION);
      const message: TranslatorMessage = {
        id: nextMessageId++,
        side,
        text: translated,
        lang: other,
        originalText: text,
        timestamp: Date.now(),
      };
      setMessages((list) => [...list, message]);
      setInput("");
      if (autoPlay) void play(message);
    } catch (failure) {
      setInput((held) => held + "\n[ERROR: " + errorText(failure) + "]");
    } finally {
      setBusy(false);
    }
  }, [input, busy, active, other, side, autoPlay, play]);

  // A recognised turn goes into the box to be corrected and sent.
  const lastTurn = useRef(0);
  useEffect(() => {
    if (!turn.result || turn.result.id === lastTurn.current) return;
    lastTurn.current = turn.result.id;
    const transcript = turn.result.transcript;
    setInput((held) => (held ? held + " " + transcript : transcript));
  }, [turn.result]);

  const startLive = useCallback(
    (which: Side) => {
      const source = langOf(which);
      const target = langOf(which === "left" ? "right" : "left");
      void live.start({ targetLang: target, sourceLang: source, side: which });
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [live.start, left, right],
  );

  // After a side switch, start again once the stopped session or recording is idle.
  useEffect(() => {
    if (!restart) return;
    if (mode === "speak" && live.state === "idle") {
      setRestart(false);
      startLive(side);
    } else if (mode === "stream" && turn.state === "idle") {
      setRestart(false);
      void turn.start(langOf(side));
    } else if (mode === "text") {
      setRestart(false);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [restart, mode, live.state, turn.state, side]);

  const switchSide = () => {
    if (mode === "speak" && live.active) {
      live.stop(true);
      setRestart(true);
    } else if (mode === "stream" && turn.state === "listening") {
      turn.stop(true);
      setRestart(true);
    }
    setSide((current) => (current === "left" ? "right" : "left"));
  };

  const microphone = () => {
    if (mode === "speak") {
      if (live.active && live.state !== "error") live.stop();
      else startLive(side);
    } else if (turn.state === "listening") {
      turn.stop();
    } else {
      void turn.start(active || "auto");
    }
  };

  const chooseMode = (next: Mode) => {
    if (turn.state === "listening" && next !== "stream") turn.stop();
    if (live.active && next !== "speak") live.stop();
    setMode(next);
  };

  useEffect(() => {
    end.current?.scrollIntoView?.({ block: "end" });
  }, [messages, live.segments, input, live.translating]);

  useEffect(() => {
    const area = box.current;
    if (!area) return;
    area.style.height = "auto";
    area.style.height = Math.min(area.scrollHeight, 120) + "px";
  }, [input]);

  const onKey = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key === "Enter" && !event.shiftKey) {
      event.preventDefault();
      void send();
    }
  };

  let status = "";
  if (mode === "speak") {
    if (live.error) status = live.error;
    else if (live.listening) status = "🎤 " + t("translator.status_listening_live", "Listening — pause to translate");
    else if (live.translating || live.playing || live.state === "processing")
      status = "⚡ " + t("translator.status_processing", "Translating…");
  } else if (turn.error) status = turn.error;
  else if (turn.state === "listening") status = "🎤 " + t("translator.status_listening", "Listening…");
  else if (turn.state === "transcribing") status = "🔍 " + t("translator.status_transcribing", "Transcribing…");
  else if (turn.state === "error") status = "❌ " + t("translator.status_error", "Speech recognition failed");

  const pair = (from: string, to: string) => localisedName(from, uiLang) + " → " + localisedName(to, uiLang);
  const empty = mode === "speak" ? live.segments.length === 0 : messages.length === 0;
  const micDisabled =
    mode === "speak" ? live.state === "processing" : turn.state === "transcribing" || playingId !== null;
  const micTitle =
    mode === "speak"
      ? live.active && live.state !== "error"
        ? t("translator.stop_cadence", "Stop continuous translation")
        : t("translator.start_cadence", "Start continuous translation")
      : t("translator.voice_input", "Voice input");
  const bars = Math.max(0, Math.min(16, Math.round(((live.level + 70) / 60) * 16)));

  return (
    <div className="translator-panel">
      <div className="translator-header">
        <span className="translator-side translator-left" style={{ color: SIDE_COLOURS.left }}>
          {nativeName(left)}{" "}
          <span title={t("translator.system_locked", "Language locked to global system locale")}>(System)</span>
        </span>
        <button
          type="button"
          className="translator-switch"
          aria-label={t("translator.switch_side", "Switch speaker")}
          aria-pressed={side === "right"}
          onClick={switchSide}
        >
          {side === "left" ? "→" : "←"}
        </button>
        <select
          className="translator-partner"
          value={right}
          aria-label={t("translator.partner_language", "Partner language")}
          onChange={(event) => setRight(event.target.value)}
          style={{ color: SIDE_COLOURS.right }}
        >
          {translatorLanguages.map((language) => (
            <option key={language.code} value={language.code}>
              {language.name}
            </option>
          ))}
        </select>
        <button type="button" title={t("translator.back_to_chat", "Back to chat")} onClick={onClose}>
          ✕
        </button>
      </div>
      <div className="translator-modes">
        {(
          [
            ["text", "translator.text_mode", "Text"],
            ["speak", "translator.speak_mode", "Speak"],
            ["stream", "translator.stream_mode", "Stream"],
          ] as const
        ).map(([which, key, fallback]) => (
          <button key={which} type="button" aria-pressed={mode === which} onClick={() => chooseMode(which)}>
            {t(key, fallback)}
          </button>
        ))}
        <button type="button" aria-pressed={autoPlay} onClick={() => setAutoPlay((on) => !on)}>
          {t("translator.auto_play", "Auto Play")}
        </button>
      </div>
      <div className="translator-messages">
        {empty && (
          <div className="translator-hint">
            <div>{t("translator.turn_based", "Take turns: one side speaks or types, the other hears the translation.")}</div>
            <div>
              {t("translator.empty_hint", "{left} ⇄ {right}")
                .split(/(\{left\}|\{right\})/)
                .map((part, i) =>
                  part === "{left}" ? (
                    <span key={i} style={{ color: SIDE_COLOURS.left }}>{nativeName(left)}</span>
                  ) : part === "{right}" ? (
                    <span key={i} style={{ color: SIDE_COLOURS.right }}>{nativeName(right)}</span>
                  ) : (
                    part
                  ),
                )}
            </div>
          </div>
        )}
        {mode !== "speak" &&
          messages.map((message) => {
            const from = langOf(message.side);
            return (
              <div key={message.id} className={"translator-message translator-" + message.side} data-side={message.side}>
                <div className="translator-speaker">{t("translator.speaker", "{lang} speaker").replace("{lang}", nativeName(from))}</div>
                <div className="translator-langs">{pair(from, message.lang)}</div>
                <div className="translator-original" dir={direction(from)}>{message.originalText}</div>
                <hr />
                <div className="translator-translation" dir={direction(message.lang)}>{message.text}</div>
                <button
                  type="button"
                  title={t("translator.replay", "Speak")}
                  disabled={playingId !== null}
                  onClick={() => void play(message)}
                >
                  {playingId === message.id ? t("translator.playing", "Playing…") : t("translator.replay", "Speak")}
                </button>
                <button
                  type="button"
                  title="Correct and translate again"
                  onClick={() => {
                    setSide(message.side);
                    setInput(message.originalText);
                  }}
                >
                  {t("translator.correct", "Correct")}
                </button>
              </div>
            );
          })}
        {mode === "speak" &&
          live.segments.map((segment) => {
            const source = segment.sourceLang && segment.sourceLang !== "auto" ? segment.sourceLang : langOf(segment.speakerSide);
            return (
              <div
                key={segment.segmentId}
                className={"translator-message translator-" + segment.speakerSide}
                data-side={segment.speakerSide}
                data-segment={segment.segmentId}
              >
                <div className="translator-speaker">{t("translator.speaker", "{lang} speaker").replace("{lang}", nativeName(source))}</div>
                <div className="translator-langs">{pair(source, segment.targetLang)}</div>
                <div className="translator-original" dir={direction(source)}>{segment.transcript}</div>
                <hr />
                <div className="translator-translation" dir={direction(segment.targetLang)}>
                  {segment.translation || "..."}
                </div>
              </div>
            );
          })}
        {mode === "speak" && (live.translating || live.playing) && (
          <div className="translator-working">
            {live.playing
              ? t("translator.status_speaking_translation", "Speaking the translation…")
              : t("translator.processing_stream", "Translating what was said…")}
          </div>
        )}
        <div ref={end} />
      </div>
      {status && <div className="translator-status" role="status">{status}</div>}
      <div className="translator-footer">
        {mode !== "text" && (
          <button type="button" className="translator-mic" title={micTitle} disabled={micDisabled} onClick={microphone}>
            🎤
          </button>
        )}
        {mode === "speak" ? (
          <div className="translator-levels" aria-hidden="true">
            {Array.from({ length: 16 }, (_, i) => (
              <span key={i} className={i < bars ? "on" : ""} />
            ))}
          </div>
        ) : (
          <>
            <textarea
              ref={box}
              value={input}
              dir={direction(active)}
              placeholder={t("translator.type_in", "Type in {lang}...").replace("{lang}", nativeName(active))}
              onChange={(event) => setInput(event.target.value)}
              onKeyDown={onKey}
            />
            <button
              type="button"
              className="translator-send"
              disabled={busy || !input.trim()}
              onClick={() => void send()}
            >
              {t("translator.send", "Translate")}
            </button>
          </>
        )}
      </div>
    </div>
  );
}
