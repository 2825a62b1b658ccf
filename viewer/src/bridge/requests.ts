// One operation, two transports: a desktop command in the window, an HTTP request in a
// browser. The callers name the command and the HTTP path; this module picks the one that
// applies.
import type { ArgsOf, Command, ResultOf } from "./commands";
import type {
  SpeechSegment,
  TranscriptResult,
  TranslateBatchResult,
  TranslateResult,
} from "./records";
import { checkedAnswer } from "./schemas";
import { authorizedFetch } from "./session";
import { backendOrigin, errorText, hasCommandBridge, invokeCommand } from "./transport";

export const BASE = "/api";

/** The backend origin followed by the path. */
export function resolveUrl(path: string): string {
  return backendOrigin + path;
}

function apiUrl(path: string): string {
  return backendOrigin + (path.startsWith(BASE) ? path : BASE + path);
}

/**
 * A refused HTTP request. The message is "HTTP <status>: <status text>" as every caller
 * expects; the backend's own error text, when its body carried one, rides beside it so that
 * a form can show which field was refused.
 */
export class HttpError extends Error {
  constructor(
    readonly status: number,
    statusText: string,
    readonly backendError: string | null,
  ) {
    super("HTTP " + status + ": " + statusText);
    this.name = "HttpError";
  }
}

async function bodyError(response: Response): Promise<string | null> {
  try {
    const body: unknown = await response.json();
    const text = body && typeof body === "object" ? (body as { error?: unknown }).error : undefined;
    return typeof text === "string" && text !== "" ? text : null;
  } catch {
    return null;
  }
}

async function parsed(response: Response): Promise<unknown> {
  if (!response.ok) throw new HttpError(response.status, response.statusText, await bodyError(response));
  return (await response.json()) as unknown;
}

/** The backend's own text of a failure where it gave one, else the failure's text. */
export function backendErrorText(error: unknown): string {
  if (error instanceof HttpError && error.backendError !== null) return error.backendError;
  return errorText(error);
}

/** A read: the command in the window, else GET of the path with the arguments as query. */
export async function api<C extends Command>(command: C, path: string, args?: ArgsOf<C>): Promise<ResultOf<C>> {
  if (hasCommandBridge()) return invokeCommand(command, args);
  const url = new URL(apiUrl(path));
  if (args) {
    for (const [name, value] of Object.entries(args as Record<string, unknown>)) {
      if (value !== null && value !== undefined) url.searchParams.set(name, String(value));
    }
  }
  return conditionalRead(url.toString(), (value) => checkedAnswer(command, args, value));
}

// The last answer of each read whose answer carried an ETag: polls send it back as
// If-None-Match, and a 304 reuses the text kept here, so a list that did not change costs
// the backend neither the list nor its bytes on the wire. A few paths are polled; the oldest
// entry goes when there are more.
const MAX_REMEMBERED = 8;
const remembered = new Map<string, { tag: string; text: string }>();

// A kept text passed `accept` when it was kept, so a 304 reuses it without a second check.
async function conditionalRead<T>(url: string, accept: (value: unknown) => T): Promise<T> {
  const known = remembered.get(url);
  const response = await authorizedFetch(url, {
    cache: "no-store",
    headers: known ? { "If-None-Match": known.tag } : undefined,
  });
  if (response.status === 304 && known) return JSON.parse(known.text) as T;
  // any other answer replaces what was kept; one that fails, or that has no tag, keeps nothing
  remembered.delete(url);
  if (!response.ok) throw new HttpError(response.status, response.statusText, await bodyError(response));
  const tag = response.headers.get("ETag");
  if (!tag) return accept(await response.json());
  const text = await response.text();
  const value = accept(JSON.parse(text));
  remembered.set(url, { tag, text });
  if (remembered.size > MAX_REMEMBERED) remembered.delete(remembered.keys().next().value as string);
  return value;
}

/** Forgets every kept answer (a session that ends must not leave patients behind). */
export function forgetConditionalReads(): void {
  remembered.clear();
}

// The argument that is the request body, when the command has one; the first present wins.
const BODY_KEYS = [
  "record",
  "event",
  "item",
  "loc",
  "config",
  "layout",
  "restock",
  "task",
  "request",
  "req",
  "msg",
  "member",
  "member_id",
] as const;

