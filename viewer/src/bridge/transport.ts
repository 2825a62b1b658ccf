// Which backend this page talks to, decided once when the module loads: the desktop window
// has the shell's bridge object on `window` and calls commands through it; a browser sends
// HTTP requests to the conductor that served the page.
import type { ArgsOf, Command, ResultOf } from "./commands";
import { checkedAnswer } from "./schemas";

/** The object the desktop shell places on `window` before the page's own scripts run. */
export interface DesktopShell {
  invoke(name: string, args?: unknown): Promise<unknown>;
  listen(event: string, callback: (event: { event: string; payload: unknown }) => void): Promise<() => void>;
  identity?: { app: string; version: string };
}

declare global {
  interface Window {
    __KIVO__?: DesktopShell;
  }
}

/** The desktop window's HTTP listener on the loopback interface. */
export const LOOPBACK_ORIGIN = "http://127.0.0.1:7778";

const shell: DesktopShell | undefined = typeof window === "undefined" ? undefined : (window.__KIVO__ ?? undefined);

/** True in the desktop window, false in a browser. */
export const isNative: boolean = shell !== undefined && typeof shell.invoke === "function";

/** The shell's public object, for the few desktop-only features that need more than commands. */
export const desktopShell: DesktopShell | null = isNative ? (shell ?? null) : null;

/** Scheme, host and port of the backend. */
export const backendOrigin: string = isNative
  ? LOOPBACK_ORIGIN
  : typeof window === "undefined"
    ? ""
    : window.location.origin;

type Invoke = (name: string, args?: unknown) => Promise<unknown>;

// Bound before any screen renders; outside the desktop it stays null and every operation takes
// the HTTP path.
const boundInvoke: Invoke | null = isNative && shell ? shell.invoke.bind(shell) : null;

console.info(isNative ? "[api] Transport: desktop command bridge" : "[api] Transport: HTTP " + backendOrigin);

export function hasCommandBridge(): boolean {
  return boundInvoke !== null;
}

/**
 * The text of a failure: the shell rejects with the backend's error text (a string), screens
 * and fetch raise Error objects; both read the same way.
 */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === "object") {
    const fields = error as { message?: unknown; error?: unknown };
    if (typeof fields.message === "string") return fields.message;
    if (typeof fields.error === "string") return fields.error;
  }
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

/**
 * Calls a desktop command; a failing command rejects with an Error carrying its text unchanged,
 * and an answer not of the command's shape with an AnswerError.
 */
export async function invokeCommand<C extends Command>(command: C, args?: ArgsOf<C>): Promise<ResultOf<C>> {
  if (!boundInvoke) throw new Error(`Desktop command ${command} is not available in a browser`);
  let answer: unknown;
  try {
    answer = await boundInvoke(command, args);
  } catch (error) {
    throw error instanceof Error ? error : new Error(errorText(error));
  }
  return checkedAnswer(command, args, answer);
}

/** Calls one of the shell's own operations ("plugin:window|set_title" and the like). */
export async function invokeShell(operation: string, args: Record<string, unknown>): Promise<unknown> {
  if (!boundInvoke) throw new Error(`${operation} is not available in a browser`);
  try {
    return await boundInvoke(operation, args);
  } catch (error) {
    throw error instanceof Error ? error : new Error(errorText(error));
  }
}
