// The record of one patient, sliding in over the screen that opened it: header, bed move,
// priority and status, discharge, and the six tabs. Its state and its writes live in
// usePatientPanel; this file only draws them.
import { Suspense, lazy } from "react";
import type { PatientEvent } from "../bridge";
import { CareLogForm } from "../care/CareLogForm";
import { NutritionTab } from "../care/NutritionTab";
import { careLogFields } from "../care/careLog";
import { priorityColor, statusColors } from "../care/treatmentPlan";
import { type Translate } from "../i18n";
import { Dialog } from "../shell/Dialog";
import { AttachmentsSection, PatientPhoto, WindowDrop } from "./Attachments";
import { clockText, countdownText } from "./panelOps";
import { TQ_AMBER_MS, TQ_LIMIT_MS, usePatientPanel, type DetailEdits, type PatientPanelProps } from "./usePatientPanel";

const VitalsCharts = lazy(() => import("./VitalsCharts"));

function shortDateTime(text: string | undefined): string {
  const ms = Date.parse(text ?? "");
  return Number.isFinite(ms) ? new Date(ms).toLocaleString([], { dateStyle: "short", timeStyle: "short" }) : "—";
}

const dash = (value: string | number | undefined | null) =>
  value === undefined || value === null || value === "" ? "—" : String(value);

