// The model step's routines against a scripted backend, with the pauses on fake timers.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  applyWarmup,
  downloadPacks,
  initialPackStates,
  initialWarmup,
  progressState,
  warmUp,
  warmupHeadline,
  type PackState,
  type PackStates,
  type StepBackend,
  type WarmupView,
} from "./modelRoutine";
import type { PackId } from "./packs";
import { deferred } from "../testing/fakeBackend";

type Deferred = ReturnType<typeof deferred<unknown>>;

type Handler = (payload: unknown) => void;

/** A backend whose commands answer from `answer`; it keeps the live subscriptions per event. */
function scripted(answer: (name: string, args: unknown) => unknown | Promise<unknown>) {
  const calls: { name: string; args: unknown; at: number }[] = [];
  const subscribers = new Map<string, Set<Handler>>();
  const backend: StepBackend = {
    call: (async (name: string, args?: unknown) => {
      calls.push({ name, args, at: Date.now() });
      return answer(name, args);
    }) as StepBackend["call"],
    listen: async (event, handler) => {
      const set = subscribers.get(event) ?? new Set<Handler>();
      subscribers.set(event, set);
      set.add(handler);
      return () => set.delete(handler);
    },
  };
  const emit = (event: string, payload: unknown) => {
    for (const handler of [...(subscribers.get(event) ?? [])]) handler(payload);
  };
  const live = (event: string) => subscribers.get(event)?.size ?? 0;
  return { backend, calls, emit, live };
}

function tracker() {
  const states: PackStates = initialPackStates();
  const history: { id: PackId; state: PackState }[] = [];
  const update = (id: PackId, state: PackState) => {
    states[id] = state;
    history.push({ id, state });
  };
  return { states, history, update };
}

const NONE_INSTALLED = { packs: { ai: { installed: false }, stt: { installed: false }, translation: { installed: false }, voice: { installed: false } }, models_dir: "/m" };
const BASE = "https://packs.example.invalid";

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(0);
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
});

describe("progressState", () => {
  it.each([
    { payload: { phase: "downloading", percent: 41.6 }, attempt: 1, state: { phase: "downloading", percent: 42 } },
    { payload: { phase: "extracting", percent: 100 }, attempt: 1, state: { phase: "extracting", percent: 100 } },
    { payload: { phase: "complete", percent: 100 }, attempt: 3, state: { phase: "complete", percent: 100 } },
    { payload: { phase: "resuming", percent: 7.4 }, attempt: 2, state: { phase: "downloading", percent: 7 } },
    { payload: { phase: "error", percent: 12, error: "HTTP 503" }, attempt: 1, state: { phase: "downloading", percent: 12, error: "Attempt 1/3 failed; retrying…" } },
    { payload: { phase: "error", percent: 12, error: "HTTP 503" }, attempt: 2, state: { phase: "downloading", percent: 12, error: "Attempt 2/3 failed; retrying…" } },
    { payload: { phase: "error", percent: 12, error: "HTTP 503" }, attempt: 3, state: { phase: "error", percent: 12, error: "HTTP 503" } },
    { payload: { phase: "downloading" }, attempt: 1, state: { phase: "downloading", percent: 0 } },
  ])("$payload.phase on attempt $attempt", ({ payload, attempt, state }) => {
    expect(progressState(payload, attempt)).toEqual(state);
  });
});

