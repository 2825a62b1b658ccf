// Everyone in care, grouped by the household or site they are placed in, each with their
// status and the door to their record; in the desktop window also the one-time QR that
// connects the patient's own device to the portal.
import { useCallback, useEffect, useState } from "react";
import { api, errorText, isNative, listPatients, listWards, nativeCall } from "../bridge";
import type { JsonValue, PatientRecord, PatientSummary, WardConfig } from "../bridge";
import { useLanguage } from "../i18n";
import { PatientPanel } from "./PatientPanel";

export const careStatusColors: Readonly<Record<string, string>> = {
  active: "#d7a84b",
  stable: "#3fb950",
  critical: "#e74c3c",
  transferred: "#8b949e",
  discharged: "#58a6ff",
};

export interface CareGroup {
  id: string;
  name: string;
  members: PatientSummary[];
}

const collator = new Intl.Collator();

// The dictionary's texts carry their values as {name}; the fallbacks here do too.
const fill = (text: string, name: string, value: string) => text.split("{" + name + "}").join(value);

/** The people still in care, by ward; members and groups by name, as a reader would sort them. */
export function groupPatients(rows: readonly PatientSummary[], wards: readonly WardConfig[]): CareGroup[] {
  const groups = new Map<string, CareGroup>();
  for (const row of rows) {
    if (row.status === "transferred" || row.status === "discharged") continue;
    const id = row.wardId || "unassigned";
    let group = groups.get(id);
    if (!group) {
      const name =
        id === "unassigned" ? "Unassigned location" : (wards.find((ward) => ward.id === id)?.name ?? id);
      group = { id, name, members: [] };
      groups.set(id, group);
    }
    group.members.push(row);
  }
  const sorted = [...groups.values()];
  for (const group of sorted) group.members.sort((a, b) => collator.compare(a.name ?? "", b.name ?? ""));
  return sorted.sort((a, b) => collator.compare(a.name, b.name));
}

export const TRUST_NOT_READY = "Device Trust is not ready. Repair it in Settings before connecting a patient device.";

type DeviceQr = { qr_image: string; patient_name: string; patient_id: string; app_url: string };

/** The checks before a patient device QR, then the QR; throws the text to show. */
export async function createPatientDeviceQr(patientId: string): Promise<DeviceQr> {
  const setup = (await api("setup_status", "/setup/status")) as Record<string, JsonValue | undefined>;
  if (setup.ssl_enabled !== true || setup.ca_exists !== true || !setup.ca_sha256) throw new Error(TRUST_NOT_READY);
  if (setup.field_ingress_ready !== true) {
    throw new Error(
      "KIVO cannot reach its field listener at " + String(setup.https_url ?? "") + ". The Patient Device QR was not created.",
    );
  }
  const qr = await nativeCall("patient_device_qr", { patientId });
  if (!qr) throw new Error("Patient Device QR is unavailable");
  return qr;
}

