// The small round "?" of a screen that reads the screen's help text aloud in the interface
// language. The text is never shown; without one (no text for the key in any dictionary)
// the button does nothing.
import { useEffect, useRef, useState, type CSSProperties, type MouseEvent } from "react";
import { errorText, ttsSynthesize } from "../bridge";
import { useLanguage } from "../i18n";
import { audioBytes, runningAudioContext } from "../audio/sharedAudioContext";

export const HELP_VOICE = "auto";
export const HELP_SPEED = 0.9;

async function failureText(response: Response): Promise<string> {
  try {
    const body = (await response.json()) as { error?: unknown };
    if (typeof body?.error === "string" && body.error) return body.error;
  } catch {
    // not JSON: the status says enough
  }
  return "Speech output returned " + response.status;
}

export function HelpButton({ helpKey, style }: { helpKey: string; style?: CSSProperties }) {
  const { t, lang } = useLanguage();
  const [speaking, setSpeaking] = useState(false);
  const playing = useRef<AudioBufferSourceNode | null>(null);
  // Each press that starts speaking takes a new number; an answer or a decoded sound that
  // arrives after a stop (or after a later press) belongs to an old number and is dropped.
  const turn = useRef(0);

  const stop = () => {
    turn.current++;
    const node = playing.current;
    playing.current = null;
    if (node) {
      node.onended = null;
      try {
        node.stop();
      } catch {
        // already ended
      }
    }
    setSpeaking(false);
  };

  useEffect(() => stop, []);

  const speak = async (text: string) => {
    const mine = ++turn.current;
    const current = () => turn.current === mine;
    setSpeaking(true);
    try {
      const response = await ttsSynthesize(text, HELP_VOICE, HELP_SPEED, lang);
      if (!response.ok) throw new Error(await failureText(response));
      const answer = (await response.json()) as { audio_base64?: unknown };
      if (!current()) return;
      if (typeof answer?.audio_base64 !== "string" || answer.audio_base64 === "") {
        setSpeaking(false);
        return;
      }
      const context = await runningAudioContext();
      const sound = await context.decodeAudioData(audioBytes(answer.audio_base64));
      if (!current()) return;
      const node = context.createBufferSource();
      node.buffer = sound;
      node.connect(context.destination);
      node.onended = () => {
        if (playing.current !== node) return;
        playing.current = null;
        setSpeaking(false);
      };
      playing.current = node;
      node.start(0);
    } catch (error) {
      console.error("[HelpButton TTS error]", errorText(error));
      if (current()) setSpeaking(false);
    }
  };

  const onClick = (event: MouseEvent<HTMLButtonElement>) => {
    event.stopPropagation();
    if (speaking) {
      stop();
      return;
    }
    const text = t(helpKey);
    if (!text || text === helpKey) return;
    void speak(text);
  };

  const label = t("help.btn_label", "Listen to help for this screen");
  return (
    <button
      type="button"
      className={"help-btn" + (speaking ? " speaking" : "")}
      style={style}
      title={label}
      aria-label={label}
      aria-pressed={speaking}
      data-help-key={helpKey}
      onClick={onClick}
    >
      {speaking ? "■" : "?"}
    </button>
  );
}
