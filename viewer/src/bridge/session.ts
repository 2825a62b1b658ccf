// The field-session credential every protected request carries.
//
// A browser exchanges the join credential of its QR link for it (POST /api/session) and keeps
// it in session storage; the join credential is used once. The desktop window mints its own
// through the command bridge and keeps it in memory, since its loopback listener checks the
// credential like any other. Concurrent callers share one exchange or mint; a 401 drops the
// credential and the request is sent exactly once more.
import { ensureClientId, KEYS, storedName, storedRole } from "../mesh/identity";
import { readStored, removeStored, writeStored } from "../storage";
import type { FieldSession } from "./records";
import { backendOrigin, invokeCommand, isNative } from "./transport";

export const NOT_ADMITTED = "This browser is not admitted to the KIVO field session. Scan a current join QR.";
export const NO_CREDENTIAL = "Field session admission returned no credential.";

function admissionRefused(status: number): string {
  return "Field session admission failed (HTTP " + status + "). Scan a current join QR.";
}

function credentialOf(answer: unknown): string {
  const token = (answer as Partial<FieldSession> | null)?.access_token;
  return typeof token === "string" ? token : "";
}

/** Exchanges the stored join credential for a field-session credential (browser only). */
async function admitFieldSession(): Promise<string> {
  const join = readStored("session", KEYS.joinToken) ?? "";
  const clientId = readStored("local", KEYS.clientId) ?? "";
  if (!join || !clientId) throw new Error(NOT_ADMITTED);

  const response = await fetch(backendOrigin + "/api/session", {
    method: "POST",
    headers: { Authorization: "Bearer " + join, "Content-Type": "application/json" },
    body: JSON.stringify({ client_id: clientId }),
  });
  if (!response.ok) throw new Error(admissionRefused(response.status));
  let answer: unknown;
  try {
    answer = await response.json();
  } catch {
    throw new Error(NO_CREDENTIAL);
  }
  const token = credentialOf(answer);
  if (!token) throw new Error(NO_CREDENTIAL);

  writeStored("session", KEYS.fieldSession, token);
  removeStored("session", KEYS.joinToken);
  return token;
}

// The desktop window's credential lives only as long as the page.
let desktopCredential = "";

async function mintDesktopSession(): Promise<string> {
  const answer = await invokeCommand("desktop_field_session", {
    clientId: ensureClientId(),
    name: storedName().trim() || "Volunteer",
    role: storedRole().trim() || "responder",
  });
  const token = credentialOf(answer);
  if (!token) throw new Error(NO_CREDENTIAL);
  desktopCredential = token;
  return token;
}

let inFlight: Promise<string> | null = null;

/** The stored credential, or the one of a new admission; at most one admission runs at a time. */
export function getFieldSessionToken(): Promise<string> {
  const stored = isNative ? desktopCredential : (readStored("session", KEYS.fieldSession) ?? "");
  if (stored) return Promise.resolve(stored);
  if (!inFlight) {
    const started = isNative ? mintDesktopSession() : admitFieldSession();
    inFlight = started.finally(() => {
      inFlight = null;
    });
  }
  return inFlight;
}

/**
 * Forgets the credential after a 401, but only when it is still the one that was refused: a
 * request that failed with an old credential must not throw away the one another request has
 * just obtained (in a browser that one could not be replaced, since the join credential is
 * spent).
 */
function dropCredential(refused: string): void {
  if (isNative) {
    if (desktopCredential === refused) desktopCredential = "";
    return;
  }
  if ((readStored("session", KEYS.fieldSession) ?? "") === refused) removeStored("session", KEYS.fieldSession);
}

/**
 * Sends the request with the field-session credential. On a 401 the credential is dropped,
 * obtained again (a browser can only do so when a new join link was opened since) and the
 * request is sent once more; that answer is returned whatever its status.
 */
export async function authorizedFetch(input: string | URL, init: RequestInit = {}): Promise<Response> {
  const send = async (): Promise<{ response: Response; credential: string }> => {
    const credential = await getFieldSessionToken();
    const headers = new Headers(init.headers);
    headers.set("Authorization", "Bearer " + credential);
    return { response: await fetch(input, { ...init, headers }), credential };
  };
  const first = await send();
  if (first.response.status !== 401) return first.response;
  dropCredential(first.credential);
  return (await send()).response;
}