describe("downloadPacks", () => {
  it("fails three times for ai with 2 s and 4 s pauses, never asks for stt, and a retry resumes with ai", async () => {
    let aiFails = true;
    const { backend, calls, live } = scripted((name, args) => {
      if (name === "distribution_status") return NONE_INSTALLED;
      const pack = (args as { request: { pack: string } }).request.pack;
      if (pack === "ai" && aiFails) return Promise.reject("Connection refused");
      return { status: "installed" };
    });
    const t = tracker();
    const run = downloadPacks(backend, t.states, t.update, { cancelled: false }, BASE);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(await run).toBe(false);

    const downloads = calls.filter((c) => c.name === "distribution_download");
    expect(downloads.map((c) => c.args)).toEqual([
      { request: { pack: "ai", url: "https://packs.example.invalid/ai.tar.gz" } },
      { request: { pack: "ai", url: "https://packs.example.invalid/ai.tar.gz" } },
      { request: { pack: "ai", url: "https://packs.example.invalid/ai.tar.gz" } },
    ]);
    expect(downloads.map((c) => c.at)).toEqual([0, 2000, 6000]);
    expect(t.states.ai).toEqual({ phase: "error", percent: 0, error: "Connection refused (3 attempts)" });
    expect(t.states.stt).toEqual({ phase: "pending", percent: 0 });
    expect(t.history.filter((h) => h.id === "ai").map((h) => h.state.error)).toEqual([
      undefined,
      "Retrying (attempt 2/3)…",
      "Retrying (attempt 3/3)…",
      "Connection refused (3 attempts)",
    ]);
    expect(console.error).toHaveBeenCalledWith("[ModelDownloadStep] Download error:", "Connection refused");
    expect(live("distribution-progress")).toBe(0);

    aiFails = false;
    calls.length = 0;
    t.states.ai = { phase: "pending", percent: 0 };
    expect(await downloadPacks(backend, t.states, t.update, { cancelled: false }, BASE)).toBe(true);
    expect(calls.filter((c) => c.name === "distribution_download").map((c) => (c.args as { request: { pack: string } }).request.pack)).toEqual([
      "ai",
      "stt",
      "translation",
      "voice",
    ]);
    expect(Object.values(t.states).every((s) => s.phase === "complete" && s.percent === 100)).toBe(true);
  });

  it("shows the pack in error from a progress payload on the last attempt before the call rejects", async () => {
    const pending: { reject: (e: unknown) => void }[] = [];
    const { backend, emit, live } = scripted((name) => {
      if (name === "distribution_status") return NONE_INSTALLED;
      return new Promise((_, reject) => pending.push({ reject }));
    });
    const t = tracker();
    const run = downloadPacks(backend, t.states, t.update, { cancelled: false }, BASE);
    for (const pause of [2000, 4000]) {
      await vi.advanceTimersByTimeAsync(0);
      pending.shift()!.reject(new Error("checksum mismatch"));
      await vi.advanceTimersByTimeAsync(pause);
    }
    await vi.advanceTimersByTimeAsync(0);
    expect(live("distribution-progress")).toBe(1);
    emit("distribution-progress", { pack: "stt", phase: "downloading", percent: 50 });
    expect(t.states.stt).toEqual({ phase: "pending", percent: 0 });
    emit("distribution-progress", { pack: "ai", phase: "error", percent: 33, error: "checksum mismatch" });
    expect(t.states.ai).toEqual({ phase: "error", percent: 33, error: "checksum mismatch" });
    pending.shift()!.reject(new Error("checksum mismatch"));
    expect(await run).toBe(false);
    expect(t.states.ai).toEqual({ phase: "error", percent: 0, error: "checksum mismatch (3 attempts)" });
    expect(live("distribution-progress")).toBe(0);
  });

  it.each([
    { name: "installed by the backend", status: { packs: { ai: { installed: true }, stt: { installed: true }, translation: { installed: true }, voice: { installed: true } }, models_dir: "/m" }, before: "pending" },
    { name: "complete in this view although the status fails", status: null, before: "complete" },
  ])("asks for no download when every pack is $name", async ({ status, before }) => {
    const { backend, calls } = scripted((name) => (name === "distribution_status" && status ? status : Promise.reject(new Error("no status"))));
    const t = tracker();
    for (const id of ["ai", "stt", "translation", "voice"] as const) t.states[id] = { phase: before as "pending" | "complete", percent: before === "complete" ? 100 : 0 };
    expect(await downloadPacks(backend, t.states, t.update, { cancelled: false }, BASE)).toBe(true);
    expect(calls.map((c) => c.name)).toEqual(["distribution_status"]);
    expect(Object.values(t.states).map((s) => s.phase)).toEqual(["complete", "complete", "complete", "complete"]);
  });

  it("stops without another attempt and without a subscription when the step goes away during a pause", async () => {
    const { backend, calls, live } = scripted((name) => (name === "distribution_status" ? NONE_INSTALLED : Promise.reject("refused")));
    const t = tracker();
    const liveness = { cancelled: false };
    const run = downloadPacks(backend, t.states, t.update, liveness, BASE);
    await vi.advanceTimersByTimeAsync(1000);
    liveness.cancelled = true;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(await run).toBe(false);
    expect(calls.filter((c) => c.name === "distribution_download")).toHaveLength(1);
    expect(live("distribution-progress")).toBe(0);
  });
});

