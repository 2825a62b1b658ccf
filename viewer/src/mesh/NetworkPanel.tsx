// The network component: owner of this device's mesh mode and of the page's hub connection.
// The shell keeps one instance mounted, hidden, on every tab; the setup screen is another.
// Its screens (confirmation, panel, roster, join QR, trust kit) are in NetworkScreens.tsx.
import { useCallback, useEffect, useRef, useState } from "react";
import { api, apiMutate, authorizedFetch, errorText, isNative, resolveUrl } from "../bridge";
import type { MeshClient, RosterMember } from "../bridge";
import { sameJson } from "../comms/useMeshChat";
import { useLanguage } from "../i18n";
import { readStored, removeStored, writeStored } from "../storage";
import { publish } from "../events";
import { useSubscription } from "../useSubscription";
import { connectMeshHub, disconnectMeshHub, forgetMeshHub, installCallSendListener } from "./hub";
import { ensureClientId, KEYS, storedName, storedRole } from "./identity";
import { ConfirmScreen, MeshPanel, useHubStatus, type NetworkStats, type StatKey } from "./NetworkScreens";

export type MeshMode = "setup" | "confirming" | "leader" | "client";

export const CONFIRM_MS = 2000;
export const DEVICE_POLL_MS = 3000;

const MODES: readonly MeshMode[] = ["setup", "confirming", "leader", "client"];

function storedMode(): MeshMode {
  const value = (readStored("local", KEYS.mode) ?? "").trim();
  return (MODES as readonly string[]).includes(value) ? (value as MeshMode) : "setup";
}

function hasJoinParameters(search: string): boolean {
  const params = new URLSearchParams(search);
  return ["name", "role", "join"].every((name) => (params.get(name) ?? "") !== "");
}

/** Mode of a mounting instance: "confirming" right after a join link, else the stored one. */
function startingMode(): MeshMode {
  const marker = readStored("session", KEYS.qrJoin);
  if (marker === null && !hasJoinParameters(window.location.search)) return storedMode();
  removeStored("session", KEYS.qrJoin);
  forgetMeshHub();
  window.history.replaceState(window.history.state, "", window.location.pathname);
  // Stored at once: an instance mounting during the step (or a page reopened in it) starts
  // in the same mode and completes the step.
  writeStored("local", KEYS.mode, "confirming");
  return "confirming";
}

function memberRecord(clientId: string, name: string, role: string): RosterMember {
  return { id: clientId, name, role: role || "responder", skills: [], status: "online", assigned_task: "", notes: "" };
}

function dataUrlBlob(dataUrl: string): Blob | null {
  const match = /^data:([^;,]*)(;base64)?,(.*)$/s.exec(dataUrl);
  if (!match) return null;
  const [, type = "", base64, payload = ""] = match;
  try {
    const binary = base64 ? atob(payload) : decodeURIComponent(payload);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return new Blob([bytes], { type: type || "application/octet-stream" });
  } catch {
    return null;
  }
}

async function uploadAvatar(clientId: string): Promise<void> {
  const picture = readStored("local", KEYS.avatar);
  const blob = picture ? dataUrlBlob(picture) : null;
  if (!blob) return;
  const form = new FormData();
  form.append("file", blob, "avatar.webp");
  await authorizedFetch(resolveUrl("/api/roster/" + encodeURIComponent(clientId) + "/avatar"), {
    method: "POST",
    body: form,
  });
}

// One registration per client id and page, whichever instance gets there first.
let registeredClient = "";
let confirmedClient = "";

/** Enters this client in the roster unless a member already holds its id; failures are silent. */
export async function registerInRoster(clientId: string, name: string, role: string): Promise<void> {
  if (!clientId || !name.trim() || registeredClient === clientId) return;
  registeredClient = clientId;
  try {
    const roster = await api("list_roster", "/roster");
    if ((Array.isArray(roster) ? roster : []).some((member) => member.id === clientId)) return;
    await apiMutate("add_roster_member", "/roster", { member: memberRecord(clientId, name, role) });
    await uploadAvatar(clientId);
  } catch {
    registeredClient = "";
  }
}

export interface NetworkState {
  mode: MeshMode;
  clientId: string;
  devices: MeshClient[];
  roster: RosterMember[];
  createMesh: (name: string) => Promise<void>;
  reset: () => void;
  refresh: () => void;
}

