// The small form of one timeline entry: vitals (with a flag beside each value), medication,
// a meal or a note.
import { useId, useState } from "react";
import { useLanguage } from "../i18n";
import { careLogFields, careLogSummary, valuesData, type CareEntry, type CareLogType } from "./careLog";
import { vitalSignFlag } from "./treatmentPlan";

const HEADINGS: Record<CareLogType, string> = {
  vitals: "Vitals",
  medication: "Medication",
  nutrition: "Nutrition",
  note: "Note",
};

export function CareLogForm({
  type,
  onSubmit,
  onCancel,
  busy = false,
}: {
  type: CareLogType;
  onSubmit: (entry: CareEntry) => void;
  onCancel: () => void;
  busy?: boolean;
}) {
  const { t } = useLanguage();
  // A Map keeps the order in which each field was first typed into, which the summary follows.
  const [values, setValues] = useState<ReadonlyMap<string, string>>(() => new Map());
  const idPrefix = useId();

  const type_ = (key: string, text: string) =>
    setValues((current) => {
      const next = new Map(current);
      next.set(key, text);
      return next;
    });

  const save = () => {
    const summary = careLogSummary(type, values);
    if (summary === "") return;
    onSubmit({ type, summary, data: valuesData(values) });
  };

  return (
    <div className="care-log-form" data-type={type}>
      <h4>{t("ward.log_type_" + type, HEADINGS[type])}</h4>
      {careLogFields[type].map((field) => {
        const text = values.get(field.key) ?? "";
        const label = t(field.labelKey, field.label);
        const flag = type === "vitals" ? vitalSignFlag(field.key, text, t) : null;
        const id = idPrefix + field.key;
        return (
          <div className="care-log-row" key={field.key}>
            <label htmlFor={id}>{label}</label>
            {field.key === "Note" || field.key === "Notes" ? (
              <textarea id={id} rows={3} value={text} onChange={(e) => type_(field.key, e.target.value)} />
            ) : (
              <input
                id={id}
                type={type === "vitals" ? "number" : "text"}
                value={text}
                onChange={(e) => type_(field.key, e.target.value)}
              />
            )}
            {flag && (
              <span
                className="vital-flag"
                style={{ color: flag.color, background: flag.color + "22", border: "1px solid " + flag.color + "66" }}
              >
                {flag.label}
              </span>
            )}
          </div>
        );
      })}
      <div className="care-log-actions">
        <button type="button" onClick={save} disabled={busy}>
          {t("ward.save", "Save")}
        </button>
        <button type="button" onClick={onCancel}>
          {t("ward.cancel", "Cancel")}
        </button>
      </div>
    </div>
  );
}
