// The first-run wizard in the desktop window (scripted shell) and in a browser.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, fakeFetch, fakeShell, json, removeShell } from "../testing/fakeBackend";
import { startupStatus } from "../testing/records";

type Wizard = typeof import("./OnboardingWizard");

const ALL_INSTALLED = {
  packs: { ai: { installed: true }, stt: { installed: true }, translation: { installed: true }, voice: { installed: true } },
  models_dir: "/models",
};
const ACCEPTING = startupStatus({ phase: "awaiting_onboarding", accepting_onboarding: true, detail: "Waiting for onboarding", warnings: [] });

async function mount(desktop: ((name: string, args: unknown) => unknown) | null) {
  const shell = desktop ? fakeShell(desktop) : null;
  vi.resetModules();
  const [wizard, i18n] = await Promise.all([import("./OnboardingWizard"), import("../i18n")]);
  const view = render(
    <i18n.LanguageProvider>
      <wizard.OnboardingWizard>
        <main>the application</main>
      </wizard.OnboardingWizard>
    </i18n.LanguageProvider>,
  );
  return { wizard: wizard as Wizard, shell, view };
}

async function settle(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

const layer = () => document.querySelector(".wizard-layer");

beforeEach(() => {
  localStorage.clear();
  vi.useFakeTimers();
  vi.setSystemTime(0);
  vi.spyOn(console, "info").mockImplementation(() => {});
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  fakeFetch(() => json({}));
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  removeShell();
  Reflect.deleteProperty(navigator, "mediaDevices");
  Reflect.deleteProperty(navigator, "permissions");
});

describe("start-up wait in the desktop window", () => {
  it.each([
    { receipt: "de", stored: null, lang: "de" },
    { receipt: "fr", stored: "es", lang: "es" },
    { receipt: "xx", stored: null, lang: "en" },
    { receipt: "", stored: null, lang: "en" },
  ])("a receipt in $receipt with $stored stored skips every step and leaves kivo-lang $lang", async ({ receipt, stored, lang }) => {
    if (stored) localStorage.setItem("kivo-lang", stored);
    let polls = 0;
    const { shell } = await mount((name) => {
      if (name === "startup_status") return ++polls < 3 ? startupStatus({ phase: "services", accepting_onboarding: false, detail: "Starting services", warnings: [] }) : ACCEPTING;
      if (name === "onboarding_status") return { complete: true, language: receipt };
      return null;
    });
    expect(screen.getByRole("status").textContent).toContain("Starting KIVO...");
    await settle(0);
    expect(screen.getByText("Starting services")).toBeTruthy();
    await settle(500);
    expect(layer()).toBeNull();
    expect(screen.getByText("the application")).toBeTruthy();
    expect(shell!.calls.filter((c) => c.name === "startup_status")).toHaveLength(3);
    expect(localStorage.getItem("kivo-lang")).toBe(lang);
    expect(localStorage.getItem("kivo-lang-chosen")).toBe("true");
    expect(localStorage.getItem("kivo-permissions-granted")).toBe("true");
    expect(localStorage.getItem("kivo-models-ready")).toBe("true");
  });

  it("a withdrawn microphone grant does not cut the start-up wait short: the receipt still completes every step", async () => {
    localStorage.setItem("kivo-permissions-granted", "true");
    Object.defineProperty(navigator, "permissions", { configurable: true, value: { query: async () => ({ state: "denied" }) } });
    const startup = deferred<unknown>();
    await mount((name) => {
      if (name === "startup_status") return startup.promise;
      if (name === "onboarding_status") return { complete: true, language: "en" };
      return null;
    });
    await settle(100);
    expect(layer()?.getAttribute("data-state")).toBe("checking");
    startup.resolve(ACCEPTING);
    await settle(0);
    expect(layer()).toBeNull();
    expect(localStorage.getItem("kivo-permissions-granted")).toBe("true");
  });

  it("asks again every 250 ms until onboarding is accepted, and every 500 ms while the backend does not answer", async () => {
    const answers: (() => unknown)[] = [
      () => Promise.reject("unreachable"),
      () => Promise.reject("unreachable"),
      () => startupStatus({ phase: "identity", accepting_onboarding: false, detail: "Identity", warnings: [] }),
      () => ACCEPTING,
    ];
    const times: number[] = [];
    await mount((name) => {
      if (name === "startup_status") {
        times.push(Date.now());
        return answers.shift()!();
      }
      if (name === "onboarding_status") return { complete: false, language: "en" };
      return null;
    });
    await settle(2000);
    expect(times).toEqual([0, 500, 1000, 1250]);
    expect(layer()?.getAttribute("data-state")).toBe("language");
  });

  it.each([
    { phase: "failed", detail: "Ports unavailable", warnings: ["7778 in use", "", "7779 in use"], text: "Ports unavailable: 7778 in use: 7779 in use" },
    { phase: "degraded", detail: "", warnings: ["Certificates missing"], text: "Certificates missing" },
  ])("phase $phase blocks the window with the joined texts and Retry startup", async ({ phase, detail, warnings, text }) => {
    const { shell } = await mount((name) => (name === "startup_status" ? startupStatus({ phase, detail, warnings, accepting_onboarding: phase === "degraded" }) : null));
    await settle(2000);
    expect(screen.getByText(text)).toBeTruthy();
    expect(screen.getByRole("button", { name: "Retry startup" })).toBeTruthy();
    expect(shell!.calls.map((c) => c.name)).toEqual(["startup_status"]);
  });

  it("a start-up degraded only by missing models lets the operator go on to triage", async () => {
    const { shell } = await mount((name) => {
      if (name === "startup_status")
        return startupStatus({
          phase: "degraded",
          detail: "Onboarding receipt exists but no models were found",
          warnings: ["Installed model files are missing"],
          core_ready: true,
          accepting_onboarding: true,
        });
      if (name === "onboarding_status") return { complete: true, language: "en" };
      return null;
    });
    await settle(2000);
    expect(screen.getByText("Onboarding receipt exists but no models were found: Installed model files are missing")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Continue without AI models" }));
    await settle(0);
    expect(shell!.calls.map((c) => c.name).slice(0, 2)).toEqual(["startup_status", "onboarding_status"]);
    expect(layer()).toBeNull();
  });

  it("an incomplete receipt drops kivo-models-ready and opens the model step", async () => {
    localStorage.setItem("kivo-lang", "en");
    localStorage.setItem("kivo-permissions-granted", "true");
    localStorage.setItem("kivo-models-ready", "true");
    Object.defineProperty(navigator, "permissions", { configurable: true, value: { query: async () => ({ state: "granted" }) } });
    await mount((name) => {
      if (name === "startup_status") return ACCEPTING;
      if (name === "onboarding_status") return { complete: false, language: "en" };
      if (name === "distribution_status") return Promise.reject("not yet");
      return new Promise(() => {});
    });
    await settle(0);
    expect(localStorage.getItem("kivo-models-ready")).toBeNull();
    expect(layer()?.getAttribute("data-state")).toBe("models");
    expect(screen.getByText("📦 Downloading AI Models")).toBeTruthy();
  });

  it("a receipt gone by the time the wizard is done sends the desktop back to the model step", async () => {
    let asked = 0;
    Object.defineProperty(navigator, "permissions", { configurable: true, value: { query: async () => ({ state: "granted" }) } });
    await mount((name) => {
      if (name === "startup_status") return ACCEPTING;
      if (name === "onboarding_status") return { complete: ++asked === 1, language: "en" };
      return new Promise(() => {});
    });
    await settle(0);
    expect(console.log).toHaveBeenCalledWith("[OnboardingWizard] Backend says onboarding incomplete — restarting models step");
    expect(localStorage.getItem("kivo-models-ready")).toBeNull();
    expect(layer()?.getAttribute("data-state")).toBe("models");
  });
});

describe("model step finish", () => {
  function desktopAtModels(complete: (args: unknown) => unknown) {
    localStorage.setItem("kivo-lang", "de");
    localStorage.setItem("kivo-permissions-granted", "true");
    Object.defineProperty(navigator, "permissions", { configurable: true, value: { query: async () => ({ state: "granted" }) } });
    let written = false;
    return mount(async (name, args) => {
      if (name === "startup_status") return ACCEPTING;
      if (name === "onboarding_status") return { complete: written, language: "en" };
      if (name === "distribution_status") return ALL_INSTALLED;
      if (name === "distribution_warmup") return { status: "warmup_complete" };
      if (name === "distribution_warmup_status") return { model: "all", status: "starting" };
      if (name === "onboarding_complete") {
        const answer = await complete(args);
        written = true;
        return answer;
      }
      return null;
    });
  }

  it("goes straight to warm-up when every pack is installed, then writes the receipt with the stored language", async () => {
    const { shell } = await desktopAtModels(() => null);
    await settle(0);
    const button = screen.getByRole("button", { name: "Continue to next step" });
    expect(button.textContent).toBe("✓ Models Ready — Continue");
    expect(shell!.calls.some((c) => c.name === "distribution_download")).toBe(false);
    fireEvent.click(button);
    await settle(0);
    expect(shell!.calls.find((c) => c.name === "onboarding_complete")?.args).toEqual({ language: "de" });
    expect(localStorage.getItem("kivo-models-ready")).toBe("true");
    expect(layer()).toBeNull();
  });

  it("a receipt that cannot be written keeps the operator on the step with the error in red", async () => {
    await desktopAtModels(() => Promise.reject("Permission denied (os error 13)"));
    await settle(0);
    fireEvent.click(screen.getByRole("button", { name: "Continue to next step" }));
    await settle(0);
    const alert = screen.getByText("Could not save onboarding receipt: Permission denied (os error 13)");
    expect(alert.getAttribute("style")).toContain("color: rgb(255, 77, 77)");
    expect(layer()?.getAttribute("data-state")).toBe("models");
    expect(localStorage.getItem("kivo-models-ready")).toBeNull();
  });
});

describe("in a browser", () => {
  it.each([
    { lang: null, granted: null, state: "language" },
    { lang: "fr", granted: null, state: "permissions" },
    { lang: "fr", granted: "true", state: null },
  ])("stored language $lang and grant $granted open $state", async ({ lang, granted, state }) => {
    if (lang) localStorage.setItem("kivo-lang", lang);
    if (granted) localStorage.setItem("kivo-permissions-granted", granted);
    Object.defineProperty(navigator, "permissions", { configurable: true, value: { query: async () => ({ state: "granted" }) } });
    await mount(null);
    await settle(0);
    expect(layer()?.getAttribute("data-state") ?? null).toBe(state);
    expect(document.querySelectorAll(".wizard-dot")).toHaveLength(state ? 2 : 0);
  });

  it.each([
    { check: "registry says denied", permissions: { query: async () => ({ state: "denied" }) }, devices: undefined, asks: true },
    { check: "registry says prompt", permissions: { query: async () => ({ state: "prompt" }) }, devices: undefined, asks: false },
    { check: "unlabelled inputs", permissions: undefined, devices: async () => [{ kind: "audioinput", label: "" }], asks: true },
    { check: "a labelled input", permissions: undefined, devices: async () => [{ kind: "audioinput", label: "" }, { kind: "audioinput", label: "Mic" }], asks: false },
    { check: "a failing enumeration", permissions: undefined, devices: async () => Promise.reject(new Error("no")), asks: true },
  ])("the microphone re-check with $check asks for permissions again: $asks", async ({ permissions, devices, asks }) => {
    localStorage.setItem("kivo-permissions-granted", "true");
    if (permissions) Object.defineProperty(navigator, "permissions", { configurable: true, value: permissions });
    if (devices) Object.defineProperty(navigator, "mediaDevices", { configurable: true, value: { enumerateDevices: devices } });
    await mount(null);
    await settle(0);
    expect(localStorage.getItem("kivo-permissions-granted")).toBe(asks ? null : "true");
    expect(layer()?.getAttribute("data-state")).toBe(asks ? "permissions" : "language");
  });

  it("the language step stores en when nothing was chosen, then the permission step finishes by itself 1.2 s after the grant", async () => {
    const getUserMedia = vi.fn(async () => {
      throw new DOMException("Permission denied", "NotAllowedError");
    });
    Object.defineProperty(navigator, "mediaDevices", { configurable: true, value: { getUserMedia } });
    vi.stubGlobal(
      "AudioContext",
      class {
        state = "running";
        destination = {};
        createBuffer() {
          return {};
        }
        createBufferSource() {
          return { connect() {}, start() {} };
        }
        async resume() {}
      },
    );
    await mount(null);
    await settle(0);
    fireEvent.click(screen.getByRole("button", { name: "Continue" }));
    expect(localStorage.getItem("kivo-lang")).toBe("en");
    expect(localStorage.getItem("kivo-lang-chosen")).toBe("true");
    expect(screen.getByText("Device Permissions")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Grant All Permissions" }));
    await settle(0);
    const marks = [...document.querySelectorAll(".wizard-permissions li")].map((row) => [row.getAttribute("data-permission"), row.querySelector(".wizard-mark")?.textContent]);
    // jsdom serves the page from localhost: a refusal there is final, not deferred
    expect(marks).toEqual([
      ["audio", "✓"],
      ["microphone", "✕"],
      ["camera", "✕"],
    ]);
    expect(screen.getByRole("button", { name: "Continue without permissions" })).toBeTruthy();
    expect(screen.queryByTestId("certificate-box")).toBeNull();
    await settle(1199);
    expect(layer()?.getAttribute("data-state")).toBe("permissions");
    await settle(1);
    expect(layer()).toBeNull();
    expect(localStorage.getItem("kivo-permissions-granted")).toBe("true");
  });

  it("an audio unlock the browser never settles counts as refused after 30 s, and the step still ends", async () => {
    const getUserMedia = vi.fn(async () => ({ getTracks: () => [] }));
    Object.defineProperty(navigator, "mediaDevices", { configurable: true, value: { getUserMedia } });
    vi.stubGlobal(
      "AudioContext",
      class {
        state = "suspended";
        destination = {};
        createBuffer() {
          return {};
        }
        createBufferSource() {
          return { connect() {}, start() {} };
        }
        resume() {
          return new Promise(() => {});
        }
      },
    );
    localStorage.setItem("kivo-lang", "en");
    localStorage.setItem("kivo-lang-chosen", "true");
    await mount(null);
    await settle(0);
    fireEvent.click(screen.getByRole("button", { name: "Grant All Permissions" }));
    await settle(29_999);
    expect(getUserMedia).not.toHaveBeenCalled();
    await settle(1);
    const marks = [...document.querySelectorAll(".wizard-permissions li")].map((row) => [row.getAttribute("data-permission"), row.querySelector(".wizard-mark")?.textContent]);
    expect(marks).toEqual([
      ["audio", "✕"],
      ["microphone", "✓"],
      ["camera", "✓"],
    ]);
    await settle(1200);
    expect(layer()).toBeNull();
    expect(localStorage.getItem("kivo-permissions-granted")).toBe("true");
  });

  it("the language dot leads back from the permission step", async () => {
    localStorage.setItem("kivo-lang", "fr");
    await mount(null);
    await settle(0);
    fireEvent.click(document.querySelector('.wizard-dot[data-step="language"]')!);
    expect(screen.getByText("Choose your language")).toBeTruthy();
    expect(screen.getAllByRole("option")).toHaveLength(42);
  });
});

describe("where media needs the certificate", () => {
  it.each([
    { protocol: "http:", hostname: "127.0.0.1", needs: true },
    { protocol: "http:", hostname: "192.168.1.20", needs: true },
    { protocol: "http:", hostname: "localhost", needs: false },
    { protocol: "https:", hostname: "192.168.1.20", needs: false },
  ])("$protocol//$hostname: $needs", async ({ protocol, hostname, needs }) => {
    const { mediaNeedsCertificate } = await import("./permissions");
    expect(mediaNeedsCertificate({ protocol, hostname })).toBe(needs);
  });

  it.each([
    { userAgent: "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)", platform: "iPhone", maxTouchPoints: 5, apple: true },
    { userAgent: "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)", platform: "MacIntel", maxTouchPoints: 5, apple: true },
    { userAgent: "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)", platform: "MacIntel", maxTouchPoints: 0, apple: false },
    { userAgent: "Mozilla/5.0 (Linux; Android 14)", platform: "Linux armv8l", maxTouchPoints: 5, apple: false },
  ])("$platform with $maxTouchPoints touch points is Apple mobile: $apple", async ({ apple, ...nav }) => {
    const { isAppleMobile } = await import("./permissions");
    expect(isAppleMobile(nav)).toBe(apple);
  });
});
