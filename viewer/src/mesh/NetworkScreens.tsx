// The screens of the network component: confirmation, the panel with its header and leader
// controls, the roster, adding a member, the join-QR dialog with its network check and the
// field-device trust kit. The decisions they show live in networkRules.ts.
import { useDialog } from "../shell/useDialog";
import { useEffect, useState, type CSSProperties, type ReactNode } from "react";
import { api, apiMutate } from "../bridge";
import type { QrLink, RosterMember } from "../bridge";
import { SKILLS } from "../alerts/compose";
import { toEnglish, useLanguage } from "../i18n";
import { printHtmlDocument } from "../print/print";
import { SiteMap, type SiteMapView } from "../sitemap/SiteMap";
import { useSubscription } from "../useSubscription";
import { HUB_RETRY_LIMIT, hubStatus, watchHub, type HubStatus } from "./hub";
import { storedName, storedRole } from "./identity";
import type { NetworkState } from "./NetworkPanel";
import {
  checkAndMintJoinQr,
  ensurePulseCss,
  exportTrustFile,
  isFaultLine,
  joinSheetHtml,
  readSetupStatus,
  rosterStatus,
  visibleRoster,
  type SetupStatus,
  type TrustFile,
} from "./networkRules";

export interface NetworkStats {
  wards: number;
  patients: number;
  critical: number;
}
export type StatKey = "wards" | "patients" | "critical";

const GREEN = "#3fb950";
const AMBER = "#f0a500";
const RED = "#e74c3c";
const BLUE = "#3498db";
const GREY = "#888";

const dot = (colour: string, pulsing = false): CSSProperties => ({
  display: "inline-block",
  width: 10,
  height: 10,
  borderRadius: "50%",
  background: colour,
  marginRight: 6,
  ...(pulsing ? { animation: "pulse 1.5s infinite" } : {}),
});

const roleColour = (role: string) => (role === "leader" ? GREEN : role === "medic" ? BLUE : GREY);

export function useHubStatus(): HubStatus {
  const [status, setStatus] = useState<HubStatus>(hubStatus);
  useEffect(() => watchHub(setStatus), []);
  return status;
}

export function ConfirmScreen({ connected }: { connected: boolean }) {
  const { t } = useLanguage();
  const leader = storedRole() === "leader";
  const role = storedRole() || "responder";
  return (
    <div className="network-confirm">
      <img src="/brand-logo.png" alt="" width={200} />
      <div className="network-confirm-badge" style={{ color: connected ? GREEN : AMBER }}>
        {connected ? "✓" : "⟳"}
      </div>
      <h2>{connected ? t("network.connected_label", "Connected") : "Connecting..."}</h2>
      <div className="network-card">
        <small>{t("network.name_label", "Name")}</small>
        <strong>{storedName()}</strong>
      </div>
      <div className="network-card">
        <small>{t("network.role", "Role")}</small>
        <strong style={{ color: leader ? GREEN : role === "medic" ? BLUE : GREY }}>{role.toUpperCase()}</strong>
      </div>
      <p>{leader ? t("network.activate_desc", "Activating the mesh so that other devices can join.") : t("network.join_desc", "Joining the mesh and registering this device.")}</p>
    </div>
  );
}

function TrustWarning({ status }: { status: SetupStatus | null }) {
  return (
    <p className="network-trust-warning">
      <strong>New device?</strong>
      {" Install the operator-exported KIVO trust file and verify fingerprint " + (status?.ca_sha256 || "in Device Trust") + " before scanning. Never bypass the browser certificate warning."}
    </p>
  );
}

interface QrTarget {
  name: string;
  role: string;
}

