// The state of one patient's panel and its calls: loading the record, its display
// translations, the countdowns, and every write through one queue that starts from the record
// the write before it stored; the panel only draws them.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import {
  AttachmentTooLargeError,
  HttpError,
  api,
  backendErrorText,
  deleteAttachment,
  deletePatient,
  errorText,
  getPatient,
  isNative,
  updatePatient,
  uploadAttachment,
} from "../bridge";
import type { PatientRecord, PatientSummary, WardConfig } from "../bridge";
import { saveCareEvent, type CareEntry, type CareLogType } from "../care/careLog";
import { planInputFromRecord } from "../care/treatmentPlan";
import {
  dropTranslations,
  hasTranslations,
  prepareTranslations,
  seedTranslations,
  toEnglish,
  translatedText,
  useLanguage,
} from "../i18n";
import { useAttachmentUrls, type UploadFiles } from "./Attachments";
import { clockText, requestRoomSanitation, sendTask, writeQueue } from "./panelOps";
import { buildVitalsSeries } from "./vitalsSeries";

export type PanelTab = "overview" | "vitals" | "nutrition" | "medication" | "treatment" | "events";
export type ViewMode = "organization" | "fieldkit";

export interface TourniquetTimer {
  site: string;
  appliedAt: number;
}

export const TQ_LIMIT_MS = 7_200_000;
export const TQ_AMBER_MS = 900_000;
const DOSE_INTERVAL_MS = 4 * 3_600_000;
const CLOSE_MS = 250;

export const DISCHARGE_LINK_UNAVAILABLE = "no discharge link was created";

interface DischargeLink {
  url: string;
  qr_image?: string;
}

export interface DetailEdits {
  name?: string;
  age?: string;
  sex?: string;
  weight?: string;
  spokenLanguage?: string;
  nextOfKin?: string;
}

/** The integer part; 0 when the text is not a number. */
export function wholeNumber(text: string): number {
  const n = Math.trunc(Number.parseFloat(text));
  return Number.isFinite(n) ? n : 0;
}

function loadErrorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof HttpError && error.backendError !== null) return error.backendError;
  if (error instanceof Error) return error.message;
  return "Failed to load patient";
}

export interface PatientPanelProps {
  summary: PatientSummary;
  wards: readonly WardConfig[];
  activeWardId: string;
  allPatients?: readonly PatientSummary[];
  viewMode?: ViewMode;
  onClose: () => void;
  onUpdated?: (record: PatientRecord) => void;
}

