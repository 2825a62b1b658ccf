// The model step's two routines, apart from their view: downloading the packs one after the
// other with three attempts each, and warming them up by events and a 1 s status poll. Both
// talk to the backend only through a `StepBackend`, so a test scripts it and drives the
// pauses with fake timers.
import type { ArgsOf, Command, ResultOf } from "../bridge";
import { desktopShell, errorText, invokeCommand } from "../bridge";
import { PACKS, packUrl, type PackId, type PackPhase } from "./packs";

export interface StepBackend {
  call<C extends Command>(command: C, args?: ArgsOf<C>): Promise<ResultOf<C>>;
  /** Resolves to the function that ends the subscription. */
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
}

export const desktopBackend: StepBackend = {
  call: (command, args) => invokeCommand(command, args),
  listen: (event, handler) =>
    desktopShell ? desktopShell.listen(event, (heard) => handler(heard.payload)) : Promise.resolve(() => {}),
};

export interface PackState {
  phase: PackPhase;
  percent: number;
  error?: string;
}

export type PackStates = Record<PackId, PackState>;

export const ATTEMPTS = 3;
export const RETRY_PAUSE_MS = 2000;
export const WARMUP_POLL_MS = 1000;
export const HEALTH_RETRY_MS = 15000;
export const HEALTH_RETRIES = 40;

export function initialPackStates(): PackStates {
  return { ai: { phase: "pending", percent: 0 }, stt: { phase: "pending", percent: 0 }, translation: { phase: "pending", percent: 0 }, voice: { phase: "pending", percent: 0 } };
}

/** Why a routine stops early: the step went away. */
export interface Liveness {
  readonly cancelled: boolean;
}