export function PatientPanel(props: PatientPanelProps) {
  const { summary, wards, onClose } = props;
  const {
    t,
    organization,
    id,
    record,
    recordRef,
    loadError,
    setLoadCount,
    tab,
    setTab,
    form,
    setForm,
    busy,
    closing,
    enqueue,
    setRecord,
    told,
    setBusy,
    shown,
    saveEntry,
    uploading,
    uploadRefusal,
    setUploadRefusal,
    upload,
    removeAttachment,
    urls,
    timers,
    tqSite,
    setTqSite,
    checked,
    setChecked,
    nextDue,
    now,
    scaleHours,
    setScaleHours,
    displayName,
    applyTq,
    releaseTq,
    plan,
    vitalsSeries,
    rx,
    logAdministration,
    editing,
    setEditing,
    edits,
    setEdits,
    saveDetails,
    consentClicked,
    consentError,
    setConsent,
    moving,
    moveWard,
    setMoveWard,
    moveBed,
    setMoveBed,
    currentWardId,
    currentRoom,
    toggleMove,
    saveMove,
    occupant,
    discharging,
    setDischarging,
    dischargeNotes,
    setDischargeNotes,
    dischargeLink,
    setDischargeLink,
    confirmedPurge,
    confirmDischarge,
  } = usePatientPanel(props);

  // ---- rendering
  const wardName = (wardId: string) => wards.find((ward) => ward.id === wardId)?.name;
  const priority = summary.priority ?? "";
  const priorityKey = "ward.priority_" + priority.toLowerCase().replace("--", "none");
  const priorityText = t(priorityKey);
  const priorityLabel = priorityText === priorityKey ? (record?.triage?.priorityLabel ?? "") : priorityText;
  const status = record?.status ?? summary.status ?? "";
  const close = () => onClose();

  const header = (
    <header className="patient-panel-head">
      <PatientPhoto names={record?.attachmentNames ?? []} urls={urls} uploading={uploading} upload={upload} />
      <div className="patient-panel-title">
        <div className="patient-panel-name-line">
          <h2>{displayNameOf(record?.name ?? summary.name, shown) || t("ward.unknown_patient", "Unknown Patient")}</h2>
          <code className="patient-id-chip">{id}</code>
        </div>
        {organization && (
          <div className="patient-panel-place">
            <span>
              {t("ward.ward_label", "Ward: ")}
              {currentWardId && wardName(currentWardId) !== undefined
                ? shown(wardName(currentWardId)!)
                : t("ward.unassigned", "Unassigned")}
            </span>{" "}
            <span>
              {t("ward.bed_label", "Bed: ")}
              {currentRoom || t("ward.no_bed", "None")}
            </span>{" "}
            <button type="button" onClick={toggleMove}>
              {moving ? t("ward.cancel", "Cancel") : t("ward.change_ward", "Change Ward")}
            </button>
          </div>
        )}
      </div>
      <button type="button" className="patient-panel-close" aria-label="←" onClick={close}>
        ←
      </button>
    </header>
  );

  let body;
  if (loadError !== null) {
    body = (
      <div className="patient-panel-error" role="alert">
        {"⚠ " + loadError}{" "}
        <button type="button" onClick={() => setLoadCount((n) => n + 1)}>
          {t("ward.retry", "Retry")}
        </button>
      </div>
    );
  } else if (!record) {
    body = <div className="patient-panel-loading">{t("app.loading", "Loading...")}</div>;
  } else {
    const rooms = wards.find((ward) => ward.id === moveWard)?.rooms ?? [];
    const events = record.events ?? [];
    const consent = consentClicked ?? record.publicOptIn === true;
    const details = record;
    const edit = (field: keyof DetailEdits, fallback: string | number) => edits[field] ?? String(fallback ?? "");
    const setEdit = (field: keyof DetailEdits) => (value: string) => setEdits((current) => ({ ...current, [field]: value }));
    const noteEntries = [...(record.noteEntries ?? [])].reverse();
    const recovery = plan?.recovery ?? [];

    body = (
      <>
        {organization && moving && (
          <div className="patient-panel-move">
            <label>
              {t("ward.ward", "Ward")}
              <select
                value={moveWard}
                onChange={(e) => {
                  setMoveWard(e.target.value);
                  setMoveBed("");
                }}
              >
                {wards.map((ward) => (
                  <option key={ward.id} value={ward.id}>
                    {ward.name}
                  </option>
                ))}
              </select>
            </label>
            <label>
              {t("ward.bed", "Bed")}
              <select value={moveBed} onChange={(e) => setMoveBed(e.target.value)}>
                <option value="">{t("ward.unassigned", "Unassigned")}</option>
                {rooms.map((room) => {
                  const holder = occupant(moveWard, room);
                  return (
                    <option key={room} value={room} disabled={holder !== undefined}>
                      {holder ? room + " — " + (holder.name || t("ward.occupied", "Occupied")) : room}
                    </option>
                  );
                })}
              </select>
            </label>
            <button type="button" disabled={busy} onClick={saveMove}>
              {busy ? "…" : t("ward.save", "Save")}
            </button>
          </div>
        )}

        <div className="patient-panel-status">
          <span className="priority-badge" style={{ background: priorityColor(priority) }}>
            {priority + " — " + priorityLabel}
          </span>
          <span className="status-pill" style={{ color: statusColors[status] ?? "var(--accent)" }}>
            {t("ward.status_" + status, status)}
          </span>
          {organization && status !== "discharged" && (
            <button type="button" disabled={busy} onClick={() => setDischarging(!discharging)}>
              {t("ward.discharge_patient", "Discharge Patient")}
            </button>
          )}
          {busy && <div className="patient-panel-busy">{t("ward.saving", "Saving...")}</div>}
        </div>

        {organization && discharging && (
          <div className="patient-panel-discharge">
            <label>
              {t("ward.discharge_notes", "Discharge Notes")}
              <textarea
                value={dischargeNotes}
                placeholder={t("ward.discharge_placeholder", "Follow-up instructions, medications, referrals...")}
                onChange={(e) => setDischargeNotes(e.target.value)}
              />
            </label>
            <button
              type="button"
              onClick={() => {
                setDischarging(false);
                setDischargeNotes("");
              }}
            >
              {t("ward.cancel", "Cancel")}
            </button>
            <button type="button" disabled={busy} onClick={() => void confirmDischarge()}>
              {busy ? t("ward.processing", "Processing...") : t("ward.confirm_discharge", "Confirm Discharge")}
            </button>
          </div>
        )}

        <nav className="patient-panel-tabs" role="tablist">
          {(
            [
              ["overview", t("ward.tab_overview", "Overview")],
              ["vitals", t("ward.tab_vitals", "Vitals")],
              ["nutrition", t("nutrition.title", "Nutrition")],
              ["medication", t("ward.tab_medication", "Medication")],
              ["treatment", t("ward.tab_treatment", "Treatment Plan")],
              ["events", t("ward.tab_events", "Events") + " (" + events.length + ")"],
            ] as const
          ).map(([key, label]) => (
            <button key={key} type="button" role="tab" aria-selected={tab === key} onClick={() => setTab(key)}>
              {label}
            </button>
          ))}
        </nav>

        {tab === "overview" && (
          <div className="patient-tab" data-tab="overview">
            <div className="section-head">
              <span className="section-label">{t("ward.patient_details", "Patient Details")}</span>
              <button
                type="button"
                onClick={() => {
                  setEdits({});
                  setEditing(!editing);
                }}
              >
                {editing ? t("ward.cancel", "Cancel") : t("ward.edit", "Edit")}
              </button>
            </div>
            {editing ? (
              <div className="patient-details-edit">
                <label>
                  {t("ward.name", "Name")}
                  <input value={edit("name", details.name)} onChange={(e) => setEdit("name")(e.target.value)} />
                </label>
                <label>
                  {t("ward.age", "Age")}
                  <input type="number" value={edit("age", details.age)} onChange={(e) => setEdit("age")(e.target.value)} />
                </label>
                <label>
                  {t("ward.sex", "Sex")}
                  <select value={edit("sex", details.sex)} onChange={(e) => setEdit("sex")(e.target.value)}>
                    {["M", "F", "U"].map((sex) => (
                      <option key={sex} value={sex}>
                        {sex}
                      </option>
                    ))}
                  </select>
                </label>
                <label>
                  {t("ward.weight", "Weight")}
                  <input type="number" value={edit("weight", details.weight)} onChange={(e) => setEdit("weight")(e.target.value)} />
                </label>
                <label>
                  {t("ward.language", "Language")}
                  <input
                    value={edit("spokenLanguage", details.spokenLanguage)}
                    onChange={(e) => setEdit("spokenLanguage")(e.target.value)}
                  />
                </label>
                <label>
                  {t("ward.next_of_kin", "Next of Kin")}
                  <input value={edit("nextOfKin", details.nextOfKin)} onChange={(e) => setEdit("nextOfKin")(e.target.value)} />
                </label>
                <button type="button" disabled={busy} onClick={saveDetails}>
                  {busy ? t("ward.saving", "Saving...") : t("ward.save", "Save")}
                </button>
              </div>
            ) : (
              <dl className="patient-details">
                {(
                  [
                    [t("ward.age", "Age"), typeof details.age === "number" ? details.age + " " + (details.ageUnit === "months" ? "mo" : "yr") : "—"],
                    [t("ward.sex", "Sex"), dash(details.sex)],
                    [t("ward.weight", "Weight"), details.weight ? details.weight + " kg" : "—"],
                    [t("ward.admitted", "Admitted"), shortDateTime(details.admittedAt)],
                    [t("ward.mechanism", "Mechanism"), dash(details.mechanism)],
                    [t("ward.injury_time", "Injury Time"), dash(details.injuryTime)],
                    [t("ward.language", "Language"), dash(details.spokenLanguage)],
                    [t("ward.next_of_kin", "Next of Kin"), dash(details.nextOfKin)],
                  ] as const
                ).map(([label, value]) => (
                  <div key={label} className="patient-detail">
                    <dt>{label}</dt>
                    <dd>{value}</dd>
                  </div>
                ))}
              </dl>
            )}
            {record.pregnant === true && <span className="chip chip-warn">{t("ward.pregnant", "Pregnant")}</span>}
            {(record.allergies ?? []).length > 0 && (
              <div className="patient-allergies">
                <span className="section-label">{t("ward.allergies", "Allergies")}</span>
                {record.allergies.map((allergy) => (
                  <span key={allergy} className="chip chip-danger">
                    {allergy}
                  </span>
                ))}
              </div>
            )}
            <label className="patient-consent">
              <input type="checkbox" checked={consent} onChange={(e) => setConsent(e.target.checked)} />
              {"📱 " + t("intake.family_lookup", "Family Lookup")}{" "}
              <span>
                {consent
                  ? t("ward.visible_family", "Visible to family search")
                  : t("ward.hidden_family", "Hidden from family search")}
              </span>
            </label>
            {consentError !== null && (
              <div className="patient-consent-error" role="alert">
                {consentError}
              </div>
            )}
            <RecoveryNotes lines={recovery} heading={t("ward.recovery_notes", "Recovery Notes")} />
            <div className="patient-notes">
              <span className="section-label">{t("ward.notes", "Notes")}</span>
              {record.notes ? (
                <div className="note-card">
                  <div className="note-head">
                    {t("ward.intake_notes", "Intake Notes")} · {shortDateTime(record.admittedAt)}
                  </div>
                  <div>{shown(record.notes)}</div>
                </div>
              ) : null}
              {noteEntries.map((note) => (
                <div className="note-card" key={note.id}>
                  <div className="note-head">
                    {note.author} · {shortDateTime(note.timestamp)}
                  </div>
                  <div>{shown(note.text)}</div>
                </div>
              ))}
              {!record.notes && noteEntries.length === 0 && (
                <div className="patient-empty">{t("ward.no_notes", "No notes yet")}</div>
              )}
            </div>
            <AttachmentsSection
              names={record.attachmentNames ?? []}
              urls={urls}
              uploading={uploading}
              upload={upload}
              remove={removeAttachment}
            />
          </div>
        )}

        {tab === "vitals" && (
          <div className="patient-tab" data-tab="vitals">
            <button type="button" onClick={() => setForm(form === "vitals" ? null : "vitals")}>
              {t("ward.log_vitals", "Log Vitals")}
            </button>
            {form === "vitals" && <CareLogForm type="vitals" busy={busy} onSubmit={(e) => void saveEntry(e)} onCancel={() => setForm(null)} />}
            <span className="section-label">{t("ward.initial_vitals", "Initial Vitals")}</span>
            <div className="vital-chips">
              {(["hr", "sbp", "rr", "spo2", "gcs", "temp", "pain"] as const)
                .filter((key) => Number(record.initialVitals?.[key]) > 0)
                .map((key) => (
                  <span key={key} className="chip">
                    {t("ward.vital_" + key, key.toUpperCase())}: {record.initialVitals[key]}
                  </span>
                ))}
            </div>
            <label className="vitals-scale">
              {t("ward.time_scale", "Time Scale")}: {scaleHours}h
              <input type="range" min={1} max={72} value={scaleHours} onChange={(e) => setScaleHours(Number(e.target.value))} />
            </label>
            <Suspense fallback={<div className="patient-panel-loading">{t("app.loading", "Loading...")}</div>}>
              <VitalsCharts points={vitalsSeries.points} hours={scaleHours} now={vitalsSeries.now} />
            </Suspense>
          </div>
        )}

        {tab === "nutrition" && (
          <div className="patient-tab" data-tab="nutrition">
            <NutritionTab
              record={record}
              setRecord={setRecord}
              onUpdated={told}
              busy={busy}
              setBusy={setBusy}
              logOpen={form === "nutrition"}
              onToggleLog={() => setForm(form === "nutrition" ? null : "nutrition")}
              onSaveEntry={(e) => void saveEntry(e)}
              queueWrite={(job) => enqueue(() => job(recordRef.current ?? record))}
            />
          </div>
        )}

        {tab === "medication" && (
          <div className="patient-tab" data-tab="medication">
            <button type="button" onClick={() => setForm(form === "medication" ? null : "medication")}>
              {t("ward.log_medication", "Log Medication")}
            </button>
            {form === "medication" && (
              <CareLogForm type="medication" busy={busy} onSubmit={(e) => void saveEntry(e)} onCancel={() => setForm(null)} />
            )}
            <div className="section-head">
              <span className="section-label">{t("ward.tq_timers", "TQ Timers")}</span>
              <span className="section-note">{t("ward.tq_limit", "2hr limit")}</span>
            </div>
            {timers.map((timer, i) => {
              const left = timer.appliedAt + TQ_LIMIT_MS - now;
              const state = left <= 0 ? "overdue" : left < TQ_AMBER_MS ? "amber" : "ok";
              return (
                <div key={i} className={"tq-row tq-" + state}>
                  <span className="tq-site">{timer.site}</span>
                  <span>
                    {t("ward.applied", "Applied")} {clockText(timer.appliedAt)}
                  </span>
                  <span className="tq-countdown">{left <= 0 ? t("ward.overdue", "OVERDUE") : countdownText(left)}</span>
                  <button type="button" onClick={() => releaseTq(timer)}>
                    {t("ward.release", "Release")}
                  </button>
                </div>
              );
            })}
            <div className="tq-apply">
              <input
                value={tqSite}
                placeholder={t("ward.tq_site_placeholder", "Site (e.g. L upper arm)")}
                onChange={(e) => setTqSite(e.target.value)}
                onKeyDown={(e) => e.key === "Enter" && applyTq()}
              />
              <button type="button" onClick={applyTq}>
                {t("ward.apply_tq", "Apply TQ")}
              </button>
            </div>
            <div className="section-head">
              <span className="section-label">{t("ward.rx_checklist", "RX Regimen Checklist")}</span>
              {nextDue !== null && (
                <span className={"next-due" + (nextDue <= now ? " due" : "")}>
                  {t("ward.next_due", "Next due")}{" "}
                  {nextDue <= now ? t("ward.due_now", "DUE NOW") : countdownText(nextDue - now)}
                </span>
              )}
            </div>
            {rx.length === 0 ? (
              <div className="patient-empty">{t("ward.no_rx", "No RX Plan prescribed for this patient.")}</div>
            ) : (
              <ul className="rx-checklist">
                {rx.map((line, i) => (
                  <li key={i} style={checked.has(i) ? { textDecoration: "line-through" } : undefined}>
                    <label>
                      <input
                        type="checkbox"
                        checked={checked.has(i)}
                        onChange={() =>
                          setChecked((current) => {
                            const next = new Set(current);
                            if (next.has(i)) next.delete(i);
                            else next.add(i);
                            return next;
                          })
                        }
                      />
                      {line}
                    </label>
                  </li>
                ))}
              </ul>
            )}
            {plan?.withheld.map((line) => (
              <div key={line} className="rx-withheld">
                {line}
              </div>
            ))}
            {rx.length > 0 && checked.size === rx.length && (
              <button type="button" onClick={logAdministration}>
                {t("ward.log_administration", "Log Administration & Restart Timer")}
              </button>
            )}
          </div>
        )}

        {tab === "treatment" && plan && (
          <div className="patient-tab" data-tab="treatment">
            <div className="treatment-columns">
              <div>
                <span className="section-label">{t("ward.march_protocol", "MARCH Protocol")}</span>
                {plan.march.length === 0 ? (
                  <div>{t("ward.none", "None")}</div>
                ) : (
                  <ul>
                    {plan.march.map((phase) => (
                      <li key={phase.phase}>
                        {phase.phase.toUpperCase() + " - " + phase.label + ": " + phase.actions.join(", ")}
                      </li>
                    ))}
                  </ul>
                )}
              </div>
              <div>
                <span className="section-label">{t("ward.medications_rx", "Medications (Rx)")}</span>
                {plan.rx.length === 0 ? (
                  <div>{t("ward.none", "None")}</div>
                ) : (
                  <ul>
                    {plan.rx.map((line, i) => (
                      <li key={i}>{line}</li>
                    ))}
                  </ul>
                )}
                {plan.withheld.map((line) => (
                  <div key={line} className="rx-withheld">
                    {line}
                  </div>
                ))}
              </div>
            </div>
            <RecoveryNotes lines={recovery} heading={t("ward.recovery_notes", "Recovery Notes")} />
          </div>
        )}

        {tab === "events" && (
          <div className="patient-tab" data-tab="events">
            <div className="section-head">
              <span className="section-label">{t("ward.patient_status", "Patient Status")}</span>
              <button type="button" onClick={() => setForm(form === "note" ? null : "note")}>
                {t("ward.add_note", "Add Note")}
              </button>
            </div>
            {form === "note" && <CareLogForm type="note" busy={busy} onSubmit={(e) => void saveEntry(e)} onCancel={() => setForm(null)} />}
            <span className="section-label">{t("ward.event_history", "Event History")}</span>
            {events.length === 0 ? (
              <div className="patient-empty">{t("ward.no_events", "No events recorded yet")}</div>
            ) : (
              <ul className="event-history">
                {[...events].reverse().map((event) => (
                  <li key={event.id}>
                    <span className="event-time">{clockText(Date.parse(event.timestamp))}</span>{" "}
                    <span className={"ward-event-type-" + String(event.type).toLowerCase()}>
                      {t("event." + event.type, EVENT_FALLBACKS[event.type] ?? event.type)}
                    </span>{" "}
                    <span className="event-summary">{event.type === "vitals" ? vitalsText(event, t) : shown(event.summary)}</span>
                  </li>
                ))}
              </ul>
            )}
          </div>
        )}
      </>
    );
  }

  return (
    <div className={"patient-panel-layer" + (closing ? " closing" : "")}>
      <aside className={"patient-panel" + (closing ? " closing" : "")} aria-label={displayName}>
        {header}
        {uploadRefusal && (
          <div className="patient-panel-error attachment-refusal" role="alert">
            <span>{uploadRefusal}</span>
            <button type="button" aria-label="Dismiss" onClick={() => setUploadRefusal(null)}>
              ✕
            </button>
          </div>
        )}
        <div className="patient-panel-body">{body}</div>
      </aside>
      <WindowDrop active={record !== null} upload={upload} />
      {dischargeLink && (
        <div className="kivo-dialog-layer">
          <Dialog className="kivo-dialog discharge-qr" label={t("ward.discharge_title", "Patient Discharge")} onClose={() => setDischargeLink(null)}>
            <h3>{t("ward.discharge_title", "Patient Discharge")}</h3>
            <p>
              {t(
                "ward.discharge_scan",
                "Have the patient scan this QR code on their device to receive their medical records.",
              )}
            </p>
            {dischargeLink.qr_image && (
              <img src={dischargeLink.qr_image} alt="QR" width={240} height={240} style={{ background: "#fff" }} />
            )}
            <div className="discharge-link">{dischargeLink.url}</div>
            <button type="button" className="danger" disabled={busy} onClick={confirmedPurge}>
              {t("ward.confirm_purge_button", "Confirm Discharge & Purge")}
            </button>
            <button type="button" onClick={() => setDischargeLink(null)}>
              {t("ward.cancel", "Cancel")}
            </button>
          </Dialog>
        </div>
      )}
    </div>
  );
}

