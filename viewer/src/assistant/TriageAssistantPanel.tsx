// The assistant side panel: a question, optionally with a picture, answered by the local model
// in Quick or Deep depth, shown in the interface language and spoken on request. Conversations
// live only in memory, for as long as the panel stays mounted.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { ClipboardEvent, DragEvent, KeyboardEvent } from "react";
import { translateText } from "../bridge";
import { sharedAudioContext } from "../audio/sharedAudioContext";
import { HelpButton } from "../help/HelpButton";
import { useLanguage } from "../i18n";
import { newRequestId, stopInference, streamInference } from "../llm/inference";
import { useSpeech } from "../llm/speech";
import { ThoughtTagStream, normalizeThoughtTags, visibleAnswerText } from "../llm/thoughts";
import { useFrameCoalescer } from "../llm/frames";
import { useVoiceNote } from "../llm/useVoiceNote";
import { answerToSpeech, tidyAnswer } from "../prompts/answers";
import { routeIntent } from "../prompts/intent";
import { buildSystemPrompt } from "../prompts/systemPrompt";
import { outputSchemas, promptTemplates, templateRequest, triageTemplate } from "../prompts/templates";
import { TranslatorPanel } from "../translator/TranslatorPanel";
import { AnswerView } from "./AnswerView";
import { dropAnswerTranslations, useAnswerTranslations } from "./answerTranslations";

export const NO_OUTPUT = "Inference protocol completed without any model output";
export const NO_ENGLISH = "Translation model returned no English text";

export const LOADING_TIPS = [
  "After provisioning, KIVO runs without cloud inference or telemetry.",
  "Four local model packs power speech, translation, medical reasoning, and voice synthesis.",
  "KIVO is designed for humanitarian care in conflict, disaster, and resource-limited settings.",
  "KIVO exposes 42 selectable language codes.",
  "Patient records are encrypted at rest; exports and handoffs require explicit operator action.",
  "MedGemma output is advisory and requires qualified human review.",
  "whisper.cpp performs local speech recognition; Kurdish input uses auto-detection.",
  "NLLB-200 supplies translation for KIVO’s 42 selectable language codes.",
  "eSpeak and KIVO’s custom phoneme map drive Kokoro’s bounded speech vocabulary.",
  "Verified model packs persist across normal application upgrades.",
];
// fade in, stay, fade out
const TIP_PHASES_MS = [1000, 4000, 1000];

export interface ChatMessage {
  role: "user" | "assistant";
  content: string;
  image?: string;
}

export interface ChatThread {
  id: string;
  title: string;
  messages: ChatMessage[];
  timestamp: number;
}

const IMAGE_SIDE = 512;
const IMAGE_QUALITY = 0.8;

/** Both sides scaled so that the longer one is at most 512 pixels. */
export function scaledSize(width: number, height: number): { width: number; height: number } {
  const longer = Math.max(width, height);
  if (longer <= IMAGE_SIDE) return { width, height };
  const scale = IMAGE_SIDE / longer;
  return { width: Math.round(width * scale), height: Math.round(height * scale) };
}

function readPicture(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const url = URL.createObjectURL(file);
    const image = new Image();
    image.onload = () => {
      URL.revokeObjectURL(url);
      const size = scaledSize(image.naturalWidth || image.width, image.naturalHeight || image.height);
      const canvas = document.createElement("canvas");
      canvas.width = size.width;
      canvas.height = size.height;
      const context = canvas.getContext("2d");
      if (!context) return reject(new Error("no canvas"));
      context.drawImage(image, 0, 0, size.width, size.height);
      resolve(canvas.toDataURL("image/jpeg", IMAGE_QUALITY));
    };
    image.onerror = () => {
      URL.revokeObjectURL(url);
      reject(new Error("not a picture"));
    };
    image.src = url;
  });
}

function failureText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return "Unknown error";
}

function WaitingView({ onStop }: { onStop: () => void }) {
  const [tip, setTip] = useState(0);
  const [phase, setPhase] = useState(0);
  useEffect(() => {
    const timer = setTimeout(() => {
      if (phase < 2) setPhase(phase + 1);
      else {
        setPhase(0);
        setTip((tip + 1) % LOADING_TIPS.length);
      }
    }, TIP_PHASES_MS[phase]);
    return () => clearTimeout(timer);
  }, [tip, phase]);
  return (
    <div className="triage-waiting">
      <span className="triage-spinner" aria-hidden="true" />
      <div className={"triage-tip triage-tip-" + ["in", "shown", "out"][phase]}>{LOADING_TIPS[tip]}</div>
      <button type="button" className="triage-stop" onClick={onStop}>
        ◼ Stop
      </button>
    </div>
  );
}