/** The mode and connection logic every instance of the network component runs. */
export function useNetwork(): NetworkState {
  const [mode, setMode] = useState<MeshMode>(startingMode);
  const [clientId] = useState(ensureClientId);
  const [devices, setDevices] = useState<MeshClient[]>([]);
  const [roster, setRoster] = useState<RosterMember[]>([]);
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    installCallSendListener();
    return () => {
      live.current = false;
    };
  }, []);

  useEffect(() => {
    if (mode !== "setup") writeStored("local", KEYS.mode, mode);
  }, [mode]);

  const refresh = useCallback(() => {
    api("mesh_clients", "/mesh/clients").then(
      (list) => live.current && Array.isArray(list) && setDevices((current) => (sameJson(current, list) ? current : list)),
      () => {},
    );
    api("list_roster", "/roster").then(
      (list) => live.current && Array.isArray(list) && setRoster((current) => (sameJson(current, list) ? current : list)),
      () => {},
    );
  }, []);

  useSubscription("devices-changed", refresh);

  useEffect(() => {
    if (mode !== "confirming") return;
    void connectMeshHub(clientId);
    refresh();
    const timer = setTimeout(() => {
      if (confirmedClient !== clientId) {
        confirmedClient = clientId;
        registeredClient = clientId;
        apiMutate("add_roster_member", "/roster", {
          member: memberRecord(clientId, storedName(), storedRole()),
        }).then(
          () => {},
          () => {},
        );
      }
      setMode("client");
    }, CONFIRM_MS);
    return () => clearTimeout(timer);
  }, [mode, clientId, refresh]);

  useEffect(() => {
    if (mode === "client") void registerInRoster(clientId, storedName(), storedRole());
  }, [mode, clientId]);

  useEffect(() => {
    if (mode !== "leader" && mode !== "client") return;
    void connectMeshHub(clientId);
    refresh();
    const timer = setInterval(refresh, DEVICE_POLL_MS);
    return () => clearInterval(timer);
  }, [mode, clientId, refresh]);

  const createMesh = useCallback(
    async (name: string) => {
      const trimmed = name.trim();
      if (!isNative || !trimmed) return;
      try {
        const stream = await navigator.mediaDevices.getUserMedia({ audio: true, video: true });
        for (const track of stream.getTracks()) track.stop();
      } catch (error) {
        console.warn("Media priming failed (permissions may be deferred):", errorText(error));
      }
      writeStored("local", KEYS.name, trimmed);
      writeStored("local", KEYS.role, storedRole() || "responder");
      writeStored("local", KEYS.clientId, clientId);
      writeStored("local", KEYS.mode, "leader");
      setMode("leader");
      publish("kivo-mesh-activated");
    },
    [clientId],
  );

  const reset = useCallback(() => {
    disconnectMeshHub();
    removeStored("local", KEYS.mode);
    setMode("setup");
    setDevices([]);
    publish("kivo-mesh-disconnected");
  }, []);

  return { mode, clientId, devices, roster, createMesh, reset, refresh };
}

function SetupForm({ network }: { network: NetworkState }) {
  const { t } = useLanguage();
  const [name, setName] = useState(storedName);
  const ready = name.trim() !== "";
  const create = () => {
    if (ready) void network.createMesh(name);
  };
  return (
    <div className="network-setup">
      <img src="/brand-logo.png" alt="" width={240} />
      <p>{t("network.airgapped", "Air-gapped local network")}</p>
      <label>
        {t("network.your_name", "Your name")}
        <input
          value={name}
          placeholder={t("network.name_placeholder", "Enter your name")}
          onChange={(event) => setName(event.target.value)}
          onKeyDown={(event) => {
            if (event.key === "Enter" && isNative) create();
          }}
        />
      </label>
      {isNative ? (
        <button type="button" disabled={!ready} style={{ opacity: ready ? 1 : 0.4 }} onClick={create}>
          📡 {t("network.create_mesh", "Create Mesh")}
          <small>{t("network.create_mesh_desc", "Create a new mesh as the leader")}</small>
        </button>
      ) : (
        <div className="network-join-box">Scan the current QR code on the KIVO leader to join this field session.</div>
      )}
      <p>{t("network.qr_join_hint", "Other devices join by scanning a QR code from the leader.")}</p>
      <p>Local LAN session · no cloud relay · exports and handoffs require operator action</p>
    </div>
  );
}

export interface NetworkPanelProps {
  variant: "hidden" | "full" | "embedded";
  stats?: NetworkStats;
  onStatSelect?: (key: StatKey) => void;
}

export function NetworkPanel({ variant, stats, onStatSelect }: NetworkPanelProps) {
  const network = useNetwork();
  if (variant === "hidden") return null;
  return <NetworkView network={network} embedded={variant === "embedded"} {...(stats ? { stats } : {})} {...(onStatSelect ? { onStatSelect } : {})} />;
}

function NetworkView({ network, embedded, stats, onStatSelect }: { network: NetworkState; embedded: boolean; stats?: NetworkStats; onStatSelect?: (key: StatKey) => void }) {
  const { t } = useLanguage();
  const hub = useHubStatus();
  if (network.mode === "setup") {
    if (!embedded) return <SetupForm network={network} />;
    return (
      <p className="network-inactive">
        <span style={{ display: "inline-block", width: 10, height: 10, borderRadius: "50%", background: "#888", marginRight: 6 }} />
        {t("network.offline_label", "Offline")}
        {" — "}
        {t("network.not_activated", "Network not activated")}
      </p>
    );
  }
  if (network.mode === "confirming") {
    if (!embedded) return <ConfirmScreen connected={hub.connected} />;
    return (
      <p className="network-connecting">
        <span style={{ display: "inline-block", width: 10, height: 10, borderRadius: "50%", background: "#f0a500", marginRight: 6, animation: "pulse 1.5s infinite" }} />
        {t("network.connecting", "Connecting...")}
      </p>
    );
  }
  return <MeshPanel network={network} embedded={embedded} {...(stats ? { stats } : {})} {...(onStatSelect ? { onStatSelect } : {})} />;
}
