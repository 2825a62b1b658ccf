// What a device does with the hub's emergencies, announcements and alerts: the full-screen
// cards with their sound, and the alert toast. Mounted once beside the hub connection.
import { useEffect, useRef, useState } from "react";
import { MESSAGE_ALERT_SOUND, playSound } from "../audio/sounds";
import { useLanguage } from "../i18n";
import { subscribe, type HubMessage } from "../events";
import { KEYS, storedName } from "../mesh/identity";
import { readStored } from "../storage";
import { spokenAlertText } from "./compose";
import { announceSeq, emergencySeq, notifyDevice, stopAllBroadcastAudio } from "./playback";

export const TOAST_SHOWN_MS = 6000;
export const TOAST_FADE_MS = 600;
export const CARD_FADE_MS = 700;

const CARD_LANGUAGE_NAMES: Record<string, string> = {
  en: "English", ar: "Arabic", am: "Amharic", bn: "Bengali", de: "German", es: "Spanish", fa: "Farsi",
  fr: "French", ha: "Hausa", he: "Hebrew", hi: "Hindi", id: "Indonesian", it: "Italian", ja: "Japanese",
  ko: "Korean", ku: "Kurdish", nl: "Dutch", pl: "Polish", ps: "Pashto", pt: "Portuguese", ru: "Russian",
  so: "Somali", sw: "Swahili", ta: "Tamil", th: "Thai", tr: "Turkish", uk: "Ukrainian", ur: "Urdu",
  vi: "Vietnamese", zh: "Chinese", zu: "Zulu",
};
const RIGHT_TO_LEFT = new Set(["ar", "he", "fa", "ur", "ps"]);

const str = (value: unknown) => (typeof value === "string" ? value : "");

function translationsOf(event: HubMessage): [string, string][] {
  const map = event.translations;
  if (!map || typeof map !== "object") return [];
  return Object.entries(map as Record<string, unknown>).filter(
    (entry): entry is [string, string] => typeof entry[1] === "string" && entry[1] !== "",
  );
}

interface Card {
  id: number;
  kind: "emergency" | "announcement";
  text: string;
  sender: string;
  translations: [string, string][];
  /** the language of `text` */
  lang: string;
  closing: boolean;
}

interface Toast {
  id: number;
  title: string;
  detail: string;
  color: string;
  fading: boolean;
}

/**
 * Whether an alert is for this device: one without a target is for everyone (the hub's own
 * alerts carry none), a targeted one for the device of that name and for the leader.
 */
export function alertConcernsMe(event: HubMessage): boolean {
  const target = str(event.target_name).trim().toLowerCase();
  if (!target) return true;
  if (target === storedName().trim().toLowerCase()) return true;
  return (readStored("local", KEYS.mode) ?? "").trim() === "leader";
}

/** First line and colour of the toast: the hub's alerts carry their urgency in `categories`. */
export function alertToast(event: HubMessage): { title: string; detail: string; color: string } {
  const sender = str(event.sender_name).trim();
  const target = str(event.target_name).trim();
  let title = "ALERT";
  if (sender) title += " from " + sender;
  if (target) title += " → " + target;
  const categories = Array.isArray(event.categories) ? event.categories : [];
  const priority = str(event.priority);
  const critical = priority === "critical" || (priority === "" && categories.includes("all_hands"));
  const color = critical ? "#e74c3c" : priority === "" || priority === "urgent" ? "#f0a500" : "#3fb950";
  const detail = str(event.message).trim() || str(event.notes).trim();
  return { title, detail, color };
}

function emergencyCardText(event: HubMessage, lang: string): { text: string; translated: boolean } {
  const translation = lang !== "en" ? translationsOf(event).find(([code]) => code === lang)?.[1] : undefined;
  if (translation) return { text: translation, translated: true };
  const message = str(event.message);
  if (message) return { text: message, translated: false };
  const notes = str(event.notes);
  return { text: (str(event.categories_text) || "General Emergency") + (notes ? "\n" + notes : ""), translated: false };
}

