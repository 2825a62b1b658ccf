// The front end's one road to the local language model. In the desktop window the command
// `inference_stream` runs the generation while its tokens arrive as `inference-token` events
// (the events of every running request, hence the filter by id); in a browser the conductor's
// socket /inference/ws carries the request and its token frames. Each call holds its
// subscription or socket for exactly its own lifetime.
import { authorizedFetch, desktopShell, errorText, invokeCommand, isNative, resolveUrl, serviceSocketUrl } from "../bridge";
import type { InferenceRequest } from "../bridge";

export const TIMED_OUT = "Local MedGemma did not finish in time. Please retry the request.";
export const CONNECT_FAILED = "Could not connect to the local MedGemma stream.";
export const CLOSED_EARLY = "The local MedGemma stream closed before completing.";

const DEFAULT_TIMEOUT_MS = 120_000;

/** What a caller gives; the defaults of the sent record are filled in. */
export interface InferenceCall {
  prompt: string;
  system: string;
  maxTokens: number;
  temperature: number;
  imageB64?: string | null;
  modelId?: string;
  requestId?: string;
  /** A client setting, never sent. */
  timeoutMs?: number;
}

export type TokenCallback = (token: string, seq: number | undefined) => void;

/**
 * A caller's request id: "<prefix>-<Unix ms>-<hex digits of a random fraction>". Letters,
 * digits and hyphens only: the backend replaces an id holding anything else, and the window's
 * token filter would then drop every token of the answer.
 */
export function newRequestId(prefix: "triage" | "teddy"): string {
  const fraction = Math.random().toString(16);
  const digits = fraction.startsWith("0.") ? fraction.slice(2) : fraction.replace(/[^0-9a-f]/g, "");
  return prefix + "-" + Date.now() + "-" + (digits || "0");
}

function requestRecord(call: InferenceCall): InferenceRequest {
  const record: InferenceRequest = {
    prompt: call.prompt,
    system: call.system,
    maxTokens: call.maxTokens,
    temperature: call.temperature,
    persona: "",
    modelId: call.modelId || "medgemma",
    requestId: call.requestId || "web-" + Date.now() + "-" + crypto.randomUUID(),
    stream: true,
  };
  if (call.imageB64 !== undefined) record.imageB64 = call.imageB64;
  return record;
}

interface TokenEvent {
  request_id?: unknown;
  token?: unknown;
  seq?: unknown;
  done?: unknown;
}

function seqOf(value: unknown): number | undefined {
  return typeof value === "number" ? value : undefined;
}

async function streamInWindow(record: InferenceRequest, onToken: TokenCallback, timeoutMs: number): Promise<void> {
  if (!desktopShell) throw new Error("The desktop command bridge is not available");
  const unlisten = await desktopShell.listen("inference-token", (event) => {
    const payload = (event.payload ?? {}) as TokenEvent;
    if (payload.request_id !== record.requestId || payload.done) return;
    if (typeof payload.token === "string" && payload.token !== "") onToken(payload.token, seqOf(payload.seq));
  });
  let timer: ReturnType<typeof setTimeout> | undefined;
  try {
    const expired = new Promise<"expired">((resolve) => {
      timer = setTimeout(() => resolve("expired"), timeoutMs);
    });
    const finished = invokeCommand("inference_stream", { request: record }).then(() => "finished" as const);
    if ((await Promise.race([finished, expired])) === "expired") {
      try {
        await invokeCommand("inference_stop");
      } catch {
        // the time-out is what the caller hears about
      }
      throw new Error(TIMED_OUT);
    }
  } finally {
    clearTimeout(timer);
    unlisten();
  }
}

interface StreamFrame {
  error?: unknown;
  done?: unknown;
  token?: unknown;
  seq?: unknown;
}

async function streamInBrowser(record: InferenceRequest, onToken: TokenCallback, timeoutMs: number): Promise<void> {
  const url = await serviceSocketUrl("/inference/ws");
  return new Promise<void>((resolve, reject) => {
    let settled = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    // The first outcome wins; the close that every outcome causes then finds the call settled.
    const settle = (failure: string | null) => {
      if (settled) return false;
      settled = true;
      clearTimeout(timer);
      if (failure === null) resolve();
      else reject(new Error(failure));
      return true;
    };
    const socket = new WebSocket(url);
    timer = setTimeout(() => {
      if (!settle(TIMED_OUT)) return;
      socket.close();
      stopInference().catch(() => {});
    }, timeoutMs);
    socket.onopen = () => socket.send(JSON.stringify(record));
    socket.onmessage = (message: MessageEvent) => {
      if (settled || typeof message.data !== "string") return;
      let frame: StreamFrame;
      try {
        frame = JSON.parse(message.data) as StreamFrame;
      } catch {
        return;
      }
      if (!frame || typeof frame !== "object") return;
      if (frame.error !== undefined && frame.error !== null) {
        settle(errorText(frame.error));
        socket.close();
      } else if (frame.done) {
        settle(null);
        socket.close();
      } else if (frame.token !== undefined && frame.token !== null) {
        onToken(String(frame.token), seqOf(frame.seq));
      }
    };
    socket.onerror = () => {
      settle(CONNECT_FAILED);
    };
    socket.onclose = () => {
      settle(CLOSED_EARLY);
    };
  });
}

/**
 * Runs one generation; tokens reach `onToken` only. Resolves when the model has finished,
 * rejects with an Error whose message is the failure's text.
 */
export function streamInference(call: InferenceCall, onToken: TokenCallback): Promise<void> {
  const timeoutMs = call.timeoutMs ?? DEFAULT_TIMEOUT_MS;
  const record = requestRecord(call);
  return isNative ? streamInWindow(record, onToken, timeoutMs) : streamInBrowser(record, onToken, timeoutMs);
}

/** Asks the service to stop the running generation; callers ignore its failure. */
export async function stopInference(): Promise<void> {
  if (isNative) {
    await invokeCommand("inference_stop");
    return;
  }
  const response = await authorizedFetch(resolveUrl("/inference/stop"), { method: "POST" });
  if (!response.ok) throw new Error("HTTP " + response.status + ": " + response.statusText);
}
