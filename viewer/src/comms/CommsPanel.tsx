// The Communication tab: the board or a direct thread, the thread list and the composer.
import { useCallback, useMemo, useState, type DragEvent } from "react";
import { apiMutate } from "../bridge";
import type { ChatMessage, RosterMember } from "../bridge";
import { HelpButton } from "../help/HelpButton";
import { useLanguage } from "../i18n";
import { KEYS, storedName, storedRole } from "../mesh/identity";
import { readStored } from "../storage";
import { Avatar } from "./authorizedMedia";
import { ChatMessageBubble } from "./ChatMessageBubble";
import { fill } from "../tasks/taskRules";
import { quoteText, roleColor } from "./chatRules";
import { ThreadList } from "./ThreadList";
import { useMeshChat } from "./useMeshChat";

export interface CommsPanelProps {
  callActive?: boolean;
  /** starts a call to a member: the roster's entry, or one made of the name alone */
  onCall?: (member: Pick<RosterMember, "id" | "name" | "role" | "status">, kind: "voice" | "video") => void;
}

const same = (a: string | undefined, b: string | undefined) =>
  (a ?? "").trim().toLowerCase() === (b ?? "").trim().toLowerCase();

export function CommsPanel({ callActive = false, onCall }: CommsPanelProps) {
  const { t, lang } = useLanguage();
  const [name] = useState(() => storedName() || "Unknown");
  const [role] = useState(() => storedRole() || "responder");
  const [leader] = useState(() => (readStored("local", KEYS.mode) ?? "").trim() === "leader");
  const chat = useMeshChat({ name, role, lang, leader, callActive });
  const [threadsOpen, setThreadsOpen] = useState(false);
  const [replyTo, setReplyTo] = useState<ChatMessage | null>(null);
  const [dragging, setDragging] = useState(false);

  const byId = useMemo(() => new Map(chat.messages.map((message) => [message.id, message])), [chat.messages]);
  const contactMember = chat.contact ? chat.roster.find((member) => same(member.name, chat.contact)) : undefined;
  const contactOnline = contactMember?.status === "connected" || contactMember?.status === "online";
  const callable = (sender: string) => chat.callableMembers.some((member) => same(member.name, sender));
  const memberNamed = (who: string) => {
    const found = chat.callableMembers.find((member) => same(member.name, who)) ?? chat.roster.find((member) => same(member.name, who));
    return found ?? { id: "", name: who, role: "", status: "" };
  };

  const send = () => {
    void chat.sendMessage(replyTo?.id);
    setReplyTo(null);
  };
  const react = useCallback((message: ChatMessage, emoji: string) => {
    apiMutate("react_to_message", "/mesh/chat/" + encodeURIComponent(message.id) + "/react", {
      messageId: message.id,
      emoji,
      memberName: name,
    }).then(
      () => {},
      () => {},
    );
  }, [name]);
  const callSender = useMemo(
    () => (onCall ? (m: ChatMessage, kind: "voice" | "video") => onCall(memberNamed(m.sender_name), kind) : undefined),
    [onCall, chat.callableMembers, chat.roster],
  );
  const dropped = (event: DragEvent) => {
    event.preventDefault();
    setDragging(false);
    const file = event.dataTransfer?.files?.[0];
    if (file) void chat.sendAttachment(file);
  };

  const shown = chat.filteredMessages;
  return (
    <div className="comms-panel">
      {threadsOpen && (
        <ThreadList
          current={chat.contact}
          roster={chat.roster}
          messages={chat.messages}
          me={name}
          lang={lang}
          leader={leader}
          connectedCount={chat.connectedMembers.length}
          onChoose={chat.setContact}
          onClear={() => void chat.clearMessages()}
          onHide={() => setThreadsOpen(false)}
        />
      )}
      <section className="comms-main">
        <header className="comms-header">
          {!threadsOpen && (
            <button type="button" title={t("comms.show_threads", "Show conversations")} onClick={() => setThreadsOpen(true)}>
              ☰
            </button>
          )}
          {chat.contact ? (
            <>
              {contactMember?.avatar_url ? (
                <Avatar url={contactMember.avatar_url} size={28} ring={roleColor(contactMember.role)} />
              ) : (
                <span className="chat-initial" style={{ background: roleColor(contactMember?.role) }}>
                  {(chat.contact.trim()[0] ?? "?").toUpperCase()}
                </span>
              )}
              <span className="comms-contact-name">{chat.contact}</span>
              <span className="comms-contact-role">{contactMember?.role || "member"}</span>
              <span className="comms-contact-status">
                {contactOnline ? t("comms.online", "online") : t("comms.offline", "offline")}
              </span>
              {!callActive && onCall && (
                <>
                  <button type="button" title="Voice call" onClick={() => onCall(memberNamed(chat.contact), "voice")}>
                    📞
                  </button>
                  <button type="button" title="Video call" onClick={() => onCall(memberNamed(chat.contact), "video")}>
                    📹
                  </button>
                </>
              )}
            </>
          ) : (
            <span className="comms-board-title">{t("comms.board", "Message Board")}</span>
          )}
        </header>
        {chat.translating && (
          <div className="comms-translating" role="status">
            {t("comms.translating", "Translating messages…")}
          </div>
        )}
        <div className="comms-messages">
          {shown.length === 0 ? (
            <div className="comms-empty">
              {chat.contact
                ? fill(t("comms.no_dm", "No messages with {name} yet"), { name: chat.contact })
                : t("comms.no_messages", "No messages yet")}
            </div>
          ) : (
            shown.map((message) => (
              <ChatMessageBubble
                key={message.id}
                message={message}
                me={name}
                lang={lang}
                translation={chat.translations.get(message.id)}
                roster={chat.roster}
                quoted={message.reply_to ? byId.get(message.reply_to) : undefined}
                canCall={!callActive && callable(message.sender_name)}
                onReply={setReplyTo}
                onReact={react}
                {...(callSender ? { onCall: callSender } : {})}
              />
            ))
          )}
          <div ref={chat.endRef} />
        </div>
        {replyTo && (
          <div className="comms-reply-pending">
            <span>
              {replyTo.sender_name}: {quoteText(replyTo.message)}
            </span>
            <button type="button" aria-label="×" onClick={() => setReplyTo(null)}>
              ×
            </button>
          </div>
        )}
        <div
          className={"comms-composer" + (dragging ? " dragging" : "")}
          onDragOver={(event) => {
            event.preventDefault();
            setDragging(true);
          }}
          onDragLeave={() => setDragging(false)}
          onDrop={dropped}
        >
          <HelpButton helpKey="help.comms" />
          <label className="comms-attach">
            +
            <input
              type="file"
              accept="image/*,.pdf,.doc,.docx"
              hidden
              onChange={(event) => {
                const file = event.target.files?.[0];
                if (file) void chat.sendAttachment(file);
                event.target.value = "";
              }}
            />
          </label>
          <input
            className="comms-input"
            value={chat.input}
            placeholder={
              chat.contact ? fill(t("comms.message_to", "Message {name}..."), { name: chat.contact }) : t("comms.message_all", "Message everyone...")
            }
            onChange={(event) => chat.setInput(event.target.value)}
            onKeyDown={(event) => {
              if (event.key === "Enter") {
                event.preventDefault();
                send();
              }
            }}
          />
          <button type="button" className="comms-send" disabled={!chat.input.trim()} onClick={send}>
            ➤
          </button>
        </div>
      </section>
    </div>
  );
}
