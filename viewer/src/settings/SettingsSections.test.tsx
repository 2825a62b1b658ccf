// The device's sections of Settings and the loading screen's panel.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Health } from "../bridge";
import { fakeFetch, fakeShell, json, removeShell } from "../testing/fakeBackend";

async function sections(shell?: (name: string, args: unknown) => unknown) {
  const faked = shell ? fakeShell(shell) : null;
  vi.resetModules();
  return { module: await import("./SettingsSections"), shell: faked };
}

async function settle() {
  await act(async () => {
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
}

beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
  vi.spyOn(console, "info").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  cleanup();
  removeShell();
});

describe("AiPerformance", () => {
  it.each([
    { status: { requested: "low", active: null, accelerator_available: false }, highDisabled: true, highText: "HighAccelerator not installed", active: "Active engine: stopped. Changes apply on the next model start." },
    { status: { requested: "high", active: "cpu", accelerator_available: true }, highDisabled: false, highText: "HighUse available accelerator", active: "Active engine: cpu. Changes apply on the next model start." },
  ])("with $status", async ({ status, highDisabled, highText, active }) => {
    const { module } = await sections((name) => (name === "inference_performance_status" ? status : null));
    render(<module.AiPerformance />);
    await settle();
    const high = screen.getByRole("button", { name: /^High/ }) as HTMLButtonElement;
    expect(high.disabled).toBe(highDisabled);
    expect(high.textContent).toBe(highText);
    expect(screen.getByRole("button", { name: /^Low/ }).getAttribute("aria-pressed")).toBe(String(status.requested === "low"));
    expect(screen.getByText(active)).toBeTruthy();
  });

  it("sends the chosen profile and shows the status it returns; a failure is only logged", async () => {
    let refuse = false;
    const { module, shell } = await sections((name) => {
      if (name === "inference_performance_status") return { requested: "low", active: "cpu", accelerator_available: true };
      if (refuse) return Promise.reject("Accelerator runtime missing");
      return { requested: "high", active: "cpu", accelerator_available: true };
    });
    render(<module.AiPerformance />);
    await settle();
    fireEvent.click(screen.getByRole("button", { name: /^High/ }));
    await settle();
    expect(shell!.calls.at(-1)).toEqual({ name: "set_inference_performance", args: { profile: "high" } });
    expect(screen.getByRole("button", { name: /^High/ }).getAttribute("aria-pressed")).toBe("true");
    refuse = true;
    fireEvent.click(screen.getByRole("button", { name: /^Low/ }));
    await settle();
    expect(console.error).toHaveBeenCalledWith("Could not change inference performance:", "Accelerator runtime missing");
    expect(screen.getByRole("button", { name: /^High/ }).getAttribute("aria-pressed")).toBe("true");
  });
});

describe("the picture", () => {
  it("without a client id is stored and announced, and nothing is uploaded", async () => {
    const seen = fakeFetch(() => json({}));
    const { module } = await sections();
    const heard = vi.fn();
    window.addEventListener("storage", heard);
    await module.saveAvatar("data:image/webp;base64,AAAA", new Blob(["webp"], { type: "image/webp" }));
    window.removeEventListener("storage", heard);
    expect(localStorage.getItem("kivo-mesh-avatar")).toBe("data:image/webp;base64,AAAA");
    expect(heard).toHaveBeenCalledTimes(1);
    expect(seen).toEqual([]);
  });

  it("with a client id is uploaded as the file field avatar.webp; a failing upload keeps it stored", async () => {
    localStorage.setItem("kivo-mesh-client-id", "node-abc-1234");
    sessionStorage.setItem("kivo-field-session-token", "T1");
    const seen = fakeFetch(() => Promise.reject(new TypeError("Failed to fetch")));
    const { module } = await sections();
    await module.saveAvatar("data:image/webp;base64,BBBB", new Blob(["webp"], { type: "image/webp" }));
    const upload = seen.find((request) => request.url.endsWith("/api/roster/node-abc-1234/avatar"));
    expect(upload?.method).toBe("POST");
    const file = (upload?.body as FormData).get("file") as File;
    expect(file.name).toBe("avatar.webp");
    expect(localStorage.getItem("kivo-mesh-avatar")).toBe("data:image/webp;base64,BBBB");
  });

  it("the identity card reads the stored identity, or its placeholders", async () => {
    const { module } = await sections();
    const first = render(<module.IdentityCard />);
    expect(first.container.textContent).toBe("👤Not setN/ANo ID");
    first.unmount();
    localStorage.setItem("kivo-mesh-name", "Ana");
    localStorage.setItem("kivo-mesh-role", "leader");
    localStorage.setItem("kivo-mesh-client-id", "node-x-0000");
    const second = render(<module.IdentityCard />);
    expect(second.container.textContent).toBe("👤Analeadernode-x-0000");
    expect(screen.getByText("leader").getAttribute("style")).toContain("background: rgb(63, 185, 80)");
    expect(screen.getByTitle("Change profile picture")).toBeTruthy();
    expect(screen.getByTestId("avatar-picker").getAttribute("accept")).toBe("image/*");
  });
});