export function BroadcastReceiver() {
  const { t, lang } = useLanguage();
  const [card, setCard] = useState<Card | null>(null);
  const [toasts, setToasts] = useState<Toast[]>([]);
  const counter = useRef(0);
  const langRef = useRef(lang);
  langRef.current = lang;
  const closeRef = useRef<(id: number) => void>(() => {});

  useEffect(() => {
    const timers = new Set<ReturnType<typeof setTimeout>>();
    const later = (ms: number, run: () => void) => {
      const timer = setTimeout(() => {
        timers.delete(timer);
        run();
      }, ms);
      timers.add(timer);
    };
    const close = (id: number) => {
      setCard((current) => (current && current.id === id && !current.closing ? { ...current, closing: true } : current));
      later(CARD_FADE_MS, () => setCard((current) => (current && current.id === id ? null : current)));
    };
    const show = (next: Omit<Card, "id" | "closing">) => {
      const id = ++counter.current;
      setCard({ ...next, id, closing: false });
      return id;
    };

    const stopEmergencies = subscribe("emergency", (event) => {
      const ui = langRef.current;
      const message = str(event.message);
      const ward = str(event.ward);
      const notes = str(event.notes);
      const body = message
        ? message
        : (str(event.categories_text) || "General Emergency") + (ward ? " — Ward: " + ward : "") + (notes ? " | " + notes : "");
      void notifyDevice("🚨 EMERGENCY", body, "kivo-emergency", true);
      const shown = emergencyCardText(event, ui);
      const id = show({
        kind: "emergency",
        text: shown.text,
        lang: shown.translated ? ui : "en",
        sender: str(event.sender_name),
        translations: translationsOf(event),
      });
      const spoken = shown.translated ? shown.text : spokenAlertText(event);
      void emergencySeq(str(event.audio_base64), spoken, shown.translated ? ui : "en").then(() => close(id));
    });
    const stopAnnouncements = subscribe("announcement", (event) => {
      const ui = langRef.current;
      const message = str(event.message);
      void notifyDevice("📢 Announcement", message, "kivo-announcement", false);
      const translation = ui !== "en" ? translationsOf(event).find(([code]) => code === ui)?.[1] : undefined;
      const text = translation ?? message;
      const id = show({
        kind: "announcement",
        text,
        lang: translation ? ui : "en",
        sender: str(event.sender_name),
        translations: translationsOf(event),
      });
      void announceSeq(str(event.audio_base64), text, translation ? ui : "en").then(() => close(id));
    });
    const stopAlerts = subscribe("alert", (event) => {
      if (!alertConcernsMe(event)) return;
      playSound(MESSAGE_ALERT_SOUND, 0.5);
      const id = ++counter.current;
      setToasts((current) => [...current, { id, ...alertToast(event), fading: false }]);
      later(TOAST_SHOWN_MS, () => setToasts((current) => current.map((row) => (row.id === id ? { ...row, fading: true } : row))));
      later(TOAST_SHOWN_MS + TOAST_FADE_MS, () => setToasts((current) => current.filter((row) => row.id !== id)));
    });
    closeRef.current = close;
    return () => {
      stopEmergencies();
      stopAnnouncements();
      stopAlerts();
      for (const timer of timers) clearTimeout(timer);
      stopAllBroadcastAudio();
    };
  }, []);

  return (
    <>
      {card && (
        <div
          className={"broadcast-overlay" + (card.closing ? " closing" : "")}
          data-kind={card.kind}
          role="alertdialog"
        >
          <div className={"broadcast-card " + card.kind}>
            <button
              type="button"
              className="broadcast-close"
              aria-label={t("tasks.cancel", "Cancel")}
              onClick={() => {
                stopAllBroadcastAudio();
                closeRef.current(card.id);
              }}
            >
              ×
            </button>
            <div className="broadcast-heading">{card.kind === "emergency" ? "SYSTEM EMERGENCY" : "STAFF ANNOUNCEMENT"}</div>
            <div className="broadcast-text" dir={RIGHT_TO_LEFT.has(card.lang) ? "rtl" : undefined}>
              {card.text}
            </div>
            {card.sender && <div className="broadcast-sender">— {card.sender}</div>}
            {card.translations.length > 0 && (
              <div className="broadcast-translations">
                <div className="broadcast-translations-heading">
                  {card.kind === "emergency" ? "Multilingual Broadcast" : "Multilingual Details"}
                </div>
                {card.translations.map(([code, text]) => (
                  <div key={code} className="broadcast-translation" dir={RIGHT_TO_LEFT.has(code) ? "rtl" : "ltr"}>
                    <span className="broadcast-language">{CARD_LANGUAGE_NAMES[code] ?? code.toUpperCase()}</span>
                    <span>{text}</span>
                  </div>
                ))}
              </div>
            )}
          </div>
        </div>
      )}
      {toasts.map((toast) => (
        <div
          key={toast.id}
          className={"alert-toast" + (toast.fading ? " fading" : "")}
          role="status"
          style={{ background: toast.color }}
        >
          <strong>{toast.title}</strong>
          {toast.detail && <div className="alert-toast-detail">{toast.detail}</div>}
        </div>
      ))}
    </>
  );
}