export function TriageAssistantPanel({ onClose }: { onClose: () => void }) {
  const { lang, t } = useLanguage();
  const [messages, setMessages] = useState<ChatMessage[]>([]);
  const [threads, setThreads] = useState<ChatThread[]>([]);
  const [threadId, setThreadId] = useState<string | null>(null);
  const [mode, setMode] = useState<"quick" | "deep">("quick");
  const [picture, setPicture] = useState<string | null>(null);
  const [input, setInput] = useState("");
  const [busy, setBusy] = useState(false);
  const [generating, setGenerating] = useState(false);
  const [partial, setPartial] = useState("");
  const [revealIndex, setRevealIndex] = useState<number | null>(null);
  const [speakingIndex, setSpeakingIndex] = useState<number | null>(null);
  const [showThreads, setShowThreads] = useState(false);
  const [showTranslator, setShowTranslator] = useState(false);
  const stopRequested = useRef(false);
  // A later question must not hear the tokens of one that was stopped.
  const requestSeq = useRef(0);
  const voiceNote = useVoiceNote(lang);
  // tokens arrive faster than the screen is drawn: the streaming bubble follows once a frame
  const partialFrame = useFrameCoalescer();
  const fileInput = useRef<HTMLInputElement | null>(null);
  const end = useRef<HTMLDivElement | null>(null);
  const { speak, stopSpeak, isSpeaking } = useSpeech();

  const answers = useMemo(
    () => messages.filter((message) => message.role === "assistant" && message.content.trim()).map((m) => m.content),
    [messages],
  );
  const { shown, translating } = useAnswerTranslations(answers, lang);

  // The open conversation is kept as the most recently changed thread.
  useEffect(() => {
    if (messages.length === 0) return;
    const id = threadId ?? "thread-" + Date.now();
    if (!threadId) setThreadId(id);
    const first = messages[0]?.content ?? "";
    const thread: ChatThread = { id, title: first ? first.slice(0, 50) : "New Chat", messages, timestamp: Date.now() };
    setThreads((list) => [...list.filter((item) => item.id !== id), thread]);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [messages]);

  useEffect(() => {
    if (!isSpeaking) setSpeakingIndex(null);
  }, [isSpeaking]);

  useEffect(() => {
    end.current?.scrollIntoView?.({ block: "end" });
  }, [messages, partial, busy]);

  // A running answer is stopped when the panel goes, which ends its stream and so closes its
  // socket.
  const inFlight = useRef(false);
  useEffect(
    () => () => {
      stopRequested.current = true;
      if (inFlight.current) stopInference().catch(() => {});
    },
    [],
  );

  const send = useCallback(async () => {
    const question = input.trim();
    if ((!question && !picture) || busy) return;
    const image = picture;
    const mine = ++requestSeq.current;
    const dropped = () => stopRequested.current || mine !== requestSeq.current;
    setInput("");
    setPicture(null);
    stopRequested.current = false;
    setGenerating(false);
    setPartial("");
    setBusy(true);
    const addAnswer = (content: string, reveal = false) =>
      setMessages((list) => {
        if (reveal) setRevealIndex(list.length);
        return [...list, { role: "assistant", content }];
      });
    try {
      let english = question;
      if (lang !== "en" && question) {
        try {
          const answer = await translateText(question, lang, "en");
          english = typeof answer?.translated === "string" ? answer.translated.trim() : "";
          if (!english) throw new Error(NO_ENGLISH);
        } catch (error) {
          addAnswer("[Error] Input translation failed: " + failureText(error));
          return;
        }
      }
      const userMessage: ChatMessage = { role: "user", content: question || t("triage.image_sent", "Analyze this image") };
      if (image) userMessage.image = image;
      setMessages((list) => [...list, userMessage]);
      const turn = english || "Analyze this image.";
      const key = triageTemplate(mode, image !== null);
      const intentMode = image ? "VISION" : mode === "deep" ? "TEXT_DEEP" : "TEXT_QUICK";
      try {
        const routed = await routeIntent(turn, intentMode);
        const system = buildSystemPrompt(promptTemplates[key], routed.reference, outputSchemas[key]);
        const stream = new ThoughtTagStream();
        inFlight.current = true;
        await streamInference(
          {
            prompt: turn,
            system,
            maxTokens: templateRequest[key].maxTokens,
            temperature: templateRequest[key].temperature,
            imageB64: image,
            modelId: "medgemma",
            requestId: newRequestId("triage"),
            timeoutMs: mode === "deep" ? 180_000 : 90_000,
          },
          (token) => {
            if (!token || dropped()) return;
            setGenerating(true);
            stream.push(token);
            partialFrame.schedule(() => {
              if (!dropped()) setPartial(visibleAnswerText(stream.text));
            });
          },
        ).finally(() => {
          partialFrame.cancel();
          if (mine === requestSeq.current) inFlight.current = false;
        });
        const accumulated = stream.text;
        if (dropped()) return;
        if (!accumulated.trim()) throw new Error(NO_OUTPUT);
        addAnswer(normalizeThoughtTags(tidyAnswer(accumulated)), true);
      } catch (error) {
        if (dropped()) return;
        addAnswer("[Error] " + t("triage.error_prefix", "Error") + ": " + failureText(error));
      }
    } finally {
      if (mine === requestSeq.current) {
        setBusy(false);
        setGenerating(false);
        setPartial("");
      }
    }
  }, [input, picture, busy, lang, mode, t]);

  const stop = () => {
    stopRequested.current = true;
    stopInference().catch(() => {});
    setBusy(false);
    setPartial("");
  };

  const takeFile = (file: File | null | undefined) => {
    if (!file || !file.type.startsWith("image/")) return;
    readPicture(file).then(setPicture, () => {});
  };

  const onPaste = (event: ClipboardEvent) => {
    for (const item of event.clipboardData?.items ?? []) {
      if (item.kind === "file" && item.type.startsWith("image/")) {
        event.preventDefault();
        takeFile(item.getAsFile());
        return;
      }
    }
  };

  const onDrop = (event: DragEvent) => {
    const file = event.dataTransfer?.files?.[0];
    if (!file) return;
    event.preventDefault();
    takeFile(file);
  };

  const voice = async () => {
    const running = await voiceNote.press();
    if (!running) return;
    const note = await running.stop();
    const text = note?.text ?? "";
    if (text) setInput((held) => (held.trim() ? held + " " + text : text));
  };

  const speakMessage = (index: number, english: string) => {
    if (speakingIndex === index) {
      stopSpeak();
      const context = sharedAudioContext();
      void context
        .suspend()
        .then(() => new Promise((resolve) => setTimeout(resolve, 50)))
        .then(() => context.resume())
        .catch(() => {});
      setSpeakingIndex(null);
      return;
    }
    setSpeakingIndex(index);
    const translated = lang !== "en" ? shown.get(english) : undefined;
    void speak(translated ?? answerToSpeech(english), lang, "auto");
  };

  const clear = () => {
    if (!window.confirm(t("triage.clear_confirm", "Clear this conversation?"))) return;
    setMessages([]);
    setThreadId(null);
    setRevealIndex(null);
    dropAnswerTranslations();
  };

  const deleteThread = (id: string) => {
    if (!window.confirm("Delete this conversation? This cannot be undone.")) return;
    setThreads((list) => list.filter((thread) => thread.id !== id));
    if (id === threadId) {
      setThreadId(null);
      setMessages([]);
    }
  };

  const onKey = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key === "Enter" && !event.shiftKey) {
      event.preventDefault();
      void send();
    }
  };

  return (
    <div className="triage-panel" onDragOver={(event) => event.preventDefault()} onDrop={onDrop} onPaste={onPaste}>
      <div className="triage-header">
        <button type="button" title={t("triage.chat_history", "Chat history")} onClick={() => setShowThreads((on) => !on)}>
          Threads
        </button>
        <button type="button" title={t("triage.translator", "Translator")} onClick={() => setShowTranslator(true)}>
          Translate
        </button>
        <button
          type="button"
          className="triage-mode"
          title={mode === "quick" ? "Quick: concise bottom-line answer" : "Deep: systematic reasoning with differential diagnosis"}
          onClick={() => setMode((current) => (current === "quick" ? "deep" : "quick"))}
        >
          {mode === "quick" ? "Quick" : "Deep"}
        </button>
        {messages.length > 0 && (
          <button type="button" title={t("triage.clear_chat", "Clear chat")} onClick={clear}>
            Clear
          </button>
        )}
        <button type="button" className="triage-close" onClick={onClose}>
          X
        </button>
      </div>
      {showThreads && (
        <div className="triage-threads">
          <button
            type="button"
            onClick={() => {
              setMessages([]);
              setThreadId(null);
              setShowThreads(false);
            }}
          >
            {"+ " + t("triage.new_btn", "New")}
          </button>
          {threads.length === 0 && <div className="triage-no-threads">{t("triage.no_saved", "No saved chats yet")}</div>}
          {[...threads].reverse().map((thread) => (
            <div key={thread.id} className="triage-thread">
              <button
                type="button"
                className="triage-thread-open"
                onClick={() => {
                  setThreadId(thread.id);
                  setMessages(thread.messages);
                  setRevealIndex(null);
                  setShowThreads(false);
                }}
              >
                <span>{thread.title}</span>
                <span>{thread.messages.length + " msgs - " + new Date(thread.timestamp).toLocaleDateString()}</span>
              </button>
              <button type="button" aria-label="Delete" onClick={() => deleteThread(thread.id)}>
                X
              </button>
            </div>
          ))}
        </div>
      )}
      <div className="triage-messages">
        {messages.map((message, index) => {
          const translated = message.role === "assistant" && lang !== "en" ? shown.get(message.content) : undefined;
          return (
            <div key={index} className={"triage-message triage-" + message.role}>
              <div className="triage-role">{message.role === "user" ? "YOU" : "TRIAGE AI"}</div>
              {message.role === "user" ? (
                <>
                  <div className="triage-user-text">{message.content}</div>
                  {message.image && <img className="triage-user-image" src={message.image} alt="" />}
                </>
              ) : (
                <>
                  {translated !== undefined ? (
                    <>
                      <AnswerView text={translated} reveal={index === revealIndex} />
                      <details className="triage-original">
                        <summary>Original (English)</summary>
                        <AnswerView text={message.content} />
                      </details>
                    </>
                  ) : (
                    <AnswerView text={message.content} reveal={index === revealIndex} />
                  )}
                  <button
                    type="button"
                    className="triage-speak"
                    disabled={speakingIndex !== null && speakingIndex !== index}
                    onClick={() => speakMessage(index, message.content)}
                  >
                    {speakingIndex === index ? "◼ Stop" : "▶ Speak"}
                  </button>
                </>
              )}
            </div>
          );
        })}
        {busy && !partial && <WaitingView onStop={stop} />}
        {busy && partial && (
          <div className="triage-message triage-assistant triage-streaming">
            <div className="triage-role">TRIAGE AI</div>
            <AnswerView text={partial} streaming />
          </div>
        )}
        {translating && <div className="triage-translating">{t("comms.translating", "Translating messages…")}</div>}
        <div ref={end} />
      </div>
      <div className="triage-footer">
        {picture && (
          <div className="triage-preview">
            <img src={picture} alt="" />
            <button type="button" title="Remove image" onClick={() => setPicture(null)}>
              X
            </button>
          </div>
        )}
        <HelpButton helpKey="help.triage" />
        <button
          type="button"
          className={"triage-voice" + (voiceNote.recording ? " recording" : "")}
          title={t("triage.voice_input", "Voice input")}
          onClick={() => void voice()}
        >
          🎤
        </button>
        <button type="button" title={t("triage.attach_image", "Attach photo")} onClick={() => fileInput.current?.click()}>
          +
        </button>
        <input
          ref={fileInput}
          type="file"
          accept="image/*"
          capture="environment"
          hidden
          onChange={(event) => {
            takeFile(event.target.files?.[0]);
            event.target.value = "";
          }}
        />
        <textarea value={input} onChange={(event) => setInput(event.target.value)} onKeyDown={onKey} />
        <button type="button" className="triage-send" disabled={busy} onClick={() => void send()}>
          {busy ? (
            <>
              <span className="triage-spinner" aria-hidden="true" />
              {generating ? "Generating..." : "Loading model..."}
            </>
          ) : (
            "Send"
          )}
        </button>
      </div>
      {showTranslator && (
        <div className="triage-translator-overlay">
          <TranslatorPanel onClose={() => setShowTranslator(false)} />
        </div>
      )}
    </div>
  );
}