describe("DevicePermissions", () => {
  it("the reset removes the stored grant and reloads", async () => {
    localStorage.setItem("kivo-permissions-granted", "true");
    const { module } = await sections();
    const reload = vi.fn();
    render(<module.DevicePermissions reload={reload} />);
    fireEvent.click(screen.getByRole("button", { name: "Run the permission check again" }));
    expect(localStorage.getItem("kivo-permissions-granted")).toBeNull();
    expect(reload).toHaveBeenCalledTimes(1);
  });
});

describe("UninstallButton", () => {
  it("says what it does on this platform and logs a refusal", async () => {
    const { module, shell } = await sections(() => Promise.reject("cmd not found"));
    render(<module.UninstallButton />);
    expect(screen.getByText("Opens the system's uninstaller for KIVO.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Uninstall KIVO application" }));
    await settle();
    expect(shell!.calls).toEqual([{ name: "trigger_uninstall", args: undefined }]);
    expect(console.error).toHaveBeenCalledWith("Uninstall error:", "cmd not found");
  });
});

describe("LoadingScreen", () => {
  const health = (over: Partial<Health>): Health => ({
    status: "waiting",
    models_dir: "/m",
    llm_ready: false,
    llm_model: "",
    tts_ready: false,
    stt_ready: false,
    translation_ready: false,
    ...over,
  });

  it("shows no panel before the first answer", async () => {
    const { LoadingScreen } = await import("./LoadingScreen");
    const { container } = render(<LoadingScreen health={null} />);
    expect(container.textContent).toBe("KIVO FieldkitChecking identity…");
  });

  it.each([
    {
      health: health({ llm_model: "medgemma-4b.gguf" }),
      models: ["LLM (GGUF): Loading…", "NLLB: Not loaded", "Whisper: Not loaded"],
      whisperPort: "rgb(240, 165, 0)",
    },
    // no language-model file at all: it is not loading, it is missing
    {
      health: health({ llm_model: null }),
      models: ["LLM (GGUF): Not installed", "NLLB: Not loaded", "Whisper: Not loaded"],
      whisperPort: "rgb(240, 165, 0)",
    },
    {
      health: health({ llm_ready: true, llm_model: "medgemma-4b", translation_ready: true, stt_ready: true }),
      models: ["LLM (GGUF): ✓ medgemma-4b", "NLLB: ✓ Ready", "Whisper: ✓ Ready"],
      whisperPort: "rgb(63, 185, 80)",
    },
    { health: health({ llm_ready: true }), models: ["LLM (GGUF): ✓ Ready", "NLLB: Not loaded", "Whisper: Not loaded"], whisperPort: "rgb(240, 165, 0)" },
  ])("lists models and ports for $health", async ({ health: answer, models, whisperPort }) => {
    const { LoadingScreen } = await import("./LoadingScreen");
    render(<LoadingScreen health={answer} />);
    const blocks = [...document.querySelectorAll(".startup-panel-block ul")];
    expect([...blocks[0]!.querySelectorAll("li")].map((li) => li.textContent)).toEqual(models);
    expect([...blocks[1]!.querySelectorAll("li")].map((li) => li.textContent)).toEqual([
      "Mesh Host (WS) :7779",
      "HTTP API (REST) :7778",
      "Whisper Pipeline :7783",
    ]);
    expect(document.querySelector('[data-port=":7783"] span')?.getAttribute("style")).toBe("color: " + whisperPort + ";");
  });
});