describe("applyWarmup", () => {
  const warming: WarmupView = { ...initialWarmup, warming: true, message: "Starting model services…" };
  it.each([
    { payload: { model: "whisper", status: "loading", percent: 0, attempt: 1 }, view: { ...warming, progress: 0, message: "Loading whisper into memory…" }, end: false },
    { payload: { model: "llm", status: "loading", percent: 75, attempt: 1 }, view: { ...warming, progress: 75, message: "Loading MedGemma into memory…" }, end: false },
    { payload: { model: "nllb", status: "retrying", percent: 25, attempt: 2, error: "x" }, view: { ...warming, progress: 25, message: "Retrying nllb (attempt 2/2)…" }, end: false },
    { payload: { model: "llm", status: "retrying" }, view: { ...warming, message: "Retrying MedGemma (attempt 2/2)…" }, end: false },
    { payload: { model: "kokoro", status: "done", percent: 75 }, view: { ...warming, progress: 75, message: "Loading kokoro into memory…" }, end: false },
    { payload: { model: "all", status: "starting" }, view: warming, end: false },
    { payload: { model: "all", status: "complete", percent: 100 }, view: { ...warming, warming: false, done: true, progress: 100, message: "All model services are ready" }, end: true },
    { payload: { model: "whisper", status: "error", error: "Whisper failed after 2 complete startup attempts: gone" }, view: { ...warming, warming: false, error: "Whisper failed after 2 complete startup attempts: gone" }, end: true },
    { payload: { model: "all", status: "error" }, view: { ...warming, warming: false, error: "Unknown error" }, end: true },
  ])("$payload.model $payload.status", ({ payload, view, end }) => {
    expect(applyWarmup(warming, payload)).toEqual({ view, end });
  });
});

