// The board and the direct threads, then the people without a thread yet.
import { useEffect, useState } from "react";
import { translateText } from "../bridge";
import type { ChatMessage, RosterMember } from "../bridge";
import { useLanguage } from "../i18n";
import { Avatar } from "./authorizedMedia";
import { buildThreads, localisePrefix, previewText, roleColor, threadTime, type Thread } from "./chatRules";

// Page-wide: the same preview is not translated again when the panel remounts.
const previewCache = new Map<string, string>();

function usePreview(thread: Thread, lang: string): string {
  const text = thread.last?.message ?? "";
  const key = thread.id + ":" + lang + ":" + text;
  const [translated, setTranslated] = useState(() => previewCache.get(key) ?? "");
  useEffect(() => {
    setTranslated(previewCache.get(key) ?? "");
    if (lang === "en" || !text.trim() || previewCache.has(key)) return;
    let live = true;
    translateText(text, "en", lang).then(
      (answer) => {
        const result = typeof answer?.translated === "string" ? answer.translated : "";
        if (result && result !== text) {
          previewCache.set(key, result);
          if (live) setTranslated(result);
        }
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [key, lang, text]);
  return translated || text;
}

function ThreadRow(props: { thread: Thread; active: boolean; lang: string; onChoose: () => void; onClose?: () => void }) {
  const { t } = useLanguage();
  const { thread } = props;
  const preview = usePreview(thread, props.lang);
  const board = thread.id === "board";
  const color = board ? "#3fb950" : roleColor(thread.role);
  return (
    <div className={"thread-row" + (props.active ? " active" : "")} data-thread-id={thread.id}>
      <button type="button" className="thread-choose" onClick={props.onChoose}>
        {thread.avatarUrl ? (
          <Avatar url={thread.avatarUrl} size={28} ring={color} />
        ) : (
          <span className="thread-initial" style={{ background: color }}>
            {board ? "📋" : (thread.name.trim()[0] ?? "?").toUpperCase()}
          </span>
        )}
        <span className="thread-name">{board ? t("comms.message_board", "Message Board") : thread.name}</span>
        <span className="thread-time">{thread.last ? threadTime(thread.last.timestamp, new Date()) : ""}</span>
        <span className="thread-preview">{previewText(localisePrefix(preview, t))}</span>
      </button>
      {!board && props.onClose && (
        <button type="button" className="thread-close" title={t("comms.delete_thread", "Close conversation")} onClick={props.onClose}>
          ×
        </button>
      )}
    </div>
  );
}

export interface ThreadListProps {
  current: string;
  roster: readonly RosterMember[];
  messages: readonly ChatMessage[];
  me: string;
  lang: string;
  leader: boolean;
  connectedCount: number;
  onChoose: (contact: string) => void;
  onClear: () => void;
  onHide: () => void;
}

export function ThreadList(props: ThreadListProps) {
  const { t } = useLanguage();
  const threads = buildThreads(props.messages, props.roster, props.me);
  const me = props.me.trim().toLowerCase();
  const withThread = new Set(threads.map((thread) => thread.id));
  const people = props.roster.filter(
    (member) => member.name.trim().toLowerCase() !== me && !withThread.has(member.name.trim().toLowerCase()),
  );
  const current = props.current.trim().toLowerCase();
  const choose = (contact: string) => {
    props.onChoose(contact);
    if (window.innerWidth < 700) props.onHide();
  };
  return (
    <aside className="thread-list">
      <div className="thread-list-header">
        <span>
          {props.connectedCount} {t("comms.online", "online")}
        </span>
        {props.leader && (
          <button
            type="button"
            title={t("comms.clear_board", "Clear the message board")}
            onClick={() => {
              if (window.confirm(t("comms.clear_confirm", "Clear every message on the board for everyone?"))) props.onClear();
            }}
          >
            🗑
          </button>
        )}
        <button type="button" title={t("comms.hide_threads", "Hide conversations")} onClick={props.onHide}>
          ◀
        </button>
      </div>
      {threads.map((thread) => (
        <ThreadRow
          key={thread.id}
          thread={thread}
          lang={props.lang}
          active={thread.id === "board" ? current === "" : thread.id === current}
          onChoose={() => choose(thread.id === "board" ? "" : thread.name)}
          {...(thread.id === "board"
            ? {}
            : {
                onClose: () => {
                  if (thread.id === current) props.onChoose("");
                },
              })}
        />
      ))}
      {people.length > 0 && <div className="thread-people-heading">{t("comms.people", "People")}</div>}
      {people.map((member) => {
        const online = member.status === "connected" || member.status === "online";
        return (
          <button key={member.id} type="button" className="thread-person" onClick={() => choose(member.name)}>
            {member.avatar_url ? (
              <Avatar url={member.avatar_url} size={24} ring={roleColor(member.role)} />
            ) : (
              <span className="thread-initial" style={{ background: roleColor(member.role) }}>
                {(member.name.trim()[0] ?? "?").toUpperCase()}
              </span>
            )}
            <span className="thread-dot" style={{ background: online ? "#3fb950" : "#484f58" }} />
            <span className="thread-name">{member.name}</span>
            <span className="thread-role">{t("network." + member.role, member.role)}</span>
          </button>
        );
      })}
    </aside>
  );
}