function JoinQrDialog({ target, status, onClose }: { target: QrTarget; status: SetupStatus | null; onClose: () => void }) {
  const { t } = useLanguage();
  const dialog = useDialog<HTMLDivElement>(onClose);
  const [confirmed, setConfirmed] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [answer, setAnswer] = useState<{ qr: QrLink; status: SetupStatus } | null>(null);
  const shown = answer?.status ?? status;

  const check = async () => {
    setBusy(true);
    setError("");
    const outcome = await checkAndMintJoinQr(target.name, target.role);
    if ("qr" in outcome) setAnswer(outcome);
    else setError(outcome.error);
    setBusy(false);
  };

  const print = () => {
    if (!answer) return;
    void printHtmlDocument(
      joinSheetHtml({
        name: target.name,
        role: target.role,
        caSha256: answer.status.ca_sha256,
        httpsUrl: answer.status.https_url,
        qrImage: answer.qr.qr_image,
        appUrl: answer.qr.app_url,
      }),
    );
  };

  return (
    <div ref={dialog} className="network-modal" role="dialog" onClick={onClose}>
      <div className="network-modal-card" onClick={(e) => e.stopPropagation()}>
        {!answer ? (
          <>
            <h3>{"Network check for " + (target.name || "field device")}</h3>
            <p>Confirm reachability before KIVO creates or displays a join credential.</p>
            <TrustWarning status={shown} />
            <ol>
              <li> Connect the field device to the same local Wi-Fi or hotspot as this KIVO conductor.</li>
              <li>{" Expected leader address: " + (shown?.https_url || "checking…")}</li>
              <li> Confirm below. KIVO will check its HTTPS field listener before minting the QR.</li>
            </ol>
            <p className="network-note">Phone browsers do not reliably expose the current Wi-Fi name, so the operator must compare it manually.</p>
            <label>
              <input type="checkbox" checked={confirmed} onChange={(e) => setConfirmed(e.target.checked)} />
              The field device is connected to the same local network or operator hotspot.
            </label>
            {error && (
              <p className="network-error" role="alert" style={{ color: RED }}>
                {error}
              </p>
            )}
            <button type="button" disabled={!confirmed || busy} onClick={() => void check()}>
              {busy ? "Checking field network…" : "Check Network & Show QR"}
            </button>
          </>
        ) : (
          <>
            <h3>{target.name ? t("network.qr_for", "Join QR for") + " " + target.name : t("network.join_network", "Join the network")}</h3>
            {target.name && (
              <p className="network-qr-role">{t("network.role", "Role") + ": " + target.role.toUpperCase() + " — " + t("network.qr_role_scan", "scan with the device's camera to join")}</p>
            )}
            <TrustWarning status={shown} />
            {answer.qr.qr_image ? (
              <img src={answer.qr.qr_image} alt="Join QR Code" width={220} height={220} />
            ) : (
              <div style={{ width: 220, height: 220, background: "#444", display: "grid", placeItems: "center" }}>{t("network.qr_unavailable", "QR code unavailable")}</div>
            )}
            <p>{"Field HTTPS listener verified at " + answer.status.https_url}</p>
            <p className="network-qr-url">
              URL: <code>{answer.qr.app_url}</code>
            </p>
            <button type="button" onClick={print}>
              {"🖨 " + t("network.print", "Print")}
            </button>
          </>
        )}
        <button type="button" onClick={onClose}>
          {t("network.close", "Close")}
        </button>
      </div>
    </div>
  );
}

function TrustKit({ status, onClose }: { status: SetupStatus | null; onClose: () => void }) {
  const dialog = useDialog<HTMLDivElement>(onClose);
  const [line, setLine] = useState("");
  const ready = status?.ca_exists === true;
  const save = async (kind: TrustFile) => {
    setLine("");
    setLine(await exportTrustFile(kind));
  };
  return (
    <div ref={dialog} className="network-modal" role="dialog" onClick={onClose}>
      <div className="network-modal-card" onClick={(e) => e.stopPropagation()}>
        <h3>Field Device Trust Kit</h3>
        <p>
          Before scanning a member QR on a new phone or tablet, export the matching KIVO root certificate here and transfer it directly by USB, AirDrop, Bluetooth, or other operator-controlled
          offline media. Do not bypass a certificate warning and do not send join QR links with the trust file.
        </p>
        <div className="network-fingerprint">
          <small>Root CA SHA-256 fingerprint</small>
          {status?.ca_sha256 ? <code style={{ color: GREEN }}>{status.ca_sha256}</code> : <span style={{ color: RED }}>Certificate fingerprint unavailable</span>}
          <small>{"Expected field origin: " + (status?.https_url || "unavailable")}</small>
        </div>
        <ol>
          <li>Download the file for the target device.</li>
          <li>Transfer and install it without using the KIVO field network.</li>
          <li>Confirm the certificate fingerprint above in the device certificate details.</li>
          <li>Only then scan the member QR and connect to the HTTPS field origin.</li>
        </ol>
        <button type="button" disabled={!ready} onClick={() => void save("pem")}>
          Download CA (.pem)
        </button>
        <button type="button" disabled={!ready} onClick={() => void save("mobileconfig")}>
          Download Apple Profile
        </button>
        <button type="button" onClick={onClose}>
          Close
        </button>
        {line && (
          <p className="network-trust-status" style={{ color: isFaultLine(line) ? RED : GREEN }}>
            {line}
          </p>
        )}
      </div>
    </div>
  );
}