describe("warmUp", () => {
  function run(answer: (name: string) => unknown | Promise<unknown>) {
    const s = scripted(answer);
    const views: WarmupView[] = [];
    const done = warmUp(s.backend, (view) => views.push(view), { cancelled: false });
    return { ...s, views, done, last: () => views.at(-1) };
  }

  it("takes events and the 1 s poll in whatever order they come, each overwriting the view", async () => {
    const warmup = deferred<unknown>();
    const polls = [{ model: "nllb", status: "loading", percent: 25, attempt: 1 }, { model: "whisper", status: "done", percent: 25 }];
    const r = run((name) => (name === "distribution_warmup" ? warmup.promise : name === "distribution_warmup_status" ? polls.shift() : null));
    await vi.advanceTimersByTimeAsync(0);
    expect(r.last()).toEqual({ warming: true, done: false, progress: 0, error: null, message: "Starting model services…" });
    r.emit("distribution-warmup", { model: "whisper", status: "loading", percent: 0, attempt: 1 });
    expect(r.last()?.message).toBe("Loading whisper into memory…");
    await vi.advanceTimersByTimeAsync(1000);
    expect(r.last()).toMatchObject({ progress: 25, message: "Loading nllb into memory…" });
    await vi.advanceTimersByTimeAsync(1000);
    // a status answer that lags behind the events still overwrites: the next one corrects it
    expect(r.last()).toMatchObject({ progress: 25, message: "Loading whisper into memory…" });
    r.emit("distribution-warmup", { model: "llm", status: "loading", percent: 75, attempt: 1 });
    expect(r.last()).toMatchObject({ progress: 75, message: "Loading MedGemma into memory…" });
    warmup.resolve({ status: "warmup_complete" });
    await r.done;
    expect(r.last()).toEqual({ warming: false, done: true, progress: 100, error: null, message: "All model services are ready" });
    expect(r.live("distribution-warmup")).toBe(0);
    const polled = r.calls.filter((c) => c.name === "distribution_warmup_status").length;
    await vi.advanceTimersByTimeAsync(5000);
    expect(r.calls.filter((c) => c.name === "distribution_warmup_status")).toHaveLength(polled);
  });

  it.each([
    {
      exit: "an error event",
      act: (r: ReturnType<typeof run>, warmup: Deferred) => {
        r.emit("distribution-warmup", { model: "all", status: "error", error: "Failed to start llm" });
        warmup.reject("Failed to start llm");
      },
      error: "Failed to start llm",
    },
    {
      exit: "a rejected warm-up call",
      act: (_: ReturnType<typeof run>, warmup: Deferred) => warmup.reject("Whisper failed after 2 complete startup attempts: no model"),
      error: "Whisper failed after 2 complete startup attempts: no model",
    },
    {
      exit: "a completing poll answer",
      act: async (_: ReturnType<typeof run>, warmup: Deferred) => {
        await vi.advanceTimersByTimeAsync(1000);
        warmup.resolve({ status: "warmup_complete" });
      },
      error: null,
    },
  ])("ends poll and subscription on $exit", async ({ act, error }) => {
    const warmup = deferred<unknown>();
    const r = run((name) =>
      name === "distribution_warmup" ? warmup.promise : name === "distribution_warmup_status" ? { model: "all", status: "complete", percent: 100 } : null,
    );
    await vi.advanceTimersByTimeAsync(0);
    expect(r.live("distribution-warmup")).toBe(1);
    await act(r, warmup);
    await r.done;
    expect(r.live("distribution-warmup")).toBe(0);
    expect(r.last()?.error).toBe(error);
    expect(r.last()?.warming).toBe(false);
    const polled = r.calls.filter((c) => c.name === "distribution_warmup_status").length;
    await vi.advanceTimersByTimeAsync(5000);
    expect(r.calls.filter((c) => c.name === "distribution_warmup_status")).toHaveLength(polled);
  });

  it("logs a failing poll and keeps polling", async () => {
    const warmup = deferred<unknown>();
    const r = run((name) => (name === "distribution_warmup" ? warmup.promise : Promise.reject("Warmup status lock unavailable")));
    await vi.advanceTimersByTimeAsync(2000);
    expect(console.warn).toHaveBeenCalledWith("[ModelDownloadStep] Warmup status poll failed:", "Warmup status lock unavailable");
    expect(r.calls.filter((c) => c.name === "distribution_warmup_status")).toHaveLength(2);
    warmup.resolve({});
    await r.done;
  });
});

describe("warmupHeadline", () => {
  it.each([
    ["Failed to start llm: exit 1", "MedGemma is still loading — this may take several minutes on this hardware"],
    ["model FAILED TO START", "MedGemma is still loading — this may take several minutes on this hardware"],
    ["Whisper failed after 2 complete startup attempts: no file", "Whisper failed after 2 complete startup attempts"],
    ["whisper crashed", "Whisper failed after 2 complete startup attempts"],
    ["Model warmup is already running", "Warmup Failed"],
  ])("%s", (error, headline) => {
    expect(warmupHeadline(error)).toBe(headline);
  });
});
