// One message of the board or a thread.
import { memo, useEffect, useRef, useState } from "react";
import type { ChatMessage, RosterMember } from "../bridge";
import { useLanguage } from "../i18n";
import { Avatar, CHAT_ATTACHMENT_PREFIX, isSafeLocalPath, useAuthorizedObjectUrl } from "./authorizedMedia";
import { formatTime, isImageAttachment, localisePrefix, quoteText, roleColor } from "./chatRules";

export const REACTIONS = ["👍", "❤️", "😂", "👀", "🩹", "🚨"] as const;

const same = (a: string | undefined, b: string | undefined) =>
  (a ?? "").trim().toLowerCase() === (b ?? "").trim().toLowerCase();

function ImageAttachment({ path, name }: { path: string; name: string }) {
  const url = useAuthorizedObjectUrl(path);
  if (!url) return <span className="chat-attachment-loading">{name}</span>;
  // The window opens no new windows: the picture's link saves the file instead.
  return (
    <a href={url} download={name} className="chat-attachment-image">
      <img src={url} alt={name} style={{ maxHeight: 280, maxWidth: "100%" }} />
    </a>
  );
}

function FileAttachment({ path, name }: { path: string; name: string }) {
  const [busy, setBusy] = useState(false);
  const url = useAuthorizedObjectUrl(busy ? path : null);
  const link = useRef<HTMLAnchorElement | null>(null);
  useEffect(() => {
    if (url && link.current) {
      link.current.click();
      setBusy(false);
    }
  }, [url]);
  return (
    <>
      <a
        href={path}
        download={name}
        className="chat-attachment-file"
        onClick={(event) => {
          event.preventDefault();
          setBusy(true);
        }}
      >
        📎 {name || "Download file"}
      </a>
      {url && <a ref={link} href={url} download={name} hidden />}
    </>
  );
}

/** The attachment of a message, or its name as text when its address is not the conductor's own. */
export function Attachment({ message }: { message: ChatMessage }) {
  const address = message.attachment_url;
  if (!address) return null;
  const name = message.attachment_name ?? "";
  if (!isSafeLocalPath(address, CHAT_ATTACHMENT_PREFIX)) {
    return <span className="chat-attachment-text">📎 {name || address}</span>;
  }
  return isImageAttachment(address) ? <ImageAttachment path={address} name={name} /> : <FileAttachment path={address} name={name} />;
}

export interface BubbleProps {
  message: ChatMessage;
  me: string;
  lang: string;
  translation: string | undefined;
  roster: readonly RosterMember[];
  quoted: ChatMessage | undefined;
  canCall: boolean;
  onReply: (message: ChatMessage) => void;
  onReact: (message: ChatMessage, emoji: string) => void;
  onCall?: (message: ChatMessage, kind: "voice" | "video") => void;
}

// Memoised: a poll that brings one message must not draw the other 499 again.
export const ChatMessageBubble = memo(function ChatMessageBubble(props: BubbleProps) {
  const { t } = useLanguage();
  const { message, me } = props;
  const [choosing, setChoosing] = useState(false);
  const choices = useRef<HTMLDivElement | null>(null);
  const mine = same(message.sender_name, me);
  const system = message.sender_role === "system";
  const color = roleColor(message.sender_role);
  const member = props.roster.find((row) => same(row.name, message.sender_name));

  useEffect(() => {
    if (!choosing) return;
    const close = (event: MouseEvent) => {
      if (choices.current && !choices.current.contains(event.target as Node)) setChoosing(false);
    };
    document.addEventListener("mousedown", close);
    return () => document.removeEventListener("mousedown", close);
  }, [choosing]);

  const translated = props.lang !== "en" && (!mine || system) && props.translation !== undefined;
  const reactions = Object.entries(message.reactions ?? {}).filter(([, names]) => names.length > 0);

  return (
    <div className={"chat-bubble-row" + (mine ? " mine" : "")} data-message-id={message.id}>
      <div className="chat-bubble" style={{ maxWidth: "85%" }}>
        <div className="chat-bubble-head">
          {member?.avatar_url ? (
            <Avatar url={member.avatar_url} size={24} ring={color} />
          ) : (
            <span className="chat-initial" style={{ background: color }}>
              {((message.sender_name ?? "").trim()[0] ?? "?").toUpperCase()}
            </span>
          )}
          <span className="chat-sender" style={{ color }}>
            {message.sender_name}
          </span>
          {message.target_name && <span className="chat-target">→ {message.target_name}</span>}
          <span className="chat-time">{formatTime(message.timestamp)}</span>
        </div>
        {props.quoted && (
          <div className="chat-quote">
            {props.quoted.sender_name}: {quoteText(props.quoted.message)}
          </div>
        )}
        {message.message && (
          <div className="chat-text">
            {translated ? (
              <>
                <div>{localisePrefix(props.translation ?? "", t)}</div>
                <div className="chat-original">
                  <small>
                    <i>{localisePrefix(message.message, t)}</i>
                  </small>
                </div>
              </>
            ) : (
              localisePrefix(message.message, t)
            )}
          </div>
        )}
        <Attachment message={message} />
        {reactions.length > 0 && (
          <div className="chat-reactions">
            {reactions.map(([emoji, names]) => (
              <button
                key={emoji}
                type="button"
                title={names.join(", ")}
                className={names.some((n) => same(n, me)) ? "chat-reaction mine" : "chat-reaction"}
                onClick={() => props.onReact(message, emoji)}
              >
                {emoji} {names.length}
              </button>
            ))}
          </div>
        )}
        <div className="chat-actions">
          <button type="button" title={t("comms.reply", "Reply")} onClick={() => props.onReply(message)}>
            ↩
          </button>
          <button type="button" title={t("comms.react", "React")} onClick={() => setChoosing((open) => !open)}>
            😊
          </button>
          {!mine && !system && props.canCall && props.onCall && (
            <>
              <button type="button" title="Voice call" onClick={() => props.onCall?.(message, "voice")}>
                📞
              </button>
              <button type="button" title="Video call" onClick={() => props.onCall?.(message, "video")}>
                📹
              </button>
            </>
          )}
        </div>
        {choosing && (
          <div className="chat-reaction-choices" ref={choices}>
            {REACTIONS.map((emoji) => (
              <button
                key={emoji}
                type="button"
                onClick={() => {
                  setChoosing(false);
                  props.onReact(message, emoji);
                }}
              >
                {emoji}
              </button>
            ))}
          </div>
        )}
      </div>
    </div>
  );
});
