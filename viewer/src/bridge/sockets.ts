// Every WebSocket address of the front end comes from here, so the desktop window and a browser
// reach the same services by their own roads: the window opens the service sockets on its
// loopback listener and the mesh hub directly; a browser opens both on the page's own host.
import { getFieldSessionToken } from "./session";
import { isNative } from "./transport";

const LOOPBACK_SERVICES = "ws://127.0.0.1:7778";
const LOOPBACK_HUB = "ws://127.0.0.1:7779";

/** "service": the model and translation sockets; "hub": the mesh hub's device socket. */
export type SocketTarget = "service" | "hub";

function withCredential(path: string, param: string, credential: string | null | undefined): string {
  if (!credential) return path;
  return path + (path.includes("?") ? "&" : "?") + param + "=" + encodeURIComponent(credential);
}

/**
 * The address of a socket at `path`. Service sockets carry the field-session credential as
 * `session`; in a browser the hub socket carries it as `join`, and the desktop window, which
 * talks to the hub on its loopback port, as `session` (the hub lets in no page without the
 * window's own session).
 */
export function socketUrl(path: string, credential?: string | null, target: SocketTarget = "service"): string {
  if (isNative) {
    return (target === "hub" ? LOOPBACK_HUB : LOOPBACK_SERVICES) + withCredential(path, "session", credential);
  }
  const scheme = window.location.protocol === "https:" ? "wss:" : "ws:";
  return scheme + "//" + window.location.host + withCredential(path, target === "hub" ? "join" : "session", credential);
}

/** The hub socket of this device. */
export function meshSocketUrl(clientId: string, credential?: string | null): string {
  return socketUrl("/ws/" + encodeURIComponent(clientId), credential, "hub");
}

/** A service socket address with a current credential (admitting the device first when needed). */
export async function serviceSocketUrl(path: string): Promise<string> {
  return socketUrl(path, await getFieldSessionToken(), "service");
}
