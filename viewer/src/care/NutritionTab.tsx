// The nutrition tab of the patient panel: the dietary profile, its editor, the meal and
// hydration log and its history.
import { useState } from "react";
import { backendErrorText, updatePatient, type DietaryProfile, type PatientRecord } from "../bridge";
import { toEnglish, translatedText, useLanguage } from "../i18n";
import { CareLogForm } from "./CareLogForm";
import type { CareEntry } from "./careLog";
import { splitList } from "./intakeRecord";

export const DIETS = ["Regular", "Vegetarian", "Vegan", "Halal", "Kosher", "Therapeutic", "NPO"] as const;
export const TEXTURES = ["Regular", "Soft", "Minced", "Pureed", "Liquid"] as const;

export const defaultDietaryProfile: DietaryProfile = {
  diet: "Regular",
  foodAllergies: [],
  restrictions: [],
  texture: "Regular",
  feedingAssistance: false,
  notes: "",
};

function profileOf(record: PatientRecord | null): DietaryProfile {
  return record?.dietaryProfile ?? defaultDietaryProfile;
}

/** The editor's copy: the two lists as the text typed, so commas and spaces stay while typing. */
interface WorkingCopy {
  diet: string;
  texture: string;
  foodAllergies: string;
  restrictions: string;
  feedingAssistance: boolean;
  notes: string;
}

function workingCopy(profile: DietaryProfile): WorkingCopy {
  return {
    diet: profile.diet,
    texture: profile.texture,
    foodAllergies: profile.foodAllergies.join(", "),
    restrictions: profile.restrictions.join(", "),
    feedingAssistance: profile.feedingAssistance,
    notes: profile.notes,
  };
}

export interface NutritionPanel {
  record: PatientRecord;
  lang: string;
  setRecord: (record: PatientRecord) => void;
  onUpdated?: (record: PatientRecord) => void;
  setBusy: (busy: boolean) => void;
}

/** Saves the profile with the whole record: the stored record, or null after the alert. */
export async function saveDietaryProfile(copy: DietaryProfile, panel: NutritionPanel): Promise<PatientRecord | null> {
  panel.setBusy(true);
  try {
    const profile: DietaryProfile = { ...copy, foodAllergies: [...copy.foodAllergies], restrictions: [...copy.restrictions] };
    if (panel.lang !== "en") {
      // one at a time: the translation service handles one request well, a burst badly
      for (let i = 0; i < profile.foodAllergies.length; i++) {
        profile.foodAllergies[i] = (await toEnglish(profile.foodAllergies[i]!, panel.lang)).english;
      }
      for (let i = 0; i < profile.restrictions.length; i++) {
        profile.restrictions[i] = (await toEnglish(profile.restrictions[i]!, panel.lang)).english;
      }
      if (profile.notes.trim() !== "") profile.notes = (await toEnglish(profile.notes, panel.lang)).english;
    }
    const stored = await updatePatient(panel.record.id, { ...panel.record, dietaryProfile: profile });
    panel.setRecord(stored);
    panel.onUpdated?.(stored);
    return stored;
  } catch (error) {
    window.alert("Failed to save dietary profile: " + backendErrorText(error));
    return null;
  } finally {
    panel.setBusy(false);
  }
}

function Chip({ label, value, warn = false }: { label: string; value: string; warn?: boolean }) {
  return (
    <span className={"nutrition-chip" + (warn ? " warn" : "")}>
      {label}: {value}
    </span>
  );
}

