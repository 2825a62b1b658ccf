// The full-screen view of a running call, with its subtitles and translation controls. The
// peer's transcripts are translated into this device's language and spoken one after another,
// the peer's own voice lowered meanwhile.
import { useEffect, useRef, useState } from "react";
import { translateText, ttsSynthesize } from "../bridge";
import { audioBytes, runningAudioContext } from "../audio/sharedAudioContext";
import { useLanguage } from "../i18n";
import { usePushToTalkTranscriber, useVoiceActivityTranscriber } from "./transcribers";
import type { CallSession, IncomingTranscript } from "./useCallSession";
import { useCallMeter } from "./callMeter";

export const SUBTITLE_SHOWN_MS = 10000;
export const DUCKED_VOLUME = 0.2;

interface Subtitles {
  translated: string;
  spoken: string;
  error: string;
  busy: number;
}

/** Plays the peer's transcripts in order; each waits for the previous speech to end. */
export function useSubtitleQueue(engine: CallSession, lang: string) {
  const [state, setState] = useState<Subtitles>({ translated: "", spoken: "", error: "", busy: 0 });
  const call = useRef(0);
  const queue = useRef<Promise<void>>(Promise.resolve());
  const handled = useRef(0);
  const playing = useRef<AudioBufferSourceNode | null>(null);
  const shownAt = useRef(0);

  const setVolume = (volume: number) => {
    const audio = engine.remoteAudio();
    if (audio) audio.volume = volume;
  };

  useEffect(() => {
    if (engine.callActive) return;
    call.current += 1;
    try {
      playing.current?.stop();
    } catch {
      // already ended
    }
    playing.current = null;
    setVolume(1);
    setState({ translated: "", spoken: "", error: "", busy: 0 });
    queue.current = Promise.resolve();
  }, [engine.callActive]);

  const payload: IncomingTranscript | null = engine.incomingPayload;
  useEffect(() => {
    if (!payload || payload.timestamp <= handled.current) return;
    handled.current = payload.timestamp;
    const mine = call.current;
    const live = () => call.current === mine;
    setState((s) => ({ ...s, busy: s.busy + 1 }));
    queue.current = queue.current.then(async () => {
      if (!live()) return;
      setVolume(DUCKED_VOLUME);
      try {
        let translated = payload.text;
        if (payload.source_lang !== lang) {
          const answer = await translateText(payload.text, payload.source_lang, lang);
          if (typeof answer?.translated === "string" && answer.translated) translated = answer.translated;
        }
        if (!live()) return;
        shownAt.current = Date.now();
        setState((s) => ({ ...s, translated, spoken: payload.text, error: "" }));
        const response = await ttsSynthesize(translated, undefined, 1, lang);
        if (!response.ok) throw new Error(`Call speech synthesis failed (${response.status})`);
        const body = (await response.json()) as { audio_base64?: unknown };
        if (!live() || typeof body.audio_base64 !== "string") return;
        const context = await runningAudioContext();
        const buffer = await context.decodeAudioData(audioBytes(body.audio_base64));
        if (!live()) return;
        await new Promise<void>((resolve) => {
          const source = context.createBufferSource();
          source.buffer = buffer;
          source.connect(context.destination);
          source.onended = () => resolve();
          playing.current = source;
          source.start();
        });
        playing.current = null;
      } catch (error) {
        if (live()) setState((s) => ({ ...s, error: error instanceof Error ? error.message : String(error) }));
      } finally {
        if (live()) {
          setState((s) => {
            const busy = Math.max(0, s.busy - 1);
            if (busy === 0) setVolume(1);
            return { ...s, busy };
          });
        }
      }
    });
  }, [payload, lang]);

  // the subtitle leaves 10 s after it was last set
  useEffect(() => {
    if (!state.translated) return;
    const timer = setTimeout(() => setState((s) => ({ ...s, translated: "", spoken: "" })), SUBTITLE_SHOWN_MS);
    return () => clearTimeout(timer);
  }, [state.translated, state.spoken]);

  return state;
}

type Mode = "ptt" | "vad";