function pause(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

interface ProgressPayload {
  pack?: unknown;
  phase?: unknown;
  percent?: unknown;
  error?: unknown;
}

/** What one `distribution-progress` payload makes of the pack during attempt `attempt`. */
export function progressState(payload: ProgressPayload, attempt: number): PackState {
  const attemptsLeft = attempt < ATTEMPTS;
  const percent = typeof payload.percent === "number" && Number.isFinite(payload.percent) ? Math.round(payload.percent) : 0;
  switch (payload.phase) {
    case "error":
      return attemptsLeft
        ? { phase: "downloading", percent, error: "Attempt " + attempt + "/" + ATTEMPTS + " failed; retrying…" }
        : { phase: "error", percent, error: typeof payload.error === "string" ? payload.error : "" };
    case "complete":
      return { phase: "complete", percent };
    case "extracting":
      return { phase: "extracting", percent };
    default:
      return { phase: "downloading", percent };
  }
}

async function installedPacks(backend: StepBackend): Promise<Set<string>> {
  try {
    const status = await backend.call("distribution_status");
    const packs = status && typeof status === "object" && status.packs && typeof status.packs === "object" ? status.packs : {};
    return new Set(Object.entries(packs).filter(([, pack]) => pack?.installed === true).map(([id]) => id));
  } catch {
    // an unreadable status is taken as nothing installed: the downloads find out for themselves
    return new Set();
  }
}

/**
 * Installs every pack that is neither installed nor complete, in table order. Returns true
 * when all four are complete; false when a pack failed three times (later packs are not
 * tried) or the step went away.
 */
export async function downloadPacks(
  backend: StepBackend,
  current: PackStates,
  update: (id: PackId, state: PackState) => void,
  live: Liveness,
  base?: string,
): Promise<boolean> {
  const installed = await installedPacks(backend);
  if (live.cancelled) return false;
  const done = new Set<PackId>();
  for (const pack of PACKS) {
    if (installed.has(pack.id) || current[pack.id].phase === "complete") {
      update(pack.id, { phase: "complete", percent: 100 });
      done.add(pack.id);
    }
  }
  for (const pack of PACKS) {
    if (done.has(pack.id)) continue;
    let lastError = "";
    let installedNow = false;
    for (let attempt = 1; attempt <= ATTEMPTS && !installedNow; attempt++) {
      update(pack.id, attempt === 1 ? { phase: "downloading", percent: 0 } : { phase: "downloading", percent: 0, error: "Retrying (attempt " + attempt + "/" + ATTEMPTS + ")…" });
      let unlisten: (() => void) | null = null;
      try {
        unlisten = await backend.listen("distribution-progress", (payload) => {
          const heard = (payload ?? {}) as ProgressPayload;
          if (heard.pack !== pack.id || live.cancelled) return;
          update(pack.id, progressState(heard, attempt));
        });
        if (live.cancelled) return false;
        await backend.call("distribution_download", { request: { pack: pack.id, url: packUrl(pack.id, base) } });
        installedNow = true;
      } catch (error) {
        lastError = errorText(error);
      } finally {
        unlisten?.();
      }
      if (live.cancelled) return false;
      if (installedNow) update(pack.id, { phase: "complete", percent: 100 });
      else if (attempt < ATTEMPTS) {
        await pause(attempt * RETRY_PAUSE_MS);
        if (live.cancelled) return false;
      }
    }
    if (!installedNow) {
      update(pack.id, { phase: "error", percent: 0, error: lastError + " (" + ATTEMPTS + " attempts)" });
      console.error("[ModelDownloadStep] Download error:", lastError);
      return false;
    }
  }
  return true;
}

export interface WarmupView {
  warming: boolean;
  done: boolean;
  progress: number;
  message: string;
  error: string | null;
}

export const initialWarmup: WarmupView = { warming: false, done: false, progress: 0, message: "", error: null };

export const WARMUP_READY = "All model services are ready";

/**
 * One warm-up event or status answer applied to the view. `end` says the warm-up is over
 * (complete or failed), so the poll and the subscription stop.
 */
export function applyWarmup(view: WarmupView, payload: unknown): { view: WarmupView; end: boolean } {
  const heard = (payload && typeof payload === "object" ? payload : {}) as Record<string, unknown>;
  if (heard.status === "error") {
    const error = typeof heard.error === "string" && heard.error ? heard.error : "Unknown error";
    return { view: { ...view, error, warming: false }, end: true };
  }
  if (heard.model === "all" && heard.status === "complete") {
    return { view: { ...view, done: true, warming: false, progress: 100, message: WARMUP_READY }, end: true };
  }
  const next = { ...view };
  if (typeof heard.percent === "number" && Number.isFinite(heard.percent)) next.progress = heard.percent;
  if (typeof heard.model === "string" && heard.model && heard.model !== "all") {
    const name = heard.model === "llm" ? "MedGemma" : heard.model;
    const attempt = typeof heard.attempt === "number" ? heard.attempt : 2;
    next.message = heard.status === "retrying" ? "Retrying " + name + " (attempt " + attempt + "/2)…" : "Loading " + name + " into memory…";
  }
  return { view: next, end: false };
}

/**
 * Runs one warm-up: events and the 1 s poll feed `applyWarmup` until either ends it or the
 * `distribution_warmup` call settles; `publish` gets every new view. Every exit ends the poll
 * and the subscription.
 */
export async function warmUp(backend: StepBackend, publish: (view: WarmupView) => void, live: Liveness): Promise<void> {
  let view: WarmupView = { warming: true, done: false, progress: 0, error: null, message: "Starting model services…" };
  publish(view);
  let over = false;
  let unlisten: (() => void) | null = null;
  let poll: ReturnType<typeof setInterval> | undefined;
  const stop = () => {
    over = true;
    clearInterval(poll);
    unlisten?.();
    unlisten = null;
  };
  const settle = (next: WarmupView) => {
    view = next;
    if (!live.cancelled) publish(view);
  };
  const hear = (payload: unknown) => {
    if (over || live.cancelled) return;
    const applied = applyWarmup(view, payload);
    if (applied.end) stop();
    settle(applied.view);
  };
  try {
    const ending = await backend.listen("distribution-warmup", hear);
    if (over || live.cancelled) ending();
    else unlisten = ending;
  } catch (error) {
    console.warn("[ModelDownloadStep] Warmup events unavailable:", errorText(error));
  }
  if (!over && !live.cancelled) {
    poll = setInterval(() => {
      if (live.cancelled) {
        stop();
        return;
      }
      backend.call("distribution_warmup_status").then(hear, (error: unknown) => {
        console.warn("[ModelDownloadStep] Warmup status poll failed:", errorText(error));
      });
    }, WARMUP_POLL_MS);
  }
  try {
    await backend.call("distribution_warmup");
    const first = !over;
    stop();
    if (first) settle({ ...view, done: true, warming: false, progress: 100, message: WARMUP_READY });
  } catch (error) {
    const first = !over;
    stop();
    const text = errorText(error);
    console.error("[ModelDownloadStep] Warmup failed:", text);
    // An error event already said why; the call's own text then replaces it (it is the
    // backend's final word), unless the warm-up had completed.
    if (first || !view.done) settle({ ...view, error: text, warming: false });
  } finally {
    if (live.cancelled) stop();
  }
}

/** The failure line's headline for a warm-up error text. */
export function warmupHeadline(error: string): string {
  const lower = error.toLowerCase();
  if (lower.includes("failed to start")) return "MedGemma is still loading — this may take several minutes on this hardware";
  if (lower.includes("whisper")) return "Whisper failed after 2 complete startup attempts";
  return "Warmup Failed";
}

/**
 * A pack's failure in words an operator acts on; the backend's own text stays beneath it as
 * the technical detail. Null when the text is none of the known failures.
 */
export function plainDownloadError(error: string): string | null {
  const text = error.toLowerCase();
  if (text.includes("non-allowlisted host") || text.includes("download url has no host") || text.includes("invalid download url"))
    return "No download server is set up for this installation. Copy the model files onto this computer, or continue without them.";
  if (text.includes("non-https")) return "The download address is not a secure one, so it was refused.";
  if (text.includes("sha-256 verification failed") || text.includes("truncated") || text.includes("wrong size") || text.includes("missing required file") || text.includes("gzip"))
    return "The downloaded file was damaged or incomplete.";
  if (text.includes("no space") || text.includes("disk full")) return "There is not enough free disk space for the model files.";
  if (text.includes("http status")) return "The download server refused the request.";
  if (text.includes("download request failed") || text.includes("resolve") || text.includes("connect") || text.includes("timed out") || text.includes("timeout"))
    return "The download server could not be reached. Check the network, or copy the model files onto this computer.";
  return null;
}
