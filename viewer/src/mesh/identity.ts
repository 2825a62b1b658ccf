// This device's mesh identity in browser storage, and the join link that replaces it.
import { readStored, removeStored, writeStored } from "../storage";

export const KEYS = {
  name: "kivo-mesh-name",
  role: "kivo-mesh-role",
  mode: "kivo-mesh-mode",
  clientId: "kivo-mesh-client-id",
  patientId: "kivo-patient-id",
  avatar: "kivo-mesh-avatar",
  /** session storage */
  joinToken: "kivo-mesh-join-token",
  /** session storage */
  fieldSession: "kivo-field-session-token",
  /** session storage: the pending-join marker the network component reads on its first mount */
  qrJoin: "kivo-qr-join",
} as const;

/**
 * `n` random base-36 characters. Always exactly `n`: the digits of one random fraction can run
 * short (0.5 is "0.i"), which would give an id of the wrong shape.
 */
export function randomBase36(n: number): string {
  let out = "";
  for (let draws = 0; out.length < n && draws < 8; draws++) out += Math.random().toString(36).slice(2);
  return out.slice(0, n).padEnd(n, "0");
}

/** "node-" + base-36 epoch milliseconds + "-" + four random base-36 characters. */
export function newClientId(now: number = Date.now()): string {
  return "node-" + now.toString(36) + "-" + randomBase36(4);
}

export function storedName(): string {
  return readStored("local", KEYS.name) ?? "";
}

export function storedRole(): string {
  return readStored("local", KEYS.role) ?? "";
}

export function storedClientId(): string {
  return readStored("local", KEYS.clientId) ?? "";
}

/** The stored client id, made and stored first when none is. */
export function ensureClientId(): string {
  const stored = storedClientId();
  if (stored) return stored;
  const made = newClientId();
  writeStored("local", KEYS.clientId, made);
  return made;
}

/** A device has an identity when a name and a mode other than "setup" are stored. */
export function hasMeshIdentity(): boolean {
  const name = (readStored("local", KEYS.name) ?? "").trim();
  const mode = (readStored("local", KEYS.mode) ?? "").trim();
  return name !== "" && mode !== "" && mode !== "setup";
}

/**
 * Takes the join link of the page address. With `name`, `role` and `join` all present and
 * non-empty it stores the identity, the join credential and a fresh client id, and drops the
 * session credential, so that the next request admits the device anew under the new id; with
 * fewer, nothing changes. A link taken leaves the address bar (name, role, join, patient), so
 * a reload keeps the session it admitted. This is the only place a join link makes a client
 * id. Returns whether a link was taken.
 */
export function consumeJoinLink(search: string = window.location.search): boolean {
  const params = new URLSearchParams(search);
  const name = params.get("name") ?? "";
  const role = params.get("role") ?? "";
  const join = params.get("join") ?? "";
  if (!name || !role || !join) return false;

  writeStored("session", KEYS.qrJoin, JSON.stringify({ name, role, join }));
  writeStored("session", KEYS.joinToken, join);
  removeStored("session", KEYS.fieldSession);

  writeStored("local", KEYS.name, name);
  writeStored("local", KEYS.role, role);
  const patient = params.get("patient");
  if (role === "patient" && patient !== null) writeStored("local", KEYS.patientId, patient);
  writeStored("local", KEYS.mode, "client");
  writeStored("local", KEYS.clientId, newClientId());
  dropJoinLinkFromAddress();
  return true;
}

const JOIN_LINK_PARAMS = ["name", "role", "join", "patient"] as const;

/**
 * A spent join credential left in the address bar would be taken again at the next reload,
 * throwing away the working session for a fresh client id and an exchange that must fail. The
 * rest of the address (path, other parameters, fragment) stays as it is.
 */
function dropJoinLinkFromAddress(): void {
  const params = new URLSearchParams(window.location.search);
  if (!JOIN_LINK_PARAMS.some((name) => params.has(name))) return;
  for (const name of JOIN_LINK_PARAMS) params.delete(name);
  const rest = params.toString();
  const address = window.location.pathname + (rest ? "?" + rest : "") + window.location.hash;
  window.history.replaceState(window.history.state, "", address);
}
