// The emergency and announcement forms of the tasks board. A failed broadcast is shown to the
// sender and the form keeps its content, so nobody believes an alarm went out that no device
// received; the quieter losses (a language, the recording) only reach the console.
import { useRef, useState } from "react";
import type { WardConfig } from "../bridge";
import { AVAILABLE_LANGS, toEnglish, useBroadcastLanguages, useLanguage } from "../i18n";
import { broadcast, NOT_BROADCAST, type BroadcastKind } from "./broadcast";
import { ACTIONS, emergencyText, RESPONSE_GROUPS, SKILLS, type EmergencyFields } from "./compose";

export const EMPTY_EMERGENCY: EmergencyFields = { ward: "", bed: "", action: "", groups: [], skills: [], notes: "" };

function useSender(kind: BroadcastKind) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const controller = useRef<AbortController | null>(null);
  const { lang } = useLanguage();

  const send = async (compose: () => string, langs: readonly string[], fields?: EmergencyFields): Promise<boolean> => {
    const abort = new AbortController();
    controller.current = abort;
    setBusy(true);
    setError("");
    try {
      let message = compose();
      if (lang !== "en") message = (await toEnglish(message, lang)).english;
      if (abort.signal.aborted) return false;
      const outcome = await broadcast(kind, message, langs, abort.signal, fields);
      if (outcome.status === "failed") setError(NOT_BROADCAST[kind] + outcome.error);
      return outcome.status === "sent";
    } finally {
      if (controller.current === abort) controller.current = null;
      setBusy(false);
    }
  };
  const cancel = () => {
    controller.current?.abort();
    controller.current = null;
    setError("");
  };
  return { busy, error, send, cancel };
}

function LanguageToggles({ langs, toggleLang }: { langs: readonly string[]; toggleLang: (code: string) => void }) {
  const { t } = useLanguage();
  return (
    <div className="broadcast-langs">
      <div className="broadcast-form-label">{t("tasks.broadcast_languages", "Broadcast Languages")}</div>
      {AVAILABLE_LANGS.map((row) => (
        <button
          key={row.code}
          type="button"
          className={"broadcast-lang" + (langs.includes(row.code) ? " active" : "")}
          aria-pressed={langs.includes(row.code)}
          onClick={() => toggleLang(row.code)}
        >
          {row.label}
        </button>
      ))}
    </div>
  );
}

function Busy({ label }: { label: string }) {
  return (
    <>
      <span className="spinner small" /> {label}
    </>
  );
}

// The failure line and the Cancel and send buttons both forms end with. Cancel aborts a send
// under way before the form closes.
function FormActions(props: {
  sender: ReturnType<typeof useSender>;
  sendClass: string;
  sendLabel: string;
  canSend: boolean;
  onSend: () => Promise<void>;
  onCancel: () => void;
}) {
  const { t } = useLanguage();
  const { sender } = props;
  return (
    <>
      {sender.error && (
        <div className="broadcast-error" role="alert">
          {sender.error}
        </div>
      )}
      <div className="broadcast-form-actions">
        <button
          type="button"
          onClick={() => {
            sender.cancel();
            props.onCancel();
          }}
        >
          {t("tasks.cancel", "Cancel")}
        </button>
        <button
          type="button"
          className={props.sendClass}
          disabled={!props.canSend || sender.busy}
          onClick={() => void props.onSend()}
        >
          {sender.busy ? <Busy label={t("tasks.loading_models", "Preparing translations and speech…")} /> : props.sendLabel}
        </button>
      </div>
    </>
  );
}