// A vitals entry as its recorded values under the interface's own labels; an entry without
// data (written before the values were kept) shows its summary as stored.
function vitalsText(event: PatientEvent, t: Translate): string {
  const data = event.data;
  if (!data || typeof data !== "object" || Array.isArray(data)) return event.summary;
  const values = data as Record<string, unknown>;
  const parts = careLogFields.vitals
    .filter((field) => typeof values[field.key] === "string" && (values[field.key] as string).trim() !== "")
    .map((field) => t(field.labelKey, field.label) + ": " + (values[field.key] as string).trim());
  return parts.length > 0 ? parts.join(" | ") : event.summary;
}

const EVENT_FALLBACKS: Record<string, string> = {
  vitals: "Vitals",
  medication: "Medication",
  procedure: "Procedure",
  note: "Note",
  status_change: "Status Change",
  nutrition: "Nutrition",
};

// The plan's recovery lines, shown on the overview and the treatment tab alike.
function RecoveryNotes({ lines, heading }: { lines: readonly string[]; heading: string }) {
  if (lines.length === 0) return null;
  return (
    <div className="patient-recovery">
      <span className="section-label">{heading}</span>
      <ul>
        {lines.map((line, i) => (
          <li key={i}>{line}</li>
        ))}
      </ul>
    </div>
  );
}

function displayNameOf(name: string | undefined, shown: (text: string) => string): string {
  return name ? shown(name) : "";
}