export function CareMap() {
  const { t } = useLanguage();
  const [rows, setRows] = useState<PatientSummary[]>([]);
  const [wards, setWards] = useState<WardConfig[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState<PatientSummary | null>(null);
  const [device, setDevice] = useState<PatientSummary | null>(null);
  const [sameNetwork, setSameNetwork] = useState(false);
  const [making, setMaking] = useState<string | null>(null);
  const [qr, setQr] = useState<DeviceQr | null>(null);

  const load = useCallback(async () => {
    try {
      const [patients, wardList] = await Promise.all([listPatients(), listWards()]);
      setRows(Array.isArray(patients) ? (patients as PatientSummary[]) : []);
      setWards(Array.isArray(wardList) ? wardList : []);
      setError(null);
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setLoading(false);
    }
  }, []);
  useEffect(() => {
    void load();
  }, [load]);

  const changed = (record: PatientRecord) => {
    setOpen((current) => (current ? { ...current, name: record.name, status: record.status } : current));
    void load();
  };

  const openDevice = (row: PatientSummary) => {
    setDevice(row);
    setSameNetwork(false);
    setError(null);
  };
  const verify = async () => {
    if (!device) return;
    setMaking(device.id);
    try {
      const made = await createPatientDeviceQr(device.id);
      setDevice(null);
      setSameNetwork(false);
      setQr(made);
      setError(null);
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setMaking(null);
    }
  };

  const groups = groupPatients(rows, wards);
  const unknown = t("ward.unknown_patient", "Unknown Patient");

  return (
    <div className="care-map">
      <h2>{t("fieldkit.tab.map", "Fieldkit Care Map")}</h2>
      <p className="care-map-description">
        {t(
          "fieldkit.map_description",
          "People grouped by household or site, with their current care status and needs.",
        )}
      </p>
      {error !== null && (
        <div className="care-map-error" role="alert">
          {"⚠ " + error}
        </div>
      )}
      {loading && groups.length === 0 ? (
        <div className="care-map-loading">{t("app.loading", "Loading...")}</div>
      ) : error === null && groups.length === 0 ? (
        <div className="care-map-empty">{t("fieldkit.map_empty", "No people or households have been added yet.")}</div>
      ) : (
        <div className="care-map-grid">
          {groups.map((group) => (
            <section className="care-card" key={group.id} data-group={group.id}>
              <header className="care-card-head">
                <span className="care-card-name">{group.name}</span>
                <span className="care-card-count">{fill(t("fieldkit.people_count", "{n} people"), "n", String(group.members.length))}</span>
              </header>
              {group.members.map((row) => (
                <div className="care-member" key={row.id} data-patient={row.id}>
                  <div className="care-member-text">
                    <div className="care-member-name">{row.name || unknown}</div>
                    <div className="care-member-meta">
                      {/* the intake stores 0 for an age nobody gave and "U" for a sex not specified */}
                      {(row.age === undefined || row.age === null || (row.age as unknown) === "" || row.age === 0 ? "—" : String(row.age)) +
                        " · " +
                        (row.sex && row.sex !== "U" ? row.sex : "—")}
                    </div>
                  </div>
                  <span className="care-member-status" style={{ color: careStatusColors[row.status] ?? "var(--accent)" }}>
                    {(row.status ?? "").toUpperCase()}
                  </span>
                  <button type="button" onClick={() => setOpen(row)}>
                    {t("fieldkit.open", "Open")}
                  </button>
                  {isNative && (
                    <button
                      type="button"
                      title={t("fieldkit.connect_device", "Connect a patient device")}
                      onClick={() => openDevice(row)}
                    >
                      {making === row.id ? "…" : "📱 QR"}
                    </button>
                  )}
                </div>
              ))}
            </section>
          ))}
        </div>
      )}

      {open && (
        <PatientPanel
          summary={open}
          wards={wards}
          activeWardId={open.wardId || ""}
          allPatients={rows}
          viewMode="fieldkit"
          onClose={() => setOpen(null)}
          onUpdated={changed}
        />
      )}

      {device && (
        <div className="kivo-dialog-layer" onClick={() => setDevice(null)}>
          <div
            className="kivo-dialog"
            role="dialog"
            aria-label={t("fieldkit.connect_title", "Connect Patient Device")}
            onClick={(e) => e.stopPropagation()}
          >
            <h3>{t("fieldkit.connect_title", "Connect Patient Device")}</h3>
            <p>
              {fill(
                t(
                  "fieldkit.connect_body",
                  "The patient device must be connected to the same local network as this KIVO Fieldkit computer. KIVO will verify its field listener before creating the one-time QR for {name}.",
                ),
                "name",
                device.name || unknown,
              )}
            </p>
            {error !== null && (
              <div className="care-map-dialog-error" role="alert">
                {error}
              </div>
            )}
            <label>
              <input type="checkbox" checked={sameNetwork} onChange={(e) => setSameNetwork(e.target.checked)} />
              {t("fieldkit.same_network", "I confirmed both devices are on the same network.")}
            </label>
            <button type="button" disabled={!sameNetwork || making !== null} onClick={() => void verify()}>
              {making !== null ? t("fieldkit.verifying", "Verifying…") : t("fieldkit.verify_create", "Verify & Create QR")}
            </button>
            <button type="button" onClick={() => setDevice(null)}>
              {t("ward.cancel", "Cancel")}
            </button>
          </div>
        </div>
      )}

      {qr && (
        <div className="kivo-dialog-layer" onClick={() => setQr(null)}>
          <div
            className="kivo-dialog"
            role="dialog"
            aria-label={t("fieldkit.device_title", "Patient Device")}
            onClick={(e) => e.stopPropagation()}
          >
            <h3>{t("fieldkit.device_title", "Patient Device")}</h3>
            <p>{fill(t("fieldkit.device_scan", "Have {name} scan this once on their device."), "name", qr.patient_name)}</p>
            <img src={qr.qr_image} alt="QR" style={{ maxWidth: 250, maxHeight: 250, background: "#fff" }} />
            <button type="button" onClick={() => setQr(null)}>
              {t("fieldkit.done", "Done")}
            </button>
          </div>
        </div>
      )}
    </div>
  );
}