function dotColor(engine: CallSession): string {
  if (engine.callPhase === "connected" && engine.translationChannelReady) return "#2ecc71";
  if (engine.callPhase === "connected" || engine.callPhase === "ringing") return "#f39c12";
  return "#3498db";
}

function phaseText(engine: CallSession): string {
  if (engine.callPhase === "connected") return "Translation link…";
  if (engine.callPhase === "ringing") return "Ringing…";
  if (engine.callPhase === "connecting") return "Connecting…";
  return "Starting…";
}

// The two parts that follow the meter; the rest of the view does not draw again with it.
function CallClock({ engine }: { engine: CallSession }) {
  const { duration } = useCallMeter(engine.meter);
  return <>{engine.fmtDuration(duration)}</>;
}

function CallAvatar({ engine, initial }: { engine: CallSession; initial: string }) {
  const { level } = useCallMeter(engine.meter);
  return (
    <div className="call-avatar" style={{ boxShadow: `0 0 0 ${level / 4}px rgba(46, 204, 113, 0.45)` }}>
      {initial}
    </div>
  );
}

export function CallView({ engine }: { engine: CallSession }) {
  const { t, lang } = useLanguage();
  const subtitles = useSubtitleQueue(engine, lang);
  const ptt = usePushToTalkTranscriber();
  const vad = useVoiceActivityTranscriber();
  const [showSubtitles, setShowSubtitles] = useState(true);
  const [mode, setMode] = useState<Mode>("ptt");
  const [own, setOwn] = useState<{ text: string; sent: boolean; at: number } | null>(null);
  const [vadRun, setVadRun] = useState(0);

  const connected = engine.callPhase === "connected";
  const ready = connected && engine.translationChannelReady;
  const unmute = engine.setLocalMicMuted;

  // the language the conductor heard, which is the interface language unless it found another
  const onTranscript = (words: string, heard: string) => {
    const sent = engine.sendTranscriptPayload(words, heard || lang);
    setOwn({ text: words, sent, at: Date.now() });
  };
  const transcriptRef = useRef(onTranscript);
  transcriptRef.current = onTranscript;

  // a push-to-talk failure gives the microphone back to the call
  useEffect(() => {
    if (ptt.state === "error") unmute(false);
  }, [ptt.state, unmute]);

  // the end of the call ends every recording and gives the microphone back
  const { cancel } = ptt;
  useEffect(() => {
    if (engine.callActive) return;
    cancel();
    setOwn(null);
  }, [engine.callActive, cancel]);

  const vadWanted = mode === "vad" && engine.callActive && ready && !engine.callMuted;
  const { start: vadStart, stop: vadStop } = vad;
  useEffect(() => {
    if (!vadWanted) {
      vadStop();
      return;
    }
    void vadStart(engine.getLocalStream(), lang, (words, heard) => transcriptRef.current(words, heard));
    return () => vadStop();
  }, [vadWanted, vadRun, lang, vadStart, vadStop, engine]);

  useEffect(() => {
    if (!own) return;
    const timer = setTimeout(() => setOwn(null), SUBTITLE_SHOWN_MS);
    return () => clearTimeout(timer);
  }, [own]);

  if (!engine.callActive) return null;

  const pttFree = ptt.state === "idle" || ptt.state === "error";
  const modeEnabled = pttFree && ready;
  const choose = (next: Mode) => {
    if (ptt.state === "error") ptt.cancel();
    if (next === "vad" && vad.state === "error") setVadRun((n) => n + 1);
    setMode(next);
  };

  let talkLabel: string;
  if (ptt.state === "recording") talkLabel = "🔴 Stop & Send";
  else if (ptt.state === "processing") talkLabel = "⏳ Processing";
  else if (ptt.state === "error") talkLabel = "Retry translation";
  else if (!ready) talkLabel = "Translation connecting…";
  else if (engine.callMuted) talkLabel = "Unmute to translate";
  else talkLabel = "Tap to Translate";
  const talkDisabled = ptt.state === "processing" || (pttFree && !(ready && !engine.callMuted));

  const talk = () => {
    if (ptt.state === "recording") {
      unmute(false);
      void ptt.stopAndTranscribe(lang, (words, heard) => transcriptRef.current(words, heard));
      return;
    }
    unmute(true);
    void ptt.startRecording(engine.getLocalStream());
  };

  let vadStatus: string;
  if (!ready) vadStatus = "Translation connecting…";
  else if (engine.callMuted) vadStatus = "VAD paused (muted)";
  else if (vad.state === "error") vadStatus = "VAD error";
  else if (vad.pending > 0) vadStatus = `Transcribing (${vad.pending})`;
  else vadStatus = "VAD listening";

  const error = engine.callError || ptt.error || vad.error || subtitles.error;
  const initial = (engine.callTarget.trim()[0] ?? "?").toUpperCase();
  const pulsing = !ready;

  return (
    <div className="call-view" role="dialog" data-phase={engine.callPhase}>
      <div className="call-header">
        <span className={"call-dot" + (pulsing ? " pulsing" : "")} style={{ background: dotColor(engine) }} />
        <span className="call-target">{engine.callTarget}</span>
        <span className="call-phase">{connected && engine.translationChannelReady ? <CallClock engine={engine} /> : phaseText(engine)}</span>
        {connected && !engine.translationChannelReady && <span className="call-badge">Translation link…</span>}
        {subtitles.busy > 0 && <span className="call-badge translating">Translating...</span>}
      </div>
      <div className="call-body">
        {engine.callType === "video" ? (
          <>
            <video className="call-remote-video" ref={engine.setRemoteVideo} autoPlay playsInline />
            <video className="call-local-video" ref={engine.setLocalVideo} autoPlay playsInline muted />
          </>
        ) : (
          <div className="call-voice">
            <CallAvatar engine={engine} initial={initial} />
            <div className="call-voice-label">Voice Call</div>
          </div>
        )}
      </div>
      {showSubtitles && (subtitles.translated || own) && (
        <div className="call-subtitles">
          {subtitles.translated && (
            <div className="call-subtitle">
              {subtitles.spoken && subtitles.spoken !== subtitles.translated && (
                <div className="call-subtitle-spoken">{subtitles.spoken}</div>
              )}
              <div className="call-subtitle-text">{subtitles.translated}</div>
            </div>
          )}
          {own && (
            <div className="call-own">
              <div className="call-own-heading">{own.sent ? "You · transcript sent" : "You · transcript not sent"}</div>
              <div>{own.text}</div>
            </div>
          )}
        </div>
      )}
      <div className="call-translation">
        {error && (
          <div className="call-error" role="alert">
            {error}
          </div>
        )}
        <div className="call-modes">
          <button
            type="button"
            className={"call-cc" + (showSubtitles ? " active" : "")}
            title={showSubtitles ? "Hide Subtitles" : "Show Subtitles"}
            onClick={() => setShowSubtitles((shown) => !shown)}
          >
            CC
          </button>
          <button
            type="button"
            className={mode === "ptt" ? "active" : ""}
            title="Push-to-talk translation for loud environments"
            disabled={!modeEnabled}
            onClick={() => choose("ptt")}
          >
            PTT
          </button>
          <button
            type="button"
            className={mode === "vad" ? "active" : ""}
            title="Automatic pause detection for quieter environments"
            disabled={!modeEnabled}
            onClick={() => choose("vad")}
          >
            Auto
          </button>
        </div>
        {mode === "ptt" ? (
          <button type="button" className="call-talk" disabled={talkDisabled} onClick={talk}>
            {talkLabel}
          </button>
        ) : (
          <div className="call-vad-status">{vadStatus}</div>
        )}
      </div>
      <div className="call-controls">
        <button
          type="button"
          className="call-mute"
          title={engine.callMuted ? t("comms.unmute", "Unmute") : t("comms.mute", "Mute")}
          onClick={engine.toggleMute}
        >
          {engine.callMuted ? "🔇" : "🎙️"}
        </button>
        <button type="button" className="call-end" title={t("comms.end_call", "End call")} onClick={engine.endCall}>
          ❌
        </button>
      </div>
    </div>
  );
}
