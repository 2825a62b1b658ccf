// A gentle support chat that keeps nothing: after each reply the person's own words fade and
// go, and once the reply has been spoken the chat returns to its welcome alone.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { KeyboardEvent, ReactNode } from "react";
import { translateText } from "../bridge";
import { useLanguage } from "../i18n";
import { newRequestId, stopInference, streamInference } from "../llm/inference";
import { useSpeech } from "../llm/speech";
import { ThoughtTagStream } from "../llm/thoughts";
import { useVoiceNote } from "../llm/useVoiceNote";
import { parsePersonaResponse } from "../prompts/answers";
import { personaTemplate, promptTemplates, templateRequest } from "../prompts/templates";
import { rememberTranslation, useAnswerTranslations } from "./answerTranslations";
import { renderPersonaHtml } from "./renderAnswer";

export type Persona = "child" | "adult" | "professional";

export interface PersonaMessage {
  id: string;
  sender: "child" | "model";
  text: string;
}

const VOICE_GROUPS: [string, string[]][] = [
  ["af_heart", ["en", "de", "nl", "ru", "uk", "pl", "sw", "ha", "ig", "yo", "zu", "xh"]],
  ["ef_dora", ["es", "tl", "id", "jw"]],
  ["ff_siwis", ["fr", "mg"]],
  ["jf_alpha", ["ja"]],
  ["zf_xiaobei", ["zh", "ko", "th", "vi", "km", "my"]],
  ["hf_alpha", ["hi", "ar", "ur", "fa", "ps", "ku", "he", "bn", "mr", "ta", "te", "am", "so"]],
  ["if_sara", ["it", "tr", "la"]],
  ["pf_dora", ["pt"]],
];

/** The spoken voice of the persona chat for each interface language. */
export const personaVoices: Readonly<Record<string, string>> = Object.fromEntries(
  VOICE_GROUPS.flatMap(([voice, codes]) => codes.map((code) => [code, voice])),
);

export function personaVoice(lang: string): string {
  return personaVoices[lang] ?? "af_heart";
}

const PERSONAS: Record<Persona, { welcome: string; header: string; headerIcon: string; button: string; buttonIcon: string }> = {
  child: { welcome: "pediatrics.welcome_child", header: "pediatrics.header_child", headerIcon: " 🧸", button: "pediatrics.mode_child", buttonIcon: "🧸 " },
  adult: { welcome: "pediatrics.welcome_adult", header: "pediatrics.header_adult", headerIcon: " 🌱", button: "pediatrics.mode_adult", buttonIcon: "🌱 " },
  professional: { welcome: "pediatrics.welcome_prof", header: "pediatrics.header_prof", headerIcon: " ☕", button: "pediatrics.mode_prof", buttonIcon: "☕ " },
};

const FADE_MS = 1500;
const CHAT_FADE_MS = 2000;
const WELCOME_DELAY_MS = 400;
const HOLD_MS = 2000;
const HOLD_STEP_MS = 50;
const TRANSCRIPT_TURNS = 4;

/** The user turn: the last four messages before this one, then the new one. */
export function personaTranscript(before: readonly PersonaMessage[], english: string): string {
  const lines = before
    .slice(-TRANSCRIPT_TURNS)
    .map((message) => (message.sender === "child" ? "USER: " : "ASSISTANT: ") + message.text);
  return [...lines, "USER: " + english].join("\n") + "\nASSISTANT:";
}

export interface PersonaChatProps {
  onClose: () => void;
  initialPersona?: Persona;
  initialActivity?: string;
  showActivities?: boolean;
  lockPersona?: boolean;
  /** The activities of the children's zone, shown beside the chat. */
  activities?: ReactNode;
}