export function usePatientPanel({
  summary,
  wards,
  activeWardId,
  allPatients = [],
  viewMode = "organization",
  onClose,
  onUpdated,
}: PatientPanelProps) {
  const { lang, t, tEn } = useLanguage();
  const organization = viewMode === "organization";
  const id = summary.id;

  const [record, setRecordState] = useState<PatientRecord | null>(null);
  const recordRef = useRef<PatientRecord | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [loadCount, setLoadCount] = useState(0);
  const [tab, setTab] = useState<PanelTab>("overview");
  const [form, setForm] = useState<CareLogType | null>(null);
  const [busyCount, setBusyCount] = useState(0);
  const busy = busyCount > 0;
  const [, setTranslationsReady] = useState(0);
  const [closing, setClosing] = useState(false);
  const enqueue = useMemo(() => writeQueue(), []);
  const onUpdatedRef = useRef(onUpdated);
  onUpdatedRef.current = onUpdated;

  const setRecord = useCallback((next: PatientRecord) => {
    recordRef.current = next;
    setRecordState(next);
  }, []);
  const told = useCallback((next: PatientRecord) => onUpdatedRef.current?.(next), []);
  const setBusy = useCallback((on: boolean) => setBusyCount((n) => Math.max(0, n + (on ? 1 : -1))), []);

  // ---- loading
  useEffect(() => {
    let live = true;
    setLoadError(null);
    getPatient(id)
      .then((loaded) => live && setRecord(loaded))
      .catch((error: unknown) => {
        console.error("[ViveDod] getPatient failed for", id, error);
        if (live) setLoadError(loadErrorText(error));
      });
    return () => {
      live = false;
    };
  }, [id, loadCount, setRecord]);

  // ---- display translations
  useEffect(() => {
    if (!record) return;
    const stored = (record as unknown as { i18n?: unknown }).i18n;
    if (stored && typeof stored === "object" && !hasTranslations(record.id)) {
      seedTranslations(record.id, stored);
      // the cache is not state: what it now holds shows on the next render
      setTranslationsReady((n) => n + 1);
    }
    if (lang === "en" || hasTranslations(record.id)) return;
    const wardName = wards.find((ward) => ward.id === record.wardId)?.name ?? "";
    const texts = [
      record.name,
      record.notes,
      wardName,
      // a vitals entry is shown from its recorded values, never through the translation service
      ...(record.events ?? []).filter((event) => event.type !== "vitals").map((event) => event.summary),
      ...(record.plan?.rx ?? []),
      ...(record.plan?.recovery ?? []),
    ].filter((text): text is string => typeof text === "string");
    let live = true;
    prepareTranslations(texts, record.id, lang)
      .catch(() => {})
      .finally(() => live && setTranslationsReady((n) => n + 1));
    return () => {
      live = false;
    };
  }, [record, lang, wards]);
  const shown = (text: string) => translatedText(id, lang, text);

  // ---- writes
  const saveEntry = useCallback(
    (entry: CareEntry | (() => Promise<CareEntry>)) =>
      enqueue(async () =>
        saveCareEvent(typeof entry === "function" ? await entry() : entry, {
          record: recordRef.current,
          lang,
          setRecord,
          onUpdated: told,
          setBusy,
          closeForm: () => setForm(null),
        }),
      ),
    [enqueue, lang, setRecord, told, setBusy],
  );

  const refresh = useCallback(async () => {
    try {
      const fresh = await getPatient(id);
      setRecord(fresh);
      told(fresh);
    } catch (error) {
      console.warn("[ViveDod] getPatient failed for", id, errorText(error));
    }
  }, [id, setRecord, told]);

  const [uploading, setUploading] = useState(false);
  // A file too large to send is the one refusal the person must act on (choose a smaller
  // file): it is shown until the next upload or until dismissed. Other failures are logged.
  const [uploadRefusal, setUploadRefusal] = useState<string | null>(null);
  const upload: UploadFiles = useCallback(
    (files, failureLog) =>
      enqueue(async () => {
        setUploading(true);
        setUploadRefusal(null);
        let stored = 0;
        try {
          for (const file of files) {
            await uploadAttachment(id, file);
            stored++;
          }
        } catch (error) {
          console.warn(failureLog, errorText(error));
          if (error instanceof AttachmentTooLargeError) setUploadRefusal(error.message);
        } finally {
          if (stored > 0) await refresh();
          setUploading(false);
        }
      }),
    [enqueue, id, refresh],
  );
  const removeAttachment = useCallback(
    (name: string) =>
      void enqueue(async () => {
        try {
          await deleteAttachment(id, name);
          await refresh();
        } catch (error) {
          console.warn("Delete attachment failed:", errorText(error));
        }
      }),
    [enqueue, id, refresh],
  );
  const urls = useAttachmentUrls(id, record?.attachmentNames);

  // ---- countdowns
  const [timers, setTimers] = useState<TourniquetTimer[]>([]);
  const [tqSite, setTqSite] = useState("");
  const [checked, setChecked] = useState<ReadonlySet<number>>(() => new Set());
  const [nextDue, setNextDue] = useState<number | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const [scaleHours, setScaleHours] = useState(12);
  const ticking = timers.length > 0 || (nextDue !== null && nextDue > now);
  useEffect(() => {
    if (!ticking) return;
    const handle = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(handle);
  }, [ticking]);

  const displayName = record?.name || summary.name || id;
  // the tourniquet entries are composed in English; only the typed site needs converting
  const englishSite = (site: string) =>
    toEnglish(site, lang).then(
      (converted) => converted.english,
      () => site,
    );
  const applyTq = () => {
    const site = tqSite.trim() || "Unspecified";
    const appliedAt = Date.now();
    setTimers((current) => [...current, { site, appliedAt }]);
    setTqSite("");
    setNow(appliedAt);
    void saveEntry(async () => ({
      type: "procedure",
      summary: "TQ Applied - " + (await englishSite(site)),
      data: { site, appliedAt: new Date(appliedAt).toISOString() },
      generated: true,
    }));
    const limit = appliedAt + TQ_LIMIT_MS;
    sendTask(
      {
        title: "TQ Check: " + displayName,
        description: "Tourniquet applied to " + site + ". Re-evaluate for conversion or removal.",
        priority: "critical",
        category: "medical",
        due_hint: clockText(limit),
        escalate_at: new Date(limit).toISOString(),
      },
      "[ViveDod] auto-task (tq) failed:",
    );
  };
  const releaseTq = (timer: TourniquetTimer) => {
    const releasedAt = Date.now();
    const durationMin = Math.round((releasedAt - timer.appliedAt) / 60_000);
    setTimers((current) => current.filter((entry) => entry !== timer));
    void saveEntry(async () => ({
      type: "procedure",
      summary: "TQ Released - " + (await englishSite(timer.site)) + " (" + durationMin + " min)",
      data: { site: timer.site, releasedAt: new Date(releasedAt).toISOString(), durationMin },
      generated: true,
    }));
  };

  const plan = useMemo(() => (record ? planInputFromRecord(record, t) : null), [record, t]);
  // the window ends at the time the record or the tab was last shown, not at every tick
  const vitalsSeries = useMemo(() => {
    const at = Date.now();
    return { now: at, points: record && tab === "vitals" ? buildVitalsSeries(record) : [] };
  }, [record, tab]);
  const rx = plan?.rx ?? [];
  // the stored round names the lines in English, line for line the ones shown
  const rxEnglish = useMemo(() => (record ? planInputFromRecord(record, tEn).rx : []), [record, tEn]);
  const logAdministration = () => {
    const given = rxEnglish.filter((_, i) => checked.has(i)).join(" | ");
    const due = Date.now() + DOSE_INTERVAL_MS;
    setChecked(new Set());
    setNextDue(due);
    setNow(Date.now());
    void saveEntry({ type: "medication", summary: "Administered scheduled meds: " + given, generated: true });
    sendTask(
      {
        title: "Next dose: " + displayName,
        description: "Administer scheduled meds: " + given,
        priority: "normal",
        category: "medication",
        due_hint: clockText(due),
        escalate_at: new Date(due).toISOString(),
      },
      "[ViveDod] auto-task (meds) failed:",
    );
  };

  // ---- details
  const [editing, setEditing] = useState(false);
  const [edits, setEdits] = useState<DetailEdits>({});
  const saveDetails = () =>
    void enqueue(async () => {
      const current = recordRef.current;
      if (!current) return;
      setBusy(true);
      try {
        const next: PatientRecord = {
          ...current,
          ...(edits.name !== undefined ? { name: edits.name } : {}),
          ...(edits.age !== undefined ? { age: wholeNumber(edits.age) } : {}),
          ...(edits.sex !== undefined ? { sex: edits.sex } : {}),
          ...(edits.weight !== undefined ? { weight: wholeNumber(edits.weight) } : {}),
          ...(edits.spokenLanguage !== undefined ? { spokenLanguage: edits.spokenLanguage } : {}),
          ...(edits.nextOfKin !== undefined ? { nextOfKin: edits.nextOfKin } : {}),
        };
        const stored = await updatePatient(id, next);
        setRecord(stored);
        told(stored);
        setEditing(false);
        setEdits({});
      } catch (error) {
        window.alert("Save failed: " + backendErrorText(error));
      } finally {
        setBusy(false);
      }
    });

  // ---- family-lookup consent: shown at once, the stored value again when the write fails
  const [consentClicked, setConsentClicked] = useState<boolean | null>(null);
  const [consentError, setConsentError] = useState<string | null>(null);
  const setConsent = (value: boolean) => {
    setConsentClicked(value);
    setConsentError(null);
    void enqueue(async () => {
      const current = recordRef.current;
      if (!current) return;
      try {
        const stored = await updatePatient(id, { ...current, publicOptIn: value });
        setRecord(stored);
        told(stored);
      } catch (error) {
        setConsentError("Save failed: " + backendErrorText(error));
      } finally {
        setConsentClicked(null);
      }
    });
  };

  // ---- bed move
  const [moving, setMoving] = useState(false);
  const [moveWard, setMoveWard] = useState("");
  const [moveBed, setMoveBed] = useState("");
  const currentWardId = record?.wardId || summary.wardId || activeWardId;
  const currentRoom = record ? record.roomNumber : summary.roomNumber;
  const toggleMove = () => {
    if (!moving) {
      setMoveWard(currentWardId ?? "");
      setMoveBed(currentRoom ?? "");
    }
    setMoving(!moving);
  };
  const saveMove = () =>
    void enqueue(async () => {
      const current = recordRef.current;
      if (!current) return;
      const oldWard = current.wardId;
      const oldRoom = current.roomNumber;
      setBusy(true);
      try {
        const stored = await updatePatient(id, { ...current, wardId: moveWard, roomNumber: moveBed });
        setRecord(stored);
        told(stored);
        if (oldRoom && (oldWard !== moveWard || oldRoom !== moveBed)) requestRoomSanitation(wards, oldWard, oldRoom);
      } catch (error) {
        window.alert("Failed to move patient: " + backendErrorText(error));
      } finally {
        setBusy(false);
        setMoving(false);
      }
    });
  const occupant = (wardId: string, room: string) =>
    allPatients.find(
      (other) =>
        other.id !== id &&
        other.wardId === wardId &&
        other.roomNumber === room &&
        other.status !== "transferred" &&
        other.status !== "discharged",
    );

  // ---- discharge
  const [discharging, setDischarging] = useState(false);
  const [dischargeNotes, setDischargeNotes] = useState("");
  const [dischargeLink, setDischargeLink] = useState<DischargeLink | null>(null);

  const purge = () =>
    enqueue(async () => {
      const current = recordRef.current;
      if (!current) return;
      setBusy(true);
      try {
        dropTranslations(id);
        await deletePatient(id);
        if (current.roomNumber) requestRoomSanitation(wards, current.wardId, current.roomNumber);
        told({ ...current, status: "discharged" });
        setDischargeLink(null);
        setClosing(true);
        setTimeout(onClose, CLOSE_MS);
      } catch (error) {
        window.alert("Discharge failed: " + backendErrorText(error));
      } finally {
        setBusy(false);
      }
    });
  const confirmedPurge = () => {
    if (!window.confirm(t("ward.confirm_purge", "Confirm discharge and purge patient from system?"))) return;
    void purge();
  };

  // A failing or empty answer keeps the patient: deleting without a handed-over record would
  // lose it. Only the QR dialog's confirmed purge deletes.
  const confirmDischarge = async () => {
    if (!isNative) {
      setDischarging(false);
      setDischargeNotes("");
      confirmedPurge();
      return;
    }
    setBusy(true);
    let link: DischargeLink | null = null;
    try {
      const answer = await api("discharge_qr", "/discharge-qr", lang ? { patientId: id, lang } : { patientId: id });
      if (!answer || typeof answer.url !== "string" || answer.url === "") throw new Error(DISCHARGE_LINK_UNAVAILABLE);
      link = { url: answer.url, ...(answer.qr_image ? { qr_image: answer.qr_image } : {}) };
    } catch (error) {
      window.alert("Discharge failed: " + backendErrorText(error));
    } finally {
      setBusy(false);
    }
    if (!link) return;
    const notes = dischargeNotes.trim();
    if (notes !== "") void saveEntry({ type: "note", summary: "Discharge notes: " + notes });
    setDischargeLink(link);
    setDischarging(false);
    setDischargeNotes("");
  };

  return {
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
  };
}
