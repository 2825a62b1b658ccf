// The intake tab: one form that registers a person with the support they need now.
import { useEffect, useId, useRef, useState, type CSSProperties, type FormEvent, type ReactNode } from "react";
import { backendErrorText, createPatient, listWards, newPatientId, type WardConfig } from "../bridge";
import { useLanguage } from "../i18n";
import { buildCareIntakeRecord, careNeeds, emptyIntakeForm, type CareIntakeForm } from "./intakeRecord";

const GREEN = "#3fb950";
const RED = "#e74c3c";

// A label beside its control rather than around it: a label around a text area would take the
// typed text into the control's accessible name.
function Field({ label, children }: { label: string; children: (id: string) => ReactNode }) {
  const id = useId();
  return (
    <div className="care-intake-field">
      <label htmlFor={id}>{label}</label>
      {children(id)}
    </div>
  );
}

const URGENT_ON: CSSProperties = { background: RED, color: "#fff", borderColor: RED };

export function CareIntake() {
  const { lang, t } = useLanguage();
  const [form, setForm] = useState<CareIntakeForm>(emptyIntakeForm);
  const [wards, setWards] = useState<WardConfig[]>([]);
  const [saving, setSaving] = useState(false);
  const [status, setStatus] = useState("");
  // State updates land after the event: a second submit in the same moment must see the first.
  const savingNow = useRef(false);

  useEffect(() => {
    let live = true;
    listWards().then(
      (list) => {
        if (live && Array.isArray(list)) setWards(list);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  const set = <K extends keyof CareIntakeForm>(field: K, value: CareIntakeForm[K]) =>
    setForm((current) => ({ ...current, [field]: value }));

  const toggleNeed = (need: string) =>
    setForm((current) => ({
      ...current,
      needs: current.needs.includes(need) ? current.needs.filter((n) => n !== need) : [...current.needs, need],
    }));

  const blank = form.name.trim() === "";

  async function save(event: FormEvent) {
    event.preventDefault();
    if (blank || savingNow.current) return;
    savingNow.current = true;
    setSaving(true);
    setStatus("");
    try {
      const record = buildCareIntakeRecord(form, { id: newPatientId(), now: new Date(), language: lang });
      const stored = await createPatient(record);
      setStatus(stored.name + " was added to Fieldkit Care Map.");
      setForm(emptyIntakeForm);
    } catch (error) {
      setStatus(backendErrorText(error));
    } finally {
      savingNow.current = false;
      setSaving(false);
    }
  }

  return (
    <form className="care-intake" onSubmit={save} noValidate>
      <h2>Fieldkit Care Intake</h2>
      <p className="care-intake-lead">Add a person to a household or fieldkit site and record the support they need now.</p>

      <fieldset className="care-intake-section">
        <legend>Person and household</legend>
        <Field label="Name *">
          {(id) => (
            <input id={id} value={form.name} required autoFocus onChange={(e) => set("name", e.target.value)} />
          )}
        </Field>
        <Field label="Age">
          {(id) => (
            <input id={id} type="number" min={0} value={form.age} onChange={(e) => set("age", e.target.value)} />
          )}
        </Field>
        <Field label="Sex">
          {(id) => (
            <select id={id} value={form.sex} onChange={(e) => set("sex", e.target.value as CareIntakeForm["sex"])}>
              <option value="U">Not specified</option>
              <option value="F">Female</option>
              <option value="M">Male</option>
            </select>
          )}
        </Field>
        <Field label="Family / contact">
          {(id) => (
            <input id={id} value={form.contact} onChange={(e) => set("contact", e.target.value)} />
          )}
        </Field>
        <Field label="Household / fieldkit site">
          {(id) => (
            <select id={id} value={form.ward} onChange={(e) => set("ward", e.target.value)}>
              <option value="">Unassigned location</option>
              {wards.map((ward) => (
                <option key={ward.id} value={ward.id}>
                  {ward.name}
                </option>
              ))}
            </select>
          )}
        </Field>
        <label className="care-intake-check">
          <input type="checkbox" checked={form.familyLookup} onChange={(e) => set("familyLookup", e.target.checked)} />
          {t("intake.family_lookup", "Family Lookup")}
        </label>
      </fieldset>

      <fieldset className="care-intake-section">
        <legend>Current needs</legend>
        <div className="care-intake-needs">
          <button
            type="button"
            className="care-intake-urgent"
            aria-pressed={form.urgent}
            style={form.urgent ? URGENT_ON : undefined}
            onClick={() => set("urgent", !form.urgent)}
          >
            {form.urgent ? "Urgent need" : "Mark urgent"}
          </button>
          {careNeeds.map((need) => {
            const chosen = form.needs.includes(need);
            return (
              <button
                key={need}
                type="button"
                className="care-intake-need"
                aria-pressed={chosen}
                onClick={() => toggleNeed(need)}
              >
                {(chosen ? "✓ " : "") + need}
              </button>
            );
          })}
        </div>
        <Field label="Medication allergies">
          {(id) => (
            <input id={id}
              placeholder="Comma separated"
              value={form.medicationAllergies}
              onChange={(e) => set("medicationAllergies", e.target.value)}
            />
          )}
        </Field>
        <Field label="Food allergies / dietary restrictions">
          {(id) => (
            <input id={id} value={form.dietary} onChange={(e) => set("dietary", e.target.value)} />
          )}
        </Field>
        <Field label="Notes">
          {(id) => (
            <textarea id={id} rows={4} value={form.notes} onChange={(e) => set("notes", e.target.value)} />
          )}
        </Field>
      </fieldset>

      <div className="care-intake-status" role="status" style={{ color: status.includes("added") ? GREEN : RED }}>
        {status}
      </div>
      <button type="submit" className="care-intake-submit" disabled={saving || blank}>
        {saving ? "Saving…" : "Add to Fieldkit Care Map"}
      </button>
    </form>
  );
}