export function NutritionTab({
  record,
  setRecord,
  onUpdated,
  busy,
  setBusy,
  logOpen,
  onToggleLog,
  onSaveEntry,
  queueWrite = (job) => job(record),
}: {
  record: PatientRecord;
  setRecord: (record: PatientRecord) => void;
  onUpdated?: (record: PatientRecord) => void;
  busy: boolean;
  setBusy: (busy: boolean) => void;
  /** whether the panel's open form is this tab's meal form */
  logOpen: boolean;
  onToggleLog: () => void;
  onSaveEntry: (entry: CareEntry) => void;
  /**
   * Runs the profile's write after the panel's other writes, from the record as it stands
   * then; by default at once, from the record shown.
   */
  queueWrite?: <T>(job: (current: PatientRecord) => Promise<T>) => Promise<T>;
}) {
  const { lang, t } = useLanguage();
  const stored = profileOf(record);
  const [editing, setEditing] = useState(false);
  const [copy, setCopy] = useState<WorkingCopy>(() => workingCopy(stored));

  const startOrEnd = () => {
    setCopy(workingCopy(stored));
    setEditing(!editing);
  };
  const cancel = () => {
    setCopy(workingCopy(stored));
    setEditing(false);
  };
  const set = <K extends keyof WorkingCopy>(field: K, value: WorkingCopy[K]) =>
    setCopy((current) => ({ ...current, [field]: value }));

  const save = async () => {
    const profile: DietaryProfile = {
      diet: copy.diet,
      texture: copy.texture,
      foodAllergies: splitList(copy.foodAllergies),
      restrictions: splitList(copy.restrictions),
      feedingAssistance: copy.feedingAssistance,
      notes: copy.notes,
    };
    const saved = await queueWrite((current) =>
      saveDietaryProfile(profile, { record: current, lang, setRecord, onUpdated, setBusy }),
    );
    if (saved) {
      setCopy(workingCopy(profileOf(saved)));
      setEditing(false);
    }
  };

  const history = (record.events ?? []).filter((event) => event.type === "nutrition");

  return (
    <div className="nutrition-tab">
      <div className="nutrition-profile-head">
        <span className="section-label">{t("nutrition.profile", "Dietary Profile")}</span>
        <button type="button" onClick={startOrEnd}>
          {editing ? t("ward.cancel", "Cancel") : t("ward.edit", "Edit")}
        </button>
      </div>

      {editing ? (
        <div className="nutrition-edit">
          <label>
            {t("nutrition.diet", "Diet / order")}
            <select value={copy.diet} onChange={(e) => set("diet", e.target.value)}>
              {DIETS.map((diet) => (
                <option key={diet} value={diet}>
                  {t("nutrition.diet_" + diet.toLowerCase(), diet)}
                </option>
              ))}
            </select>
          </label>
          <label>
            {t("nutrition.texture", "Texture")}
            <select value={copy.texture} onChange={(e) => set("texture", e.target.value)}>
              {TEXTURES.map((texture) => (
                <option key={texture} value={texture}>
                  {t("nutrition.texture_" + texture.toLowerCase(), texture)}
                </option>
              ))}
            </select>
          </label>
          <label>
            {t("nutrition.food_allergies", "Food allergies")}
            <input value={copy.foodAllergies} onChange={(e) => set("foodAllergies", e.target.value)} />
          </label>
          <label>
            {t("nutrition.restrictions", "Dietary or religious restrictions")}
            <input value={copy.restrictions} onChange={(e) => set("restrictions", e.target.value)} />
          </label>
          <label>
            <input
              type="checkbox"
              checked={copy.feedingAssistance}
              onChange={(e) => set("feedingAssistance", e.target.checked)}
            />
            {t("nutrition.feeding_assistance", "Feeding assistance")}
          </label>
          <label>
            {t("nutrition.notes", "Dietary / hydration notes")}
            <input value={copy.notes} onChange={(e) => set("notes", e.target.value)} />
          </label>
          <div className="nutrition-edit-actions">
            <button type="button" disabled={busy} onClick={() => void save()}>
              {busy ? t("ward.saving", "Saving...") : t("ward.save", "Save")}
            </button>
            <button type="button" disabled={busy} onClick={cancel}>
              {t("ward.cancel", "Cancel")}
            </button>
          </div>
        </div>
      ) : (
        <div className="nutrition-chips">
          <Chip label={t("nutrition.diet", "Diet / order")} value={stored.diet} />
          <Chip label={t("nutrition.texture", "Texture")} value={stored.texture} />
          <Chip
            label={t("nutrition.food_allergies", "Food allergies")}
            value={stored.foodAllergies.length > 0 ? stored.foodAllergies.join(", ") : t("intake.none_known", "None Known")}
            warn={stored.foodAllergies.length > 0}
          />
          <Chip
            label={t("nutrition.restrictions", "Dietary or religious restrictions")}
            value={stored.restrictions.length > 0 ? stored.restrictions.join(", ") : "—"}
          />
          <Chip
            label={t("nutrition.feeding_assistance", "Feeding assistance")}
            value={stored.feedingAssistance ? t("intake.yes", "Yes") : t("intake.no", "No")}
          />
          {stored.notes !== "" && (
            <Chip label={t("nutrition.notes", "Dietary / hydration notes")} value={translatedText(record.id, lang, stored.notes)} />
          )}
        </div>
      )}

      <button type="button" className="nutrition-log-toggle" onClick={onToggleLog}>
        {t("nutrition.log_intake", "Log meal / hydration")}
      </button>
      {logOpen && <CareLogForm type="nutrition" busy={busy} onSubmit={onSaveEntry} onCancel={onToggleLog} />}

      <div className="section-label">{t("nutrition.history", "Nutrition History")}</div>
      {history.length === 0 ? (
        <div className="nutrition-empty">{t("nutrition.no_events", "No meal or hydration entries")}</div>
      ) : (
        <ul className="nutrition-history">
          {history.map((event) => (
            <li key={event.id}>
              <span className="event-time">{new Date(event.timestamp).toLocaleString()}</span>{" "}
              <span className="event-type">{t("event.nutrition", "Nutrition")}</span>{" "}
              <span className="event-summary">{translatedText(record.id, lang, event.summary)}</span>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