function AddMemberForm({ onAdded }: { onAdded: (target: QrTarget) => void }) {
  const { t, lang } = useLanguage();
  const [name, setName] = useState("");
  const [role, setRole] = useState("responder");
  const [skills, setSkills] = useState<string[]>([]);
  const add = async () => {
    const typed = name.trim();
    if (!typed) return;
    let stored = typed;
    if (lang !== "en") {
      try {
        stored = (await toEnglish(typed, lang)).english || typed;
      } catch {
        stored = typed;
      }
    }
    try {
      await apiMutate("add_roster_member", "/roster", { member: { name: stored, role, skills } as unknown as RosterMember });
    } catch {
      return;
    }
    setName("");
    setRole("responder");
    setSkills([]);
    onAdded({ name: typed, role });
  };
  return (
    <div className="network-add-member">
      <input value={name} placeholder={t("network.name_placeholder", "Enter your name")} onChange={(e) => setName(e.target.value)} />
      <select value={role} onChange={(e) => setRole(e.target.value)}>
        <option value="responder">{t("network.responder", "Responder")}</option>
        <option value="medic">{t("network.medic", "Medic")}</option>
      </select>
      <div className="network-skills">
        {SKILLS.map((skill) => (
          <button key={skill} type="button" aria-pressed={skills.includes(skill)} onClick={() => setSkills((s) => (s.includes(skill) ? s.filter((x) => x !== skill) : [...s, skill]))}>
            {skill}
          </button>
        ))}
      </div>
      <button type="button" disabled={!name.trim()} onClick={() => void add()}>
        {t("network.add_roster_qr", "Add and show QR")}
      </button>
    </div>
  );
}

function RosterRow({ member, status, onQr, onRemove }: { member: RosterMember; status: string; onQr: () => void; onRemove: () => void }) {
  const { t } = useLanguage();
  const [colour, text, pulsing] =
    status === "pending"
      ? [AMBER, t("network.waiting_scan", "Waiting for scan"), true]
      : status === "connected"
        ? [GREEN, t("network.connected_label", "Connected"), false]
        : status === "offline"
          ? [RED, t("network.offline_label", "Offline"), false]
          : [RED, status.toUpperCase(), false];
  return (
    <li className="network-roster-row" data-member={member.name}>
      {member.avatar_url ? <img src={member.avatar_url} alt="" width={28} height={28} style={{ borderRadius: "50%" }} /> : <span>👤</span>}
      <span style={dot(colour, pulsing)} />
      <strong>{member.name}</strong>
      <span className="network-role-badge" style={{ background: roleColour(member.role) }}>
        {member.role}
      </span>
      <span className="network-status-badge" style={{ color: colour, textTransform: "uppercase" }}>
        {text}
      </span>
      {(member.skills ?? []).map((skill) => (
        <span key={skill} className="network-skill-chip">
          {skill}
        </span>
      ))}
      <button type="button" onClick={onQr}>
        QR
      </button>
      <button type="button" onClick={onRemove}>
        {t("network.remove", "Remove")}
      </button>
    </li>
  );
}

type Body = "none" | "map" | "roster";