export function EmergencyForm({ wards, onClose }: { wards: readonly WardConfig[]; onClose: () => void }) {
  const { t } = useLanguage();
  const { langs, toggleLang } = useBroadcastLanguages();
  const [fields, setFields] = useState<EmergencyFields>(EMPTY_EMERGENCY);
  const sender = useSender("emergency");
  const set = (change: Partial<EmergencyFields>) => setFields((current) => ({ ...current, ...change }));
  const toggleGroup = (id: string) =>
    set({ groups: fields.groups.includes(id) ? fields.groups.filter((g) => g !== id) : [...fields.groups, id] });

  const submit = async () => {
    const chosen = fields;
    if (await sender.send(() => emergencyText(chosen), langs, chosen)) {
      setFields(EMPTY_EMERGENCY);
      onClose();
    }
  };

  return (
    <div className="broadcast-form emergency-form">
      <div className="broadcast-form-title">🚨 {t("tasks.emergency_broadcast", "Emergency Broadcast")}</div>
      <div className="broadcast-form-desc">
        {t("tasks.emergency_desc", "Sound the alarm on every device and call the chosen groups.")}
      </div>
      <select aria-label="ward" value={fields.ward} onChange={(event) => set({ ward: event.target.value })}>
        <option value="">{t("tasks.select_ward", "Select ward")}</option>
        {wards.map((ward) => (
          <option key={ward.id} value={ward.name}>
            {ward.name}
          </option>
        ))}
      </select>
      <input
        aria-label="bed"
        value={fields.bed}
        placeholder={t("tasks.bed_placeholder", "Bed")}
        onChange={(event) => set({ bed: event.target.value })}
      />
      <select aria-label="action" value={fields.action} onChange={(event) => set({ action: event.target.value })}>
        {ACTIONS.map((action) => (
          <option key={action} value={action}>
            {action || "Please report to (Default)"}
          </option>
        ))}
      </select>
      <div className="broadcast-form-label">{t("tasks.response_required", "Response required from")}</div>
      <div className="broadcast-groups">
        {RESPONSE_GROUPS.map((group) => {
          const chosen = fields.groups.includes(group.id);
          return (
            <button
              key={group.id}
              type="button"
              data-group={group.id}
              className={"broadcast-group" + (chosen ? " active" : "")}
              aria-pressed={chosen}
              onClick={() => toggleGroup(group.id)}
            >
              {chosen ? "✓" : "○"} {t(group.labelKey, group.spoken)}
            </button>
          );
        })}
      </div>
      <div className="broadcast-form-label">Required Skills</div>
      <select
        aria-label="skills"
        value=""
        onChange={(event) => event.target.value && set({ skills: [...fields.skills, event.target.value] })}
      >
        <option value="">Add a required skill...</option>
        {SKILLS.filter((skill) => !fields.skills.includes(skill)).map((skill) => (
          <option key={skill} value={skill}>
            {skill}
          </option>
        ))}
      </select>
      <div className="broadcast-skills">
        {fields.skills.map((skill) => (
          <button key={skill} type="button" className="broadcast-skill" onClick={() => set({ skills: fields.skills.filter((s) => s !== skill) })}>
            × {skill}
          </button>
        ))}
      </div>
      <input
        aria-label="notes"
        value={fields.notes}
        placeholder={t("tasks.notes_placeholder", "Notes")}
        onChange={(event) => set({ notes: event.target.value })}
      />
      <LanguageToggles langs={langs} toggleLang={toggleLang} />
      <FormActions
        sender={sender}
        sendClass="broadcast-send danger"
        sendLabel={t("tasks.broadcast_emergency", "Broadcast Emergency")}
        canSend={fields.groups.length > 0}
        onSend={submit}
        onCancel={onClose}
      />
    </div>
  );
}

export function AnnouncementForm({ onClose }: { onClose: () => void }) {
  const { t } = useLanguage();
  const { langs, toggleLang } = useBroadcastLanguages();
  const [text, setText] = useState("");
  const sender = useSender("announcement");

  const submit = async () => {
    const message = text.trim();
    if (await sender.send(() => message, langs)) {
      setText("");
      onClose();
    }
  };

  return (
    <div className="broadcast-form announcement-form">
      <div className="broadcast-form-title">📢 {t("tasks.announce_title", "Announcement")}</div>
      <div className="broadcast-form-desc">{t("tasks.announce_desc", "Send a spoken announcement to every device.")}</div>
      <textarea
        aria-label="announcement"
        rows={3}
        value={text}
        placeholder={t("tasks.announce_placeholder", "Type the announcement")}
        onChange={(event) => setText(event.target.value)}
      />
      <LanguageToggles langs={langs} toggleLang={toggleLang} />
      <FormActions
        sender={sender}
        sendClass="broadcast-send"
        sendLabel={t("tasks.broadcast_announcement", "Broadcast Announcement")}
        canSend={text.trim() !== ""}
        onSend={submit}
        onCancel={() => {
          setText("");
          onClose();
        }}
      />
    </div>
  );
}