/** The JSON body a write sends over HTTP. */
export function selectBody(args: object | undefined): unknown {
  if (args === undefined || args === null) return {};
  const fields = args as Record<string, unknown>;
  const key = BODY_KEYS.find((name) => name in fields);
  const body = key === undefined ? fields : fields[key];
  return body === undefined || body === null ? {} : body;
}

export function methodFor(command: string): "DELETE" | "PUT" | "POST" {
  if (command.startsWith("delete_") || command.startsWith("clear_")) return "DELETE";
  if (command.startsWith("update_")) return "PUT";
  return "POST";
}

/** A write: the command in the window, else the method the command's name implies. */
export async function apiMutate<C extends Command>(command: C, path: string, args?: ArgsOf<C>): Promise<ResultOf<C>> {
  if (hasCommandBridge()) return invokeCommand(command, args);
  const response = await authorizedFetch(apiUrl(path), {
    method: methodFor(command),
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(selectBody(args ?? undefined)),
  });
  return checkedAnswer(command, args, await parsed(response));
}

/** A desktop-only command: its result, or null when it failed or this is a browser. */
export async function nativeCall<C extends Command>(command: C, args?: ArgsOf<C>): Promise<ResultOf<C> | null> {
  if (!hasCommandBridge()) {
    console.info("[api] nativeCall(" + command + ") skipped — not available in browser mode");
    return null;
  }
  try {
    return await invokeCommand(command, args);
  } catch (error) {
    console.warn("[api] invoke(" + command + ") failed:", errorText(error));
    return null;
  }
}

async function postJson(path: string, body: unknown): Promise<Response> {
  return authorizedFetch(resolveUrl(path), {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
}

/**
 * Translates one text. In a browser an error answer comes back as its parsed body (an object
 * with `error`); callers test for `translated`.
 */
export async function translateText(text: string, source: string, target: string): Promise<TranslateResult> {
  const request = { text, source, target };
  if (hasCommandBridge()) return invokeCommand("translate_text", { request });
  return checkedAnswer("translate_text", { request }, await (await postJson("/api/translate", request)).json());
}

/** Translates texts in one call; like `translateText`, callers test for `translations`. */
export async function translateBatch(texts: string[], source: string, target: string): Promise<TranslateBatchResult> {
  const request = { texts, source, target };
  if (hasCommandBridge()) return invokeCommand("translate_batch", { request });
  return checkedAnswer("translate_batch", { request }, await (await postJson("/api/translate/batch", request)).json());
}

function asResponse(result: unknown): Response {
  return new Response(JSON.stringify(result), { status: 200, headers: { "Content-Type": "application/json" } });
}

/** Speech for one text, as an HTTP response on both paths so that callers read them alike. */
export async function ttsSynthesize(text: string, voice = "auto", speed = 1, lang = "en"): Promise<Response> {
  const request = { text, voice, speed, lang };
  if (hasCommandBridge()) return asResponse(await invokeCommand("tts_synthesize", { request }));
  return postJson("/tts/synthesize", request);
}

/** One recording of several segments in their languages, answered like `ttsSynthesize`. */
export async function ttsSynthesizeMulti(segments: SpeechSegment[], speed = 1): Promise<Response> {
  const request = { segments, speed };
  if (hasCommandBridge()) return asResponse(await invokeCommand("tts_synthesize_multi", { request }));
  return postJson("/tts/synthesize-multi", request);
}

function readAsDataUrl(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result ?? ""));
    reader.onerror = () => reject(reader.error ?? new Error("The recording could not be read"));
    reader.readAsDataURL(blob);
  });
}

/** Transcribes the clip in the form's field "audio" (language hint in "language", optional). */
export async function sttListen(form: FormData): Promise<TranscriptResult> {
  if (!hasCommandBridge()) {
    const response = await authorizedFetch(resolveUrl("/stt/listen"), { method: "POST", body: form });
    return checkedAnswer("stt_listen", undefined, await response.json());
  }
  const audio = form.get("audio");
  if (!(audio instanceof Blob)) throw new Error("No audio data provided for STT");
  const dataUrl = await readAsDataUrl(audio);
  const audioDataB64 = dataUrl.slice(dataUrl.indexOf(",") + 1);
  const language = form.get("language");
  return invokeCommand(
    "stt_listen",
    typeof language === "string" && language !== "" ? { audioDataB64, language } : { audioDataB64 },
  );
}