export function PersonaChat({ onClose, initialPersona = "child", showActivities = true, lockPersona = false, activities }: PersonaChatProps) {
  const { lang, t } = useLanguage();
  const [persona, setPersona] = useState<Persona>(initialPersona);
  const [messages, setMessages] = useState<PersonaMessage[]>([]);
  const [input, setInput] = useState("");
  const [busy, setBusy] = useState(false);
  const [generating, setGenerating] = useState(false);
  const [fading, setFading] = useState<ReadonlySet<string>>(new Set());
  const [chatFading, setChatFading] = useState(false);
  const [hold, setHold] = useState(0);
  const stopRequested = useRef(false);
  const requestSeq = useRef(0);
  // Only a reply of this chat is stopped: the service's one generation may be another screen's.
  const inFlight = useRef(false);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  const holdTimer = useRef<ReturnType<typeof setInterval> | null>(null);
  const voiceNote = useVoiceNote(lang);
  const messagesRef = useRef(messages);
  messagesRef.current = messages;
  const { speak, stopSpeak, isSpeaking } = useSpeech();
  const wasSpeaking = useRef(false);

  const later = useCallback((fn: () => void, ms: number) => {
    const timer = setTimeout(() => {
      timers.current.delete(timer);
      fn();
    }, ms);
    timers.current.add(timer);
  }, []);

  const welcomeText = t(PERSONAS[persona].welcome);

  // A new persona or language starts over, and any running reply is abandoned.
  useEffect(() => {
    stopSpeak();
    for (const timer of timers.current) clearTimeout(timer);
    timers.current.clear();
    setMessages([{ id: "welcome-" + persona, sender: "model", text: welcomeText }]);
    setFading(new Set());
    setChatFading(false);
    stopRequested.current = true;
    requestSeq.current++;
    if (inFlight.current) stopInference().catch(() => {});
    inFlight.current = false;
    setBusy(false);
    setInput("");
    later(() => void speak(welcomeText, lang, personaVoice(lang)), WELCOME_DELAY_MS);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [persona, lang]);

  useEffect(
    () => () => {
      stopRequested.current = true;
      requestSeq.current++;
      if (inFlight.current) stopInference().catch(() => {});
      for (const timer of timers.current) clearTimeout(timer);
      if (holdTimer.current) clearInterval(holdTimer.current);
    },
    [],
  );

  // When the reply has been spoken, everything fades back to the welcome.
  useEffect(() => {
    if (isSpeaking) {
      wasSpeaking.current = true;
      return;
    }
    if (!wasSpeaking.current) return;
    wasSpeaking.current = false;
    if (messagesRef.current.length <= 1) return;
    setChatFading(true);
    later(() => {
      setMessages((list) => list.slice(0, 1));
      setChatFading(false);
    }, CHAT_FADE_MS);
  }, [isSpeaking, later]);

  const send = useCallback(
    async (typed: string, placeholderId?: string) => {
      const text = typed.trim();
      if (!text || busy) return;
      stopSpeak();
      setInput("");
      setBusy(true);
      setGenerating(false);
      stopRequested.current = false;
      const mine = ++requestSeq.current;
      const dropped = () => stopRequested.current || mine !== requestSeq.current;
      const id = placeholderId ?? String(Date.now());
      const before = messagesRef.current.filter((message) => message.id !== id);
      setMessages(() => [...before, { id, sender: "child", text }]);
      try {
        let english = text;
        if (lang !== "en") {
          try {
            const answer = await translateText(text, lang, "en");
            if (typeof answer?.translated === "string" && answer.translated.trim()) english = answer.translated.trim();
          } catch {
            // the text as typed
          }
        }
        const key = personaTemplate[persona];
        const stream = new ThoughtTagStream();
        inFlight.current = true;
        await streamInference(
          {
            prompt: personaTranscript(before, english),
            system: promptTemplates[key],
            maxTokens: templateRequest[key].maxTokens,
            temperature: templateRequest[key].temperature,
            modelId: "medgemma",
            requestId: newRequestId("teddy"),
          },
          (token) => {
            if (!token || dropped()) return;
            setGenerating(true);
            stream.push(token);
          },
        ).finally(() => {
          if (mine === requestSeq.current) inFlight.current = false;
        });
        if (dropped()) return;
        const reply = parsePersonaResponse(stream.text);
        if (!reply) return;
        setFading(new Set(messagesRef.current.filter((message) => message.sender === "child").map((message) => message.id)));
        let spoken = reply;
        if (lang !== "en") {
          try {
            const answer = await translateText(reply, "en", lang);
            if (typeof answer?.translated === "string" && answer.translated.trim()) {
              spoken = answer.translated;
              rememberTranslation(lang, reply, spoken);
            }
          } catch {
            // English stays
          }
          if (dropped()) return;
        }
        setMessages((list) => [...list, { id: Date.now() + "m", sender: "model", text: reply }]);
        void speak(spoken, lang, personaVoice(lang));
        later(() => {
          setMessages((list) => {
            const kept = list.filter((message) => message.sender !== "child");
            const privacy: PersonaMessage = {
              id: "privacy-" + Date.now(),
              sender: "model",
              text: "🔒 " + t("pediatrics.nothing_stored", "nothing stored — this is completely private"),
            };
            return [...kept.slice(0, 1), privacy, ...kept.slice(1).filter((message) => !message.id.startsWith("privacy-"))];
          });
          setFading(new Set());
        }, FADE_MS);
      } catch {
        if (mine === requestSeq.current) setMessages((list) => list.filter((message) => message.id !== id));
      } finally {
        if (mine === requestSeq.current) {
          setBusy(false);
          setGenerating(false);
        }
      }
    },
    [busy, lang, persona, speak, stopSpeak, later, t],
  );

  const stop = () => {
    stopRequested.current = true;
    stopInference().catch(() => {});
    setBusy(false);
  };

  const voice = async () => {
    const running = await voiceNote.press();
    if (!running) return;
    const placeholder = String(Date.now());
    setMessages((list) => [...list, { id: placeholder, sender: "child", text: "..." }]);
    const note = await running.stop();
    const text = note?.text ?? "";
    if (!text) {
      setMessages((list) => list.filter((message) => message.id !== placeholder));
      return;
    }
    await send(text, placeholder);
  };

  const startHold = () => {
    if (holdTimer.current) clearInterval(holdTimer.current);
    const began = Date.now();
    holdTimer.current = setInterval(() => {
      const held = Date.now() - began;
      setHold(Math.min(1, held / HOLD_MS));
      if (held >= HOLD_MS) {
        if (holdTimer.current) clearInterval(holdTimer.current);
        holdTimer.current = null;
        stopSpeak();
        onClose();
      }
    }, HOLD_STEP_MS);
  };
  const endHold = () => {
    if (holdTimer.current) clearInterval(holdTimer.current);
    holdTimer.current = null;
    setHold(0);
  };

  const modelTexts = useMemo(
    () => messages.filter((message) => message.sender === "model" && !message.id.startsWith("welcome-") && !message.id.startsWith("privacy-")).map((m) => m.text),
    [messages],
  );
  const { shown } = useAnswerTranslations(modelTexts, lang);

  const onKey = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key === "Enter" && !event.shiftKey) {
      event.preventDefault();
      void send(input);
    }
  };

  const meta = PERSONAS[persona];
  return (
    <div className={"persona-chat persona-" + persona + (chatFading ? " fading" : "")}>
      <div
        className="persona-hold-exit"
        role="button"
        tabIndex={0}
        onPointerDown={startHold}
        onPointerUp={endHold}
        onPointerLeave={endHold}
        style={{ backgroundSize: Math.round(hold * 100) + "% 100%" }}
      >
        {"🔒 " + t("pediatrics.hold_exit", "Hold to exit")}
      </div>
      <div className="persona-header">{t(meta.header) + meta.headerIcon}</div>
      {!lockPersona && (
        <div className="persona-switch">
          {(Object.keys(PERSONAS) as Persona[]).map((which) => (
            <button key={which} type="button" aria-pressed={which === persona} onClick={() => setPersona(which)}>
              {PERSONAS[which].buttonIcon + t(PERSONAS[which].button)}
            </button>
          ))}
        </div>
      )}
      {showActivities && activities}
      <div className="persona-messages">
        {messages.map((message) => {
          const text = message.sender === "model" ? (shown.get(message.text) ?? message.text) : message.text;
          return (
            <div
              key={message.id}
              data-id={message.id}
              className={
                "persona-message persona-" +
                message.sender +
                (message.id.startsWith("privacy-") ? " persona-privacy" : "") +
                (fading.has(message.id) ? " fading" : "")
              }
              dangerouslySetInnerHTML={{ __html: renderPersonaHtml(text) }}
            />
          );
        })}
        {busy && (
          <div className="persona-status">
            <span>{generating ? t("pediatrics.thinking", "Thinking...") : t("pediatrics.waking", "Waking up...")}</span>
            <span className="persona-blocks" aria-hidden="true">
              {[0, 1, 2, 3, 4].map((i) => (
                <span key={i} style={{ animationDelay: i * 0.25 + "s" }} />
              ))}
            </span>
            <button type="button" onClick={stop}>
              {"[ ] " + t("pediatrics.stop", "Stop")}
            </button>
          </div>
        )}
      </div>
      <div className="persona-input">
        <button type="button" className={"persona-voice" + (voiceNote.recording ? " recording" : "")} onClick={() => void voice()}>
          🎤
        </button>
        <textarea
          value={input}
          placeholder={
            persona === "child"
              ? t("pediatrics.type_placeholder", "Type something here...")
              : t("pediatrics.type_placeholder_adult", "Type here if you prefer...")
          }
          onChange={(event) => setInput(event.target.value)}
          onKeyDown={onKey}
        />
        <button type="button" className="persona-send" disabled={busy || !input.trim()} onClick={() => void send(input)}>
          ↑
        </button>
      </div>
    </div>
  );
}
