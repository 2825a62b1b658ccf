// What the network screens decide, apart from how they look: the roster's shown status, the
// network check that guards the join QR, the printed join sheet and the trust-file exports.
import { api, errorText, nativeCall } from "../bridge";
import type { MeshClient, QrLink, RosterMember } from "../bridge";
import { escapeHtml } from "../print/print";

export const TRUST_LINK_RELEASE_MS = 1000;
export const PULSE_CSS_ID = "kivo-mesh-pulse-css";

const nameKey = (name: string | undefined): string => (name ?? "").trim().toLowerCase();

/** "connected" while a device of the member's name is connected; a stale "connected" is "offline". */
export function rosterStatus(member: RosterMember, devices: readonly MeshClient[]): string {
  const key = nameKey(member.name);
  if (devices.some((device) => nameKey(device.name) === key)) return "connected";
  return member.status === "connected" ? "offline" : member.status;
}

/** The rows shown: on the leader's device the leader's own entry is left out. */
export function visibleRoster(roster: readonly RosterMember[], leaderName: string, isLeader: boolean): RosterMember[] {
  if (!isLeader) return [...roster];
  const own = nameKey(leaderName);
  return roster.filter((member) => nameKey(member.name) !== own);
}

export interface SetupStatus {
  ssl_enabled: boolean;
  ca_exists: boolean;
  ca_sha256: string;
  field_ingress_ready: boolean;
  https_url: string;
}

export function readSetupStatus(value: unknown): SetupStatus {
  const raw = (value !== null && typeof value === "object" ? value : {}) as Record<string, unknown>;
  const text = (v: unknown) => (typeof v === "string" ? v : "");
  return {
    ssl_enabled: raw.ssl_enabled === true,
    ca_exists: raw.ca_exists === true,
    ca_sha256: text(raw.ca_sha256),
    field_ingress_ready: raw.field_ingress_ready === true,
    https_url: text(raw.https_url),
  };
}

export const TRUST_NOT_READY = "Field certificate trust is not ready. Close this window and repair Device Trust first.";
export const CHECK_FAILED = "Could not verify the field network. The join QR was not created.";

/** Why a setup status forbids a join QR, or null when it allows one. */
export function joinCheckError(status: SetupStatus): string | null {
  if (!status.ssl_enabled || !status.ca_exists || !status.ca_sha256) return TRUST_NOT_READY;
  if (!status.field_ingress_ready) return "KIVO cannot reach its field HTTPS listener at " + status.https_url + ". The join QR was not created.";
  return null;
}

export type JoinOutcome = { qr: QrLink; status: SetupStatus } | { error: string; status?: SetupStatus };

/** Checks the field network and only then asks the conductor for a join QR. */
export async function checkAndMintJoinQr(name: string, role: string): Promise<JoinOutcome> {
  let status: SetupStatus | undefined;
  try {
    status = readSetupStatus(await api("setup_status", "/setup/status"));
    const refused = joinCheckError(status);
    if (refused !== null) return { error: refused, status };
    const qr = await api("mesh_qr", "/mesh/qr", { name, role });
    return { qr, status };
  } catch (error) {
    return { error: error instanceof Error && error.message ? error.message : CHECK_FAILED, ...(status ? { status } : {}) };
  }
}

export interface JoinSheet {
  name: string;
  role: string;
  caSha256: string;
  httpsUrl: string;
  qrImage: string;
  appUrl: string;
}

/** The printed join sheet; every stored text on it is escaped. */
export function joinSheetHtml(sheet: JoinSheet): string {
  const title = "QR - " + (sheet.name || "Join Network");
  const role = sheet.role ? `<p class="role">Role: ${escapeHtml(sheet.role.toUpperCase())}</p>` : "";
  const image = sheet.qrImage ? `<img src="${escapeHtml(sheet.qrImage)}" width="260" height="260" alt="Join QR Code">` : "";
  return `<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>${escapeHtml(title)}</title>
<style>
body{font-family:system-ui,-apple-system,"Segoe UI",sans-serif;text-align:center;padding:16px}
.checks{border:2px solid #333;border-radius:8px;padding:8px 12px;text-align:left;margin:12px auto;max-width:320px}
.checks p{margin:4px 0}.sha{font-family:monospace;word-break:break-all}.url{word-break:break-all;font-size:12px}
</style></head>
<body>
<h1>${escapeHtml(sheet.name)}</h1>
${role}
<div class="checks"><strong>Before scanning:</strong>
<p>1. Connect to the same local Wi-Fi/hotspot as KIVO.</p>
<p>2. Install the operator-exported KIVO CA.</p>
<p>3. Verify SHA-256:</p><p class="sha">${escapeHtml(sheet.caSha256 || "See the KIVO operator Device Trust panel")}</p>
<p>4. Expected origin: ${escapeHtml(sheet.httpsUrl || "See operator")}</p>
</div>
${image}
<p class="url">${escapeHtml(sheet.appUrl)}</p>
</body></html>`;
}

export const downloadedText = (file: string): string =>
  file + " downloaded. Transfer it directly to the field device and verify the SHA-256 fingerprint before enabling trust.";

const TRUST_FILES = {
  pem: { command: "download_ca_pem", file: "KIVO-rootCA.pem", type: "application/x-pem-file", missing: "The root certificate is unavailable." },
  mobileconfig: {
    command: "download_mobileconfig",
    file: "KIVO.mobileconfig",
    type: "application/x-apple-aspen-config",
    missing: "The Apple trust profile is unavailable.",
  },
} as const;

export type TrustFile = keyof typeof TRUST_FILES;

function saveBlob(blob: Blob, file: string): void {
  const url = URL.createObjectURL(blob);
  const link = document.createElement("a");
  link.href = url;
  link.download = file;
  link.style.display = "none";
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), TRUST_LINK_RELEASE_MS);
}

/** Exports a trust file through the window's download support; returns the status line. */
export async function exportTrustFile(kind: TrustFile): Promise<string> {
  const spec = TRUST_FILES[kind];
  try {
    let blob: Blob;
    if (kind === "pem") {
      const bytes = await nativeCall("download_ca_pem");
      if (!bytes) return spec.missing;
      blob = new Blob([new Uint8Array(bytes)], { type: spec.type });
    } else {
      const text = await nativeCall("download_mobileconfig");
      if (!text) return spec.missing;
      blob = new Blob([text], { type: spec.type });
    }
    saveBlob(blob, spec.file);
    return downloadedText(spec.file);
  } catch (error) {
    return errorText(error) || "Could not export the trust file.";
  }
}

/** The status line reads as a fault when it starts with "Could" or says something is unavailable. */
export const isFaultLine = (line: string): boolean => line.startsWith("Could") || line.includes("unavailable");

/** Adds the pulsing animation of the status dots to the document, once. */
export function ensurePulseCss(): void {
  if (document.getElementById(PULSE_CSS_ID)) return;
  const style = document.createElement("style");
  style.id = PULSE_CSS_ID;
  style.textContent =
    "@keyframes pulse{0%{box-shadow:0 0 8px rgba(63,185,80,.6)}50%{box-shadow:0 0 24px rgba(63,185,80,.9)}100%{box-shadow:0 0 8px rgba(63,185,80,.6)}}";
  document.head.appendChild(style);
}