export function MeshPanel({ network, embedded, stats, onStatSelect }: { network: NetworkState; embedded: boolean; stats?: NetworkStats; onStatSelect?: (key: StatKey) => void }) {
  const { t } = useLanguage();
  const hub = useHubStatus();
  const leader = network.mode === "leader";
  const name = storedName();
  const [body, setBody] = useState<Body>("none");
  const [mapView, setMapView] = useState<SiteMapView>("site");
  const [adding, setAdding] = useState(false);
  const [qr, setQr] = useState<QrTarget | null>(null);
  const [trustOpen, setTrustOpen] = useState(false);
  const [trustKey, setTrustKey] = useState(0);
  const [status, setStatus] = useState<SetupStatus | null>(null);

  useEffect(ensurePulseCss, []);

  useEffect(() => {
    if (!leader) return;
    let live = true;
    api("setup_status", "/setup/status").then(
      (value) => live && setStatus(readSetupStatus(value)),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [leader]);

  // A device that has just joined through the QR closes the dialog on the leader.
  useSubscription("devices-changed", ({ message, fromOther }) => {
    if (fromOther && message.type === "client_joined") setQr(null);
  });

  const rows = visibleRoster(network.roster, name, leader).map((member) => ({ member, status: rosterStatus(member, network.devices) }));
  const online = rows.filter((r) => r.status === "connected").length;

  const remove = (member: RosterMember) => {
    apiMutate("delete_roster_member", "/roster/" + encodeURIComponent(member.id), { member_id: member.id, memberId: member.id }).then(
      () => network.refresh(),
      () => {},
    );
  };

  let state: ReactNode;
  if (hub.connected) state = <span style={{ color: GREEN }}><span style={dot(GREEN)} />{t("network.connected_label", "Connected")}</span>;
  else if (hub.reconnecting)
    state = (
      <span style={{ color: AMBER }}>
        <span style={dot(AMBER, true)} />
        {`${t("network.reconnecting", "Reconnecting")} (${hub.attempt}/${HUB_RETRY_LIMIT})`}
      </span>
    );
  else state = <span style={{ color: RED }}><span style={dot(RED)} />{t("network.offline_label", "Offline")}</span>;

  const stat = (key: StatKey, value: number, label: string, colour: string, tip: string) => (
    <button type="button" className="network-stat" title={tip} style={{ color: colour }} onClick={() => onStatSelect?.(key)}>
      <strong>{value}</strong> <small>{label}</small>
    </button>
  );

  return (
    <div className={embedded ? "network-panel network-embedded" : "network-panel network-full"}>
      <header className="network-header">
        <h3>{t("network.mesh", "Mesh Network")}</h3>
        {state}
        <span className="network-who">{"/ " + network.mode.toUpperCase() + " / " + name}</span>
        {stats && (
          <span className="network-stats">
            {stat("wards", stats.wards, t("dashboard.wards", "Wards"), BLUE, "Open Fieldkit Care Map")}
            {stat("patients", stats.patients, t("dashboard.patients", "Patients"), GREEN, "Open Fieldkit Care Map")}
            {stat("critical", stats.critical, t("dashboard.supply_risks", "Supply risks"), stats.critical > 0 ? RED : GREEN, "Open stock alerts")}
          </span>
        )}
      </header>
      <div className="network-controls">
        {leader && (
          <>
            <span className="network-switch">
              <button type="button" aria-pressed={body === "map" && mapView === "site"} onClick={() => (setMapView("site"), setBody("map"))}>
                {"🗺 " + t("sitemap.title_site", "Site Map")}
              </button>
              <button type="button" aria-pressed={body === "map" && mapView === "mesh"} onClick={() => (setMapView("mesh"), setBody("map"))}>
                {"🌐 " + t("sitemap.mesh_btn", "Mesh")}
              </button>
              <button type="button" aria-pressed={body === "roster"} onClick={() => setBody((b) => (b === "roster" ? "none" : "roster"))}>
                {"👥 " + t("network.roster_btn", "Roster")}
              </button>
            </span>
            <button type="button" onClick={() => (setTrustKey((k) => k + 1), setTrustOpen(true))}>
              🔐 Device Trust
            </button>
            <button
              type="button"
              onClick={() => {
                setAdding((a) => !a);
                if (!adding) setBody("roster");
              }}
            >
              {adding ? t("inv.cancel", "Cancel") : t("network.add_member", "Add Member")}
            </button>
          </>
        )}
        <button type="button" style={hub.connected ? { color: RED } : undefined} onClick={network.reset}>
          {hub.connected ? t("network.disconnect", "Disconnect") : t("network.reset", "Reset")}
        </button>
      </div>
      {leader && body === "map" && (
        <SiteMap isLeader clients={network.devices} roster={network.roster} leaderName={name} onClose={() => setBody("none")} view={mapView} onViewChange={setMapView} />
      )}
      {leader && body === "roster" && (
        <section className="network-roster">
          <h4>{"Team Roster (" + online + " " + t("comms.online", "online") + " / " + rows.length + " " + t("comms.total", "total") + ")"}</h4>
          {adding && (
            <AddMemberForm
              onAdded={(target) => {
                network.refresh();
                setAdding(false);
                setQr(target);
              }}
            />
          )}
          {rows.length === 0 ? (
            <p>{t("network.no_roster", "No team members yet")}</p>
          ) : (
            <ul>
              {rows.map(({ member, status: shown }) => (
                <RosterRow key={member.id} member={member} status={shown} onQr={() => setQr({ name: member.name, role: member.role })} onRemove={() => remove(member)} />
              ))}
            </ul>
          )}
        </section>
      )}
      {qr && <JoinQrDialog key={qr.name + "|" + qr.role} target={qr} status={status} onClose={() => setQr(null)} />}
      {trustOpen && <TrustKit key={trustKey} status={status} onClose={() => setTrustOpen(false)} />}
    </div>
  );
}
