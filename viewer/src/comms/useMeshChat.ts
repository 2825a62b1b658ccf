// The chat state of one communication panel: the polled messages and roster, the composer,
// the chosen contact and the translations of what others wrote.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { api, apiMutate, authorizedFetch, resolveUrl, translateBatch, translateText } from "../bridge";
import type { ChatMessage, ChatMessageInput, RosterMember } from "../bridge";
import { callableMembers, connectedMembers, formatTime, mergeMessages, visibleMessages } from "./chatRules";

export const CHAT_POLL_MS = 2000;

export function sameJson(a: unknown, b: unknown): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}
export const CHAT_FETCH_LIMIT = 200;

export interface MeshChatOptions {
  name: string;
  role: string;
  lang: string;
  leader: boolean;
  callActive: boolean;
}

function isChatMessage(value: unknown): value is ChatMessage {
  return !!value && typeof value === "object" && typeof (value as ChatMessage).id === "string";
}

export function useMeshChat({ name, role, lang, leader, callActive }: MeshChatOptions) {
  const [messages, setMessages] = useState<ChatMessage[]>([]);
  const [roster, setRoster] = useState<RosterMember[]>([]);
  const [input, setInput] = useState("");
  const [contact, setContact] = useState("");
  const [translations, setTranslations] = useState<ReadonlyMap<string, string>>(new Map());
  const [translating, setTranslating] = useState(false);
  const endRef = useRef<HTMLDivElement | null>(null);
  const processed = useRef(new Set<string>());
  const batchRunning = useRef(false);
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const merge = useCallback((incoming: readonly ChatMessage[]) => {
    setMessages((current) => mergeMessages(current, incoming));
  }, []);

  const fetchMessages = useCallback(async () => {
    try {
      const list = await api("get_chat", "/mesh/chat", { limit: CHAT_FETCH_LIMIT });
      if (live.current && Array.isArray(list)) merge(list);
    } catch {
      // the list keeps its content; the next poll repairs it
    }
  }, [merge]);

  const fetchRoster = useCallback(async () => {
    try {
      const list = await api("list_roster", "/roster");
      // an unchanged roster must not render the panel again every 2 s
      if (live.current && Array.isArray(list)) setRoster((current) => (sameJson(current, list) ? current : list));
    } catch {
      // keeps the previous roster
    }
  }, []);

  useEffect(() => {
    if (callActive) return;
    queueMicrotask(() => {
      void fetchMessages();
      void fetchRoster();
    });
    const timer = setInterval(() => {
      void fetchMessages();
      void fetchRoster();
    }, CHAT_POLL_MS);
    return () => clearInterval(timer);
  }, [callActive, fetchMessages, fetchRoster]);

  const count = messages.length;
  const lastCount = useRef(0);
  useEffect(() => {
    if (count > lastCount.current) endRef.current?.scrollIntoView?.({ behavior: "smooth" });
    lastCount.current = count;
  }, [count]);

  const sendMessage = useCallback(
    async (replyTo?: string) => {
      const typed = input.trim();
      if (!typed) return;
      let text = typed;
      if (lang !== "en") {
        try {
          const answer = await translateText(typed, lang, "en");
          if (answer && typeof answer.translated === "string" && answer.translated.trim()) text = answer.translated;
        } catch {
          // sent as typed
        }
      }
      const msg: ChatMessageInput = { sender_name: name, sender_role: role, message: text, target_name: contact };
      if (replyTo) msg.reply_to = replyTo;
      try {
        const stored = await apiMutate("send_chat", "/mesh/chat", { msg });
        setInput("");
        if (isChatMessage(stored)) merge([stored]);
        else void fetchMessages();
      } catch {
        // the composer keeps the text
      }
    },
    [input, lang, name, role, contact, merge, fetchMessages],
  );

  const sendAttachment = useCallback(
    async (file: File) => {
      const form = new FormData();
      form.append("file", file);
      let uploaded: { url?: unknown; filename?: unknown };
      try {
        const response = await authorizedFetch(resolveUrl("/api/mesh/chat/upload"), { method: "POST", body: form });
        if (!response.ok) return;
        uploaded = (await response.json()) as { url?: unknown; filename?: unknown };
      } catch {
        return;
      }
      if (typeof uploaded.url !== "string") return;
      const msg: ChatMessageInput = {
        sender_name: name,
        sender_role: role,
        message: "",
        target_name: contact,
        attachment_url: uploaded.url,
        attachment_name: typeof uploaded.filename === "string" ? uploaded.filename : "",
      };
      try {
        const response = await authorizedFetch(resolveUrl("/api/mesh/chat"), {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify(msg),
        });
        if (!response.ok) throw new Error("HTTP " + response.status);
        const stored: unknown = await response.json();
        if (isChatMessage(stored)) merge([stored]);
        else void fetchMessages();
      } catch {
        void fetchMessages();
      }
    },
    [name, role, contact, merge, fetchMessages],
  );

  const clearMessages = useCallback(async () => {
    try {
      await apiMutate("clear_chat", "/mesh/chat", {});
      setMessages([]);
    } catch {
      // the board stays as it was
    }
  }, []);

  const filteredMessages = useMemo(
    () => visibleMessages(messages, name, contact, leader),
    [messages, name, contact, leader],
  );
  const connected = useMemo(() => connectedMembers(roster), [roster]);
  const callable = useMemo(() => callableMembers(roster, messages, name, leader), [roster, messages, name, leader]);

  // A change of language starts the translations afresh.
  const currentLang = useRef(lang);
  useEffect(() => {
    currentLang.current = lang;
    processed.current = new Set();
    setTranslations(new Map());
  }, [lang]);

  useEffect(() => {
    if (lang === "en" || batchRunning.current) return;
    const me = name.trim().toLowerCase();
    const batch = filteredMessages.filter(
      (m) =>
        !processed.current.has(m.id) &&
        (m.message ?? "").trim() !== "" &&
        (m.sender_role === "system" || (m.sender_name ?? "").trim().toLowerCase() !== me),
    );
    if (batch.length === 0) return;
    for (const m of batch) processed.current.add(m.id);
    batchRunning.current = true;
    setTranslating(true);
    const target = lang;
    translateBatch(
      batch.map((m) => m.message),
      "en",
      target,
    )
      .then(
        (answer) => {
          const list = Array.isArray(answer?.translations) ? answer.translations : [];
          if (!live.current || target !== currentLang.current) return;
          setTranslations((current) => {
            const next = new Map(current);
            batch.forEach((m, i) => {
              const text = list[i];
              if (typeof text === "string" && text !== m.message) next.set(m.id, text);
            });
            return next;
          });
        },
        () => {},
      )
      .finally(() => {
        batchRunning.current = false;
        if (live.current) setTranslating(false);
      });
    // Changes of the list while a batch runs wait for the next change after it ends.
  }, [filteredMessages, lang, name]);

  return {
    messages,
    roster,
    input,
    setInput,
    contact,
    setContact,
    endRef,
    sendMessage,
    sendAttachment,
    fetchMessages,
    fetchRoster,
    clearMessages,
    connectedMembers: connected,
    filteredMessages,
    callableMembers: callable,
    formatTime,
    translations,
    translating,
  };
}

export type MeshChat = ReturnType<typeof useMeshChat>;
