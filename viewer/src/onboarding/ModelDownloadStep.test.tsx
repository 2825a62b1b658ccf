// What the model step shows and what its one button does, over a scripted backend.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ModelDownloadStep, elapsedText } from "./ModelDownloadStep";
import type { StepBackend } from "./modelRoutine";

type Handler = (payload: unknown) => void;

function scripted(answer: (name: string, args: unknown) => unknown) {
  const calls: { name: string; args: unknown }[] = [];
  const handlers = new Map<string, Set<Handler>>();
  const backend: StepBackend = {
    call: (async (name: string, args?: unknown) => {
      calls.push({ name, args });
      return answer(name, args);
    }) as StepBackend["call"],
    listen: async (event, handler) => {
      const set = handlers.get(event) ?? new Set<Handler>();
      handlers.set(event, set);
      set.add(handler);
      return () => set.delete(handler);
    },
  };
  const emit = (event: string, payload: unknown) => handlers.get(event)?.forEach((handler) => handler(payload));
  return { backend, calls, emit };
}

const INSTALLED = (ids: string[]) => ({
  packs: Object.fromEntries(["ai", "stt", "translation", "voice"].map((id) => [id, { installed: ids.includes(id) }])),
  models_dir: "/models",
});

async function settle(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

const button = () => screen.getByRole("button", { name: /Retry failed process|Continue to next step/ });
const row = (id: string) => document.querySelector(`.pack-row[data-pack="${id}"]`)!;

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("ModelDownloadStep", () => {
  it("a site without packs goes on: after the failure, Continue without AI models ends the step", async () => {
    const s = scripted((name) => {
      if (name === "distribution_status") return INSTALLED([]);
      if (name === "distribution_download") return Promise.reject("Refusing download from non-allowlisted host: pack-base-unset.invalid. Allowed hosts: [x]");
      return null;
    });
    const skipped = vi.fn();
    render(<ModelDownloadStep onFinish={() => {}} onSkip={skipped} backend={s.backend} />);
    await settle(0);
    expect(screen.queryByRole("button", { name: "Continue without AI models" })).toBeNull();
    await settle(6000);
    fireEvent.click(screen.getByRole("button", { name: "Continue without AI models" }));
    expect(skipped).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["Refusing download from non-allowlisted host: a.invalid. Allowed hosts: [b]", "No download server is set up for this installation. Copy the model files onto this computer, or continue without them."],
    ["Download request failed for ai: Could not resolve hostname", "The download server could not be reached. Check the network, or copy the model files onto this computer."],
    ["SHA-256 verification failed for ai", "The downloaded file was damaged or incomplete."],
    ["Download truncated: expected 10 bytes, got 4", "The downloaded file was damaged or incomplete."],
    ["HTTP status 404 Not Found for URL https://x/ai.tar.gz", "The download server refused the request."],
    ["something new", null],
  ])("the failure %j reads %j", async (error, plain) => {
    const { plainDownloadError } = await import("./modelRoutine");
    expect(plainDownloadError(error)).toBe(plain);
  });

  it("shows the failed pack with its error and attempts, leaves later packs waiting, and Retry resumes with it", async () => {
    let fail = true;
    const s = scripted((name, args) => {
      if (name === "distribution_status") return INSTALLED([]);
      if (name === "distribution_download") {
        const pack = (args as { request: { pack: string } }).request.pack;
        return pack === "ai" && fail ? Promise.reject("Refusing download from non-allowlisted host: packs.kivo-field.invalid") : null;
      }
      if (name === "distribution_warmup") return new Promise(() => {});
      return null;
    });
    render(<ModelDownloadStep onFinish={() => {}} backend={s.backend} />);
    await settle(0);
    expect(row("ai").querySelector(".pack-note")?.textContent).toBe("Downloading…");
    expect(button().textContent).toBe("Downloading…");
    expect((button() as HTMLButtonElement).disabled).toBe(true);
    await settle(6000);
    expect(row("ai").getAttribute("data-phase")).toBe("error");
    // the operator reads what to do; the backend's text stays beneath as the detail
    expect(row("ai").querySelector(".pack-note")?.firstChild?.textContent).toBe(
      "No download server is set up for this installation. Copy the model files onto this computer, or continue without them.",
    );
    expect(row("ai").querySelector(".pack-detail")?.textContent).toBe(
      "Refusing download from non-allowlisted host: packs.kivo-field.invalid (3 attempts)",
    );
    expect(row("ai").querySelector(".pack-right")?.textContent).toBe("Error");
    expect(row("stt").querySelector(".pack-note")?.textContent).toBe("Waiting…");
    expect(row("stt").querySelector(".pack-right")?.textContent).toBe("133 MB");
    expect(button().textContent).toBe("⟳ Retry Download");
    expect(button().getAttribute("aria-label")).toBe("Retry failed process");

    fail = false;
    s.calls.length = 0;
    fireEvent.click(button());
    await settle(0);
    expect(s.calls.filter((c) => c.name === "distribution_download").map((c) => (c.args as { request: { pack: string } }).request.pack)).toEqual([
      "ai",
      "stt",
      "translation",
      "voice",
    ]);
    expect(row("voice").querySelector(".pack-note")?.textContent).toBe("Phoneme-driven voice synthesis for patients");
    expect(button().textContent).toBe("Loading Models…");
  });

  it.each([
    { error: "Failed to start llama server: exit 1", headline: "✕ MedGemma is still loading — this may take several minutes on this hardware" },
    { error: "Whisper failed after 2 complete startup attempts: no model", headline: "✕ Whisper failed after 2 complete startup attempts" },
    { error: "Model warmup is already running", headline: "✕ Warmup Failed" },
  ])("a warm-up failing with $error shows its headline, the raw text, and a retry that warms again", async ({ error, headline }) => {
    let warmups = 0;
    const s = scripted((name) => {
      if (name === "distribution_status") return INSTALLED(["ai", "stt", "translation", "voice"]);
      if (name === "distribution_warmup") return ++warmups === 1 ? Promise.reject(error) : new Promise(() => {});
      return null;
    });
    render(<ModelDownloadStep onFinish={() => {}} backend={s.backend} />);
    await settle(0);
    const alert = screen.getByRole("alert");
    expect(alert.firstElementChild?.textContent).toBe(headline);
    expect(alert.querySelector(".warmup-raw")?.textContent).toBe(error);
    expect(button().textContent).toBe("⟳ Retry Download");
    fireEvent.click(button());
    await settle(0);
    expect(warmups).toBe(2);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(s.calls.some((c) => c.name === "distribution_download")).toBe(false);
  });

  it("the warm-up line counts elapsed time and follows the events", async () => {
    const s = scripted((name) => {
      if (name === "distribution_status") return INSTALLED(["ai", "stt", "translation", "voice"]);
      if (name === "distribution_warmup") return new Promise(() => {});
      return new Promise(() => {});
    });
    render(<ModelDownloadStep onFinish={() => {}} backend={s.backend} />);
    await settle(0);
    expect(screen.getByRole("status").textContent).toBe("⏳ Starting model services… 0%");
    act(() => s.emit("distribution-warmup", { model: "llm", status: "loading", percent: 75, attempt: 1 }));
    await settle(65_000);
    expect(screen.getByRole("status").textContent).toBe("⏳ Loading MedGemma into memory… 75% (1m 5s)");
  });

  it("a failed warm-up clears itself once get_health reports the language model ready", async () => {
    let ready = false;
    let warmups = 0;
    const s = scripted((name) => {
      if (name === "distribution_status") return INSTALLED(["ai", "stt", "translation", "voice"]);
      if (name === "distribution_warmup") return ++warmups === 1 ? Promise.reject("Failed to start llm") : new Promise(() => {});
      if (name === "get_health") return { llm_ready: ready };
      return null;
    });
    render(<ModelDownloadStep onFinish={() => {}} backend={s.backend} />);
    await settle(0);
    await settle(30_000);
    expect(s.calls.filter((c) => c.name === "get_health")).toHaveLength(2);
    expect(screen.getByRole("alert")).toBeTruthy();
    ready = true;
    await settle(15_000);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(warmups).toBe(2);
  });

  it("asks get_health at most 40 times", async () => {
    const s = scripted((name) => {
      if (name === "distribution_status") return INSTALLED(["ai", "stt", "translation", "voice"]);
      if (name === "distribution_warmup") return Promise.reject("Failed to start llm");
      if (name === "get_health") return { llm_ready: false };
      return null;
    });
    render(<ModelDownloadStep onFinish={() => {}} backend={s.backend} />);
    await settle(0);
    await settle(15_000 * 45);
    expect(s.calls.filter((c) => c.name === "get_health")).toHaveLength(40);
  });
});

describe("elapsedText", () => {
  it.each([
    [0, ""],
    [1, " (0m 1s)"],
    [65, " (1m 5s)"],
    [600, " (10m 0s)"],
  ])("%i s reads %j", (seconds, text) => {
    expect(elapsedText(seconds)).toBe(text);
  });
});
